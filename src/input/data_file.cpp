// Measured-data reader: counts the data lines, reads them by kx.filetype into kx.d, weights
// them by kx.fileweight, sorts them stably by frequency, marks the mininput and minnoise
// ranges, shares out the minnoise bandwidth and sets the frequency axis when circ has none.
// Writes kx.d, kx.ndata, kx.nminno, kx.hasminmax, kx.mininput, kx.minnoise and circ's axis.

#include "input/data_file.h"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/names.h"
#include "core/numbers.h"
#include "core/records.h"
#include "input/reader.h"

// Set once the note on weight columns was given; lives for the whole run.
static int weightnote = 0;

constexpr double DEG2RAD = 0.017453292519943295;
constexpr double DB2NEPER = 0.1151292546497023;  // 10^(x/20) = exp(DB2NEPER x)

int cmp_freq(const datapoint &a, const datapoint &b) {
  if (a.f < b.f) return -1;
  if (a.f > b.f) return 1;
  return 0;
}

double weight(const char *line, int n, double w, double y2) {
  assert(n == 0 || n == 1);
  if (n == 1) {
    if (!weightnote) {
      warning("parts of data file are interpreted as weight. Is it ok?");
      weightnote = 1;
    }
    if (w < 0) warning("Negative weight in data file - wrong file format ?");
  }
  const double col = n == 1 ? w : 1;
  switch (kx.fileweight) {
    case FW_ABS: return col;
    case FW_REL:
    case FW_SEMI:
      if (y2 <= 0) {
        warning1("Data line '%s': illegal weight set to 1", line);
        return col;
      }
      return kx.fileweight == FW_REL ? col / y2 : col / std::sqrt(y2);
    case FW_SDEV:
      if (n == 0) {
        warning1("Data line '%s': missing weight set to 1", line);
        return 1;
      }
      if (w * w <= 0) {
        warning1("Data line '%s': illegal weight set to 1", line);
        return 1;
      }
      return 1 / (w * w);
    default: fatal("weight: kx.fileweight");
  }
}

// ---- one line -------------------------------------------------------------------------------

// One parsed line: its point before the weight, and whether it carried a weight column.
struct dataline {
  int type = 0;  // DP_ code
  double f = 0, re = 0, im = 0;
  int nweight = 0;
  double w = 0;
};

// A whole word as a "%lg" number; false when it is none or has text after the number.
static bool data_number(const char *s, double *v) {
  char *end;
  *v = strtod(s, &end);
  return end != s && *end == '\0';
}

// The optional tokens after the value (db, abs) or phase (dbdeg, absdeg): "min" or "max", then
// a weight, or a weight alone. `w` holds the n tokens the line's scan read there, at most
// `room`; a token in the last place (n == room) is beyond every field of the format.
static void data_tail(const char *line, char (*w)[80], int n, int room, int *bound,
                      dataline *d) {
  *bound = 0;
  int k = 0;
  if (k < n && (!strcasecmp(w[k], "min") || !strcasecmp(w[k], "max"))) {
    kx.hasminmax = 1;
    *bound = !strcasecmp(w[k], "max") ? DP_UPPER : DP_LOWER;
    ++k;
  }
  if (n == room)
    fatal2("data line '%s':\n unrecognized extra text '%s' at end of line", line, w[room - 1]);
  if (k < n) {
    if (!data_number(w[k], &d->w)) fatal2("data line '%s':\n unrecognized text '%s'.", line, w[k]);
    d->nweight = 1;
    ++k;
  }
  if (k < n) fatal2("data line '%s':\n unrecognized text '%s'.", line, w[k]);
}

// A reim line: "f re im [weight]" as a complex point; fatal unless 3 or 4 numbers lead.
static dataline data_reim(const char *line) {
  dataline d;
  const int n = sscanf(line, "%lg %lg %lg %lg", &d.f, &d.re, &d.im, &d.w);
  if (n != 3 && n != 4) fatal1("data line '%s':\nCannot read 3 or 4 doubles", line);
  d.type = DP_COMPLEX;
  d.nweight = n - 3;
  return d;
}

// "dbdeg" (db = true) and "absdeg": f, value, phase or "undef", [min|max], [weight], read as
// "%lg %lg %79s %79s %79s %79s": a number may end inside a word, whose rest is the next field.
static dataline data_deg(const char *line, bool db) {
  dataline d;
  double v = 0;
  char w[4][80];
  const int nd = sscanf(line, "%lg %lg %79s %79s %79s %79s", &d.f, &v, w[0], w[1], w[2], w[3]);
  if (nd < 3) {
    fprintf(stderr, "nd=%d\n", nd);
    fatal1("data line '%s': cannot read 3 items\n", line);
  }
  double phase = 0;
  const bool undef = !strcasecmp(w[0], "undef");
  if (!undef && !data_number(w[0], &phase))
    fatal2("data line '%s':\n phase or 'undef' expected, but '%s' found.", line, w[0]);
  int bound;
  data_tail(line, w + 1, nd - 3, 3, &bound, &d);
  if (bound && !undef) fatal1("data line '%s': min or max only allowed with 'undef' phase", line);
  const double m = db ? std::exp(DB2NEPER * v) : v;
  if (undef) {
    if (m < 0) fatal1("data line '%s':illegal negative absolute value.", line);
    d.type = bound ? bound : DP_MAG;
    d.re = m;
  } else {
    d.type = DP_COMPLEX;
    d.re = m * std::cos(phase * DEG2RAD);
    d.im = m * std::sin(phase * DEG2RAD);
  }
  return d;
}

// "db" (db = true) and "abs": f, value, [min|max], [weight], read as "%lg %lg %79s %79s %79s".
static dataline data_mag(const char *line, bool db) {
  dataline d;
  double v = 0;
  char w[3][80];
  const int nd = sscanf(line, "%lg %lg %79s %79s %79s", &d.f, &v, w[0], w[1], w[2]);
  if (nd < 2) fatal1("data line '%s': cannot read 2 doubles\n", line);
  int bound;
  data_tail(line, w, nd - 2, 3, &bound, &d);
  if (!db && v < 0) fatal1("data line '%s':illegal negative absolute value.", line);
  d.type = bound ? bound : DP_MAG;
  d.re = db ? std::exp(DB2NEPER * v) : v;
  return d;
}

// ---- the file -------------------------------------------------------------------------------

// Removes one line end and then one carriage return; true when anything but blanks and tabs
// is left.
static bool data_trim(char *buf) {
  size_t n = strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
  if (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
  for (const char *p = buf; *p; ++p)
    if (!is_blank(*p)) return true;
  return false;
}

// Bandwidth shares of the minnoise points (consecutive in the sorted array); reports the target.
static void makeintlist() {
  assert(kx.nminno > 0);
  const double f1 = kx.minnoisef1, f2 = kx.minnoisef2;
  int first = 0;
  while (!kx.d[first].inminnoise) ++first;
  const int last = first + kx.nminno - 1;
  double sum = 0;
  for (int i = first; i <= last; ++i) {
    datapoint &d = kx.d[i];
    assert(d.inminnoise);
    if (first == last)
      d.bw = f2 - f1;
    else if (i == first)
      d.bw = (d.f + kx.d[i + 1].f) / 2 - f1;
    else if (i == last)
      d.bw = f2 - (d.f + kx.d[i - 1].f) / 2;
    else
      d.bw = (kx.d[i + 1].f - kx.d[i - 1].f) / 2;
    sum += d.bw;
  }
  const char *target = circ.noisemode == NM_NODE ? uform(kx.minnoiseval) : iform(kx.minnoiseval);
  warning2("'minnoise' aiming for %s rms in bandwidth %s (%d points)\n", target, fform(sum),
           kx.nminno);
}

// The next physical line of the data file into buf (*lineno counts it); false at the end.
// A line past MAXLINELEN characters or holding a NUL byte is fatal.
static bool data_getline(FILE *fp, std::string *buf, int *lineno) {
  const int r = read_whole_line(fp, buf);
  if (r == LINE_EOF) {
    if (ferror(fp)) fatal2("data file '%s': %s", kx.datafile, strerror(errno));
    return false;
  }
  ++*lineno;
  if (r == LINE_TOO_LONG)
    fatal3("data file '%s', line %d: longer than %d characters", kx.datafile, *lineno,
           (int)MAXLINELEN);
  if (r == LINE_NUL)
    fatal2("data file '%s', line %d: holds a NUL byte, not text", kx.datafile, *lineno);
  buf->push_back('\n');  // as read by line; data_trim removes it
  return true;
}

// Fatal unless the point of a line is finite with a finite nonnegative weight and frequency.
static void data_check(const char *line, int lineno, const dataline &d) {
  const char *file = kx.datafile;
  if (!std::isfinite(d.f) || !std::isfinite(d.re) || !std::isfinite(d.im) ||
      (d.nweight && !std::isfinite(d.w)))
    fatal3("data file '%s', line %d: '%s':\n number not finite or out of range", file, lineno,
           line);
  if (d.f < 0) fatal3("data file '%s', line %d: '%s':\n negative frequency", file, lineno, line);
  if (d.f > MAXFREQ)
    fatal3("data file '%s', line %d: '%s':\n frequency above 1e20 Hz", file, lineno, line);
  if (!rd_reciprocal_finite(d.f))
    fatal3("data file '%s', line %d: '%s':\n frequency too small: its reciprocal is not finite",
           file, lineno, line);
  if (!std::isfinite(d.re * d.re + d.im * d.im))
    fatal3("data file '%s', line %d: '%s':\n value too large", file, lineno, line);
  if (d.nweight && d.w < 0)
    fatal3("data file '%s', line %d: '%s':\n negative weight", file, lineno, line);
}

int data_weighted_points() {
  int n = 0;
  for (int k = 0; k < kx.ndata; ++k) n += kx.d[k].w > 0;
  return n;
}

void read_data(FILE *fp) {
  std::string line;
  int lineno = 0;
  // Counting pass.
  rewind_text(fp, "data file", kx.datafile);
  int count = 0;
  while (data_getline(fp, &line, &lineno)) {
    if (comline(line.c_str())) continue;
    if (data_trim(line.data())) ++count;
  }
  const size_t size = sizeof(datapoint);
  free(kx.d);  // the points of an earlier fit or vfit line of the same run
  kx.d = static_cast<datapoint *>(calloc(count > 0 ? count : 1, size));
  if (!kx.d)
    fatal3("couldn't allocate memory for 'data' (counted %d items * %d bytes = %d bytes)", count,
           (int)size, (int)(count * size));
  // Reading pass.
  rewind_text(fp);
  lineno = 0;
  kx.ndata = 0;
  kx.nminno = 0;
  int ninput = 0;
  double fmin = 9e99, fmax = -9e99;
  while (data_getline(fp, &line, &lineno)) {
    char *buf = line.data();
    if (!strncmp(buf, "end", 3)) {
      warning1("Due to 'end' in data file, all data after f=%g are ignored.", fmax);
      break;
    }
    if (comline(buf)) continue;
    if (!data_trim(buf)) continue;
    if (char *hash = strchr(buf, '#')) *hash = '\0';
    dataline d;
    switch (kx.filetype) {
      case FT_REIM: d = data_reim(buf); break;
      case FT_DBDEG: d = data_deg(buf, true); break;
      case FT_ABSDEG: d = data_deg(buf, false); break;
      case FT_DB: d = data_mag(buf, true); break;
      case FT_ABS: d = data_mag(buf, false); break;
      default: fatal("read_data: kx.filetype");
    }
    data_check(buf, lineno, d);
    if (kx.ndata >= count) fatal("too many data points");
    const bool zero = d.type == DP_COMPLEX ? d.re == 0 && d.im == 0 : d.re == 0;
    if (zero) {
      warning1("Zero data point ignored from line '%s'", buf);
      continue;
    }
    datapoint &p = kx.d[kx.ndata];
    p = datapoint{};
    p.type = d.type;
    p.f = d.f;
    p.re = d.re;
    p.im = d.im;
    p.w = weight(buf, d.nweight, d.w, d.re * d.re + d.im * d.im);
    if (!std::isfinite(p.w))
      fatal3("data file '%s', line %d: '%s':\n weight out of range", kx.datafile, lineno, buf);
    if (kx.mininput && kx.mininputf1 <= d.f && d.f <= kx.mininputf2) ++ninput;
    if (kx.minnoise && kx.minnoisef1 <= d.f && d.f <= kx.minnoisef2) {
      p.inminnoise = 1;
      kx.nminno++;
    }
    fmin = std::min(fmin, d.f);
    fmax = std::max(fmax, d.f);
    kx.ndata++;
  }
  // sort
  std::stable_sort(kx.d, kx.d + kx.ndata,
                   [](const datapoint &a, const datapoint &b) { return cmp_freq(a, b) < 0; });
  // Without a point of weight above 0 there is nothing to fit, whatever the axis; without any
  // point the axis from the data would run from 9e99 down to -9e99.
  if (kx.ndata == 0) fatal1("data file '%s': no data points", kx.datafile);
  if (data_weighted_points() == 0)
    fatal1("data file '%s': every data point has the weight 0: there is nothing to fit",
           kx.datafile);
  // the axis from the data
  if (circ.ftype == AX_NONE) {
    assert(circ.fsource == FS_NONE);
    circ.fmin = fmin;
    circ.fmax = fmax;
    // data at one frequency, or at frequencies too close for 400 distinct points, make an axis
    // of one point
    circ.fsource = FS_DATA;
    circ.ftype = fmin > 0 && fmax / fmin > 9 ? AX_LOG : AX_LIN;
    circ.fsteps = 400;
    if (fmin == fmax || !rd_axis_distinct()) circ.fsteps = 0;
    warning1("%s frequency range with %d steps set from data file because of       missing 'freq' "
             "instruction",
             circ.ftype == AX_LOG ? "Log" : "Lin", circ.fsteps);
  }
  // constraints
  if (kx.mininput) {
    if (ninput == 0) {
      kx.mininput = MX_NONE;
      warning("WARNING: No data points in 'mininput/minsignal' frequency range\n'mininput/minsignal' instruction disabled. Note the NEW syntax:\nmininput fmin fmax value.");
    } else {
      warning2("Information: %d data points in 'mininput/minsignal' frequency range, value = %g",
               ninput, kx.mininputval);
    }
  }
  if (kx.minnoise) {
    if (kx.nminno == 0) {
      warning("WARNING: No data points in 'minnoise' frequency range");
      warning("'minnoise' instruction disabled.");
      kx.minnoise = 0;
    } else {
      makeintlist();
    }
  }
  if (kx.nminmargin > 0)
    warning2("Information: Minimum phase margin %g deg. for %d op-amp%s, mult. UGF %s", kx.minmargin,
             kx.nminmargin, kx.nminmargin >= 2 ? "s" : "", kx.minmarginmult ? "allowed" : "punished");
}
