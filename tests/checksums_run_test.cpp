// The checksum run of the real program, headless: databases, report,
// interval, the directories it visits, the mismatch dialog and the failures.
//
// Most runs scan drive D: with the first argument "d:", which leaves out
// the system-area checks (only "C:", "A:" or no argument call them up).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/checksum_db.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

// ---- an independent reading of kvarde.chk ----------------------------------

using Rec = th::DbRecord;
using th::Pattern;
using th::Sum2000;

std::vector<Rec> ReadDb(const fs::path& path) {
  EXPECT_TRUE(fs::exists(path)) << path;
  return th::ParseChecksumDb(th::ReadFile(path), path.string());
}

void Put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  th::WriteFile(path, bytes);
}

void SetDosAttr(const fs::path& path, const char* text) {
  ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", text, std::strlen(text),
                     0),
            0)
      << path;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

const std::string kHeader3 =
    "        KVARDELO - vysledek kontrolnich souctu";
const std::string kHeader4 =
    "        --------------------------------------";
const std::string kHeader5 =
    "       jmeno                                               (vir ?) "
    "velikost";

// The report of a run on 3 January 1995 as far as its header.
std::vector<std::string> ReportHead(const std::string& date = "03.01. 1995") {
  return {date, "", kHeader3, kHeader4, kHeader5, std::string(79, '\xB2')};
}

// ---- machines --------------------------------------------------------------

// A demo machine with a drive D: in the host folder d/.
th::Machine MachineWithD(bool write_protected = false) {
  th::Machine m = th::NewMachine();
  m.EditToml("[drives.A]",
             std::string("[drives.D]\npath = \"d\"\nwrite_protected = ") +
                 (write_protected ? "true" : "false") + "\n\n[drives.A]");
  fs::create_directories(m.dir / "d");
  return m;
}

fs::path D(const th::Machine& m) { return m.dir / "d"; }

th::RunResult RunD(const th::Machine& m, const std::string& interval = "0",
                   const std::string& keys = "", bool screens = false,
                   const std::string& clock = "1995-01-03 10:00:00") {
  th::RunOptions o;
  o.args = {"d:", interval};
  o.keys = keys;
  o.screens = screens;
  o.clock_start = clock;
  return th::Run(m, o);
}

// Files of every size class the sum cares about, a file whose host name is
// in lower case, hidden and read-only executables, files that are no
// candidates, and directories with and without executables.
struct Sample {
  std::map<std::string, std::string> bytes;  // by path below d/
};

Sample MakeSample(const th::Machine& m) {
  Sample s;
  s.bytes["EMPTY.COM"] = "";
  s.bytes["short.exe"] = Pattern(1500, 1);
  s.bytes["EXACT.COM"] = Pattern(2000, 2);
  s.bytes["LONG.EXE"] = Pattern(5000, 3);
  s.bytes["FF.COM"] = std::string(2000, '\xFF');
  s.bytes["README.TXT"] = Pattern(100, 4);
  s.bytes["COM"] = Pattern(10, 5);
  s.bytes["TOOLS/A.EXE"] = Pattern(3000, 6);
  s.bytes["TOOLS/H.EXE"] = Pattern(700, 7);
  s.bytes["TOOLS/R.COM"] = Pattern(2500, 8);
  s.bytes["TOOLS/DEEP/B.COM"] = Pattern(3000, 9);
  s.bytes["DOCS/NOTE.TXT"] = Pattern(50, 10);
  for (const auto& [name, bytes] : s.bytes) Put(D(m) / name, bytes);
  fs::create_directories(D(m) / "EMPTYDIR");
  SetDosAttr(D(m) / "TOOLS/H.EXE", "0x02");
  fs::permissions(D(m) / "TOOLS/R.COM", fs::perms::owner_read |
                                            fs::perms::group_read |
                                            fs::perms::others_read);
  return s;
}

Rec Expected(const Sample& s, const std::string& path, const std::string& dos) {
  const std::string& b = s.bytes.at(path);
  return {dos, static_cast<int32_t>(b.size()), Sum2000(b)};
}

std::map<std::string, std::string> Databases(const th::Machine& m) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(D(m)))
    if (e.path().filename() == "kvarde.chk")
      out[fs::relative(e.path(), D(m)).string()] = th::ReadFile(e.path());
  return out;
}

// ---- the first run and an unchanged tree -----------------------------------

TEST(ChecksumsRunTest, FirstRunRecordsEveryExecutableOfEveryDirectory) {
  th::Machine m = MachineWithD();
  Sample s = MakeSample(m);
  th::RunResult r = RunD(m);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  EXPECT_EQ(ReadDb(D(m) / "kvarde.chk"),
            (std::vector<Rec>{Expected(s, "EMPTY.COM", "EMPTY.COM"),
                              Expected(s, "EXACT.COM", "EXACT.COM"),
                              Expected(s, "FF.COM", "FF.COM"),
                              Expected(s, "LONG.EXE", "LONG.EXE"),
                              Expected(s, "short.exe", "SHORT.EXE")}));
  // The sums the independent computation gives, written out.
  EXPECT_EQ(Expected(s, "FF.COM", "").sum, 51248);
  EXPECT_EQ(Expected(s, "EMPTY.COM", "").sum, 0);
  EXPECT_EQ(ReadDb(D(m) / "TOOLS/kvarde.chk"),
            (std::vector<Rec>{Expected(s, "TOOLS/A.EXE", "A.EXE"),
                              Expected(s, "TOOLS/H.EXE", "H.EXE"),
                              Expected(s, "TOOLS/R.COM", "R.COM")}));
  EXPECT_EQ(ReadDb(D(m) / "TOOLS/DEEP/kvarde.chk"),
            (std::vector<Rec>{Expected(s, "TOOLS/DEEP/B.COM", "B.COM")}));
  for (const char* dir : {"DOCS", "EMPTYDIR"}) {
    ASSERT_TRUE(fs::exists(D(m) / dir / "kvarde.chk")) << dir;
    EXPECT_EQ(fs::file_size(D(m) / dir / "kvarde.chk"), 0u) << dir;
  }

  // A run without changes leaves a report of exactly six lines.
  EXPECT_EQ(th::ReadFile(D(m) / "konsouc.txt"),
            [] {
              std::string text;
              for (const std::string& l : ReportHead()) text += l + "\r\n";
              return text;
            }());
  // The screen from before the run is back.
  EXPECT_EQ(r.screen.AllText().find("Kontrolni soucty"), std::string::npos);
  EXPECT_EQ(r.screen.AllText().find("LONG.EXE"), std::string::npos);
}

TEST(ChecksumsRunTest, UnchangedTreeShowsNoDialogAndWritesNoDatabase) {
  th::Machine m = MachineWithD();
  MakeSample(m);
  ASSERT_EQ(RunD(m).exit_code, 0);
  const auto before = Databases(m);
  ASSERT_EQ(before.size(), 5u);

  // Any dialog would wait for a key that the empty script cannot give.
  th::RunResult r = RunD(m, "0", "", false, "1995-01-04 09:00:00");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Databases(m), before);
  EXPECT_EQ(Lines(th::ReadFile(D(m) / "konsouc.txt")),
            ReportHead("04.01. 1995"));
}

// ---- the dialog ------------------------------------------------------------

// A sample tree after its first run, then changed: LONG.EXE in its sum
// only, SHORT.EXE in its length; B.COM after byte 2000, which is not seen.
struct Changed {
  th::Machine m = MachineWithD();
  Sample s;
  std::map<std::string, std::string> before;
  Changed() {
    s = MakeSample(m);
    EXPECT_EQ(RunD(m).exit_code, 0);
    before = Databases(m);
    std::string& l = s.bytes["LONG.EXE"];
    l[100] = static_cast<char>(l[100] + 1);
    s.bytes["short.exe"] += Pattern(100, 11);
    s.bytes["TOOLS/DEEP/B.COM"][2500] ^= 0x55;
    for (const char* f : {"LONG.EXE", "short.exe", "TOOLS/DEEP/B.COM"})
      th::WriteFile(D(m) / f, s.bytes[f]);
  }
};

TEST(ChecksumsDialogTest, ShowsOldAndNewValuesAndSRewritesTheRecordInPlace) {
  Changed c;
  const uint16_t old_long = Sum2000(Pattern(5000, 3));
  const uint16_t new_long = Sum2000(c.s.bytes["LONG.EXE"]);
  ASSERT_EQ(new_long, old_long + 1);

  // Lower-case s accepts LONG.EXE; x keeps SHORT.EXE's old values.
  th::RunResult r = RunD(c.m, "0", "sx", /*screens=*/true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.screens.size(), 2u);

  const th::Screen& d = r.screens[0];
  EXPECT_EQ(d.Text(3, 3, 43), "                            V A R O V A N I");
  EXPECT_EQ(d.Text(3, 5, 30), "   Nesouhlasi kontrolni soucty");
  EXPECT_EQ(d.Text(3, 6, 22), " souboru: D:\\LONG.EXE ");
  EXPECT_EQ(d.Text(21, 9, 36), "    Puvodni hodn.        Nova hodn. ");
  EXPECT_EQ(d.Text(21, 11, 9), " Delka : ");
  EXPECT_EQ(d.Text(30, 11, 5), "5000 ");
  EXPECT_EQ(d.Text(46, 11, 5), "5000 ");
  EXPECT_EQ(d.Text(22, 12, 7), "Soucet:");
  EXPECT_EQ(d.Text(30, 12, 6), std::to_string(old_long) + " ");
  EXPECT_EQ(d.Text(46, 12, 6), std::to_string(new_long) + " ");
  EXPECT_EQ(d.Text(4, 16, 71),
            "Pokud se zobrazuje toto chybove hlaseni u vice souboru, je temer "
            "jiste,");
  EXPECT_EQ(d.Text(4, 19, 10), "vytvarite.");
  EXPECT_EQ(d.Text(4, 21, 73),
            " <ESC> = STOP    <S> = sestavit (update)    <Jina klavesa> = "
            "pokracovat  ");
  // Blinking yellow on red with its frame, the green value box, the grey
  // key line, and the checksum screen around the dialog.
  EXPECT_EQ(d.Char(2, 2), U'╔');
  EXPECT_EQ(d.Attr(2, 2), 0xCE);
  EXPECT_EQ(d.Attr(31, 3), 0xCE);
  EXPECT_EQ(d.Attr(4, 5), 0x4E);
  EXPECT_EQ(d.Char(20, 8), U'╔');
  EXPECT_EQ(d.Attr(20, 8), 0x2D);
  EXPECT_EQ(d.Attr(30, 11), 0x20);
  EXPECT_EQ(d.Attr(4, 21), 0x7F);
  EXPECT_EQ(d.Attr(76, 21), 0x7F);
  EXPECT_EQ(d.Attr(77, 21), 0xCE);  // still as the red window was cleared
  EXPECT_EQ(d.Text(30, 1, 16), "Kontrolni soucty");
  EXPECT_EQ(d.Attr(30, 1), 0x74);
  EXPECT_EQ(d.Attr(1, 12), 0x24);
  EXPECT_EQ(d.Attr(80, 12), 0x24);
  EXPECT_EQ(d.Attr(40, 25), 0x74);

  const th::Screen& e = r.screens[1];
  EXPECT_EQ(e.Text(3, 6, 23), " souboru: D:\\SHORT.EXE ");
  EXPECT_EQ(e.Text(30, 11, 5), "1500 ");
  EXPECT_EQ(e.Text(46, 11, 5), "1600 ");
  EXPECT_EQ(e.Text(30, 12, 6), std::to_string(Sum2000(Pattern(1500, 1))) + " ");

  // The record of LONG.EXE is rewritten where it was; nothing else moves.
  std::vector<Rec> root = ReadDb(D(c.m) / "kvarde.chk");
  ASSERT_EQ(root.size(), 5u);
  EXPECT_EQ(root[3], (Rec{"LONG.EXE", 5000, new_long}));
  EXPECT_EQ(root[4], (Rec{"SHORT.EXE", 1500, Sum2000(Pattern(1500, 1))}));
  std::string expected = c.before["kvarde.chk"];
  expected[3 * 19 + 17] = static_cast<char>(new_long & 0xFF);
  expected[3 * 19 + 18] = static_cast<char>(new_long >> 8);
  EXPECT_EQ(th::ReadFile(D(c.m) / "kvarde.chk"), expected);
  EXPECT_EQ(Databases(c.m)["TOOLS/DEEP/kvarde.chk"],
            c.before["TOOLS/DEEP/kvarde.chk"]);

  std::vector<std::string> report = ReportHead();
  report.push_back("D:\\LONG.EXE  0");
  report.push_back("D:\\SHORT.EXE  100");
  EXPECT_EQ(Lines(th::ReadFile(D(c.m) / "konsouc.txt")), report);
  // The screen from before the run is back after the dialogs.
  EXPECT_EQ(r.screen.AllText().find("V A R O V A N I"), std::string::npos);
}

TEST(ChecksumsDialogTest, EscStopsTheRunAndTheReportKeepsWhatWasFound) {
  Changed c;
  ASSERT_EQ(RunD(c.m, "0", "Sx").exit_code, 0);
  Put(D(c.m) / "TOOLS/NEW.EXE", Pattern(10, 12));
  const auto before = Databases(c.m);

  // SHORT.EXE still differs and asks again; ESC there ends the run before
  // TOOLS is reached.
  th::RunResult r = RunD(c.m, "0", "<Esc>", false, "1995-01-05 08:00:00");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> report = ReportHead("05.01. 1995");
  report.push_back("D:\\SHORT.EXE  100");
  EXPECT_EQ(Lines(th::ReadFile(D(c.m) / "konsouc.txt")), report);
  EXPECT_EQ(Databases(c.m), before);
  // The dialog stays on the screen.
  EXPECT_EQ(r.screen.Text(3, 6, 22), " souboru: D:\\SHORT.EXE");
}

// The report's lines are on the host while the dialog waits: a drive
// write-protected meanwhile keeps the changed file in the report.
TEST(ChecksumsDialogTest, TheReportHoldsItsLinesWhileTheDialogWaits) {
  Changed c;
  th::RunResult r = RunD(c.m, "0", "<protect D><Esc>");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> report = ReportHead();
  report.push_back("D:\\LONG.EXE  0");
  EXPECT_EQ(Lines(th::ReadFile(D(c.m) / "konsouc.txt")), report);
}

TEST(ChecksumsDialogTest, CtrlDDeletesTheFileAndOtherKeysGoOn) {
  Changed c;
  Put(D(c.m) / "TOOLS/A.EXE", Pattern(3001, 6));
  Put(D(c.m) / "TOOLS/H.EXE", Pattern(699, 7));
  // d does not delete LONG.EXE; Ctrl+D deletes SHORT.EXE; F1 answers A.EXE
  // with its first code 0 and leaves its second code, which answers H.EXE.
  th::RunResult r = RunD(c.m, "0", "d<Ctrl+D><F1>");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(D(c.m) / "LONG.EXE"));
  EXPECT_FALSE(fs::exists(D(c.m) / "short.exe"));
  EXPECT_EQ(Databases(c.m), c.before);

  std::vector<std::string> report = ReportHead();
  for (const char* line : {"D:\\LONG.EXE  0", "D:\\SHORT.EXE  100",
                           "D:\\TOOLS\\A.EXE  1", "D:\\TOOLS\\H.EXE  -1"})
    report.push_back(line);
  EXPECT_EQ(Lines(th::ReadFile(D(c.m) / "konsouc.txt")), report);
}

// ---- a database written by hand ---------------------------------------------

std::string RawRecord(uint8_t len, const std::string& name_bytes, int32_t size,
                      uint16_t sum) {
  std::string r(19, '\0');
  r[0] = static_cast<char>(len);
  r.replace(1, name_bytes.size(), name_bytes);
  uint32_t s = static_cast<uint32_t>(size);
  for (size_t i = 0; i < 4; ++i) r[13 + i] = static_cast<char>(s >> (8 * i));
  r[17] = static_cast<char>(sum & 0xFF);
  r[18] = static_cast<char>(sum >> 8);
  return r;
}

TEST(ChecksumsDatabaseTest, SearchTakesTheFirstRecordOfTheNameFromRecordZero) {
  th::Machine m = MachineWithD();
  Put(D(m) / "A.EXE", "abc");  // 3 bytes, sum 294
  Put(D(m) / "B.COM", "b");
  // A record whose length byte is too large, then two of A.EXE: the first
  // with a wrong sum and junk after its name, the second right; then five
  // bytes of a torn record.
  const std::string db = RawRecord(200, "A.EXEAAAAAAA", 3, 294) +
                         RawRecord(5, "A.EXExxxxxxx", 3, 1) +
                         RawRecord(5, "A.EXE", 3, 294) + "torn!";
  th::WriteFile(D(m) / "kvarde.chk", db);

  th::RunResult r = RunD(m, "0", "S", /*screens=*/true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.screens.size(), 1u);
  EXPECT_EQ(r.screens[0].Text(30, 12, 6), "1     ");
  EXPECT_EQ(r.screens[0].Text(46, 12, 6), "294   ");

  // The first A.EXE record gets the new sum and keeps its other bytes; B.COM
  // goes at the database's size in whole records, over the torn bytes.
  std::string expected = db.substr(0, 57);
  expected[19 + 17] = static_cast<char>(294 & 0xFF);
  expected[19 + 18] = static_cast<char>(294 >> 8);
  expected += RawRecord(5, "B.COM", 1, 'b');
  EXPECT_EQ(th::ReadFile(D(m) / "kvarde.chk"), expected);
}

// ---- when the run is due ---------------------------------------------------

TEST(ChecksumsRunTest, IntervalDecidesWhetherTheRunIsDue) {
  struct Case {
    std::vector<std::string> args;
    const char* today;       // clock start
    const char* last_run;    // first line of konsouc.txt; nullptr: no file
    bool due;
  } cases[] = {
      {{"d:", "-7"}, "1995-01-10 08:00:00", "04.01. 1995", false},
      {{"d:", "-7"}, "1995-01-10 08:00:00", "03.01. 1995", true},
      {{"d:", "-7"}, "1995-01-10 08:00:00", "02.01. 1995", true},
      // Six calendar days, but eight by 30-day months.
      {{"d:", "-7"}, "1995-03-06 08:00:00", "28.02. 1995", true},
      {{"d:", "0"}, "1995-01-03 08:00:00", "03.01. 1995", true},
      {{"d:", "0"}, "1995-01-03 08:00:00", "04.01. 1995", false},
      {{"d:", "5"}, "1995-01-03 08:00:00", "08.01. 1995", true},
      {{"d:", "5"}, "1995-01-03 08:00:00", "09.01. 1995", false},
      {{"d:", "sedm"}, "1995-01-03 08:00:00", "02.01. 1995", true},
      {{"d:", "sedm"}, "1995-01-03 08:00:00", "04.01. 1995", false},
      {{"d:", "-7"}, "1995-01-03 08:00:00", nullptr, true},
      {{"d:"}, "1995-01-03 08:00:00", "01.01. 1990", false},
      {{"d:"}, "1995-01-03 08:00:00", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.args.size() > 1 ? c.args[1] : "(none)") << " today "
                 << c.today << " last " << (c.last_run ? c.last_run : "none"));
    th::Machine m = MachineWithD();
    Put(D(m) / "A.COM", "abc");
    const fs::path report = D(m) / "konsouc.txt";
    if (c.last_run) th::WriteFile(report, std::string(c.last_run) + "\r\n");
    th::RunOptions o;
    o.args = c.args;
    o.clock_start = c.today;
    th::RunResult r = th::Run(m, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::exists(D(m) / "kvarde.chk"), c.due);
    if (c.due) {
      std::string date = std::string(c.today + 8, 2) + "." +
                         std::string(c.today + 5, 2) + ". " +
                         std::string(c.today, 4);
      EXPECT_EQ(Lines(th::ReadFile(report)), ReportHead(date));
    } else if (c.last_run && c.args.size() > 1) {
      EXPECT_EQ(th::ReadFile(report), std::string(c.last_run) + "\r\n");
    } else if (c.args.size() == 1) {
      // One argument: nothing is read or written.
      EXPECT_EQ(fs::exists(report), c.last_run != nullptr);
      if (c.last_run) {
        EXPECT_EQ(th::ReadFile(report), "01.01. 1990\r\n");
      }
    }
  }
}

// ---- the first argument ----------------------------------------------------

TEST(ChecksumsRunTest, FirstArgumentGivesReportPathAndDrive) {
  {
    SCOPED_TRACE("C:\\TEMP: report there, the whole of C: scanned");
    th::Machine m = th::NewMachine();
    Put(m.C() / "TEMP/T.EXE", "t");
    Put(m.C() / "X.COM", "x");
    th::RunOptions o;
    o.args = {"C:\\TEMP", "0"};
    th::RunResult r = th::Run(m, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Lines(th::ReadFile(m.C() / "TEMP/konsouc.txt")), ReportHead());
    EXPECT_EQ(ReadDb(m.C() / "kvarde.chk"), (std::vector<Rec>{{"X.COM", 1, 'x'}}));
    EXPECT_EQ(ReadDb(m.C() / "TEMP/kvarde.chk"),
              (std::vector<Rec>{{"T.EXE", 1, 't'}}));
    EXPECT_FALSE(fs::exists(m.C() / "konsouc.txt"));
  }
  {
    SCOPED_TRACE("1: no drive letter");
    th::Machine m = th::NewMachine();
    fs::create_directories(m.C() / "1");
    Put(m.C() / "X.COM", "x");
    th::RunOptions o;
    o.args = {"1", "0"};
    th::RunResult r = th::Run(m, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.screen.Row(1).substr(0, 21), "Spatne zadany disk: 1");
    EXPECT_EQ(r.screen.Row(2).substr(0, 18), "Program PRERUSEN !");
    EXPECT_EQ(r.screen.Attr(1, 1), 0x07);
    // The run counts as done: today's date is in the report.
    EXPECT_EQ(Lines(th::ReadFile(m.C() / "1/konsouc.txt")),
              std::vector<std::string>{"03.01. 1995"});
    EXPECT_FALSE(fs::exists(m.C() / "kvarde.chk"));
  }
}

// ---- which directories are visited -----------------------------------------

TEST(ChecksumsRunTest, SkipsRootDirectoriesBeginningWithWinAndOddAttributes) {
  th::Machine m = MachineWithD();
  for (const char* dir : {"WINDOWS", "WIN", "WINWORD", "WI", "APPS",
                          "APPS/WINWORD", "HID", "ARC", "SYS"})
    Put(D(m) / dir / "A.EXE", "a");
  Put(D(m) / "HID/SUB/B.EXE", "b");
  SetDosAttr(D(m) / "HID", "0x02");  // shows as 0x12
  SetDosAttr(D(m) / "ARC", "0x20");  // shows as 0x30
  ASSERT_EQ(RunD(m).exit_code, 0);

  EXPECT_EQ(fs::file_size(D(m) / "kvarde.chk"), 0u);
  for (const char* dir : {"WI", "APPS", "APPS/WINWORD", "SYS"})
    EXPECT_EQ(ReadDb(D(m) / dir / "kvarde.chk"),
              (std::vector<Rec>{{"A.EXE", 1, 'a'}}))
        << dir;
  for (const char* dir : {"WINDOWS", "WIN", "WINWORD", "HID", "HID/SUB", "ARC"})
    EXPECT_FALSE(fs::exists(D(m) / dir / "kvarde.chk")) << dir;
}

// ---- failures ---------------------------------------------------------------

TEST(ChecksumsRunTest, CandidateThatCannotBeReadEndsWithRuntimeError) {
  for (const char* attr : {"0x02", "0x20"}) {
    SCOPED_TRACE(attr);
    th::Machine m = MachineWithD();
    Put(D(m) / "A.COM", "a");
    fs::create_directories(D(m) / "TOOLS.EXE");
    SetDosAttr(D(m) / "TOOLS.EXE", attr);
    th::RunResult r = RunD(m);
    EXPECT_EQ(r.exit_code, 103) << r.err;
    EXPECT_NE(r.err.find("kvardelo: runtime error 103"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("TOOLS.EXE"), std::string::npos) << r.err;
    const std::string screen = r.screen.AllText();
    EXPECT_NE(screen.find("D:\\A.COM"), std::string::npos) << screen;
    EXPECT_NE(screen.find("D:\\TOOLS.EXE"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Runtime error 103"), std::string::npos) << screen;
    EXPECT_EQ(Lines(th::ReadFile(D(m) / "konsouc.txt")).at(0), "03.01. 1995");
    EXPECT_EQ(ReadDb(D(m) / "kvarde.chk"),
              (std::vector<Rec>{{"A.COM", 1, 'a'}}));
  }
}

TEST(ChecksumsRunTest, FailedWritesAskWhetherToGoOn) {
  {
    SCOPED_TRACE("root: a rewrite, then an append");
    th::Machine m = MachineWithD();
    Put(D(m) / "LONG.EXE", Pattern(50, 1));
    ASSERT_EQ(RunD(m).exit_code, 0);
    const auto before = Databases(m);
    Put(D(m) / "LONG.EXE", Pattern(50, 2));
    Put(D(m) / "NEW.COM", "n");
    // The drive is write-protected while the dialog waits for S; the boxes
    // get their keys after their beeps.
    th::RunResult r = RunD(m, "0", "<after 60s><protect D>S<after 10s>N<after 10s>n",
                           /*screens=*/true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.screens.size(), 3u);
    const std::string rewrite = "Disk je chranen proti zapisu ! Pokracovat? (a/n)";
    EXPECT_EQ(r.screens[1].Text(4, 4, static_cast<int>(rewrite.size())), rewrite);
    const std::string append = "Disk je chranen proti zapisu ! Pokracovat ? (a/n)";
    EXPECT_EQ(r.screens[2].Text(4, 4, static_cast<int>(append.size())), append);
    EXPECT_EQ(Databases(m), before);
  }
  {
    SCOPED_TRACE("subdirectory: a rewrite goes on without a question");
    th::Machine m = MachineWithD();
    Put(D(m) / "TOOLS/A.EXE", Pattern(50, 1));
    ASSERT_EQ(RunD(m).exit_code, 0);
    const auto before = Databases(m);
    Put(D(m) / "TOOLS/A.EXE", Pattern(50, 2));
    Put(D(m) / "TOOLS/B.EXE", "b");
    th::RunResult r = RunD(
        m, "0", "<after 60s><protect D>S<after 10s>x<after 10s>n", true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.screens.size(), 3u);
    // The message alone, in a box that ends in column 35.
    EXPECT_EQ(r.screens[1].Text(4, 4, 31), "Disk je chranen proti zapisu ! ");
    EXPECT_EQ(r.screens[1].Char(35, 4), U'║');
    EXPECT_EQ(r.screens[1].Char(35, 3), U'╗');
    EXPECT_EQ(Databases(m), before);
  }
}

TEST(ChecksumsRunTest, UnwritableDriveShowsTwoBoxesAndEnds) {
  th::Machine m = MachineWithD(/*write_protected=*/true);
  Put(D(m) / "A.COM", "a");
  // The report cannot be made anew: one box and a key; then the root's
  // database cannot be created either.
  th::RunResult r = RunD(m, "0", "<after 30s>x", /*screens=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.screens.size(), 1u);
  const std::string create =
      "Disk je chranen proti zapisu ! Nemohu vytvorit d:\\konsouc.txt soubor!";
  EXPECT_EQ(r.screens[0].Text(4, 4, static_cast<int>(create.size())), create);
  const std::string final_box = "Disk je chranen proti zapisu !";
  EXPECT_EQ(r.screen.Text(4, 4, static_cast<int>(final_box.size())), final_box);
  EXPECT_EQ(r.screen.Attr(4, 4), 0x4F);
  const std::string notice = " Na tuto jednotku nelze zapisovat!";
  EXPECT_EQ(r.screen.Text(4, 9, static_cast<int>(notice.size())), notice);
  EXPECT_EQ(r.screen.Attr(4, 9), 0x20);
  EXPECT_FALSE(fs::exists(D(m) / "kvarde.chk"));
  EXPECT_FALSE(fs::exists(D(m) / "konsouc.txt"));
}

TEST(ChecksumsRunTest, ReportThatCannotBeOpenedEndsAtTheFirstHeaderLine) {
  th::Machine m = th::NewMachine();
  Put(m.C() / "A.COM", "a");
  th::RunResult r;
  {
    th::RunOptions o;
    o.args = {"C:\\NODIR", "0"};
    o.keys = "x";
    r = th::Run(m, o);
  }
  EXPECT_EQ(r.exit_code, 103) << r.err;
  // The root database was made before the header was due.
  EXPECT_TRUE(fs::exists(m.C() / "kvarde.chk"));
  EXPECT_EQ(fs::file_size(m.C() / "kvarde.chk"), 0u);
}

}  // namespace
