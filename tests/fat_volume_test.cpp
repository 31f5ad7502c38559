// The FAT engine on images made and checked by real tools: mkfs.fat,
// sfdisk, mtools and fsck.fat.
#include "platform/dos/fat_volume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/bios/disk_image.h"
#include "tests/support/harness.h"

namespace {

using namespace fatfs;
namespace fs = std::filesystem;

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0 ||
         fs::exists(std::string("/usr/sbin/") + name) || fs::exists(std::string("/sbin/") + name);
}

using th::ToolShell;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

struct Kind {
  const char* label;
  int bits;
  uint64_t fs_kib;    // file system size
  uint32_t start;     // partition start sector, 0: the whole image
  const char* mkfs = "";  // more mkfs.fat options
};

const Kind kKinds[] = {
    {"fat12_whole", 12, 1440, 0},      {"fat16_whole", 16, 16384, 0},
    {"fat32_whole", 32, 65536, 0},     {"fat16_at63", 16, 20480, 63},
    {"fat32_at2048", 32, 65536, 2048}, {"fat12_at2048", 12, 2048, 2048},
};

// An image made by the tools, filled by mcopy, with bytes after the
// partition that nothing may touch.
class FatImage {
 public:
  explicit FatImage(const Kind& k) : kind(k), img(tmp.path / "disk.img") {
    const uint64_t tail_kib = k.start ? 512 : 0;
    const uint64_t total_kib = k.start / 2 + k.fs_kib + tail_kib;
    std::string cmd = "truncate -s " + std::to_string(total_kib) + "K " + img.string();
    if (k.start) {
      cmd += " && printf 'start=" + std::to_string(k.start) + ", size=" +
             std::to_string(k.fs_kib * 2) + ", type=6, bootable\\n' | sfdisk -q " + img.string() +
             " && mkfs.fat -F " + std::to_string(k.bits) + " " + k.mkfs + " --offset " +
             std::to_string(k.start) + " " + img.string() + " " + std::to_string(k.fs_kib);
    } else {
      cmd += " && mkfs.fat -F " + std::to_string(k.bits) + " " + k.mkfs + " " + img.string();
    }
    std::string out;
    ok = ToolShell(cmd, &out) == 0;
    EXPECT_TRUE(ok) << out;
    if (k.start) {
      // Marks everything after the partition.
      const int tail_fd = open(img.c_str(), O_WRONLY);
      std::string tail = Pattern(tail_kib * 1024, 99);
      EXPECT_EQ(pwrite(tail_fd, tail.data(), tail.size(),
                       off_t((uint64_t(k.start) * 512) + k.fs_kib * 1024)),
                ssize_t(tail.size()));
      close(tail_fd);
    }
    outside_before = Outside();
  }
  ~FatImage() { Close(); }

  std::string Mt() const {
    return "-i " + img.string() + (kind.start ? "@@" + std::to_string(uint64_t(kind.start) * 512) : "");
  }
  int Mtools(const std::string& args, std::string* out = nullptr) {
    // mtools takes the command first, then the image.
    size_t sp = args.find(' ');
    return ToolShell(args.substr(0, sp) + " " + Mt() + " " + args.substr(sp + 1), out);
  }
  void Put(const std::string& dos_path, const std::string& bytes) {
    fs::path src = tmp.path / "src";
    th::WriteFile(src, bytes);
    std::string out;
    ASSERT_EQ(Mtools("mcopy -o " + src.string() + " \"::" + dos_path + "\"", &out), 0) << out;
  }
  std::string Type(const std::string& dos_path) {
    fs::path dst = tmp.path / "dst";
    fs::remove(dst);
    std::string out;
    EXPECT_EQ(Mtools("mcopy \"::" + dos_path + "\" " + dst.string(), &out), 0) << out;
    return fs::exists(dst) ? th::ReadFile(dst) : std::string();
  }
  // fsck.fat -n over the file system alone; its exit status.
  int Fsck(std::string* out) {
    fs::path part = img;
    if (kind.start) {
      part = tmp.path / "part.img";
      ToolShell("dd if=" + img.string() + " of=" + part.string() + " bs=512 skip=" +
            std::to_string(kind.start) + " count=" + std::to_string(kind.fs_kib * 2) +
            " status=none");
    }
    return ToolShell("fsck.fat -n " + part.string(), out);
  }
  // The image's bytes outside the file system.
  std::string Outside() const {
    if (!kind.start) return "";
    std::string all = th::ReadFile(img);
    const size_t from = size_t(kind.start) * 512, to = from + kind.fs_kib * 1024;
    return all.substr(0, from) + all.substr(to);
  }

  FatVolume& Volume(bool write_protected = false) {
    Close();
    fd = open(img.c_str(), write_protected ? O_RDONLY : O_RDWR);
    struct stat st;
    fstat(fd, &st);
    FatVolumeOptions o;
    o.fd = fd;
    o.partition = kind.start ? 1 : 0;
    o.image_bytes = uint64_t(st.st_size);
    o.write_protected = write_protected;
    o.clock = [this] { return stamp; };
    vol = std::make_unique<FatVolume>(o);
    return *vol;
  }
  void Close() {
    vol.reset();
    if (fd >= 0) close(fd);
    fd = -1;
  }

  Kind kind;
  th::TempDir tmp;
  fs::path img;
  bool ok = false;
  std::string outside_before;
  FatStamp stamp{uint16_t((46 << 9) | (12 << 5) | 24), uint16_t((13 << 11) | (45 << 5) | 10), 0};
  int fd = -1;
  std::unique_ptr<FatVolume> vol;
};

bool ToolsPresent() {
  return HaveTool("mkfs.fat") && HaveTool("fsck.fat") && HaveTool("mcopy") &&
         HaveTool("sfdisk") && HaveTool("mattrib");
}

std::map<std::string, FatEntry> List(FatVolume& v, const std::string& dir, int16_t* err = nullptr) {
  std::map<std::string, FatEntry> out;
  int16_t e = v.ListDir(dir, [&](const FatEntry& x) {
    out[x.name] = x;
    return true;
  });
  if (err) {
    *err = e;
  } else {
    EXPECT_EQ(e, 0) << dir;
  }
  return out;
}

std::string ReadAll(FatVolume& v, const std::string& path, int16_t* err = nullptr) {
  FatFile f;
  int16_t e = v.Open(path, false, f);
  std::string data;
  if (!e) {
    data.resize(f.size);
    uint32_t got = 0;
    e = v.Read(f, 0, data.data(), f.size, got);
    data.resize(got);
  }
  if (err) {
    *err = e;
  } else {
    EXPECT_EQ(e, 0) << path;
  }
  return data;
}

class FatKinds : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (!ToolsPresent()) GTEST_SKIP() << "dosfstools, mtools or fdisk missing";
  }
};

// A filled image: what mtools stored reads back, with names, attributes
// and sizes as stored, and long names never listed.
TEST_P(FatKinds, ReadsWhatToolsWrote) {
  FatImage im(GetParam());
  ASSERT_TRUE(im.ok);
  const std::string big = Pattern(70000, 1), small = "Hello, world.\r\n";
  im.Put("HELLO.TXT", small);
  im.Put("Long File Name.txt", big);
  ASSERT_EQ(im.Mtools("mmd ::SUB"), 0);
  im.Put("SUB/INNER.BIN", big.substr(0, 513));
  im.Put("HID.SYS", "h");
  im.Put("RO.DAT", "r");
  im.Put("SYS.COM", "s");
  ASSERT_EQ(im.Mtools("mattrib +h ::HID.SYS"), 0);
  ASSERT_EQ(im.Mtools("mattrib +r ::RO.DAT"), 0);
  ASSERT_EQ(im.Mtools("mattrib +s ::SYS.COM"), 0);

  FatVolume& v = im.Volume();
  ASSERT_EQ(v.Check(), 0);
  EXPECT_EQ(v.FatBits(), GetParam().bits);
  auto root = List(v, "\\");
  std::vector<std::string> names;
  for (auto& [n, e] : root) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"HELLO.TXT", "HID.SYS", "LONGFI~1.TXT", "RO.DAT",
                                             "SUB", "SYS.COM"}));
  EXPECT_EQ(root["HID.SYS"].attr & 0x07, kAttrHidden);
  EXPECT_EQ(root["RO.DAT"].attr & 0x07, kAttrReadOnly);
  EXPECT_EQ(root["SYS.COM"].attr & 0x07, kAttrSystem);
  EXPECT_EQ(root["SUB"].attr & kAttrDirectory, kAttrDirectory);
  EXPECT_EQ(root["LONGFI~1.TXT"].size, big.size());
  EXPECT_EQ(ReadAll(v, "\\LONGFI~1.TXT"), big);
  EXPECT_EQ(ReadAll(v, "hello.txt"), small);  // any case
  EXPECT_EQ(ReadAll(v, "SUB\\INNER.BIN"), big.substr(0, 513));
  auto sub = List(v, "\\SUB");
  EXPECT_EQ(sub.size(), 3u);
  EXPECT_TRUE(sub.count(".") && sub.count(".."));
  // Reads in pieces that straddle clusters.
  FatFile f;
  ASSERT_EQ(v.Open("LONGFI~1.TXT", false, f), 0);
  std::string pieces;
  for (uint32_t pos = 0; pos < big.size();) {
    char buf[1000];
    uint32_t got;
    ASSERT_EQ(v.Read(f, pos, buf, sizeof buf, got), 0);
    ASSERT_GT(got, 0u);
    pieces.append(buf, got);
    pos += got;
  }
  EXPECT_EQ(pieces, big);
  uint32_t got = 1;
  char c;
  EXPECT_EQ(v.Read(f, uint32_t(big.size()), &c, 1, got), 0);
  EXPECT_EQ(got, 0u);
}

// Every writing operation, then the tools check the result: fsck.fat finds
// nothing, mtools reads the files byte for byte, the long name that stays
// is intact, and nothing outside the file system changed.
TEST_P(FatKinds, WritesThatToolsAccept) {
  FatImage im(GetParam());
  ASSERT_TRUE(im.ok);
  const std::string keep = Pattern(3000, 2);
  im.Put("Long File Name.txt", keep);
  im.Put("Another Long One.dat", Pattern(5000, 3));
  im.Put("OLD.TXT", "old contents");
  im.Put("MOVE.ME", Pattern(2000, 4));
  ASSERT_EQ(im.Mtools("mmd ::DEEP"), 0);

  FatVolume& v = im.Volume();
  uint64_t free0, total;
  uint32_t cb;
  ASSERT_EQ(v.FreeSpace(free0, total, cb), 0);

  // A file written in pieces: appends, a gap past the end, an overwrite.
  const std::string a = Pattern(cb * 3 + 17, 5);
  FatFile f;
  ASSERT_EQ(v.Create("DEEP\\NEW.DAT", 0, f), 0);
  ASSERT_EQ(v.Write(f, 0, a.data(), 100), 0);
  ASSERT_EQ(v.Write(f, 100, a.data() + 100, uint32_t(a.size() - 100)), 0);
  std::string expect = a;
  const std::string b = "overwritten in the middle";
  ASSERT_EQ(v.Write(f, cb - 3, b.data(), uint32_t(b.size())), 0);
  expect.replace(cb - 3, b.size(), b);
  ASSERT_EQ(v.Write(f, uint32_t(expect.size() + 10), "END", 3), 0);
  expect += std::string(10, '\0') + "END";
  EXPECT_EQ(f.size, expect.size());

  // Many files in a folder that must grow past its first cluster.
  ASSERT_EQ(v.MakeDir("DEEP\\MANY"), 0);
  const int many = int(cb / 32) + 5;
  for (int i = 0; i < many; ++i) {
    FatFile g;
    std::string name = "DEEP\\MANY\\F" + std::to_string(i) + ".TXT";
    ASSERT_EQ(v.Create(name, 0, g), 0) << name;
    std::string body = "file " + std::to_string(i);
    ASSERT_EQ(v.Write(g, 0, body.data(), uint32_t(body.size())), 0);
  }
  // Rewrite, truncate, rename in place and across folders, erase, attributes.
  FatFile old;
  ASSERT_EQ(v.Create("OLD.TXT", 0, old), 0);
  ASSERT_EQ(v.Write(old, 0, "new", 3), 0);
  FatFile t;
  ASSERT_EQ(v.Open("DEEP\\NEW.DAT", true, t), 0);
  ASSERT_EQ(v.Truncate(t, cb + 5), 0);
  expect.resize(cb + 5);
  ASSERT_EQ(v.Rename("OLD.TXT", "RENAMED.TXT"), 0);
  ASSERT_EQ(v.Rename("MOVE.ME", "DEEP\\MOVED.ME"), 0);
  ASSERT_EQ(v.Erase("ANOTHE~1.DAT"), 0);
  ASSERT_EQ(v.SetAttr("RENAMED.TXT", kAttrHidden | kAttrArchive), 0);
  ASSERT_EQ(v.MakeDir("GONE"), 0);
  ASSERT_EQ(v.RemoveDir("GONE"), 0);
  FatFile empty;
  ASSERT_EQ(v.Create("EMPTY", 0, empty), 0);

  uint64_t free1;
  ASSERT_EQ(v.FreeSpace(free1, total, cb), 0);
  EXPECT_LT(free1, free0);
  im.Close();

  std::string out;
  EXPECT_EQ(im.Fsck(&out), 0) << out;
  EXPECT_EQ(im.Type("DEEP/NEW.DAT"), expect);
  EXPECT_EQ(im.Type("RENAMED.TXT"), "new");
  EXPECT_EQ(im.Type("DEEP/MOVED.ME"), Pattern(2000, 4));
  EXPECT_EQ(im.Type("DEEP/MANY/F" + std::to_string(many - 1) + ".TXT"),
            "file " + std::to_string(many - 1));
  EXPECT_EQ(im.Type("Long File Name.txt"), keep);
  EXPECT_EQ(im.Type("EMPTY"), "");
  ASSERT_EQ(im.Mtools("mdir -a ::", &out), 0);
  EXPECT_NE(out.find("Long File Name.txt"), std::string::npos) << out;
  EXPECT_EQ(out.find("Another Long One.dat"), std::string::npos) << out;
  EXPECT_EQ(out.find("ANOTHE~1"), std::string::npos) << out;
  EXPECT_EQ(out.find("MOVE     ME"), std::string::npos) << out;
  ASSERT_EQ(im.Mtools("mattrib ::RENAMED.TXT", &out), 0);
  EXPECT_NE(out.find("H"), std::string::npos) << out;
  // mtools' free space agrees with the engine's.
  ASSERT_EQ(im.Mtools("mdir ::", &out), 0);
  std::string digits;
  size_t at = out.find("bytes free");
  for (size_t i = out.rfind('\n', at) + 1; i < at; ++i)
    if (isdigit(uint8_t(out[i]))) digits += out[i];
  EXPECT_EQ(digits, std::to_string(free1)) << out;
  EXPECT_EQ(im.Outside(), im.outside_before);
}

// New files take their dates from the clock; erasing a long-named file
// frees its long-name entries (fsck.fat finds no orphans).
TEST_P(FatKinds, DatesAndLongNamesOnErase) {
  FatImage im(GetParam());
  ASSERT_TRUE(im.ok);
  im.Put("A Long Name Indeed.txt", "x");
  FatVolume& v = im.Volume();
  FatFile f;
  ASSERT_EQ(v.Create("STAMP.TXT", 0, f), 0);
  FatEntry e;
  ASSERT_EQ(v.Stat("STAMP.TXT", e), 0);
  EXPECT_EQ(e.date, im.stamp.date);
  EXPECT_EQ(e.time, im.stamp.time);
  im.stamp.time = uint16_t(im.stamp.time + 2);
  ASSERT_EQ(v.Write(f, 0, "y", 1), 0);
  ASSERT_EQ(v.Stat("STAMP.TXT", e), 0);
  EXPECT_EQ(e.time, im.stamp.time);
  EXPECT_EQ(e.attr, kAttrArchive);
  ASSERT_EQ(v.Erase("ALONGN~1.TXT"), 0);
  im.Close();
  std::string out;
  EXPECT_EQ(im.Fsck(&out), 0) << out;
  ASSERT_EQ(im.Mtools("mdir -a ::", &out), 0);
  EXPECT_NE(out.find("STAMP    TXT         1 2026-12-24  13:45"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Images, FatKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.label); });

class FatFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolsPresent()) GTEST_SKIP() << "dosfstools, mtools or fdisk missing";
  }
};

// DOS results of the ordinary failures.
TEST_F(FatFaults, DosResults) {
  FatImage im(kKinds[1]);
  ASSERT_TRUE(im.ok);
  im.Put("RO.DAT", "r");
  ASSERT_EQ(im.Mtools("mattrib +r ::RO.DAT"), 0);
  ASSERT_EQ(im.Mtools("mmd ::DIR"), 0);
  im.Put("DIR/IN.TXT", "in");
  FatVolume& v = im.Volume();
  FatFile f;
  FatEntry e;
  struct Case {
    const char* what;
    std::function<int16_t()> op;
    int16_t want;
  } cases[] = {
      {"open missing", [&] { return v.Open("NOPE.TXT", false, f); }, 2},
      {"open in missing folder", [&] { return v.Open("NODIR\\X.TXT", false, f); }, 3},
      {"path through a file", [&] { return v.Stat("RO.DAT\\X", e); }, 3},
      {"open a folder", [&] { return v.Open("DIR", false, f); }, 5},
      {"open read-only for writing", [&] { return v.Open("RO.DAT", true, f); }, 5},
      {"create over read-only", [&] { return v.Create("RO.DAT", 0, f); }, 5},
      {"create over a folder", [&] { return v.Create("DIR", 0, f); }, 5},
      {"create in missing folder", [&] { return v.Create("NODIR\\X", 0, f); }, 3},
      {"create bad name", [&] { return v.Create("TOOLONGNAME.TXT", 0, f); }, 3},
      {"erase read-only", [&] { return v.Erase("RO.DAT"); }, 5},
      {"erase a folder", [&] { return v.Erase("DIR"); }, 5},
      {"erase missing", [&] { return v.Erase("NOPE"); }, 2},
      {"remove full folder", [&] { return v.RemoveDir("DIR"); }, 5},
      {"remove missing folder", [&] { return v.RemoveDir("NOPE"); }, 3},
      {"make existing folder", [&] { return v.MakeDir("DIR"); }, 5},
      {"rename onto existing", [&] { return v.Rename("RO.DAT", "DIR"); }, 5},
      {"rename missing", [&] { return v.Rename("NOPE", "X"); }, 2},
      {"list a file", [&] { return v.ListDir("RO.DAT", [](const FatEntry&) { return true; }); }, 3},
  };
  for (auto& c : cases) EXPECT_EQ(c.op(), c.want) << c.what;
  im.Close();
  std::string out;
  EXPECT_EQ(im.Fsck(&out), 0) << out;
}

// Two open files of one entry: each sees what the other wrote, size and
// bytes, and truncating through one is seen by the other.
TEST_F(FatFaults, TwoOpenFilesOfOneEntry) {
  FatImage im(kKinds[2]);
  ASSERT_TRUE(im.ok);
  FatVolume& v = im.Volume();
  FatFile a, b;
  ASSERT_EQ(v.Create("SHARED.DAT", 0, a), 0);
  ASSERT_EQ(v.Open("SHARED.DAT", false, b), 0);
  const std::string data = Pattern(3000, 11);
  ASSERT_EQ(v.Write(a, 0, data.data(), uint32_t(data.size())), 0);
  uint32_t size = 0, got = 0;
  ASSERT_EQ(v.Size(b, size), 0);
  EXPECT_EQ(size, data.size());
  std::string back(data.size(), '\0');
  ASSERT_EQ(v.Read(b, 0, back.data(), uint32_t(back.size()), got), 0);
  EXPECT_EQ(back.substr(0, got), data);
  ASSERT_EQ(v.Truncate(a, 10), 0);
  ASSERT_EQ(v.Read(b, 0, back.data(), uint32_t(back.size()), got), 0);
  EXPECT_EQ(got, 10u);
  FatFile c;
  ASSERT_EQ(v.Open("SHARED.DAT", true, c), 0);
  ASSERT_EQ(v.Write(c, 10, "tail", 4), 0);
  ASSERT_EQ(v.Write(a, 14, "more", 4), 0);  // a appends after c's bytes
  im.Close();
  std::string out;
  EXPECT_EQ(im.Fsck(&out), 0) << out;
  EXPECT_EQ(im.Type("SHARED.DAT"), data.substr(0, 10) + "tailmore");
}

// Folders renamed or removed are not found under their old paths, though
// those were just looked up.
TEST_F(FatFaults, FolderPathsAfterRenameAndRemove) {
  FatImage im(kKinds[1]);
  ASSERT_TRUE(im.ok);
  FatVolume& v = im.Volume();
  FatFile f;
  FatEntry e;
  ASSERT_EQ(v.MakeDir("A"), 0);
  ASSERT_EQ(v.MakeDir("A\\IN"), 0);
  ASSERT_EQ(v.Create("A\\IN\\F.TXT", 0, f), 0);
  ASSERT_EQ(v.Stat("a\\in\\f.txt", e), 0);
  ASSERT_EQ(v.Rename("A", "B"), 0);
  EXPECT_EQ(v.Stat("A\\IN\\F.TXT", e), 3);
  EXPECT_EQ(v.Stat("B\\IN\\F.TXT", e), 0);
  ASSERT_EQ(v.Erase("B\\IN\\F.TXT"), 0);
  ASSERT_EQ(v.RemoveDir("B\\IN"), 0);
  ASSERT_EQ(v.MakeDir("B\\IN"), 0);
  EXPECT_EQ(v.Stat("B\\IN\\F.TXT", e), 2);
  im.Close();
  std::string out;
  EXPECT_EQ(im.Fsck(&out), 0) << out;
}

// A write-protected drive refuses every change with 150 and the image stays
// as it was.
TEST_F(FatFaults, WriteProtected) {
  FatImage im(kKinds[0]);
  ASSERT_TRUE(im.ok);
  im.Put("FILE.TXT", "data");
  const std::string before = th::ReadFile(im.img);
  FatVolume& v = im.Volume(true);
  FatFile f;
  EXPECT_EQ(v.Create("NEW.TXT", 0, f), 150);
  EXPECT_EQ(v.Open("FILE.TXT", true, f), 150);
  EXPECT_EQ(v.Erase("FILE.TXT"), 150);
  EXPECT_EQ(v.MakeDir("D"), 150);
  EXPECT_EQ(v.SetAttr("FILE.TXT", 0), 150);
  EXPECT_EQ(v.Rename("FILE.TXT", "X.TXT"), 150);
  ASSERT_EQ(v.Open("FILE.TXT", false, f), 0);
  EXPECT_EQ(v.Write(f, 0, "x", 1), 5);  // opened for reading
  EXPECT_EQ(ReadAll(v, "FILE.TXT"), "data");
  im.Close();
  EXPECT_EQ(th::ReadFile(im.img), before);
}

// Filling the file system: the last write takes what fits and answers
// 101, the file holds exactly what was written, and fsck.fat finds nothing
// to mend, also after the full file is erased.
TEST_F(FatFaults, Full) {
  FatImage im(kKinds[0]);
  ASSERT_TRUE(im.ok);
  FatVolume& v = im.Volume();
  uint64_t free0, total, left;
  uint32_t cb;
  ASSERT_EQ(v.FreeSpace(free0, total, cb), 0);
  FatFile f;
  ASSERT_EQ(v.Create("BIG.DAT", 0, f), 0);
  const std::string chunk = Pattern(100000, 7);
  std::string expect;
  int16_t err = 0;
  for (int i = 0; i < 100 && !err; ++i) {
    uint32_t written = 0;
    err = v.Write(f, uint32_t(expect.size()), chunk.data(), uint32_t(chunk.size()), &written);
    expect += chunk.substr(0, written);
    if (!err) {
      EXPECT_EQ(written, chunk.size());
    }
  }
  EXPECT_EQ(err, 101);
  EXPECT_EQ(f.size, expect.size());
  EXPECT_EQ(expect.size(), free0);  // every free byte taken
  ASSERT_EQ(v.FreeSpace(left, total, cb), 0);
  EXPECT_EQ(left, 0u);
  FatFile g;
  ASSERT_EQ(v.Create("SMALL.DAT", 0, g), 0);  // a slot, no cluster
  uint32_t written = 1;
  EXPECT_EQ(v.Write(g, 0, "!", 1, &written), 101);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(v.MakeDir("DIR"), 101);
  im.Close();
  std::string out;
  EXPECT_EQ(im.Fsck(&out), 0) << out;
  EXPECT_EQ(im.Type("BIG.DAT"), expect);
  EXPECT_EQ(im.Type("SMALL.DAT"), "");

  FatVolume& w = im.Volume();
  ASSERT_EQ(w.Erase("BIG.DAT"), 0);
  ASSERT_EQ(w.FreeSpace(left, total, cb), 0);
  EXPECT_EQ(left, free0);
  im.Close();
  EXPECT_EQ(im.Fsck(&out), 0) << out;
}

// FAT16 image helpers for corrupting chains by hand.
struct Fat16Layout {
  uint32_t fat_offset, fat_bytes, fats;
  explicit Fat16Layout(const std::string& img) {
    std::string b = th::ReadFile(img).substr(0, 512);
    auto u16 = [&](size_t o) { return uint32_t(uint8_t(b[o]) | uint8_t(b[o + 1]) << 8); };
    fat_offset = u16(14) * u16(11);
    fat_bytes = u16(22) * u16(11);
    fats = uint8_t(b[16]);
  }
  void Set(const fs::path& img, uint32_t cluster, uint16_t value) const {
    int fd = open(img.c_str(), O_WRONLY);
    uint8_t v[2] = {uint8_t(value), uint8_t(value >> 8)};
    for (uint32_t i = 0; i < fats; ++i)
      EXPECT_EQ(pwrite(fd, v, 2, off_t(fat_offset + i * fat_bytes + cluster * 2)), 2);
    close(fd);
  }
};

// Broken chains give 154, never a hang, and an erase or write on them
// changes nothing.
TEST_F(FatFaults, BrokenChains) {
  FatImage im(kKinds[1]);
  ASSERT_TRUE(im.ok);
  for (const char* n : {"LOOP.DAT", "SHORT.DAT", "RANGE.DAT", "FREE.DAT"}) im.Put(n, Pattern(9000, 8));
  FatVolume& v = im.Volume();
  std::map<std::string, FatEntry> root = List(v, "\\");
  im.Close();
  Fat16Layout lay(im.img.string());
  const uint32_t loop = root["LOOP.DAT"].first_cluster;
  lay.Set(im.img, loop + 1, uint16_t(loop));  // second cluster back to the first
  lay.Set(im.img, root["SHORT.DAT"].first_cluster, 0xFFFF);  // ends after one
  lay.Set(im.img, root["RANGE.DAT"].first_cluster, 0xFFF0);  // past the last cluster
  lay.Set(im.img, root["FREE.DAT"].first_cluster, 0x0000);   // a free cluster in the chain
  const std::string before = th::ReadFile(im.img);
  FatVolume& w = im.Volume();
  for (const char* n : {"LOOP.DAT", "SHORT.DAT", "RANGE.DAT", "FREE.DAT"}) {
    FatFile f;
    EXPECT_EQ(w.Open(n, false, f), 154) << n;
    EXPECT_EQ(w.Open(n, true, f), 154) << n;
    EXPECT_EQ(w.Erase(n), 154) << n;
    EXPECT_EQ(w.Create(n, 0, f), 154) << n;
  }
  im.Close();
  EXPECT_EQ(th::ReadFile(im.img), before);
}

// A folder whose entry lost its folder bit is a file to every lookup; a
// file that claims to be a folder lists its bytes as entries, but the walk
// ends; a looped folder chain is 154.
TEST_F(FatFaults, FoldersThatLie) {
  FatImage im(kKinds[1]);
  ASSERT_TRUE(im.ok);
  ASSERT_EQ(im.Mtools("mmd ::DIR"), 0);
  im.Put("DIR/IN.TXT", "in");
  im.Put("FILE.BIN", Pattern(20000, 9));
  ASSERT_EQ(im.Mtools("mmd ::LOOPY"), 0);
  ASSERT_EQ(im.Mtools("mmd ::NOCLUS"), 0);
  FatVolume& v = im.Volume();
  auto root = List(v, "\\");
  im.Close();
  // Flip the folder bit of DIR off and on for FILE.BIN, in the root folder.
  std::string img = th::ReadFile(im.img);
  std::string b = img.substr(0, 512);
  auto u16 = [&](size_t o) { return uint32_t(uint8_t(b[o]) | uint8_t(b[o + 1]) << 8); };
  const uint32_t root_at = (u16(14) + uint8_t(b[16]) * u16(22)) * u16(11);
  for (uint32_t i = 0; i < u16(17); ++i) {
    const size_t at = root_at + i * 32;
    if (img.compare(at, 11, "DIR        ") == 0) img[at + 11] = 0x20;
    if (img.compare(at, 11, "FILE    BIN") == 0) img[at + 11] = 0x30;
    if (img.compare(at, 11, "NOCLUS     ") == 0) img[at + 26] = img[at + 27] = 0;
  }
  th::WriteFile(im.img, img);
  Fat16Layout lay(im.img.string());
  lay.Set(im.img, root["LOOPY"].first_cluster, uint16_t(root["LOOPY"].first_cluster));
  FatVolume& w = im.Volume();
  FatEntry e;
  EXPECT_EQ(w.Stat("DIR\\IN.TXT", e), 3);
  EXPECT_EQ(w.ListDir("DIR", [](const FatEntry&) { return true; }), 3);
  // A folder whose entry names no cluster is not taken for the root.
  EXPECT_EQ(w.ListDir("NOCLUS", [](const FatEntry&) { return true; }), 154);
  EXPECT_EQ(w.Stat("NOCLUS\\FILE.BIN", e), 154);
  int visited = 0;
  int16_t err = w.ListDir("FILE.BIN", [&](const FatEntry&) { return ++visited, true; });
  EXPECT_TRUE(err == 0 || err == 154) << err;
  EXPECT_LE(visited, 20000 / 32 + 1);
  EXPECT_EQ(w.ListDir("LOOPY", [](const FatEntry&) { return true; }), 0);  // one cluster, ends
  FatFile f;
  EXPECT_EQ(w.Create("LOOPY\\NEW.TXT", 0, f), 0);  // fits in the first cluster
  // A chain that loops back on itself with a second cluster.
  lay.Set(im.img, root["LOOPY"].first_cluster, uint16_t(root["LOOPY"].first_cluster));
  NoteImageWritten();
  int seen = 0;
  err = w.ListDir("LOOPY", [&](const FatEntry&) { return ++seen < 100000; });
  EXPECT_TRUE(err == 0 || err == 154);
}

// Images that hold no file system where one should be: 157 at every
// access, and the drive works again once the boot sector is back.
TEST_F(FatFaults, NoFileSystem) {
  FatImage im(kKinds[3]);  // in a partition
  ASSERT_TRUE(im.ok);
  im.Put("FILE.TXT", "data");
  const std::string good = th::ReadFile(im.img);
  const size_t boot_at = 63 * 512;

  // A boot sector overwritten, as a boot virus might.
  std::string bad = good;
  std::memset(bad.data() + boot_at, 0xCD, 512);
  th::WriteFile(im.img, bad);
  FatVolume& v = im.Volume();
  FatFile f;
  EXPECT_EQ(v.Check(), 157);
  EXPECT_EQ(v.Open("FILE.TXT", false, f), 157);
  EXPECT_EQ(v.Create("X", 0, f), 157);
  EXPECT_EQ(v.ListDir("\\", [](const FatEntry&) { return true; }), 157);
  {
    // The boot sector written back in place, then the drive reads again.
    int fd = open(im.img.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, good.data() + boot_at, 512, off_t(boot_at)), 512);
    close(fd);
  }
  NoteImageWritten();
  EXPECT_EQ(ReadAll(v, "FILE.TXT"), "data");
  // And when it goes again, the next access sees it.
  {
    int fd = open(im.img.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, bad.data() + boot_at, 512, off_t(boot_at)), 512);
    close(fd);
  }
  NoteImageWritten();
  EXPECT_EQ(v.Open("FILE.TXT", false, f), 157);
  im.Close();

  struct Case {
    const char* what;
    std::function<void(std::string&)> spoil;
    int partition;
  } cases[] = {
      {"zero-length image", [](std::string& s) { s.clear(); }, 0},
      {"zero-length image, partition", [](std::string& s) { s.clear(); }, 1},
      {"no partition table", [](std::string& s) { s[510] = 0; }, 1},
      {"empty partition entry", [](std::string& s) { std::memset(&s[446], 0, 16); }, 1},
      {"image shorter than its boot sector says",
       [](std::string& s) { s.resize(63 * 512 + 10 * 1024 * 1024); }, 1},
      {"partition shorter than its boot sector says",
       [](std::string& s) { s[446 + 12] = 0; s[446 + 13] = 0x10; }, 1},
      {"zero sectors a cluster", [](std::string& s) { s[63 * 512 + 13] = 0; }, 1},
      {"no file system at the image start", [](std::string&) {}, 0},
  };
  for (auto& c : cases) {
    std::string s = good;
    c.spoil(s);
    th::WriteFile(im.img, s);
    int fd = open(im.img.c_str(), O_RDWR);
    FatVolumeOptions o;
    o.fd = fd;
    o.partition = c.partition;
    o.image_bytes = s.size();
    FatVolume x(o);
    EXPECT_EQ(x.Check(), 157) << c.what;
    EXPECT_EQ(x.Create("NEW.TXT", 0, f), 157) << c.what;
    close(fd);
    EXPECT_EQ(th::ReadFile(im.img), s) << c.what;
  }
}

constexpr uint32_t kMostDirEntries = 65536;

// Bytes written over an image at offset, as a hostile user would patch it.
void Patch(const fs::path& img, uint64_t offset, const std::string& bytes) {
  int fd = open(img.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
  close(fd);
}
std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += char(uint8_t(v >> (8 * i)));
  return s;
}
// An entry's first cluster, both halves.
void PatchCluster(const fs::path& img, uint64_t entry, uint32_t cluster) {
  Patch(img, entry + 20, Le(cluster >> 16, 2));
  Patch(img, entry + 26, Le(cluster & 0xFFFF, 2));
}

// Folder entries that lead back up their path (to an ancestor, to the
// folder itself, to the root) are not listed, and names that a path could
// not give (empty, with a blank, a separator or a dot part) are neither
// listed nor written over; a walk over the tree ends.
TEST_F(FatFaults, FoldersOnTheWayAndNamesThatArePaths) {
  for (const Kind& kind : {kKinds[1], kKinds[2]}) {
    SCOPED_TRACE(kind.label);
    FatImage im(kind);
    ASSERT_TRUE(im.ok);
    ASSERT_EQ(im.Mtools("mmd ::SUB ::SUB/DEEP ::SUB/SELF ::SUB/SELF/X ::SUB/UP"), 0);
    for (const char* n : {"SUB/A.EXE", "SUB/E1.EXE", "SUB/E2.EXE", "SUB/E3.EXE", "SUB/E4.EXE"})
      im.Put(n, "MZ");
    FatVolume& v = im.Volume();
    auto sub = List(v, "\\SUB");
    auto self = List(v, "\\SUB\\SELF");
    im.Close();
    const uint32_t root = kind.bits == 32 ? 2 : 0;
    PatchCluster(im.img, sub["DEEP"].offset, sub["."].first_cluster);   // SUB\DEEP is SUB
    PatchCluster(im.img, self["X"].offset, self["."].first_cluster);    // SUB\SELF\X is SELF
    PatchCluster(im.img, sub["UP"].offset, root);                       // SUB\UP is the root
    const std::string hostile[] = {" EEP       ", "X\\..       ", "X/..       ", "A B     EXE"};
    const char* spoiled[] = {"E1.EXE", "E2.EXE", "E3.EXE", "E4.EXE"};
    for (int i = 0; i < 4; ++i) Patch(im.img, sub[spoiled[i]].offset, hostile[i]);
    Patch(im.img, sub["E1.EXE"].offset + 11, "\x10");  // " EEP" a folder too

    FatVolume& w = im.Volume();
    std::vector<std::string> names;
    for (auto& [n, e] : List(w, "\\SUB")) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A.EXE", "SELF"}));
    EXPECT_EQ(List(w, "\\SUB\\SELF").size(), 2u);  // . and ..
    // The whole tree, walked as the checksum run walks it, ends.
    int folders = 0;
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      ASSERT_LT(++folders, 10);
      for (auto& [n, e] : List(w, dir))
        if (n != "." && n != ".." && (e.attr & kAttrDirectory)) walk(dir + "\\" + n);
    };
    walk("\\");
    EXPECT_EQ(folders, 3);  // root, SUB, SUB\SELF
    // New entries go past the spoiled ones, which stay as they are.
    for (int i = 0; i < 6; ++i) {
      FatFile f;
      ASSERT_EQ(w.Create("SUB\\NEW" + std::to_string(i) + ".EXE", 0, f), 0);
    }
    im.Close();
    const std::string after = th::ReadFile(im.img);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(after.substr(sub[spoiled[i]].offset + 1, 10), hostile[i].substr(1)) << i;
  }
}

// A directory's chain is bad (154) once it holds more entries than a
// directory may (65,536), looping or not, and the walk stops there.
TEST_F(FatFaults, DirectoriesHaveABound) {
  FatImage im(kKinds[2]);  // FAT32: the root is a chain
  ASSERT_TRUE(im.ok);
  FatVolume& v = im.Volume();
  uint64_t free_bytes, total;
  uint32_t cb;
  ASSERT_EQ(v.FreeSpace(free_bytes, total, cb), 0);
  im.Close();
  // A file of 65,536 entries and one more cluster, every byte 'B': as a
  // folder, each slot is an entry in use.
  const uint64_t long_dir = uint64_t(kMostDirEntries) * 32 + cb;
  im.Put("LONG.DAT", std::string(long_dir, 'B'));
  im.Put("EXACT.DAT", std::string(uint64_t(kMostDirEntries) * 32, 'B'));
  for (uint32_t i = 0; i < cb / 32; ++i) im.Put("F" + std::to_string(i) + ".TXT", "x");
  FatVolume& w = im.Volume();
  auto root = List(w, "\\");
  im.Close();
  Patch(im.img, root["LONG.DAT"].offset + 11, "\x10");
  Patch(im.img, root["EXACT.DAT"].offset + 11, "\x10");
  // The root's first cluster, full of entries, chained to itself.
  const std::string boot = th::ReadFile(im.img).substr(0, 512);
  const uint64_t fat = th::LittleEndian(boot, 14, 2) * 512;
  Patch(im.img, fat + 2 * 4, Le(2, 4));
  FatVolume& x = im.Volume();
  int seen = 0;
  EXPECT_EQ(x.ListDir("\\", [&](const FatEntry&) { return ++seen, true; }), 154);
  EXPECT_LE(seen, int(kMostDirEntries));
  seen = 0;
  EXPECT_EQ(x.ListDir("\\LONG.DAT", [&](const FatEntry&) { return ++seen, true; }), 154);
  EXPECT_EQ(seen, int(kMostDirEntries));
  seen = 0;
  EXPECT_EQ(x.ListDir("\\EXACT.DAT", [&](const FatEntry&) { return ++seen, true; }), 0);
  EXPECT_EQ(seen, int(kMostDirEntries));
  FatFile f;
  EXPECT_EQ(x.Create("\\EXACT.DAT\\MORE.TXT", 0, f), 5);  // full: it does not grow
}

// A FAT16 volume with more clusters than 16-bit entries can number is no
// medium (157); one at the limit mounts.
TEST_F(FatFaults, MoreClustersThanTheFatNumbers) {
  FatImage im(kKinds[1]);
  ASSERT_TRUE(im.ok);
  const std::string made = th::ReadFile(im.img);
  for (uint32_t clusters : {65524u, 65525u, 70000u}) {
    SCOPED_TRACE(clusters);
    std::string boot = made.substr(0, 512);
    const uint32_t reserved = th::LittleEndian(boot, 14, 2), fats = uint8_t(boot[16]);
    const uint32_t root_sectors = th::LittleEndian(boot, 17, 2) * 32 / 512;
    const uint32_t fat_sectors = ((clusters + 2) * 2 + 511) / 512;
    const uint32_t total = reserved + fats * fat_sectors + root_sectors + clusters;
    boot.replace(13, 1, 1, '\x01');
    boot.replace(19, 2, Le(0, 2));
    boot.replace(22, 2, Le(fat_sectors, 2));
    boot.replace(32, 4, Le(total, 4));
    th::WriteFile(im.img, boot);
    fs::resize_file(im.img, uint64_t(total) * 512);
    for (uint32_t i = 0; i < fats; ++i)
      Patch(im.img, (reserved + i * fat_sectors) * 512ull, "\xF8\xFF\xFF\xFF");
    const std::string before = th::ReadFile(im.img);
    FatVolume& v = im.Volume();
    FatFile f;
    if (clusters <= 65524) {
      EXPECT_EQ(v.Check(), 0);
      EXPECT_EQ(v.FatBits(), 16);
    } else {
      EXPECT_EQ(v.Check(), 157);
      EXPECT_EQ(v.Create("CMOS.ZAL", 0, f), 157);
      im.Close();
      EXPECT_EQ(th::ReadFile(im.img), before);
    }
    im.Close();
  }
  // A FAT32 of fewer clusters than a FAT16 may have is no such fault.
  std::string out;
  ASSERT_EQ(ToolShell("rm -f " + im.img.string() + " && mkfs.fat -C -F 32 -s 1 " +
                          im.img.string() + " 4096",
                      &out),
            0)
      << out;
  FatVolume& small = im.Volume();
  EXPECT_EQ(small.Check(), 0);
  EXPECT_EQ(small.FatBits(), 32);
  FatFile f;
  EXPECT_EQ(small.Create("CMOS.ZAL", 0, f), 0);
}

// FAT32 with mirroring off: the active FAT (here the second) is read and
// written, the first left as it was, so a cluster free only in the stale
// copy is never taken.
TEST_F(FatFaults, ActiveFatOnly) {
  FatImage im(kKinds[2]);
  ASSERT_TRUE(im.ok);
  im.Put("A.EXE", Pattern(3000, 20));
  std::string img = th::ReadFile(im.img);
  const uint64_t reserved = th::LittleEndian(img, 14, 2) * 512;
  const uint64_t fat_bytes = uint64_t(th::LittleEndian(img, 36, 4)) * 512;
  const std::string stale = img.substr(reserved, fat_bytes);
  const std::string y = Pattern(5000, 21);
  im.Put("Y.EXE", y);
  Patch(im.img, reserved, stale);       // the first FAT does not know Y.EXE
  Patch(im.img, 40, Le(0x81, 2));       // mirroring off, FAT 1 active
  FatVolume& v = im.Volume();
  FatFile f;
  ASSERT_EQ(v.Create("CMOS.ZAL", 0, f), 0);
  const std::string cmos = Pattern(6000, 22);
  ASSERT_EQ(v.Write(f, 0, cmos.data(), uint32_t(cmos.size())), 0);
  EXPECT_EQ(ReadAll(v, "Y.EXE"), y);
  EXPECT_EQ(ReadAll(v, "CMOS.ZAL"), cmos);
  ASSERT_EQ(v.Erase("A.EXE"), 0);
  im.Close();
  img = th::ReadFile(im.img);
  EXPECT_EQ(img.substr(reserved, fat_bytes), stale);
  FatVolume& w = im.Volume();
  EXPECT_EQ(ReadAll(w, "Y.EXE"), y);
  EXPECT_EQ(ReadAll(w, "CMOS.ZAL"), cmos);
  // With the active FAT copied over the first, fsck.fat finds the volume
  // as clean as a mirrored one.
  im.Close();
  Patch(im.img, reserved, img.substr(reserved + fat_bytes, fat_bytes));
  std::string out;
  EXPECT_EQ(im.Fsck(&out), 0) << out;
}

// Names as entries store them.
TEST(FatNames, PackAndUnpack) {
  struct Case {
    const char* in;
    const char* packed;  // nullptr: refused
  } cases[] = {
      {"readme.txt", "README  TXT"}, {"A", "A          "},     {"12345678.123", "12345678123"},
      {"..", "..         "},         {"123456789", nullptr},   {"A.1234", nullptr},
      {"A.", nullptr},               {".TXT", nullptr},        {"A B", nullptr},
      {"A*", nullptr},               {"A.B.C", nullptr},       {"", nullptr},
  };
  for (auto& c : cases) {
    uint8_t out[11];
    bool ok = PackShortName(c.in, out);
    EXPECT_EQ(ok, c.packed != nullptr) << c.in;
    if (ok && c.packed) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), c.packed) << c.in;
    }
  }
  uint8_t e5[11];
  ASSERT_TRUE(PackShortName("\xE5" "X.TXT", e5));
  EXPECT_EQ(e5[0], 0x05);
  EXPECT_EQ(UnpackShortName(e5), "\xE5" "X.TXT");
}

}  // namespace
