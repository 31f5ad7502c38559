// The real program on disks in the formats of the emulators, made by
// qemu-img from a demo machine's raw disk filled with mtools: the guard and
// the checksum run give what the same runs give on a raw copy, byte for
// byte once converted back; qemu-img check and fsck.fat find nothing; an
// image left without `format`, one QEMU refuses, one a paused QEMU holds,
// and a machine without qemu-nbd are host errors that write nothing; a
// killed run leaves an image that fsck.fat mends without a lost byte; and a
// boot sector repaired in a qcow2 disk boots in QEMU.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

using th::ShellQuote;
using th::ToolShell;

constexpr uint64_t kPartitionOffset = 63 * 512;  // the demo disk's C:

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 11 + static_cast<size_t>(seed) * 17 + i / 300) % 256);
  return s;
}

bool HaveQemuTools() {
  return ToolShell("command -v qemu-img && command -v qemu-nbd && command -v mcopy && "
                   "command -v fsck.fat") == 0;
}

// A demo machine with image drives (C: the disk image's partition, A: a
// diskette image), its C: holding a small tree.
struct QemuMachine {
  std::unique_ptr<th::TempDir> tmp = std::make_unique<th::TempDir>();
  th::Machine m;

  fs::path Dir() const { return m.dir; }
  std::string Raw() const { return (m.dir / "disk.img").string(); }
  std::string Mt() const { return "-i " + Raw() + "@@" + std::to_string(kPartitionOffset); }

  void Init(const fs::path& dir) {
    m.dir = dir;
    th::RunResult init =
        th::RunRaw({th::ProgramPath().string(), "--init-machine", dir.string(), "--image-drives"});
    ASSERT_EQ(init.exit_code, 0) << init.err;
  }
  void Put(const std::string& path, const std::string& bytes) {
    const fs::path src = tmp->path / "src";
    th::WriteFile(src, bytes);
    std::string out;
    ASSERT_EQ(ToolShell("mcopy -o " + Mt() + " " + src.string() + " \"::" + path + "\"", &out), 0)
        << out;
  }
  void FillTree() {
    ASSERT_EQ(ToolShell("mmd " + Mt() + " ::TREE ::TREE/SUB ::TREE/SUB/DEEP"), 0);
    Put("TREE/PROG.EXE", Pattern(5000, 1));
    Put("TREE/TOOL.COM", Pattern(1500, 2));
    Put("TREE/README.TXT", Pattern(300, 3));
    Put("TREE/SUB/BIG.EXE", Pattern(70000, 4));
    Put("TREE/SUB/DEEP/A.COM", Pattern(2000, 5));
    Put("TREE/SUB/DEEP/EMPTY.EXE", "");
  }
  // The disk image becomes disk.FORMAT in that format; [disk] and [drives.C]
  // name it (with the format line unless told otherwise).
  // vhd-fixed is qemu-img's vpc with its fixed subformat.
  void Convert(const std::string& format, bool with_format_line = true) {
    const std::string image = "disk." + format;
    const std::string to = format == "vhd-fixed" ? "vpc -o subformat=fixed,force_size=on" : format;
    std::string out;
    ASSERT_EQ(ToolShell("qemu-img convert -f raw -O " + to + " " + Raw() + " " +
                            (m.dir / image).string(),
                        &out),
              0)
        << out;
    fs::remove(Raw());
    const std::string line = with_format_line ? "format = \"" + format + "\"" : "";
    m.EditToml("image = \"disk.img\"      # raw image or block device of BIOS drive 0x80\n"
               "format = \"raw\"",
               "image = \"" + image + "\"\n" + line);
    m.EditToml("image = \"disk.img\"      # a disk image with an MBR: the drive is one of its "
               "partitions\npartition = 1           # 1-4, the primary partition; 0 = the image "
               "is one file system\nformat = \"raw\"",
               "image = \"" + image + "\"\npartition = 1\n" + line);
  }
  th::RunResult Run(std::vector<std::string> args, const std::string& keys = "",
                    std::vector<std::string> host_options = {}) const {
    th::RunOptions o;
    o.args = std::move(args);
    o.keys = keys;
    o.host_options = std::move(host_options);
    return th::Run(m, o);
  }
};

// The image's sectors as qemu-img reads them.
std::string AsRaw(const fs::path& image, const std::string& format, const fs::path& out) {
  std::string text;
  EXPECT_EQ(ToolShell("qemu-img convert -f " + format + " -O raw " + image.string() + " " +
                          out.string(),
                      &text),
            0)
      << text;
  return th::ReadFile(out);
}

// qemu-img check finds nothing (a format without checks passes).
void ExpectChecked(const fs::path& image, const std::string& format) {
  std::string out;
  const int status = ToolShell("qemu-img check -f " + format + " " + image.string(), &out);
  if (out.find("does not support checks") != std::string::npos) return;
  EXPECT_EQ(status, 0) << format << "\n" << out;
}

// fsck.fat -n on the partition of a raw disk finds nothing.
void ExpectFsckClean(const std::string& disk, const fs::path& work, const std::string& when) {
  const fs::path part = work / "part.img";
  th::WriteFile(part, disk.substr(kPartitionOffset));
  std::string out;
  EXPECT_EQ(ToolShell("fsck.fat -n " + part.string(), &out), 0) << when << "\n" << out;
}

// The folder of the FAT partition of a raw disk holds a checksum database
// (mdir shows hidden entries too).
void ExpectDatabaseIn(const fs::path& disk, const std::string& folder) {
  std::string listing;
  ASSERT_EQ(ToolShell("mdir -a -i " + disk.string() + "@@" + std::to_string(kPartitionOffset) +
                          " ::" + folder,
                      &listing),
            0);
  EXPECT_NE(listing.find("KVARDE   CHK"), std::string::npos) << listing;
}

class QemuImageFormats : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!HaveQemuTools()) GTEST_SKIP() << "qemu-utils, mtools or dosfstools missing";
  }
};

// The guard's first run and two checksum runs on the emulator's image and
// on a raw copy leave the same sectors.
TEST_P(QemuImageFormats, RunsAsOnARawCopy) {
  const std::string format = GetParam();
  QemuMachine q, raw;
  q.Init(q.tmp->path / "q");
  q.FillTree();
  fs::create_directories(raw.tmp->path);
  fs::copy(q.Dir(), raw.tmp->path / "r", fs::copy_options::recursive);
  raw.m.dir = raw.tmp->path / "r";
  q.Convert(format);
  const fs::path image = q.Dir() / ("disk." + format);

  for (const char* step : {"first", "second"}) {
    th::RunResult a = q.Run({"C:", "-0"});
    th::RunResult b = raw.Run({"C:", "-0"});
    ASSERT_EQ(a.exit_code, 0) << step << "\n" << a.err << a.out;
    ASSERT_EQ(b.exit_code, 0) << step << "\n" << b.err << b.out;
    EXPECT_EQ(a.out, b.out) << step;
    EXPECT_EQ(a.err, "") << step;
  }
  th::RunResult tree = q.Run({"C:\\TREE", "0"});
  th::RunResult tree_raw = raw.Run({"C:\\TREE", "0"});
  ASSERT_EQ(tree.exit_code, 0) << tree.err << tree.out;
  ASSERT_EQ(tree_raw.exit_code, 0) << tree_raw.err;
  EXPECT_EQ(tree.out, tree_raw.out);

  ExpectChecked(image, format);
  const std::string converted = AsRaw(image, format, q.tmp->path / "back.raw");
  const std::string expected = th::ReadFile(raw.Raw());
  // A VHD's size is rounded up to its geometry: the sectors past the raw
  // disk's end are zeros.
  ASSERT_GE(converted.size(), expected.size());
  EXPECT_TRUE(converted.compare(0, expected.size(), expected) == 0)
      << "the sectors differ from the raw copy's";
  EXPECT_EQ(converted.find_first_not_of('\0', expected.size()), std::string::npos);
  ExpectFsckClean(converted, q.tmp->path, format);
  // The checksum run wrote its databases into the image.
  ExpectDatabaseIn(q.tmp->path / "back.raw", "TREE/SUB/DEEP");
}

// Without its format line the image is refused, with the line to add, and
// neither it nor the CMOS image is written.
TEST_P(QemuImageFormats, LeftWithoutFormatIsRefused) {
  const std::string format = GetParam();
  QemuMachine q;
  q.Init(q.tmp->path / "q");
  q.Convert(format, false);
  const fs::path image = q.Dir() / ("disk." + format);
  const std::string before = th::ReadFile(image), cmos = th::ReadFile(q.m.Cmos());
  th::RunResult r = q.Run({"C:"});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_NE(r.err.find("add format = \"" + format + "\" to [disk]"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(th::ReadFile(image) == before);
  EXPECT_EQ(th::ReadFile(q.m.Cmos()), cmos);
}

INSTANTIATE_TEST_SUITE_P(Emulators, QemuImageFormats,
                         testing::Values("qcow2", "vdi", "vmdk", "vhdx", "vpc"));

class QemuImage : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveQemuTools()) GTEST_SKIP() << "qemu-utils, mtools or dosfstools missing";
    q_.Init(q_.tmp->path / "q");
  }
  fs::path Qcow2() const { return q_.Dir() / "disk.qcow2"; }
  QemuMachine q_;
};

// A fixed-size VHD named as one is read as the raw disk it holds: the
// same runs leave the same sectors, and its footer stays as it was.
TEST_F(QemuImage, FixedVhdNamedAsOneRunsAsRaw) {
  q_.FillTree();
  const std::string raw = th::ReadFile(q_.Raw());
  q_.Convert("vhd-fixed");
  const fs::path vhd = q_.Dir() / "disk.vhd-fixed";
  const std::string made = th::ReadFile(vhd);
  ASSERT_EQ(made.size(), raw.size() + 512);
  ASSERT_EQ(made.compare(raw.size(), 8, "conectix"), 0);
  th::RunResult r = q_.Run({"C:\\TREE", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  const std::string after = th::ReadFile(vhd);
  EXPECT_EQ(after.substr(raw.size()), made.substr(raw.size()));  // the footer
  ExpectFsckClean(after.substr(0, raw.size()), q_.tmp->path, "fixed VHD");
  th::WriteFile(q_.tmp->path / "inner.raw", after.substr(0, raw.size()));
  ExpectDatabaseIn(q_.tmp->path / "inner.raw", "TREE");
}

// An image QEMU will not open is a host error that writes nothing.
TEST_F(QemuImage, ImageQemuRefusesIsAHostError) {
  q_.Convert("qcow2");
  const std::string good = th::ReadFile(Qcow2()), cmos = th::ReadFile(q_.m.Cmos());
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string bad_version = good;
  bad_version[7] = char(99);  // version 99
  const Case cases[] = {
      {"truncated", good.substr(0, 64)},
      {"bad header", bad_version},
  };
  for (const Case& c : cases) {
    th::WriteFile(Qcow2(), c.bytes);
    th::RunResult r = q_.Run({"C:"});
    EXPECT_EQ(r.exit_code, 64) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("kvardelo: disk image " + Qcow2().string(), 0), 0u) << c.what << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << r.err;
    EXPECT_TRUE(th::ReadFile(Qcow2()) == c.bytes) << c.what;
    EXPECT_EQ(th::ReadFile(q_.m.Cmos()), cmos) << c.what;
    // No qemu-nbd is left on the image (one that hangs on it is ended).
    std::string left;
    th::Shell("ps -C qemu-nbd -o args= | grep -F -- " + ShellQuote(Qcow2().string()) + " || true",
              left);
    EXPECT_EQ(left, "") << c.what;
  }
}

// Without qemu-nbd on the path: one line naming the package, nothing
// written.
TEST_F(QemuImage, WithoutQemuNbdNamesThePackage) {
  q_.Convert("qcow2");
  const std::string before = th::ReadFile(Qcow2());
  th::RunResult r = th::RunRaw({th::ProgramPath().string(), "--machine", q_.Dir().string(),
                                "--console", "headless", "--keys", "/dev/null", "C:"},
                               "", {"PATH=/nonexistent"});
  EXPECT_EQ(r.exit_code, 64) << r.err;
  EXPECT_NE(r.err.find("qemu-nbd, which is not installed (Debian package qemu-utils)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(th::ReadFile(Qcow2()) == before);
}

// A paused QEMU holds the image: refused with one line, exit 64.
TEST_F(QemuImage, ImageInUseByQemuIsRefused) {
  if (ToolShell("command -v qemu-system-x86_64") != 0) GTEST_SKIP() << "no qemu-system-x86";
  q_.Convert("qcow2");
  const std::string before = th::ReadFile(Qcow2());
  std::string pid;
  ASSERT_EQ(th::Shell("qemu-system-x86_64 -S -nodefaults -display none -machine accel=tcg "
                      "-drive file=" + ShellQuote(Qcow2().string()) +
                          ",format=qcow2,if=ide >/dev/null 2>&1 </dev/null & echo $!",
                      pid),
            0);
  const pid_t qemu = std::stoi(pid);
  // QEMU holds its locks once `qemu-img info` can no longer take them.
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i) {
    std::string out;
    held = ToolShell("qemu-img info " + Qcow2().string(), &out) != 0;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(held) << "QEMU did not take the image";
  th::RunResult r = q_.Run({"C:"});
  kill(qemu, SIGKILL);
  EXPECT_EQ(r.exit_code, 64) << r.err;
  EXPECT_NE(r.err.find("is in use by another program"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(th::ReadFile(Qcow2()) == before);
}

// A headless run of the program on the machine in dir, its files no larger
// than they are now (the file size limit, which qemu-nbd inherits), with
// its last screen and events kept in dir. Its standard error is out.
int RunWithinFileSizeLimit(const fs::path& dir, const fs::path& image, const std::string& rest,
                           std::string& out) {
  return th::Shell("(ulimit -f " + std::to_string(fs::file_size(image) / 1024) + "; " +
                       ShellQuote(th::ProgramPath().string()) + " --machine " +
                       ShellQuote(dir.string()) + " --screen " +
                       ShellQuote((dir / "last-screen.txt").string()) + " --events " +
                       ShellQuote((dir / "events.jsonl").string()) +
                       " --console headless " + rest + " 2>&1 >/dev/null)",
                   out);
}

// The run's last screen is a whole dump and its last event the exit with
// code 64.
void ExpectFinishedAsHostError(const fs::path& dir, const std::string& shown) {
  const std::string dump = th::ReadFile(dir / "last-screen.txt");
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 52) << dump;
  EXPECT_NE(dump.find(shown), std::string::npos) << dump;
  const std::string log = th::ReadFile(dir / "events.jsonl");
  ASSERT_FALSE(log.empty());
  const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_NE(last.find("\"event\":\"exit\",\"code\":64"), std::string::npos) << last;
}

// The host disk full at the write-back (here: the file size limit): one
// line and exit 64, the image as a killed run leaves it, which qemu-img
// check accepts. The last screen still reaches --screen and the exit event
// is written, as at every end of a run.
TEST_F(QemuImage, RefusedWriteBackIsAHostError) {
  q_.Convert("qcow2");
  std::string out;
  const int status = RunWithinFileSizeLimit(q_.Dir(), Qcow2(), "--keys /dev/null C:", out);
  EXPECT_EQ(status, 64) << out;
  EXPECT_EQ(out.rfind("kvardelo: cannot write " + Qcow2().string() + ": ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  ExpectChecked(Qcow2(), "qcow2");
  ExpectFinishedAsHostError(q_.Dir(), "Kontrola BOOT SECTORu");
}

// The same refusal in the middle of the run (the cache's write-back before
// a key wait) ends the run the same way.
TEST_F(QemuImage, RefusedWriteBackInTheRunStillWritesTheLastScreen) {
  q_.FillTree();
  th::RunResult first = q_.Run({"C:\\TREE", "0"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  q_.Put("TREE/SUB/BIG.EXE", Pattern(70001, 12));  // changed: the dialog waits
  q_.Convert("qcow2");
  const fs::path keys = q_.Dir() / "keys.txt";
  th::WriteFile(keys, "<after 30s>s");
  std::string out;
  const int status = RunWithinFileSizeLimit(
      q_.Dir(), Qcow2(), "--keys " + ShellQuote(keys.string()) + " 'C:\\TREE' 0", out);
  EXPECT_EQ(status, 64) << out;
  EXPECT_NE(out.find("cannot write " + Qcow2().string() + ": "), std::string::npos) << out;
  ExpectChecked(Qcow2(), "qcow2");
  ExpectFinishedAsHostError(q_.Dir(), "C:\\TREE");
}

// A run on raw images does not load libnbd: the program does not link it.
TEST(QemuImageProgram, DoesNotLinkLibnbd) {
  std::string out;
  if (ToolShell("command -v readelf") != 0) GTEST_SKIP() << "no readelf";
  ASSERT_EQ(ToolShell("readelf -d " + ShellQuote(th::ProgramPath().string()), &out), 0) << out;
  EXPECT_NE(out.find("NEEDED"), std::string::npos) << out;
  EXPECT_EQ(out.find("libnbd"), std::string::npos) << out;
}

// Whether a qemu-nbd for the image (or the shell that starts it) is still
// running.
bool QemuNbdRunsFor(const fs::path& image) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find("qemu-nbd") != std::string::npos &&
        cmdline.find(image.string()) != std::string::npos)
      return true;
  }
  return false;
}

// Waits until nothing holds the image's locks any more: a killed run's
// qemu-nbd ends when it sees the connection go, and one that was still
// starting when the run was killed is ended by its watching shell, after
// it may have taken the locks.
bool Released(const fs::path& image) {
  for (int i = 0; i < 200; ++i) {
    std::string out;
    if (!QemuNbdRunsFor(image) && ToolShell("qemu-img info " + image.string(), &out) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// First checksum runs killed at moments across the run: what each leaves
// passes qemu-img check, and fsck.fat -a mends it to an image that holds
// every file of the tree as it was.
TEST_F(QemuImage, KilledFirstRunLosesNoByte) {
  ASSERT_EQ(ToolShell("mmd " + q_.Mt() + " ::TREE"), 0);
  const fs::path src = q_.tmp->path / "tree";
  fs::create_directories(src);
  std::string made;
  for (int d = 0; d < 12; ++d) {
    const std::string dir = "D" + std::to_string(d);
    fs::create_directories(src / dir);
    for (int f = 0; f < 15; ++f)
      th::WriteFile(src / dir / ("F" + std::to_string(f) + (f % 2 ? ".EXE" : ".COM")),
                    Pattern(size_t(300 + 997 * f + 131 * d), d * 31 + f));
  }
  ASSERT_EQ(ToolShell("mcopy -s " + q_.Mt() + " " + (src / "*").string() + " ::TREE", &made), 0)
      << made;
  q_.Convert("qcow2");
  const std::string pristine = th::ReadFile(Qcow2());
  const std::vector<std::string> argv = {th::ProgramPath().string(), "--machine",
                                         q_.Dir().string(), "--console", "headless",
                                         "--clock", "virtual", "--keys", "/dev/null",
                                         "C:\\TREE", "0"};
  auto start = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid;
  };
  // A whole run, to spread the kills over.
  auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  waitpid(start(), &status, 0);
  const auto whole = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(Released(Qcow2()));
  // Kills 1-6 at moments spread over the run; 7-10 as soon as the image
  // starts to change, in the middle of the run's write-back.
  for (int k = 1; k <= 10; ++k) {
    th::WriteFile(Qcow2(), pristine);
    const auto written = fs::last_write_time(Qcow2());
    const pid_t pid = start();
    if (k <= 6) {
      std::this_thread::sleep_for(whole * k / 7);
    } else {
      for (int i = 0; i < 200000 && fs::last_write_time(Qcow2()) == written; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ASSERT_TRUE(Released(Qcow2())) << "kill " << k;
    ExpectChecked(Qcow2(), "qcow2");
    const fs::path raw_disk = q_.tmp->path / "killed.raw", part = q_.tmp->path / "killed.part";
    const std::string disk = AsRaw(Qcow2(), "qcow2", raw_disk);
    th::WriteFile(part, disk.substr(kPartitionOffset));
    std::string out;
    ToolShell("fsck.fat -n " + part.string(), &out);
    EXPECT_EQ(out.find("ross-linked"), std::string::npos) << "kill " << k << "\n" << out;
    EXPECT_EQ(out.find("beyond"), std::string::npos) << "kill " << k << "\n" << out;
    ToolShell("fsck.fat -a " + part.string(), &out);
    EXPECT_EQ(ToolShell("fsck.fat -n " + part.string(), &out), 0) << "kill " << k << "\n" << out;
    const fs::path back = q_.tmp->path / ("back" + std::to_string(k));
    fs::create_directories(back);
    ASSERT_EQ(ToolShell("mcopy -s -n -i " + part.string() + " ::TREE " + back.string(), &out), 0)
        << out;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      if (!e.is_regular_file()) continue;
      const fs::path got = back / "TREE" / fs::relative(e.path(), src);
      EXPECT_TRUE(fs::exists(got) && th::ReadFile(got) == th::ReadFile(e.path()))
          << "kill " << k << ": " << got;
    }
  }
}

// Before a wait for a key, what the drive gathered is on the image: a run
// on a terminal, killed while its mismatch dialog waits, has already put
// the record of the new file found before the dialog into the image.
TEST_F(QemuImage, WritesReachTheImageBeforeAKeyWait) {
  if (ToolShell("command -v tmux") != 0) GTEST_SKIP() << "no tmux";
  q_.FillTree();
  th::RunResult first = q_.Run({"C:\\TREE", "0"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  q_.Put("TREE/NEW.COM", Pattern(1234, 11));        // a new file: its record is added
  q_.Put("TREE/SUB/BIG.EXE", Pattern(70001, 12));   // a changed one: the dialog
  q_.Convert("qcow2");
  const std::string before = AsRaw(Qcow2(), "qcow2", q_.tmp->path / "before.raw");
  std::string out;
  ASSERT_EQ(ToolShell("mtype -i " + (q_.tmp->path / "before.raw").string() + "@@" +
                          std::to_string(kPartitionOffset) + " ::TREE/KVARDE.CHK | wc -c",
                      &out),
            0);
  const std::string socket = (q_.tmp->path / "tmux.sock").string();
  const std::string pidfile = (q_.tmp->path / "pid").string();
  const std::string command = "echo $$ > " + ShellQuote(pidfile) + "; exec " +
                              ShellQuote(th::ProgramPath().string()) + " --machine " +
                              ShellQuote(q_.Dir().string()) + " 'C:\\TREE' 0";
  std::string ignored;
  ASSERT_EQ(th::Shell("tmux -S " + ShellQuote(socket) + " -f /dev/null new-session -d -x 80 -y 26 " +
                          ShellQuote(command),
                      ignored),
            0)
      << ignored;
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string screen;
    th::Shell("tmux -S " + ShellQuote(socket) + " capture-pane -p", screen);
    waiting = screen.find("<S> = sestavit") != std::string::npos;
  }
  const pid_t pid = pid_t(std::stoi(th::ReadFile(pidfile)));
  kill(pid, SIGKILL);
  th::Shell("tmux -S " + ShellQuote(socket) + " kill-server", ignored);
  ASSERT_TRUE(waiting) << "the dialog did not come";
  ASSERT_TRUE(Released(Qcow2()));
  const fs::path after = q_.tmp->path / "after.raw";
  AsRaw(Qcow2(), "qcow2", after);
  const fs::path db = q_.tmp->path / "db";
  ASSERT_EQ(ToolShell("mcopy -i " + after.string() + "@@" + std::to_string(kPartitionOffset) +
                      " ::TREE/KVARDE.CHK " + db.string()),
            0);
  const std::string records = th::ReadFile(db);
  EXPECT_EQ(records.size(), std::stoul(out) + 19);
  EXPECT_NE(records.find("NEW.COM"), std::string::npos);
  ExpectChecked(Qcow2(), "qcow2");
}

// A 48-byte master boot record that loads the sector at cylinder 0, head
// 1, sector 1 (the demo partition's boot sector) and runs it.
const uint8_t kChainLoader[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0x8E, 0xD8, 0x8E, 0xC0,  // stack, segments
    0xFB, 0xBE, 0x00, 0x7C, 0xBF, 0x00, 0x06, 0xB9, 0x00, 0x01, 0xF3, 0xA5,  // copy to 0600h
    0xEA, 0x1D, 0x06, 0x00, 0x00,                                            // jmp 0:061Dh
    0xB8, 0x01, 0x02, 0xBB, 0x00, 0x7C, 0xB9, 0x01, 0x00, 0xBA, 0x80, 0x01,  // read 0/1/1
    0xCD, 0x13, 0xEA, 0x00, 0x7C, 0x00, 0x00,                                // int 13h, jmp 0:7C00h
};

// The text on the screen of a QEMU that booted the image for a while.
std::string BootScreen(const fs::path& image, const fs::path& work) {
  const fs::path vga = work / "vga.bin";
  fs::remove(vga);
  std::string out;
  ToolShell("(sleep 4; echo 'pmemsave 0xb8000 4000 \"" + vga.string() +
                "\"'; sleep 1; echo quit) | timeout 60 qemu-system-x86_64 -nodefaults "
                "-machine pc,accel=tcg -vga std -display none -monitor stdio -drive file=" +
                ShellQuote(image.string()) + ",format=qcow2,if=ide",
            &out);
  if (!fs::exists(vga)) return "(no screen: " + out + ")";
  const std::string cells = th::ReadFile(vga);
  std::string text;
  for (size_t i = 0; i + 1 < cells.size(); i += 2) text += cells[i] ? cells[i] : ' ';
  return text;
}

// The boot sector of a qcow2 disk infected in place, repaired from A:, and
// the repaired disk boots in QEMU through its boot sector.
TEST_F(QemuImage, RepairedBootSectorBootsInQemu) {
  if (ToolShell("command -v qemu-system-x86_64 && command -v qemu-io") != 0)
    GTEST_SKIP() << "no qemu-system-x86";
  std::string disk = th::ReadFile(q_.Raw());
  disk.replace(0, sizeof kChainLoader,
               std::string(reinterpret_cast<const char*>(kChainLoader), sizeof kChainLoader));
  th::WriteFile(q_.Raw(), disk);
  q_.Convert("qcow2");
  q_.m.SetComspec("A:\\COMMAND.COM");
  th::RunResult first = q_.Run({"A:"});
  ASSERT_EQ(first.exit_code, 0) << first.err << first.out;
  const std::string healthy = BootScreen(Qcow2(), q_.tmp->path);
  ASSERT_NE(healthy.find("Not a system disk."), std::string::npos) << healthy;

  // The virus: a boot sector of its own, written in place by qemu-io.
  std::string out;
  ASSERT_EQ(ToolShell("qemu-io -f qcow2 -c 'write -P 0xf4 " + std::to_string(kPartitionOffset) +
                          " 512' " + Qcow2().string(),
                      &out),
            0)
      << out;
  EXPECT_EQ(BootScreen(Qcow2(), q_.tmp->path).find("Not a system disk."), std::string::npos);
  th::RunResult alarm = q_.Run({"A:"}, "Ano<Enter>modra lampa<Enter><Enter>");
  ASSERT_EQ(alarm.exit_code, 0) << alarm.err << alarm.out;
  ExpectChecked(Qcow2(), "qcow2");
  EXPECT_EQ(AsRaw(Qcow2(), "qcow2", q_.tmp->path / "repaired.raw").substr(0, 64 * 512),
            disk.substr(0, 64 * 512));
  const std::string repaired = BootScreen(Qcow2(), q_.tmp->path);
  EXPECT_NE(repaired.find("Not a system disk."), std::string::npos) << repaired;
}

}  // namespace
