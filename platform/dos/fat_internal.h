// Inside the FAT engine: the layout of a mounted file system, the FAT
// cache and directory walks. Only the engine's own files include it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/bios/le_bytes.h"
#include "platform/dos/fat_volume.h"

namespace fatfs {

constexpr uint32_t kEndOfChain = 0xFFFFFFFF;  // any end mark, as read
constexpr uint32_t kBadCluster = 0xFFFFFFF7;  // a cluster marked bad
constexpr uint32_t kNoSector = 0xFFFFFFFF;
constexpr size_t kFatCacheSlots = 64;
constexpr size_t kDirBlock = 4096;  // directory bytes read at once
// The most entries a directory may hold: one more is a bad chain.
constexpr uint32_t kMaxDirEntries = 65536;

using ::Get16;
using ::Get32;
using ::Put16;
using ::Put32;
uint8_t LongNameChecksum(const uint8_t name[11]);
// A short name that a path can name: the dot entries, or one that packs
// back to the same 11 bytes. Others (empty, holding a blank, a separator
// or a dot) are never listed.
bool ListableName(const uint8_t* raw);
bool SplitPath(std::string_view path, std::vector<std::string_view>& parts);

// The layout the boot sector gives; offsets are from the volume start.
struct Geometry {
  uint64_t base = 0;          // the volume's first byte in the image
  uint64_t volume_bytes = 0;  // what the boot sector says it covers
  uint64_t data_start = 0;    // cluster 2
  uint32_t sector_bytes = 0;
  uint32_t cluster_bytes = 0;
  uint32_t reserved = 0;
  uint32_t fats = 0;
  uint32_t fat_sectors = 0;
  uint32_t root_entries = 0;
  uint32_t root_sectors = 0;
  uint32_t clusters = 0;      // data clusters: numbers 2 .. clusters + 1
  uint32_t root_cluster = 0;  // FAT32
  uint32_t fsinfo_sector = 0; // FAT32, 0 when there is none
  // The FAT read and written: FAT32 with mirroring off names one copy,
  // which alone is kept; otherwise the first is read and all are written.
  uint32_t active_fat = 0;
  bool mirrored = true;
  int bits = 0;
  bool operator==(const Geometry&) const = default;
};

// A block of directory entries kept between operations. Every write to
// the volume is copied into the blocks it overlaps, so a cached block
// always holds what the image holds.
struct DirBlock {
  uint64_t offset = ~uint64_t{0};
  std::vector<uint8_t> data;
};
constexpr size_t kDirBlockSlots = 32;
constexpr size_t kPathCacheSize = 32;

struct CachedSector {
  uint32_t sector = kNoSector;  // index within the FAT read
  std::vector<uint8_t> data;
};

// A walk over a directory's entry slots.
struct DirWalk {
  bool fixed_root = false;
  uint32_t first = 0;
  uint32_t cluster = 0;       // current cluster (chained directories)
  uint64_t span_offset = 0;   // the current cluster or the fixed root
  uint32_t span_entries = 0;
  uint32_t index = 0;         // next slot in the span
  uint32_t steps = 0;         // clusters followed, against loops
  uint64_t buffer_start = 0;
  std::vector<uint8_t> buffer;
};

// The names of a directory as its last listing found them: packed name to
// the offset of its first entry. A hit is checked against the entry before
// it is used; a miss searches the directory.
struct NameIndex {
  bool used = false;
  uint32_t dir = 0;
  std::unordered_map<std::string, uint64_t> names;
};
constexpr size_t kNameIndexes = 4;

// A directory entry found by name.
struct Found {
  uint64_t offset = 0;
  uint8_t raw[32] = {};
  uint32_t parent = 0;  // the directory's first cluster, 0 for the root
  std::vector<uint64_t> long_names;
};

struct FatVolume::State {
  FatVolumeOptions opt;
  bool write_protected = false;
  bool mounted = false;
  uint64_t seen_writes = 0;
  uint64_t mount_id = 0;
  Geometry g;
  std::vector<uint8_t> boot;
  std::vector<CachedSector> fat_cache;
  std::vector<DirBlock> dir_blocks;
  // Folders found by path (parts upper-cased, joined by '\'): their first
  // clusters. Only removing or renaming a folder, or a write from outside,
  // can make one wrong.
  std::vector<std::pair<std::string, uint32_t>> path_cache;
  size_t path_next = 0;
  NameIndex name_index[kNameIndexes];
  size_t name_next = 0;
  // The extensions of the files opened so far (packed, 3 bytes): a listing
  // asks for the first cluster of its files of those kinds ahead.
  std::vector<std::array<uint8_t, 3>> opened_kinds;
  bool OpenedKind(const uint8_t* ext) const {
    for (const auto& k : opened_kinds)
      if (std::memcmp(k.data(), ext, 3) == 0) return true;
    return false;
  }
  // The folders (by first cluster, 0 the root) whose listing asked ahead
  // already: a listing read again (after a change elsewhere) does not.
  std::unordered_set<uint32_t> asked_ahead;
  bool free_known = false;
  uint32_t free_clusters = 0;
  uint32_t next_free = 2;
  bool fsinfo_dirty = false;
  int fsinfo_ok = -1;          // the FSInfo signatures: -1 not yet looked at
  uint64_t writes = 0;         // writes to the volume so far, and mounts

  int16_t HostRead(uint64_t offset, void* buffer, size_t count);
  int16_t HostWrite(uint64_t offset, const void* data, size_t count, WriteKind kind);
  // A write refused because the image is open for reading only: 150, and
  // the host's refusal noted.
  int16_t RefuseWrite();
  int16_t ReadVol(uint64_t offset, void* buffer, size_t count);
  // Reads a block of directory entries through the block cache.
  int16_t ReadDirBlock(uint64_t offset, size_t count, uint8_t* out);
  // 32 bytes of an entry, from a cached block when one holds them.
  int16_t ReadEntryBytes(uint64_t offset, uint8_t* raw);
  void ForgetPaths() {
    path_cache.clear();
    for (NameIndex& x : name_index) x = NameIndex{};
  }
  // Without a kind, a write in the boot area is the FSInfo's and any other
  // one a directory entry's.
  int16_t WriteVol(uint64_t offset, const void* data, size_t count,
                   WriteKind kind = WriteKind::kEntry);
  // What was written so far reaches the image before what comes next.
  int16_t Barrier() { return opt.medium ? opt.medium->Barrier() : int16_t{0}; }

  int16_t Mount(Geometry& out, std::vector<uint8_t>& boot);
  int16_t Check();
  // Check, then 150 on a write-protected medium: the start of every change.
  int16_t CheckWritable() {
    const int16_t err = Check();
    return err ? err : write_protected ? RefuseWrite() : int16_t{0};
  }
  void DropCaches();

  int16_t FatByte(uint64_t byte_in_fat, uint8_t*& where);
  int16_t GetFat(uint32_t cluster, uint32_t& value);
  int16_t SetFat(uint32_t cluster, uint32_t value, WriteKind kind = WriteKind::kChain);
  int16_t NextCluster(uint32_t cluster, uint32_t& next);
  int16_t CountFree();
  int16_t AllocateChain(uint32_t count, std::vector<uint32_t>& got);
  int16_t FreeChain(uint32_t first);
  int16_t CheckChain(uint32_t first, uint32_t& length, uint32_t& last);
  int16_t CheckFileChain(const uint8_t* raw, uint32_t& length, uint32_t& last);
  int16_t FlushFsInfo();
  uint64_t ClusterOffset(uint32_t cluster) const;

  void AskAhead(const std::vector<uint32_t>& folders,
                const std::vector<std::pair<uint32_t, uint32_t>>& files);
  int16_t DirOpen(uint32_t cluster, DirWalk& w);
  int16_t DirNext(DirWalk& w, uint64_t& offset, uint8_t* raw, bool& done);
  int16_t EachEntry(uint32_t dir,
                    const std::function<bool(uint64_t offset, const uint8_t* raw)>& visit);
  uint32_t EntryCluster(const uint8_t* raw) const;
  // long_names false: the caller has no use for f.long_names, which may
  // then stay empty.
  int16_t FindIn(uint32_t dir, const uint8_t name[11], Found& f, bool long_names = true);
  NameIndex& IndexFor(uint32_t dir);
  int16_t ResolveParent(std::string_view path, uint32_t& dir, std::string& last);
  int16_t Lookup(std::string_view path, Found& f, bool& root, bool long_names = true);
  // The folders a path goes through, the root (0) first and the folder
  // itself last: their first clusters, as ResolveParent gives them.
  int16_t PathClusters(std::string_view path, std::vector<uint32_t>& way);
  int16_t WriteEntry(uint64_t offset, const uint8_t* raw);
  int16_t FreeSlot(uint32_t dir, uint64_t& slot);
  int16_t EraseEntry(const Found& f);

  // fat_files.cpp
  int16_t Refresh(FatFile& file);
  int16_t ClusterAt(FatFile& file, uint32_t index, uint32_t& cluster);
  int16_t WriteData(FatFile& file, uint32_t pos, const uint8_t* data,
                    uint32_t count);
  int16_t UpdateEntry(FatFile& file, bool stamp);
  int16_t Cut(FatFile& file, uint32_t size);
};
using State = FatVolume::State;

}  // namespace fatfs
