// The record search of a checksum database, copied into memory or streamed
// in blocks: the same first record of a name either way, across block
// boundaries and past the end of the copy limit.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "checksums/database.h"
#include "platform/dos.h"
#include "platform/dos/dos_start.h"
#include "tests/support/dos_drives.h"
#include "tests/support/harness.h"
#include "ui/iotext.h"

namespace {

namespace fs = std::filesystem;

std::string Record(const std::string& name, int32_t size, uint16_t sum) {
  uint8_t rec[kChecksumRecordSize];
  EncodeChecksumRecord(ChecksumRecord{name, size, sum}, rec);
  return std::string(reinterpret_cast<char*>(rec), kChecksumRecordSize);
}

TEST(ChecksumSearch, StreamedAndCopiedSearchesAgree) {
  th::DosDrives drives;

  // 5000 records: names repeat, so only the first of each counts; some
  // names first appear past one or two blocks of 2048 records.
  std::string db;
  for (int i = 0; i < 5000; ++i)
    db += Record("F" + std::to_string(i % 3000) + ".COM", i, static_cast<uint16_t>(i));
  db += std::string(7, 'x');  // a cut record at the end is no record
  th::WriteFile(drives.c / "kvarde.chk", db);

  struct Case {
    const char* name;
    int32_t index;  // -1: none
  };
  const Case cases[] = {{"F0.COM", 0},       {"F2047.COM", 2047},
                        {"F2048.COM", 2048}, {"F2999.COM", 2999},
                        {"F4000.COM", -1},   {"", -1},
                        {"F0.COMx", -1}};
  for (int32_t limit : {int32_t{0}, int32_t{4096}, int32_t{1} << 16}) {
    ChecksumScanState scan;
    scan.copy_record_limit = limit;
    ASSERT_EQ(OpenChecksumDatabase(scan, "C:\\kvarde.chk").LastIoError, 0);
    for (const Case& c : cases) {
      Seek(scan.database, 0);
      int32_t index = -1;
      const bool found = FindChecksumRecord(scan, c.name, index);
      EXPECT_EQ(found, c.index >= 0) << c.name << " limit " << limit;
      if (!found) continue;
      EXPECT_EQ(index, c.index) << c.name << " limit " << limit;
      EXPECT_EQ(DecodeChecksumRecord(scan.record).Size, c.index) << c.name;
    }
    CloseChecksumDatabase(scan, Io::Check);
  }
  CloseAllFiles();
}

// Small databases, just under and over the size from which names are
// looked up through an index: the first record of a repeated name still
// counts, and a name that only starts like a record's is not found.
TEST(ChecksumSearch, SmallAndLargerCopiesFindTheFirstRecord) {
  th::DosDrives drives;
  for (int records : {1, 31, 32, 33, 64}) {
    std::string db;
    for (int i = 0; i < records; ++i)
      db += Record("F" + std::to_string(i % 20) + ".COM", i, static_cast<uint16_t>(i));
    th::WriteFile(drives.c / "kvarde.chk", db);
    th::ChangedOutside();
    ChecksumScanState scan;
    ASSERT_EQ(OpenChecksumDatabase(scan, "C:\\kvarde.chk").LastIoError, 0);
    for (int n = 0; n < 22; ++n) {
      const std::string name = "F" + std::to_string(n) + ".COM";
      const int32_t want = n < 20 && n < records ? n : -1;
      Seek(scan.database, 0);
      int32_t index = -1;
      const bool found = FindChecksumRecord(scan, name, index);
      EXPECT_EQ(found, want >= 0) << name << " of " << records;
      if (found) {
        EXPECT_EQ(index, want) << name << " of " << records;
      }
    }
    int32_t index = -1;
    EXPECT_FALSE(FindChecksumRecord(scan, "F1.CO", index)) << records;
    EXPECT_FALSE(FindChecksumRecord(scan, "F1.COMM", index)) << records;
    CloseChecksumDatabase(scan, Io::Check);
  }
  CloseAllFiles();
}

// A record as stored: its length byte as given, then its 18 other bytes.
std::string RawRecord(uint8_t length, const std::string& bytes) {
  std::string r(kChecksumRecordSize, '\0');
  r[0] = static_cast<char>(length);
  r.replace(1, bytes.size(), bytes);
  return r;
}

// In a small copy a name matches a record by its length byte and its
// bytes alone: a length byte beyond the record's room, one more or less
// than the name's, or a last byte that differs is another name; a name
// longer than a record holds matches only a record whose length byte
// reaches past it.
TEST(ChecksumSearch, ASmallCopyMatchesTheLengthByteAndTheNameExactly) {
  th::DosDrives drives;
  const std::string eighteen = "ABCDEFGHIJKLMNOPQR";
  const std::string db = RawRecord(200, "A.EXE" + std::string(13, 'x')) +  // 0
                         RawRecord(6, "A.EXE") +                           // 1: "A.EXE\0"
                         RawRecord(5, "A.EXF") +                           // 2
                         RawRecord(4, "A.EXE") +                           // 3: "A.EX"
                         RawRecord(5, "A.EXEjunk") +                       // 4: "A.EXE"
                         RawRecord(0, "zzz") +                             // 5: ""
                         RawRecord(15, eighteen) +                         // 6
                         RawRecord(18, eighteen) +                         // 7
                         RawRecord(255, eighteen) +                        // 8
                         RawRecord(1, "Q") +                               // 9
                         RawRecord(3, "QRS") +                             // 10
                         RawRecord(9, "QRSTUVWXY");                        // 11
  th::WriteFile(drives.c / "kvarde.chk", db);
  const struct {
    std::string name;
    int32_t index;  // -1: none
  } cases[] = {{"A.EXE", 4},
               {"A.EX", 3},
               {"A.EXF", 2},
               {std::string("A.EXE\0", 6), 1},
               {"", 5},
               {eighteen.substr(0, 15), 6},
               {eighteen.substr(0, 14), -1},
               {eighteen.substr(0, 16), -1},
               {eighteen, 7},
               {"A.EXE" + std::string(13, 'x'), 0},
               {"B.EXE", -1},
               {"Q", 9},
               {"QR", -1},
               {"QRS", 10},
               {"QZS", -1},
               {"QRZ", -1},
               {"QRSTUVWXY", 11},
               {"QRSTZVWXY", -1},
               {"QRSTUVWXZ", -1}};
  ChecksumScanState scan;
  ASSERT_EQ(OpenChecksumDatabase(scan, "C:\\kvarde.chk").LastIoError, 0);
  for (const auto& c : cases) {
    int32_t index = -1;
    const bool found = FindChecksumRecord(scan, c.name, index);
    EXPECT_EQ(found, c.index >= 0) << c.name;
    if (found) {
      EXPECT_EQ(index, c.index) << c.name;
    }
  }
  CloseChecksumDatabase(scan, Io::Check);
  CloseAllFiles();
}

// Only a name whose extension is COM or EXE is summed and recorded: not
// one that merely ends in those letters, has a shorter extension, or is
// shorter than an extension.
TEST(ChecksumSearch, OnlyComAndExeFilesAreRecorded) {
  th::DosDrives drives;
  const struct {
    const char* name;
    bool recorded;
  } cases[] = {{"A.COM", true}, {"BB.EXE", true}, {"COM", false},  {"ACOM", false},
               {"AEXE", false}, {"A.CO", false},  {"A.EX", false}, {"A.C", false},
               {"A.TXT", false}, {"X.EXF", false}, {"X.DOM", false}};
  for (const auto& c : cases) th::WriteFile(drives.c / c.name, c.name);
  ChecksumScanState scan;
  ASSERT_EQ(CreateChecksumDatabase(scan, "C:\\kvarde.chk").LastIoError, 0);
  int32_t records = 0;
  for (const auto& c : cases) {
    SearchRec entry;
    ASSERT_EQ(FindFirst(std::string("C:\\") + c.name, kAttrAny, entry), 0) << c.name;
    CheckExecutable(scan, "C:", entry);
    records += c.recorded ? 1 : 0;
    EXPECT_EQ(FileSize(scan.database), records) << c.name;
  }
  CloseChecksumDatabase(scan, Io::Check);
  CloseAllFiles();
}

// A database that grows record by record past the size from which names
// are looked up through an index, and past the index's first sizes: a
// second pass over the same files finds every one and adds nothing.
TEST(ChecksumSearch, AGrowingDatabaseFindsEveryNameAgain) {
  th::DosDrives drives;
  fs::create_directories(drives.c / "SUB");
  const int files = 300;
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    names.push_back("G" + std::to_string(i) + ".COM");
    th::WriteFile(drives.c / "SUB" / names.back(), std::string(size_t(i), 'x'));
  }
  ChecksumScanState scan;
  ASSERT_EQ(CreateChecksumDatabase(scan, "C:\\SUB\\kvarde.chk").LastIoError, 0);
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& name : names) {
      SearchRec entry;
      ASSERT_EQ(FindFirst("C:\\SUB\\" + name, kAttrAny, entry), 0) << name;
      CheckExecutable(scan, "C:\\SUB", entry);
      EXPECT_EQ(scan.found, pass == 1) << name << " pass " << pass;
    }
    EXPECT_EQ(FileSize(scan.database), files) << "pass " << pass;
  }
  CloseChecksumDatabase(scan, Io::Check);
  CloseAllFiles();
}

}  // namespace
