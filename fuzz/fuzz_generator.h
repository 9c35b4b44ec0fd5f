// Well-formed inputs for the whole-run fuzz target: random circuits (components, inputs,
// outputs, analyses), pole-zero and IIR models, parameters and fits, all with numbers that the
// reader takes; and structured changes of an input's lines and numbers.
#pragma once

#include <cstdint>
#include <random>
#include <string>

// A new input file text: a circuit or a model, from the generator `rng`.
std::string fzg_input(std::mt19937 &rng);
// `text` with one structured change: a number replaced by another (ordinary or extreme), a line
// removed, doubled or moved, a long comment added, or a generated line inserted.
std::string fzg_mutate(const std::string &text, std::mt19937 &rng);
