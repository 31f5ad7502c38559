// File and drive helpers on DOS drives in temporary folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/dos_drives.h"
#include "tests/support/platform_kit.h"
#include "ui/erase.h"
#include "ui/iotext.h"
#include "ui/windows.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;

void MakeFile(const fs::path& path, uint8_t attr) {
  th::WriteFile(path, "data");
  DosFile f;
  // The host folder is C:\ or A:\; the DOS name is the file name there.
  Assign(f, (path.parent_path().filename() == "a" ? "A:\\" : "C:\\") +
                path.filename().string());
  SetFAttr(f, attr);
}

size_t Tones(size_t first) {
  return kit::Named(kit::EventsFrom(first), "tone").size();
}

TEST(UtilFilesTest, MayExistFindsEveryKindOfEntry) {
  kit::StartConsoleForTest();
  kit::DosMachine m(/*floppy_inserted=*/false);
  MakeFile(m.c / "master.och", 0x23);
  fs::create_directories(m.c / "UTIL");
  EXPECT_TRUE(MayExist("c:\\master.och"));  // hidden and read-only
  EXPECT_TRUE(MayExist("C:\\MASTER.OCH"));
  EXPECT_TRUE(MayExist("c:\\util"));        // a directory
  EXPECT_FALSE(MayExist("c:\\boot.och"));
  EXPECT_FALSE(MayExist("c:\\nodir\\boot.och"));
  EXPECT_FALSE(MayExist("q:\\boot.och"));   // no such drive
  EXPECT_FALSE(MayExist("a:\\cmos.zal"));   // no diskette, no prompt
  EXPECT_EQ(IoResult(), 0);                   // nothing left pending
}

TEST(UtilFilesTest, DriveReadyPutsBackTheCurrentDirectory) {
  const size_t first = kit::StartConsoleForTest();
  kit::DosMachine m(/*floppy_inserted=*/false);
  fs::create_directories(m.c / "UTIL");
  fs::create_directories(m.a / "SUB");
  ChDir("C:\\UTIL");
  ChDir("A:\\SUB", Io::Fetch);
  IoResult();
  const kit::ScreenState screen = kit::Snapshot();

  EXPECT_FALSE(DriveReady("a:"));
  EXPECT_EQ(GetDir(0), "C:\\UTIL");
  EXPECT_EQ(IoResult(), 0);
  kit::ExpectSameState(kit::Snapshot(), screen, "no box for a missing disk");
  EXPECT_EQ(Tones(first), 0u);

  SetDriveInserted('A', true);
  ChDir("A:\\SUB");
  ChDir("C:\\UTIL");
  EXPECT_TRUE(DriveReady("a:"));
  EXPECT_EQ(GetDir(0), "C:\\UTIL");
  EXPECT_EQ(GetDir(1), "A:\\");  // the tested drive is left at its root
  EXPECT_FALSE(DriveReady("q:"));
  EXPECT_EQ(GetDir(0), "C:\\UTIL");
}

TEST(UtilFilesTest, UpperCaseTextChangesOnlyAToZ) {
  const struct {
    std::string in, out;
  } cases[] = {{"a:", "A:"},
               {"", ""},
               {"c:\\kvarde.chk", "C:\\KVARDE.CHK"},
               {"Az-09{}`@[\x81\xA0", "AZ-09{}`@[\x81\xA0"}};
  for (const auto& c : cases) {
    std::string text = c.in;
    UpperCaseText(text);
    EXPECT_EQ(text, c.out);
  }
}

TEST(UtilFilesTest, EraseFileRemovesProtectedFilesAndReportsFailures) {
  const size_t first = kit::StartConsoleForTest();
  kit::DosMachine m;
  MakeFile(m.c / "VIRUS.COM", 0x23);
  th::WriteFile(m.c / "PLAIN.COM", "x");
  th::ChangedOutside();
  DrawWindow(1, 1, 80, 25, 1, 14, 0);
  const kit::ScreenState screen = kit::Snapshot();

  const IoOutcome erased = EraseFile("C:\\VIRUS.COM");  // hidden and read-only
  EXPECT_FALSE(fs::exists(m.c / "VIRUS.COM"));
  EXPECT_EQ(erased.LastIoError, 0);
  EXPECT_EQ(erased.LastIoMessage, "O.K.");

  // A failure left pending by earlier work does not block the erase.
  DosFile missing;
  Assign(missing, "C:\\NONE.TXT");
  SetFileMode(0);
  Reset(missing, 1, Io::Fetch);
  EXPECT_EQ(EraseFile("C:\\PLAIN.COM").LastIoError, 0);
  EXPECT_FALSE(fs::exists(m.c / "PLAIN.COM"));
  EXPECT_EQ(Tones(first), 0u);  // no notice so far

  const int64_t start = MachineElapsedMs();
  const IoOutcome failed = EraseFile("C:\\NONE.TXT");
  EXPECT_EQ(failed.LastIoError, 2);
  EXPECT_EQ(failed.LastIoMessage, IoMessageFor(2));
  EXPECT_EQ(Tones(first), 40u);  // the timed box's alarm beep
  EXPECT_GE(MachineElapsedMs() - start, 6250);
  kit::ExpectSameState(kit::Snapshot(), screen, "after the notice");
}

}  // namespace
