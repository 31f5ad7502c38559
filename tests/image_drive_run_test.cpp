// The real program on a machine whose C: is the FAT16 partition of its disk
// image and whose A: is a diskette image, both made by --init-machine
// --image-drives and filled with mtools: the checksum run's databases
// against an independent computation over what mtools reads back, the
// dialog's answers, the backups on A:, the boot-area guard and its repair,
// and fsck.fat after every run.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/checksum_db.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

using th::ToolShell;

using Rec = th::DbRecord;
using th::Pattern;
using th::Sum2000;

std::vector<Rec> ParseDb(const std::string& b) {
  return th::ParseChecksumDb(b);
}

class ImageMachine : public testing::Test {
 protected:
  void SetUp() override {
    if (ToolShell("command -v mcopy && command -v fsck.fat") != 0)
      GTEST_SKIP() << "mtools or dosfstools missing";
    m_.tmp = std::make_unique<th::TempDir>();
    m_.dir = m_.tmp->path / "m";
    th::RunResult init =
        th::RunRaw({th::ProgramPath().string(), "--init-machine", m_.dir.string(), "--image-drives"});
    ASSERT_EQ(init.exit_code, 0) << init.err;
  }

  std::string C() const { return "-i " + (m_.dir / "disk.img").string() + "@@32256"; }
  std::string A() const { return "-i " + (m_.dir / "a.img").string(); }
  void Put(const std::string& img, const std::string& path, const std::string& bytes) {
    const fs::path src = m_.tmp->path / "src";
    th::WriteFile(src, bytes);
    std::string out;
    ASSERT_EQ(ToolShell("mcopy -o " + img + " " + src.string() + " \"::" + path + "\"", &out), 0) << out;
  }
  // A file as mtools reads it out of the image; nullopt when it is not there.
  std::optional<std::string> Get(const std::string& img, const std::string& path) {
    const fs::path dst = m_.tmp->path / "dst";
    fs::remove(dst);
    if (ToolShell("mcopy " + img + " \"::" + path + "\" " + dst.string()) != 0) return std::nullopt;
    return th::ReadFile(dst);
  }
  Rec Expect(const std::string& img, const std::string& path, const std::string& dos) {
    std::optional<std::string> b = Get(img, path);
    EXPECT_TRUE(b) << path;
    return {dos, b ? int64_t(b->size()) : -1, b ? Sum2000(*b) : uint16_t(0)};
  }
  std::vector<Rec> Db(const std::string& path) {
    std::optional<std::string> b = Get(C(), path);
    EXPECT_TRUE(b) << path;
    return b ? ParseDb(*b) : std::vector<Rec>{};
  }
  // fsck.fat -n on both file systems finds nothing.
  void ExpectClean(const std::string& when) {
    std::string out;
    const fs::path part = m_.tmp->path / "part.img";
    EXPECT_EQ(ToolShell("dd if=" + (m_.dir / "disk.img").string() + " of=" + part.string() +
                        " bs=512 skip=63 status=none && fsck.fat -n " + part.string(),
                    &out),
              0)
        << when << "\n" << out;
    EXPECT_EQ(ToolShell("fsck.fat -n " + (m_.dir / "a.img").string(), &out), 0) << when << "\n" << out;
  }
  th::RunResult RunProgram(std::vector<std::string> args, const std::string& keys,
                           bool screens = false) {
    th::RunOptions o;
    o.args = std::move(args);
    o.keys = keys;
    o.screens = screens;
    return th::Run(m_, o);
  }

  th::Machine m_;
};

TEST_F(ImageMachine, ChecksumRunsOnTheImageDrive) {
  const std::string img = C();
  ASSERT_EQ(ToolShell("mmd " + img + " ::TREE ::TREE/SUB"), 0);
  Put(img, "TREE/PROG.EXE", Pattern(5000, 1));
  Put(img, "TREE/TOOL.COM", Pattern(1500, 2));
  Put(img, "TREE/Long Name Tool.exe", Pattern(2100, 3));
  Put(img, "TREE/README.TXT", Pattern(300, 4));
  Put(img, "TREE/SUB/H.EXE", Pattern(800, 5));
  Put(img, "TREE/SUB/R.COM", Pattern(2000, 6));
  Put(img, "TREE/SUB/S.EXE", Pattern(0, 7));
  ASSERT_EQ(ToolShell("mattrib " + img + " +h ::TREE/SUB/H.EXE"), 0);
  ASSERT_EQ(ToolShell("mattrib " + img + " +r ::TREE/SUB/R.COM"), 0);
  ASSERT_EQ(ToolShell("mattrib " + img + " +s ::TREE/SUB/S.EXE"), 0);

  th::RunResult first = RunProgram({"C:\\TREE", "0"}, "");
  ASSERT_EQ(first.exit_code, 0) << first.err << first.out;
  ExpectClean("after the first run");
  EXPECT_EQ(Db("TREE/KVARDE.CHK"),
            (std::vector<Rec>{Expect(img, "TREE/Long Name Tool.exe", "LONGNA~1.EXE"),
                              Expect(img, "TREE/PROG.EXE", "PROG.EXE"),
                              Expect(img, "TREE/TOOL.COM", "TOOL.COM")}));
  EXPECT_EQ(Db("TREE/SUB/KVARDE.CHK"),
            (std::vector<Rec>{Expect(img, "TREE/SUB/H.EXE", "H.EXE"),
                              Expect(img, "TREE/SUB/R.COM", "R.COM"),
                              Expect(img, "TREE/SUB/S.EXE", "S.EXE")}));
  std::string listing;
  ASSERT_EQ(ToolShell("mdir -a " + img + " ::TREE", &listing), 0);
  EXPECT_NE(listing.find("Long Name Tool.exe"), std::string::npos) << listing;
  // The database's date and time are the machine clock's.
  EXPECT_NE(listing.find("KVARDE   CHK        57 1995-01-03  10:00"), std::string::npos)
      << listing;
  EXPECT_EQ(Get(img, "TREE/Long Name Tool.exe"), Pattern(2100, 3));
  const auto db_tree = Get(img, "TREE/KVARDE.CHK"), db_sub = Get(img, "TREE/SUB/KVARDE.CHK");

  // Nothing changed: no dialog (the key script has no key to give).
  th::RunResult second = RunProgram({"C:\\TREE", "0"}, "");
  ASSERT_EQ(second.exit_code, 0) << second.err << second.out;
  EXPECT_EQ(Get(img, "TREE/KVARDE.CHK"), db_tree);
  EXPECT_EQ(Get(img, "TREE/SUB/KVARDE.CHK"), db_sub);
  ExpectClean("after the second run");

  // A changed file: S writes its record.
  Put(img, "TREE/PROG.EXE", Pattern(5001, 8));
  th::RunResult s = RunProgram({"C:\\TREE", "0"}, "S");
  ASSERT_EQ(s.exit_code, 0) << s.err << s.out;
  EXPECT_EQ(Db("TREE/KVARDE.CHK"),
            (std::vector<Rec>{Expect(img, "TREE/Long Name Tool.exe", "LONGNA~1.EXE"),
                              Expect(img, "TREE/PROG.EXE", "PROG.EXE"),
                              Expect(img, "TREE/TOOL.COM", "TOOL.COM")}));
  ExpectClean("after S");

  // Another: Ctrl+D erases it, and only it.
  Put(img, "TREE/TOOL.COM", Pattern(1499, 9));
  th::RunResult d = RunProgram({"C:\\TREE", "0"}, "<Ctrl+D>");
  ASSERT_EQ(d.exit_code, 0) << d.err << d.out;
  EXPECT_FALSE(Get(img, "TREE/TOOL.COM"));
  EXPECT_EQ(Get(img, "TREE/PROG.EXE"), Pattern(5001, 8));
  EXPECT_EQ(Get(img, "TREE/Long Name Tool.exe"), Pattern(2100, 3));
  ExpectClean("after Ctrl+D");
}

// Backups on A:, the boot sector infected: C: answers 157 where it is read,
// the repair from A: writes the boot sector back, and C: reads again.
// A tree that a hostile user patched: SUB\DEEP names SUB's cluster, and
// a folder entry's name begins with a blank (the empty name). The run
// checks what can be reached once and ends.
TEST_F(ImageMachine, ChecksumRunEndsOnFoldersThatLeadBackUp) {
  const std::string img = C();
  ASSERT_EQ(ToolShell("mmd " + img + " ::SUB ::SUB/DEEP ::SUB/XEEP"), 0);
  Put(img, "SUB/A.EXE", Pattern(700, 1));
  Put(img, "SUB/DEEP/B.EXE", Pattern(800, 2));
  const fs::path disk = m_.dir / "disk.img";
  std::string bytes = th::ReadFile(disk);
  // The entries by their stored names, folders only.
  auto entry = [&](const std::string& name11) {
    for (size_t at = 63 * 512; at + 32 <= bytes.size(); at += 32)
      if (bytes.compare(at, 11, name11) == 0 && (uint8_t(bytes[at + 11]) & 0x10)) return at;
    ADD_FAILURE() << name11;
    return size_t(0);
  };
  const size_t sub = entry("SUB        "), deep = entry("DEEP       "), xeep = entry("XEEP       ");
  ASSERT_TRUE(sub && deep && xeep);
  bytes[deep + 26] = bytes[sub + 26];
  bytes[deep + 27] = bytes[sub + 27];
  bytes[xeep] = ' ';
  th::WriteFile(disk, bytes);

  th::RunResult r = RunProgram({"C:\\SUB", "0"}, "");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(Db("SUB/KVARDE.CHK"), (std::vector<Rec>{Expect(img, "SUB/A.EXE", "A.EXE")}));
  // The blank-named folder's entry is as it was.
  EXPECT_EQ(th::ReadFile(disk).substr(xeep, 11), " EEP       ");
}

TEST_F(ImageMachine, BootGuardRepairsTheImagesBootSector) {
  m_.SetComspec("A:\\COMMAND.COM");
  Put(C(), "PROG.EXE", Pattern(3000, 1));
  th::RunResult first = RunProgram({"A:"}, "");
  ASSERT_EQ(first.exit_code, 0) << first.err << first.out;
  const std::string disk = th::ReadFile(m_.dir / "disk.img");
  EXPECT_EQ(Get(A(), "BOOT.OCH"), disk.substr(63 * 512, 512));
  EXPECT_EQ(Get(A(), "MASTER.OCH"), disk.substr(0, 512));
  std::string attrs;
  ASSERT_EQ(ToolShell("mattrib " + A() + " ::BOOT.OCH", &attrs), 0);
  EXPECT_NE(attrs.find("A   HR "), std::string::npos) << attrs;  // archive, hidden, read-only
  ExpectClean("after the first run");

  // The backups are read back: both sectors O.K.
  th::RunResult again = RunProgram({"A:"}, "");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("Kontrola BOOT SECTORu .............. O.K."), std::string::npos)
      << again.out;

  // A virus's boot sector.
  std::string infected = disk;
  for (size_t i = 0; i < 512; ++i) infected[63 * 512 + i] = char(0xE9 ^ i);
  th::WriteFile(m_.dir / "disk.img", infected);
  th::RunResult blind = RunProgram({"C:\\", "0"}, "");
  EXPECT_NE(blind.out.find("Neznamy typ media"), std::string::npos) << blind.out;
  EXPECT_EQ(th::ReadFile(m_.dir / "disk.img"), infected);  // nothing written

  th::RunResult repair = RunProgram({"A:"}, "Ano<Enter>modra lampa<Enter><Enter>");
  ASSERT_EQ(repair.exit_code, 0) << repair.err << repair.out;
  EXPECT_EQ(th::ReadFile(m_.dir / "disk.img"), disk);
  ExpectClean("after the repair");
  th::RunResult reads = RunProgram({"C:\\", "0"}, "");
  ASSERT_EQ(reads.exit_code, 0) << reads.err << reads.out;
  EXPECT_EQ(Db("KVARDE.CHK"), (std::vector<Rec>{Expect(C(), "PROG.EXE", "PROG.EXE")}));
  ExpectClean("after C: was read again");
}

// The README's mtools and fsck.fat lines for this machine, run as they
// stand there (DIR replaced by the machine folder), reach C:'s partition
// and A:, and find both file systems sound.
TEST_F(ImageMachine, TheReadmesToolLinesReachBothImages) {
  const std::string readme = th::ReadFile(fs::path(KVARDELO_SOURCE_DIR) / "README.md");
  const size_t section = readme.find("## The image machine");
  ASSERT_NE(section, std::string::npos);
  const std::string text = readme.substr(section, readme.find("\n## ", section + 1) - section);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    for (const char* tool : {"    mcopy ", "    mdir ", "    dd ", "    fsck.fat "}) {
      if (line.rfind(tool, 0) != 0) continue;
      line = line.substr(4, line.find("   #") == std::string::npos ? std::string::npos
                                                                   : line.find("   #") - 4);
      for (size_t at; (at = line.find("DIR/")) != std::string::npos;)
        line.replace(at, 3, m_.dir.string());
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 6u) << text;
  const fs::path work = m_.tmp->path / "work";
  fs::create_directory(work);
  th::WriteFile(work / "PROG.EXE", Pattern(4000, 3));
  std::string out;
  const auto run_line = [&](const std::string& line) {
    EXPECT_EQ(th::Shell("cd " + th::ShellQuote(work.string()) + " && " + line, out), 0)
        << line << "\n" << out;
  };
  run_line(lines[0]);  // PROG.EXE onto C:
  // Backups on A:, then a checksum run of C: for a report.
  ASSERT_EQ(RunProgram({"A:"}, "").exit_code, 0);
  ASSERT_EQ(RunProgram({"C:\\", "0"}, "").exit_code, 0);
  for (size_t i = 1; i < lines.size(); ++i) run_line(lines[i]);
  EXPECT_EQ(th::ReadFile(work / "KONSOUC.TXT"), *Get(C(), "KONSOUC.TXT"));
  EXPECT_EQ(th::ReadFile(work / "MASTER.OCH"), th::ReadFile(m_.dir / "disk.img").substr(0, 512));
  EXPECT_EQ(Db("KVARDE.CHK"), (std::vector<Rec>{Expect(C(), "PROG.EXE", "PROG.EXE")}));
  EXPECT_TRUE(fs::exists(work / "c.img"));
}

}  // namespace
