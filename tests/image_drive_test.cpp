// Drives in images through the drive interface, on the demo machine with
// image drives: files written are what the tools read, the BIOS and the
// drive share one view of the disk image, and machine.toml's image keys.
#include "platform/dos/image_drive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bios/bios.h"
#include "platform/bios/bios_start.h"
#include "platform/machine/demo.h"
#include "platform/machine/machine.h"
#include "platform/pc.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

using th::ToolShell;

// The && chain ends with status 0 only when the shell finds all three commands.
bool ToolsPresent() {
  return ToolShell("command -v fsck.fat && command -v mcopy && command -v dd") == 0;
}

class ImageDriveTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The order matters: the files must exist before they are loaded, and the drives are made from
    // the loaded config_. The last argument asks for image drives. A fatal failure here keeps the
    // test body from running.
    ASSERT_TRUE(InitMachine(dir_, error, true)) << error;
    ASSERT_TRUE(LoadMachine(dir_, config_, state_, error)) << error;
    ASSERT_TRUE(StartBios(config_, state_, error)) << error;
    c_ = dos::MakeImageDrive(config_.drives.at('C'), error);
    a_ = dos::MakeImageDrive(config_.drives.at('A'), error);
    ASSERT_TRUE(c_ && a_) << error;
  }

  // Builds a path from its parts, without the drive letter. The parentheses of the call also keep
  // the commas between the parts from splitting the arguments of the gtest macros.
  static std::vector<std::string> P(std::initializer_list<const char*> parts) {
    return std::vector<std::string>(parts.begin(), parts.end());
  }
  // Creates the file and writes all bytes with a single call at offset 0. A failed ASSERT returns
  // from here only, so the calling test continues.
  void WriteNew(dos::Drive& d, const std::vector<std::string>& path, const std::string& bytes) {
    std::unique_ptr<dos::OpenFile> f;
    ASSERT_EQ(d.Create(path, f), 0);
    size_t done;
    ASSERT_EQ(f->Write(0, bytes.data(), bytes.size(), done), 0);
    EXPECT_EQ(done, bytes.size());
    ASSERT_EQ(f->Close(), 0);
  }
  // ASSERT macros need a void function, so this one uses EXPECT and returns early when no file was
  // opened. The data is cut to the count really read, so a short read shows up as a difference in
  // the caller's comparison.
  std::string ReadBack(dos::Drive& d, const std::vector<std::string>& path) {
    std::unique_ptr<dos::OpenFile> f;
    EXPECT_EQ(d.Open(path, dos::OpenMode::Read, f), 0);
    if (!f) return "";
    int64_t size;
    EXPECT_EQ(f->Size(size), 0);
    std::string data(size_t(size), '\0');
    size_t done;
    EXPECT_EQ(f->Read(0, data.data(), data.size(), done), 0);
    data.resize(done);
    f->Close();
    return data;
  }
  // fsck.fat expects the file system at the start of its file, so dd first copies the partition
  // out, leaving off the 63 sectors before it. With -n the check changes nothing.
  int FsckC(std::string* out) {
    return ToolShell("dd if=" + (dir_ / "disk.img").string() + " of=" + (tmp_.path / "p").string() +
                     " bs=512 skip=63 status=none && fsck.fat -n " + (tmp_.path / "p").string(),
                 out);
  }

  th::TempDir tmp_;
  // The PC the machine runs on; ended, it holds none of its images.
  std::unique_ptr<Pc> pc_ = std::make_unique<Pc>();
  fs::path dir_ = tmp_.path / "m";
  MachineConfig config_;
  MachineState state_;
  std::unique_ptr<dos::Drive> c_, a_;
};

TEST_F(ImageDriveTest, FilesWrittenAreWhatTheToolsRead) {
  if (!ToolsPresent()) GTEST_SKIP() << "dosfstools or mtools missing";
  ASSERT_EQ(c_->Ready(), 0);
  ASSERT_EQ(a_->Ready(), 0);
  // Made as "Dos" but used as "DOS" and "dos" below: names are matched without regard to case and
  // listed in capitals.
  ASSERT_EQ(c_->MakeFolder(P({"Dos"})), 0);
  std::string text;
  // The lines add up to 20890 bytes, so the file covers 41 sectors and the test goes well beyond a
  // single-sector write.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\r\n";
  WriteNew(*c_, P({"DOS", "KVARDE.CHK"}), text);
  WriteNew(*c_, P({"boot.och"}), std::string(512, '\x33'));
  WriteNew(*a_, P({"MASTER.OCH"}), std::string(512, '\x44'));
  // 0x03 is read-only (0x01) plus hidden (0x02). The read-only bit is what makes the ReadWrite
  // open below fail with 5.
  ASSERT_EQ(c_->SetAttributes(P({"BOOT.OCH"}), 0x03), 0);

  std::unique_ptr<dos::Listing> l;
  ASSERT_EQ(c_->List({}, l), 0);
  ASSERT_EQ(l->Count(), 2u);
  // DOS was made first yet comes second, so the listing does not follow the order of creation.
  // Hidden files are listed as well.
  EXPECT_EQ(l->Name(0), "BOOT.OCH");
  EXPECT_EQ(l->Name(1), "DOS");
  EXPECT_TRUE(l->IsFolder(1));
  uint8_t attr;
  int64_t size;
  ASSERT_EQ(l->Attributes(0, attr, size), 0);
  EXPECT_EQ(attr, 0x03 | 0);
  EXPECT_EQ(size, 512);
  std::vector<std::string> names;
  EXPECT_EQ(c_->FindFolder(P({"dos"}), names), 0);
  EXPECT_EQ(names, P({"DOS"}));
  // 3 means the path is wrong: a part that must be a folder is a file or is missing. 2 means the
  // folder exists but has no such entry.
  EXPECT_EQ(c_->FindFolder(P({"BOOT.OCH"}), names), 3);
  dos::EntryInfo info;
  EXPECT_EQ(c_->Find(P({"DOS", "NONE"}), info), 2);
  EXPECT_EQ(c_->Find(P({"NONE", "X"}), info), 3);
  std::unique_ptr<dos::OpenFile> f;
  EXPECT_EQ(c_->Open(P({"BOOT.OCH"}), dos::OpenMode::ReadWrite, f), 5);
  EXPECT_EQ(ReadBack(*c_, P({"DOS", "KVARDE.CHK"})), text);
  int64_t free_a;
  ASSERT_EQ(a_->FreeSpace(free_a), 0);
  // The empty diskette has 2847 free sectors of 512 bytes, 1457664 in all; MASTER.OCH takes
  // exactly one.
  EXPECT_EQ(free_a, 1457664 - 512);

  std::string out;
  // c_ and a_ are still open here, so the tools can see only what has already reached the image
  // files.
  EXPECT_EQ(FsckC(&out), 0) << out;
  EXPECT_EQ(ToolShell("fsck.fat -n " + (dir_ / "a.img").string(), &out), 0) << out;
  // 32256 is 63 * 512, the byte offset of the partition in the disk image.
  ASSERT_EQ(ToolShell("mtype -i " + (dir_ / "disk.img").string() + "@@32256 ::DOS/KVARDE.CHK", &out), 0);
  EXPECT_EQ(out, text);
  ASSERT_EQ(ToolShell("mtype -i " + (dir_ / "a.img").string() + " ::MASTER.OCH", &out), 0);
  EXPECT_EQ(out, std::string(512, '\x44'));
}

// A boot sector replaced through the BIOS makes the drive answer 157 at
// its next access; the sector written back, the drive reads again.
TEST_F(ImageDriveTest, SharesOneViewWithTheBios) {
  WriteNew(*c_, P({"FILE.TXT"}), "contents");
  uint8_t boot[512], junk[512];
  // Cylinder 0, head 1, sector 1: the partition's boot sector.
  ASSERT_EQ(BiosDiskService(2, 1, 0, 1, 1, 0x80, boot), disk_status::kOk);
  std::memset(junk, 0xF6, sizeof junk);
  ASSERT_EQ(BiosDiskService(3, 1, 0, 1, 1, 0x80, junk), disk_status::kOk);
  EXPECT_EQ(c_->Ready(), 0);  // the root can still be made current
  std::vector<std::string> names;
  EXPECT_EQ(c_->FindFolder({}, names), 0);
  dos::EntryInfo info;
  EXPECT_EQ(c_->Find(P({"FILE.TXT"}), info), 157);
  std::unique_ptr<dos::OpenFile> f;
  EXPECT_EQ(c_->Open(P({"FILE.TXT"}), dos::OpenMode::Read, f), 157);
  EXPECT_EQ(c_->Create(P({"NEW.TXT"}), f), 157);
  std::unique_ptr<dos::Listing> l;
  EXPECT_EQ(c_->List({}, l), 157);
  EXPECT_EQ(a_->Find(P({"X"}), info), 2);  // the diskette is another image
  ASSERT_EQ(BiosDiskService(3, 1, 0, 1, 1, 0x80, boot), disk_status::kOk);
  // The same drive object recovers without being made again, so an earlier 157 must not stick to
  // it.
  EXPECT_EQ(c_->Find(P({"FILE.TXT"}), info), 0);
  EXPECT_EQ(ReadBack(*c_, P({"FILE.TXT"})), "contents");

  // And the drive's writes are what the BIOS reads: the file's data in
  // the first data cluster.
  uint8_t sector[512];
  // This gives 63 + 1 + 64 + 32 = 160. As 160 = 2 * 63 + 34 and sectors count from 1, the BIOS
  // call reads head 2, sector 35. FILE.TXT is the first file on the drive, so its data starts
  // there.
  const int lba = 63 + 1 + 2 * 32 + 32;  // boot, two FATs, the root folder
  ASSERT_EQ(BiosDiskService(2, 1, 0, uint8_t(lba % 63 + 1), uint8_t(lba / 63), 0x80, sector),
            disk_status::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sector), 8), "contents");
}

// A diskette image that is a fixed-size VHD: the drive works on the raw
// part and never reaches the footer, not even when the boot sector claims
// the footer's sector.
TEST_F(ImageDriveTest, VhdFooterIsOutsideTheDrive) {
  if (!ToolsPresent()) GTEST_SKIP() << "dosfstools or mtools missing";
  const fs::path a = dir_ / "a.img";
  const std::string raw = th::ReadFile(a);
  const std::string footer = th::VhdFooter(raw.size(), 80, 2, 18);
  th::WriteFile(a, raw + footer);
  std::string error;
  auto drive = dos::MakeImageDrive(config_.drives.at('A'), error);
  ASSERT_TRUE(drive) << error;
  WriteNew(*drive, P({"BIG.DAT"}), std::string(1457664, 'x'));  // every free byte
  std::unique_ptr<dos::OpenFile> f;
  ASSERT_EQ(drive->Create(P({"MORE.DAT"}), f), 0);
  size_t done = 1;
  EXPECT_EQ(f->Write(0, "y", 1, done), 101);
  EXPECT_EQ(done, 0u);
  drive.reset();
  std::string image = th::ReadFile(a);
  EXPECT_EQ(image.substr(image.size() - 512), footer);
  std::string out;
  th::WriteFile(tmp_.path / "raw.img", image.substr(0, image.size() - 512));
  EXPECT_EQ(ToolShell("fsck.fat -n " + (tmp_.path / "raw.img").string(), &out), 0) << out;

  image[19] = char(2881 & 0xFF);  // 2881 sectors: the footer's too
  image[20] = char(2881 >> 8);
  th::WriteFile(a, image);
  drive = dos::MakeImageDrive(config_.drives.at('A'), error);
  ASSERT_TRUE(drive) << error;
  dos::EntryInfo info;
  EXPECT_EQ(drive->Find(P({"BIG.DAT"}), info), 157);
}

// A drive image that is a FIFO, inserted or not, is refused at once (a
// host error, exit 64) and never waited on; the machine is free for the
// next run.
TEST_F(ImageDriveTest, FifoImageIsRefusedWithoutWaiting) {
  c_.reset();
  a_.reset();
  pc_.reset();
  const fs::path a = dir_ / "a.img";
  fs::remove(a);
  ASSERT_EQ(mkfifo(a.c_str(), 0444), 0);  // read-only: an open for reading would wait
  const std::string toml = th::ReadFile(dir_ / "machine.toml");
  for (const bool inserted : {true, false}) {
    SCOPED_TRACE(inserted);
    th::WriteFile(dir_ / "machine.toml", toml);
    if (!inserted) {
      std::string t = toml;
      const size_t at = t.find("inserted = true");
      ASSERT_NE(at, std::string::npos);
      t.replace(at, 15, "inserted = false");
      th::WriteFile(dir_ / "machine.toml", t);
    }
    std::string out;
    const int status = th::Shell("timeout -s KILL 20 " + th::ProgramPath().string() +
                                     " --machine " + dir_.string() +
                                     " --console headless C: </dev/null", out);
    EXPECT_EQ(status, 64) << out;
    EXPECT_EQ(out.rfind("kvardelo: drive A: ", 0), 0u) << out;
    EXPECT_NE(out.find("cannot open " + a.string() + ": not a regular file or block device"),
              std::string::npos)
        << out;
  }
}

TEST_F(ImageDriveTest, MachineTomlImageKeys) {
  const std::string base = th::ReadFile(dir_ / "machine.toml");
  struct Case {
    const char* from;
    const char* to;
    const char* error;  // nullptr: loads
  } cases[] = {
      {"partition = 1", "partition = 1\npath = \"c\"", "both path and image"},
      {"partition = 1", "partition = 5", "partition must be a whole number from 0 to 4"},
      {"image = \"a.img\"", "image = \"missing.img\"", "missing.img"},
      {"image = \"a.img\"         # a 1.44 MB diskette image\npartition = 0",
       "path = \"a\"\npartition = 0", "partition needs image"},
      {"format = \"raw\"", "format = \"qcow3\"", "format must be raw, vhd-fixed, qcow2"},
      {"image = \"a.img\"         # a 1.44 MB diskette image\npartition = 0\nformat = \"raw\"",
       "path = \"a\"\nformat = \"raw\"", "format needs image"},
      {"image = \"a.img\"         # a 1.44 MB diskette image\npartition = 0\nformat = \"raw\"",
       "image = \"a.img\"\nformat = \"vhd-fixed\"", "has no fixed-size VHD footer"},
  };
  for (const auto& c : cases) {
    std::string text = base;
    size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, std::strlen(c.from), c.to);
    th::WriteFile(dir_ / "machine.toml", text);
    std::string error;
    MachineConfig cfg;
    MachineState st;
    EXPECT_FALSE(LoadMachine(dir_, cfg, st, error)) << c.to;
    EXPECT_NE(error.find(c.error), std::string::npos) << error << "\n" << text;
  }
  // A drive without a medium may lack its image: not ready, and once
  // inserted a medium without a file system.
  std::string text = base;
  text.replace(text.find("image = \"a.img\""), 15, "image = \"gone.img\"");
  text.replace(text.find("inserted = true"), 15, "inserted = false");
  th::WriteFile(dir_ / "machine.toml", text);
  MachineConfig cfg;
  MachineState st;
  std::string error;
  ASSERT_TRUE(LoadMachine(dir_, cfg, st, error)) << error;
  auto gone = dos::MakeImageDrive(cfg.drives.at('A'), error);
  ASSERT_TRUE(gone) << error;
  EXPECT_EQ(gone->Ready(), 152);
  gone->SetInserted(true);
  dos::EntryInfo info;
  EXPECT_EQ(gone->Find(P({"X"}), info), 157);

  EXPECT_EQ(config_.drives.at('C').image, dir_ / "disk.img");
  EXPECT_EQ(config_.drives.at('C').partition, 1);
  EXPECT_EQ(config_.drives.at('A').image, dir_ / "a.img");
  EXPECT_EQ(config_.drives.at('A').partition, 0);
}

}  // namespace
