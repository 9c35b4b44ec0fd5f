// Entry point of the kex program.
#include "app/run.h"

int main(int argc, char **argv) { return kx_main(argc, argv); }
