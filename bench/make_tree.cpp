// Deterministic tree of directories and files for the checksum benchmark.
//
//   make_tree DIR [--dirs N] [--files M] [--seed S] [--lower] [--all-exe]
//
// Writes N directories (DIR itself is the first; the others hang below it
// as a tree of fan-out 8) and M files spread over them, nine in ten of them
// .COM or .EXE, the rest .DAT (--all-exe: all of them .COM or .EXE). Sizes run from 0 to 6000 bytes, with some of
// exactly 0 and 2000; contents come from a fixed pseudo-random sequence, so
// the same arguments always give the same tree. Names are valid 8.3 names,
// upper case unless --lower.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint64_t g_state = 1;

uint64_t Next() {  // splitmix64
  uint64_t z = (g_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string Lower(std::string s, bool lower) {
  if (lower)
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int Usage() {
  std::fprintf(stderr,
               "usage: make_tree DIR [--dirs N] [--files M] [--seed S] "
               "[--lower] [--all-exe]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string root = argv[1];
  long dirs = 5000, files = 100000;
  uint64_t seed = 1;
  bool lower = false;
  bool all_exe = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dirs" && i + 1 < argc) {
      dirs = std::atol(argv[++i]);
    } else if (a == "--files" && i + 1 < argc) {
      files = std::atol(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--lower") {
      lower = true;
    } else if (a == "--all-exe") {
      all_exe = true;
    } else {
      return Usage();
    }
  }
  // The names stay 8.3: D + five digits, F + six digits.
  if (dirs < 1 || dirs > 99999 || files < 0 || files > 999999) return Usage();
  g_state = seed;

  // Directory i > 0 lies in directory (i - 1) / 8.
  std::vector<std::string> paths(static_cast<size_t>(dirs));
  paths[0] = root;
  mkdir(root.c_str(), 0755);
  for (size_t i = 1; i < paths.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "D%05zu", i);
    paths[i] = paths[(i - 1) / 8] + "/" + Lower(name, lower);
    if (mkdir(paths[i].c_str(), 0755) != 0 && errno != EEXIST) {
      std::perror(paths[i].c_str());
      return 1;
    }
  }

  std::vector<unsigned char> data(6001);
  for (long f = 0; f < files; ++f) {
    const std::string& dir = paths[static_cast<size_t>(f % dirs)];
    uint64_t r = Next();
    const char* ext = (r % 10 == 9 && !all_exe) ? "DAT" : (r % 2 ? "EXE" : "COM");
    char name[32];
    std::snprintf(name, sizeof name, "F%06ld.%s", f, ext);
    size_t size;
    switch ((r >> 8) % 16) {
      case 0: size = 0; break;
      case 1: size = 2000; break;
      default: size = static_cast<size_t>((r >> 16) % 6001); break;
    }
    for (size_t k = 0; k < size; k += 8) {
      uint64_t v = Next();
      for (size_t j = 0; j < 8 && k + j < size; ++j)
        data[k + j] = static_cast<unsigned char>(v >> (8 * j));
    }
    std::string path = dir + "/" + Lower(name, lower);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    if (size > 0 && write(fd, data.data(), size) != static_cast<ssize_t>(size)) {
      std::perror(path.c_str());
      return 1;
    }
    close(fd);
  }
  std::printf("%ld directories, %ld files under %s\n", dirs, files,
              root.c_str());
  return 0;
}
