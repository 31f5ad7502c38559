// The real program's checksum run over one full FAT folder in \BIG of a
// FAT32 image drive, against the same files in a folder drive. A FAT
// directory holds at most 65,536 entries: with . and .., 65,534 files fill
// it, and the run's database and report (KVARDE.CHK, konsouc.txt) need two
// more, so the default is 65,532 executables, the most with which the run
// does its whole work (with 65,534 it stops at once, unable to make its
// report, as on DOS).
//
//   bench_fat_folder [--files N] [--repeat R] [--program PATH] [--keep]
//
// The image is laid out here directly (mkfs.fat, then the folder's chain,
// its entries and the files' clusters written in place), since making that
// many entries one by one through any tool takes far longer than the runs
// it serves; fsck.fat checks it. Then, in R interleaved rounds, the program
// runs headless on the virtual clock, first (databases written) and second
// (databases compared), `C:\BIG 0` on the folder and `D:\BIG 0` on the
// image. Each run is a child process: wall and processor time and peak
// memory are its own. --program times another build of the program.
#include <fcntl.h>
#include <sys/resource.h>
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
#include "platform/bios/le_bytes.h"

namespace fs = std::filesystem;

namespace {

ProcessTiming Spawn(const std::vector<std::string>& argv) { return SpawnTimed(argv); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int Sh(const std::string& cmd) {
  return std::system(("PATH=$PATH:/usr/sbin:/sbin; " + cmd).c_str());
}


std::string FileName(long i) {
  char name[32];
  std::snprintf(name, sizeof name, "F%05ld.EXE", i);
  return name;
}

// A file's bytes: an executable's first bytes, then some of its own.
std::string FileBytes(long i) {
  std::string b = "MZ" + std::to_string(i * 7919);
  b.resize(200, char('A' + i % 26));
  return b;
}

// A FAT32 image of 512-byte clusters whose root holds BIG, a folder of
// files entries in one chain, each file in a cluster of its own.
bool MakeImage(const fs::path& img, long files) {
  const uint64_t dir_bytes = uint64_t(files + 2) * 32;
  const uint32_t dir_clusters = uint32_t((dir_bytes + 511) / 512);
  const uint64_t kib = (uint64_t(files) + dir_clusters) / 2 + 40 * 1024;
  if (Sh("truncate -s " + std::to_string(kib) + "K " + img.string() + " && mkfs.fat -F 32 -s 1 " +
         img.string() + " >/dev/null") != 0)
    return false;
  const int fd = open(img.c_str(), O_RDWR);
  if (fd < 0) return false;
  uint8_t boot[512];
  if (pread(fd, boot, 512, 0) != 512) return false;
  const uint64_t reserved = Get16(boot + 14), fats = boot[16], fat_sectors = Get32(boot + 36);
  const uint64_t data = (reserved + fats * fat_sectors) * 512;
  const uint32_t total_clusters = uint32_t((Get32(boot + 32) - reserved - fats * fat_sectors));
  auto cluster_at = [&](uint32_t c) { return data + uint64_t(c - 2) * 512; };
  // The FAT: the root (2) as mkfs left it, BIG's chain from 3, then one
  // cluster a file.
  const uint32_t first_dir = 3, first_file = first_dir + dir_clusters;
  const uint32_t used = first_file + uint32_t(files);
  std::vector<uint8_t> fat(size_t(used) * 4);
  if (pread(fd, fat.data(), 12, off_t(reserved * 512)) != 12) return false;
  for (uint32_t c = first_dir; c < first_file; ++c)
    Put32(&fat[c * 4], c + 1 == first_file ? 0x0FFFFFFF : c + 1);
  for (uint32_t c = first_file; c < used; ++c) Put32(&fat[c * 4], 0x0FFFFFFF);
  for (uint64_t copy = 0; copy < fats; ++copy)
    if (pwrite(fd, fat.data(), fat.size(), off_t((reserved + copy * fat_sectors) * 512)) !=
        ssize_t(fat.size()))
      return false;
  auto entry = [](uint8_t* e, const char* name11, uint8_t attr, uint32_t cluster, uint32_t size) {
    std::memcpy(e, name11, 11);
    e[11] = attr;
    Put16(e + 14, 10 << 11);           // 10:00
    Put16(e + 16, (15 << 9) | (1 << 5) | 3);  // 1995-01-03
    Put16(e + 18, (15 << 9) | (1 << 5) | 3);
    Put16(e + 20, static_cast<uint16_t>(cluster >> 16));
    Put16(e + 22, 10 << 11);
    Put16(e + 24, (15 << 9) | (1 << 5) | 3);
    Put16(e + 26, cluster & 0xFFFF);
    Put32(e + 28, size);
  };
  uint8_t root[32] = {};
  entry(root, "BIG        ", 0x10, first_dir, 0);
  if (pwrite(fd, root, 32, off_t(cluster_at(2))) != 32) return false;
  std::vector<uint8_t> dir(size_t(dir_clusters) * 512);
  entry(&dir[0], ".          ", 0x10, first_dir, 0);
  entry(&dir[32], "..         ", 0x10, 0, 0);
  std::vector<uint8_t> contents(size_t(files) * 512);
  for (long i = 0; i < files; ++i) {
    const std::string name = FileName(i), bytes = FileBytes(i);
    char name11[12];
    std::snprintf(name11, sizeof name11, "%-8s%s", name.substr(0, 6).c_str(), "EXE");
    entry(&dir[size_t(i + 2) * 32], name11, 0x20, first_file + uint32_t(i), uint32_t(bytes.size()));
    std::memcpy(&contents[size_t(i) * 512], bytes.data(), bytes.size());
  }
  if (pwrite(fd, dir.data(), dir.size(), off_t(cluster_at(first_dir))) != ssize_t(dir.size()) ||
      pwrite(fd, contents.data(), contents.size(), off_t(cluster_at(first_file))) !=
          ssize_t(contents.size()))
    return false;
  // FSInfo: the free count and the next free cluster.
  uint8_t info[8];
  Put32(info, total_clusters - (used - 2));
  Put32(info + 4, used);
  if (pwrite(fd, info, 8, off_t(Get16(boot + 48) * 512 + 488)) != 8) return false;
  return close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 65532;
  int repeat = 3;
  bool keep = false;
  std::string binary = KVARDELO_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::atol(argv[++i]);
    else if (a == "--repeat" && i + 1 < argc) repeat = std::atoi(argv[++i]);
    else if (a == "--program" && i + 1 < argc) binary = argv[++i];
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--files N] [--repeat R] [--program PATH] [--keep]\n",
                   argv[0]);
      return 64;
    }
  }
  if (files < 1 || files > 65534 || repeat < 1) return 64;
  const fs::path work = MakeBenchDir();
  const fs::path machine = work / "m", img = work / "big.img";
  std::printf("work folder %s, %ld files in one folder\n", work.c_str(), files);
  if (Spawn({KVARDELO_BINARY, "--init-machine", machine.string()}).exit_code != 0) return 1;
  fs::create_directories(machine / "c" / "BIG");
  for (long i = 0; i < files; ++i) {
    FILE* f = std::fopen((machine / "c" / "BIG" / FileName(i)).c_str(), "wb");
    const std::string bytes = FileBytes(i);
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return 1;
    std::fclose(f);
  }
  if (!MakeImage(img, files)) {
    std::fprintf(stderr, "cannot make %s\n", img.c_str());
    return 1;
  }
  std::printf("fsck.fat -n on the image made: %s\n",
              Sh("fsck.fat -n " + img.string() + " >/dev/null") == 0 ? "clean" : "NOT CLEAN");
  std::string toml;
  {
    FILE* f = std::fopen((machine / "machine.toml").c_str(), "r");
    char b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) toml.append(b, n);
    std::fclose(f);
  }
  toml.replace(toml.find("[drives.A]"), 10,
               "[drives.D]\nimage = \"" + img.string() + "\"\npartition = 0\n\n[drives.A]");
  FILE* f = std::fopen((machine / "machine.toml").c_str(), "w");
  std::fwrite(toml.data(), 1, toml.size(), f);
  std::fclose(f);
  Sh("cat " + img.string() + " >/dev/null");

  auto program = [&](const char* folder) {
    return Spawn({binary, "--machine", machine.string(), "--console", "headless",
                  "--clock", "virtual", "--keys", "/dev/null", folder, "0"});
  };
  auto erase_runs = [&] {
    fs::remove(machine / "c" / "BIG" / "kvarde.chk");
    fs::remove(machine / "c" / "BIG" / "konsouc.txt");
    Sh("mdel -i " + img.string() + " ::BIG/KVARDE.CHK ::BIG/KONSOUC.TXT 2>/dev/null");
  };
  const char* names[4] = {"folder first", "folder second", "image first", "image second"};
  std::vector<double> first, second;
  ProcessTiming best[4];
  for (int r = 0; r < repeat; ++r) {
    erase_runs();
    ProcessTiming t[4] = {program("C:\\BIG"), program("C:\\BIG"), program("D:\\BIG"),
                   program("D:\\BIG")};
    for (int i = 0; i < 4; ++i) {
      if (t[i].exit_code != 0) std::printf("round %d: %s FAILED\n", r, names[i]);
      if (r == 0 || t[i].wall < best[i].wall) best[i] = t[i];
    }
    first.push_back(t[2].wall / t[0].wall);
    second.push_back(t[3].wall / t[1].wall);
  }
  std::printf("fsck.fat -n after the runs: %s\n",
              Sh("fsck.fat -n " + img.string() + " >/dev/null") == 0 ? "clean" : "NOT CLEAN");
  for (int i = 0; i < 4; ++i)
    std::printf("  %-14s best %.3f s wall, %.3f s cpu, peak %ld KiB\n", names[i], best[i].wall,
                best[i].cpu, best[i].peak_kb);
  std::printf("  image / folder, median of %d rounds: first %.2f, second %.2f\n", repeat,
              Median(first), Median(second));
  if (!keep) fs::remove_all(work);
  return 0;
}
