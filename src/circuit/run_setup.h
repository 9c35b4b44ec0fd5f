// Run set-up: the derived fields of the records after reading, and the check of the nodes.
#pragma once

// Completes circ, root and kx after reading: default terminal, counts, modes, columns, scales,
// the circuit matrix. Every refusal is fatal.
void setup_count();
// The first terminal of kex.ini with its picture names (circ.gnutermfile, gnutermfile2) when the
// input names none; nothing when it names one, or kex.ini has none (no plot then). Part of
// setup_count; the run calls it before the claim of the pictures.
void setup_terminal();
// Warns about every node that fewer than two component currents touch.
void erc_check();
