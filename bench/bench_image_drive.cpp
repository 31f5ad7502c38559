// Compares the checksum run's file work on a FAT32 image drive with the
// same work on a folder drive holding the same tree, and the same image
// converted to qcow2 and read and written through qemu-nbd.
//
//   bench_image_drive [--files N] [--dirs D] [--repeat R] [--keep]
//                     [--baseline PROGRAM]
//   bench_image_drive copy TREE IMAGE       (copies a folder into an image)
//   bench_image_drive churn IMAGE [PART]    (first-run writes, for kill tests)
//
// The benchmark makes the tree (make-tree.sh, default 100,000 files in
// 5,000 folders), copies it with the engine into a fresh FAT32 partition
// at sector 2048 of a raw disk image, checks it with fsck.fat, converts the
// disk to qcow2 with qemu-img (when installed), and then times, in R
// interleaved rounds, on the folder, the raw image and the qcow2 image:
//   first   walk every folder, read up to 2000 bytes of every .COM and
//           .EXE and take its size, and write one 19-byte record a file
//           into the folder's KVARDE.CHK, record by record
//   second  the same walk, reading each KVARDE.CHK back and comparing
// Each measurement runs in a child process: wall and processor time and
// peak memory are its own, and qemu-nbd's processor time (a process of its
// own) is shown apart. The images are in the page cache, as the folder is.
// Then the real program's checksum run, headless on the virtual clock,
// C:\TREE 0 on the folder, D:\TREE 0 on the raw image and E:\TREE 0 on the
// qcow2 image, first and second run; with --baseline, another build of the
// program (the one before a change) on the raw and the qcow2 image in the
// same rounds, right after this one's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/bios/disk_image.h"
#include "platform/bios/block_cache.h"
#include "platform/dos/fat_volume.h"
#include "platform/pc.h"

namespace fs = std::filesystem;
using namespace fatfs;

namespace {

// The last four characters are compared in upper case, so "a.com" and "A.COM" both count. Names
// shorter than four must leave first, because size() - 4 would wrap and substr would throw.
bool IsCandidate(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (auto& c : ext) c = char(toupper(uint8_t(c)));
  return ext == ".COM" || ext == ".EXE";
}

// One record: the 2000-byte sum, the size and the name's first bytes.
std::string Record(const std::string& name, uint32_t sum, uint32_t size) {
  // The layout is 4 + 4 + 11 = 19 bytes. The buffer starts zeroed, so "A.COM" fills bytes 8 to 12
  // and 13 to 18 stay zero; equal input thus gives equal records. A 12-character name loses its
  // last character.
  char r[19] = {};
  std::memcpy(r, &sum, 4);
  std::memcpy(r + 4, &size, 4);
  std::memcpy(r + 8, name.data(), std::min<size_t>(name.size(), 11));
  return std::string(r, 19);
}

// The sum depends on byte order and wraps modulo 2^32: the bytes 1, 2 give 1 * 31 + 2 = 33, while
// 2, 1 give 63. No bytes give 0.
uint32_t Sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s = s * 31 + p[i];
  return s;
}

// ---- the folder drive's side -------------------------------------------------

int WriteAll(int fd, const char* p, size_t n) {
  // write may take fewer bytes than asked, so the rest is offered again. A result of 0 counts as
  // failure, which keeps the loop from spinning.
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= size_t(w);
  }
  return 0;
}

// Returns the number of candidates read in dir and below. ok is only ever cleared here, so the
// caller sets it to true first and one result covers the whole recursion.
long WalkFolder(const std::string& dir, bool write, bool& ok) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> subdirs, files;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_DIR) subdirs.push_back(n);
    else if (IsCandidate(n)) files.push_back(n);
  }
  // Closed before the subfolders are walked, so a deep tree does not hold one open directory per
  // level.
  closedir(d);
  // readdir promises no order. Without the sort, the second run could build the same records in
  // another sequence and the comparison would fail.
  std::sort(files.begin(), files.end());
  std::string expect;
  long count = 0;
  for (const std::string& n : files) {
    int fd = open((dir + "/" + n).c_str(), O_RDONLY);
    if (fd < 0) continue;
    uint8_t buf[2000];
    ssize_t got = read(fd, buf, sizeof buf);
    struct stat st;
    fstat(fd, &st);
    close(fd);
    // The sum covers at most the first 2000 bytes, but the size is that of the whole file. A
    // failed or empty read is summed as no bytes.
    expect += Record(n, Sum(buf, got > 0 ? size_t(got) : 0), uint32_t(st.st_size));
    ++count;
  }
  const std::string db = dir + "/KVARDE.CHK";
  if (write && !files.empty()) {
    int fd = open(db.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // One write call for each record is the point of the measurement, so the records are not
    // joined. Three files make 57 bytes, written from offsets 0, 19 and 38.
    for (size_t i = 0; i < expect.size(); i += 19)
      if (WriteAll(fd, expect.data() + i, 19) != 0) ok = false;
    close(fd);
  } else if (!files.empty()) {
    int fd = open(db.c_str(), O_RDONLY);
    // The spare byte reveals a file that is too long: with 57 bytes expected, 58 are asked for,
    // and any longer file returns 58 instead of 57.
    std::string have(expect.size() + 1, '\0');
    ssize_t got = fd >= 0 ? read(fd, have.data(), have.size()) : -1;
    if (fd >= 0) close(fd);
    if (got != ssize_t(expect.size()) || have.compare(0, expect.size(), expect) != 0) ok = false;
  }
  for (const std::string& s : subdirs) count += WalkFolder(dir + "/" + s, write, ok);
  return count;
}

// ---- the image drive's side ----------------------------------------------------

FatStamp Stamp() { return FatStamp{uint16_t((45 << 9) | (12 << 5) | 24), 0, 0}; }

constexpr int kPartition = 1;
constexpr uint64_t kPartitionStart = 2048;

// The image: a raw file, or a qcow2 through qemu-nbd and the block cache.
struct Image {
  int fd = -1;
  std::shared_ptr<BlockCache> cache;
  std::unique_ptr<FatVolume> vol;
  const char* report_reads = nullptr;  // printed at the close: what the cache read
  bool Open(const std::string& path, int partition, bool qcow2 = false) {
    FatVolumeOptions o;
    if (qcow2) {
      bool writable = false;
      std::string error;
      cache = OpenQemuImage(path, "qcow2", writable, error);
      if (!cache) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
      }
      o.medium = cache;
      o.image_bytes = cache->Size();
    } else {
      fd = open(path.c_str(), O_RDWR);
      if (fd < 0) return false;
      struct stat st;
      fstat(fd, &st);
      o.fd = fd;
      o.image_bytes = uint64_t(st.st_size);
    }
    o.partition = partition;
    o.clock = Stamp;
    vol = std::make_unique<FatVolume>(o);
    return vol->Check() == 0;
  }
  // Writes back what the cache holds, as the program does at its end.
  bool Close() {
    vol.reset();
    std::string error;
    const bool ok = !cache || cache->Flush(error);
    if (cache && report_reads)
      std::printf("  %s: %llu read requests, %.1f MB\n", report_reads,
                   static_cast<unsigned long long>(cache->ReadsStarted()),
                   double(cache->BytesRequested()) / 1e6);
    std::fflush(stdout);  // the walk's child ends with _exit

    if (!ok) std::fprintf(stderr, "write-back: %s\n", error.c_str());
    cache.reset();
    return ok;
  }
  ~Image() {
    Close();
    if (fd >= 0) close(fd);
  }
};

// The counterpart of WalkFolder through the engine, with the same records and the same use of ok.
// An empty dir means the root, because each child's path is built as dir + "\\" + name. An engine
// error clears ok, but the walk goes on.
long WalkImage(FatVolume& v, const std::string& dir, bool write, bool& ok) {
  std::vector<std::string> subdirs, files;
  // The callback only gathers names. Files are opened and KVARDE.CHK is created after ListDir has
  // returned, so the folder does not change while it is being listed.
  if (v.ListDir(dir, [&](const FatEntry& e) {
        if (e.name == "." || e.name == "..") return true;
        if (e.attr & kAttrDirectory) subdirs.push_back(e.name);
        else if (IsCandidate(e.name)) files.push_back(e.name);
        return true;
      }) != 0)
    ok = false;
  std::sort(files.begin(), files.end());
  std::string expect;
  long count = 0;
  for (const std::string& n : files) {
    FatFile f;
    if (v.Open(dir + "\\" + n, false, f) != 0) {
      ok = false;
      continue;
    }
    uint8_t buf[2000];
    uint32_t got = 0;
    if (v.Read(f, 0, buf, sizeof buf, got) != 0) ok = false;
    expect += Record(n, Sum(buf, got), f.size);
    ++count;
  }
  const std::string db = dir + "\\KVARDE.CHK";
  if (write && !files.empty()) {
    FatFile f;
    if (v.Create(db, 0, f) != 0) ok = false;
    // The engine takes an explicit offset instead of keeping a file position, so the third record
    // goes to offset 38.
    for (size_t i = 0; i < expect.size(); i += 19)
      if (v.Write(f, uint32_t(i), expect.data() + i, 19) != 0) ok = false;
  } else if (!files.empty()) {
    FatFile f;
    std::string have(expect.size() + 1, '\0');
    uint32_t got = 0;
    if (v.Open(db, false, f) != 0 ||
        v.Read(f, 0, have.data(), uint32_t(have.size()), got) != 0 || got != expect.size() ||
        have.compare(0, expect.size(), expect) != 0)
      ok = false;
  }
  for (const std::string& s : subdirs) count += WalkImage(v, dir + "\\" + s, write, ok);
  return count;
}

// Copies a host folder into the image, names upper-cased (the tree's names
// are 8.3 already).
bool CopyIn(FatVolume& v, const fs::path& from, const std::string& to) {
  std::vector<char> buf(1 << 20);
  for (const auto& e : fs::directory_iterator(from)) {
    std::string name = e.path().filename().string();
    for (auto& c : name) c = char(toupper(uint8_t(c)));
    const std::string dos = to + "\\" + name;
    if (e.is_directory()) {
      // The folder must exist before anything is copied into it. A failure deep in the tree stops
      // the copy, and each enclosing level prints its own folder on the way out.
      if (v.MakeDir(dos) != 0 || !CopyIn(v, e.path(), dos)) {
        std::fprintf(stderr, "cannot copy the folder %s\n", dos.c_str());
        return false;
      }
      continue;
    }
    FatFile f;
    if (v.Create(dos, 0, f) != 0) {
      std::fprintf(stderr, "cannot create %s\n", dos.c_str());
      return false;
    }
    int fd = open(e.path().c_str(), O_RDONLY);
    // Counts the bytes already copied, which is the offset of the next write. With full 1 MiB
    // reads, a file of 2.5 MiB is written at 0, 1048576 and 2097152. An empty file gets no write
    // at all.
    uint32_t pos = 0;
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0; pos += uint32_t(n))
      if (v.Write(f, pos, buf.data(), uint32_t(n)) != 0) {
        close(fd);
        std::fprintf(stderr, "cannot write %s\n", dos.c_str());
        return false;
      }
    close(fd);
  }
  return true;
}

// Erases what a checksum run leaves in the image: every KVARDE.CHK and
// KONSOUC.TXT.
void EraseRunFiles(FatVolume& v, const std::string& dir) {
  // Names are collected first and erased after the listing ends, so no entry disappears under
  // ListDir. The match is exact, in upper case.
  std::vector<std::string> subdirs, gone;
  v.ListDir(dir, [&](const FatEntry& e) {
    if (e.name == "." || e.name == "..") return true;
    if (e.attr & kAttrDirectory) subdirs.push_back(e.name);
    else if (e.name == "KVARDE.CHK" || e.name == "KONSOUC.TXT") gone.push_back(e.name);
    return true;
  });
  for (const std::string& n : gone) v.Erase(dir + "\\" + n);
  for (const std::string& d : subdirs) EraseRunFiles(v, dir + "\\" + d);
}

struct Timing {
  double wall = 0, cpu = 0;
  double helper_cpu = 0;  // the processes it waited for (qemu-nbd)
  long rss_kb = 0;
  bool ok = false;
};

// Processor seconds of a process that has ended and not yet been reaped:
// its own, and that of the children it waited for.
void ZombieCpu(pid_t pid, double& own, double& children) {
  own = children = 0;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return;
  char buf[4096];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return;
  // After the name: field 3 (state) first; 14 utime, 15 stime, 16 cutime,
  // 17 cstime.
  std::vector<unsigned long long> field;
  for (const char* q = p + 2; *q;) {
    const char* e = std::strchr(q, ' ');
    field.push_back(std::strtoull(q, nullptr, 10));
    if (!e) break;
    q = e + 1;
  }
  if (field.size() < 15) return;
  const double tick = double(sysconf(_SC_CLK_TCK));
  own = double(field[11] + field[12]) / tick;
  children = double(field[13] + field[14]) / tick;
}

template <typename F>
Timing InChild(F work) {
  Timing t;
  std::fflush(stdout);  // or the child would print it again
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  siginfo_t info{};
  waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ZombieCpu(pid, t.cpu, t.helper_cpu);
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  t.rss_kb = u.ru_maxrss;
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
}

// The real program, headless, output dropped.
Timing Spawn(const std::vector<std::string>& argv) {
  // execv returns only when it fails, and the false then becomes exit status 1. On success the
  // program takes over the child, so the usage measured includes the program's own.
  return InChild([&] {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    // The pointers refer to the strings in argv, which must stay alive until execv. The list has
    // to end with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    return false;
  });
}

// Takes a copy, so the caller's order is kept. 1.2, 1.0, 1.4 gives 1.2, and an even count averages
// the middle two: 1, 2, 3, 4 gives 2.5. v must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// mkfs.fat and fsck.fat often live in the sbin folders, which an ordinary user's PATH may lack.
// The result is the status from system, where 0 means success.
int Sh(const std::string& cmd) { return std::system(("PATH=$PATH:/usr/sbin:/sbin; " + cmd).c_str()); }

}  // namespace

int main(int argc, char** argv) {
  Pc pc;  // the images open in this process (qemu-nbd's connections) are its
  if (argc >= 4 && std::strcmp(argv[1], "copy") == 0) {
    Image im;
    if (!im.Open(argv[3], argc > 4 ? std::atoi(argv[4]) : 0)) return 2;
    return CopyIn(*im.vol, argv[2], "") ? 0 : 1;
  }
  if (argc >= 3 && std::strcmp(argv[1], "churn") == 0) {
    // A first run's writes, again and again, until killed.
    Image im;
    if (!im.Open(argv[2], argc > 3 ? std::atoi(argv[3]) : 0)) return 2;
    for (;;) {
      bool ok = true;
      WalkImage(*im.vol, "", true, ok);
      if (!ok) return 1;
    }
  }
  long files = 100000, dirs = 5000;
  int repeat = 3;
  bool keep = false;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::atol(argv[++i]);
    else if (a == "--dirs" && i + 1 < argc) dirs = std::atol(argv[++i]);
    else if (a == "--repeat" && i + 1 < argc) repeat = std::atoi(argv[++i]);
    else if (a == "--keep") keep = true;
    else if (a == "--baseline" && i + 1 < argc) baseline = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--files N] [--dirs D] [--repeat R] [--keep] [--baseline PROGRAM]\n", argv[0]);
      return 64;
    }
  }
  const fs::path work = MakeBenchDir();
  const fs::path tree = work / "tree", img = work / "tree.img", qcow2 = work / "tree.qcow2";
  const fs::path script = fs::path(__FILE__).parent_path().parent_path().parent_path() /
                          "shared" / "bench" / "make-tree.sh";
  std::printf("work folder %s\n", work.c_str());
  if (Sh("sh " + script.string() + " " + tree.string() + " " + std::to_string(files) + " " +
         std::to_string(dirs)) != 0)
    return 1;
  uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(tree))
    if (e.is_regular_file()) bytes += e.file_size();
  const uintmax_t part_kib = bytes / 1024 * 3 / 2 + static_cast<uintmax_t>(files) * 6 + 128 * 1024;
  // Up to 4 KiB clusters, with enough of them that every tool takes it for
  // FAT32; the partition at sector 2048 of a disk with an MBR.
  unsigned per_cluster = 8;
  while (per_cluster > 1 && part_kib * 2 / per_cluster < 70000) per_cluster /= 2;
  if (Sh("truncate -s " + std::to_string(part_kib + kPartitionStart / 2) + "K " + img.string() +
         " && printf 'start=" + std::to_string(kPartitionStart) + ", type=c\n' | sfdisk -q " +
         img.string() + " && mkfs.fat -F 32 -s " + std::to_string(per_cluster) + " --offset " +
         std::to_string(kPartitionStart) + " " + img.string() + " " + std::to_string(part_kib) +
         " >/dev/null") != 0)
    return 1;
  const std::string part = (work / "part.img").string();
  auto fsck = [&](const fs::path& disk) {
    return Sh("dd if=" + disk.string() + " of=" + part + " bs=1M iflag=skip_bytes skip=" +
              std::to_string(kPartitionStart * 512) + " status=none && fsck.fat -n " + part +
              " >/dev/null") == 0
               ? "clean"
               : "NOT CLEAN";
  };
  {
    auto start = std::chrono::steady_clock::now();
    Image im;
    if (!im.Open(img, kPartition) || im.vol->MakeDir("TREE") != 0 ||
        !CopyIn(*im.vol, tree, "\\TREE"))
      return 1;
    std::printf("copied %ju bytes into the image in %.1f s\n", bytes,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("fsck.fat -n after the copy: %s\n", fsck(img));
  const bool qemu = Sh("command -v qemu-img >/dev/null && command -v qemu-nbd >/dev/null") == 0 &&
                    Sh("qemu-img convert -f raw -O qcow2 " + img.string() + " " +
                       qcow2.string()) == 0;
  if (!qemu) std::printf("no qemu-img or qemu-nbd: the qcow2 image is not measured\n");
  // Warm all of them into the page cache.
  bool ok = true;
  WalkFolder(tree, false, ok);
  Sh("cat " + img.string() + (qemu ? " " + qcow2.string() : "") + " >/dev/null");

  auto erase_run_files = [&](const fs::path& image, bool q) {
    InChild([&] {
      Image im;
      if (!im.Open(image, kPartition, q)) return false;
      EraseRunFiles(*im.vol, "");
      return im.Close();
    });
  };
  auto walk = [&](const fs::path& image, bool q, bool write) {
    return InChild([&] {
      Image im;
      if (q) im.report_reads = write ? "qcow2 first" : "qcow2 second";
      bool k = im.Open(image, kPartition, q);
      if (k) WalkImage(*im.vol, "", write, k);
      return im.Close() && k;
    });
  };
  const char* names[6] = {"folder first", "folder second", "raw first",
                          "raw second",   "qcow2 first",   "qcow2 second"};
  auto table = [&](const char* title, Timing (&best)[6], std::vector<double> (&ratio)[4]) {
    std::printf("%s\n", title);
    std::printf("  %-14s %9s %9s %11s %10s\n", "", "wall s", "cpu s", "qemu-nbd s", "peak KiB");
    for (int i = 0; i < 6; ++i) {
      if (i >= 4 && !qemu) break;
      std::printf("  %-14s %9.3f %9.3f %11.3f %10ld\n", names[i], best[i].wall, best[i].cpu,
                  best[i].helper_cpu, best[i].rss_kb);
    }
    std::printf("  raw / folder, median of %d rounds: first %.2f, second %.2f\n", repeat,
                Median(ratio[0]), Median(ratio[1]));
    if (qemu)
      std::printf("  qcow2 / raw, median of %d rounds: first %.2f, second %.2f\n", repeat,
                  Median(ratio[2]), Median(ratio[3]));
  };

  // One round's ratios: raw to folder, and qcow2 to raw, first and second.
  auto add_ratios = [&](const Timing (&t)[6], std::vector<double> (&ratio)[4]) {
    ratio[0].push_back(t[2].wall / t[0].wall);
    ratio[1].push_back(t[3].wall / t[1].wall);
    if (qemu) {
      ratio[2].push_back(t[4].wall / t[2].wall);
      ratio[3].push_back(t[5].wall / t[3].wall);
    }
  };

  std::vector<double> ratio[4];
  Timing best[6];
  for (int r = 0; r < repeat; ++r) {
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator();
         ++it)
      if (it->path().filename() == "KVARDE.CHK") fs::remove(it->path());
    if (r > 0) {
      erase_run_files(img, false);
      if (qemu) erase_run_files(qcow2, true);
    }
    Timing t[6];
    t[0] = InChild([&] { bool k = true; WalkFolder(tree, true, k); return k; });
    t[1] = InChild([&] { bool k = true; WalkFolder(tree, false, k); return k; });
    t[2] = walk(img, false, true);
    t[3] = walk(img, false, false);
    if (qemu) {
      t[4] = walk(qcow2, true, true);
      t[5] = walk(qcow2, true, false);
    }
    for (int i = 0; i < 6; ++i) {
      if (i >= 4 && !qemu) break;
      if (!t[i].ok) std::printf("round %d: measurement %d FAILED\n", r, i);
      if (r == 0 || t[i].wall < best[i].wall) best[i] = t[i];
    }
    add_ratios(t, ratio);
  }
  std::printf("fsck.fat -n after the engine's runs: raw %s", fsck(img));
  if (qemu) {
    const fs::path back = work / "back.raw";
    Sh("qemu-img convert -f qcow2 -O raw " + qcow2.string() + " " + back.string());
    std::printf(", qcow2 %s; qemu-img check: %s", fsck(back),
                Sh("qemu-img check -q " + qcow2.string()) == 0 ? "clean" : "NOT CLEAN");
    fs::remove(back);
  }
  std::printf("\n");
  table("the file work alone, in this process's own walk (best of the rounds):", best, ratio);

  // The real program: C:\TREE on a folder drive, D:\TREE on the raw image,
  // E:\TREE on the qcow2 image.
  const fs::path machine = work / "m";
  if (Spawn({KVARDELO_BINARY, "--init-machine", machine.string()}).ok) {
    fs::rename(tree, machine / "c" / "TREE");
    std::string toml;
    {
      FILE* f = std::fopen((machine / "machine.toml").c_str(), "r");
      char b[4096];
      for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) toml.append(b, n);
      std::fclose(f);
    }
    // The qcow2 drive in a machine of its own, so that the runs on the
    // other drives do not start qemu-nbd.
    const fs::path qmachine = work / "mq";
    auto with_drive = [&](const fs::path& m, const std::string& drive) {
      std::string t = toml;
      t.replace(t.find("[drives.A]"), 10, drive + "[drives.A]");
      FILE* f = std::fopen((m / "machine.toml").c_str(), "w");
      std::fwrite(t.data(), 1, t.size(), f);
      std::fclose(f);
    };
    with_drive(machine, "[drives.D]\nimage = \"" + img.string() + "\"\npartition = 1\n\n");
    if (qemu) {
      fs::create_directories(qmachine);
      for (const char* file : {"machine.toml", "disk.img", "cmos.bin"})
        fs::copy_file(machine / file, qmachine / file);
      fs::create_directories(qmachine / "c");
      fs::create_directories(qmachine / "a");
      with_drive(qmachine, "[drives.E]\nimage = \"" + qcow2.string() +
                               "\"\nformat = \"qcow2\"\npartition = 1\n\n");
    }
    auto program = [&](const char* tree_arg, const std::string& binary = KVARDELO_BINARY) {
      const fs::path& m = tree_arg[0] == 'E' ? qmachine : machine;
      return Spawn({binary, "--machine", m.string(), "--console", "headless", "--clock",
                    "virtual", "--keys", "/dev/null", tree_arg, "0"});
    };
    std::vector<double> pr[4];
    Timing pbest[6];
    // Every round's wall times, for medians: this program's runs 0-5, the
    // baseline's raw and qcow2 runs 6-9.
    std::vector<Timing> all[10];
    for (int r = 0; r < repeat; ++r) {
      for (auto it = fs::recursive_directory_iterator(machine / "c");
           it != fs::recursive_directory_iterator(); ++it) {
        const std::string n = it->path().filename().string();
        if (n == "kvarde.chk" || n == "konsouc.txt") fs::remove(it->path());
      }
      erase_run_files(img, false);
      if (qemu) erase_run_files(qcow2, true);
      Timing t[6] = {program("C:\\TREE"), program("C:\\TREE"), program("D:\\TREE"),
                     program("D:\\TREE")};
      if (qemu) {
        t[4] = program("E:\\TREE");
        t[5] = program("E:\\TREE");
      }
      for (int i = 0; i < 6; ++i) {
        if (i >= 4 && !qemu) break;
        if (!t[i].ok) std::printf("round %d: program run %d FAILED\n", r, i);
        if (r == 0 || t[i].wall < pbest[i].wall) pbest[i] = t[i];
        all[i].push_back(t[i]);
      }
      if (!baseline.empty()) {
        erase_run_files(img, false);
        if (qemu) erase_run_files(qcow2, true);
        const char* args[4] = {"D:\\TREE", "D:\\TREE", "E:\\TREE", "E:\\TREE"};
        for (int i = 0; i < (qemu ? 4 : 2); ++i) {
          const Timing b = program(args[i], baseline);
          if (!b.ok) std::printf("round %d: baseline run %d FAILED\n", r, i);
          all[6 + i].push_back(b);
        }
      }
      add_ratios(t, pr);
    }
    std::printf("fsck.fat -n after the program's runs: raw %s\n", fsck(img));
    table("the real program's checksum run (best of the rounds):", pbest, pr);
    // Medians of the rounds, each column on its own.
    auto median_of = [](const std::vector<Timing>& v, double Timing::*field) {
      std::vector<double> x;
      for (const Timing& t : v) x.push_back(t.*field);
      return x.empty() ? 0.0 : Median(x);
    };
    const char* rows[10] = {"folder first", "folder second", "raw first", "raw second",
                            "qcow2 first", "qcow2 second", "base raw 1st", "base raw 2nd",
                            "base qcow2 1st", "base qcow2 2nd"};
    std::printf("the real program's checksum run (medians of %d rounds):\n", repeat);
    std::printf("  %-14s %9s %9s %11s %10s\n", "", "wall s", "cpu s", "qemu-nbd s", "peak KiB");
    for (int i = 0; i < 10; ++i) {
      if (all[i].empty()) continue;
      std::vector<double> rss;
      for (const Timing& t : all[i]) rss.push_back(double(t.rss_kb));
      std::printf("  %-14s %9.3f %9.3f %11.3f %10.0f\n", rows[i], median_of(all[i], &Timing::wall),
                  median_of(all[i], &Timing::cpu), median_of(all[i], &Timing::helper_cpu),
                  Median(rss));
    }
  }
  if (!keep) fs::remove_all(work);
  return 0;
}
