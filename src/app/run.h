// The run driver: the command line, file names and banners, and every step of a run in order.
#pragma once

// The whole run: options, file names, banners, then every step in order; ends the process.
int kx_main(int argc, char **argv);
