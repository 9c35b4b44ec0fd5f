// Entry point of the kex program.
#include "core/records.h"

int main(int argc, char **argv) { return kx_main(argc, argv); }
