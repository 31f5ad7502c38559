// The BIOS of the emulated PC: sector reads and writes by CHS on the disk
// image with their status bytes, the CMOS ports on the CMOS image, and the
// warm-start word kept across a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bios/bios.h"
#include "platform/bios/bios_start.h"
#include "platform/bios/disk_image.h"
#include "platform/dos.h"
#include "platform/finish.h"
#include "platform/machine/demo.h"
#include "platform/machine/machine.h"
#include "platform/machine/password.h"
#include "platform/run/clock.h"
#include "platform/run/end.h"
#include "platform/run/events.h"
#include "tests/support/harness.h"
#include "tests/support/platform_kit.h"

namespace {

namespace fs = std::filesystem;

// A demo machine started in this process, events kept in memory.
class BiosTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(InitMachine(dir_, error)) << error;
    Start();
    CaptureEventsInMemory();
  }

  void Start() {
    std::string error;
    ASSERT_TRUE(LoadMachine(dir_, config_, state_, error)) << error;
    ASSERT_TRUE(StartBios(config_, state_, error)) << error;
  }

  // The events emitted since the last call.
  std::vector<std::string> NewEvents() {
    const auto& all = CapturedEvents();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  std::string Disk() const { return th::ReadFile(dir_ / "disk.img"); }

  th::TempDir tmp_;
  fs::path dir_ = tmp_.path / "m";
  MachineConfig config_;
  MachineState state_;
  size_t seen_ = 0;
};

uint8_t Read(uint8_t cyl, uint8_t sector_field, uint8_t head, uint8_t* buf,
             uint8_t count = 1) {
  return BiosDiskService(2, count, cyl, sector_field, head, 0x80, buf);
}

TEST_F(BiosTest, ReadsAddressTheImageByChs) {
  const std::string img = Disk();
  uint8_t buf[1024];
  ASSERT_EQ(Read(0, 1, 0, buf), disk_status::kOk);
  EXPECT_EQ(std::memcmp(buf, img.data(), 512), 0);  // the MBR
  ASSERT_EQ(Read(0, 1, 1, buf), disk_status::kOk);
  EXPECT_EQ(std::memcmp(buf, img.data() + 63 * 512, 512), 0);  // boot sector
  // Cylinder 2, head 3, sector 4, two sectors.
  std::memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(Read(2, 4, 3, buf, 2), disk_status::kOk);
  EXPECT_EQ(std::memcmp(buf, img.data() + ((2 * 16 + 3) * 63 + 3) * 512, 1024), 0);

  std::vector<std::string> ev = NewEvents();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(th::EventName(ev[2]), "disk_read");
  EXPECT_EQ(th::EventInt(ev[2], "cylinder"), 2);
  EXPECT_EQ(th::EventInt(ev[2], "head"), 3);
  EXPECT_EQ(th::EventInt(ev[2], "sector"), 4);
  EXPECT_EQ(th::EventInt(ev[2], "status"), 0);
}

// The start takes the images the last check of the machine opened: a disk
// image put in place between two checks is the one read, and no check
// leaves a descriptor behind, whether a start follows it or not.
TEST_F(BiosTest, StartUsesTheImagesOfTheLastCheck) {
  auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto fds = open_fds();
  std::string error;
  ASSERT_TRUE(LoadMachine(dir_, config_, state_, error)) << error;
  std::string img = Disk();
  img[0] = static_cast<char>(img[0] ^ 0x5A);
  th::WriteFile(dir_ / "disk.new", img);
  fs::rename(dir_ / "disk.new", dir_ / "disk.img");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(LoadMachine(dir_, config_, state_, error)) << error;
  ASSERT_TRUE(StartBios(config_, state_, error)) << error;
  uint8_t buf[512];
  ASSERT_EQ(Read(0, 1, 0, buf), disk_status::kOk);
  EXPECT_EQ(buf[0], static_cast<uint8_t>(img[0]));
  EXPECT_EQ(open_fds(), fds);
}

TEST_F(BiosTest, StatusOfBadAddressesAndRequests) {
  struct Case {
    const char* what;
    uint8_t function, count, cyl, sector_field, head, drive, status;
  };
  // 16 MiB = 32768 sectors: cylinder 32 holds LBA 32256..32767, so head 8,
  // sector 8 is the image's last sector.
  const Case cases[] = {
      {"last sector", 2, 1, 32, 8, 8, 0x80, 0x00},
      {"sector 0", 2, 1, 0, 0, 0, 0x80, 0x04},
      {"head past the geometry", 2, 1, 0, 1, 16, 0x80, 0x04},
      {"one past the end", 2, 1, 32, 9, 8, 0x80, 0x04},
      {"run over the end", 2, 2, 32, 8, 8, 0x80, 0x04},
      {"cylinder 773 from the high bits", 2, 1, 0x05, 0xC1, 0, 0x80, 0x04},
      {"write past the end", 3, 1, 33, 1, 0, 0x80, 0x04},
      {"function 8", 8, 1, 0, 1, 0, 0x80, 0x01},
      {"second hard disk", 2, 1, 0, 1, 0, 0x81, 0x01},
      {"no sectors", 2, 0, 0, 1, 0, 0x80, 0x01},
  };
  const std::string before = Disk();
  for (const Case& c : cases) {
    uint8_t buf[1024] = {};
    EXPECT_EQ(BiosDiskService(c.function, c.count, c.cyl, c.sector_field,
                              c.head, c.drive, buf),
              c.status)
        << c.what;
  }
  EXPECT_TRUE(Disk() == before);

  // The events name the decoded address, cylinder bits 8-9 included.
  for (const std::string& e : NewEvents()) {
    if (th::EventInt(e, "status") == 4 && th::EventInt(e, "cylinder") == 773)
      return;
  }
  ADD_FAILURE() << "no disk_read event for cylinder 773";
}

TEST_F(BiosTest, SectorsBeyondTheGeometryAreNotFound) {
  config_.sectors = 32;
  std::string error;
  ASSERT_TRUE(StartBios(config_, state_, error)) << error;
  uint8_t buf[512];
  EXPECT_EQ(Read(0, 32, 0, buf), disk_status::kOk);
  EXPECT_EQ(Read(0, 33, 0, buf), disk_status::kSectorNotFound);
  // LBA with 32 sectors a track: (1 * 16 + 2) * 32 + 5 - 1.
  ASSERT_EQ(Read(1, 5, 2, buf), disk_status::kOk);
  EXPECT_EQ(std::memcmp(buf, Disk().data() + 580 * 512, 512), 0);
}

TEST_F(BiosTest, WriteChangesExactlyThoseBytesOnDisk) {
  const std::string before = Disk();
  uint8_t data[512];
  for (int i = 0; i < 512; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(BiosDiskService(3, 1, 1, 0x03, 2, 0x80, data), disk_status::kOk);

  const size_t at = ((1 * 16 + 2) * 63 + 2) * 512;
  const std::string after = Disk();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(std::memcmp(after.data() + at, data, 512), 0);
  EXPECT_TRUE(after.compare(0, at, before, 0, at) == 0);
  EXPECT_TRUE(after.compare(at + 512, std::string::npos, before, at + 512,
                            std::string::npos) == 0);
  uint8_t back[512];
  ASSERT_EQ(Read(1, 0x03, 2, back), disk_status::kOk);
  EXPECT_EQ(std::memcmp(back, data, 512), 0);

  std::vector<std::string> ev = NewEvents();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(th::EventName(ev[0]), "disk_write");
  EXPECT_EQ(th::EventInt(ev[0], "sector"), 3);
}

TEST_F(BiosTest, WriteProtectedDiskRefusesWrites) {
  config_.disk_write_protected = true;
  std::string error;
  ASSERT_TRUE(StartBios(config_, state_, error)) << error;
  const std::string before = Disk();
  uint8_t data[512] = {1, 2, 3};
  EXPECT_EQ(BiosDiskService(3, 1, 0, 1, 0, 0x80, data),
            disk_status::kWriteProtected);
  EXPECT_TRUE(Disk() == before);
  EXPECT_EQ(Read(0, 1, 0, data), disk_status::kOk);
}

TEST_F(BiosTest, ReadOnlyImageActsWriteProtected) {
  if (geteuid() == 0) {
    // Root writes read-only files: this test runs again, alone, in a copy
    // of this test binary started as the unprivileged user nobody. The copy
    // lies where nobody can reach it, wherever the build is.
    th::TempDir bin;
    const fs::path copy = bin.path / "kvardelo_tests";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    fs::permissions(bin.path, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(copy, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    std::string out;
    const int status = th::Shell(
        "setpriv --reuid=65534 --regid=65534 --clear-groups " +
            th::ShellQuote(copy.string()) +
            " --gtest_filter=BiosTest.ReadOnlyImageActsWriteProtected",
        out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    return;
  }
  fs::permissions(dir_ / "disk.img", fs::perms::owner_read);
  Start();
  uint8_t data[512] = {};
  EXPECT_EQ(Read(0, 1, 0, data), disk_status::kOk);
  EXPECT_EQ(BiosDiskService(3, 1, 0, 1, 0, 0x80, data),
            disk_status::kWriteProtected);
}

TEST_F(BiosTest, CmosPortsReadAndWriteTheImage) {
  std::string cmos = th::ReadFile(dir_ / "cmos.bin");
  // Bit 7 of the index is the NMI mask, not part of the register number.
  PortOut(0x70, 0x80 | 0x2E);
  EXPECT_EQ(PortIn(0x71), static_cast<uint8_t>(cmos[0x2E]));
  PortOut(0x70, 0x10);
  PortOut(0x71, 0x44);
  PortOut(0x70, 0x3F);
  PortOut(0x71, 0x99);
  cmos[0x10] = 0x44;
  cmos[0x3F] = static_cast<char>(0x99);
  EXPECT_EQ(th::ReadFile(dir_ / "cmos.bin"), cmos);
  PortOut(0x70, 0x10);
  EXPECT_EQ(PortIn(0x71), 0x44);

  std::vector<std::string> ev = NewEvents();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(th::EventName(ev[0]), "cmos_write");
  EXPECT_EQ(th::EventInt(ev[0], "register"), 0x10);
  EXPECT_EQ(th::EventInt(ev[0], "value"), 0x44);
}

TEST_F(BiosTest, CmosBytesAfterRegister63AreLeftAlone) {
  std::string cmos = th::ReadFile(dir_ / "cmos.bin") + std::string(64, '\x5A');
  th::WriteFile(dir_ / "cmos.bin", cmos);
  Start();
  PortOut(0x70, 64);
  EXPECT_EQ(PortIn(0x71), 0xFF);
  PortOut(0x71, 0x00);
  PortOut(0x70, 127);
  PortOut(0x71, 0x00);
  EXPECT_EQ(th::ReadFile(dir_ / "cmos.bin"), cmos);
  EXPECT_TRUE(NewEvents().empty());
}

TEST_F(BiosTest, RestartKeepsWarmStartWordInState) {
  SetWarmStartWord(0x1234);
  try {
    BiosRestart();
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(FinishProgram(end), 67);
  }
  std::vector<std::string> ev = NewEvents();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(th::EventName(ev[0]), "restart");
  EXPECT_EQ(th::EventInt(ev[0], "warm_start"), 0x1234);
  EXPECT_EQ(th::EventName(ev.back()), "exit");
  EXPECT_EQ(th::EventInt(ev.back(), "code"), 67);

  EXPECT_NE(th::ReadFile(dir_ / "state.toml").find("warm_start = 4660"),
            std::string::npos);
  Start();
  EXPECT_EQ(state_.warm_start, 0x1234);
}

TEST_F(BiosTest, EndWithoutChangesWritesNoState) {
  // The clock as main starts it: its offset at the start is the baseline.
  StartClock(ClockKind::Real, HostLocalNowMs());
  NoteClockBaseline();
  try {
    Halt(0);
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(FinishProgram(end), 0);
  }
  EXPECT_FALSE(fs::exists(dir_ / "state.toml"));
}

TEST_F(BiosTest, StateCarriesOnlyTheClockChangeOfTheRun) {
  // The clock starts far from the host's time, as with --clock-start; only
  // the hour set during the run goes into the offset kept.
  MachineState loaded{-5000, 0};
  std::string error;
  ASSERT_TRUE(StartBios(config_, loaded, error)) << error;
  StartClock(ClockKind::Virtual, 789127200000);  // 1995-01-03 10:00:00
  NoteClockBaseline();
  SetMachineNowMs(MachineNowMs() + 3600000);
  try {
    Halt(0);
  } catch (const ProgramEnd& end) {
    FinishProgram(end);
  }
  Start();
  EXPECT_LE(std::abs(state_.clock_offset_ms - (-5000 + 3600000)), 5);
}

TEST(BiosRun, OrdinaryRunWritesNoState) {
  th::Machine m = th::NewMachine();
  th::RunOptions run;
  run.args = {"-7"};
  th::RunResult r = th::Run(m, run);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(m.dir / "state.toml"));
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(th::EventName(r.events.back()), "exit");
}

TEST_F(BiosTest, FixedAnswers) {
  EXPECT_EQ(BiosVideoMode(), 3);
  PortOut(0x60, 1);             // not a port of this machine
  EXPECT_EQ(PortIn(0x60), 0xFF);
  EXPECT_TRUE(NewEvents().empty());
}

// A fixed-size VHD as the disk: the footer's geometry when machine.toml
// sets none, and the footer itself is never addressed or written.
TEST_F(BiosTest, FixedVhdFooterGivesGeometryAndIsNeverWritten) {
  std::string toml = th::ReadFile(dir_ / "machine.toml");
  for (const char* key : {"heads = ", "sectors = "}) {
    size_t at = toml.find(key);
    ASSERT_NE(at, std::string::npos);
    toml.erase(at, toml.find('\n', at) + 1 - at);
  }
  th::WriteFile(dir_ / "machine.toml", toml);
  const std::string raw = Disk();
  ASSERT_EQ(raw.size(), 16u * 1024 * 1024);
  std::string footer = th::VhdFooter(raw.size(), 481, 4, 17);
  th::WriteFile(dir_ / "disk.img", raw + footer);
  Start();
  EXPECT_EQ(config_.heads, 4);
  EXPECT_EQ(config_.sectors, 17);

  // Cylinder 481, head 3: sector 9 is the last of the raw part.
  uint8_t buf[512];
  ASSERT_EQ(Read(0xE1, 0x40 | 9, 3, buf), disk_status::kOk);
  EXPECT_EQ(std::memcmp(buf, raw.data() + raw.size() - 512, 512), 0);
  std::memset(buf, 0x5A, sizeof buf);
  EXPECT_EQ(BiosDiskService(3, 1, 0xE1, 0x40 | 9, 3, 0x80, buf), disk_status::kOk);
  EXPECT_EQ(BiosDiskService(3, 1, 0xE1, 0x40 | 10, 3, 0x80, buf),
            disk_status::kSectorNotFound);
  EXPECT_EQ(Read(0xE1, 0x40 | 10, 3, buf), disk_status::kSectorNotFound);
  const std::string after = Disk();
  ASSERT_EQ(after.size(), raw.size() + 512);
  EXPECT_EQ(after.substr(raw.size()), footer);
  EXPECT_EQ(after.substr(raw.size() - 512, 512), std::string(512, 0x5A));

  // Geometry set in machine.toml wins over the footer's.
  th::WriteFile(dir_ / "machine.toml", "[disk]\nheads = 16\nsectors = 63\n" + toml.substr(toml.find("[disk]") + 7));
  Start();
  EXPECT_EQ(config_.heads, 16);
  EXPECT_EQ(config_.sectors, 63);

  // A dynamic VHD holds no raw image: a host error.
  th::WriteFile(dir_ / "disk.img", raw + th::VhdFooter(raw.size(), 481, 4, 17, 3));
  std::string error;
  EXPECT_FALSE(LoadMachine(dir_, config_, state_, error));
  EXPECT_NE(error.find("not of fixed size"), std::string::npos) << error;
}

// A footer with a wrong checksum, or whose disk is not the rest of the
// file, is not used: the whole file is the raw image (its geometry found
// as for any raw image), and one line on standard error says so.
TEST_F(BiosTest, VhdFooterUsedOnlyWhenItHolds) {
  const std::string raw = Disk();
  std::string bad_sum = th::VhdFooter(raw.size(), 481, 4, 17);
  bad_sum[70] ^= 1;
  struct Case {
    const char* what;
    std::string footer;
    const char* why;
  } cases[] = {
      {"wrong checksum", bad_sum, "checksum is wrong"},
      {"100 MB more", th::VhdFooter(raw.size() + 100000000, 481, 4, 17), "disk size"},
      {"8 MiB less", th::VhdFooter(raw.size() - 8 * 1048576, 481, 4, 17), "disk size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path disk = dir_ / "disk.img";
    th::WriteFile(disk, raw + c.footer);
    const int fd = open(disk.c_str(), O_RDONLY);
    DiskImageLayout layout;
    ASSERT_TRUE(ReadDiskImageLayout(fd, layout));
    close(fd);
    EXPECT_FALSE(layout.vhd);
    EXPECT_EQ(layout.raw_bytes, raw.size() + 512);
    EXPECT_NE(layout.footer_ignored.find(c.why), std::string::npos) << layout.footer_ignored;
  }
}

// The real program on a disk image whose footer's checksum is wrong: the
// guard reads the boot sector at 63, as on the raw image, and one line on
// standard error names the image.
TEST(BiosRun, VhdFooterWithAWrongChecksumIsNotUsed) {
  th::Machine m = th::NewMachine();
  std::string toml = th::ReadFile(m.Toml());
  for (const char* key : {"heads = ", "sectors = "}) {
    size_t at = toml.find(key);
    ASSERT_NE(at, std::string::npos);
    toml.erase(at, toml.find('\n', at) + 1 - at);
  }
  th::WriteFile(m.Toml(), toml);
  const std::string disk = th::ReadFile(m.Disk());
  std::string bad_sum = th::VhdFooter(disk.size(), 481, 4, 17);
  bad_sum[70] ^= 1;
  th::WriteFile(m.Disk(), disk + bad_sum);
  th::RunOptions o;
  o.args = {"C:"};
  th::RunResult r = th::Run(m, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("kvardelo: disk image " + m.Disk().string() +
                       ": the VHD footer at its end is not used (its checksum is wrong)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(th::ReadFile(m.C() / "boot.och"), disk.substr(63 * 512, 512));
}

// A fixed VHD made by qemu-img is taken as one.
TEST_F(BiosTest, QemuFixedVhdIsRecognised) {
  std::string out;
  if (th::Shell("command -v qemu-img", out) != 0) GTEST_SKIP() << "qemu-img missing";
  const fs::path vhd = dir_ / "q.vhd";
  ASSERT_EQ(th::Shell("qemu-img create -q -f vpc -o subformat=fixed " + vhd.string() + " 16M", out),
            0)
      << out;
  const int fd = open(vhd.c_str(), O_RDONLY);
  DiskImageLayout layout;
  ASSERT_TRUE(ReadDiskImageLayout(fd, layout));
  close(fd);
  EXPECT_TRUE(layout.vhd) << layout.footer_ignored;
  EXPECT_EQ(layout.vhd_type, 2u);
  EXPECT_EQ(layout.raw_bytes + 512, fs::file_size(vhd));
}

}  // namespace

namespace {

// An image whose size the host cannot give is refused with that reason,
// not as one shorter than some size.
TEST(ImageSizeTest, SizeThatCannotBeFoundIsNamed) {
  th::TempDir tmp;
  std::string error;
  ASSERT_TRUE(InitMachine(tmp.path / "m", error)) << error;
  th::Machine m;
  m.dir = tmp.path / "m";
  m.EditToml("image = \"disk.img\"", "image = \"/proc/self/mem\"");
  MachineConfig config;
  MachineState state;
  EXPECT_FALSE(LoadMachine(m.dir, config, state, error));
  EXPECT_EQ(error.find("shorter than"), std::string::npos) << error;
  EXPECT_NE(error.find("/proc/self/mem: its size cannot be found"), std::string::npos) << error;
}

}  // namespace
