// The DOS layer over its host-folder drive: renaming, folders, links back
// to a folder on the way, a write cut short by the file size limit, and the
// reset to the state at start.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos/dos_start.h"
#include "tests/support/dos_drives.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

using Drives = th::DosDrives;

// Every name below folder, as a recursive walk of searches meets it; the
// walk stops at depth 50 so that a loop shows as a failure, not a hang.
void Walk(const std::string& folder, int depth, std::vector<std::string>& seen) {
  ASSERT_LT(depth, 50) << folder;
  SearchRec rec;
  for (int r = FindFirst(folder + "\\*.*", kAttrAny, rec); r == 0; r = FindNext(rec)) {
    if (rec.name == "." || rec.name == "..") continue;
    seen.push_back(folder + "\\" + rec.name);
    if (rec.attr == kAttrDirectory) Walk(folder + "\\" + rec.name, depth + 1, seen);
  }
}

// A search meets the entries in ascending byte order of their DOS names,
// whatever the host returns: names that are prefixes of others, a dot
// against letters and digits, full 8.3 lengths. Without aliases the names
// are exactly the host names upper-cased; with one the order still holds.
// A large folder is sorted as a small one is.
TEST(DosSearchOrderTest, EntriesComeInAscendingOrderOfTheirDosNames) {
  std::vector<std::string> few = {
      "ab",       "A",           "A.B",         "A.BC",  "A~1",      "ABCDEFGH",
      "ABCDEFGH.XY", "ABCDEFGH.XYZ", "ABCDEFG~.1", "B0",  "B.0",      "_X",
      "1",        "Z.Z",         "ZZZZZZZZ.ZZZ", "!A",   "abcdefgi.Xy"};
  std::vector<std::string> many = few;
  for (int i = 0; i < 300; ++i)
    many.push_back((i % 2 ? "f" : "F") + std::to_string(i * 7919 % 1000) + (i % 3 ? ".c" : ""));
  for (const auto& [names, alias] : {std::pair{few, false}, std::pair{few, true},
                                     std::pair{many, false}, std::pair{many, true}}) {
    Drives d;
    for (const std::string& n : names) th::WriteFile(d.c / n, n);
    if (alias) th::WriteFile(d.c / "a long name.text", "long");
    std::vector<std::string> seen;
    Walk("C:", 0, seen);
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(seen, sorted) << "alias " << alias;
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    ASSERT_EQ(seen.size(), names.size() + (alias ? 1 : 0));
    if (!alias) {
      std::vector<std::string> expected;
      for (std::string n : names) {
        for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        expected.push_back("C:\\" + n);
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(seen, expected);
    }
  }
}

TEST(DosRenameTest, GivesTheFileItsNewNameOrTheDosResult) {
  Drives d;
  th::WriteFile(d.c / "OLD.DAT", "old");
  th::WriteFile(d.c / "TAKEN.DAT", "taken");
  fs::create_directories(d.c / "DIR");
  const struct {
    const char* from;
    const char* to;
    int16_t code;
  } cases[] = {
      {"C:\\NONE.DAT", "C:\\NEW.DAT", 2},
      {"C:\\NODIR\\OLD.DAT", "C:\\NEW.DAT", 3},
      {"C:\\OLD.DAT", "C:\\NODIR\\NEW.DAT", 3},
      {"C:\\OLD.DAT", "C:\\TAKEN.DAT", 5},
      {"C:\\OLD.DAT", "C:\\taken.dat", 5},
      {"C:\\OLD.DAT", "C:\\DIR", 5},
      {"C:\\DIR", "C:\\DIR2", 5},
      {"C:\\OLD.DAT", "A:\\NEW.DAT", 17},
  };
  for (const auto& c : cases) {
    DosFile f;
    Assign(f, c.from);
    Rename(f, c.to, Io::Fetch);
    EXPECT_EQ(IoResult(), c.code) << c.from << " -> " << c.to;
    EXPECT_EQ(f.name, c.from);
  }
  EXPECT_EQ(th::ReadFile(d.c / "OLD.DAT"), "old");
  EXPECT_EQ(th::ReadFile(d.c / "TAKEN.DAT"), "taken");
  EXPECT_FALSE(fs::exists(d.a / "NEW.DAT"));  // nothing crossed to the other drive

  DosFile f;
  Assign(f, "c:\\old.dat");
  Rename(f, "C:\\DIR\\New.Dat");
  EXPECT_EQ(f.name, "C:\\DIR\\New.Dat");
  EXPECT_FALSE(fs::exists(d.c / "OLD.DAT"));
  EXPECT_EQ(th::ReadFile(d.c / "DIR" / "New.Dat"), "old");  // spelled as given
  SetFileMode(0);
  Reset(f, 1);  // the variable names the file under its new name
  Rename(f, "C:\\DIR\\OPEN.DAT", Io::Fetch);  // an open file keeps its name
  EXPECT_EQ(IoResult(), dos_error::kAccessDenied);
  Close(f);
  EXPECT_TRUE(fs::exists(d.c / "DIR" / "New.Dat"));

  th::WriteFile(d.a / "X.DAT", "x");
  SetDriveWriteProtected('A', true);
  Assign(f, "A:\\X.DAT");
  Rename(f, "A:\\Y.DAT", Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kWriteProtected);
  EXPECT_EQ(f.name, "A:\\X.DAT");
  EXPECT_TRUE(fs::exists(d.a / "X.DAT"));
}

// On a write-protected drive a change is refused with 150 only after the
// path and the entry have been looked at.
TEST(DosProtectedTest, ThePathAndTheEntryAreLookedAtFirst) {
  Drives d;
  th::WriteFile(d.a / "RO.DAT", "r");
  fs::permissions(d.a / "RO.DAT", fs::perms::owner_read);
  th::WriteFile(d.a / "RW.DAT", "w");
  fs::create_directories(d.a / "DIR");
  SetDriveWriteProtected('A', true);
  const struct {
    const char* name;
    int16_t rewrite, erase, set_attr;
  } cases[] = {
      {"A:\\RO.DAT", 5, 5, 150},  {"A:\\RW.DAT", 150, 150, 150},
      {"A:\\DIR", 5, 5, 150},     {"A:\\NEW.DAT", 150, 2, 2},
      {"A:\\N*.DAT", 3, 2, 2},    {"A:\\NODIR\\X.DAT", 3, 3, 3},
  };
  for (const auto& c : cases) {
    DosFile f;
    Assign(f, c.name);
    Rewrite(f, 1, Io::Fetch);
    EXPECT_EQ(IoResult(), c.rewrite) << c.name;
    Erase(f, Io::Fetch);
    EXPECT_EQ(IoResult(), c.erase) << c.name;
    SetFAttr(f, kAttrArchive, Io::Fetch);
    EXPECT_EQ(IoResult(), c.set_attr) << c.name;
  }
  EXPECT_EQ(th::ReadFile(d.a / "RW.DAT"), "w");
  EXPECT_FALSE(fs::exists(d.a / "NEW.DAT"));
}

TEST(DosFoldersTest, MakeAndRemove) {
  Drives d;
  th::WriteFile(d.c / "FILE.TXT", "x");
  const struct {
    const char* what;
    std::function<void()> op;
    int16_t code;
  } cases[] = {
      {"make", [] { MkDir("C:\\NEW", Io::Fetch); }, 0},
      {"make again", [] { MkDir("C:\\new", Io::Fetch); }, 5},
      {"make over a file", [] { MkDir("C:\\FILE.TXT", Io::Fetch); }, 5},
      {"make below nothing", [] { MkDir("C:\\NONE\\SUB", Io::Fetch); }, 3},
      {"make inside", [] { MkDir("C:\\NEW\\SUB", Io::Fetch); }, 0},
      {"remove a full one", [] { RmDir("C:\\NEW", Io::Fetch); }, 5},
      {"remove a file", [] { RmDir("C:\\FILE.TXT", Io::Fetch); }, 5},
      {"remove nothing", [] { RmDir("C:\\NONE", Io::Fetch); }, 3},
      {"remove the root", [] { RmDir("C:\\", Io::Fetch); }, 5},
      {"remove inside", [] { RmDir("C:\\NEW\\SUB", Io::Fetch); }, 0},
      {"remove", [] { RmDir("C:\\NEW", Io::Fetch); }, 0},
  };
  for (const auto& c : cases) {
    c.op();
    EXPECT_EQ(IoResult(), c.code) << c.what;
  }
  EXPECT_FALSE(fs::exists(d.c / "NEW"));
  SetDriveWriteProtected('C', true);
  MkDir("C:\\NEW", Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kWriteProtected);
  EXPECT_FALSE(fs::exists(d.c / "NEW"));
}

// A link back to a folder on the way is left out, so that a walk over the
// drive ends; a link to a folder beside it is a folder like any other.
TEST(DosLinksTest, AFolderOnTheWayIsNotEnteredAgain) {
  Drives d;
  fs::create_directories(d.c / "A" / "B");
  fs::create_directories(d.c / "SIDE");
  th::WriteFile(d.c / "A" / "B" / "X.EXE", "x");
  th::WriteFile(d.c / "SIDE" / "S.COM", "s");
  fs::create_directory_symlink("..", d.c / "A" / "B" / "UP");
  fs::create_directory_symlink(".", d.c / "A" / "SELF");
  fs::create_directory_symlink(d.c, d.c / "A" / "B" / "ROOT");
  fs::create_directory_symlink("../../SIDE", d.c / "A" / "B" / "TOSIDE");
  std::vector<std::string> seen;
  Walk("C:", 0, seen);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "C:\\A", "C:\\A\\B", "C:\\A\\B\\TOSIDE", "C:\\A\\B\\TOSIDE\\S.COM",
                      "C:\\A\\B\\X.EXE", "C:\\SIDE", "C:\\SIDE\\S.COM"}));
  DosFile f;
  Assign(f, "C:\\A\\B\\UP\\B\\X.EXE");
  SetFileMode(0);
  Reset(f, 1, Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kPathNotFound);
}

// Folders nested deep are reached level by level, and the folders held
// open on the way stay few.
TEST(DosLinksTest, ADeepTreeIsWalkedToTheBottom) {
  Drives d;
  constexpr int kDepth = 120;
  fs::path dir = d.c;
  std::string dos = "C:";
  for (int i = 0; i < kDepth; ++i) {
    dir /= "D";
    dos += "\\D";
  }
  fs::create_directories(dir);
  th::WriteFile(dir / "END.EXE", "end");
  std::vector<std::string> seen;
  SearchRec rec;
  std::string folder = "C:";
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(FindFirst(folder + "\\*.*", kAttrAny, rec), 0) << i;
    while (rec.name == "." || rec.name == "..") ASSERT_EQ(FindNext(rec), 0);
    ASSERT_EQ(rec.name, "D");
    FindClose(rec);
    folder += "\\D";
  }
  EXPECT_EQ(folder, dos);
  ChDir(dos);
  EXPECT_EQ(GetDir(0), dos);
  DosFile f;
  Assign(f, "END.EXE");
  SetFileMode(0);
  ResetText(f);
  EXPECT_EQ(ReadTextLine(f), "end");
  Close(f);
}

// Every file below folder, read as the checksum run reads it: a search
// per folder, left open while the folders below it are walked.
void ReadAll(const std::string& folder, std::vector<std::string>& read) {
  SearchRec rec;
  for (int r = FindFirst(folder + "\\*.*", kAttrAny, rec); r == 0; r = FindNext(rec)) {
    if (rec.name == "." || rec.name == "..") continue;
    const std::string path = folder + "\\" + rec.name;
    if (rec.attr == kAttrDirectory) {
      ReadAll(path, read);
      continue;
    }
    DosFile f;
    Assign(f, path);
    SetFileMode(0);
    ResetText(f);
    read.push_back(ReadTextLine(f));
    Close(f);
  }
}

// A chain of folders deeper than the descriptors a run may have open is
// walked to the bottom and back: the folders let go are opened again.
TEST(DosLinksTest, AChainDeeperThanTheDescriptorLimitIsWalked) {
  Drives d;
  constexpr int kDepth = 150;
  fs::path dir = d.c;
  for (int i = 0; i < kDepth; ++i) {
    dir /= "D";
    fs::create_directories(dir);
    th::WriteFile(dir / "A.EXE", "a" + std::to_string(i));
    th::WriteFile(dir / "Z.EXE", "z" + std::to_string(i));
  }
  // The limit as the next run starts with it: far fewer than the levels.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  const int next_free = dup(0);
  close(next_free);
  low.rlim_cur = static_cast<rlim_t>(next_free + 24);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  d.NextRun();
  std::vector<std::string> read;
  ReadAll("C:", read);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(read.size(), 2u * kDepth);
  // A.EXE before the folder below, Z.EXE after it: down and back up.
  for (int i = 0; i < kDepth; ++i) {
    EXPECT_EQ(read[static_cast<size_t>(i)], "a" + std::to_string(i));
    EXPECT_EQ(read[static_cast<size_t>(2 * kDepth - 1 - i)], "z" + std::to_string(i));
  }
}

// Appended records are gathered and reach the host before the program
// waits for a key and at close, with no room left reserved past them.
TEST(DosRecordsTest, GatheredRecordsReachTheHostBeforeAKeyWaitAndAtClose) {
  Drives d;
  const fs::path host = d.c / "RECS.DAT";
  const std::string record(19, 'r');
  DosFile f;
  Assign(f, "C:\\RECS.DAT");
  Rewrite(f, 19);
  for (int i = 0; i < 100; ++i) WriteRecord(f, record.data());
  EXPECT_EQ(fs::file_size(host), 0u);  // gathered: none written yet
  FlushBeforeKeyWait();
  EXPECT_EQ(fs::file_size(host), 1900u);
  for (int i = 0; i < 300; ++i) WriteRecord(f, record.data());
  EXPECT_EQ(FileSize(f), 400);
  Close(f);
  EXPECT_EQ(th::ReadFile(host), std::string(19 * 400, 'r'));
  struct stat st;
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  const int64_t block = st.st_blksize;
  EXPECT_LE(static_cast<int64_t>(st.st_blocks) * 512, (19 * 400 + block - 1) / block * block);
}

// A write that meets the file size limit is a full disk, and a record
// written in part is cut back: the file holds whole records only.
TEST(DosFilesLimitTest, ARecordCutShortIsTakenBack) {
  // A few records, and a run long enough to be written in one piece.
  for (const int records : {10, 100}) {
    SCOPED_TRACE(records);
    // The limit as the run starts with it.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(records * 100 + 50);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    Drives d;
    DosFile f;
    Assign(f, "C:\\BIG.DAT");
    Rewrite(f, 100);
    const std::string block(100, 'b');
    for (int i = 0; i < records; ++i) BlockWrite(f, block.data(), 1);
    BlockWrite(f, block.data(), 1, Io::Fetch);
    const int16_t code = IoResult();
    const int32_t size = FileSize(f);
    const int32_t pos = FilePos(f);
    Close(f);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(code, dos_error::kDiskFull);
    EXPECT_EQ(size, records);
    EXPECT_EQ(pos, records);
    EXPECT_EQ(fs::file_size(d.c / "BIG.DAT"), static_cast<uintmax_t>(records) * 100);
  }
}

// A full disk is 101 at the write that meets it, and the host holds every
// record written before it, whole: in a small file system whose room is
// counted while there is plenty and reserved file by file near the end.
TEST(DosFilesFullDiskTest, TheWriteThatMeetsAFullDiskIs101) {
  constexpr int64_t kRoom = 24 << 20;
  bool mounted = false;
  Drives d("C:\\", true, {}, [&](Drives& drives) {
    mounted = th::ToolShell("mount -t tmpfs -o size=" + std::to_string(kRoom) + " tmpfs " +
                        th::ShellQuote(drives.c.string())) == 0;
  });
  if (!mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  const std::string record(100, 'r');
  DosFile f;
  Assign(f, "C:\\FULL.DAT");
  Rewrite(f, 100);
  int32_t written = 0;
  int16_t code = 0;
  while (code == 0 && written <= kRoom / 100) {
    BlockWrite(f, record.data(), 1, Io::Fetch);
    code = IoResult();
    written += code == 0;
  }
  const int32_t size = FileSize(f);
  Close(f, Io::Fetch);
  const int16_t closed = IoResult();
  const uintmax_t host = fs::file_size(d.c / "FULL.DAT");
  const std::string bytes = th::ReadFile(d.c / "FULL.DAT");
  th::ToolShell("umount -l " + th::ShellQuote(d.c.string()));
  EXPECT_EQ(code, dos_error::kDiskFull);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(size, written);
  EXPECT_EQ(host, static_cast<uintmax_t>(written) * 100);
  EXPECT_EQ(bytes.find_first_not_of('r'), std::string::npos);
  EXPECT_GT(static_cast<int64_t>(host), kRoom - (1 << 20));  // the room was used
}

// A file's size once seen is not taken for its size after a write through
// another file variable, nor at the next run after a change by another
// program while the file was closed: FileSize tells what the file holds.
TEST(DosFileSizeTest, ASizeSeenIsNotKeptPastAChange) {
  Drives d;
  th::WriteFile(d.c / "DATA.BIN", std::string(10, 'a'));
  char buffer[100];
  uint16_t got = 0;
  DosFile reader, writer;
  SetFileMode(0);
  Assign(reader, "C:\\DATA.BIN");
  Reset(reader, 1);
  BlockRead(reader, buffer, sizeof buffer, &got);  // meets the end
  EXPECT_EQ(got, 10);
  EXPECT_EQ(FileSize(reader), 10);
  SetFileMode(2);
  Assign(writer, "C:\\DATA.BIN");
  Reset(writer, 1);
  EXPECT_EQ(FileSize(writer), 10);
  Seek(writer, 10);
  BlockWrite(writer, "bbbbb", 5);
  EXPECT_EQ(FileSize(reader), 15);
  Close(writer);  // written: closed for good
  Close(reader);

  // Closed, grown by another program, opened again at the next run.
  Reset(writer, 1);
  EXPECT_EQ(FileSize(writer), 15);
  Close(writer);
  th::WriteFile(d.c / "DATA.BIN", std::string(40, 'c'));
  th::ChangedOutside();
  Reset(writer, 1);
  EXPECT_EQ(FileSize(writer), 40);
  Close(writer);
  EXPECT_EQ(IoResult(), 0);
}

TEST(DosResetTest, EverythingIsAsAtStart) {
  Drives d;
  fs::create_directories(d.c / "SUB");
  th::WriteFile(d.c / "SUB" / "A.TXT", "a");
  const auto open_now = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_now();
  DosFile f;
  Assign(f, "C:\\SUB\\OUT.TXT");
  RewriteText(f);
  WriteText(f, "kept");
  SearchRec rec;
  ASSERT_EQ(FindFirst("C:\\SUB\\*.*", kAttrAny, rec), 0);
  ChDir("C:\\SUB");
  SetFileMode(0);
  DosFile missing;
  Assign(missing, "C:\\NONE");
  Reset(missing, 1, Io::Fetch);  // leaves 2 pending
  d.NextRun();
  EXPECT_EQ(IoResult(), 0);
  EXPECT_EQ(GetDir(0), "C:\\");
  EXPECT_EQ(FileMode(), 2);
  EXPECT_EQ(FindNext(rec), dos_error::kNoMoreFiles);
  EXPECT_EQ(th::ReadFile(d.c / "SUB" / "OUT.TXT"), "kept");  // closed, written out
  EXPECT_LE(open_now(), before);
}

}  // namespace
