// Renaming a closed file: the new name on the same drive, every refusal
// with its DOS result, and nothing moved by a refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/dos.h"
#include "platform/host.h"
#include "tests/support/dos_drives.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

// C: with a file to rename, one whose name is taken and a folder; B: write
// protected.
struct Drives : th::DosDrives {
  Drives() : th::DosDrives("C:\\", true, {}, Fill) { SetFileMode(2); }
  static void Fill(th::DosDrives& d) {
    fs::create_directories(d.c / "sub");
    th::WriteFile(d.c / "old.tmp", "data");
    th::WriteFile(d.c / "taken.och", "x");
    const fs::path b = d.tmp.path / "b";
    fs::create_directories(b);
    th::WriteFile(b / "x.tmp", "b");
    d.config.drives['B'] = DriveConfig{'B', b, true, true};
  }
};

TEST(DosRename, NewNameOnTheSameDrive) {
  Drives d;
  DosFile f;
  Assign(f, "C:\\OLD.TMP");
  Rename(f, "c:\\sub\\New.och", Io::Fetch);
  ASSERT_EQ(IoResult(), 0);
  EXPECT_EQ(f.name, "c:\\sub\\New.och");
  EXPECT_FALSE(fs::exists(d.c / "old.tmp"));
  EXPECT_EQ(th::ReadFile(d.c / "sub" / "New.och"), "data");
  // The layer sees the change at once.
  Reset(f, 1, Io::Fetch);
  EXPECT_EQ(IoResult(), 0);
  Close(f);
}

TEST(DosRename, RefusalsLeaveBothNamesAlone) {
  struct Case {
    const char* from;
    const char* to;
    int16_t result;
  };
  const Case cases[] = {
      {"C:\\missing.tmp", "C:\\n.och", 2},
      {"C:\\nodir\\old.tmp", "C:\\n.och", 3},
      {"C:\\old.tmp", "C:\\nodir\\n.och", 3},
      {"C:\\old.tmp", "C:\\TAKEN.OCH", 5},
      {"C:\\old.tmp", "C:\\SUB", 5},
      {"C:\\old.tmp", "A:\\n.och", 17},
      {"B:\\x.tmp", "B:\\y.och", 150},
  };
  for (const Case& c : cases) {
    Drives d;
    DosFile f;
    Assign(f, c.from);
    Rename(f, c.to, Io::Fetch);
    EXPECT_EQ(IoResult(), c.result) << c.from << " -> " << c.to;
    EXPECT_EQ(f.name, c.from);
    EXPECT_EQ(th::ReadFile(d.c / "old.tmp"), "data") << c.to;
    EXPECT_EQ(th::ReadFile(d.c / "taken.och"), "x") << c.to;
    EXPECT_FALSE(fs::exists(d.a / "n.och"));
  }
}

}  // namespace
