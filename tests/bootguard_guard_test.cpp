// The boot-area guard run by the real program on disk images partitioned
// with sfdisk and formatted with mkfs.fat: the backups of the first run,
// the comparison of later runs, the alarm's paths and the repair.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kSector = 512;
// sfdisk writes the CHS fields of a plain image file for 255 heads and 63
// sectors a track; the machine addresses the image with the same geometry.
constexpr int64_t kHeads = 255;
constexpr int64_t kTrack = 63;

int64_t Lba(int64_t cylinder, int64_t head, int64_t sector) {
  return (cylinder * kHeads + head) * kTrack + sector - 1;
}

struct Part {
  int64_t start;  // first sector (LBA)
  bool active;
  int64_t size = 20480;
};

// The shell's word for a path.
std::string Quote(const fs::path& p) { return th::ShellQuote(p.string()); }

std::string ReadSector(const fs::path& image, int64_t lba) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(lba * kSector);
  std::string s(kSector, '\0');
  in.read(s.data(), kSector);
  return s;
}

void FlipByte(const fs::path& image, int64_t offset) {
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(offset);
  char c = 0;
  f.get(c);
  f.seekp(offset);
  f.put(static_cast<char>(c ^ 0x5A));
}

// A sparse disk image of total sectors with these partitions, each
// formatted FAT16, as the machine's first hard disk.
void MakeDisk(const th::Machine& m, int64_t total, const std::vector<Part>& parts) {
  const fs::path img = m.Disk();
  fs::remove(img);
  std::string out;
  ASSERT_EQ(th::Shell("truncate -s " + std::to_string(total * kSector) + " " +
                          Quote(img), out), 0) << out;
  std::string script = "label: dos\nunit: sectors\n";
  for (const Part& p : parts)
    script += "start=" + std::to_string(p.start) +
              ", size=" + std::to_string(p.size) + ", type=6" +
              (p.active ? ", bootable" : "") + "\n";
  const fs::path script_file = m.dir / "layout.sfdisk";
  th::WriteFile(script_file, script);
  ASSERT_EQ(th::Shell("sfdisk --no-reread --no-tell-kernel " + Quote(img) +
                          " < " + Quote(script_file), out), 0) << out;
  // Each file system gets its own volume id, so no two boot sectors match.
  unsigned volume = 0x1234ABC0;
  for (const Part& p : parts) {
    char id[16];
    std::snprintf(id, sizeof id, "%08X", ++volume);
    ASSERT_EQ(th::Shell(std::string("mkfs.fat -F 16 -i ") + id + " --offset " +
                            std::to_string(p.start) + " " + Quote(img) + " " +
                            std::to_string(p.size / 2), out), 0) << out;
  }
  m.EditToml("heads = 16", "heads = " + std::to_string(kHeads));
}

// The small disk most tests use: one active partition at cylinder 0,
// head 1, sector 1.
constexpr int64_t kFirstPartition = 63;
void MakeSmallDisk(const th::Machine& m) {
  MakeDisk(m, 32768, {{kFirstPartition, true}});
}

const std::string kMbrLine = "Kontrola MASTER BOOT ............... ";
const std::string kBootLine = "Kontrola BOOT SECTORu .............. ";

// DOS attributes of a host file: user.DOSATTRIB and the owner write bit.
int DosAttributes(const fs::path& file) {
  char value[16] = {};
  const ssize_t n =
      getxattr(file.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
  int attr = n > 0 ? std::stoi(std::string(value, static_cast<size_t>(n)), nullptr, 16) : 0x20;
  struct stat st {};
  stat(file.c_str(), &st);
  attr &= ~0x01;
  if (!(st.st_mode & S_IWUSR)) attr |= 0x01;
  return attr;
}

std::vector<std::string> Writes(const th::RunResult& r) {
  return r.Events("disk_write");
}

bool HasRead(const th::RunResult& r, int cylinder, int head, int sector) {
  for (const std::string& e : r.Events("disk_read"))
    if (th::EventInt(e, "cylinder") == cylinder &&
        th::EventInt(e, "head") == head && th::EventInt(e, "sector") == sector)
      return true;
  return false;
}

th::RunResult RunWith(const th::Machine& m, const std::string& keys,
                      bool screens = false) {
  th::RunOptions o;
  o.keys = keys;
  o.screens = screens;
  return th::Run(m, o);
}

// A machine whose backups were made by a first run.
th::Machine GuardedMachine() {
  th::Machine m = th::NewMachine();
  MakeSmallDisk(m);
  th::RunResult first = RunWith(m, "");
  EXPECT_EQ(first.exit_code, 0) << first.err;
  return m;
}

// The last screen dump that shows the text anywhere.
const th::Screen* DumpShowing(const th::RunResult& r, const std::string& text) {
  const th::Screen* found = nullptr;
  for (const th::Screen& s : r.screens)
    if (s.AllText().find(text) != std::string::npos) found = &s;
  return found;
}

TEST(BootguardGuardTest, FirstRunSavesBothSectorsReadOnlyHiddenArchive) {
  th::Machine m = th::NewMachine();
  MakeSmallDisk(m);
  const std::string image_before = th::ReadFile(m.Disk());
  th::RunResult r = RunWith(m, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  EXPECT_EQ(th::RowStarting(r.screen, kMbrLine),
            kMbrLine + "MBR zapsan do souboru c:\\master.och");
  EXPECT_EQ(th::RowStarting(r.screen, kBootLine),
            kBootLine + "BOOT sector zapsan do souboru c:\\boot.och");
  EXPECT_EQ(th::ReadFile(m.C() / "master.och"), ReadSector(m.Disk(), 0));
  EXPECT_EQ(th::ReadFile(m.C() / "boot.och"),
            ReadSector(m.Disk(), kFirstPartition));
  EXPECT_EQ(DosAttributes(m.C() / "master.och"), 0x23);
  EXPECT_EQ(DosAttributes(m.C() / "boot.och"), 0x23);
  EXPECT_TRUE(HasRead(r, 0, 0, 1));
  EXPECT_TRUE(HasRead(r, 0, 1, 1));
  EXPECT_TRUE(Writes(r).empty());
  EXPECT_EQ(th::ReadFile(m.Disk()), image_before);

  // The second run compares and leaves the backups as they are.
  th::RunResult second = RunWith(m, "");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(th::RowStarting(second.screen, kMbrLine), kMbrLine + "O.K.");
  EXPECT_EQ(th::RowStarting(second.screen, kBootLine), kBootLine + "O.K.");
  EXPECT_EQ(th::ReadFile(m.C() / "master.och"), ReadSector(m.Disk(), 0));
  EXPECT_EQ(DosAttributes(m.C() / "boot.och"), 0x23);
}

// One changed byte anywhere in either sector raises the alarm; "n" halts.
TEST(BootguardGuardTest, OneChangedByteRaisesTheAlarm) {
  struct Case {
    const char* what;
    int64_t offset;  // in the image
    const char* kind_line;
  };
  const Case cases[] = {
      {"MBR byte 0", 0, "Hlavni zavadeci sektor (MASTER BOOT) byl zmenen"},
      {"MBR byte 511", 511, "Hlavni zavadeci sektor (MASTER BOOT) byl zmenen"},
      {"boot byte 0", kFirstPartition * kSector, "Boot sector byl zmenen"},
      {"boot byte 511", kFirstPartition * kSector + 511,
       "Boot sector byl zmenen"},
  };
  for (const Case& c : cases) {
    th::Machine m = GuardedMachine();
    FlipByte(m.Disk(), c.offset);
    th::RunResult r = RunWith(m, "n<Enter>");
    EXPECT_EQ(r.exit_code, 66) << c.what << "\n" << r.err;
    EXPECT_NE(r.screen.AllText().find(c.kind_line), std::string::npos)
        << c.what << "\n" << r.screen.AllText();
    EXPECT_TRUE(Writes(r).empty()) << c.what;
  }
}

TEST(BootguardGuardTest, WarningWindowLayout) {
  th::Machine m = GuardedMachine();
  FlipByte(m.Disk(), 100);
  th::RunResult r = RunWith(m, "n<Enter>");
  ASSERT_EQ(r.exit_code, 66) << r.err;
  const th::Screen& s = r.screen;
  // Frame on columns 2-78, rows 1-24; the text starts at column 3, row 2.
  EXPECT_EQ(s.Char(2, 1), U'╔');
  EXPECT_EQ(s.Char(78, 24), U'╝');
  EXPECT_EQ(s.Text(3, 2, 43), "                            V A R O V A N I");
  EXPECT_EQ(s.Attr(31, 2), 0xCE);  // blinking yellow on red
  EXPECT_EQ(s.Text(3, 4, 64),
            "   Hlavni zavadeci sektor (MASTER BOOT) byl zmenen (asi virem) !");
  EXPECT_EQ(s.Attr(6, 4), 0x4F);  // white on red
  EXPECT_EQ(s.Text(3, 20, 37), " Odstranit MASTER BOOT virus (a/n): n");

  // The two tunes and the six bells come before the question.
  std::vector<std::string> names = r.EventNames();
  int bells = 0, tones = 0;
  for (const std::string& n : names) {
    if (n == "key") break;
    bells += n == "bell";
    tones += n == "tone";
  }
  EXPECT_EQ(bells, 6);
  EXPECT_GE(tones, 23);
}

// Every path that does not repair halts the machine and writes nothing.
TEST(BootguardGuardTest, AlarmPathsThatHalt) {
  struct Case {
    const char* what;
    const char* keys;
    const char* comspec;  // nullptr: as shipped (C:)
    const char* shown;    // on the last screen, or nullptr
    int box_ms;           // time from the last key to the halt
  };
  const Case cases[] = {
      {"answer n", "n<Enter>", "A:\\COMMAND.COM", nullptr, 20000},
      {"Enter alone", "<Enter>", "A:\\COMMAND.COM", nullptr, 20000},
      {"answer beginning with a blank", " a<Enter>", "A:\\COMMAND.COM",
       nullptr, 20000},
      {"started from C:", "a<Enter>modra lampa<Enter>", nullptr,
       " System nebyl zaveden z disku A: !!! System ZASTAVEN !", 0},
      {"lower-case a:", "a<Enter>modra lampa<Enter>", "a:\\COMMAND.COM",
       " System nebyl zaveden z disku A: !!! System ZASTAVEN !", 0},
      {"wrong password", "a<Enter>modra lamp<Enter>", "A:\\COMMAND.COM",
       nullptr, 24000},
      {"password in another case", "A<Enter>Modra lampa<Enter>",
       "A:\\COMMAND.COM", nullptr, 24000},
  };
  for (const Case& c : cases) {
    th::Machine m = GuardedMachine();
    if (c.comspec) m.SetComspec(c.comspec);
    FlipByte(m.Disk(), 0);
    th::RunResult r = RunWith(m, c.keys);
    EXPECT_EQ(r.exit_code, 66) << c.what << "\n" << r.err;
    EXPECT_TRUE(Writes(r).empty()) << c.what;
    if (c.shown) {
      // After the prompt and its eleven X; the message wraps at the
      // window's right edge.
      const std::string joined =
          r.screen.Text(3, 22, 75) + r.screen.Text(3, 23, 75);
      EXPECT_NE(joined.find("XXXXXXXXXXX System nebyl zaveden z disku A: !!! "
                            "System ZASTAVEN !"),
                std::string::npos)
          << c.what << "\n" << r.screen.AllText();
    }
    // The timed boxes: 4 s for the wrong password, then 20 s for the halt.
    std::vector<std::string> keys = r.Events("key");
    std::vector<std::string> halts = r.Events("halt");
    ASSERT_FALSE(keys.empty()) << c.what;
    ASSERT_EQ(halts.size(), 1u) << c.what;
    const int64_t waited =
        th::EventInt(halts[0], "t") - th::EventInt(keys.back(), "t");
    EXPECT_GE(waited, c.box_ms - 200) << c.what;
    EXPECT_LE(waited, c.box_ms + 300) << c.what;
  }
}

TEST(BootguardGuardTest, PasswordTimeoutHaltsAfterTwoMinutes) {
  th::Machine m = GuardedMachine();
  m.SetComspec("A:\\COMMAND.COM");
  FlipByte(m.Disk(), 0);
  th::RunResult r = RunWith(m, "a<Enter>");
  EXPECT_EQ(r.exit_code, 66) << r.err;
  EXPECT_TRUE(Writes(r).empty());
  const std::vector<std::string> keys = r.Events("key");
  const std::vector<std::string> halts = r.Events("halt");
  ASSERT_EQ(halts.size(), 1u);
  const int64_t waited =
      th::EventInt(halts[0], "t") - th::EventInt(keys.back(), "t");
  // About 120 s without a key, then " Spatne heslo!" 4 s and the 20 s box.
  EXPECT_GE(waited, 143000);
  EXPECT_LE(waited, 145500);
}

// A permitted repair writes back exactly the saved sector, the result box
// says so, and the run goes on.
TEST(BootguardGuardTest, PermittedRepairRestoresTheImage) {
  struct Case {
    const char* what;
    int64_t offset;
    int cylinder, head;
    const char* answer;
    const char* top_row;  // first row after the result box
  };
  const Case cases[] = {
      {"master boot record", 511, 0, 0, "a",
       "Kontrola BOOT SECTORu .............. O.K."},
      {"boot sector", kFirstPartition * kSector + 511, 0, 1, "Ano", "O.K."},
  };
  for (const Case& c : cases) {
    th::Machine m = GuardedMachine();
    m.SetComspec("A:\\COMMAND.COM");
    const std::string original = th::ReadFile(m.Disk());
    FlipByte(m.Disk(), c.offset);
    th::RunResult r = RunWith(
        m, std::string(c.answer) + "<Enter>modra lampa<Enter><Enter>", true);
    ASSERT_EQ(r.exit_code, 0) << c.what << "\n" << r.err;
    EXPECT_TRUE(th::ReadFile(m.Disk()) == original) << c.what;
    const std::vector<std::string> writes = Writes(r);
    ASSERT_EQ(writes.size(), 1u) << c.what;
    EXPECT_EQ(th::EventInt(writes[0], "cylinder"), c.cylinder) << c.what;
    EXPECT_EQ(th::EventInt(writes[0], "head"), c.head) << c.what;
    EXPECT_EQ(th::EventInt(writes[0], "sector"), 1) << c.what;
    EXPECT_EQ(th::EventInt(writes[0], "status"), 0) << c.what;

    const th::Screen* box = DumpShowing(r, "Virus odstranen !");
    ASSERT_NE(box, nullptr) << c.what;
    EXPECT_EQ(box->Text(16, 14, 18), " Virus odstranen !") << c.what;
    EXPECT_EQ(box->Char(15, 13), U'╔');
    EXPECT_EQ(box->Char(39, 15), U'╝');
    EXPECT_EQ(box->Attr(17, 14), 0x1E);  // yellow on blue
    EXPECT_EQ(r.screen.Row(1).substr(0, std::string(c.top_row).size()),
              c.top_row)
        << c.what;

    // The password reached neither the events nor the screen.
    int secret = 0;
    for (const std::string& k : r.Events("key"))
      if (!th::EventHas(k, "code")) ++secret;
    EXPECT_EQ(secret, 12) << c.what;  // eleven characters and the Enter
    for (const th::Screen& s : r.screens)
      EXPECT_EQ(s.AllText().find("modra"), std::string::npos);
    EXPECT_EQ(r.out.find("modra"), std::string::npos);
  }
}

// A write-protected disk: the result box reports the failure with three
// bells and the run goes on; the check line does not claim "O.K.".
TEST(BootguardGuardTest, FailedWriteIsReported) {
  struct Case {
    const char* what;
    int64_t offset;
    const char* top_row;
  };
  const Case cases[] = {
      {"master boot record", 0, "Kontrola BOOT SECTORu .............. O.K."},
      {"boot sector", kFirstPartition * kSector, "Nakazen virem !"},
  };
  for (const Case& c : cases) {
    th::Machine m = GuardedMachine();
    m.SetComspec("A:\\COMMAND.COM");
    m.EditToml("write_protected = false", "write_protected = true");
    FlipByte(m.Disk(), c.offset);
    const std::string changed = th::ReadFile(m.Disk());
    th::RunResult r = RunWith(m, "a<Enter>modra lampa<Enter><Enter>", true);
    ASSERT_EQ(r.exit_code, 0) << c.what << "\n" << r.err;
    const std::vector<std::string> writes = Writes(r);
    ASSERT_EQ(writes.size(), 1u) << c.what;
    EXPECT_EQ(th::EventInt(writes[0], "status"), 3) << c.what;
    EXPECT_TRUE(th::ReadFile(m.Disk()) == changed) << c.what;
    const th::Screen* box = DumpShowing(r, "Virus neodstranen !");
    ASSERT_NE(box, nullptr) << c.what;
    EXPECT_EQ(box->Text(16, 14, 20), " Virus neodstranen !") << c.what;
    EXPECT_EQ(r.screen.Row(1).substr(0, std::string(c.top_row).size()),
              c.top_row)
        << c.what << "\n" << r.screen.AllText();
  }
}

// Partitions above cylinder 255 are read, saved and restored at their full
// ten-bit cylinder address.
TEST(BootguardGuardTest, HighCylinderPartitionsUseTheFullAddress) {
  struct Case {
    int cylinder, head;
    uint8_t packed, cylinder_byte;
  };
  const Case cases[] = {{773, 3, 0xC1, 0x05}, {255, 0, 0x01, 0xFF}};
  for (const Case& c : cases) {
    th::Machine m = th::NewMachine();
    m.SetComspec("A:\\COMMAND.COM");
    const int64_t start = Lba(c.cylinder, c.head, 1);
    MakeDisk(m, start + 40960, {{kFirstPartition, false}, {start, true}});
    const std::string mbr = ReadSector(m.Disk(), 0);
    ASSERT_EQ(static_cast<uint8_t>(mbr[462]), 0x80);
    ASSERT_EQ(static_cast<uint8_t>(mbr[463]), c.head);
    ASSERT_EQ(static_cast<uint8_t>(mbr[464]), c.packed);
    ASSERT_EQ(static_cast<uint8_t>(mbr[465]), c.cylinder_byte);

    th::RunResult first = RunWith(m, "");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(HasRead(first, c.cylinder, c.head, 1)) << c.cylinder;
    EXPECT_EQ(th::ReadFile(m.C() / "boot.och"), ReadSector(m.Disk(), start))
        << c.cylinder;

    const std::string original = ReadSector(m.Disk(), start);
    FlipByte(m.Disk(), start * kSector + 3);
    th::RunResult r = RunWith(m, "a<Enter>modra lampa<Enter><Enter>");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> writes = Writes(r);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(th::EventInt(writes[0], "cylinder"), c.cylinder);
    EXPECT_EQ(th::EventInt(writes[0], "head"), c.head);
    EXPECT_EQ(th::EventInt(writes[0], "sector"), 1);
    EXPECT_EQ(ReadSector(m.Disk(), start), original) << c.cylinder;
  }
}

TEST(BootguardGuardTest, TwoActiveEntriesTakeTheFirst) {
  th::Machine m = th::NewMachine();
  MakeDisk(m, 3 * 20480 + 2048,
           {{kFirstPartition, false}, {20543, true}, {41023, true}});
  const std::string mbr = ReadSector(m.Disk(), 0);
  ASSERT_EQ(static_cast<uint8_t>(mbr[462]), 0x80);
  ASSERT_EQ(static_cast<uint8_t>(mbr[478]), 0x80);
  th::RunResult r = RunWith(m, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(th::ReadFile(m.C() / "boot.och"), ReadSector(m.Disk(), 20543));
  EXPECT_NE(ReadSector(m.Disk(), 20543), ReadSector(m.Disk(), 41023));
  // Neither start lies on a track boundary: LBA 20543 is cylinder 1,
  // head 71, sector 6.
  EXPECT_TRUE(HasRead(r, 1, 71, 6));

  // Another partition made active (and the master boot record saved anew):
  // the next run reads the new active boot sector and finds it differs
  // from the old copy.
  FlipByte(m.Disk(), 462);  // 0x80 becomes 0xDA: not active
  fs::permissions(m.C() / "master.och", fs::perms::owner_write,
                  fs::perm_options::add);
  fs::remove(m.C() / "master.och");
  th::RunResult after = RunWith(m, "n<Enter>");
  EXPECT_EQ(after.exit_code, 66) << after.err;
  EXPECT_TRUE(HasRead(after, 2, 141, 11));  // LBA 41023
  EXPECT_NE(after.screen.AllText().find("Boot sector byl zmenen"),
            std::string::npos)
      << after.screen.AllText();
}

TEST(BootguardGuardTest, NoActivePartitionEndsTheFirstRun) {
  th::Machine m = th::NewMachine();
  MakeDisk(m, 32768, {{kFirstPartition, false}});
  th::RunResult r = RunWith(m, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(th::RowStarting(r.screen, kBootLine),
            kBootLine + "Boot sector nenalezen");
  EXPECT_FALSE(fs::exists(m.C() / "boot.och"));
  EXPECT_TRUE(fs::exists(m.C() / "master.och"));
  // The three bells of the line, then the end.
  std::vector<std::string> names = r.EventNames();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"bell", "bell", "bell", "exit"}));
  // Later runs do the same: the backup is never made.
  th::RunResult again = RunWith(m, "");
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(th::RowStarting(again.screen, kMbrLine), kMbrLine + "O.K.");
  EXPECT_EQ(th::RowStarting(again.screen, kBootLine),
            kBootLine + "Boot sector nenalezen");
}

// A backup shorter than a sector is not compared: the box names the file,
// the check line says the check was not made, and nothing is written.
TEST(BootguardGuardTest, ShortBackupIsNotUsed) {
  struct Case {
    const char* file;
    const char* line;
    const char* verdict;
  };
  const Case cases[] = {
      {"master.och", "Kontrola MASTER BOOT ............... ", " neprovedena"},
      {"boot.och", "Kontrola BOOT SECTORu .............. ", " Nekontrolovano"},
  };
  for (const Case& c : cases) {
    th::Machine m = GuardedMachine();
    const fs::path backup = m.C() / c.file;
    fs::permissions(backup, fs::perms::owner_write, fs::perm_options::add);
    fs::resize_file(backup, 511);
    fs::permissions(backup, fs::perms::owner_write, fs::perm_options::remove);
    // The key comes after the beep, so that the box is seen waiting for it.
    th::RunResult r = RunWith(m, "<after 10s><Enter>", true);
    EXPECT_EQ(r.exit_code, 0) << c.file << "\n" << r.err;
    const std::string text =
        std::string(" Soubor c:\\") + c.file + " je kratsi nez 512 bajtu !";
    const th::Screen* box = DumpShowing(r, text);
    ASSERT_NE(box, nullptr) << c.file;
    EXPECT_EQ(box->Text(4, 4, static_cast<int>(text.size())), text);
    EXPECT_EQ(th::RowStarting(r.screen, c.line), std::string(c.line) + c.verdict);
    EXPECT_TRUE(r.Events("halt").empty());
    EXPECT_TRUE(Writes(r).empty());
  }
}

// The backup on a diskette that is taken out during the dialog: the
// restore cannot open it, shows why and writes nothing.
TEST(BootguardGuardTest, RestoreWithoutItsBackupWritesNothing) {
  th::Machine m = th::NewMachine();
  MakeSmallDisk(m);
  m.SetComspec("A:\\COMMAND.COM");
  th::RunOptions o;
  o.args = {"A:"};
  th::RunResult first = th::Run(m, o);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(fs::exists(m.A() / "master.och"));
  FlipByte(m.Disk(), 0);
  const std::string changed = th::ReadFile(m.Disk());
  o.keys = "a<Enter>modra lampa<eject A><Enter><after 10s><Enter>"
           "<after 10s><Enter>";
  o.screens = true;
  th::RunResult r = th::Run(m, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(DumpShowing(r, "Tiskarna neni v rezimu ON-LINE nebo READI !"),
            nullptr);
  EXPECT_TRUE(Writes(r).empty());
  EXPECT_TRUE(th::ReadFile(m.Disk()) == changed);
  EXPECT_EQ(DumpShowing(r, "Virus odstranen"), nullptr);
  EXPECT_TRUE(r.Events("halt").empty());
}

}  // namespace
