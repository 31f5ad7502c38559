// DOS drives on host folders: 8.3 names and aliases, path resolution, the
// drive table, current directories, the environment and the arguments, and
// the DOS codes of host failures.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos/dos_start.h"
#include "platform/dos/folder_drive.h"
#include "platform/dos/folder_listing.h"
#include "platform/dos/names.h"
#include "platform/dos/runtime.h"
#include "platform/machine/machine.h"
#include "tests/support/dos_drives.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

using Drives = th::DosDrives;

// Reads a whole file through the layer; the I/O result comes back in code.
std::string ReadThrough(const std::string& name, int& code) {
  DosFile f;
  Assign(f, name);
  // File mode 0 opens for reading only. The mode is set apart from the file variable, so a test
  // that needs another mode must set it again after using this helper.
  SetFileMode(0);
  ResetText(f, Io::Fetch);
  code = IoResult();
  // A failed open returns before Close, since f was never opened. The caller tells an empty file
  // from a failure by code, not by the text.
  if (code != 0) return "";
  // One line stands for the whole content because the files the tests read this way hold a single
  // line with no line end.
  std::string text = ReadTextLine(f);
  Close(f);
  return text;
}

// Collects the DOS names in the order the search delivers them, so comparisons against it check
// the order as well. A nonzero code of either kind ends the loop: a missing folder and a pattern
// without matches both give an empty list.
std::vector<std::string> List(const std::string& pattern, uint8_t mask = kAttrAny) {
  std::vector<std::string> names;
  SearchRec rec;
  for (int r = FindFirst(pattern, mask, rec); r == 0; r = FindNext(rec))
    names.push_back(rec.name);
  return names;
}

// ---- 8.3 names --------------------------------------------------------------

TEST(DosNamesTest, PlainNamesAndAliases) {
  // The two lists pair up by index: dos[i] is the expected name of host[i]. The host names must be
  // in byte order, where upper case comes before lower case, because aliases are numbered in that
  // order.
  struct Case {
    std::vector<std::string> host;  // sorted
    std::vector<std::string> dos;
  };
  // A name that had to be altered gets a numbered alias even where the rest would fit. "page.html"
  // has a short base, but its extension is cut to HTM, so it becomes PAGE~1.HTM. Spaces and all
  // dots but the last are dropped, while other unusable bytes turn into underscores: the two bytes
  // of the accented letter in the "caf" case give CAF__~1.TXT. A change of case alone needs no
  // alias.
  const Case cases[] = {
      {{"README.TXT"}, {"README.TXT"}},
      {{"readme.txt", "x"}, {"README.TXT", "X"}},
      {{"LongFileName.exe", "longfilename2.exe"}, {"LONGFI~1.EXE", "LONGFI~2.EXE"}},
      // A case clash: the first in sorted order keeps the plain name.
      {{"AB", "ab"}, {"AB", "AB~1"}},
      {{"Ab", "aB"}, {"AB", "AB~1"}},
      {{"D1", "F.COM", "kvarde.chk"}, {"D1", "F.COM", "KVARDE.CHK"}},
      {{"DATA.TXT", "Data.txt", "data.txt"}, {"DATA.TXT", "DATA~1.TXT", "DATA~2.TXT"}},
      // A plain name of alias form counts as used, whatever the order.
      {{"LONGFI~1.EXE", "longfile1.exe"}, {"LONGFI~1.EXE", "LONGFI~2.EXE"}},
      {{"aaaaaaaa long.exe", "AAAAAA~1.EXE"}, {"AAAAAA~2.EXE", "AAAAAA~1.EXE"}},
      // Each extension numbers on its own.
      {{"longfile1.exe", "longfile1.txt"}, {"LONGFI~1.EXE", "LONGFI~1.TXT"}},
      {{"my file.txt"}, {"MYFILE~1.TXT"}},
      {{"page.html"}, {"PAGE~1.HTM"}},
      {{".profile"}, {"PROFIL~1"}},
      {{"a.b.c"}, {"AB~1.C"}},
      {{"a+b;c.t[t"}, {"A_B_C~1.T_T"}},
      {{"FOO."}, {"FOO~1"}},
      {{"caf\xC3\xA9.txt"}, {"CAF__~1.TXT"}},
      {{"123456789"}, {"123456~1"}},
      {{"ok.c", "ok.toolong", "x y"}, {"OK.C", "OK~1.TOO", "XY~1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos::MakeDosNames(c.host), c.dos) << c.host[0];
  }
}

// All twelve names share the prefix LONGNA and one extension, so they draw from one run of
// numbers. From 10 on the number takes two digits and the prefix drops to five letters, as LONGN,
// ~ and 10 together fill exactly eight characters.
TEST(DosNamesTest, MoreThanNineAliasesShortenThePrefix) {
  std::vector<std::string> host;
  for (int i = 0; i < 12; ++i) host.push_back("longname" + std::to_string(i) + ".txt");
  std::sort(host.begin(), host.end());  // ...0, 1, 10, 11, 2, ...
  const std::vector<std::string> dos = dos::MakeDosNames(host);
  // The alias number is the sorted index plus one, not the number in the host name: longname7 sits
  // at index 9 and so becomes ~10.
  EXPECT_EQ(dos[0], "LONGNA~1.TXT");   // longname0
  EXPECT_EQ(dos[2], "LONGNA~3.TXT");   // longname10
  EXPECT_EQ(dos[9], "LONGN~10.TXT");   // longname7
  EXPECT_EQ(dos[11], "LONGN~12.TXT");  // longname9
}

// The check takes names in their final form only. Lower case is refused, as are a dot at either
// end and parts longer than eight and three characters, while a lone tilde passes.
TEST(DosNamesTest, ValidShortNames) {
  for (const char* ok : {"A", "KVARDE.CHK", "12345678.123", "A~1", "{X}.$$$", "\x7E"})
    EXPECT_TRUE(dos::IsValidShortName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "ABCDEFGHI", "A.BCDE", "A.", ".A", "A B",
                          "A.B.C", "a", "A+B", "A*", "\xC3\xA9"})
    EXPECT_FALSE(dos::IsValidShortName(bad)) << bad;
}

// Upper-casing and checking in one pass answers as the two apart do, and
// gives the upper-cased name where it is valid.
TEST(DosNamesTest, UpperAsShortNameAgreesWithUpperCaseThenCheck) {
  for (const char* text : {"", ".", "..", "a", "A", "kvarde.chk", "Kvarde.Chk", "12345678.123",
                           "abcdefghi", "abcdefgh.i", "a.bcde", "a.", ".a", "a b", "a.b.c",
                           "a+b", "a*", "\xC3\xA9", "x\x7F", "~1.exe", "{x}.$$$", "ab..c",
                           "abcdefgh.", "readme", "README.TXT", "\x01A", "abcdefgh.ijkl",
                           "abcdefghijklm"}) {
    const std::string name = text;
    std::string upper = text;
    dos::UpperAscii(upper);
    char out[12];
    bool changed = false;
    const bool valid = dos::UpperAsShortName(name, out, changed);
    EXPECT_EQ(valid, dos::IsValidShortName(upper)) << text;
    if (valid) {
      EXPECT_EQ(std::string(out, name.size()), upper) << text;
      EXPECT_EQ(changed, upper != name) << text;
    }
  }
}

// Eight bytes upper-cased at once agree with one byte at a time for every
// byte in every place, whatever its neighbours.
TEST(DosNamesTest, EightBytesAtOnceUpperCaseAsOneByteDoes) {
  for (int c = 0; c < 256; ++c)
    for (int at = 0; at < 8; ++at)
      for (const uint64_t around : {0x0ULL, 0xFFFFFFFFFFFFFFFFULL, 0x7A7B60617A7B6061ULL}) {
        char bytes[8];
        std::memcpy(bytes, &around, 8);
        bytes[at] = static_cast<char>(c);
        uint64_t x;
        std::memcpy(&x, bytes, 8);
        const uint64_t upper = dos::UpperEight(x);
        char got[8];
        std::memcpy(got, &upper, 8);
        for (int k = 0; k < 8; ++k) ASSERT_EQ(got[k], dos::UpperChar(bytes[k])) << c << " " << at;
      }
}

// A name as a read of a folder leaves it, ended by a zero byte and followed
// by bytes of another name, answers as the name alone does: the bytes past
// its end never count, and only its length does past 12 bytes.
TEST(DosNamesTest, AZeroEndedNameAnswersAsTheNameAlone) {
  for (const char* text : {"a", "kvarde.chk", "Kvarde.Chk", "12345678.123", "abcdefghi",
                           "abcdefgh.i", "a.bcde", ".a", "a.", "a b", "a.b.c", "a+b", "A|B",
                           "\xC3\xA9", "x\x7F", "{x}.$$$", "README.TXT", "abcdefgh.ij",
                           "abcdefgh.ijk", "abcdefgh.ijkl", "abcdefghijklmnop.txt"}) {
    const std::string name = text;
    for (const char after : {'a', '.', '*', 'Z'}) {
      std::string held = name + '\0' + std::string(20, after);
      char out[13];
      std::memset(out, '#', sizeof out);
      bool valid = true, changed = false;
      const size_t size = dos::UpperAsShortName(held.c_str(), out, valid, changed);
      EXPECT_EQ(size, name.size()) << text;
      char alone[12];
      bool alone_changed = false;
      const bool alone_valid = dos::UpperAsShortName(name, alone, alone_changed);
      EXPECT_EQ(valid, alone_valid) << text << " then " << after;
      if (!valid) continue;
      std::string upper = name;
      dos::UpperAscii(upper);
      EXPECT_EQ(std::string(out, sizeof out), upper + std::string(13 - upper.size(), '\0'))
          << text;
      EXPECT_EQ(changed, alone_changed) << text;
    }
  }
}

// An entry is found by its DOS name in any case or by its host name; a
// name that is a prefix of a listed one, has one as its prefix or carries
// a zero byte after one finds nothing.
TEST(DosListingTest, AnEntryIsFoundByEitherOfItsNamesAndNoOther) {
  dos::folder::Entries s;
  for (const char* host : {"AB", "ab.c", "Abc", "abcdefgh.ijk", "a long name.txt", "ABCDEFGH",
                           "a b", "B"}) {
    dos::folder::HostEntry& e = s.list.emplace_back();
    s.TakeName(e, std::string_view(host));
  }
  std::vector<dos::folder::SortKey> keys;
  dos::folder::NameEntries(s, keys);
  const auto found = [&s](std::string_view name) {
    const dos::folder::HostEntry* e = s.Find(name);
    return e ? std::string(s.Host(*e)) : std::string("-");
  };
  const std::pair<std::string_view, const char*> cases[] = {
      {"ab", "AB"},
      {"AB.C", "ab.c"},
      {"abc", "Abc"},
      {"ABCDEFGH.IJK", "abcdefgh.ijk"},
      {"abcdefgh", "ABCDEFGH"},
      {"b", "B"},
      {"ALONGN~1.TXT", "a long name.txt"},
      {"A LONG NAME.TXT", "a long name.txt"},
      {"A B", "a b"},
      {"A", "-"},
      {"ABCD", "-"},
      {"AB.", "-"},
      {"ABCDEFG", "-"},
      {"ABCDEFGH.IJ", "-"},
      {"C", "-"},
      {std::string_view("AB\0", 3), "-"},
      {std::string_view("B\0\0\0\0\0\0\0\0\0\0\0", 12), "-"},
  };
  for (const auto& [name, host] : cases) EXPECT_EQ(found(name), host) << name;
}

// ---- paths ------------------------------------------------------------------

TEST(DosPathsTest, PartsMatchAnyCaseAndFollowTheCurrentDirectory) {
  Drives d;
  fs::create_directories(d.c / "Util" / "Sub");
  th::WriteFile(d.c / "Util" / "Sub" / "File.txt", "found");
  // The start value of -1 is no result the test expects, so a helper that failed to store a code
  // would show.
  int code = -1;
  EXPECT_EQ(ReadThrough("c:\\UTIL\\sub\\FILE.TXT", code), "found");
  EXPECT_EQ(code, 0);

  ChDir("c:\\util");
  // GetDir answers in upper case although the host folder is "Util" and the change was typed in
  // lower case. Drive 0 means the current drive, 1 is A and 3 is C.
  EXPECT_EQ(GetDir(0), "C:\\UTIL");
  EXPECT_EQ(GetDir(3), "C:\\UTIL");
  EXPECT_EQ(ReadThrough("sub\\file.txt", code), "found");
  // The path names the drive without a leading separator, so it starts from C:\UTIL. SUB\. stays
  // in place, .. goes back to UTIL, and Sub/file.txt then goes down again, with / accepted as a
  // separator.
  EXPECT_EQ(ReadThrough("C:SUB\\.\\..\\Sub/file.txt", code), "found");
  EXPECT_EQ(ReadThrough("\\util\\sub\\file.txt", code), "found");

  ChDir("SUB");
  EXPECT_EQ(GetDir(0), "C:\\UTIL\\SUB");
  ChDir("..\\..");
  EXPECT_EQ(GetDir(0), "C:\\");
  ChDir("..", Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kPathNotFound);  // nothing above the root
  ChDir("c:\\util\\sub\\file.txt", Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kPathNotFound);  // a file is no folder
  // Both failed changes must leave the current folder where the last successful one put it.
  EXPECT_EQ(GetDir(0), "C:\\");
}

// Each drive keeps its own current folder; a relative path starts from the
// folder of the drive it names, and `..` never climbs above the root.
// A path taken apart into storage that held another path gives the same
// parts as one taken apart afresh, whatever the two share.
TEST(DosPathsTest, PathsTakenApartOneAfterAnotherGiveTheirOwnParts) {
  Drives d;
  const char* paths[] = {"C:\\A\\B\\C.TXT", "C:\\A\\B\\D.TXT", "C:\\A\\BC\\X",
                         "C:\\A",            "C:\\A\\B\\C\\D",   "C:\\A\\..\\B",
                         "C:\\A\\B\\C.TXT", "A:\\A\\B\\C.TXT", "C:\\\\A\\\\B",
                         "C:\\A\\B\\",      "C:\\A\\B\\.\\E",  "C:\\",
                         "C:/A/B/C.TXT",      "C:\\A\\B\\C.TX",  "UTIL\\X",
                         "C:\\A\\B\\C.TXTX", "C:\\..",            "C:\\A\\B\\C.TXT"};
  dos::DosPath reused;
  for (const char* path : paths) {
    dos::DosPath fresh;
    const dos::Error e = dos::SplitPath(dos::Dos().drives, path, fresh);
    EXPECT_EQ(dos::SplitPath(dos::Dos().drives, path, reused), e) << path;
    EXPECT_EQ(reused.parts, fresh.parts) << path;
    EXPECT_EQ(reused.letter, fresh.letter) << path;
  }
}

// Parts of every length against the eight bytes looked at a step: a
// separator at each place in the word, both separators, bytes past 0x7f.
TEST(DosPathsTest, LongPathsAreTakenApartAtEachSeparator) {
  Drives d;
  const struct {
    const char* path;
    const char* parts;  // joined by '|'
  } cases[] = {
      {"C:\\ABCDEFG\\H", "ABCDEFG|H"},
      {"C:\\ABCDEFGH\\IJKLMNOPQRSTUV/W", "ABCDEFGH|IJKLMNOPQRSTUV|W"},
      {"C:\\A\\BC\\DEF\\GHIJ\\KLMNO\\PQRSTU", "A|BC|DEF|GHIJ|KLMNO|PQRSTU"},
      {"C:\\ABCDEFGHIJKLMNO\\\\P", "ABCDEFGHIJKLMNO|P"},
      {"C:/\x8e\x99\xe1\xff\x80\x81\x82/X\x83\x84\x85\x86\x87\x88\x89Y",
       "\x8e\x99\xe1\xff\x80\x81\x82|X\x83\x84\x85\x86\x87\x88\x89Y"},
      {"C:\\LONGFOLDER1\\SUBFOLDER2\\FILE0001.EXE", "LONGFOLDER1|SUBFOLDER2|FILE0001.EXE"},
      {"C:\\LONGFOLDER1\\SUBFOLDER3\\FILE0001.EXE", "LONGFOLDER1|SUBFOLDER3|FILE0001.EXE"},
      {"C:\\LONGFOLDER1\\SUBFOLDER3\\FILE0002.EXE", "LONGFOLDER1|SUBFOLDER3|FILE0002.EXE"},
      {"C:\\LONGFOLDER1\\SUBFOLDER3\\FILE0002.EXE\\", "LONGFOLDER1|SUBFOLDER3|FILE0002.EXE"},
  };
  dos::DosPath reused;
  for (const auto& c : cases) {
    ASSERT_EQ(dos::SplitPath(dos::Dos().drives, c.path, reused), 0) << c.path;
    std::string joined;
    for (const std::string& part : reused.parts) joined += (joined.empty() ? "" : "|") + part;
    EXPECT_EQ(joined, c.parts) << c.path;
  }
}

// Each drive keeps its own current folder; a relative path starts from the
// folder of the drive it names, and `..` never climbs above the root.
TEST(DosPathsTest, RelativePathsStartFromTheirDrivesFolder) {
  Drives d;
  fs::create_directories(d.c / "UTIL" / "SUB");
  fs::create_directories(d.a / "DISK");
  th::WriteFile(d.c / "TOP.TXT", "c top");
  th::WriteFile(d.c / "UTIL" / "SUB" / "F.TXT", "c sub");
  th::WriteFile(d.a / "DISK" / "F.TXT", "a disk");
  // The order matters: ChDir also selects the drive, so C has to come last to be the current one.
  // A keeps \DISK as its own folder for the "a:" cases.
  ChDir("A:\\DISK");
  ChDir("C:\\UTIL\\SUB");
  // From C:\UTIL\SUB two .. steps reach the root and find TOP.TXT. A third is an error rather than
  // being ignored. The last two rows separate the codes: SUB\F.TXT lacks a folder on the way,
  // which is path not found, while A:\F.TXT has its folder and lacks only the file.
  const struct {
    const char* path;
    const char* text;
    int code;
  } cases[] = {
      {"F.TXT", "c sub", 0},
      {".\\F.TXT", "c sub", 0},
      {"C:F.TXT", "c sub", 0},
      {"a:f.txt", "a disk", 0},
      {"A:..\\DISK\\F.TXT", "a disk", 0},
      {"..\\..\\TOP.TXT", "c top", 0},
      {"..\\..\\..\\TOP.TXT", "", dos_error::kPathNotFound},
      {"A:..\\..\\DISK\\F.TXT", "", dos_error::kPathNotFound},
      {"\\UTIL\\SUB\\\\F.TXT", "c sub", 0},
      {"/UTIL/./SUB/../SUB/F.TXT", "c sub", 0},
      {"SUB\\F.TXT", "", dos_error::kPathNotFound},
      {"A:\\F.TXT", "", dos_error::kFileNotFound},
  };
  for (const auto& c : cases) {
    int code = -1;
    EXPECT_EQ(ReadThrough(c.path, code), c.text) << c.path;
    EXPECT_EQ(code, c.code) << c.path;
  }
  EXPECT_EQ(GetDir(1), "A:\\DISK");
  EXPECT_EQ(GetDir(0), "C:\\UTIL\\SUB");
}

// FExpand needs none of the named files or folders to exist: only UTIL is created here, yet
// \dos\.\x expands to C:\DOS\X.
TEST(DosPathsTest, FExpandWorksOnTheText) {
  Drives d;
  fs::create_directories(d.c / "UTIL");
  ChDir("C:\\UTIL");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"kvarde.chk", "C:\\UTIL\\KVARDE.CHK"},
      {"..\\x.txt", "C:\\X.TXT"},
      {"\\dos\\.\\x", "C:\\DOS\\X"},
      {"a:x", "A:\\X"},
      {"c:..\\..\\..", "C:\\"},
      {"C:\\DOS\\", "C:\\DOS\\"},
      {"", "C:\\UTIL"},
      {"*.*", "C:\\UTIL\\*.*"},
  };
  for (const auto& c : cases) EXPECT_EQ(FExpand(c.in), c.out) << c.in;
}

TEST(DosPathsTest, NothingReachesOutsideTheDrive) {
  Drives d;
  const fs::path outside = d.tmp.path / "outside";
  fs::create_directories(outside);
  th::WriteFile(outside / "secret.txt", "secret");
  th::WriteFile(d.tmp.path / "top.txt", "top");
  fs::create_directories(d.c / "in");
  th::WriteFile(d.c / "in" / "inner.txt", "inner");
  fs::create_directory_symlink(outside, d.c / "out");
  fs::create_directory_symlink("../..", d.c / "up");
  fs::create_directory_symlink("/", d.c / "slash");
  fs::create_symlink(outside / "secret.txt", d.c / "secret.txt");
  // The target of this link lies inside the drive but does not exist, so opening the link for
  // creation on the host could make a new file named "missing".
  fs::create_symlink(d.c / "missing", d.c / "dangling.txt");
  fs::create_directory_symlink("in", d.c / "alias");
  fs::create_symlink("in/inner.txt", d.c / "link.txt");

  // Links that leave the drive are not there at all.
  EXPECT_EQ(List("C:\\*.*"), (std::vector<std::string>{"ALIAS", "IN", "LINK.TXT"}));
  int code = -1;
  // Each of these fails on the way to the file, either by climbing above the root or by a linked
  // folder that counts as absent, so the code is path not found.
  for (const char* name : {"C:\\..\\top.txt", "C:\\in\\..\\..\\top.txt",
                           "C:\\out\\secret.txt", "C:\\up\\top.txt",
                           "C:\\slash\\etc\\passwd"}) {
    ReadThrough(name, code);
    EXPECT_EQ(code, dos_error::kPathNotFound) << name;
  }
  ReadThrough("C:\\secret.txt", code);
  // Here the folder, the root, does exist and only the last part is a link leading out, so the
  // code is file not found.
  EXPECT_EQ(code, dos_error::kFileNotFound);
  ChDir("C:\\out", Io::Fetch);
  EXPECT_EQ(IoResult(), dos_error::kPathNotFound);

  // Creating over an outside link does not follow it.
  for (const char* name : {"C:\\secret.txt", "C:\\dangling.txt"}) {
    DosFile f;
    Assign(f, name);
    Rewrite(f, 1, Io::Fetch);
    // Reading reports such a name as absent, but creating must not, because the link still
    // occupies the name on the host. Access denied keeps the two apart.
    EXPECT_EQ(IoResult(), dos_error::kAccessDenied) << name;
  }
  EXPECT_EQ(th::ReadFile(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(d.c / "missing"));

  // Links inside the drive work; erasing one removes the link only.
  EXPECT_EQ(ReadThrough("C:\\alias\\inner.txt", code), "inner");
  EXPECT_EQ(ReadThrough("C:\\link.txt", code), "inner");
  ChDir("C:\\ALIAS");
  // The current folder is named after the link, not after IN, the folder it points to.
  EXPECT_EQ(GetDir(0), "C:\\ALIAS");
  DosFile f;
  Assign(f, "C:\\link.txt");
  Erase(f);
  EXPECT_FALSE(fs::is_symlink(d.c / "link.txt"));
  EXPECT_EQ(th::ReadFile(d.c / "in" / "inner.txt"), "inner");
}

// DATA.TXT sorts before Data.txt, so it keeps the plain name and the mixed spelling gets
// DATA~1.TXT.
TEST(DosPathsTest, AliasesAndClashesOpenTheirOwnFiles) {
  Drives d;
  th::WriteFile(d.c / "Long File Name.txt", "long");
  th::WriteFile(d.c / "DATA.TXT", "upper");
  th::WriteFile(d.c / "Data.txt", "mixed");
  EXPECT_EQ(List("C:\\*.*"),
            (std::vector<std::string>{"DATA.TXT", "DATA~1.TXT", "LONGFI~1.TXT"}));
  int code = -1;
  EXPECT_EQ(ReadThrough("C:\\longfi~1.txt", code), "long");
  // A name with spaces is no valid 8.3 name, but it still matches the full host name in any case.
  EXPECT_EQ(ReadThrough("C:\\LONG FILE NAME.TXT", code), "long");  // host name
  // Both host files equal this name when case is ignored. The DOS name decides, so the file that
  // owns DATA.TXT opens.
  EXPECT_EQ(ReadThrough("C:\\data.txt", code), "upper");
  EXPECT_EQ(ReadThrough("C:\\DATA~1.TXT", code), "mixed");
}

TEST(DosPathsTest, CreatedFilesKeepTheirSpellingUnlessTheNameExists) {
  Drives d;
  th::WriteFile(d.c / "Report.TXT", "old contents");
  DosFile f;
  Assign(f, "C:\\new.Txt");
  RewriteText(f);
  Close(f);
  // The name matches the existing Report.TXT in another spelling. Rewriting must empty that file
  // and not add a second one beside it, which a host that tells case apart would allow.
  Assign(f, "C:\\REPORT.txt");
  RewriteText(f);
  WriteText(f, "new");
  Close(f);
  std::vector<std::string> host;
  for (const auto& e : fs::directory_iterator(d.c)) host.push_back(e.path().filename());
  // The host iterator gives entries in no fixed order. After sorting, the capital R comes before
  // the small n.
  std::sort(host.begin(), host.end());
  EXPECT_EQ(host, (std::vector<std::string>{"Report.TXT", "new.Txt"}));
  EXPECT_EQ(th::ReadFile(d.c / "Report.TXT"), "new");
}

TEST(DosPathsTest, InvalidDrivesAndDrivesWithoutMedium) {
  // The folder behind A exists and holds X.TXT, so the codes below come from the state of the
  // drive and not from something missing on the host.
  Drives d("C:\\", /*a_inserted=*/false);
  fs::create_directories(d.a / "SUB");
  th::WriteFile(d.a / "X.TXT", "x");
  const struct {
    const char* path;
    int16_t code;
  } cases[] = {{"Q:\\X.TXT", dos_error::kInvalidDrive},
               {"1:X.TXT", dos_error::kInvalidDrive},
               {"A:\\X.TXT", dos_error::kDriveNotReady},
               {"a:x.txt", dos_error::kDriveNotReady}};
  for (const auto& c : cases) {
    DosFile f;
    Assign(f, c.path);
    SetFileMode(0);
    Reset(f, 1, Io::Fetch);
    EXPECT_EQ(IoResult(), c.code) << c.path;
    // Every entry point has to report the same drive code, including Rewrite, which could
    // otherwise create the file in A's host folder.
    Rewrite(f, 1, Io::Fetch);
    EXPECT_EQ(IoResult(), c.code) << c.path;
    GetFAttr(f, Io::Fetch);
    EXPECT_EQ(IoResult(), c.code) << c.path;
    ChDir(c.path, Io::Fetch);
    EXPECT_EQ(IoResult(), c.code) << c.path;
    SearchRec rec;
    // The search returns its code directly instead of leaving it for IoResult.
    EXPECT_EQ(FindFirst(c.path, kAttrAny, rec), c.code) << c.path;
  }
  EXPECT_EQ(GetDir(0), "C:\\");  // a failed change selects no drive

  SetDriveInserted('a', true);
  ChDir("A:\\SUB");
  EXPECT_EQ(GetDir(0), "A:\\SUB");
  // Selecting A leaves the folder of C as it was.
  EXPECT_EQ(GetDir(3), "C:\\");
  SetDriveInserted('A', false);
  int code = -1;
  ReadThrough("X.TXT", code);  // the current drive lost its medium
  EXPECT_EQ(code, dos_error::kDriveNotReady);
  // GetDir works from the remembered folder and needs no medium, so it still answers where the
  // read above failed.
  EXPECT_EQ(GetDir(0), "A:\\SUB");
}

TEST(DosPathsTest, StartTakesTheCurrentDirectoryFromTheMachine) {
  th::TempDir tmp;
  fs::create_directories(tmp.path / "c" / "Dos");
  fs::create_directories(tmp.path / "a");
  // The machine is set up by hand because StartDos runs several times with different settings,
  // each start replacing the state of the one before.
  MachineConfig config;
  config.drives['C'] = DriveConfig{'C', tmp.path / "c", true, false};
  config.drives['A'] = DriveConfig{'A', tmp.path / "a", true, false};
  std::string error;
  config.cwd = "c:\\dos";
  ASSERT_TRUE(StartDos(config, {}, error)) << error;
  EXPECT_EQ(GetDir(0), "C:\\DOS");
  EXPECT_EQ(GetDir(1), "A:\\");
  config.cwd = "A:\\";
  ASSERT_TRUE(StartDos(config, {}, error)) << error;
  EXPECT_EQ(GetDir(0), "A:\\");
  // The first start had put C in \DOS. A new start on A brings C back to its root.
  EXPECT_EQ(GetDir(3), "C:\\");

  // A drive without medium keeps the folder as the text gives it.
  config.drives['A'].inserted = false;
  // Neither text names a folder that exists in A's host folder. In the first, sub is cancelled by
  // the .. after it, the rest is put in upper case and the last backslash goes, giving A:\DOS\X.
  // The second stays at the root.
  for (const auto& [cwd, dir] : {std::pair{"a:sub\\..\\Dos\\x\\", "A:\\DOS\\X"},
                                 std::pair{"A:..", "A:\\"}}) {
    config.cwd = cwd;
    ASSERT_TRUE(StartDos(config, {}, error)) << error;
    EXPECT_EQ(GetDir(0), dir) << cwd;
  }
  config.drives['A'].inserted = true;

  // With a medium in the drive the folder must exist, or the start fails with a message that names
  // it. The D drive below fails because it was never configured.
  config.cwd = "C:\\NONE";
  EXPECT_FALSE(StartDos(config, {}, error));
  EXPECT_NE(error.find("C:\\NONE"), std::string::npos) << error;
  config.cwd = "D:\\";
  EXPECT_FALSE(StartDos(config, {}, error));
}

TEST(DosPathsTest, EnvironmentAndArguments) {
  Drives d("C:\\", true, {"C:", "-7"});
  // Variable names match in any case.
  EXPECT_EQ(GetEnv("comspec"), "A:\\COMMAND.COM");
  EXPECT_EQ(GetEnv("PATH"), "C:\\DOS");
  EXPECT_EQ(GetEnv("TEMP"), "");
  EXPECT_EQ(ParamCount(), 2);
  EXPECT_EQ(ParamStr(1), "C:");
  EXPECT_EQ(ParamStr(2), "-7");
  // An index past the last argument or below zero gives an empty string, not an error.
  EXPECT_EQ(ParamStr(3), "");
  EXPECT_EQ(ParamStr(-1), "");
  // Argument 0 is the host path of the running program, not a DOS path.
  EXPECT_EQ(ParamStr(0), fs::read_symlink("/proc/self/exe").string());
}

// ---- what a run keeps ---------------------------------------------------------

// Within a run the drive answers from what it has read: a change another
// program makes meanwhile may go unseen. The next run, a medium change and
// a diskette taken out and put back read the folder afresh.
TEST(DosPathsTest, ChangesMadeOutsideShowAtTheNextRunOrMediumChange) {
  Drives d;
  fs::create_directories(d.c / "DIR");
  th::WriteFile(d.c / "DIR" / "OLD.TXT", "old");
  th::WriteFile(d.c / "A.TXT", "a");
  const std::function<void()> fresh_reads[] = {
      [&d] { d.NextRun(); },
      [] { SetDriveInserted('C', true); },
      [] {
        SetDriveInserted('C', false);
        SetDriveInserted('C', true);
      },
  };
  SearchRec rec;
  for (const auto& read_afresh : fresh_reads) {
    ASSERT_EQ(List("C:\\DIR\\*.*"), (std::vector<std::string>{".", "..", "OLD.TXT"}));
    th::WriteFile(d.c / "DIR" / "new.txt", "new");
    fs::rename(d.c / "DIR", d.c / "MOVED");
    read_afresh();
    EXPECT_EQ(FindFirst("C:\\MOVED\\NEW.TXT", kAttrAny, rec), 0);
    int code = -1;
    EXPECT_EQ(ReadThrough("C:\\MOVED\\OLD.TXT", code), "old");
    ReadThrough("C:\\DIR\\OLD.TXT", code);
    EXPECT_EQ(code, dos_error::kPathNotFound);
    fs::remove(d.c / "MOVED" / "new.txt");
    fs::rename(d.c / "MOVED", d.c / "DIR");
    read_afresh();
  }
}

// What the drive changes itself shows at once, exactly as a listing read
// afresh at the next run shows it: names, aliases numbered anew, order.
TEST(DosPathsTest, OwnChangesListAsAFreshRead) {
  const struct {
    std::vector<std::string> before;  // host names in the folder
    const char* create;               // a DOS name to create, or nullptr
    const char* erase;                // a DOS name to erase, or nullptr
  } cases[] = {
      {{"A.EXE", "B.COM"}, "kvarde.chk", nullptr},
      {{"A.EXE", "B.COM"}, "new file.txt", nullptr},  // an alias
      {{"long file a.txt", "B.COM"}, "a.exe", nullptr},
      {{"long file b.txt"}, "long file a.txt", nullptr},  // aliases numbered anew
      {{"A.EXE", "B.COM", "C.DAT"}, nullptr, "B.COM"},
      // The alias of the name after the erased one is numbered anew.
      {{"long file a.txt", "long file b.txt"}, nullptr, "LONGFI~1.TXT"},
      {{"A.EXE", "a.exe"}, nullptr, "A.EXE"},
  };
  Drives d;
  // Each case twice: looked at with a listing, and with a test for the one
  // name, as the checksum run makes it; and a search over the folder open
  // meanwhile goes on over the folder as it now is.
  const int n = static_cast<int>(std::size(cases));
  for (int i = 0; i < 2 * n; ++i) {
    const fs::path dir = d.c / ("DIR" + std::to_string(i));
    fs::create_directories(dir);
    for (const std::string& name : cases[i % n].before) th::WriteFile(dir / name, "x");
  }
  for (int i = 0; i < 2 * n; ++i) {
    const auto& c = cases[i % n];
    const std::string dir = "C:\\DIR" + std::to_string(i);
    const std::string name = dir + "\\" + (c.create ? c.create : c.erase);
    SearchRec rec, walking;
    if (i >= n) {
      EXPECT_EQ(FindFirst(name, kAttrAny, rec), c.create ? 2 : 0) << name;
    } else {
      List(dir + "\\*.*");
    }
    ASSERT_EQ(FindFirst(dir + "\\*.*", kAttrAny, walking), 0);  // "."
    DosFile f;
    Assign(f, name);
    if (c.create) {
      Rewrite(f, 1);
      Close(f);
    } else {
      Erase(f);
    }
    std::vector<std::string> walked = {walking.name};
    while (FindNext(walking) == 0) walked.push_back(walking.name);
    const std::vector<std::string> after = List(dir + "\\*.*");
    d.NextRun();
    EXPECT_EQ(after, List(dir + "\\*.*")) << name;
    EXPECT_EQ(walked, after) << name;
  }
}

TEST(DosPathsTest, AWalkOverManyFoldersNeedsFewDescriptors) {
  Drives d;
  constexpr int kFolders = 150;
  for (int i = 0; i < kFolders; ++i) {
    const fs::path dir = d.c / "TREE" / ("D" + std::to_string(i));
    fs::create_directories(dir);
    th::WriteFile(dir / "X.EXE", "x" + std::to_string(i));
  }
  fs::create_directories(d.c / "HOLD");
  for (int i = 0; i < 30; ++i) th::WriteFile(d.c / "HOLD" / ("F" + std::to_string(i)), "f");

  // A search over HOLD stays open while a walk over every other folder
  // pushes HOLD's listing out of the cache; it must still deliver the rest.
  SearchRec held;
  ASSERT_EQ(FindFirst("C:\\HOLD\\*.*", kAttrAny, held), 0);
  // Counts the entry FindFirst has already delivered.
  int held_count = 1;

  // Few descriptors to spare: the folders kept open must give way to the
  // files the program opens.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // dup returns the lowest free descriptor number, which is closed again at once and used as the
  // base of the limit. If it is 5, the limit becomes 17 and the numbers 5 to 16 remain, twelve in
  // all.
  low.rlim_cur = static_cast<rlim_t>(dup(0));
  close(static_cast<int>(low.rlim_cur));
  low.rlim_cur += 12;
  // Only the soft limit is lowered; the hard limit stays as it was, so the saved value can be put
  // back later.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int read_ok = 0;
  for (int i = 0; i < kFolders; ++i) {
    const std::string dir = "C:\\TREE\\D" + std::to_string(i);
    EXPECT_EQ(List(dir + "\\*.*"), (std::vector<std::string>{".", "..", "X.EXE"})) << dir;
    int code = -1;
    read_ok += ReadThrough(dir + "\\X.EXE", code) == "x" + std::to_string(i);
    EXPECT_EQ(code, 0) << dir;
    // The held search moves on at every tenth folder, 15 times in all. With the first entry that
    // makes 16 of 32, so half of them are still to come when the walk ends.
    if (i % 10 == 0 && FindNext(held) == 0) ++held_count;
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(read_ok, kFolders);
  while (FindNext(held) == 0) ++held_count;
  EXPECT_EQ(held_count, 2 + 30);  // the dots and every file
}

// Paths that share leading folders, taken apart one after another by the
// file table and the searches, each reach their own folder; also after a
// folder on the way is removed and made again by the program.
TEST(DosPathsTest, PathsSharingFoldersReachTheirOwnFolders) {
  Drives d;
  for (const char* dir : {"A/B/D", "A/C", "A/BB"}) fs::create_directories(d.c / dir);
  th::WriteFile(d.c / "A/B/X.TXT", "b");
  th::WriteFile(d.c / "A/C/X.TXT", "c");
  th::WriteFile(d.c / "A/BB/X.TXT", "bb");
  th::WriteFile(d.c / "A/B/D/X.TXT", "d");
  th::WriteFile(d.c / "A/X.TXT", "a");
  const struct {
    const char* path;
    const char* text;
  } reads[] = {
      {"C:\\A\\B\\X.TXT", "b"},    {"C:\\A\\C\\X.TXT", "c"},    {"C:\\A\\B\\D\\X.TXT", "d"},
      {"C:\\A\\BB\\X.TXT", "bb"},  {"C:\\A\\X.TXT", "a"},       {"C:\\A\\B\\D\\X.TXT", "d"},
      {"C:\\A\\B\\X.TXT", "b"},    {"c:\\a\\c\\x.txt", "c"},    {"C:/A/B/D/X.TXT", "d"},
      {"C:\\A\\B\\..\\C\\X.TXT", "c"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& r : reads) {
      int code = -1;
      EXPECT_EQ(ReadThrough(r.path, code), r.text) << r.path;
      EXPECT_EQ(code, 0) << r.path;
      // A search between the reads takes its folder apart as well.
      const std::string path = r.path;
      const std::string folder = path.substr(0, path.find_last_of("\\/"));
      EXPECT_EQ(List(folder + "\\X.TXT"), (std::vector<std::string>{"X.TXT"})) << folder;
    }
    // The folder D goes and comes again, with its file.
    DosFile f;
    Assign(f, "C:\\A\\B\\D\\X.TXT");
    Erase(f);
    RmDir("C:\\A\\B\\D");
    int code = -1;
    ReadThrough("C:\\A\\B\\D\\X.TXT", code);
    EXPECT_EQ(code, 3);
    MkDir("C:\\A\\B\\D");
    Assign(f, "C:\\A\\B\\D\\X.TXT");
    RewriteText(f);
    WriteText(f, "d");
    Close(f);
  }
  EXPECT_EQ(th::ReadFile(d.c / "A/B/D/X.TXT"), "d");
}

// Searches left open by a deep walk: a new one takes the lowest free slot,
// and past the bound the search used longest ago ends, the others go on.
TEST(DosSearchTableTest, ManyOpenSearchesAndTheBound) {
  Drives d;
  fs::create_directories(d.c / "F");
  th::WriteFile(d.c / "F/A.TXT", "a");
  th::WriteFile(d.c / "F/B.TXT", "b");
  constexpr size_t kOpen = 1024;  // the most searches open at once
  std::vector<SearchRec> open(kOpen + 1);
  for (size_t i = 0; i < kOpen; ++i) ASSERT_EQ(FindFirst("C:\\F\\*.TXT", kAttrAny, open[i]), 0);
  // Two closed in the middle: their slots are taken again, no search ends.
  FindClose(open[10]);
  FindClose(open[20]);
  ASSERT_EQ(FindFirst("C:\\F\\*.TXT", kAttrAny, open[10]), 0);
  ASSERT_EQ(FindFirst("C:\\F\\*.TXT", kAttrAny, open[20]), 0);
  for (size_t i = 1; i < kOpen; ++i) ASSERT_EQ(FindNext(open[i]), 0) << i;  // B.TXT
  // One more: search 0, untouched longest, ends.
  ASSERT_EQ(FindFirst("C:\\F\\*.TXT", kAttrAny, open[kOpen]), 0);
  EXPECT_EQ(FindNext(open[0]), 18);
  EXPECT_EQ(FindNext(open[kOpen]), 0);
  EXPECT_EQ(open[kOpen].name, "B.TXT");
  for (size_t i = 1; i <= kOpen; ++i) EXPECT_EQ(FindNext(open[i]), 18) << i;
}

// ---- DOS codes of host failures ----------------------------------------------

TEST(DosErrnoTest, EveryHostErrorHasItsDosCode) {
  using dos::HostOp;
  // The same host error can mean different things by operation. ENOENT on a lookup is a missing
  // file, code 2, but on a create the file may well be absent, so a folder on the way must be
  // missing, code 3. EIO likewise gives 100 for reads and lookups and 101 for writes and erases.
  const struct {
    int err;
    HostOp op;
    int16_t code;
  } cases[] = {
      {ENOENT, HostOp::Lookup, 2},   {ENOENT, HostOp::Erase, 2},
      {ENOENT, HostOp::Dir, 3},      {ENOENT, HostOp::Create, 3},
      {ENOTDIR, HostOp::Lookup, 3},  {ENAMETOOLONG, HostOp::Create, 3},
      {EACCES, HostOp::Lookup, 5},   {EPERM, HostOp::Attr, 5},
      {EISDIR, HostOp::Lookup, 5},   {ELOOP, HostOp::Create, 5},
      {ETXTBSY, HostOp::Create, 5},  {EMFILE, HostOp::Lookup, 4},
      {ENFILE, HostOp::Create, 4},   {ENOSPC, HostOp::Write, 101},
      {EDQUOT, HostOp::Create, 101}, {EFBIG, HostOp::Write, 101},
      {EROFS, HostOp::Create, 150},  {EROFS, HostOp::Attr, 150},
      {EIO, HostOp::Read, 100},      {EIO, HostOp::Lookup, 100},
      {EIO, HostOp::Write, 101},     {EIO, HostOp::Erase, 101},
      {ENOMEDIUM, HostOp::Read, 152}, {ENXIO, HostOp::Lookup, 152},
      {ESTALE, HostOp::Dir, 152},    {EOVERFLOW, HostOp::Read, 100},
      {EOVERFLOW, HostOp::Write, 101}, {EOVERFLOW, HostOp::Lookup, 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dos::DosErrorForErrno(c.err, c.op), c.code)
        << "errno " << c.err << " op " << static_cast<int>(c.op);
}

TEST(DosErrnoTest, RealFailuresOnDisk) {
  Drives d;
  fs::create_directories(d.c / "DIR");
  th::WriteFile(d.c / "FILE.TXT", "x");
  const struct {
    const char* name;
    int16_t reset, rewrite;
  } cases[] = {
      {"C:\\NONE.TXT", 2, 0},
      {"C:\\NODIR\\X.TXT", 3, 3},
      {"C:\\FILE.TXT\\X.TXT", 3, 3},  // a file used as a folder
      {"C:\\DIR", 5, 5},              // a folder opened as a file
      {"C:\\", 5, 5},
      {"C:\\A*.TXT", 2, 3},
  };
  for (const auto& c : cases) {
    DosFile f;
    Assign(f, c.name);
    SetFileMode(2);
    Reset(f, 1, Io::Fetch);
    EXPECT_EQ(IoResult(), c.reset) << c.name;
    Rewrite(f, 1, Io::Fetch);
    EXPECT_EQ(IoResult(), c.rewrite) << c.name;
    Close(f, Io::Fetch);
    IoResult();
  }

  // Too many open files: the descriptor limit lowered for a moment.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<DosFile> open(64);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(dup(0));
  close(static_cast<int>(low.rlim_cur));
  low.rlim_cur += 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int16_t code = 0;
  SetFileMode(0);
  for (DosFile& f : open) {
    Assign(f, "C:\\FILE.TXT");
    Reset(f, 1, Io::Fetch);
    code = IoResult();
    if (code != 0) break;
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(code, dos_error::kTooManyOpenFiles);
  CloseAllFiles();

  // A full disk, as a file size limit makes it (taken as the run starts).
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  low = saved;
  low.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  d.NextRun();
  DosFile f;
  Assign(f, "C:\\BIG.DAT");
  Rewrite(f, 100);
  const std::string block(100, 'b');
  for (int i = 0; i < 10; ++i) BlockWrite(f, block.data(), 1);
  BlockWrite(f, block.data(), 1, Io::Fetch);
  code = IoResult();
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(code, dos_error::kDiskFull);
  EXPECT_EQ(FileSize(f), 10);
  Close(f);
  EXPECT_EQ(fs::file_size(d.c / "BIG.DAT"), 1000u);
}

}  // namespace
