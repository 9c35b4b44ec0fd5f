// Run set-up: the derived fields of the records after reading, and the check of the nodes.
#pragma once

// Completes circ, root and kx after reading: default terminal, counts, modes, columns, scales,
// the circuit matrix. Every refusal is fatal.
void setup_count();
// Warns about every node that fewer than two component currents touch.
void erc_check();
