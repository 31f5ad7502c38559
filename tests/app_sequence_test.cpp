// The program's backbone: which backup paths and checks each first argument
// gives, the floppy test, and the order of the check lines, both in process
// and in headless runs of the real program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/sequence.h"
#include "platform/finish.h"
#include "tests/support/harness.h"
#include "tests/support/platform_kit.h"

namespace {

namespace fs = std::filesystem;

// The check lines are searched for with their dots and trailing blank. All three begin with
// "Kontrola", so the tests below look for that one word to prove that no check ran.
const char kCmosLine[] = "Kontrola CMOS ...................... ";
const char kMbrLine[] = "Kontrola MASTER BOOT ............... ";
const char kBootLine[] = "Kontrola BOOT SECTORu .............. ";
const char kNoDisk[] = "Neni zasunuta disketa!";
const char kHelpTitle[] = "KVARDELO.EXE v 2.8 K";

// One table drives both the in-process tests and the runs of the real program, so each row has to
// hold for both.
struct ArgCase {
  std::vector<std::string> args;
  // A floppy letter keeps the case it was typed in, while everything else falls back to a
  // lower-case "c:\": "A:" gives "A:\" but "C:" gives "c:\".
  const char* prefix;  // of the three backup paths
  // Independent of the prefix: "a:" and "a:\" share the prefix "a:\", yet only "a:" runs the
  // checks.
  bool checks;         // the system-area checks run
};

// Arguments that neither ask for the help nor end the run.
const ArgCase kArgCases[] = {
    {{}, "c:\\", true},
    {{"a:"}, "a:\\", true},
    {{"A:"}, "A:\\", true},
    {{"b:"}, "b:\\", false},
    {{"B:"}, "B:\\", false},
    {{"a"}, "a:\\", false},
    {{"a:\\"}, "a:\\", false},
    {{"A:\\"}, "A:\\", false},
    {{"c:"}, "c:\\", true},
    {{"C:"}, "c:\\", true},
    {{"C:\\"}, "c:\\", false},
    {{"D:"}, "c:\\", false},
    {{"-7"}, "c:\\", false},
    {{"/H"}, "c:\\", false},
    {{"?x"}, "c:\\", false},
    {{"help"}, "c:\\", false},
};

// Quotes each argument so that failure messages show its exact limits: {"-7"} gives "args: '-7'",
// and an empty list gives just "args:".
std::string Describe(const std::vector<std::string>& args) {
  std::string s = "args:";
  for (const std::string& a : args) s += " '" + a + "'";
  return s;
}

bool IsFloppy(const char* prefix) {
  return prefix[0] == 'a' || prefix[0] == 'A' || prefix[0] == 'b' ||
         prefix[0] == 'B';
}

// ---- in process ------------------------------------------------------------

TEST(AppSequenceTest, BackupPathsAndGateByFirstArgument) {
  for (const ArgCase& c : kArgCases) {
    kit::StartConsoleForTest();
    kit::DosMachine m(/*floppy_inserted=*/true, c.args, "C:\\UTIL");
    const DosArguments arguments = ReadArguments();
    const BackupPaths paths = SetUpBackupPaths(arguments);
    const std::string prefix = c.prefix;
    EXPECT_EQ(paths.MbrBackupPath, prefix + "master.och") << Describe(c.args);
    EXPECT_EQ(paths.BootBackupPath, prefix + "boot.och") << Describe(c.args);
    EXPECT_EQ(paths.CmosBackupPath, prefix + "cmos.zal") << Describe(c.args);
    EXPECT_EQ(SystemChecksEnabled(arguments), c.checks) << Describe(c.args);
    // The floppy test may change directory on its way, so the start directory must be current
    // again afterwards.
    EXPECT_EQ(GetDir(0), "C:\\UTIL") << Describe(c.args);
    if (IsFloppy(c.prefix)) {
      // Setting bit 0x20 turns an ASCII capital into its small letter, so 'A' and 'a' both give
      // drive 1 and 'B' and 'b' drive 2.
      const uint8_t drive = (prefix[0] | 0x20) == 'a' ? 1 : 2;
      // Clearing the same bit gives the capital: for the prefix "b:\" the expected directory is
      // "B:\".
      EXPECT_EQ(GetDir(drive), std::string(1, prefix[0] & ~0x20) + ":\\");
    }
  }
}

TEST(AppSequenceTest, FloppyTestGivesUpAfterThreeBoxes) {
  // One delayed key for each of the three boxes. The returned position limits the event counts
  // below to what this test caused.
  const size_t first =
      kit::StartConsoleForTest("<after 5s>1<after 5s>2<after 5s>3");
  kit::DosMachine m(/*floppy_inserted=*/false, {"a:"}, "C:\\UTIL");
  const DosArguments arguments = ReadArguments();
  // Stays -1 if no ProgramEnd is thrown, so a normal return from SetUpBackupPaths fails the exit
  // code check too.
  int code = -1;
  try {
    SetUpBackupPaths(arguments);
  } catch (const ProgramEnd& end) {
    code = FinishProgram(end);
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(GetDir(0), "C:\\UTIL");  // set back before the end
  const std::vector<std::string> events = kit::EventsFrom(first);
  EXPECT_EQ(kit::Named(events, "key").size(), 3u);
  // A box's beep is logged as 40 tone events, so three boxes make 120.
  EXPECT_EQ(kit::Named(events, "tone").size(), 3 * 40u);  // three beeps
}

TEST(AppSequenceTest, DisketteInsertedBeforeTheThirdAttempt) {
  // The first two attempts fail and show a box each. The diskette goes in just before the second
  // key, so the third attempt finds it and only two keys are read.
  const size_t first =
      kit::StartConsoleForTest("<after 5s>1<after 5s><insert A>2");
  kit::DosMachine m(/*floppy_inserted=*/false, {"A:"}, "C:\\UTIL");
  EXPECT_EQ(SetUpBackupPaths(ReadArguments()).MbrBackupPath, "A:\\master.och");
  EXPECT_EQ(GetDir(0), "C:\\UTIL");
  EXPECT_EQ(kit::Named(kit::EventsFrom(first), "key").size(), 2u);
}

// ---- the real program ------------------------------------------------------

th::RunResult RunWith(const th::Machine& m, const std::vector<std::string>& args,
                      const std::string& keys) {
  th::RunOptions options;
  options.args = args;
  options.keys = keys;
  // The screen dumps are what ScreensShowing counts; without them its counts could not show a box
  // or a help page.
  options.screens = true;
  return th::Run(m, options);
}

// Appends a drive section to the machine's settings and keeps the rest, so it has to be called
// before the run.
void AddDriveB(const th::Machine& m) {
  fs::create_directories(m.dir / "b");
  th::WriteFile(m.Toml(), th::ReadFile(m.Toml()) +
                              "\n[drives.B]\npath = \"b\"\ninserted = true\n");
}

// Counts dumps, not occurrences: a dump that shows the text twice adds one. The final screen is
// not looked at.
int ScreensShowing(const th::RunResult& r, const std::string& text) {
  int n = 0;
  for (const th::Screen& s : r.screens)
    if (s.AllText().find(text) != std::string::npos) ++n;
  return n;
}

// Maps a prefix to the host folder behind that drive, ignoring case; any letter other than A or B
// means C:.
fs::path BackupFolder(const th::Machine& m, const char* prefix) {
  switch (prefix[0] | 0x20) {
    case 'a': return m.A();
    case 'b': return m.dir / "b";
    default: return m.C();
  }
}

TEST(AppSequenceTest, RunsTheChecksTheFirstArgumentSelects) {
  for (const ArgCase& c : kArgCases) {
    // A new machine for each row, as backups left by an earlier row would upset the file checks at
    // the end.
    th::Machine m = th::NewMachine();
    AddDriveB(m);
    th::RunResult r = RunWith(m, c.args, "");
    const std::string what = Describe(c.args) + "\n" + r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << what;
    EXPECT_EQ(ScreensShowing(r, kNoDisk), 0) << what;
    const size_t cmos = r.out.find(kCmosLine);
    const size_t mbr = r.out.find(kMbrLine);
    const size_t boot = r.out.find(kBootLine);
    if (c.checks) {
      // These must stop the test before the order is compared: npos is the largest size_t, so a
      // missing BOOT line would still count as coming after MASTER BOOT.
      ASSERT_NE(cmos, std::string::npos) << what;
      ASSERT_NE(mbr, std::string::npos) << what;
      ASSERT_NE(boot, std::string::npos) << what;
      EXPECT_LT(cmos, mbr) << what;
      EXPECT_LT(mbr, boot) << what;
    } else {
      EXPECT_EQ(r.out.find("Kontrola"), std::string::npos) << what;
    }
    // The backups of a first run land where the paths say, and only there.
    const fs::path folder = BackupFolder(m, c.prefix);
    // Nine combinations of folder and file. For "a:" the three files must be in A: and the other
    // six absent; for "D:" all nine must be absent.
    for (const fs::path& f : {m.C(), m.A(), m.dir / "b"})
      for (const char* name : {"master.och", "boot.och", "cmos.zal"})
        EXPECT_EQ(fs::exists(f / name), c.checks && f == folder)
            << what << (f / name);
  }
}

TEST(AppSequenceTest, HelpSwitches) {
  // The match is exact and in small letters: "/H", "?x" and "help" are ordinary arguments in
  // kArgCases.
  for (const char* arg : {"/?", "/h", "/help", "?", "h"}) {
    th::Machine m = th::NewMachine();
    th::RunResult r = RunWith(m, {arg}, "123");
    EXPECT_EQ(r.exit_code, 0) << arg << "\n" << r.err;
    EXPECT_GE(ScreensShowing(r, kHelpTitle), 1) << arg;
    EXPECT_EQ(ScreensShowing(r, "Kontrola"), 0) << arg;
    EXPECT_FALSE(fs::exists(m.C() / "cmos.zal")) << arg;
  }
}

TEST(AppSequenceTest, SelfCheckComesBeforeTheHelp) {
  // A copy of the program with one byte appended fails its self-check.
  th::Machine m = th::NewMachine();
  const fs::path changed = m.tmp->path / "kvardelo-changed";
  th::WriteFile(changed, th::ReadFile(th::ProgramPath()) + "x");
  // The copy is written as a new file, so it needs the execute permission before it can be run.
  fs::permissions(changed, fs::perms::owner_all);
  th::RunOptions options;
  options.args = {"/?"};
  options.keys = "123";
  options.screens = true;
  options.program = changed;
  th::RunResult r = th::Run(m, options);
  EXPECT_EQ(ScreensShowing(r, kHelpTitle), 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(kHelpTitle), std::string::npos) << r.out;
}

TEST(AppSequenceTest, MissingDisketteEndsTheRunAfterThreeBoxes) {
  const char* keys = "<after 5s>1<after 5s>2<after 5s>3";
  for (const ArgCase& c : kArgCases) {
    // The rows that skip the checks, such as "b:", stay in: the diskette is tested whether or not
    // the checks follow.
    if (!IsFloppy(c.prefix)) continue;
    th::Machine m = th::NewMachine();  // no drive B:, no diskette in A:
    m.SetFloppyInserted(false);
    th::RunResult r = RunWith(m, c.args, keys);
    const std::string what = Describe(c.args) + "\n" + r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << what;
    EXPECT_EQ(ScreensShowing(r, kNoDisk), 3) << what;
    EXPECT_EQ(r.Events("key").size(), 3u) << what;
    EXPECT_EQ(r.out.find("Kontrola"), std::string::npos) << what;
    EXPECT_FALSE(fs::exists(m.A() / "cmos.zal")) << what;
  }

  // Inserted before the third attempt: the run goes on and the backups go
  // to the diskette.
  th::Machine m = th::NewMachine();
  m.SetFloppyInserted(false);
  th::RunResult r =
      RunWith(m, {"A:"}, "<after 5s>1<after 5s><insert A>2");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ScreensShowing(r, kNoDisk), 2);
  // The BOOT line is the last of the three checks, so finding it shows that the run got through
  // the sequence.
  EXPECT_NE(r.out.find(kBootLine), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(m.A() / "master.och"));
}

}  // namespace
