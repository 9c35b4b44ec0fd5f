// Stand-ins for the steps of the run that later modules provide: each does nothing, so that a
// run passes through every step in its order and ends after the steps that exist.

#include "kx_stubs.h"

void root2iir(const char *, FILE *) {}
void vfit() {}
void rewrite_input(FILE *, FILE *, const char *) {}
void rndgen_write(FILE *) {}
void computer(FILE *, FILE *) {}
