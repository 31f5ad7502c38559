// The floor of the checksum run: what it costs only to walk a tree and read
// the first 2000 bytes of every .COM and .EXE file.
//
//   checksum_floor DIR
//
// Prints the number of files read and the byte sum of what was read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

long g_files = 0;
uint64_t g_sum = 0;
unsigned char g_buffer[2000];

bool IsExecutable(const char* name) {
  size_t n = std::strlen(name);
  if (n < 4 || name[n - 4] != '.') return false;
  const char* e = name + n - 3;
  return strcasecmp(e, "COM") == 0 || strcasecmp(e, "EXE") == 0;
}

void Walk(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
      continue;
    std::string path = dir + "/" + e->d_name;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      Walk(path);
    } else if (IsExecutable(e->d_name)) {
      int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0) continue;
      ssize_t got = read(fd, g_buffer, sizeof g_buffer);
      close(fd);
      for (ssize_t i = 0; i < got; ++i) g_sum += g_buffer[i];
      ++g_files;
    }
  }
  closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: checksum_floor DIR\n");
    return 2;
  }
  Walk(argv[1]);
  std::printf("%ld files, sum %llu\n", g_files,
              static_cast<unsigned long long>(g_sum));
  return 0;
}
