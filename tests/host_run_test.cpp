// Runs of the real program that are about the host side: the drive the
// machine was started from, outputs that cannot be written, options that a
// terminal console has no use for, and the default machine.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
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
      {{"--events", "-"}, "kvardelo: cannot write the events to standard output: "},
      {{"--sound", "wav:/dev/full"}, "kvardelo: cannot write the sound file /dev/full: "},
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
    // Standard output is the full device for "--events -": what the shell
    // gets is standard error alone.
    std::string err;
    std::string command = th::ShellQuote(th::ProgramPath().string());
    for (const std::string& word : argv) command += " " + th::ShellQuote(word);
    const int status = th::Shell("{ " + command + " </dev/null >" +
                                     (c.options[1] == "-" ? "/dev/full" : "/dev/null") + "; }",
                                 err);
    EXPECT_EQ(status, 64) << c.message << "\n" << err;
    // The line ends with the host's reason.
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    EXPECT_EQ(err, std::string(c.message) + "No space left on device\n");
  }
}

// Every output is made (created or emptied) before the program's first
// step: one that cannot be is refused with nothing done to the machine, a
// repair that the keys would have made included.
TEST(HostOutputs, AnOutputThatCannotBeMadeIsRefusedBeforeTheFirstStep) {
  th::TempDir tmp;
  const fs::path missing = tmp.path / "missing";
  struct Case {
    std::vector<std::string> options;
    std::string line;
  };
  const Case cases[] = {
      {{"--screen", (missing / "s.txt").string()},
       "kvardelo: cannot write the screen " + (missing / "s.txt").string()},
      {{"--events", (missing / "e.jsonl").string()},
       "kvardelo: cannot write the events file " + (missing / "e.jsonl").string()},
      {{"--sound", "wav:" + (missing / "t.wav").string()},
       "kvardelo: cannot write the sound file " + (missing / "t.wav").string()},
      {{"--screens", (tmp.path / "file" / "d").string()},
       "kvardelo: cannot make the screens folder " + (tmp.path / "file" / "d").string()},
  };
  th::WriteFile(tmp.path / "file", "a file, not a folder");
  for (const Case& c : cases) {
    th::Machine m = th::InfectedMachine();
    const auto before = Snapshot(m.dir);
    th::RunOptions o;
    o.args = {"C:"};
    o.keys = "a<Enter>modra lampa<Enter><Enter>";
    o.host_options = c.options;
    o.host_options.insert(o.host_options.end(), {"--boot", "A:"});
    const th::RunResult r = th::Run(m, o);
    EXPECT_EQ(r.exit_code, 64) << c.line << "\n" << r.err;
    EXPECT_EQ(r.err.rfind(c.line + ": ", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), c.line.size() + 3) << "no reason: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "") << c.line;
    EXPECT_EQ(r.Events("disk_read").size(), 0u) << c.line;
    EXPECT_EQ(Snapshot(m.dir), before) << c.line;
  }
  EXPECT_FALSE(fs::exists(missing));
}

// --events - writes the events to standard output, which then carries
// nothing else: the last screen goes to --screen only. On a terminal
// console it is refused.
TEST(HostOutputs, EventsToStandardOutput) {
  th::Machine to_file = th::NewMachine();
  th::Machine to_stdout = th::NewMachine();
  th::RunOptions o;
  o.args = {"C:"};
  const th::RunResult file_run = th::Run(to_file, o);
  o.host_options = {"--events", "-"};
  const th::RunResult r = th::Run(to_stdout, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines, file_run.events);
  EXPECT_EQ(th::EventName(lines.back()), "exit");
  EXPECT_EQ(th::RowStarting(r.screen, "Kontrola BOOT SECTORu"),
            th::RowStarting(file_run.screen, "Kontrola BOOT SECTORu"));
  EXPECT_NE(th::RowStarting(r.screen, "Kontrola BOOT SECTORu"), "");

  const th::RunResult terminal = th::RunRaw(
      {"--machine", to_stdout.dir.string(), "--console", "terminal", "--events", "-", "C:"});
  EXPECT_EQ(terminal.exit_code, 64);
  EXPECT_EQ(terminal.out, "");
  EXPECT_EQ(terminal.err,
            "kvardelo: --events - writes to standard output, which the terminal console "
            "uses; name a file, or add --console headless\n");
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
  // It says the password, and the command that changes it needs no
  // --machine: the same default folder is found again.
  EXPECT_EQ(first.err, "kvardelo: created a new demo machine in " + dir.string() +
                           "; its restore password is \"modra lampa\" (change it with: "
                           "kvardelo --set-password)\n");
  EXPECT_TRUE(fs::exists(dir / "machine.toml"));
  const th::RunResult second = th::RunRaw({"--console", "headless", "C:"}, "", env);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
}

// A new machine says its restore password once, in one line that also
// gives the command that changes it; that command, run as printed, changes
// it and confirms in one line. Neither line nor any file holds the new one.
// The same for the built program and the one the package installs.
TEST(HostDefaultMachine, InitMachineSaysThePasswordAndHowToChangeIt) {
  th::TempDir tmp;
  const fs::path err_file = tmp.path / "err.txt";
  // Runs a shell command line: its standard output, and standard error in err.
  const auto run = [&](const std::string& line, std::string& out, std::string& err) {
    const int status =
        th::Shell("{ " + line + " 2>" + th::ShellQuote(err_file.string()) + "; }", out);
    err = th::ReadFile(err_file);
    return status;
  };
  const fs::path programs[] = {th::ProgramPath(), KVARDELO_INSTALLED_BINARY};
  for (const fs::path& program : programs) {
    for (const std::string name : {"plain", "with blank", "it's"}) {
      const fs::path dir = tmp.path / (program.parent_path().filename().string() + " " + name);
      std::string out, err;
      ASSERT_EQ(run(th::ShellQuote(program.string()) + " --init-machine " +
                        th::ShellQuote(dir.string()),
                    out, err),
                0)
          << program << "\n" << err;
      EXPECT_EQ(err, "");
      ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      EXPECT_EQ(out.rfind("created a new demo machine in " + dir.string() +
                              "; its restore password is \"modra lampa\" (change it with: "
                              "kvardelo --machine ",
                          0),
                0u)
          << out;
      const std::string tail = " --set-password)\n";
      ASSERT_GE(out.size(), tail.size());
      ASSERT_EQ(out.substr(out.size() - tail.size()), tail) << out;

      // The command as printed, run by the shell, with this program.
      const size_t from = out.find("kvardelo --machine ");
      const std::string command = out.substr(from, out.size() - from - 2);
      const std::string before = th::ReadFile(dir / "machine.toml");
      EXPECT_EQ(run("printf 'zelena zarovka\\n' | " + th::ShellQuote(program.string()) +
                        command.substr(std::string("kvardelo").size()),
                    out, err),
                0)
          << command << "\n" << err;
      EXPECT_EQ(out, "the restore password of the machine " + dir.string() + " is changed\n");
      EXPECT_EQ(err, "");
      const std::string after = th::ReadFile(dir / "machine.toml");
      EXPECT_NE(after, before) << name;
      EXPECT_EQ(after.find("zelena"), std::string::npos);
    }
  }
  // The programs of a demo machine are written before the line.
  const fs::path dir = tmp.path / "programs";
  const th::RunResult made = th::RunRaw({"--init-machine", dir.string(), "--demo-programs"});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  EXPECT_NE(made.out.find("\"modra lampa\""), std::string::npos) << made.out;
  EXPECT_TRUE(fs::exists(dir / "c" / "HELLO.COM"));
}

// The programs of a demo machine made for a checksum run are found by it,
// on a folder C: and on the FAT partition of an --image-drives machine (read
// back there by mtools, and the file system sound to fsck.fat).
TEST(HostDemoPrograms, ChecksumRunFindsThem) {
  for (const bool image : {false, true}) {
    if (image && th::ToolShell("command -v mcopy && command -v fsck.fat") != 0) {
      ADD_FAILURE() << "mtools or dosfstools missing";
      continue;
    }
    th::TempDir tmp;
    const fs::path dir = tmp.path / "demo";
    std::vector<std::string> init = {"--init-machine", dir.string(), "--demo-programs"};
    if (image) init.push_back("--image-drives");
    const th::RunResult made = th::RunRaw(init);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string c_image = th::ShellQuote((dir / "disk.img").string()) + "@@32256";
    // The bytes of a file of C:, from the folder or out of the image.
    auto c_file = [&](const std::string& path) -> std::optional<std::string> {
      if (!image) {
        if (!fs::exists(dir / "c" / path)) return std::nullopt;
        return th::ReadFile(dir / "c" / path);
      }
      const fs::path out = tmp.path / "out";
      fs::remove(out);
      if (th::ToolShell("mcopy -i " + c_image + " '::" + path + "' " + out.string()) != 0)
        return std::nullopt;
      return th::ReadFile(out);
    };
    int programs = 0;
    for (const char* path : {"HELLO.COM", "DATUM.COM", "NASTROJE/SOUCET.EXE",
                             "NASTROJE/VYPIS.COM"}) {
      const std::optional<std::string> bytes = c_file(path);
      ASSERT_TRUE(bytes) << image << " " << path;
      EXPECT_GT(bytes->size(), 20u) << path;
      ++programs;
    }
    EXPECT_EQ(programs, 4);
    const th::RunResult r = th::RunRaw(
        {"--machine", dir.string(), "--clock-start", "1995-01-03 10:00:00", "C:", "0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // One 19-byte record a program, in each folder's list of checksums.
    const std::optional<std::string> root_db = c_file("kvarde.chk");
    const std::optional<std::string> sub_db = c_file("NASTROJE/kvarde.chk");
    ASSERT_TRUE(root_db && sub_db) << image;
    EXPECT_EQ(root_db->size(), 2u * 19u) << image;
    EXPECT_EQ(sub_db->size(), 2u * 19u) << image;
    if (image) {
      std::string out;
      EXPECT_EQ(th::ToolShell("dd if=" + th::ShellQuote((dir / "disk.img").string()) + " of=" +
                                  (tmp.path / "part.img").string() +
                                  " bs=512 skip=63 status=none && fsck.fat -n " +
                                  (tmp.path / "part.img").string(),
                              &out),
                0)
          << out;
    }
  }
  EXPECT_EQ(th::RunRaw({"--demo-programs"}).exit_code, 64);
}

}  // namespace

namespace {

// The disk of another emulator, partitioned by sfdisk (whose CHS fields
// are those of 255 heads: the partition starts at cylinder 0, head 32,
// sector 33) and formatted by mkfs.fat, guarded as the README's recipe
// says: a machine made by --init-machine (for its CMOS image) whose
// machine.toml names the image and no geometry.
TEST(HostGeometry, AnotherEmulatorsDiskNeedsNoGeometry) {
  if (th::ToolShell("command -v sfdisk && command -v mkfs.fat && command -v mcopy") != 0) {
    ADD_FAILURE() << "sfdisk, dosfstools or mtools missing";
    return;
  }
  th::Machine m = th::NewMachine();
  const fs::path disk = m.tmp->path / "dos.img";
  const fs::path floppy = m.tmp->path / "floppy.img";
  const std::string d = th::ShellQuote(disk.string()), f = th::ShellQuote(floppy.string());
  std::string out;
  ASSERT_EQ(th::ToolShell("truncate -s 64M " + d +
                              " && printf 'label: dos\\nstart=2048, type=6, bootable\\n' | "
                              "sfdisk -q --no-reread --no-tell-kernel " + d +
                              " && mkfs.fat -F 16 --offset 2048 " + d + " 31744 && mkfs.fat -C " +
                              f + " 1440",
                          &out),
            0)
      << out;
  const std::string toml = th::ReadFile(m.Toml());
  const std::string security = toml.substr(toml.find("[security]"));
  th::WriteFile(m.Toml(), "[disk]\nimage = \"" + disk.string() + "\"\n\n"
                          "[cmos]\nimage = \"cmos.bin\"\n\n"
                          "[drives.C]\nimage = \"" + disk.string() + "\"\npartition = 1\n\n"
                          "[drives.A]\nimage = \"" + floppy.string() + "\"\npartition = 0\n\n" +
                          security);
  th::RunOptions o;
  o.args = {"A:"};
  const th::RunResult first = th::Run(m, o);
  ASSERT_EQ(first.exit_code, 0) << first.err << first.out;
  EXPECT_EQ(first.out.find("Chyba"), std::string::npos) << first.out;
  // The boot sector was read where sfdisk put it, and its copy on A: is it.
  bool read_boot = false;
  for (const std::string& e : first.Events("disk_read"))
    read_boot = read_boot || (th::EventInt(e, "cylinder") == 0 && th::EventInt(e, "head") == 32 &&
                              th::EventInt(e, "sector") == 33);
  EXPECT_TRUE(read_boot);
  const fs::path copy = m.tmp->path / "boot.och";
  ASSERT_EQ(th::ToolShell("mcopy -i " + f + " ::BOOT.OCH " + th::ShellQuote(copy.string()), &out),
            0)
      << out;
  EXPECT_TRUE(th::ReadFile(copy) == th::ReadFile(disk).substr(2048 * 512, 512));
  const std::string state = th::ReadFile(m.dir / "state.toml");
  EXPECT_NE(state.find("\nheads = 255\nsectors = 63\n"), std::string::npos) << state;

  const th::RunResult second = th::Run(m, o);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(th::RowStarting(second.screen, "Kontrola BOOT SECTORu").find("O.K."),
            std::string::npos)
      << second.out;

  // A table rewritten for 16 heads (as a virus might) moves nothing: the
  // geometry of the first run stays.
  std::string image = th::ReadFile(disk);
  image[446 + 1] = 0;            // start: cylinder 2, head 0, sector 33
  image[446 + 2] = 33;
  image[446 + 3] = 2;
  th::WriteFile(disk, image);
  th::Run(m, o);
  EXPECT_EQ(th::ReadFile(m.dir / "state.toml"), state);

  // One of heads and sectors alone is a host error.
  th::WriteFile(m.Toml(), "[disk]\nimage = \"" + disk.string() + "\"\nheads = 16\n");
  const th::RunResult half = th::Run(m, o);
  EXPECT_EQ(half.exit_code, 64);
  EXPECT_EQ(half.err,
            "kvardelo: machine.toml: [disk] sets heads without sectors: set both, or neither "
            "to take the geometry from the disk\n");
}

}  // namespace

namespace {

struct HostRefusal {
  int exit_code = -1;
  std::string out, err;
  std::vector<std::string> dumps;   // the screens' text, in order
  std::vector<std::string> writes;  // disk_write events
};

// Runs the program on machine m with these DOS arguments and keys, headless,
// as nobody when root. With host_refuses, the image (or a drive's folder)
// is root's (another user's: without its write bit), so the host refuses
// its writes. The image's bytes stay as they were.
HostRefusal RunWithImageRefused(const th::Machine& m, const fs::path& image, bool host_refuses,
                                const std::vector<std::string>& args, const std::string& keys) {
  const bool root = geteuid() == 0;
  const bool folder = fs::is_directory(image);
  HostRefusal o;
  const fs::path out_dir = m.dir / "out", keys_file = m.dir / "keys.txt",
                 err = m.tmp->path / "err.txt";
  fs::create_directory(out_dir);
  th::WriteFile(keys_file, keys);
  if (root) {
    fs::permissions(m.tmp->path, fs::perms::others_exec, fs::perm_options::add);
    std::string ignored;
    EXPECT_EQ(th::Shell("chown -R 65534:65534 " + th::ShellQuote(m.dir.string()), ignored), 0)
        << ignored;
    if (host_refuses) {
      EXPECT_EQ(th::Shell("chown 0:0 " + th::ShellQuote(image.string()), ignored), 0);
      fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
      if (folder)
        fs::permissions(image, fs::perms::owner_exec | fs::perms::group_exec |
                                   fs::perms::others_exec, fs::perm_options::add);
    }
  } else if (host_refuses) {
    fs::permissions(image, folder ? fs::perms::owner_read | fs::perms::owner_exec
                                  : fs::perms::owner_read);
  }
  const std::string before = folder ? std::string() : th::ReadFile(image);
  // The program copied where nobody may run it.
  const fs::path program = m.tmp->path / "kvardelo";
  fs::remove(program);
  fs::copy_file(th::ProgramPath(), program);
  fs::permissions(program, fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  std::string command = (root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                        th::ShellQuote(program.string());
  std::vector<std::string> argv = {
      "--machine", m.dir.string(), "--console", "headless", "--clock-start",
      "1995-01-03 10:00:00", "--keys", keys_file.string(), "--screens",
      (out_dir / "screens").string(), "--events", (out_dir / "events.jsonl").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const std::string& word : argv) command += " " + th::ShellQuote(word);
  o.exit_code = th::Shell("{ " + command + " 2>" + th::ShellQuote(err.string()) + "; }", o.out);
  o.err = th::ReadFile(err);
  if (!folder) {
    EXPECT_TRUE(th::ReadFile(image) == before);
  }
  std::vector<fs::path> dumps;
  for (const auto& e : fs::directory_iterator(out_dir / "screens")) dumps.push_back(e.path());
  std::sort(dumps.begin(), dumps.end());
  for (const fs::path& d : dumps) o.dumps.push_back(th::ReadScreen(d).AllText());
  std::istringstream events(th::ReadFile(out_dir / "events.jsonl"));
  for (std::string line; std::getline(events, line);)
    if (th::EventName(line) == "disk_write") o.writes.push_back(line);
  return o;
}

// A repair whose write the host refuses does what the PC does with a
// write-protected disk, and the run ends with one line that names the
// device, the image and the host's reason. A disk the machine itself
// write-protects gets the same screens and exit code and no line.
TEST(HostDeviceReasons, ARepairTheHostRefusesSaysWhy) {
  const std::string keys = "a<Enter>modra lampa<Enter><Enter><Enter>";
  const std::vector<std::string> args = {"--boot", "A:", "C:"};
  th::Machine refused_machine = th::InfectedMachine();
  const HostRefusal refused =
      RunWithImageRefused(refused_machine, refused_machine.Disk(), true, args, keys);
  th::Machine protected_machine = th::InfectedMachine();
  protected_machine.EditToml("write_protected = false", "write_protected = true");
  const HostRefusal protected_run =
      RunWithImageRefused(protected_machine, protected_machine.Disk(), false, args, keys);
  ASSERT_EQ(refused.writes.size(), 1u);
  EXPECT_EQ(th::EventInt(refused.writes[0], "status"), 3);
  EXPECT_TRUE(std::any_of(refused.dumps.begin(), refused.dumps.end(), [](const std::string& d) {
    return d.find(" Virus neodstranen !") != std::string::npos;
  }));
  EXPECT_EQ(refused.dumps, protected_run.dumps);
  EXPECT_EQ(refused.writes, protected_run.writes);
  EXPECT_EQ(refused.out, protected_run.out);
  EXPECT_EQ(refused.exit_code, protected_run.exit_code);
  EXPECT_EQ(refused.err, "kvardelo: hard disk 0x80 (" + refused_machine.Disk().string() +
                             "): cannot write: Permission denied (the PC saw a "
                             "write-protected disk)\n");
  EXPECT_EQ(protected_run.err, "");
}

// The same for a drive in an image: a checksum run on the C: of an
// --image-drives machine whose image the host will not let it write.
TEST(HostDeviceReasons, AnImageDriveTheHostRefusesSaysWhy) {
  const auto image_machine = [] {
    th::Machine m;
    m.tmp = std::make_unique<th::TempDir>();
    m.dir = m.tmp->path / "m";
    const th::RunResult made = th::RunRaw({"--init-machine", m.dir.string(), "--image-drives",
                                           "--demo-programs"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return m;
  };
  const std::vector<std::string> args = {"C:", "0"};
  th::Machine refused_machine = image_machine();
  // Enter answers the box that says the disk is write protected.
  const std::string keys = "<Enter><Enter><Enter><Enter><Enter><Enter><Enter><Enter>";
  const HostRefusal refused =
      RunWithImageRefused(refused_machine, refused_machine.Disk(), true, args, keys);
  th::Machine protected_machine = image_machine();
  protected_machine.EditToml("partition = 1 ", "write_protected = true\npartition = 1 ");
  const HostRefusal protected_run =
      RunWithImageRefused(protected_machine, protected_machine.Disk(), false, args, keys);
  EXPECT_TRUE(std::any_of(refused.dumps.begin(), refused.dumps.end(), [](const std::string& d) {
    return d.find("Kontrola CMOS") != std::string::npos;
  }));
  EXPECT_EQ(refused.dumps, protected_run.dumps);
  EXPECT_EQ(refused.out, protected_run.out);
  EXPECT_EQ(refused.exit_code, protected_run.exit_code);
  EXPECT_EQ(refused.err, "kvardelo: drive C: (" + refused_machine.Disk().string() +
                             "): cannot write: Permission denied (the PC saw a "
                             "write-protected disk)\n");
  EXPECT_EQ(protected_run.err, "");
}

// A folder drive whose folder the host will not let this user write: the
// program gets DOS's access denied, and the run ends naming the drive, the
// host file and the reason.
TEST(HostDeviceReasons, AFolderDriveTheHostRefusesSaysWhy) {
  const std::string keys = "<Enter><Enter><Enter><Enter><Enter><Enter><Enter><Enter>";
  th::Machine refused_machine = th::NewMachine();
  const HostRefusal refused =
      RunWithImageRefused(refused_machine, refused_machine.C(), true, {"C:"}, keys);
  EXPECT_EQ(refused.err, "kvardelo: drive C: (" + (refused_machine.C() / "cmos.$$$").string() +
                             "): Rewrite C:\\CMOS.$$$ refused by the host: Permission denied\n");
  EXPECT_FALSE(fs::exists(refused_machine.C() / "cmos.zal"));

  // Ordinary runs by the same user say nothing on standard error: the
  // backups they leave read-only (their owner's write bit clear) are DOS's
  // own read-only files.
  th::Machine m = th::NewMachine();
  const HostRefusal first = RunWithImageRefused(m, m.C(), false, {"C:"}, keys);
  EXPECT_EQ(first.err, "");
  const HostRefusal again = RunWithImageRefused(m, m.C(), false, {"C:"}, keys);
  EXPECT_EQ(again.err, "");
}

}  // namespace
