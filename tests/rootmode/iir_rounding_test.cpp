// Tests of the integer rounding of IIR coefficients: the chosen fractions against the nearest
// fractions computed here, the order and text of the result lines, ties, and the common
// denominator; and the "iirround" instruction.

#include <cmath>
#include <set>
#include <string>

#include "lang_util.h"
#include "rootmode/iir_rounding.h"
#include "core/messages.h"
#include "core/records.h"

namespace {

// Target values of the test cost: the cost is the squared distance of root's coefficients to
// them, so the best candidate is the nearest fraction of each coefficient.
double target_a[4], target_b[4];
int evaluations = 0;

double distance_cost() {
  ++evaluations;
  double s = 0;
  for (int i = 0; i < root.na; ++i) s += std::pow(root.a[i] - target_a[i], 2);
  for (int j = 1; j < root.nb; ++j) s += std::pow(root.b[j] - target_b[j], 2);
  return s;
}

double constant_cost() {
  ++evaluations;
  return 1;
}

// The search under distance_cost with its standard output dropped; returns its standard error.
std::string search_by_distance() {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  iirr_search(distance_cost, 1);
  testing::internal::GetCapturedStdout();
  return testing::internal::GetCapturedStderr();
}

TEST(IirRound, TakesTheNearestFractionUnderTheLargestDenominator) {
  const struct {
    const char *name;
    const char *text;
    double a[3], b[3];
    int na, nb;
    int da, db;  // independent: floor(max / max(1, sum of magnitudes))
    int evals;
  } cases[] = {
      {"separate, 0.3 0.3 / -0.5", "iir 1\na0 0.3\na1 0.3\nb1 -0.5\niirround 100 100 0 0\n",
       {0.3, 0.3}, {1, -0.5}, 2, 2, 100, 100, 4 * 2},
      {"separate, coefficient sum above 1", "iir 1\na0 0.71\na1 0.9\nb1 -1.3\nb2 0.4\n"
       "iirround 1000 500 0 0\n",
       {0.71, 0.9}, {1, -1.3, 0.4}, 2, 3, 621, 294, 4 * 4},
      {"common denominator, the smaller one", "iir 1\na0 0.13\nb1 -1.4\niirround 200 0\n",
       {0.13}, {1, -1.4}, 1, 2, 142, 142, 2 * 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    lt::load(c.text);
    for (int i = 0; i < c.na; ++i) target_a[i] = c.a[i];
    for (int j = 0; j < c.nb; ++j) target_b[j] = c.b[j];
    evaluations = 0;
    const std::string err = search_by_distance();
    EXPECT_EQ(evaluations, c.evals);
    std::string lines;
    for (int i = 0; i < c.na; ++i) {
      const long n = std::lround(c.a[i] * c.da);
      EXPECT_EQ(root.anum[i], n);
      EXPECT_EQ(root.aden[i], c.da);
      EXPECT_EQ(root.a[i], (double)n * (1.0 / c.da));
      EXPECT_TRUE(root.aflag[i] & ABF_FRACTION);
      lines += strformat("a%d %20.10g # %ld/%d", i, (double)n / c.da, n, c.da);
      lines += "\n";
    }
    for (int j = 1; j < c.nb; ++j) {
      const long n = std::lround(c.b[j] * c.db);
      EXPECT_EQ(root.bnum[j], n);
      EXPECT_EQ(root.bden[j], c.db);
      EXPECT_TRUE(root.bflag[j] & ABF_FRACTION);
      lines += strformat("b%d %20.10g # %ld/%d", j, (double)n / c.db, n, c.db);
      lines += "\n";
    }
    EXPECT_EQ(root.b[0], 1);
    std::string stored;
    for (int k = 0; k < root.nroundmsg; ++k) stored += std::string(root.roundmsg[k]) + "\n";
    EXPECT_EQ(stored, lines);
    EXPECT_NE(err.find("** " + lines.substr(0, lines.find('\n'))), std::string::npos) << err;
  }
}

// Numerators of a0, a1 and b1 of every candidate scored, under the denominator 100.
std::set<long> seen_a0, seen_a1, seen_b1;

double recording_cost() {
  seen_a0.insert(std::lround(root.a[0] * 100));
  seen_a1.insert(std::lround(root.a[1] * 100));
  seen_b1.insert(std::lround(root.b[1] * 100));
  return 1;
}

// Candidates beyond a bound or at 0 for a logarithmic parameter are not scored: counted by hand.
TEST(IirRound, ScoresOnlyCandidatesWithinTheBoundsAndDomains) {
  const struct {
    const char *name;
    const char *text;
    int evals;
    int anum0, bnum1;  // the result's a0 and b1 numerators; -1 when no rounding happened
  } cases[] = {
      // D = 98 .. 102 for a0: floor(0.99 D) is 97, 98, 99, 99, 100 and 100 + 1 is beyond 100 at
      // D = 102; five b denominators without b entries
      {"a numerator above its bound", "iir 1\na0 0.99\niirround 100 100 2 2\n", 9 * 5, 99, -1},
      // b1 = 0.001 under D = 100: 0 or 1, and 0 is out of a logarithmic b1's domain
      {"logarithmic b1 keeps 1/100", "iir 1\na0 0.5\nb1 0.001\nparam b1 1u 1\niirround 100 100 0 0\n",
       2, 50, 1},
      // 40000 under D = 1 is beyond 32767 whichever way it rounds
      {"a coefficient beyond the bound", "iir 1\na0 40000\nb1 0.5\niirround 32767 1\n", 0, -1, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    lt::load(c.text);
    target_a[0] = 0.5;
    target_b[1] = 0;
    const double a0 = root.a[0];
    evaluations = 0;
    const std::string err = search_by_distance();
    EXPECT_EQ(evaluations, c.evals);
    if (c.anum0 >= 0) {
      EXPECT_EQ(root.anum[0], c.anum0);
    } else {
      EXPECT_EQ(root.a[0], a0);
      EXPECT_NE(err.find("** iirround: no candidate keeps every numerator within its bound"),
                std::string::npos)
          << err;
    }
    if (c.bnum1 >= 0) {
      EXPECT_EQ(root.bnum[1], c.bnum1);
    }
  }
}

TEST(IirRound, DecimalCoefficientsRoundToTheirNeighbours) {
  // a = (0.3, 0.3), b = (1, -0.5) under D = 100: the a numerators are 30 or 31 each and the b
  // numerator -50 or -49, eight candidates.
  lt::load("iir 1\na0 0.3\na1 0.3\nb1 -0.5\niirround 100 100 0 0\n");
  seen_a0.clear(), seen_a1.clear(), seen_b1.clear();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  iirr_search(recording_cost, 1);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen_a0, (std::set<long>{30, 31}));
  EXPECT_EQ(seen_a1, (std::set<long>{30, 31}));
  EXPECT_EQ(seen_b1, (std::set<long>{-50, -49}));
  // a tie keeps the first candidate: everything rounded down
  EXPECT_EQ(root.anum[0], 30);
  EXPECT_EQ(root.anum[1], 30);
  EXPECT_EQ(root.bnum[1], -50);
}

TEST(IirRound, ATieKeepsTheFirstCandidateAndTheStepWidensTheSearch) {
  lt::load("iir 1\na0 0.3\na1 0.3\nb1 -0.5\niirround 100 100 2 1\n");
  evaluations = 0;
  testing::internal::CaptureStdout();
  iirr_search(constant_cost, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(evaluations, 5 * 4 * 3 * 2);  // Da 98..102, 4 a masks, Db 99..101, 2 b masks
  // lowest denominators, all coefficients rounded down: floor(98 x 0.3) = 29, floor(-49.5) = -50
  EXPECT_EQ(root.anum[0], 29);
  EXPECT_EQ(root.aden[0], 98);
  EXPECT_EQ(root.bnum[1], -50);
  EXPECT_EQ(root.bden[1], 99);
  EXPECT_EQ(out, strformat("%10d %10u %10d %10u %10g\n", 98, 0u, 99, 0u, 1.0) +
                     "# abssum=58\n# abssum=50\n");
}

// A coefficient that is no finite number (a fit gone astray) has no integer form: nothing is
// scored and the coefficients stay as they are, with a warning that names the coefficient.
TEST(IirRound, ACoefficientThatIsNoFiniteNumberKeepsTheCoefficients) {
  for (const double bad : {NAN, INFINITY}) {
    SCOPED_TRACE(bad);
    lt::load("iir 1\na0 0.3\na1 0.3\nb1 -0.5\nb2 0.25\niirround 100 100 2 1\n");
    root.b[2] = bad;
    evaluations = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    iirr_search(constant_cost, 1);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(evaluations, 0);
    EXPECT_NE(err.find("** iirround: coefficient b2 is not a finite number; coefficients kept\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(root.a[0], 0.3);
    EXPECT_EQ(root.b[1], -0.5);
    EXPECT_EQ(std::isnan(root.b[2]), std::isnan(bad));
    EXPECT_EQ(root.aflag[0] & ABF_FRACTION, 0);
  }
}

// The search spends at most 2^24 candidates times data points: 120 candidates (Da 98..102, 4 a
// masks, Db 99..101, 2 b masks) all fit under 2^24 / 120 points each; under 2^24 / 10 points the
// first 10 of them are scored and the search says so, taking the best of those.
TEST(IirRound, WorkBoundStopsTheSearchWithAWarning) {
  const struct {
    const char *name;
    int npoints;
    int evals;
    bool stopped;
  } cases[] = {
      {"whole search within the bound", 16777216 / 120, 120, false},
      {"stopped after ten candidates", 16777216 / 10, 10, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    lt::load("iir 1\na0 0.3\na1 0.3\nb1 -0.5\niirround 100 100 2 1\n");
    evaluations = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    iirr_search(constant_cost, c.npoints);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(evaluations, c.evals);
    const std::string warn = strformat(
        "** iirround: search stopped at its bound of 16777216 candidates times data points, after "
        "%d candidates of %d points each; the best of them is taken\n",
        c.evals, c.npoints);
    EXPECT_EQ(err.find(warn) != std::string::npos, c.stopped) << err;
    // the first candidate (a tie under the constant cost) is the result either way
    EXPECT_EQ(root.anum[0], 29);
    EXPECT_EQ(root.aden[0], 98);
  }
}

TEST(IirRound, InstructionFormsAndRefusals) {
  lt::load("iir 1\niirround 32767 10\n");
  EXPECT_EQ(root.iirround, 1);
  EXPECT_EQ(root.maxa, 32767);
  EXPECT_EQ(root.maxb, 32767);
  EXPECT_EQ(root.stepa, 10);
  EXPECT_EQ(root.stepb, 10);
  EXPECT_EQ(root.commonden, 1);
  lt::load("iir 1\niirround 1000.9 2000 -3.7 4\n");
  EXPECT_EQ(root.maxa, 1000);
  EXPECT_EQ(root.maxb, 2000);
  EXPECT_EQ(root.stepa, -3);
  EXPECT_EQ(root.stepb, 4);
  EXPECT_EQ(root.commonden, 0);
  EXPECT_NE(lt::load_err("iir 1\niirround 1 2 3 4 5\n").find("text '5' ignored."),
            std::string::npos);
  // a numerator is an int: larger bounds become the largest int, with a warning each; without a
  // fit line the end of the reading says that nothing will be rounded
  const std::string nofit = "** iirround: no 'fit' line, nothing is rounded: the coefficients of "
                            "an IIR filter are rounded after its fit\n";
  EXPECT_EQ(lt::load_err("iir 1\niirround 1e12 2147483648 1 2\n"),
            "** line 'iirround 1e12 2147483648 1 2 ': iirround: the bound 1000000000000 is above "
            "2147483647; 2147483647 taken\n"
            "** line 'iirround 1e12 2147483648 1 2 ': iirround: the bound 2147483648 is above "
            "2147483647; 2147483647 taken\n" + nofit);
  EXPECT_EQ(root.maxa, 2147483647);
  EXPECT_EQ(root.maxb, 2147483647);
  EXPECT_EQ(lt::load_err("iir 1\niirround 2147483647 3\n"), nofit);
  EXPECT_EQ(root.maxa, 2147483647);
  for (const char *line : {"iirround 1 2 3", "iirround 1", "iirround 1 x", "iirround"}) {
    SCOPED_TRACE(line);
    const kt::RunResult r = lt::run_text(std::string("iir 1\n") + line + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("expected 'iirround maxa maxb stepa stepb' (e.g. iirround 32767 32767 10 "
                         "100)"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
