// Speed of the DOS file layer on a large folder and a large tree, next to
// the bare host calls that the same work needs at least.
//
//   bench_dir_search [entries] [tree_files]
//
// entries (default 10000): files in one folder, one in ten an .EXE of
// 3000 bytes, one in four with a long name that gets an alias.
// tree_files (default 100000, 0 skips): files in a tree of 200 folders,
// walked the way the checksum run walks a drive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

#include "platform/dos.h"
#include "platform/dos/dos_start.h"
#include "platform/machine/machine.h"
#include "platform/pc.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void Put(const fs::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  const std::string bytes(size, 'k');
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Fills dir with n files; returns the DOS names of the .EXE files as the
// layer lists them.
void MakeFolder(const fs::path& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    char name[64];
    if (i % 10 == 0)
      std::snprintf(name, sizeof name, "P%07d.EXE", i);
    else if (i % 4 == 1)
      std::snprintf(name, sizeof name, "long file name %d.txt", i);
    else
      std::snprintf(name, sizeof name, "f%07d.dat", i);
    Put(dir / name, i % 10 == 0 ? 3000 : 10);
  }
}

int Search(const std::string& pattern, std::vector<std::string>* exes) {
  int count = 0;
  SearchRec rec;
  for (int r = FindFirst(pattern, kAttrAny, rec); r == 0; r = FindNext(rec)) {
    ++count;
    if (exes && rec.name.size() > 4 && rec.name.compare(rec.name.size() - 4, 4, ".EXE") == 0)
      exes->push_back(rec.name);
  }
  return count;
}

// The per-file step of the checksum run: open read-only, 2000 bytes, size,
// close.
uint16_t SumFile(const std::string& name, uint8_t* buffer) {
  DosFile f;
  Assign(f, name);
  SetFileMode(0);
  Reset(f, 1, Io::Fetch);
  uint16_t delivered = 0;
  BlockRead(f, buffer, 2000, &delivered, Io::Fetch);
  FileSize(f, Io::Fetch);
  Close(f, Io::Fetch);
  IoResult();
  uint16_t sum = 0;
  for (uint16_t i = 0; i < delivered; ++i) sum = static_cast<uint16_t>(sum + buffer[i]);
  return sum;
}

// The same work with bare host calls: readdir + stat + getxattr per entry,
// open + pread + fstat + close per candidate.
int RawSearch(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  int count = 0;
  std::string path;
  char attr[16];
  while (const dirent* e = readdir(d)) {
    path = dir + "/" + e->d_name;
    struct stat st;
    stat(path.c_str(), &st);
    getxattr(path.c_str(), "user.DOSATTRIB", attr, sizeof attr);
    ++count;
  }
  closedir(d);
  return count;
}

void RawSum(const std::string& path, uint8_t* buffer) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  pread(fd, buffer, 2000, 0);
  struct stat st;
  fstat(fd, &st);
  close(fd);
}

// The least the same walk can cost with DOS attributes: every call relative
// to an open folder, and an .EXE's attributes read through the descriptor
// that reads it (open + fstat + fgetxattr + pread + close); other files
// stat + getxattr, folders getxattr alone.
void LeastTree(int dir_fd, const std::string& dir, int& files, uint8_t* buffer) {
  DIR* d = fdopendir(dir_fd);
  std::vector<std::string> subdirs;
  char attr[16];
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (e->d_type == DT_DIR) {
      lgetxattr(path.c_str(), "user.DOSATTRIB", attr, sizeof attr);
      subdirs.push_back(name);
      continue;
    }
    ++files;
    struct stat st;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".EXE") == 0) {
      const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      fstat(fd, &st);
      fgetxattr(fd, "user.DOSATTRIB", attr, sizeof attr);
      pread(fd, buffer, 2000, 0);
      close(fd);
    } else {
      fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      lgetxattr(path.c_str(), "user.DOSATTRIB", attr, sizeof attr);
    }
  }
  for (const std::string& s : subdirs)
    LeastTree(openat(dir_fd, s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir + "/" + s,
              files, buffer);
  closedir(d);
}

void ScanTree(const std::string& dir, int& files, uint8_t* buffer) {
  SearchRec rec;
  for (int r = FindFirst(dir + "\\*.*", kAttrAny, rec); r == 0; r = FindNext(rec)) {
    if (rec.attr == kAttrDirectory) {
      if (rec.name != "." && rec.name != "..") ScanTree(dir + "\\" + rec.name, files, buffer);
      continue;
    }
    ++files;
    const size_t n = rec.name.size();
    if (n > 4 && rec.name.compare(n - 4, 4, ".EXE") == 0)
      SumFile(dir + "\\" + rec.name, buffer);
  }
}

void RawTree(const std::string& dir, int& files, uint8_t* buffer) {
  DIR* d = opendir(dir.c_str());
  std::vector<std::string> subdirs;
  char attr[16];
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    stat(path.c_str(), &st);
    getxattr(path.c_str(), "user.DOSATTRIB", attr, sizeof attr);
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(path);
      continue;
    }
    ++files;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".EXE") == 0) RawSum(path, buffer);
  }
  closedir(d);
  for (const std::string& s : subdirs) RawTree(s, files, buffer);
}

}  // namespace

int main(int argc, char** argv) {
  Pc pc;  // the emulated PC the benchmark runs on
  const int entries = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int tree_files = argc > 2 ? std::atoi(argv[2]) : 100000;
  const fs::path root = MakeBenchDir();
  if (root.empty()) return 1;
  const fs::path c = root / "c";
  fs::create_directories(c);

  auto t = Clock::now();
  MakeFolder(c / "BIG", entries);
  std::printf("made %d files in one folder: %.0f ms\n", entries, Ms(t));

  MachineConfig config;
  config.drives['C'] = DriveConfig{'C', c, true, false};
  config.cwd = "C:\\";
  std::string error;
  if (!StartDos(config, {}, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  t = Clock::now();
  std::vector<std::string> exes;
  const int listed = Search("C:\\BIG\\*.*", &exes);
  std::printf("first search, %d entries (listing read): %.2f ms\n", listed, Ms(t));
  // Past the moment in which a change could hide in the folder's stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Search("C:\\BIG\\*.*", nullptr);

  const int rounds = 20;
  t = Clock::now();
  for (int i = 0; i < rounds; ++i) Search("C:\\BIG\\*.*", nullptr);
  const double warm = Ms(t) / rounds;
  t = Clock::now();
  for (int i = 0; i < rounds; ++i) RawSearch((c / "BIG").string());
  const double raw = Ms(t) / rounds;
  std::printf("search *.* over %d entries: %.2f ms (%.2f us/entry); "
              "bare readdir+stat+getxattr: %.2f ms\n",
              listed, warm, warm * 1000 / listed, raw);

  t = Clock::now();
  for (int i = 0; i < rounds; ++i) Search("C:\\BIG\\*.EXE", nullptr);
  std::printf("search *.EXE (%zu matches): %.2f ms\n", exes.size(), Ms(t) / rounds);

  uint8_t buffer[2000];
  t = Clock::now();
  for (const std::string& name : exes) SumFile("C:\\BIG\\" + name, buffer);
  const double sum_ms = Ms(t);
  t = Clock::now();
  for (const std::string& name : exes) RawSum((c / "BIG" / name).string(), buffer);
  const double raw_sum_ms = Ms(t);
  std::printf("open+2000 bytes+size+close by name, %zu files: %.2f us/file; "
              "bare open+pread+fstat+close: %.2f us/file\n",
              exes.size(), sum_ms * 1000 / static_cast<double>(exes.size()),
              raw_sum_ms * 1000 / static_cast<double>(exes.size()));

  SearchRec rec;
  t = Clock::now();
  int found = 0;
  for (int i = 0; i < entries; i += 7) {
    char name[64];
    std::snprintf(name, sizeof name, "C:\\BIG\\F%07d.DAT", i);
    found += FindFirst(name, kAttrAny, rec) == 0;
    std::snprintf(name, sizeof name, "C:\\BIG\\N%07d.DAT", i);
    found += FindFirst(name, kAttrAny, rec) == 0;
  }
  std::printf("exact-name search (found and missing), %d lookups: %.2f us each\n",
              2 * ((entries + 6) / 7), Ms(t) * 1000 / (2 * ((entries + 6) / 7)));

  if (tree_files > 0) {
    const int folders = 200;
    t = Clock::now();
    for (int i = 0; i < folders; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "D%03d/SUB", i);
      MakeFolder(c / "TREE" / name, tree_files / folders);
    }
    std::printf("made %d files in %d folders: %.0f ms\n", tree_files, 2 * folders, Ms(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Best of three each, taken in turns so that both see the same caches
    // of the host.
    int files = 0, raw_files = 0, least_files = 0;
    double scan_ms = 1e30, raw_ms = 1e30, least_ms = 1e30;
    const std::string tree = (c / "TREE").string();
    for (int round = 0; round < 3; ++round) {
      StartDos(config, {}, error);  // an empty cache, as at program start
      files = 0;
      t = Clock::now();
      ScanTree("C:\\TREE", files, buffer);
      scan_ms = std::min(scan_ms, Ms(t));
      raw_files = 0;
      t = Clock::now();
      RawTree(tree, raw_files, buffer);
      raw_ms = std::min(raw_ms, Ms(t));
      least_files = 0;
      t = Clock::now();
      LeastTree(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), tree, least_files,
                buffer);
      least_ms = std::min(least_ms, Ms(t));
    }
    std::printf("checksum-style walk of %d files (every tenth summed): %.0f ms; "
                "bare host calls: %.0f ms (%d files); the least with attributes: "
                "%.0f ms (%d files)\n",
                files, scan_ms, raw_ms, raw_files, least_ms, least_files);
  }
  CloseAllFiles();
  fs::remove_all(root);
  return found > 0 ? 0 : 1;
}
