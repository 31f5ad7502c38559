// Faults and hostile input, run against the real program: runs killed or
// starved of disk at chosen writes, two runs on one machine, output options
// that name the machine's own files, oversized and odd inputs, signals, and
// failures that must not be reported as success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kBootSectorLba = 63;  // the demo disk's partition start
constexpr const char* kPassword = "modra lampa";

// Makes a path one shell word. Shell() also passes whole commands through it, so a command that
// already holds quoted paths is quoted a second time for the inner sh.
std::string Quote(const fs::path& p) { return th::ShellQuote(p.string()); }

// command -v succeeds only when strace is on the PATH. Tests that inject faults skip themselves
// otherwise, as without strace no fault would happen.
bool HaveStrace() { return std::system("command -v strace >/dev/null 2>&1") == 0; }

// A shell command's outcome; the command runs under a time limit, so that a
// program that blocks shows as exit code 137 instead of a hanging test.
struct ShellResult {
  // Shell() replaces this with an exit code, or with 128 plus the signal number.
  int code = -1;
  std::string out, err;
};
// Runs the command through an inner sh under timeout, so pipes, subshells and semicolons in it
// work as written and share one time limit. The output files have fixed names in the work folder:
// a later call with the same folder overwrites them, which is harmless because their text is
// already in the returned result.
ShellResult Shell(const th::TempDir& work, const std::string& command,
                  int limit_s = 60) {
  const fs::path out = work.path / "sh.out", err = work.path / "sh.err";
  // The redirections belong to the outer shell and cover everything the command starts. Standard
  // input is empty unless the command supplies its own, as a pipeline does.
  const std::string full = "timeout -s KILL " + std::to_string(limit_s) + " sh -c " +
                           Quote(command) + " >" + Quote(out) + " 2>" + Quote(err) +
                           " </dev/null";
  const int status = std::system(full.c_str());
  ShellResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = th::ReadFile(out);
  r.err = th::ReadFile(err);
  return r;
}

// The program's headless command line on machine m, without keys.
std::string Command(const th::Machine& m) {
  // Callers append --keys and anything else they need. The virtual clock starts from a fixed
  // moment, so the starting time does not depend on when the test is run.
  return Quote(th::ProgramPath()) + " --machine " + Quote(m.dir) +
         " --console headless --clock virtual --clock-start '1995-01-03 10:00:00'";
}

// The program run through a wrapper script: strace with these arguments,
// or any shell prefix.
fs::path Wrapper(const th::TempDir& work, const std::string& prefix) {
  // The script has a fixed name, so a folder holds one wrapper at a time. The prefix should begin
  // with exec: the traced command then takes the script's place, and its exit status is the one
  // the caller sees. "$@" hands the program's arguments on unsplit.
  const fs::path script = work.path / "wrapped.sh";
  // The leak check of a sanitizer build cannot run under a tracer.
  th::WriteFile(script, "#!/bin/sh\nASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\n"
                        "export ASAN_OPTIONS\n" +
                            prefix + " " + Quote(th::ProgramPath()) + " \"$@\"\n");
  // The script is written as an ordinary file and cannot be executed until this sets the owner's
  // execute bit.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Reads one 512-byte sector of the image; the offset is lba * 512, so the boot sector at 63 is
// read from byte 32256.
std::string Sector(const fs::path& image, int64_t lba) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(lba * 512);
  // The buffer starts as zeros and keeps its full length, so a short read gives a sector padded
  // with zeros, not a shorter string.
  std::string s(512, '\0');
  in.read(s.data(), 512);
  return s;
}

// The attribute value comes without a terminating NUL, so the returned length sets the string's
// end. A missing attribute, or one longer than the buffer, makes getxattr return -1 and gives an
// empty string, which fails the comparison with the expected text.
std::string DosAttrText(const fs::path& file) {
  char text[16];
  const ssize_t n = getxattr(file.c_str(), "user.DOSATTRIB", text, sizeof text);
  return n < 0 ? "" : std::string(text, static_cast<size_t>(n));
}

// The name is relative to the folder of drive C; the size is the exact length of a complete
// backup, in bytes.
struct Backup {
  const char* name;
  size_t size;
};
constexpr Backup kBackups[] = {{"master.och", 512}, {"boot.och", 512}, {"cmos.zal", 64}};

// Every backup is either missing or complete with its attributes set.
void ExpectWholeOrAbsent(const th::Machine& m, const std::string& what) {
  for (const Backup& b : kBackups) {
    const fs::path p = m.C() / b.name;
    // Absence is allowed here because an interrupted run may not have reached this backup;
    // ExpectAllSaved() is the stricter check.
    if (!fs::exists(p)) continue;
    EXPECT_EQ(fs::file_size(p), b.size) << b.name << " after " << what;
    EXPECT_EQ(DosAttrText(p), "0x23") << b.name << " after " << what;
    // The attribute text alone is not enough: the host file must have lost its owner write bit
    // too.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::owner_write, fs::perms::none)
        << b.name << " after " << what;
  }
}

// Every backup exists and holds what it guards.
void ExpectAllSaved(const th::Machine& m, const std::string& what) {
  // Sizes and attributes are checked first, then presence, then contents against the images the
  // backups were taken from.
  ExpectWholeOrAbsent(m, what);
  // A missing file ends this helper before the contents are read. The ASSERT returns only from the
  // helper, so the calling test goes on.
  for (const Backup& b : kBackups)
    ASSERT_TRUE(fs::exists(m.C() / b.name)) << b.name << " after " << what;
  EXPECT_EQ(th::ReadFile(m.C() / "master.och"), Sector(m.Disk(), 0)) << what;
  EXPECT_EQ(th::ReadFile(m.C() / "boot.och"), Sector(m.Disk(), kBootSectorLba)) << what;
  // The CMOS image may be longer than its backup; only its first 64 bytes are compared.
  EXPECT_EQ(th::ReadFile(m.C() / "cmos.zal"), th::ReadFile(m.Cmos()).substr(0, 64)) << what;
}

// With no program given, the option stays unset and the choice is left to th::Run. The arguments
// are the ones meant for the program itself, such as a drive and a number.
th::RunResult RunWith(const th::Machine& m, const std::string& keys,
                      std::optional<fs::path> program = std::nullopt,
                      std::vector<std::string> args = {}) {
  th::RunOptions o;
  o.keys = keys;
  o.args = std::move(args);
  o.program = std::move(program);
  return th::Run(m, o);
}

// ---- backups whole or absent ------------------------------------------------

struct Interruption {
  const char* syscall;
  // Counted from 1: the fault strikes at the call with this number among calls of the named system
  // call.
  int when;
  const char* action;  // strace's inject action
};

TEST(FaultsBackups, AFirstRunStoppedAtAnyWriteLeavesNoPartialBackup) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  // Writes of the CMOS backup and of the two sectors (each one write),
  // their attributes and renames; killed there, or failing with a full
  // disk.
  const Interruption cases[] = {
      {"pwrite64", 1, "signal=SIGKILL"}, {"pwrite64", 2, "signal=SIGKILL"},
      {"pwrite64", 3, "signal=SIGKILL"}, {"fsetxattr", 1, "signal=SIGKILL"},
      {"fsetxattr", 3, "signal=SIGKILL"}, {"fchmod", 2, "signal=SIGKILL"},
      {"renameat2", 1, "signal=SIGKILL"},
      {"renameat2", 3, "signal=SIGKILL"}, {"pwrite64", 1, "error=ENOSPC"},
      {"pwrite64", 2, "error=ENOSPC"},   {"pwrite64", 3, "error=ENOSPC"},
      {"renameat2", 2, "error=EIO"},
  };
  for (const Interruption& c : cases) {
    const std::string what = std::string(c.syscall) + ":" + c.action + ":when=" +
                             std::to_string(c.when);
    th::Machine m = th::NewMachine();
    th::TempDir work;
    const fs::path wrapped = Wrapper(
        work, "exec strace -f -qq -o /dev/null -e inject=" + what);
    th::RunResult first = RunWith(m, "<Enter><Enter><Enter><Enter>", wrapped);
    if (std::string(c.action).rfind("signal", 0) == 0) {
      EXPECT_EQ(first.exit_code, 128 + SIGKILL) << what << ": the fault did not happen";
    } else {
      // The backup the failed write was for is missing.
      EXPECT_FALSE(fs::exists(m.C() / "master.och") && fs::exists(m.C() / "boot.och") &&
                   fs::exists(m.C() / "cmos.zal"))
          << what << ": the fault did not happen";
    }
    ExpectWholeOrAbsent(m, what);
    // The next run saves what is missing, and the one after finds all O.K.
    RunWith(m, "<Enter><Enter><Enter><Enter>");
    ExpectAllSaved(m, what + ", then a normal run");
    th::RunResult third = RunWith(m, "");
    EXPECT_EQ(third.exit_code, 0) << what << "\n" << third.out << third.err;
    EXPECT_EQ(third.screen.AllText().find("neprovedena"), std::string::npos) << what;
    EXPECT_EQ(third.screen.AllText().find("chyba nacteni"), std::string::npos) << what;
    for (const Backup& b : kBackups) {
      std::string temp = b.name;
      temp = temp.substr(0, temp.find('.')) + ".$$$";
      EXPECT_FALSE(fs::exists(m.C() / temp)) << temp << " after " << what;
    }
  }
}

// Under a file size limit the system sends SIGXFSZ, whose default action kills the process. The
// program must turn the refused write into its own runtime error 101 instead.
TEST(FaultsBackups, TheFileSizeLimitIsADiskFullNotADeath) {
  th::Machine m = th::NewMachine();
  th::TempDir work;
  // Only the program is limited; its output goes through a pipe, which the
  // limit does not touch.
  th::WriteFile(work.path / "keys", "<Enter><Enter><Enter>");
  // The limit is set inside the parentheses, so it binds the program but not echo or cat. exec
  // makes the program's status that of the subshell, which echo then prints. Without the pipe the
  // program would write to sh.out, a regular file, and the limit would stop its messages too.
  ShellResult r = Shell(work, "{ (ulimit -f 0; exec " + Command(m) + " --keys " +
                                  Quote(work.path / "keys") +
                                  ") 2>&1; echo \"exit $?\"; } | cat");
  EXPECT_NE(r.out.find("runtime error 101"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("exit 101"), std::string::npos) << r.out;
  ExpectWholeOrAbsent(m, "ulimit -f 0");
  // The limit ended with the subshell, so this run can write the backups the first one could not.
  RunWith(m, "<Enter><Enter>");
  ExpectAllSaved(m, "ulimit -f 0, then a normal run");
}

// ---- one run per machine ----------------------------------------------------

TEST(FaultsOneRun, ASecondRunIsRefusedWhileTheMachineIsInUse) {
  th::Machine m = th::NewMachine();
  // The lock is taken on the machine folder itself. An flock belongs to the open file description,
  // so it conflicts with a lock the program takes through its own open of the folder.
  const int held = open(m.dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  th::RunResult r = RunWith(m, "");
  close(held);
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_EQ(r.err, "kvardelo: the machine " + m.dir.string() +
                       " is in use by another run\n");
  // The refusal must come before anything is written to the machine.
  EXPECT_FALSE(fs::exists(m.C() / "master.och"));
}

TEST(FaultsOneRun, ImagesLockedByAnEmulatorAreRefused) {
  for (const char* image : {"disk.img", "cmos.bin"}) {
    th::Machine m = th::NewMachine();
    // An emulator holds a shared lock on part of the image while it runs.
    const int fd = open((m.dir / image).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The braces zero the whole structure, which matters for l_pid: open file description locks
    // require it to be 0.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 100;
    lock.l_len = 1;
    // One locked byte at offset 100 stands for the emulator's lock, so a check of the image's
    // first byte alone would not notice it. The lock lasts until the descriptor is closed below,
    // after the run.
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    th::RunResult r = RunWith(m, "");
    close(fd);
    EXPECT_EQ(r.exit_code, 64) << image;
    EXPECT_NE(r.err.find("is in use by another program"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(m.C() / "cmos.zal")) << image;
  }
}

TEST(FaultsOneRun, RunsStartedTogetherNeverShareTheMachine) {
  th::Machine m = th::NewMachine();
  th::WriteFile(m.C() / "tool.com", std::string(3000, '\x90'));
  th::TempDir work;
  std::string script;
  for (int i = 0; i < 6; ++i)
    script += Command(m) + " --keys /dev/null -- c: 0 >/dev/null 2>&1; echo $? > " +
              Quote(work.path / ("rc" + std::to_string(i))) + " &\n";
  // wait holds the shell until its background jobs have ended; otherwise the rc files could be
  // read before they are written.
  script += "wait\n";
  Shell(work, script);
  int ran = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string rc = th::ReadFile(work.path / ("rc" + std::to_string(i)));
    // echo adds the newline. The accepted outcomes are a completed run, 0, and a refusal because
    // the machine is in use, 64.
    EXPECT_TRUE(rc == "0\n" || rc == "64\n") << rc;
    // The comparison counts as 1 or 0, so ran is the number of completed runs.
    ran += rc == "0\n";
  }
  EXPECT_GE(ran, 1);
  ExpectAllSaved(m, "runs started together");
  // One record of the one file: no run appended it a second time.
  EXPECT_EQ(th::ReadFile(m.C() / "kvarde.chk").size(), 19u);
}

// ---- outputs that would overwrite the machine --------------------------------

TEST(FaultsOutputs, AnOutputNamingAMachineFileIsRefused) {
  struct Case {
    const char* option;
    const char* target;  // file of the machine folder
    // The value "dump" makes a folder for --screens whose 0001.txt is a hard link to the target,
    // so the option names the folder and not the file.
    const char* how;     // "", "link" (symbolic) or "hard" (hard link)
  };
  const Case cases[] = {
      {"--events", "disk.img", ""},     {"--screen", "cmos.bin", ""},
      {"--sound", "machine.toml", ""},  {"--events", "state.toml", ""},
      {"--screen", "disk.img", "link"}, {"--events", "cmos.bin", "hard"},
      {"--screens", "disk.img", "dump"},
  };
  for (const Case& c : cases) {
    th::Machine m = th::NewMachine();
    th::TempDir work;
    const std::string what = std::string(c.option) + " " + c.target + " " + c.how;
    const std::string how = c.how;
    // The direct path is used as it stands when how is empty; the other cases replace it with an
    // alias inside the work folder.
    fs::path target = m.dir / c.target;
    if (how == "link") {
      fs::create_symlink(target, work.path / "out");
      target = work.path / "out";
    } else if (how == "hard") {
      // A hard link shares no path with the machine's file, only its device and inode, so
      // comparing names would not reveal it. Hard links cannot cross file systems: the work folder
      // and the machine must lie on the same one.
      fs::create_hard_link(target, work.path / "out");
      target = work.path / "out";
    } else if (how == "dump") {
      fs::create_directory(work.path / "dumps");
      fs::create_hard_link(target, work.path / "dumps" / "0001.txt");
      target = work.path / "dumps";
    }
    // A file that does not exist counts as empty text, on both sides of the run.
    const std::string before = fs::exists(m.dir / c.target) ? th::ReadFile(m.dir / c.target) : "";
    const std::string value = std::string(c.option) == "--sound" ? "wav:" + target.string()
                                                                : target.string();
    th::RunResult r = th::RunRaw({"--machine", m.dir.string(), "--console", "headless",
                                  c.option, value});
    EXPECT_EQ(r.exit_code, 64) << what << "\n" << r.err;
    EXPECT_NE(r.err.find("names a file of the machine"), std::string::npos) << what << r.err;
    const std::string after = fs::exists(m.dir / c.target) ? th::ReadFile(m.dir / c.target) : "";
    // Compared as a plain truth value, so that a failure does not print a whole disk image.
    EXPECT_TRUE(before == after) << what << ": the file changed";
  }
}

// A drive's image is a file of the machine too.
TEST(FaultsOutputs, AnOutputNamingADriveImageIsRefused) {
  th::TempDir work;
  const fs::path dir = work.path / "m";
  th::RunResult made = th::RunRaw({"--init-machine", dir.string(), "--image-drives"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Taken after the machine is made and before the refused run, so that any write to the diskette
  // image shows in the comparison.
  const std::string before = th::ReadFile(dir / "a.img");
  th::RunResult r = th::RunRaw({"--machine", dir.string(), "--console", "headless",
                                "--events", (dir / "a.img").string()});
  EXPECT_EQ(r.exit_code, 64) << r.err;
  EXPECT_NE(r.err.find("names a file of the machine"), std::string::npos) << r.err;
  EXPECT_TRUE(th::ReadFile(dir / "a.img") == before) << "the diskette image changed";
}

// ---- bounded input ----------------------------------------------------------

std::string SlowHash() {
  // sodium_init() returns 1 when the library is already set up, so only a negative value is a
  // failure. EXPECT is used because an ASSERT cannot return from a function that has a result.
  EXPECT_GE(sodium_init(), 0);
  char out[crypto_pwhash_STRBYTES];
  EXPECT_EQ(crypto_pwhash_str(out, "x", 1, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE),
            0);
  return out;
}

// Each case spoils one thing in a fresh machine. The program must name the problem and exit with
// 64 before it makes a backup; one that blocks or starts the costly work is killed at the time
// limit and shows as 137.
TEST(FaultsBounds, HostileMachineFilesAreRefusedAtOnce) {
  const std::string hash = SlowHash();
  auto with_cost = [&](const std::string& cost) {
    // Swaps the cost field of the hash and keeps the rest. In
    // "$argon2id$v=19$m=65536,t=2,p=1$salt$hash", from is the $ before m= and to is the next one,
    // so everything between them is replaced. The m value is in KiB: 4194304 KiB is 4 GiB.
    const size_t from = hash.find("$m=");
    const size_t to = hash.find('$', from + 1);
    return hash.substr(0, from) + "$" + cost + hash.substr(to);
  };
  struct Case {
    const char* name;
    std::function<void(const th::Machine&)> make;
    const char* message;
  };
  auto set_hash = [](const th::Machine& m, const std::string& h) {
    std::string text = th::ReadFile(m.Toml());
    // 20 is the length of the searched text, so at is the first character inside the quotes. The
    // machine's file must contain this line. A hash holds no double quote, so it fits the TOML
    // string without escapes.
    const size_t at = text.find("restore_password = \"") + 20;
    text.replace(at, text.find('"', at) - at, h);
    th::WriteFile(m.Toml(), text);
  };
  auto fifo = [](const fs::path& p) {
    // mkfifo fails if the name exists, so the file goes first; removing a missing file is no
    // error. Opening a FIFO for reading blocks while it has no writer, which is why the file's
    // type has to be checked.
    fs::remove(p);
    ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
  };
  const Case cases[] = {
      {"memory cost of 4 GiB", [&](const th::Machine& m) { set_hash(m, with_cost("m=4194304,t=2,p=1")); },
       "asks for more work"},
      {"a thousand passes", [&](const th::Machine& m) { set_hash(m, with_cost("m=65536,t=1000,p=1")); },
       "asks for more work"},
      {"machine.toml over 1 MiB",
       [](const th::Machine& m) {
         // The padding is a TOML comment, so the file stays well formed and its size is the only
         // reason to refuse it.
         th::WriteFile(m.Toml(), th::ReadFile(m.Toml()) + "#" + std::string(1 << 20, 'x') + "\n");
       },
       "larger than"},
      {"machine.toml a FIFO", [&](const th::Machine& m) { fifo(m.Toml()); }, "not a regular file"},
      {"state.toml a FIFO", [&](const th::Machine& m) { fifo(m.dir / "state.toml"); },
       "not a regular file"},
      {"disk image a FIFO", [&](const th::Machine& m) { fifo(m.Disk()); },
       "not a regular file or block device"},
      {"CMOS image a FIFO", [&](const th::Machine& m) { fifo(m.Cmos()); },
       "not a regular file or block device"},
      {"NUL in a string",
       [](const th::Machine& m) { m.EditToml("COMSPEC = 'C:\\COMMAND.COM'", "COMSPEC = \"C:\\u0000X\""); },
       "NUL"},
      {"NUL in a path",
       [](const th::Machine& m) { m.EditToml("path = \"c\"", "path = \"c\\u0000/x\""); }, "NUL"},
      {"clock offset past any clock",
       [](const th::Machine& m) {
         // This is the largest signed 64-bit value, so adding any positive time to it would
         // overflow; the range check must not depend on that sum.
         th::WriteFile(m.dir / "state.toml", "clock_offset_ms = 9223372036854775807\n");
       },
       "outside the years 1980 to 2099"},
      {"clock offset before 1980",
       [](const th::Machine& m) {
         // About 63.4 years back, so any clock that starts before 2043 lands before 1980.
         th::WriteFile(m.dir / "state.toml", "clock_offset_ms = -2000000000000\n");
       },
       "outside the years 1980 to 2099"},
  };
  for (const Case& c : cases) {
    th::Machine m = th::NewMachine();
    c.make(m);
    th::TempDir work;
    ShellResult r = Shell(work, Command(m) + " --keys /dev/null", 30);
    EXPECT_EQ(r.code, 64) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_FALSE(fs::exists(m.C() / "cmos.zal")) << c.name;
  }
}

TEST(FaultsBounds, AcceptableValuesStillLoad) {
  th::Machine m = th::NewMachine();
  // Ten years ahead of the host clock stays within the machine's years.
  th::WriteFile(m.dir / "state.toml", "clock_offset_ms = 315360000000\n");
  th::RunResult r = RunWith(m, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(FaultsBounds, OversizedKeyScriptsAreRefused) {
  th::Machine m = th::NewMachine();
  th::TempDir work;
  // 1048577 bytes, one more than 1 MiB.
  th::WriteFile(work.path / "big.txt", std::string((1 << 20) + 1, 'x'));
  // /dev/zero has no useful size and never ends, so only a limit on the bytes read can stop it;
  // the ordinary file is too long by a single byte.
  for (const std::string& keys : {std::string("/dev/zero"), (work.path / "big.txt").string()}) {
    ShellResult r = Shell(work, Command(m) + " --keys " + Quote(keys), 30);
    EXPECT_EQ(r.code, 64) << keys << r.err;
    EXPECT_NE(r.err.find("cannot read the key script"), std::string::npos) << r.err;
  }
  // The pipe takes the place of the empty standard input that Shell() sets up. The status of a
  // pipeline is that of its last command, here the program.
  ShellResult piped = Shell(work, "head -c 2000000 /dev/zero | " + Command(m) + " --keys -", 30);
  EXPECT_EQ(piped.code, 64) << piped.err;
}

// A key script from a pipe whose writer stays silent: SIGTERM ends the
// wait for it, as it ends any other wait.
TEST(FaultsBounds, SigtermEndsTheWaitForASilentKeyScript) {
  th::Machine m = th::NewMachine();
  th::TempDir work;
  const fs::path fifo = work.path / "keys";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ShellResult r = Shell(work,
                        // The shell holds the pipe's writing end (opening it
                        // for both does not wait), the program only reads.
                        "exec 3<>" + Quote(fifo.string()) + "; " + Command(m) + " --keys " +
                            Quote(fifo.string()) + " --events " +
                            Quote((work.path / "events").string()) +
                            " 3>&- & p=$!; sleep 1; kill -TERM $p; wait $p",
                        30);
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
  // An end in order, not a death by the signal: the exit event is there.
  EXPECT_NE(th::ReadFile(work.path / "events").find("\"exit\""), std::string::npos);
}

// Starts the program in the background; its pid.
pid_t Start(const std::vector<std::string>& args, const fs::path& work) {
  // No shell or timeout stands between the test and the program, so the pid is the program's own:
  // signals reach it directly and its memory use can be measured. The caller must wait for the
  // child before reading its complete output from the files out and err in the work folder.
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open((work / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((work / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<std::string> full = {th::ProgramPath().string()};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in full, which must not change or go away between here and
    // execv.
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit leaves out the exit handlers and buffered output copied
    // from the test process, which must not run twice.
    _exit(127);
  }
  return pid;
}


TEST(FaultsBounds, AHugeDatabaseIsSearchedInBoundedMemory) {
  th::Machine m = th::NewMachine();
  th::WriteFile(m.C() / "tool.com", std::string(100, 'A'));
  RunWith(m, "", std::nullopt, {"c:", "0"});  // backups made, tool.com recorded
  const std::string record = th::ReadFile(m.C() / "kvarde.chk");
  ASSERT_EQ(record.size(), 19u);
  // 20 million empty records (380 MB, sparse) in front of the real one.
  const fs::path db = m.C() / "kvarde.chk";
  // The truncating open below needs write permission, which the database may lack after the
  // program's run.
  fs::permissions(db, fs::perms::owner_write, fs::perm_options::add);
  {
    // Truncating drops the real record, which is kept in memory. The end of the block closes the
    // stream, so the file is complete before the program starts.
    std::ofstream out(db, std::ios::binary | std::ios::trunc);
    // Seeking past the end leaves a hole that reads as zeros. The record lands at 19 * 20000000 =
    // 380000000, and the file ends at 380000019.
    out.seekp(int64_t{19} * 20'000'000);
    out.write(record.data(), 19);
  }
  th::TempDir work;
  const pid_t pid = Start({"--machine", m.dir.string(), "--console", "headless", "--clock",
                           "virtual", "--keys", "/dev/null", "--", "c:", "0"},
                          work.path);
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child, so earlier runs do not affect the peak measured.
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  // Found and equal: nothing appended, and no mismatch that waits for an
  // answer (the script has no key for one).
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << th::ReadFile(work.path / "err");
  EXPECT_EQ(fs::file_size(db), uint64_t{19} * 20'000'001);
  // ru_maxrss is in KiB on Linux, so the bound is 200 MiB. The file is about 362 MiB; reading it
  // whole would exceed the bound.
  EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "KiB: a copy of the whole file was made";
}

// ---- every way out orderly ----------------------------------------------------

TEST(FaultsOrderly, FileOptionsMeetingOddFilesEndWithALineNotACrash) {
  th::TempDir places;
  fs::create_directory(places.path / "folder");
  ASSERT_EQ(mkfifo((places.path / "fifo").c_str(), 0644), 0);
  // Writes to /dev/full fail with ENOSPC although opening it works, and the last path lies in a
  // folder that does not exist. The same four serve as input, output and machine folder.
  const std::vector<std::string> paths = {(places.path / "folder").string(),
                                          (places.path / "fifo").string(), "/dev/full",
                                          (places.path / "missing" / "x").string()};
  const char* options[] = {"--keys", "--screen", "--screens", "--events", "--sound", "--machine"};
  for (const char* option : options) {
    for (const std::string& path : paths) {
      th::Machine m = th::NewMachine();
      th::TempDir work;
      const std::string value = std::string(option) == "--sound" ? "wav:" + path : path;
      // The command line already has --machine and --keys, so for those two options the odd value
      // comes as a second one.
      ShellResult r = Shell(work, Command(m) + " --keys /dev/null " + option + " " + Quote(value), 30);
      const std::string what = std::string(option) + " " + path;
      // Either a completed run or a refusal is acceptable; a crash shows as 128 plus its signal,
      // and a run blocked on the FIFO as 137.
      EXPECT_TRUE(r.code == 0 || r.code == 64) << what << ": exit " << r.code << "\n" << r.err;
      // Standard error holds host lines only.
      size_t at = 0;
      // Walks standard error line by line. The prefix "kvardelo: " is 10 characters, and a last
      // line without a newline is checked too.
      while (at < r.err.size()) {
        EXPECT_EQ(r.err.compare(at, 10, "kvardelo: "), 0) << what << "\n" << r.err;
        const size_t end = r.err.find('\n', at);
        at = end == std::string::npos ? r.err.size() : end + 1;
      }
    }
  }
}

TEST(FaultsOrderly, SignalsEndAHeadlessRunInOrder) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    th::Machine m = th::NewMachine();
    // A changed CMOS backup: the warning waits for its answer in real time.
    std::string backup = th::ReadFile(m.Cmos()).substr(0, 64);
    // XOR with a nonzero value always changes the byte, so the backup is sure to differ from the
    // CMOS image.
    backup[30] = static_cast<char>(backup[30] ^ 0x5A);
    th::WriteFile(m.C() / "cmos.zal", backup);
    th::TempDir work;
    // The answer is due only after two minutes, so the program is still waiting for it when the
    // signal arrives.
    th::WriteFile(work.path / "keys", "<after 120s>n");
    fs::create_directory(work.path / "dumps");
    const pid_t pid = Start({"--machine", m.dir.string(), "--console", "headless",
                             "--clock", "real", "--keys", (work.path / "keys").string(),
                             "--screen", (work.path / "screen").string(), "--events",
                             (work.path / "events").string(), "--screens",
                             (work.path / "dumps").string()},
                            work.path);
    // Waiting for the key shows as the first dump.
    for (int i = 0; i < 3000 && !fs::exists(work.path / "dumps" / "0001.txt"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(work.path / "dumps" / "0001.txt"));
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // The program must catch the signal and exit by itself; being ended by the signal's default
    // action fails here. The codes are 143 for SIGTERM, 129 for SIGHUP and 130 for SIGINT.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    const th::Screen screen = th::ReadScreen(work.path / "screen");
    EXPECT_NE(screen.AllText().find("CMOS"), std::string::npos);
    EXPECT_TRUE(fs::exists(work.path / "dumps" / "final.txt"));
    const std::string events = th::ReadFile(work.path / "events");
    EXPECT_NE(events.find("\"event\":\"exit\",\"code\":" + std::to_string(128 + sig)),
              std::string::npos)
        << events.substr(events.size() > 300 ? events.size() - 300 : 0);
    // The last screen's text on standard output.
    EXPECT_NE(th::ReadFile(work.path / "out").find("CMOS"), std::string::npos);
  }
}

// ---- honest outcomes ----------------------------------------------------------

TEST(FaultsOutcomes, FailedWritesOfARestoreAreHostErrors) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* name;
    // Given to strace unchanged. It matches the system call by name, so "rename" does not count
    // the renameat2 calls that the backup test interrupts.
    const char* inject;
    const char* message;
  };
  const Case cases[] = {
      // The first host write of the run is the first CMOS register.
      {"CMOS image write", "pwrite64:error=EIO:when=1", "cannot write the CMOS image"},
      // state.toml is renamed into place at the end.
      {"state.toml save", "rename:error=EIO:when=1", "cannot write"},
  };
  for (const Case& c : cases) {
    th::Machine m = th::NewMachine();
    m.SetComspec("A:\\COMMAND.COM");
    std::string backup = th::ReadFile(m.Cmos()).substr(0, 64);
    // The changed byte makes the backup differ from the image, so there is something to restore.
    backup[30] = static_cast<char>(backup[30] ^ 0x5A);
    th::WriteFile(m.C() / "cmos.zal", backup);
    th::TempDir work;
    const fs::path wrapped =
        Wrapper(work, std::string("exec strace -f -qq -o /dev/null -e inject=") + c.inject);
    th::RunResult r = RunWith(
        m, std::string("a") + kPassword + "<Enter>14111995090507<after 2500ms>x", wrapped);
    EXPECT_EQ(r.exit_code, 64) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    // In this case the CMOS write itself fails, so the screen must not say that it was restored.
    // In the other case only the later save fails.
    if (std::string(c.name) == "CMOS image write") {
      EXPECT_EQ(r.screen.AllText().find("obnovena"), std::string::npos) << r.screen.AllText();
    }
  }
}

// A folder that the host fails to list is no folder without a database:
// its records stay. Listed once more, the run goes on and finds the file
// changed in it; failing every time, the run ends with a runtime error.
TEST(FaultsOutcomes, AFolderTheHostCannotListKeepsItsRecords) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* when;  // of the folder's listings, those that fail
    int exit_code;
    bool reported;  // the changed file is in the report
  };
  const Case cases[] = {{":when=1", 0, true}, {"", 103, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("getdents64 fails") + (*c.when ? c.when : " always"));
    th::Machine m = th::NewMachine();
    m.EditToml("[drives.A]", "[drives.D]\npath = \"d\"\n\n[drives.A]");
    const fs::path d = m.dir / "d";
    fs::create_directories(d / "SUB");
    th::WriteFile(d / "SUB" / "B.COM", "before");
    const th::RunResult first = RunWith(m, "", std::nullopt, {"d:", "0"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string records = th::ReadFile(d / "SUB" / "kvarde.chk");
    ASSERT_EQ(records.size(), 19u);
    th::WriteFile(d / "SUB" / "B.COM", "changed");
    th::TempDir work;
    const fs::path wrapped =
        Wrapper(work, "exec strace -f -qq -o /dev/null -P " + Quote(d / "SUB") +
                          " -e trace=getdents64 -e inject=getdents64:error=EIO" + c.when);
    // x answers the mismatch dialog: go on, the record as it was.
    const th::RunResult r = RunWith(m, "x", wrapped, {"d:", "0"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(th::ReadFile(d / "SUB" / "kvarde.chk"), records);
    const std::string report = th::ReadFile(d / "konsouc.txt");
    EXPECT_EQ(report.find("D:\\SUB\\B.COM") != std::string::npos, c.reported) << report;
  }
}

// Backups in a folder that the host fails to list are no missing backups:
// none is made anew over them. The CMOS check looks first: with the first
// listing failing, the changed CMOS must not become the copy but be found
// once the folder lists again; failing always, no backup changes.
TEST(FaultsOutcomes, BackupsTheHostCannotListStayAsTheyAre) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  for (const char* when : {":when=1", ""}) {
    SCOPED_TRACE(std::string("getdents64 fails") + (*when ? when : " always"));
    th::Machine m = th::NewMachine();
    ASSERT_EQ(RunWith(m, "", std::nullopt, {"C:"}).exit_code, 0);
    std::string cmos = th::ReadFile(m.C() / "cmos.zal");
    cmos[30] = static_cast<char>(cmos[30] ^ 0x5A);  // the CMOS changed since
    th::WriteFile(m.C() / "cmos.zal", cmos);
    const char* backups[] = {"master.och", "boot.och", "cmos.zal"};
    std::vector<std::string> before;
    for (const char* b : backups) before.push_back(th::ReadFile(m.C() / b));
    th::TempDir work;
    const fs::path wrapped =
        Wrapper(work, "exec strace -f -qq -o /dev/null -P " + Quote(m.C()) +
                          " -e trace=getdents64 -e inject=getdents64:error=EIO" + when);
    th::RunOptions o;
    o.keys = "n<Enter><Enter><Enter>";
    o.args = {"C:"};
    o.program = wrapped;
    o.screens = true;
    const th::RunResult r = th::Run(m, o);
    for (size_t i = 0; i < std::size(backups); ++i)
      EXPECT_EQ(th::ReadFile(m.C() / backups[i]), before[i]) << backups[i];
    std::string text = r.screen.AllText();
    for (const th::Screen& shown : r.screens) text += shown.AllText();
    EXPECT_EQ(text.find("zapsana do souboru"), std::string::npos) << text;
    EXPECT_EQ(text.find("Pamet CMOS byla zmenena") != std::string::npos, *when != 0) << text;
  }
}

// A repair whose sector write the host fails: the PC gets the BIOS's
// status, the screen says the virus stays, and the run ends with the
// device, its image and the host's reason on standard error.
TEST(FaultsOutcomes, AFailedRepairWriteEndsWithItsHostReason) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  th::Machine m = th::InfectedMachine();
  const std::string infected = th::ReadFile(m.Disk());
  th::TempDir work;
  th::RunOptions o;
  o.args = {"C:"};
  o.host_options = {"--boot", "A:"};
  o.keys = std::string("a<Enter>") + kPassword + "<Enter><Enter><Enter>";
  o.screens = true;
  // The sector written back is the run's first host write.
  o.program = Wrapper(work, "exec strace -f -qq -o /dev/null -e inject=pwrite64:error=EIO:when=1");
  const th::RunResult r = th::Run(m, o);
  const std::vector<std::string> writes = r.Events("disk_write");
  ASSERT_EQ(writes.size(), 1u) << r.err;
  EXPECT_EQ(th::EventInt(writes[0], "status"), 0x20);
  bool told = false;
  for (const th::Screen& s : r.screens)
    told = told || s.AllText().find(" Virus neodstranen !") != std::string::npos;
  EXPECT_TRUE(told);
  EXPECT_TRUE(th::ReadFile(m.Disk()) == infected);
  const std::string line = "kvardelo: hard disk 0x80 (" + m.Disk().string() +
                           "): cannot write: Input/output error\n";
  ASSERT_GE(r.err.size(), line.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(FaultsOutcomes, OptionsThatCannotBeHonouredAreRefused) {
  th::Machine m = th::NewMachine();
  // Kept to show that the refused calls leave the stored password and the rest of the file as they
  // were.
  const std::string toml = th::ReadFile(m.Toml());
  th::TempDir work;
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    const char* message;
  };
  const Case cases[] = {
      {{"--machine", m.dir.string(), "--set-password"}, std::string(256, 'p') + "\n",
       "longer than 255"},
      {{"--init-machine", (work.path / "new").string(), "--set-password"}, "secret\n",
       "cannot be used together"},
      {{"--set-password", "--machine", m.dir.string(), "--events",
        (work.path / "e").string()},
       "secret\n", "cannot be used with it"},
  };
  for (const Case& c : cases) {
    th::RunResult r = th::RunRaw(c.args, c.stdin_text);
    EXPECT_EQ(r.exit_code, 64) << c.args.back() << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(th::ReadFile(m.Toml()), toml);
  // The refusal must come before the new machine's folder is created.
  EXPECT_FALSE(fs::exists(work.path / "new"));
  // The longest password the entry field takes is stored.
  th::RunResult ok = th::RunRaw({"--machine", m.dir.string(), "--set-password"},
                                std::string(255, 'p') + "\n");
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

}  // namespace
