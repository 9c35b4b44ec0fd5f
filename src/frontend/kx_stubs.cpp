// Stand-ins for the steps of the run that later modules provide. The instructions that lead to
// vfit and rndgen_write still end the run at their lines, so those do nothing.

#include "kx_stubs.h"

void vfit() {}
void rndgen_write(FILE *) {}
