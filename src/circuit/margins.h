// Op-amp loop gains and phase margins: the search of every 0 dB crossing of an op-amp's loop,
// its warnings, the data files "%s.m%d" and the plot file "%s.mgn", and the penalty of the
// "minmargin" fit constraint.
#pragma once

// Searches the 0 dB crossings of the loop of op-amp iop (0-based) upwards from in.marg_f0 and
// warns with the phase margin of each. With circ.margplot it writes "<basename>.m<iop>" and keeps
// the op-amp's crossings and data ranges for marginplot. Refills, orders and solves the circuit
// matrix in mode 3 and leaves it so; fatal on a zero loop gain or a failed crossing search.
void margin_one(int iop);
// Writes "<basename>.mgn" for the op-amps of circ.imargin searched by margin_one and runs
// gnuplot on it. An op-amp without saved data is left out with a warning.
void marginplot();
// Penalty in degrees (>= 0) of op-amp iop's loop against kx.minmargin: the shortfall of every
// crossing's margin, 90 per crossing beyond the first unless kx.minmarginmult, 180 when no start
// is found or the gain never drops, 360 when the phase runs away. No messages, no files; uses
// the circuit matrix as margin_one does.
double minmargin_one(int iop);
// Sum of minmargin_one over the kx.nminmargin op-amps of kx.iminmargin.
double minmargin_sum();
