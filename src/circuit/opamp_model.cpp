// The op-amp model of circ.oplist: open-loop gain A(f) from a0, gbw, poles, zeros and delay, its
// inverse, and the voltage and current noise densities with their 1/f corners.

#include "circuit/opamp_model.h"

#include <strings.h>

#include <cassert>
#include <cmath>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/numbers.h"
#include "core/records.h"


typedef std::complex<long double> cld;

// Factor of a pole or zero at frequency f: (1 + j f/fz) for a real one, (1 - (f/fz)^2 +
// j f/(fz Q)) for a complex pair.
static cld opm_pzfactor(const pzentry &pz, long double f) {
  const long double x = f / pz.f;
  if (pz.d == PZ_REAL) return cld(1, x);
  return cld(1 - x * x, x / pz.q);
}

// exp(j phi)
static cld opm_phasor(long double phi) { return cld(cosl(phi), sinl(phi)); }

std::complex<double> opamp_gain(int iop, double f) {
  assert(iop >= 0 && iop < circ.nop);
  const opampentry &op = circ.oplist[iop];
  const long double a0 = op.a0, gbw = op.gbw, fl = f;
  const long double den = gbw * gbw + fl * fl * a0 * a0;
  cld a(a0 * gbw * gbw / den, -a0 * a0 * gbw * fl / den);
  for (int i = 0; i < op.nzero; ++i) a *= opm_pzfactor(op.zero[i], fl);
  for (int i = 0; i < op.npole; ++i) a /= opm_pzfactor(op.pole[i], fl);
  if (op.delay != 0) a *= opm_phasor(-2 * M_PIl * fl * op.delay);
  return {(double)a.real(), (double)a.imag()};
}

std::complex<double> opamp_invgain(int iop, double f) {
  assert(iop >= 0 && iop < circ.nop);
  const opampentry &op = circ.oplist[iop];
  const long double fl = f;
  cld g(1.0L / op.a0, fl / op.gbw);
  for (int i = 0; i < op.nzero; ++i) g /= opm_pzfactor(op.zero[i], fl);
  for (int i = 0; i < op.npole; ++i) g *= opm_pzfactor(op.pole[i], fl);
  if (op.delay != 0) g *= opm_phasor(2 * M_PIl * fl * op.delay);
  return {(double)g.real(), (double)g.imag()};
}

// Fatal for a frequency at which the 1/f terms are infinite.
static void opm_check_noise_freq(double f) {
  if (!(f >= 1e-10))
    fatal(
        "\nFrequency 0Hz invalid for op-amp noise calculation (due to 1/f corner)\n  Please "
        "choose finite lower frequency limit.");
}

long double op_unoise2(int iop, double f) {
  assert(iop >= 0 && iop < circ.nop);
  opm_check_noise_freq(f);
  const long double un = circ.oplist[iop].un;
  return un * un * (1 + circ.oplist[iop].uc / (long double)f);
}

long double op_inoise2(int iop, double f) {
  assert(iop >= 0 && iop < circ.nop);
  opm_check_noise_freq(f);
  const long double in_ = circ.oplist[iop].in;
  return in_ * in_ * (1 + circ.oplist[iop].ic / (long double)f);
}

