// The run driver: the command line, file names and banners, and every step of a run in order.
#pragma once

// Limits of a run that must stay short and inside its working folder (the whole-run fuzz
// target's); the defaults leave a run as the user asked for it.
struct run_limits {
  int fsteps_max = -1;      // frequency steps at most; -1: as the input says
  long evals_max = 0;       // fit cost evaluations at most, then a fatal error; 0: no limit
  int round_step_max = -1;  // half-width of the IIR rounding's denominator search at most
  bool iirmax = true;       // the fixed-point search for the maximal input runs when asked for
  bool own_names = false;   // every output the input names gets a fixed name in the folder
};

// The whole run: options, file names, banners, then every step in order, within `lim`. Returns
// 0 after a complete run; a fatal error ends the process with status 1.
int kx_run(int argc, char **argv, const run_limits &lim);
// kx_run without limits; ends the process with its status.
int kx_main(int argc, char **argv);
