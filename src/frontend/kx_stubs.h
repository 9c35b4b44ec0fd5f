// Steps of the run that later modules provide. Each function here moves to its own module
// (and its declaration to that module's header) when the module is written; until then it
// stands in with the smallest behaviour that keeps the run's order of steps.
#pragma once

#include <cstdio>

void root2iir(const char *outname, FILE *infp);     // IIR start file from an analog model
void vfit();                                         // vector fit; ends the process
void setup_count();                                  // run set-up: axis, columns, matrix
void fit_setup();                                    // fit set-up
void fit();                                          // the fit driver
void rewrite_input(FILE *infp, FILE *tmpfp, const char *inname);  // input file with fitted values
void copy_fitreport(FILE *dst);                      // fit report into the output file
void rndgen_write(FILE *infp);                       // noise generator C file
void setstartparam();                                // start values into the model
void setbestparam();                                 // best values into the model
void dumpall(FILE *fp);                              // listing of the parsed model
void compute(FILE *fp);                              // circuit sweep
void computer(FILE *fp, FILE *infp);                 // pole-zero sweep
void gnufile(FILE *fp, const char *outname);         // gnuplot command file of the run
