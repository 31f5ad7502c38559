// DOS files on host folders: directory searches, attributes, the read-only
// and write-protect rules, record and text files, the program's own file,
// and the pending I/O result.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos/dos_start.h"
#include "platform/dos/folder_drive.h"
#include "platform/dos/names.h"
#include "platform/finish.h"
#include "platform/run/end.h"
#include "tests/support/dos_drives.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

// The shared drives.
struct Drives : th::DosDrives {
  Drives() {
    SetFileMode(2);
  }
};

std::string Xattr(const fs::path& path) {
  char text[64];
  const ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", text, sizeof text);
  return n < 0 ? std::string("(none)") : std::string(text, static_cast<size_t>(n));
}

void SetXattr(const fs::path& path, const std::string& value) {
  ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0);
}

// Some file systems (tmpfs before Linux 6.6, FAT) keep no user attributes.
bool UserXattrsWork(const fs::path& dir) {
  const fs::path probe = dir / "xattr.probe";
  th::WriteFile(probe, "");
  const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return ok;
}

mode_t Mode(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

struct Found {
  std::string name;
  int attr;
  int32_t size;
  bool operator==(const Found&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.name << "/" << std::hex << f.attr << std::dec << "/" << f.size;
}

std::vector<Found> Search(const std::string& pattern, uint8_t mask, int* first = nullptr) {
  std::vector<Found> found;
  SearchRec rec;
  int r = FindFirst(pattern, mask, rec);
  if (first) *first = r;
  for (; r == 0; r = FindNext(rec)) found.push_back({rec.name, rec.attr, rec.size});
  if (!found.empty()) {
    EXPECT_EQ(r, dos_error::kNoMoreFiles) << pattern;
  }
  return found;
}

std::vector<std::string> Names(const std::string& pattern, uint8_t mask = kAttrAny,
                               int* first = nullptr) {
  std::vector<std::string> names;
  for (const Found& f : Search(pattern, mask, first)) names.push_back(f.name);
  return names;
}

// Runs an operation that must end the program; returns the exit code.
int EndCode(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const ProgramEnd& e) {
    return FinishProgram(e);
  }
  return -1;
}

// ---- searches -------------------------------------------------------------------

// A folder of every kind of entry.
void MakeMixedFolder(const fs::path& dir) {
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "HIDDIR");
  SetXattr(dir / "HIDDIR", "0x02");
  th::WriteFile(dir / "b.txt", "bb");
  th::WriteFile(dir / "A.TXT", "a");
  th::WriteFile(dir / "HID.TXT", "hhh");
  SetXattr(dir / "HID.TXT", "0x22");
  th::WriteFile(dir / "SYS.COM", "ssss");
  SetXattr(dir / "SYS.COM", "0x04");
  th::WriteFile(dir / "RO", "r");
  fs::permissions(dir / "RO", fs::perms::owner_read | fs::perms::group_read);
}

TEST(DosSearchTest, DotsFirstThenDosNamesWithAttributesAndSizes) {
  Drives d;
  if (!UserXattrsWork(d.c)) GTEST_SKIP() << "no user extended attributes here";
  MakeMixedFolder(d.c / "DIR");
  EXPECT_EQ(Search("C:\\DIR\\*.*", kAttrAny),
            (std::vector<Found>{{".", 0x10, 0},
                                {"..", 0x10, 0},
                                {"A.TXT", 0x20, 1},
                                {"B.TXT", 0x20, 2},
                                {"HID.TXT", 0x22, 3},
                                {"HIDDIR", 0x12, 0},
                                {"RO", 0x21, 1},
                                {"SUB", 0x10, 0},
                                {"SYS.COM", 0x04, 4}}));
  // The root has no dots.
  EXPECT_EQ(Names("C:\\*.*"), (std::vector<std::string>{"DIR"}));
  ChDir("C:\\DIR\\SUB");
  EXPECT_EQ(Names("*.*"), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(Names("..\\*.TXT"), (std::vector<std::string>{"A.TXT", "B.TXT", "HID.TXT"}));
  EXPECT_EQ(Names("C:..\\H*.*"), (std::vector<std::string>{"HID.TXT", "HIDDIR"}));
}

TEST(DosSearchTest, TheMaskSelectsEntriesAsDosDoes) {
  Drives d;
  if (!UserXattrsWork(d.c)) GTEST_SKIP() << "no user extended attributes here";
  MakeMixedFolder(d.c / "DIR");
  const struct {
    uint8_t mask;
    std::vector<std::string> names;
  } cases[] = {
      {0x00, {"A.TXT", "B.TXT", "RO"}},  // normal files always match
      {kAttrReadOnly | kAttrArchive, {"A.TXT", "B.TXT", "RO"}},
      {kAttrHidden, {"A.TXT", "B.TXT", "HID.TXT", "RO"}},
      {kAttrSystem, {"A.TXT", "B.TXT", "RO", "SYS.COM"}},
      {kAttrDirectory, {".", "..", "A.TXT", "B.TXT", "RO", "SUB"}},
      {kAttrDirectory | kAttrHidden,
       {".", "..", "A.TXT", "B.TXT", "HID.TXT", "HIDDIR", "RO", "SUB"}},
      {kAttrVolume, {}},  // no volume label on a host folder
  };
  for (const auto& c : cases)
    EXPECT_EQ(Names("C:\\DIR\\*.*", c.mask), c.names) << int(c.mask);
}

TEST(DosSearchTest, PatternsAndResultCodes) {
  Drives d;
  if (!UserXattrsWork(d.c)) GTEST_SKIP() << "no user extended attributes here";
  MakeMixedFolder(d.c / "DIR");
  th::WriteFile(d.c / "DIR" / "page.html", "p");
  th::WriteFile(d.c / "FILE", "f");
  const struct {
    const char* pattern;
    int first;
    std::vector<std::string> names;
  } cases[] = {
      {"C:\\DIR\\*.TXT", 0, {"A.TXT", "B.TXT", "HID.TXT"}},
      {"C:\\DIR\\?.TXT", 0, {"A.TXT", "B.TXT"}},
      {"c:\\dir\\*.htm", 0, {"PAGE~1.HTM"}},
      {"C:\\DIR\\*", 0, {".", "..", "HIDDIR", "RO", "SUB"}},  // no extension
      {"C:\\DIR\\S*X.*", 0, {"SUB", "SYS.COM"}},  // after '*' nothing counts
      {"C:\\DIR\\b.txt", 0, {"B.TXT"}},
      {"C:\\DIR\\page.html", 0, {"PAGE~1.HTM"}},  // by its host name
      {"C:\\DIR", 0, {"DIR"}},
      {"C:\\DIR\\*.EXE", 18, {}},
      {"C:\\DIR\\NONE.TXT", 2, {}},
      {"C:\\DIR\\", 2, {}},
      {"C:\\NODIR\\*.*", 3, {}},
      {"C:\\FILE\\*.*", 3, {}},
      {"Q:\\*.*", 15, {}},
  };
  for (const auto& c : cases) {
    int first = -1;
    EXPECT_EQ(Names(c.pattern, kAttrAny, &first), c.names) << c.pattern;
    EXPECT_EQ(first, c.first) << c.pattern;
  }
  // An exact name still obeys the mask.
  SearchRec rec;
  EXPECT_EQ(FindFirst("C:\\DIR\\HID.TXT", 0, rec), 2);
  EXPECT_EQ(FindFirst("C:\\DIR\\HID.TXT", kAttrHidden, rec), 0);
  EXPECT_EQ(FindFirst("C:\\DIR\\SUB", 0, rec), 2);
}

TEST(DosSearchTest, NestedSearchesDoNotDisturbEachOther) {
  Drives d;
  for (const char* dir : {"ONE", "TWO", "THREE"})
    for (const char* file : {"X.EXE", "Y.COM"}) {
      fs::create_directories(d.c / dir);
      th::WriteFile(d.c / dir / file, dir);
    }
  std::vector<std::string> seen;
  SearchRec outer;
  for (int r = FindFirst("C:\\*.*", kAttrAny, outer); r == 0; r = FindNext(outer)) {
    SearchRec inner;
    for (int q = FindFirst("C:\\" + outer.name + "\\*.*", kAttrAny, inner); q == 0;
         q = FindNext(inner)) {
      if (inner.name == "X.EXE") {
        // Erasing and creating meanwhile does not upset either search.
        DosFile f;
        Assign(f, "C:\\" + outer.name + "\\Y.COM");
        Erase(f);
        Assign(f, "C:\\NEW.TXT");
        RewriteText(f);
        Close(f);
      }
      seen.push_back(outer.name + "\\" + inner.name);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "ONE\\.", "ONE\\..", "ONE\\X.EXE", "THREE\\.", "THREE\\..",
                      "THREE\\X.EXE", "TWO\\.", "TWO\\..", "TWO\\X.EXE"}));
  EXPECT_EQ(outer.handle, -1);  // freed at the end
  EXPECT_EQ(FindNext(outer), dos_error::kNoMoreFiles);

  SearchRec early;
  ASSERT_EQ(FindFirst("C:\\ONE\\*.*", kAttrAny, early), 0);
  FindClose(early);
  EXPECT_EQ(FindNext(early), dos_error::kNoMoreFiles);
}

// Reads a file the way the checksum run does: open for reading, up to 2000
// bytes, its size, close. Returns the bytes, or "(code N)".
std::string ReadFound(const std::string& name, int32_t* size = nullptr) {
  DosFile f;
  Assign(f, name);
  SetFileMode(0);
  Reset(f, 1, Io::Fetch);
  SetFileMode(2);
  if (const int16_t code = IoResult()) return "(code " + std::to_string(code) + ")";
  char buffer[2000];
  uint16_t delivered = 0;
  BlockRead(f, buffer, sizeof buffer, &delivered);
  if (size) *size = FileSize(f);
  Close(f);
  return std::string(buffer, delivered);
}

// The drive's own changes to a folder keep each entry's host name: names
// that differ from their DOS names in case only, aliases named anew after
// a create and an erase, a rename. Each file holds its host name, and
// every DOS name found reads the file it stands for.
TEST(DosSearchTest, OwnChangesKeepEveryEntrysHostName) {
  using Listed = std::vector<std::pair<std::string, std::string>>;  // DOS name, bytes
  const auto listed = [] {
    Listed out;
    for (const Found& f : Search("C:\\DIR\\*.*", 0))
      out.emplace_back(f.name, ReadFound("C:\\DIR\\" + f.name));
    return out;
  };
  const auto change = [](const std::string& create, const std::string& erase,
                         const std::string& from, const std::string& to) {
    DosFile f;
    Assign(f, create);
    RewriteText(f);
    WriteText(f, "New.Txt");
    Close(f);
    Assign(f, erase);
    Erase(f);
    Assign(f, from);
    Rename(f, to);
    EXPECT_EQ(IoResult(), 0);
  };
  for (const bool aliased : {false, true}) {
    Drives d;
    const fs::path dir = d.c / "DIR";
    fs::create_directories(dir);
    for (const char* name : {"Mixed.Txt", "UPPER.TXT", "lower.txt", "gone.txt"})
      th::WriteFile(dir / name, name);
    if (aliased)
      for (const char* name : {"a long name.text", "a long nbme.text", "a long nzme.text"})
        th::WriteFile(dir / name, name);
    Listed before = {{"GONE.TXT", "gone.txt"},
                     {"LOWER.TXT", "lower.txt"},
                     {"MIXED.TXT", "Mixed.Txt"},
                     {"UPPER.TXT", "UPPER.TXT"}};
    if (aliased)
      before.insert(before.begin(), {{"ALONGN~1.TEX", "a long name.text"},
                                     {"ALONGN~2.TEX", "a long nbme.text"},
                                     {"ALONGN~3.TEX", "a long nzme.text"}});
    EXPECT_EQ(listed(), before) << aliased;

    change("C:\\DIR\\New.Txt", aliased ? "C:\\DIR\\ALONGN~1.TEX" : "C:\\DIR\\gone.txt",
           "c:\\dir\\lower.txt", "C:\\DIR\\Renamed.Txt");
    Listed after = {{"GONE.TXT", "gone.txt"},
                    {"MIXED.TXT", "Mixed.Txt"},
                    {"NEW.TXT", "New.Txt"},
                    {"RENAMED.TXT", "lower.txt"},
                    {"UPPER.TXT", "UPPER.TXT"}};
    if (aliased)  // the aliases left are numbered anew
      after.insert(after.begin(), {{"ALONGN~1.TEX", "a long nbme.text"},
                                   {"ALONGN~2.TEX", "a long nzme.text"}});
    else
      after.erase(after.begin());
    EXPECT_EQ(listed(), after) << aliased;
    EXPECT_TRUE(fs::exists(dir / "New.Txt"));
    EXPECT_TRUE(fs::exists(dir / "Renamed.Txt"));
    EXPECT_FALSE(fs::exists(dir / "lower.txt"));
    EXPECT_EQ(fs::exists(dir / "gone.txt"), aliased);
    EXPECT_FALSE(fs::exists(dir / "a long name.text"));
    // By host name as well as by DOS name.
    if (aliased) {
      EXPECT_EQ(ReadFound("C:\\DIR\\a long nzme.text"), "a long nzme.text");
    }
    EXPECT_EQ(ReadFound("C:\\DIR\\mixed.txt"), "Mixed.Txt");
  }
}

TEST(DosSearchTest, FilesOpenedAsFoundReadAsTheyAreNow) {
  Drives d;
  const bool xattrs = UserXattrsWork(d.c);
  fs::create_directories(d.c / "BIN");
  const fs::path bin = d.c / "BIN";
  for (const char* name : {"A.EXE", "B.EXE", "C.EXE", "D.EXE", "E.COM", "F.COM"})
    th::WriteFile(bin / name, std::string(name) + " first");
  th::WriteFile(bin / "EMPTY.EXE", "");
  th::WriteFile(bin / "LONG.EXE", std::string(3000, 'L'));
  th::WriteFile(bin / "NOTES.TXT", "not opened");
  fs::permissions(bin / "B.EXE", fs::perms::owner_read | fs::perms::group_read);
  if (xattrs) SetXattr(bin / "C.EXE", "0x22");

  // Twice over: the second pass finds a caller that opens every program it
  // finds. Attributes and sizes must not depend on that.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<Found> seen;
    SearchRec rec;
    for (int r = FindFirst("C:\\BIN\\*.*", kAttrAny, rec); r == 0; r = FindNext(rec)) {
      seen.push_back({rec.name, rec.attr, rec.size});
      const std::string name = "C:\\BIN\\" + rec.name;
      if (rec.name == "NOTES.TXT" || (rec.attr & kAttrDirectory)) continue;
      if (rec.name == "D.EXE") {
        // Rewritten in place by another program between the search and
        // the open: what is there now is read.
        th::WriteFile(bin / "D.EXE", "D.EXE rewritten, longer");
      }
      if (rec.name == "E.COM") {
        // Rewritten through the layer: nothing remembered of it holds.
        DosFile w;
        Assign(w, name);
        RewriteText(w);
        WriteText(w, "E.COM rewritten");
        Close(w);
      }
      if (rec.name == "F.COM") {
        DosFile gone;
        Assign(gone, name);
        Erase(gone);
        EXPECT_EQ(ReadFound(name), "(code 2)") << pass;
        continue;
      }
      int32_t size = -1;
      const std::string bytes = ReadFound(name, &size);
      const std::string now = th::ReadFile(bin / rec.name);
      EXPECT_EQ(bytes, now.substr(0, 2000)) << rec.name << " pass " << pass;
      EXPECT_EQ(size, static_cast<int32_t>(now.size())) << rec.name << " pass " << pass;
    }
    const int hidden = xattrs ? 0x22 : 0x20;
    EXPECT_EQ(seen, (std::vector<Found>{{".", 0x10, 0},
                                        {"..", 0x10, 0},
                                        {"A.EXE", 0x20, 11},
                                        {"B.EXE", 0x21, 11},
                                        {"C.EXE", hidden, 11},
                                        {"D.EXE", 0x20, pass == 0 ? 11 : 23},
                                        {"E.COM", 0x20, pass == 0 ? 11 : 15},
                                        {"EMPTY.EXE", 0x20, 0},
                                        {"F.COM", 0x20, 11},
                                        {"LONG.EXE", 0x20, 3000},
                                        {"NOTES.TXT", 0x20, 10}}))
        << "pass " << pass;
    // Made again by another program: the next pass is as a next run.
    th::WriteFile(bin / "F.COM", "F.COM first");
    th::ChangedOutside();
  }
}

// Whatever changes during a search, through the layer or from outside,
// shows when the search reaches the file.
TEST(DosSearchTest, FilesFoundAheadShowChangesMadeMeanwhile) {
  Drives d;
  const bool xattrs = UserXattrsWork(d.c);
  const fs::path bin = d.c / "BIN";
  fs::create_directories(bin);
  const std::vector<std::string> names = {"A.EXE", "B.EXE", "C.EXE", "D.EXE", "E.EXE",
                                          "F.EXE", "G.EXE", "H.EXE", "I.EXE"};
  for (const std::string& name : names) th::WriteFile(bin / name, name);
  // The first pass teaches the layer that its caller opens what it finds;
  // each later one changes one later file through the layer when it is at
  // A.EXE, and I.EXE from outside when it is at H.EXE.
  const int hidden = xattrs ? 0x22 : 0x20;
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<Found> seen;
    SearchRec rec;
    for (int r = FindFirst("C:\\BIN\\*.EXE", kAttrAny, rec); r == 0; r = FindNext(rec)) {
      seen.push_back({rec.name, rec.attr, rec.size});
      const std::string name = "C:\\BIN\\" + rec.name;
      DosFile w;
      if (pass == 1 && rec.name == "A.EXE") {
        Assign(w, "C:\\BIN\\G.EXE");
        SetFileMode(2);
        Reset(w, 1);
        Seek(w, FileSize(w));
        BlockWrite(w, "+more", 5);
        Close(w);
      }
      if (pass == 2 && rec.name == "A.EXE") {
        Assign(w, "C:\\BIN\\H.EXE");
        SetFAttr(w, kAttrHidden | kAttrArchive);
      }
      if (pass == 3 && rec.name == "A.EXE") {
        Assign(w, "C:\\BIN\\I.EXE");
        Erase(w);
      }
      int32_t size = -1;
      const std::string bytes = ReadFound(name, &size);
      const std::string now = th::ReadFile(bin / rec.name);
      EXPECT_EQ(bytes, now) << rec.name << " pass " << pass;
      EXPECT_EQ(size, static_cast<int32_t>(now.size())) << rec.name << " pass " << pass;
      EXPECT_EQ(rec.size, size) << rec.name << " pass " << pass;
      if (pass > 0 && pass < 3 && rec.name == "H.EXE") {
        th::WriteFile(bin / "I.EXE", "I.EXE from outside");
      }
    }
    if (pass == 0) {
      EXPECT_EQ(seen.size(), names.size());
      continue;
    }
    std::vector<Found> expected = {{"A.EXE", 0x20, 5},  {"B.EXE", 0x20, 5},
                                   {"C.EXE", 0x20, 5},  {"D.EXE", 0x20, 5},
                                   {"E.EXE", 0x20, 5},  {"F.EXE", 0x20, 5},
                                   {"G.EXE", 0x20, 10}, {"H.EXE", pass >= 2 ? hidden : 0x20, 5},
                                   {"I.EXE", 0x20, 18}};
    if (pass == 3) expected.pop_back();
    EXPECT_EQ(seen, expected) << "pass " << pass;
    th::WriteFile(bin / "I.EXE", "I.EXE");
    th::ChangedOutside();
  }
}

// Records appended at the end of a record file may be held back from the
// host for a while; every way of looking at the file still shows them, in
// the order they were written.
TEST(DosFilesTest, AppendedRecordsShowWhereverTheFileIsLookedAt) {
  Drives d;
  auto record = [](int i) {
    std::string r = "record " + std::to_string(i);
    r.resize(19, '.');
    return r;
  };
  DosFile w, r;
  Assign(w, "C:\\RECS.DAT");
  Rewrite(w, 19);
  for (int i = 0; i < 3; ++i) WriteRecord(w, record(i).data());
  EXPECT_EQ(FileSize(w), 3);

  // Another handle opened now sees all three, and those appended later.
  Assign(r, "C:\\RECS.DAT");
  SetFileMode(0);
  Reset(r, 19);
  SetFileMode(2);
  EXPECT_EQ(FileSize(r), 3);
  WriteRecord(w, record(3).data());
  EXPECT_EQ(FileSize(r), 4);
  char buffer[19];
  Seek(r, 3);
  ReadRecord(r, buffer);
  EXPECT_EQ(std::string(buffer, 19), record(3));
  Close(r);

  // Read back through the writing handle itself.
  WriteRecord(w, record(4).data());
  Seek(w, 1);
  ReadRecord(w, buffer);
  EXPECT_EQ(std::string(buffer, 19), record(1));
  // Many more than are held back at once, then the end.
  Seek(w, FileSize(w));
  for (int i = 5; i < 5000; ++i) WriteRecord(w, record(i).data());
  Close(w);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += record(i);
  EXPECT_EQ(th::ReadFile(d.c / "RECS.DAT"), expected);

  // Made anew through another handle: what the first wrote before goes
  // first, so the new file holds only the new record.
  Assign(w, "C:\\RECS.DAT");
  Reset(w, 19);
  Seek(w, FileSize(w));
  WriteRecord(w, record(7).data());
  DosFile t;
  Assign(t, "C:\\RECS.DAT");
  Rewrite(t, 19);
  WriteRecord(t, record(9).data());
  Close(t);
  Close(w);
  EXPECT_EQ(th::ReadFile(d.c / "RECS.DAT"), record(9));
}

// A file made anew over a longer one keeps its blocks until what is
// written lands, but shows empty at once, wherever it is looked at, and
// holds only the new bytes once closed.
TEST(DosFilesTest, AFileMadeAnewOverALongerOneHoldsOnlyTheNewBytes) {
  Drives d;
  th::WriteFile(d.c / "OLD.DAT", std::string(10000, 'x'));
  DosFile w, r;
  Assign(w, "C:\\OLD.DAT");
  Rewrite(w, 1);
  EXPECT_EQ(FileSize(w), 0);
  EXPECT_EQ(Search("C:\\OLD.DAT", kAttrAny), (std::vector<Found>{{"OLD.DAT", 0x20, 0}}));
  WriteRecord(w, "a");
  WriteRecord(w, "b");
  Assign(r, "C:\\OLD.DAT");
  SetFileMode(0);
  Reset(r, 1);
  SetFileMode(2);
  EXPECT_EQ(FileSize(r), 2);
  char c = 0;
  Seek(r, 1);
  ReadRecord(r, &c);
  EXPECT_EQ(c, 'b');
  EXPECT_TRUE(Eof(r));
  Close(r);
  WriteRecord(w, "c");
  Close(w);
  EXPECT_EQ(th::ReadFile(d.c / "OLD.DAT"), "abc");

  // Made anew and closed with nothing written: empty.
  Assign(w, "C:\\OLD.DAT");
  Rewrite(w, 1);
  Close(w);
  EXPECT_EQ(th::ReadFile(d.c / "OLD.DAT"), "");

  // A text file rewritten shorter, as the report is each run.
  th::WriteFile(d.c / "REPORT.TXT", std::string(5000, 'y'));
  th::ChangedOutside();
  DosFile t;
  Assign(t, "C:\\REPORT.TXT");
  RewriteText(t);
  WriteText(t, "first line\r\n");
  Close(t);
  EXPECT_EQ(th::ReadFile(d.c / "REPORT.TXT"), "first line\r\n");
}

// Records appended in a run show in a search at once, and the file keeps
// no room beyond its end once closed.
TEST(DosFilesTest, AppendedRecordsShowInASearchAndLeaveNoRoomBehind) {
  Drives d;
  const std::string rec(19, 'r');
  DosFile w;
  Assign(w, "C:\\RECS.DAT");
  Rewrite(w, 19);
  for (int i = 0; i < 200; ++i) WriteRecord(w, rec.data());
  SearchRec found;
  ASSERT_EQ(FindFirst("C:\\RECS.DAT", kAttrAny, found), 0);
  EXPECT_EQ(static_cast<int32_t>(found.size), 3800);
  FindClose(found);
  EXPECT_EQ(fs::file_size(d.c / "RECS.DAT"), 3800u);
  for (int i = 0; i < 200; ++i) WriteRecord(w, rec.data());
  Close(w);
  struct stat st;
  ASSERT_EQ(stat((d.c / "RECS.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7600);
  EXPECT_LE(st.st_blocks * 512, 8192);
}

// A file closed and opened again at the next run is the entry as it is
// then, whatever happened to it in between.
TEST(DosFilesTest, AFileOpenedAgainIsTheEntryAsItNowIs) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    int16_t code;
    const char* content;
  };
  const Case cases[] = {
      {"left alone", [](const fs::path&) {}, 0, "old!"},
      {"changed in place", [](const fs::path& p) { th::WriteFile(p, "new!"); }, 0, "new!"},
      {"replaced",
       [](const fs::path& p) {
         th::WriteFile(p.parent_path() / "OTHER", "oth!");
         fs::rename(p.parent_path() / "OTHER", p);
       },
       0, "oth!"},
      {"made read-only",
       [](const fs::path& p) { fs::permissions(p, fs::perms::owner_write, fs::perm_options::remove); },
       5, nullptr},
      {"removed", [](const fs::path& p) { fs::remove(p); }, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drives d;
    const fs::path host = d.c / "DB.DAT";
    th::WriteFile(host, "old!");
    DosFile f;
    Assign(f, "C:\\DB.DAT");
    SetFileMode(2);
    Reset(f, 1);
    Close(f);
    c.change(host);
    th::ChangedOutside();  // as at the next run
    Reset(f, 1, Io::Fetch);
    ASSERT_EQ(IoResult(), c.code);
    if (!c.content) continue;
    char got[4] = {};
    uint16_t n = 0;
    BlockRead(f, got, 4, &n);
    Close(f);
    EXPECT_EQ(std::string(got, n), c.content);
  }
}

// ---- attributes -------------------------------------------------------------------

TEST(DosAttrTest, AttributesLiveInTheWriteBitAndTheExtendedAttribute) {
  Drives d;
  th::WriteFile(d.c / "MASTER.OCH", "m");
  fs::create_directories(d.c / "DIR");
  DosFile f;
  Assign(f, "C:\\master.och");
  EXPECT_EQ(GetFAttr(f), kAttrArchive);  // no extended attribute yet
  if (!UserXattrsWork(d.c)) {
    // Only the read-only bit can be kept; setting the others is no failure.
    SetFAttr(f, 0x23);
    EXPECT_EQ(GetFAttr(f), kAttrReadOnly | kAttrArchive);
    SetFAttr(f, kAttrArchive);
    EXPECT_EQ(GetFAttr(f), kAttrArchive);
    return;
  }
  SetFAttr(f, 0x23);
  EXPECT_EQ(Xattr(d.c / "MASTER.OCH"), "0x23");
  EXPECT_EQ(Mode(d.c / "MASTER.OCH") & 0222, 0u);
  EXPECT_EQ(GetFAttr(f), 0x23);
  EXPECT_EQ(Search("C:\\MASTER.OCH", kAttrAny), (std::vector<Found>{{"MASTER.OCH", 0x23, 1}}));
  // A read-only open still works.
  SetFileMode(0);
  Reset(f, 1);
  Close(f);

  SetFAttr(f, kAttrArchive);
  EXPECT_EQ(Xattr(d.c / "MASTER.OCH"), "0x20");
  EXPECT_NE(Mode(d.c / "MASTER.OCH") & 0200, 0u);
  EXPECT_EQ(GetFAttr(f), kAttrArchive);

  // The forms Samba writes: with a NUL, without the archive bit.
  SetXattr(d.c / "MASTER.OCH", std::string("0x6\0", 4));
  EXPECT_EQ(GetFAttr(f), kAttrHidden | kAttrSystem);
  SetXattr(d.c / "MASTER.OCH", "garbage");
  EXPECT_EQ(GetFAttr(f), kAttrArchive);

  Assign(f, "C:\\DIR");
  EXPECT_EQ(GetFAttr(f), kAttrDirectory);
  SetFAttr(f, kAttrHidden);
  EXPECT_EQ(Xattr(d.c / "DIR"), "0x12");
  EXPECT_EQ(GetFAttr(f), kAttrDirectory | kAttrHidden);
  EXPECT_NE(Mode(d.c / "DIR") & 0200, 0u);  // the host folder stays writable

  for (uint8_t bad : {kAttrDirectory, kAttrVolume}) {
    SetFAttr(f, bad, Io::Fetch);
    EXPECT_EQ(IoResult(), dos_error::kAccessDenied);
  }
  Assign(f, "C:\\NONE");
  SetFAttr(f, kAttrArchive, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kFileNotFound);
}

// ---- the DOS rules -------------------------------------------------------------------

TEST(DosFilesTest, ReadOnlyFilesAndFoldersRefuseWriting) {
  // Holds for root too: the layer checks the write bit itself.
  Drives d;
  th::WriteFile(d.c / "RO.DAT", "keep");
  fs::permissions(d.c / "RO.DAT", fs::perms::owner_read);
  fs::create_directories(d.c / "DIR");
  const struct {
    const char* what;
    std::function<void(DosFile&)> op;
  } ops[] = {
      {"Reset mode 2", [](DosFile& f) { SetFileMode(2); Reset(f, 1, Io::Fetch); }},
      {"Reset mode 1", [](DosFile& f) { SetFileMode(1); Reset(f, 1, Io::Fetch); }},
      {"Rewrite", [](DosFile& f) { Rewrite(f, 1, Io::Fetch); }},
      {"RewriteText", [](DosFile& f) { RewriteText(f, Io::Fetch); }},
      {"AppendText", [](DosFile& f) { AppendText(f, Io::Fetch); }},
      {"Erase", [](DosFile& f) { Erase(f, Io::Fetch); }},
  };
  for (const char* name : {"C:\\RO.DAT", "C:\\DIR"}) {
    for (const auto& op : ops) {
      DosFile f;
      Assign(f, name);
      op.op(f);
      EXPECT_EQ(IoResult(), dos_error::kAccessDenied) << name << " " << op.what;
      EXPECT_FALSE(f.is_open);
    }
  }
  EXPECT_EQ(th::ReadFile(d.c / "RO.DAT"), "keep");
  EXPECT_TRUE(fs::is_directory(d.c / "DIR"));
  DosFile f;
  Assign(f, "C:\\DIR");
  SetFileMode(0);
  Reset(f, 1, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kAccessDenied);  // a folder is no file
  ResetText(f, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kAccessDenied);
  Assign(f, "C:\\RO.DAT");
  Reset(f, 1);
  char c = 0;
  ReadRecord(f, &c);
  EXPECT_EQ(c, 'k');
  WriteRecord(f, &c, Io::Fetch);  // opened for reading only
  EXPECT_EQ(IoResult(), dos_error::kAccessDenied);
}

TEST(DosFilesTest, AWriteProtectedDriveRefusesEveryChange) {
  Drives d;
  th::WriteFile(d.a / "DATA.DAT", "abc");
  th::WriteFile(d.a / "LOG.TXT", "line\r\n");
  SetDriveWriteProtected('a', true);
  DosFile f;
  Assign(f, "A:\\NEW.DAT");
  Rewrite(f, 1, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kWriteProtected);
  EXPECT_FALSE(fs::exists(d.a / "NEW.DAT"));
  RewriteText(f, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kWriteProtected);
  Assign(f, "A:\\NODIR\\NEW.DAT");
  Rewrite(f, 1, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kPathNotFound);  // the path is looked at first

  Assign(f, "A:\\DATA.DAT");
  Erase(f, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kWriteProtected);
  SetFAttr(f, 0x23, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kWriteProtected);
  EXPECT_EQ(Xattr(d.a / "DATA.DAT"), "(none)");
  // Opening for reading and writing works; reading works, writing does not.
  SetFileMode(2);
  Reset(f, 1);
  char c = 0;
  ReadRecord(f, &c);
  EXPECT_EQ(c, 'a');
  WriteRecord(f, "z", Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kWriteProtected);
  // The protection taken off while the file is open.
  SetDriveWriteProtected('A', false);
  WriteRecord(f, "z");
  Close(f);
  EXPECT_EQ(th::ReadFile(d.a / "DATA.DAT"), "azc");

  Assign(f, "A:\\LOG.TXT");
  AppendText(f);
  SetDriveWriteProtected('A', true);
  WriteTextLine(f, "more", Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kWriteProtected);
  Close(f);
  EXPECT_EQ(th::ReadFile(d.a / "LOG.TXT"), "line\r\n");

  // Taking the diskette out under an open file.
  SetDriveWriteProtected('A', false);
  Reset(f, 1);
  SetDriveInserted('A', false);
  ReadRecord(f, &c, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kDriveNotReady);
}

// ---- record files -----------------------------------------------------------------

TEST(DosFilesTest, RecordFilesCountInRecords) {
  Drives d;
  DosFile db;
  Assign(db, "C:\\kvarde.chk");
  Rewrite(db, 19);
  EXPECT_EQ(FileSize(db), 0);
  EXPECT_TRUE(Eof(db));
  char rec[19];
  for (char ch : {'a', 'b', 'c'}) {
    std::memset(rec, ch, sizeof rec);
    WriteRecord(db, rec);
  }
  EXPECT_EQ(FileSize(db), 3);
  EXPECT_EQ(FilePos(db), 3);
  Seek(db, 1);
  ReadRecord(db, rec);
  EXPECT_EQ(rec[0], 'b');
  EXPECT_EQ(FilePos(db), 2);
  EXPECT_FALSE(Eof(db));
  // Rewriting the record just read keeps the size.
  Seek(db, FilePos(db) - 1);
  std::memset(rec, 'B', sizeof rec);
  WriteRecord(db, rec);
  ReadRecord(db, rec);
  EXPECT_EQ(rec[0], 'c');
  EXPECT_TRUE(Eof(db));
  std::memset(rec, '?', sizeof rec);
  ReadRecord(db, rec, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kReadPastEnd);
  EXPECT_EQ(rec[0], '?');  // untouched
  EXPECT_EQ(FileSize(db), 3);
  Close(db);
  EXPECT_EQ(th::ReadFile(d.c / "kvarde.chk"),
            std::string(19, 'a') + std::string(19, 'B') + std::string(19, 'c'));
  EXPECT_TRUE(fs::exists(d.c / "kvarde.chk"));  // spelled as created

  // A trailing part of a record does not count.
  th::WriteFile(d.c / "PART.DAT", std::string(19 * 2 + 5, 'p'));
  th::ChangedOutside();
  Assign(db, "C:\\PART.DAT");
  SetFileMode(0);
  Reset(db, 19);
  EXPECT_EQ(FileSize(db), 2);
  Seek(db, 2);
  EXPECT_TRUE(Eof(db));
  std::memset(rec, '?', sizeof rec);
  ReadRecord(db, rec, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kReadPastEnd);
  EXPECT_EQ(rec[0], '?');
  Close(db);
}

TEST(DosFilesTest, BlockReadReportsWhatArrived) {
  Drives d;
  std::string bytes;
  for (int i = 0; i < 2500; ++i) bytes += static_cast<char>(i * 7);
  th::WriteFile(d.c / "PROG.EXE", bytes);
  th::WriteFile(d.c / "SMALL.COM", "\xFF\x01\x02");
  th::WriteFile(d.c / "EMPTY.COM", "");
  const struct {
    const char* name;
    uint16_t delivered;
    int32_t size;
  } cases[] = {{"C:\\PROG.EXE", 2000, 2500}, {"C:\\SMALL.COM", 3, 3}, {"C:\\EMPTY.COM", 0, 0}};
  for (const auto& c : cases) {
    DosFile f;
    Assign(f, c.name);
    SetFileMode(0);
    Reset(f, 1);
    uint8_t buffer[2000];
    uint16_t delivered = 9999;
    BlockRead(f, buffer, 2000, &delivered);
    EXPECT_EQ(delivered, c.delivered) << c.name;
    EXPECT_EQ(FileSize(f), c.size) << c.name;
    EXPECT_EQ(std::memcmp(buffer, th::ReadFile(d.c / (c.name + 3)).data(), delivered), 0);
    Close(f);
  }
  // Without a count a short read is a failure.
  DosFile f;
  Assign(f, "C:\\SMALL.COM");
  Reset(f, 1);
  uint8_t buffer[10];
  BlockRead(f, buffer, 10, nullptr, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kReadPastEnd);
  // A file of larger records reads whole records only.
  Reset(f, 2);
  uint16_t delivered = 0;
  BlockRead(f, buffer, 5, &delivered);
  EXPECT_EQ(delivered, 1);
  Close(f);
}

TEST(DosFilesTest, TwoHandlesOnOneFileAgree) {
  Drives d;
  DosFile writer, reader;
  Assign(writer, "C:\\SHARED.DAT");
  Rewrite(writer, 4);
  WriteRecord(writer, "one.");
  Assign(reader, "C:\\SHARED.DAT");
  SetFileMode(0);
  Reset(reader, 4);
  char rec[4];
  ReadRecord(reader, rec);  // fills the reader's read-ahead
  EXPECT_TRUE(Eof(reader));
  WriteRecord(writer, "two.");
  Seek(writer, 0);
  WriteRecord(writer, "ONE.");
  EXPECT_EQ(FileSize(reader), 2);
  EXPECT_FALSE(Eof(reader));
  ReadRecord(reader, rec);
  EXPECT_EQ(std::string(rec, 4), "two.");
  Seek(reader, 0);
  ReadRecord(reader, rec);
  EXPECT_EQ(std::string(rec, 4), "ONE.");
  Close(reader);
  Close(writer);
}

// One file variable opening file after file in the same slot: each opening
// sees only its own file, whatever the one before it was (gathered and
// kept open, read-only, the program's own), and each file kept open after
// its close is kept under its own name.
TEST(DosFilesTest, EachOpeningInASlotSeesOnlyItsOwnFile) {
  Drives d;
  th::WriteFile(d.c / "LONG.DAT", std::string(5000, 'l'));
  th::WriteFile(d.c / "B.DAT", "old bytes");
  DosFile f;
  Assign(f, "C:\\A.DAT");
  Rewrite(f, 1);
  WriteRecord(f, "a");
  WriteRecord(f, "A");
  Close(f);
  Assign(f, "C:\\LONG.DAT");
  SetFileMode(0);
  Reset(f, 1);
  EXPECT_EQ(FileSize(f), 5000);
  char c = 0;
  Seek(f, 4999);
  ReadRecord(f, &c);
  EXPECT_EQ(c, 'l');
  Close(f);
  AssignProgramFile(f);
  Reset(f, 1);
  EXPECT_GT(FileSize(f), 0);
  Close(f);
  SetFileMode(2);
  Assign(f, "C:\\B.DAT");
  Rewrite(f, 1);
  EXPECT_EQ(FileSize(f), 0);
  WriteRecord(f, "b");
  Close(f);
  Assign(f, "C:\\A.DAT");
  Reset(f, 1);
  EXPECT_EQ(FileSize(f), 2);
  Seek(f, 2);
  WriteRecord(f, "!");
  Close(f);
  Assign(f, "C:\\B.DAT");
  Reset(f, 1);
  EXPECT_EQ(FileSize(f), 1);
  ReadRecord(f, &c);
  EXPECT_EQ(c, 'b');
  Close(f);
  EXPECT_EQ(IoResult(), 0);
  EXPECT_EQ(th::ReadFile(d.c / "A.DAT"), "aA!");
  EXPECT_EQ(th::ReadFile(d.c / "B.DAT"), "b");
  EXPECT_EQ(th::ReadFile(d.c / "LONG.DAT"), std::string(5000, 'l'));
}

// Records gathered for two files: opening one of them puts its records on
// the host, and the other's still show wherever they are looked at.
TEST(DosFilesTest, RecordsGatheredForTwoFilesBothShow) {
  Drives d;
  DosFile a, b, r;
  Assign(a, "C:\\A.DAT");
  Rewrite(a, 1);
  WriteRecord(a, "a");
  Assign(b, "C:\\B.DAT");
  Rewrite(b, 1);
  WriteRecord(b, "b");
  SetFileMode(0);
  for (const char* name : {"C:\\A.DAT", "C:\\B.DAT"}) {
    Assign(r, name);
    Reset(r, 1);
    EXPECT_EQ(FileSize(r), 1) << name;
    Close(r);
  }
  SetFileMode(2);
  Close(a);
  Close(b);
  EXPECT_EQ(th::ReadFile(d.c / "B.DAT"), "b");
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(DosFilesTest, OpensAndClosesLeaveNoDescriptorsBehind) {
  Drives d;
  fs::create_directories(d.c / "DIR");
  th::WriteFile(d.c / "DIR" / "A.EXE", "a");
  th::WriteFile(d.c / "DIR" / "B.EXE", "b");
  auto round = [&](int i) {
    DosFile f;
    const std::string name = "C:\\DIR\\N" + std::to_string(i % 7) + ".DAT";
    Assign(f, name);
    Rewrite(f, 1);  // a new file, then the same name again
    Close(f);
    Rewrite(f, 1);
    Close(f);
    SetFileMode(2);
    Reset(f, 1);
    Close(f);
    AppendText(f);
    Close(f);
    SearchRec rec;
    for (int r = FindFirst("C:\\DIR\\*.EXE", kAttrAny, rec); r == 0; r = FindNext(rec)) {
      Assign(f, "C:\\DIR\\" + rec.name);
      SetFileMode(0);
      Reset(f, 1);
      Close(f);
    }
    if (i % 2) {
      Assign(f, name);
      Erase(f);
    }
  };
  for (int i = 0; i < 10; ++i) round(i);
  const size_t settled = OpenDescriptors();
  for (int i = 10; i < 200; ++i) round(i);
  EXPECT_EQ(OpenDescriptors(), settled);
}

TEST(DosFilesTest, OperationsOnAClosedFileGive103) {
  Drives d;
  th::WriteFile(d.c / "X.TXT", "x");
  char buffer[4];
  uint16_t delivered;
  const struct {
    const char* what;
    std::function<void(DosFile&)> op;
  } ops[] = {
      {"Close", [](DosFile& f) { Close(f, Io::Fetch); }},
      {"Seek", [](DosFile& f) { Seek(f, 0, Io::Fetch); }},
      {"FilePos", [](DosFile& f) { FilePos(f, Io::Fetch); }},
      {"FileSize", [](DosFile& f) { FileSize(f, Io::Fetch); }},
      {"Eof", [](DosFile& f) { Eof(f, Io::Fetch); }},
      {"BlockRead", [&](DosFile& f) { BlockRead(f, buffer, 1, &delivered, Io::Fetch); }},
      {"BlockWrite", [&](DosFile& f) { BlockWrite(f, buffer, 1, Io::Fetch); }},
      {"ReadRecord", [&](DosFile& f) { ReadRecord(f, buffer, Io::Fetch); }},
      {"WriteRecord", [&](DosFile& f) { WriteRecord(f, buffer, Io::Fetch); }},
      {"ReadTextLine", [](DosFile& f) { ReadTextLine(f, Io::Fetch); }},
      {"WriteText", [](DosFile& f) { WriteText(f, "x", Io::Fetch); }},
  };
  for (const auto& op : ops) {
    DosFile never;
    Assign(never, "C:\\X.TXT");
    op.op(never);
    EXPECT_EQ(IoResult(), dos_error::kFileNotOpen) << op.what << " never opened";
    DosFile closed;
    Assign(closed, "C:\\X.TXT");
    SetFileMode(0);
    Reset(closed, 1);
    Close(closed);
    op.op(closed);
    EXPECT_EQ(IoResult(), dos_error::kFileNotOpen) << op.what << " closed";
  }
}

// ---- text files ---------------------------------------------------------------------

TEST(DosFilesTest, TextFilesHoldExactlyTheBytesWritten) {
  Drives d;
  DosFile f;
  Assign(f, "C:\\konsouc.txt");
  RewriteText(f);
  WriteTextLine(f, "03.01. 1995");
  WriteTextLine(f, "");
  WriteText(f, "jmeno");
  WriteText(f, "  +12");
  WriteTextLine(f, std::string(79, '\xB2'));
  EXPECT_EQ(th::ReadFile(d.c / "konsouc.txt"), "");  // still buffered
  Close(f);
  const std::string expected =
      "03.01. 1995\r\n\r\njmeno  +12" + std::string(79, '\xB2') + "\r\n";
  EXPECT_EQ(th::ReadFile(d.c / "konsouc.txt"), expected);
  AppendText(f);
  WriteTextLine(f, "C:\\DOS\\X.EXE  +1");
  Close(f);
  EXPECT_EQ(th::ReadFile(d.c / "konsouc.txt"), expected + "C:\\DOS\\X.EXE  +1\r\n");

  // Lines end with CR LF or LF; the last may have no end; past the end a
  // line is empty and no failure.
  const std::string longline(5000, 'L');
  th::WriteFile(d.c / "IN.TXT", "dos\r\nunix\n\ncr\rinside\r\n" + longline + "\nlast");
  th::ChangedOutside();
  Assign(f, "C:\\IN.TXT");
  ResetText(f);
  for (const std::string& want :
       {std::string("dos"), std::string("unix"), std::string(), std::string("cr\rinside"),
        longline, std::string("last")}) {
    EXPECT_FALSE(Eof(f));
    EXPECT_EQ(ReadTextLine(f), want);
  }
  EXPECT_TRUE(Eof(f));
  EXPECT_EQ(ReadTextLine(f), "");
  EXPECT_EQ(IoResult(), 0);
  WriteText(f, "x", Io::Fetch);
  EXPECT_EQ(IoResult(), 105);  // open for reading
  Close(f);
  Assign(f, "C:\\OUT.TXT");
  RewriteText(f);
  ReadTextLine(f, Io::Fetch);
  EXPECT_EQ(IoResult(), 104);  // open for writing
  Close(f);
  Assign(f, "C:\\NONE.TXT");
  AppendText(f, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kFileNotFound);
}

TEST(DosFilesTest, TheEndOfTheProgramFlushesOpenTextFiles) {
  Drives d;
  DosFile f;
  Assign(f, "C:\\REPORT.TXT");
  RewriteText(f);
  WriteTextLine(f, "pending line");
  CloseAllFiles();
  EXPECT_EQ(th::ReadFile(d.c / "REPORT.TXT"), "pending line\r\n");
}

// Before every key wait the lines written so far are on the host. A
// write-out that the drive refuses ends nothing there: its result is the
// file's at its next write or its close, as DOS would have met it.
TEST(DosFilesTest, TextReachesTheHostBeforeAKeyWait) {
  Drives d;
  DosFile f;
  Assign(f, "C:\\REPORT.TXT");
  RewriteText(f);
  WriteTextLine(f, "03.01. 1995");
  WriteText(f, "D:\\LONG.EXE");
  FlushBeforeKeyWait();
  EXPECT_EQ(th::ReadFile(d.c / "REPORT.TXT"), "03.01. 1995\r\nD:\\LONG.EXE");
  WriteTextLine(f, "  0");
  Close(f);
  EXPECT_EQ(th::ReadFile(d.c / "REPORT.TXT"), "03.01. 1995\r\nD:\\LONG.EXE  0\r\n");

  struct Case {
    const char* what;
    bool at_close;
  } cases[] = {{"the next write", false}, {"the close", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Assign(f, "A:\\OUT.TXT");
    RewriteText(f);
    WriteTextLine(f, "lost");
    SetDriveWriteProtected('A', true);
    FlushBeforeKeyWait();  // no runtime error here
    SetDriveWriteProtected('A', false);
    if (c.at_close) {
      Close(f, Io::Fetch);
      EXPECT_EQ(IoResult(), dos_error::kWriteProtected);
    } else {
      WriteTextLine(f, "refused", Io::Fetch);
      EXPECT_EQ(IoResult(), dos_error::kWriteProtected);
      WriteTextLine(f, "kept");
      Close(f, Io::Fetch);
      EXPECT_EQ(IoResult(), 0);
    }
    EXPECT_EQ(th::ReadFile(d.a / "OUT.TXT"), c.at_close ? "" : "kept\r\n");
  }
}

TEST(DosFilesTest, TheProgramsOwnFileIsReadOnly) {
  Drives d;
  DosFile self;
  AssignProgramFile(self);
  EXPECT_EQ(self.name, fs::read_symlink("/proc/self/exe").string());
  SetFileMode(2);
  Reset(self, 1);
  uint8_t header[32];
  uint16_t delivered = 0;
  BlockRead(self, header, 32, &delivered);
  EXPECT_EQ(delivered, 32);
  EXPECT_EQ(std::memcmp(header, "\x7F" "ELF", 4), 0);
  EXPECT_EQ(FileSize(self), static_cast<int32_t>(fs::file_size("/proc/self/exe")));
  WriteRecord(self, header, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kAccessDenied);
  Close(self);
  for (auto op : {+[](DosFile& f) { Rewrite(f, 1, Io::Fetch); },
                  +[](DosFile& f) { Erase(f, Io::Fetch); },
                  +[](DosFile& f) { SetFAttr(f, 0x23, Io::Fetch); }}) {
    op(self);
    EXPECT_EQ(IoResult(), dos_error::kAccessDenied);
  }
}

// ---- the pending I/O result ----------------------------------------------------------

TEST(DosIoResultTest, APendingResultBlocksFetchesAndEndsChecks) {
  Drives d;
  DosFile missing, other;
  Assign(missing, "C:\\NONE.DAT");
  Assign(other, "C:\\NEW.DAT");
  SetFileMode(0);
  Reset(missing, 1, Io::Fetch);
  // While 2 is pending, fetching operations do nothing at all.
  Rewrite(other, 1, Io::Fetch);
  EXPECT_FALSE(other.is_open);
  EXPECT_FALSE(fs::exists(d.c / "NEW.DAT"));
  EXPECT_EQ(IoResult(), dos_error::kFileNotFound);
  EXPECT_EQ(IoResult(), 0);  // fetching cleared it
  Rewrite(other, 1, Io::Fetch);
  EXPECT_EQ(IoResult(), 0);
  EXPECT_TRUE(fs::exists(d.c / "NEW.DAT"));
  Close(other);

  // A checked operation with a result pending ends the program with it,
  // and the report names the failure that is pending.
  Reset(missing, 1, Io::Fetch);
  testing::internal::CaptureStderr();
  EXPECT_EQ(EndCode([&] { Close(other); }), dos_error::kFileNotFound);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kvardelo: runtime error 2: Reset C:\\NONE.DAT (" +
                     (d.c / "NONE.DAT").string() + ")"),
            std::string::npos)
      << err;
  EXPECT_EQ(IoResult(), 0);
  // A checked failure ends it at once.
  EXPECT_EQ(EndCode([&] { Reset(missing, 1); }), dos_error::kFileNotFound);
  EXPECT_EQ(EndCode([&] { FileSize(missing); }), dos_error::kFileNotOpen);
  SetDriveInserted('A', false);
  EXPECT_EQ(EndCode([] { ChDir("A:\\"); }), dos_error::kDriveNotReady);
  EXPECT_EQ(IoResult(), 0);

  // A report names the file now open, also where the slot of a file closed
  // at the end is taken again by another drive's file or by the program's
  // own.
  SetDriveInserted('A', true);
  th::WriteFile(d.a / "DISK.DAT", "a");
  DosFile self, disk;
  Assign(disk, "A:\\DISK.DAT");
  AssignProgramFile(self);
  SetFileMode(0);
  const struct {
    DosFile* file;
    std::string report;
  } cases[] = {
      {&disk, "runtime error 5: BlockWrite A:\\DISK.DAT (" + (d.a / "DISK.DAT").string() + ")"},
      {&self, "runtime error 5: Write " + self.name + " (" + self.name + ")"},
      {&other, "runtime error 5: BlockWrite C:\\NEW.DAT (" + (d.c / "NEW.DAT").string() + ")"},
  };
  for (const auto& c : cases) {
    Reset(*c.file, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(EndCode([&] {
                if (c.file == &self) WriteRecord(self, "x");
                else BlockWrite(*c.file, "x", 1);
              }),
              dos_error::kAccessDenied);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
  }
  SetFileMode(2);
}

}  // namespace
