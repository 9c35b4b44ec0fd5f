// Stand-ins for the steps of the run that later modules provide. The instructions that lead to
// vfit and rndgen_write still end the run at their lines, so those do nothing;
// an "iir ... start" line is read, and its step refuses the run here.

#include "kx_stubs.h"

#include "kx_aux.h"

void root2iir(const char *, FILE *) {
  fatal("'iir fsamp start': IIR start files from an analog model are not available yet");
}
void vfit() {}
void rndgen_write(FILE *) {}
