// Generator of well-formed inputs for the whole-run fuzz target and structured changes of them.
// Byte mutation seldom keeps an input readable; these inputs pass the reader and reach the
// set-up, the sweep, the margins, the sensitivities, the fit and the rewrite with values from
// ordinary to extreme.

#include "fuzz_generator.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace {

// A draw from 0 .. n-1.
int fzg_pick(std::mt19937 &rng, int n) { return (int)(rng() % (unsigned)n); }
// True with a chance of `percent` in 100, from a draw of 0 .. 99: 0 never passes, 100 always does.
bool fzg_chance(std::mt19937 &rng, int percent) { return fzg_pick(rng, 100) < percent; }

// A uniform choice from a fixed word list; N comes from the array's type, so the list and its
// count cannot disagree.
template <size_t N>
const char *fzg_one(std::mt19937 &rng, const char *const (&words)[N]) {
  return words[fzg_pick(rng, (int)N)];
}

// A number as the reader takes it: mantissa with a suffix or exponent, now and then an extreme
// value (0, huge, tiny, negative).
std::string fzg_number(std::mt19937 &rng, bool positive = true) {
  // Drawn 6 times in 100 in place of an ordinary number, to reach the reader's and the solver's
  // limits.
  static const char *const extreme[] = {"0",  "1e80", "1e-80", "1e30",   "1e-30", "1e300",
                                        "-1", "1e20", "-1e-3", "1e-300", "32767", "2147483647"};
  // The empty suffix appears twice, so a bare mantissa is twice as likely as any one suffix.
  static const char *const suffix[] = {"", "", "f", "p", "n", "u", "m", "k", "M", "G"};
  if (fzg_chance(rng, 6)) return fzg_one(rng, extreme);
  char buf[64];
  // The mantissa runs from 1 to 100.8 in steps of 0.1: a draw of 245 gives 25.5.
  const double mant = 1 + fzg_pick(rng, 999) / 10.0;
  // 30 % of numbers take the exponent form, with exponents -12 .. 12 (as "25.5e-3"); the rest take
  // a suffix (as "25.5k"). A minus sign appears only when `positive` is false, and then 30 % of
  // the time.
  if (fzg_chance(rng, 30))
    snprintf(buf, sizeof buf, "%s%ge%d", !positive && fzg_chance(rng, 30) ? "-" : "", mant,
             fzg_pick(rng, 25) - 12);
  else
    snprintf(buf, sizeof buf, "%s%g%s", !positive && fzg_chance(rng, 30) ? "-" : "", mant,
             fzg_one(rng, suffix));
  return buf;
}

// A plain number in [lo, hi] (a quality factor, a coupling, a coefficient).
std::string fzg_plain(std::mt19937 &rng, double lo, double hi) {
  char buf[64];
  // The draw 0 .. 10000 reaches both ends: with lo -1, hi 1 and a draw of 7500 the value is 0.5,
  // printed with %.4g.
  snprintf(buf, sizeof buf, "%.4g", lo + (hi - lo) * fzg_pick(rng, 10001) / 10000.0);
  return buf;
}

// "gnd" is listed twice, so a terminal goes to ground 2 times in 8.
const char *const FZG_NODES[] = {"in", "out", "n1", "n2", "n3", "m", "gnd", "gnd"};
const char *const FZG_OPTYPES[] = {"GENERIC", "LOWNOISE", "FAST", "IDEAL"};
// The empty entry gives an output with no type suffix.
const char *const FZG_UTYPES[] = {"",          ":db",   ":db:deg",   ":re:im",
                                  ":abs:deg+", ":gdel", ":deg-:pdel"};

// The names of the circuit made so far, by kind.
struct fzg_circuit {
  // The names feed the later lines that refer to components: outputs, margins, couplings and fit
  // targets.
  std::vector<std::string> r, c, l, op, tr;
  std::string text;
};

std::string fzg_node(std::mt19937 &rng) { return fzg_one(rng, FZG_NODES); }

// A resistor, capacitor or coil line (keyword `word`, names `letter`1, 2, ...) into k.
void fzg_two_terminal(std::mt19937 &rng, fzg_circuit &k, const char *word, char letter,
                      std::vector<std::string> &names) {
  // Names count from 1 within their kind, so the third resistor is "r3"; "c0805" and "c" lines
  // share the "c" names.
  const std::string name = letter + std::to_string(names.size() + 1);
  names.push_back(name);
  k.text += std::string(word) + " " + name + " " + fzg_number(rng) + " " + fzg_node(rng) + " " +
            fzg_node(rng) + "\n";
}

// One component line into k; its name into k's lists.
void fzg_component(std::mt19937 &rng, fzg_circuit &k) {
  char name[16];
  // Of ten draws, 3 make a resistor, 2 a capacitor, 1 a coil, 2 an op-amp, 1 a transmission line
  // and 1 a coupling.
  switch (fzg_pick(rng, 10)) {
    case 0:
    case 1:
    case 2:
      fzg_two_terminal(rng, k, "r", 'r', k.r);
      break;
    case 3:
    case 4:
      fzg_two_terminal(rng, k, fzg_chance(rng, 20) ? "c0805" : "c", 'c', k.c);
      break;
    case 5:
      fzg_two_terminal(rng, k, "l", 'l', k.l);
      break;
    case 6:
    case 7: {
      snprintf(name, sizeof name, "u%zu", k.op.size() + 1);
      k.op.push_back(name);
      k.text += std::string("op ") + name + " " + fzg_one(rng, FZG_OPTYPES) + " " + fzg_node(rng) +
                " " + fzg_node(rng) + " " + fzg_node(rng);
      if (fzg_chance(rng, 30)) k.text += " gbw=" + fzg_number(rng);
      if (fzg_chance(rng, 20)) k.text += " a0=" + fzg_number(rng);
      k.text += "\n";
      break;
    }
    case 8:
      snprintf(name, sizeof name, "t%zu", k.tr.size() + 1);
      k.tr.push_back(name);
      // Three numbers, then three that are each "0" half the time, then two ports, each a node
      // against gnd.
      k.text += std::string("tr ") + name + " " + fzg_number(rng) + " " + fzg_number(rng) + " " +
                fzg_number(rng) + " " + (fzg_chance(rng, 50) ? "0" : fzg_number(rng)) + " " +
                (fzg_chance(rng, 50) ? "0" : fzg_number(rng)) + " " +
                (fzg_chance(rng, 50) ? "0" : fzg_number(rng)) + " " + fzg_node(rng) + " gnd " +
                fzg_node(rng) + " gnd\n";
      break;
    default:
      // A coupling needs two coils and always joins the first two, with a coefficient in [-1, 1];
      // with fewer coils the draw adds no line.
      if (k.l.size() >= 2)
        k.text += "m k" + std::to_string(k.l.size()) + " " + fzg_plain(rng, -1, 1) + " " + k.l[0] +
                  " " + k.l[1] + "\n";
      break;
  }
}

// The frequency axis.
std::string fzg_freq(std::mt19937 &rng, double fmax) {
  const bool lin = fzg_chance(rng, 40);
  // A linear axis may start at 0, a log one starts at 1 or above; both end within [fmax / 5,
  // fmax].
  const double lo = lin ? 0 : 1, hi = lin ? fmax : fmax;
  std::string f1 = lin && fzg_chance(rng, 50) ? "0" : fzg_plain(rng, lo, hi / 10);
  // Keeps a log axis from starting at 0.
  if (f1 == "0" && !lin) f1 = "1";
  // The last field is a step count of 0 .. 7.
  return std::string("freq ") + (lin ? "lin " : "log ") + f1 + " " + fzg_plain(rng, hi / 5, hi) +
         " " + std::to_string(fzg_pick(rng, 8)) + "\n";
}

// A fit of a value of the input to d.dat, and now and then its rewrite.
std::string fzg_fit(std::mt19937 &rng, const std::vector<std::string> &targets) {
  // Without a target there is no param line and no fit.
  if (targets.empty()) return "";
  std::string s;
  const std::string &t = targets[(size_t)fzg_pick(rng, (int)targets.size())];
  // 30 % of fits take linear bounds, the lower one in [-2, 0] and the upper one in [0.1, 2],
  // marked "lin"; the rest take two reader numbers.
  const bool lin = fzg_chance(rng, 30);
  s += "param " + t + " " + (lin ? fzg_plain(rng, -2, 0) : fzg_number(rng)) + " " +
       (lin ? fzg_plain(rng, 0.1, 2) : fzg_number(rng)) + (lin ? " lin\n" : "\n");
  static const char *const types[] = {"dbdeg", "reim", "absdeg", "db", "abs"};
  static const char *const weights[] = {"abs", "rel", "semi", "sdev"};
  // One fit in five reads flat.dat instead of d.dat.
  s += std::string(fzg_chance(rng, 80) ? "fit d.dat " : "fit flat.dat ") + fzg_one(rng, types) +
       " " + fzg_one(rng, weights) + "\n";
  if (fzg_chance(rng, 60)) {
    static const char *const targets_rw[] = {"fz_rw.kex", "same", "samebetter"};
    s += std::string("rewrite ") + fzg_one(rng, targets_rw) + "\n";
  }
  return s;
}

std::string fzg_circuit_input(std::mt19937 &rng) {
  fzg_circuit k;
  // 70 % voltage input, else current input, each with an optional value 40 % of the time.
  if (fzg_chance(rng, 70))
    k.text += "uinput in" + (fzg_chance(rng, 40) ? " " + fzg_number(rng) : std::string()) + "\n";
  else
    k.text += "iinput in" + (fzg_chance(rng, 40) ? " " + fzg_number(rng) : std::string()) + "\n";
  const int n = 1 + fzg_pick(rng, 7);
  for (int i = 0; i < n; ++i) fzg_component(rng, k);
  // outputs
  switch (fzg_pick(rng, 6)) {
    // Each output kind that cannot be made, for lack of a resistor or an op-amp or by the noise
    // draw, falls through to the next; draws 3 .. 5 go straight to a voltage output.
    case 0:
      if (!k.r.empty()) {
        k.text += "ioutput " + k.r[0] + fzg_one(rng, FZG_UTYPES) + "\n";
        break;
      }
      [[fallthrough]];
    case 1:
      if (!k.op.empty()) {
        k.text += std::string(fzg_chance(rng, 50) ? "opstab " : "opdiff ") + k.op[0] + ":db:deg\n";
        break;
      }
      [[fallthrough]];
    case 2:
      if (fzg_chance(rng, 50)) {
        k.text += std::string(fzg_chance(rng, 50) ? "noise" : "inputnoise") + " out all sum\n";
        break;
      }
      [[fallthrough]];
    default:
      k.text += std::string("uoutput out") + fzg_one(rng, FZG_UTYPES) + "\n";
      if (fzg_chance(rng, 15)) k.text += "maxinput\n";
  }
  if (!k.op.empty() && fzg_chance(rng, 50))
    k.text += "margin " + k.op[(size_t)fzg_pick(rng, (int)k.op.size())] + "\n";
  k.text += fzg_freq(rng, 1e6);
  // Sensitivities 40 % of the time, else a fit 60 % of the rest (24 % overall); the two options
  // may be equal or empty.
  if (fzg_chance(rng, 40)) {
    static const char *const opts[] = {"",        " allop",  " sameop", " rel",
                                       " relmax", " absmax", " real"};
    k.text += std::string("sens") + fzg_one(rng, opts) + fzg_one(rng, opts) + "\n";
  } else if (fzg_chance(rng, 60)) {
    // Fit targets: every resistor, capacitor and coil, and the gbw of every op-amp.
    std::vector<std::string> t = k.r;
    t.insert(t.end(), k.c.begin(), k.c.end());
    t.insert(t.end(), k.l.begin(), k.l.end());
    for (const std::string &u : k.op) t.push_back(u + ":gbw");
    k.text += fzg_fit(rng, t);
    if (!k.op.empty() && fzg_chance(rng, 20)) k.text += "minmargin " + k.op[0] + " 45\n";
  }
  return k.text;
}

std::string fzg_model_input(std::mt19937 &rng) {
  std::string s;
  std::vector<std::string> targets;
  if (fzg_chance(rng, 50)) {
    // pole-zero model in s
    const int np = fzg_pick(rng, 4), nz = fzg_pick(rng, 3);
    for (int i = 0; i < np; ++i) {
      s += "pole " + fzg_number(rng, false) +
           (fzg_chance(rng, 50) ? " " + fzg_plain(rng, 0.1, 5) : "") + "\n";
      // Pole targets are numbered from 0 in the order of the pole lines.
      targets.push_back("pole" + std::to_string(i) + ":f");
    }
    for (int i = 0; i < nz; ++i)
      s += "zero " + fzg_number(rng, false) +
           (fzg_chance(rng, 50) ? " " + fzg_plain(rng, 0.1, 5) : "") + "\n";
    if (fzg_chance(rng, 40))
      s += "factor " + fzg_number(rng, false) + "\n", targets.push_back("factor");
    if (fzg_chance(rng, 20)) s += "ffactor " + fzg_number(rng) + "\n";
    if (fzg_chance(rng, 20)) s += "delay " + fzg_number(rng) + "\n";
    if (fzg_chance(rng, 10)) s += "iir " + fzg_number(rng) + " start\n";
    s += fzg_chance(rng, 50) ? "tfoutput db deg\n" : "tfoutput abs gdel\n";
    s += fzg_freq(rng, 1e6);
  } else {
    // digital IIR filter
    s += "iir " + fzg_plain(rng, 1e3, 1e5) + "\n";
    // 1 .. 4 coefficients a0 .., and 0 .. 3 coefficients b1 ...
    const int na = 1 + fzg_pick(rng, 4), nb = fzg_pick(rng, 4);
    for (int i = 0; i < na; ++i) {
      // One a-coefficient in five is written as a fraction, 1 .. 9 over 2 .. 100, as "3/47".
      s += "a" + std::to_string(i) + " " +
           (fzg_chance(rng, 20)
                ? std::to_string(1 + fzg_pick(rng, 9)) + "/" + std::to_string(2 + fzg_pick(rng, 99))
                : fzg_plain(rng, -1, 1)) +
           "\n";
      targets.push_back("a" + std::to_string(i));
    }
    for (int j = 1; j <= nb; ++j) {
      // Most b-coefficients lie in [-0.9, 0.9]; 8 % are reader numbers, extremes and signs
      // included.
      s += "b" + std::to_string(j) + " " +
           (fzg_chance(rng, 8) ? fzg_number(rng, false) : fzg_plain(rng, -0.9, 0.9)) + "\n";
      targets.push_back("b" + std::to_string(j));
    }
    if (fzg_chance(rng, 20)) s += "iirstab " + fzg_plain(rng, 0.5, 1) + "\n";
    if (fzg_chance(rng, 20)) s += "iirdcgain\n";
    if (fzg_chance(rng, 30))
      s += "iirround " + std::to_string(1 + fzg_pick(rng, 40000)) + " " +
           std::to_string(fzg_pick(rng, 3)) + "\n";
    if (fzg_chance(rng, 10)) s += "iirmax\n";
    if (fzg_chance(rng, 60)) s += "tfoutput db deg\n";
    s += fzg_freq(rng, 2e4);
  }
  // Sensitivities 30 % of the time, else a fit 60 % of the rest.
  if (fzg_chance(rng, 30))
    s += "sens\n";
  else if (fzg_chance(rng, 60))
    s += fzg_fit(rng, targets);
  return s;
}

}  // namespace

// 60 % circuits, 40 % pole-zero or IIR models.
std::string fzg_input(std::mt19937 &rng) {
  return fzg_chance(rng, 60) ? fzg_circuit_input(rng) : fzg_model_input(rng);
}

std::string fzg_mutate(const std::string &text, std::mt19937 &rng) {
  std::vector<std::string> lines;
  size_t at = 0;
  // Splits into lines without their '\n'; a final newline leaves no empty last line, and text
  // without one keeps its last piece.
  while (at < text.size()) {
    const size_t eol = text.find('\n', at);
    lines.push_back(text.substr(at, eol == std::string::npos ? std::string::npos : eol - at));
    at = eol == std::string::npos ? text.size() : eol + 1;
  }
  // Empty text has nothing to change, so a fresh input takes its place.
  if (lines.empty()) return fzg_input(rng);
  // i and j are drawn apart and may be the same line.
  const size_t i = (size_t)fzg_pick(rng, (int)lines.size()),
               j = (size_t)fzg_pick(rng, (int)lines.size());
  switch (fzg_pick(rng, 7)) {
    case 0:
    case 1: {
      // a number of line i: a token that starts like one
      std::string &l = lines[i];
      std::vector<size_t> starts;
      // A token starts at the line's start or after a space or '=', and begins with a digit, '-'
      // or '.': in "op u1 GENERIC in out n1 gbw=10M" only "10M" qualifies.
      for (size_t k = 0; k < l.size(); ++k)
        if ((k == 0 || l[k - 1] == ' ' || l[k - 1] == '=') &&
            (isdigit((unsigned char)l[k]) || l[k] == '-' || l[k] == '.'))
          starts.push_back(k);
      if (starts.empty()) break;
      const size_t s = starts[(size_t)fzg_pick(rng, (int)starts.size())];
      // The token ends at a space, tab or ':', so a following type suffix stays.
      size_t e = l.find_first_of(" \t:", s);
      if (e == std::string::npos) e = l.size();
      l = l.substr(0, s) + fzg_number(rng, false) + l.substr(e);
      break;
    }
    case 2:
      lines.erase(lines.begin() + (long)i);
      break;
    case 3:
      // A copy of line j goes before line i; with i equal to j the line is doubled.
      lines.insert(lines.begin() + (long)i, lines[j]);
      break;
    case 4:
      std::swap(lines[i], lines[j]);
      break;
    case 5: {
      // a comment of up to 1000 characters after line i or as a line of its own, holding words
      // of the language beyond any buffer length
      std::string c = "#" + std::string((size_t)fzg_pick(rng, 1000), 'x') + " r r9 1 " +
                      lines[j];
      if (fzg_chance(rng, 50))
        lines[i] += " " + c;
      else
        lines.insert(lines.begin() + (long)i, c);
      break;
    }
    default: {
      // a line of another generated input
      const std::string other = fzg_input(rng);
      std::vector<std::string> ol;
      size_t p = 0;
      while (p < other.size()) {
        const size_t eol = other.find('\n', p);
        ol.push_back(other.substr(p, eol - p));
        p = eol + 1;
      }
      // One random line of the other input goes before line i.
      lines.insert(lines.begin() + (long)i, ol[(size_t)fzg_pick(rng, (int)ol.size())]);
    }
  }
  std::string out;
  // Every line, the last one included, ends with '\n'.
  for (const std::string &l : lines) out += l + "\n";
  return out;
}
