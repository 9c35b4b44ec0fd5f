// Stand-ins for the steps of the run that later modules provide: each does nothing, so that a
// run passes through every step in its order and ends after the steps that exist.

#include "kx_stubs.h"

void root2iir(const char *, FILE *) {}
void vfit() {}
void setup_count() {}
void fit_setup() {}
void fit() {}
void rewrite_input(FILE *, FILE *, const char *) {}
void copy_fitreport(FILE *) {}
void rndgen_write(FILE *) {}
void setstartparam() {}
void setbestparam() {}
void dumpall(FILE *) {}
void compute(FILE *) {}
void computer(FILE *, FILE *) {}
void gnufile(FILE *, const char *) {}
