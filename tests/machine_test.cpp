// The machine folder: the demo machine checked by real disk tools, the
// reading of machine.toml with its defaults, and broken machines refused
// without a byte written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "platform/machine/demo.h"
#include "platform/machine/machine.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

// Checks the making and reading of machine folders from outside: what InitMachine writes is judged
// by sfdisk, fsck.fat and byte offsets, LoadMachine is called on good and bad folders, and the
// whole program is run on damaged ones. Demo gives a test a freshly made machine in a temporary
// folder of its own. The table of damaged machines pairs one edit with the text its error must
// hold, and Snapshot, taken before and after the run, shows whether the folder changed. The last
// tests set a folder named on the command line, which must already be a machine, against the
// default folder, which is made when absent.
std::string Quote(const fs::path& p) { return th::ShellQuote(p.string()); }

// Members are built in the order of their declaration, so tmp has to stand before dir, whose path
// is taken from it.
struct Demo {
  th::TempDir tmp;
  fs::path dir = tmp.path / "m";
  Demo() {
    std::string error;
    // A gtest ASSERT cannot be used in a constructor, so a failed init is only recorded here and
    // the test body still runs.
    EXPECT_TRUE(InitMachine(dir, error)) << error;
  }
  void Write(const std::string& name, const std::string& text) const {
    th::WriteFile(dir / name, text);
  }
  void Replace(const std::string& from, const std::string& to) const {
    std::string text = th::ReadFile(dir / "machine.toml");
    size_t pos = text.find(from);
    ASSERT_NE(pos, std::string::npos) << from;
    text.replace(pos, from.size(), to);
    Write("machine.toml", text);
  }
};

// Numbers in the partition table and boot sector are stored low byte first; the last argument is
// the width in bytes. The bytes C1 7D, for example, read as 0x7DC1 = 32193.
uint32_t Le16(const std::string& s, size_t at) { return th::LittleEndian(s, at, 2); }
uint32_t Le32(const std::string& s, size_t at) { return th::LittleEndian(s, at, 4); }

TEST(MachineInit, DemoDiskPassesSfdiskAndFsck) {
  Demo m;
  const fs::path disk = m.dir / "disk.img";
  // 16 MiB are 32768 sectors of 512 bytes: 32 full cylinders of 16 * 63 = 1008 sectors, and 512
  // sectors left over that the partition does not use.
  ASSERT_EQ(fs::file_size(disk), 16u * 1024 * 1024);

  std::string out;
  ASSERT_EQ(th::Shell("sfdisk --dump " + Quote(disk), out), 0) << out;
  EXPECT_NE(out.find("label: dos"), std::string::npos) << out;
  // One track of 63 sectors lies before the partition, and 63 + 32193 = 32256 = 32 * 1008, so it
  // stops exactly at a cylinder boundary. The spaces are part of sfdisk's column layout and have
  // to match too.
  EXPECT_NE(out.find("start=          63, size=       32193, type=4, bootable"),
            std::string::npos)
      << out;

  // The partition ends on the last whole cylinder; start and end CHS agree
  // with the LBA fields for 16 heads and 63 sectors.
  const std::string img = th::ReadFile(disk);
  // The first partition entry begins at offset 446 of the MBR: boot flag at +0, start CHS at +1,
  // end CHS at +5, then the LBA start at +8 and the sector count at +12.
  const size_t e = 446;
  EXPECT_EQ(static_cast<uint8_t>(img[e]), 0x80);
  // The explicit length 3 is needed because the last byte is zero; a plain literal would stop
  // after two bytes. Head 1, sector 1 of cylinder 0 is LBA 63, the same start as in the LBA field.
  EXPECT_EQ(img.substr(e + 1, 3), std::string("\x01\x01\x00", 3));  // C0 H1 S1
  const uint32_t start = Le32(img, e + 8), size = Le32(img, e + 12);
  const uint32_t end = start + size - 1;
  EXPECT_EQ((end + 1) % (16 * 63), 0u);
  const int end_head = static_cast<uint8_t>(img[e + 5]);
  const int end_sector = img[e + 6] & 0x3F;
  // The cylinder has ten bits: eight in its own byte and the top two in bits 6 and 7 of the sector
  // byte, which the shift moves to bits 8 and 9. The cast keeps a byte above 0x7F from turning
  // negative where char is signed.
  const int end_cyl = static_cast<uint8_t>(img[e + 7]) | (img[e + 6] & 0xC0) << 2;
  // CHS sectors count from 1, hence the - 1. Cylinder 31, head 15, sector 63 gives (31 * 16 + 15)
  // * 63 + 62 = 32255, the partition's last sector.
  EXPECT_EQ((end_cyl * 16 + end_head) * 63 + end_sector - 1, static_cast<int>(end));
  EXPECT_EQ(img.substr(510, 2), "\x55\xAA");

  // The boot sector's BPB describes that partition.
  const std::string boot = img.substr(start * 512, 512);
  EXPECT_EQ(Le16(boot, 11), 512);
  EXPECT_EQ(static_cast<uint8_t>(boot[16]), 2);     // FATs
  EXPECT_EQ(Le16(boot, 17), 512);                   // root entries
  // The count of 32193 sectors fits the 16-bit field, so the total is expected here.
  EXPECT_EQ(Le16(boot, 19), size);                  // total sectors
  EXPECT_EQ(static_cast<uint8_t>(boot[21]), 0xF8);  // media
  EXPECT_EQ(Le16(boot, 24), 63);
  EXPECT_EQ(Le16(boot, 26), 16);
  EXPECT_EQ(Le32(boot, 28), start);                 // hidden sectors
  EXPECT_EQ(static_cast<uint8_t>(boot[36]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(boot[38]), 0x29);
  EXPECT_EQ(boot.substr(54, 8), "FAT16   ");
  EXPECT_EQ(boot.substr(510, 2), "\x55\xAA");

  // The file system itself, cut out of the image.
  const fs::path part = m.tmp.path / "part.img";
  // fsck.fat expects the boot sector at the start of its file, so the 63 sectors before the
  // partition have to be cut off first.
  th::WriteFile(part, img.substr(start * 512, size_t{size} * 512));
  // With -n nothing is repaired, so a damaged file system cannot be mended into a pass; -v prints
  // the layout that the next check looks for.
  EXPECT_EQ(th::Shell("fsck.fat -n -v " + Quote(part), out), 0) << out;
  EXPECT_NE(out.find("2 FATs, 16 bit entries"), std::string::npos) << out;
  EXPECT_NE(out.find("0 files"), std::string::npos) << out;
}

TEST(MachineInit, CmosAndFolders) {
  Demo m;
  const std::string cmos = th::ReadFile(m.dir / "cmos.bin");
  ASSERT_EQ(cmos.size(), 64u);
  auto byte = [&](size_t i) { return static_cast<uint8_t>(cmos[i]); };
  unsigned sum = 0;
  // The checksum covers the 30 bytes from 0x10 to 0x2D and is stored high byte first, unlike the
  // disk fields. Its largest value, 30 * 255 = 7650, cannot overflow the two bytes.
  for (size_t i = 0x10; i <= 0x2D; ++i) sum += byte(i);
  EXPECT_EQ(byte(0x2E) << 8 | byte(0x2F), sum);
  EXPECT_TRUE(byte(0x32) == 0x19 || byte(0x32) == 0x20);
  // The clock registers and the century are BCD, one decimal digit in each half byte: 59 must be
  // stored as 0x59, while a binary 0x3B fails on its low digit.
  for (size_t reg : {0u, 2u, 4u, 7u, 8u, 9u, 0x32u}) {
    EXPECT_LE(byte(reg) >> 4, 9) << reg;
    EXPECT_LE(byte(reg) & 0x0F, 9) << reg;
  }
  EXPECT_EQ(byte(0x0D), 0x80);  // valid RAM and time

  EXPECT_TRUE(fs::is_directory(m.dir / "c") && fs::is_empty(m.dir / "c"));
  EXPECT_TRUE(fs::is_directory(m.dir / "a") && fs::is_empty(m.dir / "a"));

  // The lines that tests and users edit stand as documented, and the
  // shipped password is there only as its hash.
  const std::string toml = th::ReadFile(m.dir / "machine.toml");
  const size_t a = toml.find("[drives.A]");
  ASSERT_NE(a, std::string::npos);
  // The search starts at the header of drive A, so a setting of a drive listed before it cannot
  // satisfy the check.
  EXPECT_NE(toml.find("inserted = true", a), std::string::npos);
  for (const char* line : {"[disk]\nimage = \"disk.img\"", "heads = 16",
                           "sectors = 63", "write_protected = false",
                           "[cmos]\nimage = \"cmos.bin\"", "[drives.C]\npath = \"c\"",
                           "[dos]\ncwd = 'C:\\'", "[env]\nCOMSPEC = 'C:\\COMMAND.COM'\n",
                           "[security]\nrestore_password = \"$argon2id$"})
    EXPECT_NE(toml.find(line), std::string::npos) << line;
  EXPECT_EQ(toml.find("modra"), std::string::npos);
}

TEST(MachineInit, RefusesFolderWithFiles) {
  th::TempDir tmp;
  th::WriteFile(tmp.path / "keep.txt", "x");
  std::string error;
  EXPECT_FALSE(InitMachine(tmp.path, error));
  EXPECT_NE(error.find("not empty"), std::string::npos) << error;
  EXPECT_EQ(th::ReadFile(tmp.path / "keep.txt"), "x");
  // The refusal has to come before the first file is written, or the folder would be left half a
  // machine.
  EXPECT_FALSE(fs::exists(tmp.path / "machine.toml"));

  // An empty folder that exists is fine.
  fs::create_directory(tmp.path / "empty");
  EXPECT_TRUE(InitMachine(tmp.path / "empty", error)) << error;
}

TEST(MachineLoad, DemoAndDefaults) {
  Demo m;
  // The same config and state serve every load in this test, so each load must also clear what the
  // one before it put there.
  MachineConfig config;
  MachineState state;
  std::string error;
  ASSERT_TRUE(LoadMachine(m.dir, config, state, error)) << error;
  EXPECT_EQ(config.disk_image, m.dir / "disk.img");
  EXPECT_EQ(config.cmos_image, m.dir / "cmos.bin");
  EXPECT_EQ(config.heads, 16);
  EXPECT_EQ(config.sectors, 63);
  EXPECT_FALSE(config.disk_write_protected);
  ASSERT_EQ(config.drives.size(), 2u);
  // The file says only \"c\"; relative paths are taken from the machine folder, not from the
  // current directory.
  EXPECT_EQ(config.drives['C'].host_path, m.dir / "c");
  EXPECT_EQ(config.drives['A'].host_path, m.dir / "a");
  EXPECT_TRUE(config.drives['A'].inserted);
  EXPECT_EQ(config.cwd, "C:\\");
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(config.env, (Env{{"COMSPEC", "C:\\COMMAND.COM"}}));
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(config.password_hash.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(state.clock_offset_ms, 0);
  EXPECT_EQ(state.warm_start, 0);

  // An empty machine.toml: every default, the shipped password (no hash).
  m.Write("machine.toml", "");
  ASSERT_TRUE(LoadMachine(m.dir, config, state, error)) << error;
  EXPECT_EQ(config.disk_image, m.dir / "disk.img");
  EXPECT_EQ(config.drives.size(), 2u);
  EXPECT_TRUE(config.drives['A'].inserted && !config.drives['A'].write_protected);
  EXPECT_EQ(config.env, (Env{{"COMSPEC", "C:\\COMMAND.COM"}}));
  // The first load filled this field with a hash, so an empty string also shows that old values do
  // not survive a reload.
  EXPECT_EQ(config.password_hash, "");

  // [env] is the whole environment, in the order of the file; drives take
  // their three keys with defaults; state.toml is read.
  fs::create_directory(m.dir / "dd");
  // Drive C leaves out both flags, d is lower case and B has no path. The [drives] tables replace
  // the default pair rather than add to it.
  m.Write("machine.toml",
          "[disk]\nheads = 255\nsectors = 32\nwrite_protected = true\n"
          "[drives.C]\npath = \"c\"\n"
          "[drives.d]\npath = \"dd\"\nwrite_protected = true\n"
          "[drives.B]\ninserted = false\n"
          "[env]\nZED = 'z'\nPATH = 'C:\\DOS'\nALPHA = ''\n");
  m.Write("state.toml", "clock_offset_ms = -3600000\nwarm_start = 4660\n");
  ASSERT_TRUE(LoadMachine(m.dir, config, state, error)) << error;
  EXPECT_EQ(config.heads, 255);
  EXPECT_EQ(config.sectors, 32);
  EXPECT_TRUE(config.disk_write_protected);
  // C, D and B make three; a default A, or one kept from the last load, would make four. The count
  // is checked before the lookups below, since indexing a map adds a key that is missing.
  ASSERT_EQ(config.drives.size(), 3u);
  EXPECT_EQ(config.drives['D'].host_path, m.dir / "dd");
  EXPECT_TRUE(config.drives['D'].inserted && config.drives['D'].write_protected);
  EXPECT_EQ(config.drives['B'].host_path, m.dir / "b");  // need not exist
  EXPECT_FALSE(config.drives['B'].inserted);
  // ZED stays first, where a sorted container would begin with ALPHA. The empty value is kept as
  // an entry, and no COMSPEC is added.
  EXPECT_EQ(config.env, (Env{{"ZED", "z"}, {"PATH", "C:\\DOS"}, {"ALPHA", ""}}));
  EXPECT_EQ(state.clock_offset_ms, -3600000);
  // 4660 in state.toml is 0x1234.
  EXPECT_EQ(state.warm_start, 0x1234);

  // An [env] table that is present but empty means an empty environment; only a file without the
  // table gets the default COMSPEC.
  m.Write("machine.toml", "[env]\n");
  ASSERT_TRUE(LoadMachine(m.dir, config, state, error)) << error;
  EXPECT_TRUE(config.env.empty());
}

// Every file and folder under dir with its bytes and modification time.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // Directory iteration has no fixed order; the sorted map makes two snapshots comparable. The
  // folder itself is not an entry, but a file added to it shows up as a new key.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    stat(e.path().c_str(), &st);
    // The nanoseconds catch a file that was rewritten with the same bytes within the same second;
    // the mode holds both file type and permissions.
    std::string entry = std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " " +
                        std::to_string(st.st_mode) + " ";
    if (e.is_regular_file()) entry += th::ReadFile(e.path());
    files[fs::relative(e.path(), dir).string()] = entry;
  }
  return files;
}

// breakit damages a new machine on disk before the program runs, and in_message is a part of the
// error line that must name the cause.
struct Broken {
  const char* what;
  std::function<void(const th::Machine&)> breakit;
  const char* in_message;
};

void ReplaceIn(const th::Machine& m, const std::string& from, const std::string& to) {
  m.EditToml(from, to);
}

const Broken kBroken[] = {
    {"syntax error", [](const th::Machine& m) { ReplaceIn(m, "[disk]", "[disk"); },
     "machine.toml"},
    {"unreadable machine.toml",
     [](const th::Machine& m) {
       // A folder in place of the file cannot be read whatever rights the user has. The file must
       // go first, since a directory cannot be made over it.
       fs::remove(m.Toml());
       fs::create_directory(m.Toml());
     },
     "machine.toml"},
    {"missing disk image", [](const th::Machine& m) { fs::remove(m.Disk()); },
     "disk.img"},
    {"63-byte CMOS image",
     [](const th::Machine& m) { fs::resize_file(m.Cmos(), 63); }, "64 bytes"},
    {"unknown drive letter",
     [](const th::Machine& m) {
       ReplaceIn(m, "[drives.C]", "[drives.CC]");
     },
     "drive letter 'CC'"},
    {"digit as drive", [](const th::Machine& m) { ReplaceIn(m, "[drives.A]", "[drives.1]"); },
     "drive letter '1'"},
    {"missing C: folder", [](const th::Machine& m) { fs::remove(m.C()); }, "drive C:"},
    {"bad geometry", [](const th::Machine& m) { ReplaceIn(m, "heads = 16", "heads = 0"); },
     "heads"},
    {"misspelt key",
     [](const th::Machine& m) { ReplaceIn(m, "inserted = true", "insertd = true"); },
     "insertd"},
    {"clear-text password",
     [](const th::Machine& m) {
       std::string t = th::ReadFile(m.Toml());
       // Everything from the key onward is cut off and the clear text put in its place, so the new
       // line still stands under the [security] header.
       t = t.substr(0, t.find("restore_password")) + "restore_password = \"modra lampa\"\n";
       th::WriteFile(m.Toml(), t);
     },
     "not a password hash"},
    {"broken state.toml",
     [](const th::Machine& m) { th::WriteFile(m.dir / "state.toml", "warm_start = -1\n"); },
     "warm_start"},
    {"sectors without heads",
     [](const th::Machine& m) { ReplaceIn(m, "heads = 16", "# no heads"); },
     "sectors without heads"},
    {"half a kept geometry",
     [](const th::Machine& m) { th::WriteFile(m.dir / "state.toml", "heads = 255\n"); },
     "both of them"},
};

TEST(MachineLoad, BrokenMachineIsHostErrorAndNothingIsWritten) {
  for (const Broken& b : kBroken) {
    th::Machine m = th::NewMachine();
    b.breakit(m);
    // Taken after the damage, so that the edit itself belongs to the expected state and only
    // writes by the program count as a difference.
    const auto before = Snapshot(m.dir);
    th::RunOptions run;
    run.args = {"C:"};
    th::RunResult r = th::Run(m, run);
    EXPECT_EQ(r.exit_code, 64) << b.what << ": " << r.err;
    EXPECT_EQ(r.err.rfind("kvardelo: ", 0), 0u) << b.what << ": " << r.err;
    // Exactly one newline: the error is a single line, without a usage text or a second message
    // behind it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << b.what << ": " << r.err;
    EXPECT_NE(r.err.find(b.in_message), std::string::npos) << b.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << b.what;
    EXPECT_TRUE(r.events.empty()) << b.what;
    EXPECT_EQ(Snapshot(m.dir), before) << b.what;
  }
}

TEST(MachineLoad, NamedFolderMustBeAMachine) {
  th::TempDir tmp;
  // One folder that does not exist and one that exists but is empty; neither may be turned into a
  // demo machine when it is named explicitly.
  for (const fs::path& dir : {tmp.path / "missing", tmp.path}) {
    th::RunResult r = th::RunRaw({"--machine", dir.string(), "--console",
                                  "headless", "C:"});
    EXPECT_EQ(r.exit_code, 64) << dir;
    EXPECT_EQ(r.err.rfind("kvardelo: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir / "machine.toml"));
  }
  // Still empty after both runs, which also shows that the folder \"missing\" was not created.
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

// Which part of a machine folder is missing, as the load says it.
TEST(MachineLoad, SaysWhatOfTheFolderIsMissing) {
  th::TempDir tmp;
  const fs::path file = tmp.path / "file", empty = tmp.path / "empty",
                 toml_dir = tmp.path / "toml_dir", dangling = tmp.path / "dangling";
  th::WriteFile(file, "x");
  fs::create_directories(empty);
  fs::create_directories(toml_dir / "machine.toml");
  fs::create_directories(dangling);
  // The link exists but its target does not, so the load has to report it like an absent
  // machine.toml and not as an unreadable one.
  fs::create_symlink(tmp.path / "nowhere", dangling / "machine.toml");
  const struct {
    fs::path dir;
    std::string error;
  } cases[] = {
      {tmp.path / "missing", "no machine folder " + (tmp.path / "missing").string()},
      {file, "no machine folder " + file.string()},
      {empty, empty.string() + " is not a machine folder (it has no machine.toml)"},
      {dangling, dangling.string() + " is not a machine folder (it has no machine.toml)"},
      {toml_dir, "cannot read " + (toml_dir / "machine.toml").string() +
                     ": not a regular file"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the text compared below can only come from this load.
    MachineConfig config;
    MachineState state;
    std::string error;
    EXPECT_FALSE(LoadMachine(c.dir, config, state, error)) << c.dir;
    // The whole message is compared, not a part of it, so a change of wording in the load has to
    // be repeated in the table.
    EXPECT_EQ(error, c.error);
  }
}

TEST(MachineLoad, DefaultFolderBecomesADemoMachine) {
  // No --machine is given in either run, and neither folder exists beforehand; setting a password
  // is enough to have the whole machine made.
  th::TempDir tmp;
  // $KVARDELO_MACHINE first; an empty one falls through to $XDG_DATA_HOME.
  th::RunResult r = th::RunRaw({"--set-password"}, "eins zwei\n",
                               {"KVARDELO_MACHINE=" + (tmp.path / "k").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(tmp.path / "k" / "disk.img"));
  r = th::RunRaw({"--set-password"}, "eins zwei\n",
                 {"KVARDELO_MACHINE=", "XDG_DATA_HOME=" + tmp.path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Under $XDG_DATA_HOME the machine lies two levels down, in kvardelo/machine, while
  // $KVARDELO_MACHINE names the folder itself.
  EXPECT_TRUE(fs::exists(tmp.path / "kvardelo" / "machine" / "cmos.bin"));
}

}  // namespace
