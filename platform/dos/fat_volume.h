// A FAT12/16/32 file system inside an image file, read and written in place
// with positioned reads and writes. Paths are relative to the file system's
// root, parts separated by '\'; names are the 8.3 names of the directory
// entries. Every operation returns a DOS I/O result (0 for success).
//
// Nothing outside the file system is ever read or written (the partition
// table is read to find it). Writes are ordered so that a run killed at any
// moment leaves at most clusters that no file owns: new clusters are
// chained and filled before a directory entry points at them, and an entry
// lets go of clusters before they are freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/bios/block_cache.h"

namespace fatfs {

// Results are those of dos_error, attributes the kAttr bits of
// platform/dos.h; a long-name entry carries all four low bits.
constexpr uint8_t kAttrLongName = 0x0F;

// Date and time in the packed form of directory entries.
struct FatStamp {
  uint16_t date = 0x21;  // 1980-01-01
  uint16_t time = 0;
  uint8_t tenths = 0;    // creation time in 10 ms units, 0-199
};
using FatClock = std::function<FatStamp()>;

// One listed directory entry.
struct FatEntry {
  std::string name;  // "NAME.EXT" as stored, "." and ".." as they are
  uint8_t attr = 0;
  uint32_t size = 0;
  uint16_t date = 0, time = 0;  // last write
  uint32_t first_cluster = 0;
  uint64_t offset = 0;  // where the entry is, from the volume start
};

// An open file. Only the volume changes its fields.
struct FatFile {
  uint64_t entry_offset = 0;  // its directory entry, from the volume start
  uint32_t first_cluster = 0;
  uint32_t size = 0;
  uint8_t attr = 0;
  bool writable = false;
  uint64_t mount = 0;         // the mount it was opened on
  // Where the last walk of the chain ended: cluster number at index.
  uint32_t walk_index = 0, walk_cluster = 0;
  // The chain's length and last cluster, once walked (known = true).
  bool chain_known = false;
  uint32_t chain_length = 0, chain_last = 0;
  // The directory entry as last read or written, and the volume's write
  // count then: while no other write came, it is what the image holds.
  uint8_t raw[32] = {};
  bool raw_known = false;
  uint64_t seen_writes = 0;
};

struct FatVolumeOptions {
  int fd = -1;                // the image, open for reading (and writing)
  std::shared_ptr<Medium> medium;  // or the image through this, fd unused
  int partition = 0;          // 1-4 a primary partition of the MBR, 0 none
  uint64_t image_bytes = 0;   // usable length of the image (a VHD's raw part)
  bool write_protected = false;  // the image is open for reading only
  FatClock clock;
  // Called when the host fails a read or write of the image (err: its
  // errno), or refuses a write because write_protected (err 0).
  std::function<void(bool writing, int err)> host_failure;
};

class FatVolume {
 public:
  explicit FatVolume(FatVolumeOptions options);
  ~FatVolume();
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;

  // Checks the boot sector (mounting again when the image changed).
  int16_t Check();
  int FatBits() const;  // 12, 16 or 32 once mounted, else 0

  void SetWriteProtected(bool on);
  bool WriteProtected() const;

  // The entry a path names; the root is a directory named "\".
  int16_t Stat(std::string_view path, FatEntry& entry);
  // The entry a listing found at offset, as it is now; 2 when it is no
  // longer there under that name.
  int16_t StatAt(uint64_t offset, std::string_view name, FatEntry& entry);
  // Calls visit for each entry of a directory in stored order, long-name
  // entries, the volume label and erased entries left out; stops when
  // visit returns false.
  int16_t ListDir(std::string_view path,
                  const std::function<bool(const FatEntry&)>& visit);

  int16_t Open(std::string_view path, bool for_write, FatFile& file);
  // Creates a file, or empties an existing one, with the attribute given.
  int16_t Create(std::string_view path, uint8_t attr, FatFile& file);
  // Reads up to count bytes at pos; got is less at the end of the file.
  int16_t Read(FatFile& file, uint32_t pos, void* buffer, uint32_t count,
               uint32_t& got);
  // Writes at pos, the gap past the end filled with zeros. When the file
  // system fills up, writes what fits and answers 101; written (when given)
  // gets the bytes written either way.
  int16_t Write(FatFile& file, uint32_t pos, const void* data, uint32_t count,
                uint32_t* written = nullptr);
  int16_t Truncate(FatFile& file, uint32_t size);
  // The size as the entry has it now.
  int16_t Size(FatFile& file, uint32_t& size);
  int16_t SetFileTime(FatFile& file, uint16_t date, uint16_t time);

  int16_t Erase(std::string_view path);
  int16_t Rename(std::string_view from, std::string_view to);
  int16_t MakeDir(std::string_view path);
  int16_t RemoveDir(std::string_view path);
  int16_t SetAttr(std::string_view path, uint8_t attr);
  // Free and total space as the FAT says.
  int16_t FreeSpace(uint64_t& free_bytes, uint64_t& total_bytes,
                    uint32_t& cluster_bytes);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Splits an 8.3 name into the 11 bytes of an entry, upper-cased; false for
// a name DOS would not store.
bool PackShortName(std::string_view name, uint8_t out[11]);
std::string UnpackShortName(const uint8_t in[11]);

}  // namespace fatfs
