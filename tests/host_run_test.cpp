// Runs of the real program that are about the host side: the drive the
// machine was started from, outputs that cannot be written, options that a
// terminal console has no use for, and the default machine.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

// Every file under dir with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    files[fs::relative(e.path(), dir).string()] =
        e.is_regular_file() ? th::ReadFile(e.path()) : "<dir>";
  return files;
}


// The user answers the alarm with a repair and the right password: started
// from C: the machine halts; with --boot A: the same answers repair it.
TEST(HostBootDrive, RepairNeedsTheStartFromTheDiskette) {
  struct Case {
    std::vector<std::string> boot;
    int exit_code;
    bool repaired;
  };
  const Case cases[] = {
      {{}, 66, false},
      {{"--boot", "C:"}, 66, false},
      {{"--boot", "A:"}, 0, true},
      {{"--boot=a:"}, 0, true},
  };
  for (const Case& c : cases) {
    const std::string what = testing::PrintToString(c.boot);
    std::string original;
    th::Machine m = th::InfectedMachine(&original);
    const std::string infected = th::ReadFile(m.Disk());
    th::RunOptions o;
    o.args = {"C:"};
    o.keys = "a<Enter>modra lampa<Enter><Enter>";
    o.host_options = c.boot;
    const th::RunResult r = th::Run(m, o);
    EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.err << r.out;
    EXPECT_TRUE(th::ReadFile(m.Disk()) == (c.repaired ? original : infected)) << what;
    EXPECT_EQ(r.Events("disk_write").size(), c.repaired ? 1u : 0u) << what;
    if (!c.repaired) {
      EXPECT_NE(r.out.find("System nebyl zaveden z disku A:"), std::string::npos)
          << what << "\n" << r.out;
    }
    // The option changes this run only.
    EXPECT_NE(th::ReadFile(m.Toml()).find("COMSPEC = 'C:\\COMMAND.COM'"),
              std::string::npos);
  }
}

// A run halted after an alarm ends with the command that repairs on this
// host as its last line on standard error: the same command line, quoted
// for a shell, with --boot A: in place of its own --boot. Run as it
// stands with the repair's answers, it repairs.
TEST(HostBootDrive, HaltedRunEndsWithTheRepairCommand) {
  std::string original;
  th::Machine m = th::InfectedMachine(&original);
  // A folder name that needs quoting.
  const fs::path dir = m.dir.parent_path() / "it's my machine";
  fs::rename(m.dir, dir);
  const fs::path keys = dir.parent_path() / "keys.txt";
  th::WriteFile(keys, "n<Enter>");
  const th::RunResult halted = th::RunRaw(
      {"--machine", dir.string(), "--console", "headless", "--clock", "virtual",
       "--keys", keys.string(), "--boot", "C:", "--", "C:"});
  ASSERT_EQ(halted.exit_code, 66) << halted.err;
  const std::string prefix = "kvardelo: to repair it from the diskette in A:, run: ";
  const size_t last = halted.err.rfind(prefix);
  ASSERT_NE(last, std::string::npos) << halted.err;
  ASSERT_TRUE(last == 0 || halted.err[last - 1] == '\n') << halted.err;
  ASSERT_EQ(halted.err.back(), '\n');
  const std::string command =
      halted.err.substr(last + prefix.size(), halted.err.size() - last - prefix.size() - 1);
  EXPECT_EQ(command, th::ProgramPath().string() + " --boot A: --machine '" +
                         dir.parent_path().string() + "/it'\\''s my machine' "
                         "--console headless --clock virtual --keys " +
                         keys.string() + " -- C:");
  EXPECT_TRUE(th::ReadFile(dir / "disk.img") != original);

  th::WriteFile(keys, "a<Enter>modra lampa<Enter><Enter>");
  std::string out;
  EXPECT_EQ(th::Shell(command, out), 0) << out;
  EXPECT_TRUE(th::ReadFile(dir / "disk.img") == original);
  // A run that ends otherwise says nothing of a repair.
  EXPECT_EQ(out.find("to repair"), std::string::npos) << out;
}

TEST(HostBootDrive, NoDisketteIsAHostErrorThatWritesNothing) {
  std::string original;
  th::Machine m = th::InfectedMachine(&original);
  m.SetFloppyInserted(false);
  const auto before = Snapshot(m.dir);
  th::RunOptions o;
  o.args = {"C:"};
  o.keys = "a<Enter>modra lampa<Enter><Enter>";
  o.host_options = {"--boot", "A:"};
  const th::RunResult r = th::Run(m, o);
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kvardelo: --boot A: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(Snapshot(m.dir), before);
}

// An output that cannot be written ends the run with a host error, named
// on one line, whatever the program itself did.
TEST(HostOutputs, UnwritableOutputIsAHostError) {
  struct Case {
    std::vector<std::string> options;
    const char* message;
  };
  const Case cases[] = {
      {{"--screen", "/dev/full"}, "kvardelo: cannot write the screen /dev/full: "},
      {{"--events", "/dev/full"}, "kvardelo: cannot write the events file /dev/full: "},
  };
  for (const Case& c : cases) {
    th::Machine m = th::NewMachine();
    const std::vector<std::string> argv = [&] {
      std::vector<std::string> a = {"--machine", m.dir.string(), "--console",
                                    "headless"};
      a.insert(a.end(), c.options.begin(), c.options.end());
      a.push_back("C:");
      return a;
    }();
    const th::RunResult r = th::RunRaw(argv);
    EXPECT_EQ(r.exit_code, 64) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(HostOutputs, FullStandardOutputIsAHostError) {
  th::Machine m = th::NewMachine();
  th::TempDir tmp;
  const fs::path err = tmp.path / "err.txt";
  const std::vector<std::string> cases = {"--help", "--version",
                                         "--machine " + m.dir.string() + " C:"};
  for (const std::string& args : cases) {
    const std::string command = th::ProgramPath().string() + " " + args +
                                " >/dev/full 2>" + err.string() + " </dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << args;
    EXPECT_EQ(WEXITSTATUS(status), 64) << args;
    EXPECT_EQ(th::ReadFile(err).rfind("kvardelo: cannot write to standard output", 0), 0u)
        << args << ": " << th::ReadFile(err);
  }
}

TEST(HostTerminalOptions, HeadlessOnlyOptionsAreRefusedOnATerminal) {
  th::Machine m = th::NewMachine();
  th::TempDir tmp;
  const std::vector<std::vector<std::string>> cases = {
      {"--keys", (tmp.path / "keys.txt").string()},
      {"--screen", (tmp.path / "screen.txt").string()},
      {"--screens", (tmp.path / "dumps").string()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"--machine", m.dir.string(), "--console",
                                     "terminal"};
    argv.insert(argv.end(), c.begin(), c.end());
    const th::RunResult r = th::RunRaw(argv);
    EXPECT_EQ(r.exit_code, 64) << c[0];
    EXPECT_EQ(r.err, "kvardelo: " + c[0] +
                         " is for a headless run only; add --console headless\n");
    EXPECT_FALSE(fs::exists(c[1])) << c[0];
  }
}

// The default machine is made on first use and says so once.
TEST(HostDefaultMachine, NewOneIsAnnounced) {
  th::TempDir tmp;
  const fs::path dir = tmp.path / "machine";
  const std::vector<std::string> env = {"KVARDELO_MACHINE=" + dir.string()};
  const th::RunResult first = th::RunRaw({"--console", "headless", "C:"}, "", env);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "kvardelo: created a new demo machine in " + dir.string() + "\n");
  EXPECT_TRUE(fs::exists(dir / "machine.toml"));
  const th::RunResult second = th::RunRaw({"--console", "headless", "C:"}, "", env);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
}

// The programs of a demo machine made for a checksum run are found by it.
TEST(HostDemoPrograms, ChecksumRunFindsThem) {
  th::TempDir tmp;
  const fs::path dir = tmp.path / "demo";
  ASSERT_EQ(th::RunRaw({"--init-machine", dir.string(), "--demo-programs"}).exit_code, 0);
  int programs = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "c")) {
    const std::string ext = e.path().extension().string();
    if (ext == ".COM" || ext == ".EXE") ++programs;
  }
  EXPECT_GE(programs, 3);
  const th::RunResult r = th::RunRaw(
      {"--machine", dir.string(), "--clock-start", "1995-01-03 10:00:00", "C:", "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // One 19-byte record a program, in each folder's list of checksums.
  EXPECT_EQ(fs::file_size(dir / "c" / "kvarde.chk"), 2u * 19u);
  EXPECT_EQ(fs::file_size(dir / "c" / "NASTROJE" / "kvarde.chk"), 2u * 19u);
  EXPECT_EQ(th::RunRaw({"--demo-programs"}).exit_code, 64);
}

}  // namespace
