// The FAT engine on any image: the input is the image's first bytes (seeds
// made by mkfs.fat and mtools, see scripts/fuzz.sh), the rest zeros up to
// the size its boot sector claims. The tree is walked and read, then
// written, and walked again: every call must return, and nothing past the
// image may be asked for.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos/fat_volume.h"
#include "platform/pc.h"

namespace {

using fatfs::FatEntry;
using fatfs::FatFile;
using fatfs::FatVolume;

constexpr uint64_t kMostImageBytes = 16u << 20;

// The size the boot sector claims, within bounds; the input's own at least.
uint64_t ImageBytes(const uint8_t* data, size_t size) {
  uint64_t bytes = size;
  if (size >= 512) {
    const uint32_t sector = uint32_t(data[11] | data[12] << 8);
    uint32_t total = uint32_t(data[19] | data[20] << 8);
    if (total == 0)
      total = uint32_t(data[32]) | uint32_t(data[33]) << 8 | uint32_t(data[34]) << 16 |
              uint32_t(data[35]) << 24;
    bytes = std::max<uint64_t>(bytes, uint64_t(sector) * total);
  }
  return std::min(bytes, kMostImageBytes);
}

// Lists and reads the tree below dir, within a budget of folders (a hostile
// tree may share folders many times over without a loop).
void Walk(FatVolume& v, const std::string& dir, int depth, int& budget,
          std::vector<std::string>& files, std::vector<std::string>& folders) {
  if (depth > 12 || --budget < 0) return;
  std::vector<FatEntry> entries;
  v.ListDir(dir, [&](const FatEntry& e) {
    entries.push_back(e);
    return entries.size() < 70000;
  });
  const std::string prefix = dir == "\\" ? "\\" : dir + "\\";
  for (const FatEntry& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    if (e.name.empty() || e.name.find('\\') != std::string::npos) std::abort();
    const std::string path = prefix + e.name;
    FatEntry again;
    v.StatAt(e.offset, e.name, again);
    if (e.attr & kAttrDirectory) {
      folders.push_back(path);
      Walk(v, path, depth + 1, budget, files, folders);
      continue;
    }
    files.push_back(path);
    FatFile f;
    if (v.Open(path, false, f) != 0) continue;
    static std::vector<uint8_t> buffer(65536);
    uint32_t got = 0;
    v.Read(f, 0, buffer.data(), uint32_t(buffer.size()), got);
    if (got > buffer.size()) std::abort();
    uint32_t size = 0;
    v.Size(f, size);
  }
}

void WalkAll(FatVolume& v, std::vector<std::string>& files, std::vector<std::string>& folders) {
  int budget = 300;
  Walk(v, "\\", 0, budget, files, folders);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each input on a fresh PC: the engine counts the image writes there.
  Pc pc;
  const int fd = memfd_create("fat", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  const uint64_t image_bytes = ImageBytes(data, size);
  if (ftruncate(fd, off_t(image_bytes)) != 0 ||
      (size > 0 && pwrite(fd, data, size, 0) != ssize_t(size)))
    std::abort();

  fatfs::FatVolumeOptions o;
  o.fd = fd;
  // An MBR (its signature, and no jump as a boot sector begins): the
  // first partition.
  const bool mbr = size >= 512 && data[510] == 0x55 && data[511] == 0xAA &&
                   data[0] != 0xEB && data[0] != 0xE9;
  o.partition = mbr ? 1 : 0;
  o.image_bytes = image_bytes;
  o.clock = [] { return fatfs::FatStamp{}; };
  {
    FatVolume v(o);
    if (v.Check() == 0) {
      std::vector<std::string> files, folders;
      WalkAll(v, files, folders);

      // Writes: a new file, a folder with a file in it, a rename, a cut,
      // an erase, attributes, and the same on what the image already held.
      std::string text(3000, 'k');
      FatFile f;
      if (v.Create("\\FUZZ.TXT", 0, f) == 0) {
        v.Write(f, 0, text.data(), uint32_t(text.size()));
        v.Write(f, 70000, "end", 3);
        v.Truncate(f, 1000);
      }
      v.MakeDir("\\FZDIR");
      if (v.Create("\\FZDIR\\A.EXE", 0, f) == 0) v.Write(f, 0, "MZ", 2);
      v.Rename("\\FUZZ.TXT", "\\FZDIR\\B.TXT");
      if (!files.empty()) {
        const std::string& first = files.front();
        FatFile g;
        if (v.Open(first, true, g) == 0) {
          v.Write(g, 10, text.data(), 600);
          v.Truncate(g, 5);
        }
        v.SetAttr(first, kAttrArchive | kAttrHidden);
        v.Rename(first, "\\FZDIR\\MOVED.BIN");
        v.Erase(files.back());
      }
      if (!folders.empty()) {
        v.Create(folders.back() + "\\NEW.COM", 0, f);
        v.RemoveDir(folders.back());
      }
      v.Erase("\\FZDIR\\A.EXE");
      uint64_t free_bytes = 0, total = 0;
      uint32_t cluster = 0;
      v.FreeSpace(free_bytes, total, cluster);

      files.clear();
      folders.clear();
      WalkAll(v, files, folders);
    }
  }
  // Nothing was written past the image's end.
  struct stat st;
  if (fstat(fd, &st) != 0 || uint64_t(st.st_size) != image_bytes) std::abort();
  close(fd);
  return 0;
}
