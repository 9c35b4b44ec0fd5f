// Steps of the run that later modules provide. Each function here moves to its own module
// (and its declaration to that module's header) when the module is written; until then it
// stands in with the smallest behaviour that keeps the run's order of steps.
#pragma once

#include <cstdio>

void vfit();                                         // vector fit; ends the process
void rndgen_write(FILE *infp);                       // noise generator C file
