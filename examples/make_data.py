#!/usr/bin/python3
"""Writes the measured-data files of the examples: responses of known circuits, computed here
in closed form, with Gaussian measurement noise from a fixed seed, so that every run of this
script writes the same files. Run from anywhere: /usr/bin/python3 examples/make_data.py

  rlc-measured.dat  series-resonant band-pass, dB and degrees (for rlc_fit.kex)
  speaker-z.dat     impedance of a loudspeaker's electrical model, real and imaginary part
                    (for speaker_vfit.kex)
"""
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

# Series-resonant band-pass: a 50 Ohm source drives l1 and c1 in series into the load rl;
# the output is the voltage across rl. These are the values the fit should find.
RLC = {"rs": 50.0, "l1": 10e-3, "c1": 100e-9, "rl": 100.0}
RLC_NOISE_DB = 0.05    # standard deviation of the magnitude noise, dB
RLC_NOISE_DEG = 0.3    # standard deviation of the phase noise, degrees

# Loudspeaker, electrical side: voice-coil resistance re and inductance le in series with the
# motional impedance, a parallel rm, lm, cm (resonance near 55 Hz).
SPK = {"re": 6.2, "le": 0.45e-3, "rm": 28.0, "lm": 18e-3, "cm": 470e-6}
SPK_NOISE_REL = 0.002  # relative standard deviation of the complex noise

SEED = 20261212


def rlc_response(f, p=RLC):
    w = 2 * np.pi * f
    z = p["rs"] + p["rl"] + 1j * w * p["l1"] + 1 / (1j * w * p["c1"])
    return p["rl"] / z


def speaker_impedance(f, p=SPK):
    s = 2j * np.pi * f
    ym = 1 / p["rm"] + 1 / (s * p["lm"]) + s * p["cm"]
    return p["re"] + s * p["le"] + 1 / ym


def write_rlc(rng):
    f = np.logspace(np.log10(500.0), np.log10(50e3), 61)
    h = rlc_response(f)
    db = 20 * np.log10(np.abs(h)) + rng.normal(0.0, RLC_NOISE_DB, f.size)
    deg = np.degrees(np.angle(h)) + rng.normal(0.0, RLC_NOISE_DEG, f.size)
    with open(os.path.join(HERE, "rlc-measured.dat"), "w") as out:
        out.write("# Series-resonant band-pass measured with a network analyser (made by make_data.py:\n")
        out.write("# rs = 50 Ohm, l1 = 10 mH, c1 = 100 nF, rl = 100 Ohm, noise %g dB and %g degrees rms)\n"
                  % (RLC_NOISE_DB, RLC_NOISE_DEG))
        out.write("# frequency [Hz]   magnitude [dB]   phase [degrees]\n")
        for fi, di, pi in zip(f, db, deg):
            out.write("%.6f %.6f %.4f\n" % (fi, di, pi))


def write_speaker(rng):
    f = np.logspace(1.0, np.log10(20e3), 121)
    z = speaker_impedance(f)
    noise = rng.normal(0.0, SPK_NOISE_REL, f.size) + 1j * rng.normal(0.0, SPK_NOISE_REL, f.size)
    z = z * (1 + noise)
    with open(os.path.join(HERE, "speaker-z.dat"), "w") as out:
        out.write("# Impedance of a loudspeaker, electrical side (made by make_data.py: re = 6.2 Ohm,\n")
        out.write("# le = 0.45 mH, motional rm = 28 Ohm, lm = 18 mH, cm = 470 uF; noise 0.2 % rms)\n")
        out.write("# frequency [Hz]   real part [Ohm]   imaginary part [Ohm]\n")
        for fi, zi in zip(f, z):
            out.write("%.6f %.8f %.8f\n" % (fi, zi.real, zi.imag))


def main():
    rng = np.random.default_rng(SEED)
    write_rlc(rng)
    write_speaker(rng)


if __name__ == "__main__":
    main()
