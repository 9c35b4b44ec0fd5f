// Tests of the op-amp library and model: loading, notes on missing values, overrides, the
// open-loop gain and its inverse against closed forms, the noise densities.

#include <sys/stat.h>

#include <cmath>
#include <complex>

#include "input/opamp_library.h"
#include "lang_util.h"
#include "core/messages.h"
#include "core/records.h"
#include "circuit/opamp_model.h"

namespace {

using cd = std::complex<double>;
using kt::RunResult;
using lt::error_text;
using lt::load;

// Standard output of reading `text` in this process.
std::string load_out(const std::string &text) {
  // Standard output is captured around the whole load, so every warning the library reader prints
  // is in the returned text. The flush matters: text still held in the C buffer when capture stops
  // would be missing from the result.
  testing::internal::CaptureStdout();
  load(text);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(OpLibrary, ModelValuesPolesAndZerosFromTheLibrary) {
  // The empty text shows that both lines load without any warning. The second line's type is a
  // prefix of a longer model name, as the comment further down explains.
  EXPECT_EQ(load_out("op u1 POLEZERO a b c\nop u2 prefix a b c\n"), "");
  const opampentry &op = circ.oplist[0];
  // These are the POLEZERO values of the test library, in the order of the OPV_ indices. The `got`
  // array must list the record's fields in that same order, because the loop pairs them by index.
  const double values[OPV_COUNT] = {2e5, 3e6, 5e-9, 4, 7e-12, 20, 1e-8, 11, 5e-3, 2e6};
  const double got[OPV_COUNT] = {op.a0, op.gbw, op.un,   op.uc,   op.in,
                                 op.ic, op.delay, op.umax, op.imax, op.sr};
  // Each of the OPV_COUNT values must match and must be marked as coming from the library.
  // SCOPED_TRACE names the index of any entry that fails.
  for (int k = 0; k < OPV_COUNT; ++k) {
    SCOPED_TRACE(k);
    EXPECT_DOUBLE_EQ(got[k], values[k]);
    EXPECT_EQ(op.stat[k], OPSRC_LIBRARY);
  }
  // The d field holds each pole's degree. The first pole is a complex pair (d 2) at 1 MHz with Q
  // 0.7. The second is a single real pole (d 1) at 20 MHz. The zeros follow the same pattern with
  // their own values.
  ASSERT_EQ(op.npole, 2);
  EXPECT_EQ(op.pole[0].d, 2);
  EXPECT_EQ(op.pole[0].f, 1e6);
  EXPECT_EQ(op.pole[0].q, 0.7);
  EXPECT_EQ(op.pole[1].d, 1);
  EXPECT_EQ(op.pole[1].f, 2e7);
  ASSERT_EQ(op.nzero, 2);
  EXPECT_EQ(op.zero[0].d, 1);
  EXPECT_EQ(op.zero[1].d, 2);
  EXPECT_EQ(op.zero[1].q, 2);
  // Slots up to npole-1 carry the library source. Slot 2 lies past the model's two poles, so it
  // keeps the default marking.
  EXPECT_EQ(op.polestat[1], OPSRC_LIBRARY);
  EXPECT_EQ(op.zerostat[1], OPSRC_LIBRARY);
  EXPECT_EQ(op.polestat[2], OPSRC_DEFAULT);
  // the type is compared over its own length; a model without delay gets no note for it
  const opampentry &p = circ.oplist[1];
  // With a0 1000, this model's own a0 was read. The delay it never gives stays 0 and stays marked
  // default, with no warning, as the empty output above shows.
  EXPECT_EQ(p.a0, 1000);
  EXPECT_EQ(p.delay, 0);
  EXPECT_EQ(p.stat[OPV_DELAY], OPSRC_DEFAULT);
  EXPECT_EQ(p.npole, 0);
}

// A model that gives only gbw produces one warning per missing value. The warnings come in the
// fixed key order listed here. Delay is not among them, since a model without delay gets no note.
TEST(OpLibrary, MissingValuesKeepTheirDefaultsWithNotes) {
  const std::string out = load_out("op u1 GBWONLY a b c\n");
  std::string expected;
  for (const char *key : {"a0", "un", "uc", "in", "ic", "umax", "imax", "sr"})
    expected += std::string("Warning: OpAmp 'GBWONLY' parameter '") + key +
                "' not found in library opamp.lib\n";
  EXPECT_EQ(out, expected);
  const opampentry &op = circ.oplist[0];
  EXPECT_EQ(op.gbw, 2e6);
  EXPECT_EQ(op.stat[OPV_GBW], OPSRC_LIBRARY);
  // These are the defaults kept when the library gives no value. They are listed in the same order
  // as `got` below, and delay's default is 0.
  const double defaults[] = {1.5e6, 3.2e-9, 2.7, 4e-13, 140, 12, 0.02, 1e6, 0};
  const double got[] = {op.a0, op.un, op.uc, op.in, op.ic, op.umax, op.imax, op.sr, op.delay};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], defaults[i]) << i;
  EXPECT_EQ(op.stat[OPV_A0], OPSRC_DEFAULT);
  // The message is the reason the check exists: the library's following model has poles, and none
  // of them may be attached to this one.
  EXPECT_EQ(op.npole, 0) << "the next model's poles are not taken";
  // op_srcname maps a source code to its printed tag. The test fixes the tags for codes 1, 2 and
  // 3, and shows that code 0 gives the error tag.
  EXPECT_STREQ(op_srcname(1), "***DEFAULT   ");
  EXPECT_STREQ(op_srcname(2), " ");
  EXPECT_STREQ(op_srcname(3), "*OVR*  ");
  EXPECT_STREQ(op_srcname(0), "** ERROR **  ");
}

// A(f) of the POLEZERO model of the fixture, from its values as written in the library.
cd polezero_gain(double f) {
  // The closed form is built from the library's numbers. It has a dominant pole at gbw/a0 =
  // 3e6/2e5 = 15 Hz. It has real factors for the 5 MHz zero and the 20 MHz pole, and second-order
  // factors 1 - (f/fz)² + j f/(fz·q) for the 30 MHz zero (Q 2) and the 1 MHz pole (Q 0.7). A delay
  // factor exp(-j2πf·10 ns) completes it.
  const double a0 = 2e5, gbw = 3e6, delay = 10e-9;
  const cd j(0, 1);
  auto real = [&](double fz) { return 1.0 + j * f / fz; };
  auto pair = [&](double fz, double q) { return 1.0 - (f / fz) * (f / fz) + j * f / (fz * q); };
  return a0 / (1.0 + j * f * a0 / gbw) * real(5e6) * pair(30e6, 2) / (pair(1e6, 0.7) * real(20e6)) *
         std::exp(-j * 2.0 * M_PI * f * delay);
}

TEST(OpModel, GainAgainstClosedForms) {
  load("op u1 ONEPOLE a b c\nop u2 POLEZERO a b c\n");
  // At f = 0 every factor is exactly 1, so the gain must equal a0 with no imaginary part. For
  // ONEPOLE that is 1e5.
  EXPECT_EQ(opamp_gain(0, 0), cd(1e5, 0));
  // With a0 1e5 and gbw 1e6, the gain at f = 1 MHz is 1e5/(1 + j·1e5). Its magnitude differs from
  // 1 by about 5e-11, and its real part is about 1e-5.
  const cd at_gbw = opamp_gain(0, 1e6);  // a0 / (1 + j a0): nearly -j
  EXPECT_NEAR(std::abs(at_gbw), 1, 1e-5);
  EXPECT_NEAR(at_gbw.imag(), -1, 1e-5);
  for (double f : {1e-3, 1.0, 10.0, 1e3, 1e5, 3e6, 1e8}) {
    SCOPED_TRACE(f);
    // ONEPOLE reduces to the single-pole form a0/(1 + j f a0/gbw). The tolerances scale with the
    // gain's magnitude, so they stay relative from 1 mHz up to 100 MHz.
    const cd one = 1e5 / (1.0 + cd(0, 1) * f * 1e5 / 1e6);
    EXPECT_NEAR(std::abs(opamp_gain(0, f) - one), 0, 1e-12 * std::abs(one));
    const cd pz = polezero_gain(f);
    EXPECT_NEAR(std::abs(opamp_gain(1, f) - pz), 0, 1e-11 * std::abs(pz));
  }
  // POLEZERO likewise returns exactly its a0 of 2e5 at f = 0.
  EXPECT_EQ(opamp_gain(1, 0), cd(2e5, 0));
}

TEST(OpModel, InverseGainTimesGainIsOne) {
  // The four models cover a single pole, poles and zeros with delay, and overrides. The overrides
  // move a zero down to 100 Hz and give the pair pole a Q of 20. GBWONLY is the last model, and it
  // loads with its defaults.
  load(
      "op u1 ONEPOLE a b c\n"
      "op u2 POLEZERO a b c\n"
      "op u3 POLEZERO a b c delay=1u pole0:q=20 zero0:f=100\n"
      "op u4 GBWONLY a b c\n");
  for (int i = 0; i < circ.nop; ++i) {
    for (double f : {0.0, 1e-3, 1.0, 50.0, 1e4, 1e6, 3e7, 1e9}) {
      SCOPED_TRACE(strformat("op %d f %g", i, f));
      // The product must equal 1 to 1e-12 at every frequency, including f = 0 and 1 GHz. This
      // holds only if opamp_invgain inverts every factor that opamp_gain applies, the delay factor
      // among them.
      const cd p = opamp_gain(i, f) * opamp_invgain(i, f);
      EXPECT_NEAR(p.real(), 1, 1e-12);
      EXPECT_NEAR(p.imag(), 0, 1e-12);
    }
  }
}

TEST(OpModel, NoiseDensities) {
  load("op u1 ONEPOLE a b c\n");  // un 1n, uc 1, in 2p, ic 10
  // The voltage noise density squared is un²·(1 + uc/f). With un 1n and uc 1, f = 1 gives 1e-18·2
  // and f = 1 MHz gives 1e-18·(1 + 1e-6).
  EXPECT_NEAR((double)op_unoise2(0, 1), 2e-18, 1e-30);
  EXPECT_NEAR((double)op_unoise2(0, 1e6), 1e-18 * (1 + 1e-6), 1e-32);
  // The current noise follows the same form, in²·(1 + ic/f), with in 2p so in² is 4e-24. At f = 5
  // the factor is 1 + 10/5 = 3. At f = 1e-10 it is 1 + 1e11, which is why the tolerance there is
  // looser.
  EXPECT_NEAR((double)op_inoise2(0, 5), 4e-24 * 3, 1e-36);
  EXPECT_NEAR((double)op_inoise2(0, 1e-10), 4e-24 * (1 + 1e11), 1e-24);
  // The same message ends the run for 0 Hz, for NaN and for 9e-11 Hz. In contrast, 1e-10 Hz was
  // accepted above.
  const char *msg = "Frequency 0Hz invalid for op-amp noise calculation";
  EXPECT_EXIT(op_unoise2(0, 0), testing::ExitedWithCode(1), msg);
  EXPECT_EXIT(op_inoise2(0, 9e-11), testing::ExitedWithCode(1), msg);
  EXPECT_EXIT(op_unoise2(0, NAN), testing::ExitedWithCode(1), msg);
}

TEST(OpOverride, ValuesPolesAndZerosAreMarkedOverridden) {
  // Override keys are matched without regard to case, as ZERO1:Q and pole1:F show. Only the value
  // each token names changes. Pole 0 keeps its library Q of 0.7, and zero 0 keeps its library
  // source.
  EXPECT_EQ(load_out("op u1 POLEZERO a b c gbw=10M pole0:f=3M ZERO1:Q=5 pole1:F=4M\n"), "");
  const opampentry &op = circ.oplist[0];
  EXPECT_EQ(op.gbw, 1e7);
  EXPECT_EQ(op.stat[OPV_GBW], OPSRC_OVERRIDE);
  EXPECT_EQ(op.stat[OPV_A0], OPSRC_LIBRARY);
  EXPECT_EQ(op.pole[0].f, 3e6);
  EXPECT_EQ(op.pole[0].q, 0.7);
  EXPECT_EQ(op.polestat[0], OPSRC_OVERRIDE);
  EXPECT_EQ(op.pole[1].f, 4e6);
  EXPECT_EQ(op.zero[1].q, 5);
  EXPECT_EQ(op.zerostat[1], OPSRC_OVERRIDE);
  EXPECT_EQ(op.zerostat[0], OPSRC_LIBRARY);

  // tokens that set nothing are noted and change nothing
  testing::internal::CaptureStdout();
  // Four tokens are tried here. Two lack '=', pole2 names a slot beyond the model's two poles, and
  // a0= has no number. Each is only warned about, in token order, and gbw and a0 keep their
  // values.
  read_op_override("gbw 10M pole2:f=1 a0=", &circ.oplist[0]);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: override parameter expected in line-end 'gbw'\n"
            "Warning: override parameter expected in line-end '10M'\n"
            "Warning: override parameter expected in line-end 'pole2:f=1'\n"
            "Warning: override parameter expected in line-end 'a0='\n");
  EXPECT_EQ(op.gbw, 1e7);
  EXPECT_EQ(op.a0, 2e5);
}

TEST(OpOverride, Refusals) {
  // Each token below must end the run with its message. The model's pole 1 and zero 0 are single,
  // so a Q for them is refused. A value of zero or below is refused for both plain values and
  // pole/zero fields.
  const struct {
    const char *tokens;
    const char *msg;
  } cases[] = {
      {"pole1:q=1", "op-amp pole pole1:q=1 is single pole, has no 'Q'"},
      {"zero0:q=2", "op-amp zero zero0:q=2 is single zero, has no 'Q'"},
      {"a0=0", "OpAmp model 'POLEZERO': 'a0' must be above 0 in override 'a0=0'"},
      {"gbw=-1M", "OpAmp model 'POLEZERO': 'gbw' must be above 0 in override 'gbw=-1M'"},
      {"pole0:f=0", "OpAmp model 'POLEZERO': 'pole0:f' must be above 0 in override 'pole0:f=0'"},
      {"zero1:q=-2", "OpAmp model 'POLEZERO': 'zero1:q' must be above 0 in override 'zero1:q=-2'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tokens);
    lt::expect_fatal(std::string("op u1 POLEZERO a b c ") + c.tokens + "\n", c.msg);
  }
}

TEST(OpLibrary, MalformedLibrariesAreFatal) {
  // This is a minimal valid model that the cases extend. Appending a line tests that line's check,
  // while a prepended malformed line fails before the name is known.
  const std::string model = "# a model\nname = M\na0 = 1e5\n";
  std::string many_poles, many_zeros;
  // The loop writes MAXOPPZ + 1 lines, one more than the model may hold, so both the pole and zero
  // limits are reached.
  for (int i = 0; i < MAXOPPZ + 1; ++i) {
    many_poles += "pole = 1M\n";
    many_zeros += "zero = 2M 0.5\n";
  }
  const struct {
    std::string lib;
    const char *type;
    const char *msg;
  } cases[] = {
      {model, "N", "Op 'N' not found in OpAmp library 'opamp.lib'\n"},
      {"name M\n" + model, "M", "'=' missing in OpAmp library 'opamp.lib' line :\nname M"},
      {model + "gbw 1M\n", "M", "'=' missing in OpAmp library 'opamp.lib' line :\ngbw 1M"},
      {model + "gbw = fast\n", "M",
       "cannot read number for 'gbw' in OpAmp library 'opamp.lib' in line :\ngbw = fast"},
      {model + "a0 = 0\n", "M",
       "OpAmp model 'M' in library 'opamp.lib': 'a0' must be above 0 in line :\na0 = 0"},
      {model + "gbw = -1\n", "M",
       "OpAmp model 'M' in library 'opamp.lib': 'gbw' must be above 0 in line :\ngbw = -1"},
      {model + "pole = 0\n", "M",
       "OpAmp model 'M' in library 'opamp.lib': 'pole frequency' must be above 0 in line :\npole = 0"},
      {model + "zero = 1M 0\n", "M",
       "OpAmp model 'M' in library 'opamp.lib': 'zero Q' must be above 0 in line :\nzero = 1M 0"},
      {model + many_poles, "M", "Too many poles in OpAmp model"},
      {model + many_zeros, "M", "Too many zeroes in OpAmp model"},
  };
  // Each case runs in a fresh folder holding its own kex.ini and opamp.lib, so no library from
  // another case or from the system is read. The folder path is passed to the run.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg);
    kt::TempDir tavo;
    kt::write_file(tavo.file("kex.ini"), "gnucommand \"true %s\"\n");
    kt::write_file(tavo.file("opamp.lib"), c.lib);
    lt::expect_fatal(std::string("op u1 ") + c.type + " a b c\n", c.msg, tavo.path());
  }
  // no library at all: the search reports it and the run ends
  kt::TempDir tavo;
  kt::write_file(tavo.file("kex.ini"), "gnucommand \"true %s\"\n");
  RunResult r = lt::run_text("op u1 M a b c\n", {}, tavo.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("** Couldn't open file '" + tavo.path() + "/opamp.lib'."), std::string::npos)
      << r.err;
}

TEST(OpLibrary, TheShippedModelsGiveEveryValue) {
  // The four shipped models are loaded in one circuit that also has a frequency axis. The run must
  // succeed, and standard output must contain no "Warning", which proves each model gives every
  // value.
  RunResult r = lt::run_text(
      "uinput a\nr rb 1k b gnd\nop u1 GENERIC a b c1\nop u2 LOWNOISE a b c2\nop u3 FAST a b c3\n"
      "op u4 IDEAL a b c4\nuoutput c1\nfreq lin 1 10 1\n",
      {},
      kt::quiet_tavo_dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("** Path to opamp.lib is " + kt::quiet_tavo_dir() + "/opamp.lib\n"),
            std::string::npos)
      << r.err;
}

// ---- whose library the working folder gives ------------------------------------------------

// A run without TAVO_DIR whose own kex.ini lies in the working folder, beside an opamp.lib of
// mode `mode` (given to another user when `other`): the library is taken only when it is the
// runner's own and no other may write it; any other is skipped with a warning that names it,
// and the search goes on to /usr/local/opt/tavo.
void expect_working_library(mode_t mode, bool other, const char *why) {
  // The trace prints the file mode in octal, so a failing case shows, for example, 664 rather than
  // 436.
  SCOPED_TRACE(testing::Message() << std::oct << mode << (other ? " of another user" : ""));
  kt::TempDir d;
  kt::write_file(d.file("kex.ini"), "gnucommand \"true %s\"\n");
  // The explicit mode keeps kex.ini acceptable under any umask. Only opamp.lib's mode is what
  // varies between cases.
  ASSERT_EQ(chmod(d.file("kex.ini").c_str(), 0644), 0);  // the runner's own whatever the umask
  kt::write_file(d.file("opamp.lib"), "name = M\na0 = 1e5\ngbw = 1M\nun = 1n\nuc = 1\nin = 1p\n"
                                      "ic = 1\numax = 10\nimax = 0.01\nsr = 1M\n");
  ASSERT_EQ(chmod(d.file("opamp.lib").c_str(), mode), 0);
  if (other) {
    ASSERT_TRUE(kt::give_to_other_user(d.file("opamp.lib")));
  }
  kt::write_file(d.file("t.kex"),
                 "uinput a\nr rb 1k b gnd\nop u1 M a b c\nuoutput c\nfreq lin 1 10 1\n");
  // The run starts in the folder itself, so an accepted library is reported by its relative name
  // "opamp.lib".
  const RunResult r = kt::run_kex({"-s", "1", "t.kex"}, d.path());
  if (!why) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("** Path to opamp.lib is opamp.lib\n"), std::string::npos) << r.err;
    return;
  }
  // A refused library must be named in the warning, and must not be reported as the path in use.
  EXPECT_NE(r.err.find(kt::not_own_warning("opamp.lib", why)), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Path to opamp.lib is opamp.lib"), std::string::npos) << r.err;
  // After a refusal the search moves on to /usr/local/opt/tavo. The run can be expected to fail
  // only when no library lies there, so the failure is checked only in that case.
  if (!kt::file_exists("/usr/local/opt/tavo/opamp.lib")) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("** Couldn't open file '/usr/local/opt/tavo/opamp.lib'."),
              std::string::npos)
        << r.err;
  }
}

TEST(OpLibrary, WorkingFolderLibraryOnlyWhenNoOtherMayWriteIt) {
  const struct {
    mode_t mode;
    const char *why;
  } cases[] = {
      {0644, nullptr},
      {0400, nullptr},
      {0664, "writable by group or others"},
      {0606, "writable by group or others"},
  };
  for (const auto &c : cases) expect_working_library(c.mode, false, c.why);
}

TEST(OpLibrary, WorkingFolderLibraryOfAnotherUserIsSkipped) {
  // The probe file checks whether ownership can be handed over at all. If it cannot, the test is
  // skipped rather than failed.
  kt::TempDir probe;
  kt::write_file(probe.file("f"), "");
  if (!kt::give_to_other_user(probe.file("f")))
    GTEST_SKIP() << "skipped for want of a second user: only root can give a file to another";
  // The mode is 0644, so ownership alone is what causes the refusal.
  expect_working_library(0644, true, "owned by user 65534");
}

}  // namespace
