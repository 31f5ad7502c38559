// The FAT engine: mounting, the FAT and its cache, cluster I/O, directories
// and paths. The file operations are in fat_files.cpp.
#include "platform/dos/fat_volume.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/bios/full_io.h"
#include "platform/dos/fat_internal.h"
#include "platform/pc.h"

namespace fatfs {

// ---- names -----------------------------------------------------------------

namespace {
bool ShortNameChar(uint8_t c) {
  if (c <= ' ' || c == 0x7F) return false;
  return !std::strchr("\"*+,./:;<=>?[\\]|", c);
}
}  // namespace

bool PackShortName(std::string_view name, uint8_t out[11]) {
  std::memset(out, ' ', 11);
  if (name == "." || name == "..") {
    std::memcpy(out, name.data(), name.size());
    return true;
  }
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 ||
      (dot != std::string_view::npos && ext.empty()))
    return false;
  auto put = [](std::string_view part, uint8_t* to) {
    for (size_t i = 0; i < part.size(); ++i) {
      uint8_t c = uint8_t(part[i]);
      if (!ShortNameChar(c)) return false;
      if (c >= 'a' && c <= 'z') c = uint8_t(c - 32);
      to[i] = c;
    }
    return true;
  };
  if (!put(base, out) || !put(ext, out + 8)) return false;
  if (out[0] == 0xE5) out[0] = 0x05;  // 0xE5 marks an erased entry
  return true;
}

std::string UnpackShortName(const uint8_t in[11]) {
  std::string name;
  for (int i = 0; i < 8 && in[i] != ' '; ++i)
    name += char(i == 0 && in[0] == 0x05 ? 0xE5 : in[i]);
  if (in[8] != ' ') {
    name += '.';
    for (int i = 8; i < 11 && in[i] != ' '; ++i) name += char(in[i]);
  }
  return name;
}

bool ListableName(const uint8_t* raw) {
  if (std::memcmp(raw, ".          ", 11) == 0 || std::memcmp(raw, "..         ", 11) == 0)
    return true;
  // The name must be one that a path can give: it names this entry and
  // nothing else (no blank first byte, no separator or dot in it).
  uint8_t again[11];
  return PackShortName(UnpackShortName(raw), again) && std::memcmp(again, raw, 11) == 0;
}

uint8_t LongNameChecksum(const uint8_t name[11]) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// ---- the volume --------------------------------------------------------------

FatVolume::FatVolume(FatVolumeOptions options) : s_(std::make_unique<State>()) {
  s_->opt = std::move(options);
  s_->write_protected = s_->opt.write_protected;
}
FatVolume::~FatVolume() = default;

void FatVolume::SetWriteProtected(bool on) { s_->write_protected = on; }
bool FatVolume::WriteProtected() const { return s_->write_protected; }
int FatVolume::FatBits() const { return s_->mounted ? s_->g.bits : 0; }
int16_t FatVolume::Check() { return s_->Check(); }

int16_t State::HostRead(uint64_t offset, void* buffer, size_t count) {
  if (opt.medium) return opt.medium->Read(offset, buffer, count);
  if (PreadAll(opt.fd, buffer, count, int64_t(offset))) return 0;
  if (errno != 0 && opt.host_failure) opt.host_failure(false, errno);
  return dos_error::kDataError;  // unreadable or past the end
}

int16_t State::HostWrite(uint64_t offset, const void* data, size_t count,
                         WriteKind kind) {
  if (opt.medium) return opt.medium->Write(offset, data, count, kind);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (count > 0) {
    ssize_t n = pwrite(opt.fd, p, count, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && opt.host_failure) {
        const int err = errno;
        opt.host_failure(true, err);
        errno = err;
      }
      if (n < 0 && errno == ENOSPC) return dos_error::kDiskFull;
      if (n < 0 && (errno == EBADF || errno == EROFS || errno == EPERM ||
                    errno == EACCES))
        return dos_error::kWriteProtected;
      return dos_error::kWriteFault;
    }
    p += n;
    offset += uint64_t(n);
    count -= size_t(n);
  }
  return 0;
}

int16_t State::RefuseWrite() {
  if (opt.host_failure) opt.host_failure(true, 0);
  return dos_error::kWriteProtected;
}

int16_t State::ReadVol(uint64_t offset, void* buffer, size_t count) {
  if (offset > g.volume_bytes || count > g.volume_bytes - offset)
    return dos_error::kDataError;
  return HostRead(g.base + offset, buffer, count);
}

int16_t State::WriteVol(uint64_t offset, const void* data, size_t count,
                        WriteKind kind) {
  if (offset > g.volume_bytes || count > g.volume_bytes - offset)
    return dos_error::kDataError;
  if (write_protected) return RefuseWrite();
  ++writes;
  // The cached directory blocks take the same bytes (even when the host
  // write fails part way, they are dropped below).
  for (DirBlock& b : dir_blocks) {
    if (b.offset == ~uint64_t{0} || offset >= b.offset + b.data.size() ||
        offset + count <= b.offset)
      continue;
    const uint64_t from = std::max(offset, b.offset);
    const uint64_t to = std::min(offset + count, b.offset + b.data.size());
    std::memcpy(b.data.data() + (from - b.offset),
                static_cast<const uint8_t*>(data) + (from - offset), size_t(to - from));
  }
  if (kind == WriteKind::kEntry && offset < uint64_t(g.reserved) * g.sector_bytes)
    kind = WriteKind::kInfo;
  int16_t err = HostWrite(g.base + offset, data, count, kind);
  if (err) DropCaches();
  return err;
}

int16_t State::ReadDirBlock(uint64_t offset, size_t count, uint8_t* out) {
  if (dir_blocks.empty()) dir_blocks.resize(kDirBlockSlots);
  // Blocks start at sector bounds, most of them 4 KiB apart: both shifts
  // spread them over the slots.
  DirBlock& b = dir_blocks[((offset >> 9) ^ (offset >> 12)) % kDirBlockSlots];
  if (b.offset != offset || b.data.size() != count) {
    b.offset = ~uint64_t{0};
    b.data.resize(count);
    int16_t err = ReadVol(offset, b.data.data(), count);
    if (err) return err;
    b.offset = offset;
  }
  std::memcpy(out, b.data.data(), count);
  return 0;
}

int16_t State::ReadEntryBytes(uint64_t offset, uint8_t* raw) {
  for (const DirBlock& b : dir_blocks) {
    if (b.offset != ~uint64_t{0} && offset >= b.offset && offset + 32 <= b.offset + b.data.size()) {
      std::memcpy(raw, b.data.data() + (offset - b.offset), 32);
      return 0;
    }
  }
  return ReadVol(offset, raw, 32);
}

// ---- mounting ----------------------------------------------------------------

namespace {
bool PowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }
}  // namespace

// Reads the partition table and boot sector and derives the layout; 157
// when the boot sector is no FAT boot sector or does not fit its medium.
int16_t State::Mount(Geometry& out, std::vector<uint8_t>& boot_sector) {
  out = Geometry{};
  uint64_t base = 0, limit = opt.image_bytes;
  uint8_t sector[512];
  if (opt.partition >= 1 && opt.partition <= 4) {
    if (limit < 512 || HostRead(0, sector, 512) != 0) return dos_error::kUnknownMedium;
    if (sector[510] != 0x55 || sector[511] != 0xAA) return dos_error::kUnknownMedium;
    const uint8_t* e = sector + 446 + 16 * (opt.partition - 1);
    uint64_t start = uint64_t(Get32(e + 8)) * 512, length = uint64_t(Get32(e + 12)) * 512;
    if (e[4] == 0 || start == 0 || length == 0 || start >= limit)
      return dos_error::kUnknownMedium;
    base = start;
    limit = std::min(limit - start, length);
  } else if (opt.partition != 0) {
    return dos_error::kUnknownMedium;
  }
  if (limit < 512 || HostRead(base, sector, 512) != 0) return dos_error::kUnknownMedium;
  const uint8_t* b = sector;
  if (!(b[0] == 0xEB || b[0] == 0xE9) || b[510] != 0x55 || b[511] != 0xAA)
    return dos_error::kUnknownMedium;
  Geometry ng;
  ng.base = base;
  ng.sector_bytes = Get16(b + 11);
  const uint32_t per_cluster = b[13];
  ng.reserved = Get16(b + 14);
  ng.fats = b[16];
  ng.root_entries = Get16(b + 17);
  uint32_t total = Get16(b + 19);
  if (total == 0) total = Get32(b + 32);
  ng.fat_sectors = Get16(b + 22);
  if (ng.fat_sectors == 0) ng.fat_sectors = Get32(b + 36);
  if (ng.sector_bytes < 512 || ng.sector_bytes > 4096 || !PowerOfTwo(ng.sector_bytes) ||
      !PowerOfTwo(per_cluster) || ng.reserved == 0 || ng.fats == 0 || ng.fats > 4 ||
      ng.fat_sectors == 0 || total == 0 ||
      uint64_t(per_cluster) * ng.sector_bytes > 65536)
    return dos_error::kUnknownMedium;
  ng.cluster_bytes = per_cluster * ng.sector_bytes;
  ng.root_sectors = (ng.root_entries * 32 + ng.sector_bytes - 1) / ng.sector_bytes;
  const uint64_t meta = uint64_t(ng.reserved) + uint64_t(ng.fats) * ng.fat_sectors + ng.root_sectors;
  if (meta >= total) return dos_error::kUnknownMedium;
  ng.data_start = meta * ng.sector_bytes;
  ng.clusters = uint32_t((total - meta) / per_cluster);
  // A FAT size only in the 32-bit field marks FAT32 whatever the count of
  // clusters, as mkfs.fat, mtools and Linux have it; otherwise the count
  // decides between FAT12 and FAT16.
  if (Get16(b + 22) == 0)
    ng.bits = 32;
  else
    ng.bits = ng.clusters < 4085 ? 12 : 16;
  // More clusters than the FAT's entries can number: cluster numbers
  // would wrap onto clusters in use (fsck.fat and mtools refuse these too).
  // A small FAT32 is no such fault.
  const uint32_t most = ng.bits == 12 ? 4084 : ng.bits == 16 ? 65524 : 0x0FFFFFF5;
  if (ng.clusters > most) return dos_error::kUnknownMedium;
  if (ng.bits == 32) {
    if (ng.root_entries != 0) return dos_error::kUnknownMedium;
    ng.root_cluster = Get32(b + 44);
    ng.fsinfo_sector = Get16(b + 48);
    if (ng.fsinfo_sector == 0 || ng.fsinfo_sector == 0xFFFF || ng.fsinfo_sector >= ng.reserved)
      ng.fsinfo_sector = 0;
    // Mirroring off (bit 7 of the extended flags): the low four bits name
    // the one FAT in use.
    const uint16_t ext_flags = Get16(b + 40);
    if (ext_flags & 0x80) {
      ng.mirrored = false;
      ng.active_fat = ext_flags & 0x0F;
      if (ng.active_fat >= ng.fats) return dos_error::kUnknownMedium;
    }
  } else if (ng.root_entries == 0) {
    return dos_error::kUnknownMedium;
  }
  // The FAT must have an entry for every cluster.
  const uint64_t fat_bytes = uint64_t(ng.fat_sectors) * ng.sector_bytes;
  const uint64_t needed = ng.bits == 12 ? (uint64_t(ng.clusters + 2) * 3 + 1) / 2
                                       : uint64_t(ng.clusters + 2) * uint64_t(ng.bits / 8);
  if (needed > fat_bytes) return dos_error::kUnknownMedium;
  ng.volume_bytes = uint64_t(total) * ng.sector_bytes;
  // A boot sector that claims more than its medium holds.
  if (ng.volume_bytes > limit) return dos_error::kUnknownMedium;
  if (ng.bits == 32 && (ng.root_cluster < 2 || ng.root_cluster >= ng.clusters + 2))
    return dos_error::kUnknownMedium;
  out = ng;
  boot_sector.assign(sector, sector + 512);
  return 0;
}

int16_t State::Check() {
  const uint64_t written = ThePc().image_writes.load(std::memory_order_relaxed);
  if (mounted && written == seen_writes) return 0;
  seen_writes = written;
  DropCaches();
  Geometry ng;
  std::vector<uint8_t> boot_now;
  int16_t err = Mount(ng, boot_now);
  if (err != 0) {
    mounted = false;  // checked again at the next access
    return err;
  }
  if (!mounted || !(ng == g)) ++mount_id;
  g = ng;
  boot = std::move(boot_now);
  mounted = true;
  return 0;
}

void State::DropCaches() {
  for (auto& slot : fat_cache) slot.sector = kNoSector;
  for (DirBlock& b : dir_blocks) b.offset = ~uint64_t{0};
  ForgetPaths();
  asked_ahead.clear();
  free_known = false;
  fsinfo_ok = -1;
  ++writes;  // open files read their entries again
}

// ---- the FAT -------------------------------------------------------------------

int16_t State::FatByte(uint64_t byte_in_fat, uint8_t*& where) {
  const uint32_t sector = uint32_t(byte_in_fat / g.sector_bytes);
  if (fat_cache.empty()) fat_cache.resize(kFatCacheSlots);
  CachedSector& slot = fat_cache[sector % kFatCacheSlots];
  if (slot.sector != sector) {
    slot.data.resize(g.sector_bytes);
    slot.sector = kNoSector;
    const uint64_t first = uint64_t(g.reserved) + uint64_t(g.active_fat) * g.fat_sectors;
    int16_t err = ReadVol((first + sector) * g.sector_bytes, slot.data.data(), g.sector_bytes);
    if (err) return err;
    slot.sector = sector;
  }
  where = slot.data.data() + byte_in_fat % g.sector_bytes;
  return 0;
}

int16_t State::GetFat(uint32_t cluster, uint32_t& value) {
  if (cluster < 2 || cluster >= g.clusters + 2) return dos_error::kDataError;
  uint8_t* p;
  int16_t err;
  if (g.bits == 12) {
    const uint64_t at = uint64_t(cluster) * 3 / 2;
    uint8_t lo, hi;
    if ((err = FatByte(at, p))) return err;
    lo = *p;
    if ((err = FatByte(at + 1, p))) return err;
    hi = *p;
    uint16_t v = uint16_t(lo | hi << 8);
    v = (cluster & 1) ? uint16_t(v >> 4) : uint16_t(v & 0xFFF);
    value = v >= 0xFF8 ? kEndOfChain : v == 0xFF7 ? kBadCluster : v;
  } else if (g.bits == 16) {
    if ((err = FatByte(uint64_t(cluster) * 2, p))) return err;
    uint16_t v = Get16(p);
    value = v >= 0xFFF8 ? kEndOfChain : v == 0xFFF7 ? kBadCluster : v;
  } else {
    if ((err = FatByte(uint64_t(cluster) * 4, p))) return err;
    uint32_t v = Get32(p) & 0x0FFFFFFF;
    value = v >= 0x0FFFFFF8 ? kEndOfChain : v == 0x0FFFFFF7 ? kBadCluster : v;
  }
  return 0;
}

// Writes one FAT entry to every copy of the FAT, first copy first; with
// mirroring off, to the active copy alone.
int16_t State::SetFat(uint32_t cluster, uint32_t value, WriteKind kind) {
  if (cluster < 2 || cluster >= g.clusters + 2) return dos_error::kDataError;
  if (write_protected) return RefuseWrite();
  uint64_t at;
  size_t width;
  uint8_t bytes[4];
  uint8_t* p;
  int16_t err;
  if (g.bits == 12) {
    at = uint64_t(cluster) * 3 / 2;
    width = 2;
    uint8_t* q;
    if ((err = FatByte(at, p)) || (err = FatByte(at + 1, q))) return err;
    // FatByte may have moved the first byte's slot: read it again.
    if ((err = FatByte(at, p))) return err;
    uint16_t v12 = uint16_t(value == kEndOfChain ? 0xFFF : value & 0xFFF);
    uint16_t old = uint16_t(*p | *q << 8);
    uint16_t v = (cluster & 1) ? uint16_t((old & 0x000F) | v12 << 4)
                               : uint16_t((old & 0xF000) | v12);
    Put16(bytes, v);
    *p = bytes[0];
    *q = bytes[1];
  } else if (g.bits == 16) {
    at = uint64_t(cluster) * 2;
    width = 2;
    if ((err = FatByte(at, p))) return err;
    Put16(bytes, uint16_t(value == kEndOfChain ? 0xFFFF : value));
    std::memcpy(p, bytes, 2);
  } else {
    at = uint64_t(cluster) * 4;
    width = 4;
    if ((err = FatByte(at, p))) return err;
    const uint32_t v = (Get32(p) & 0xF0000000) |
                       (value == kEndOfChain ? 0x0FFFFFFF : value & 0x0FFFFFFF);
    Put32(bytes, v);
    std::memcpy(p, bytes, 4);
  }
  for (uint32_t copy = 0; copy < g.fats; ++copy) {
    if (!g.mirrored && copy != g.active_fat) continue;
    const uint64_t off = (uint64_t(g.reserved) + uint64_t(copy) * g.fat_sectors) *
                             g.sector_bytes + at;
    if ((err = WriteVol(off, bytes, width, kind))) {
      DropCaches();
      return err;
    }
  }
  fsinfo_dirty = true;
  return 0;
}

// The cluster after this one in a chain: kEndOfChain at the end, 154 for
// anything a chain may not hold.
int16_t State::NextCluster(uint32_t cluster, uint32_t& next) {
  int16_t err = GetFat(cluster, next);
  if (err) return err;
  if (next == kEndOfChain) return 0;
  if (next < 2 || next >= g.clusters + 2) return dos_error::kDataError;
  return 0;
}

int16_t State::CountFree() {
  if (free_known) return 0;
  uint32_t count = 0;
  for (uint32_t c = 2; c < g.clusters + 2; ++c) {
    uint32_t v;
    int16_t err = GetFat(c, v);
    if (err) return err;
    if (v == 0) ++count;
  }
  free_clusters = count;
  free_known = true;
  if (next_free < 2 || next_free >= g.clusters + 2) next_free = 2;
  return 0;
}

// Takes count free clusters and chains them (the last one ends the chain);
// nothing else points at them yet. 101 when too few are free.
int16_t State::AllocateChain(uint32_t count, std::vector<uint32_t>& got) {
  got.clear();
  int16_t err = CountFree();
  if (err) return err;
  if (count > free_clusters) return dos_error::kDiskFull;
  uint32_t c = next_free;
  for (uint32_t seen = 0; got.size() < count && seen < g.clusters; ++seen) {
    uint32_t v;
    if ((err = GetFat(c, v))) return err;
    if (v == 0) got.push_back(c);
    if (++c >= g.clusters + 2) c = 2;
  }
  if (got.size() < count) {
    free_known = false;
    return dos_error::kDiskFull;
  }
  // Chain back to front: the first cluster written is the last one.
  for (size_t i = got.size(); i-- > 0;) {
    if ((err = SetFat(got[i], i + 1 < got.size() ? got[i + 1] : kEndOfChain))) {
      for (size_t j = i + 1; j < got.size(); ++j) SetFat(got[j], 0);
      free_known = false;
      return err;
    }
  }
  free_clusters -= count;
  next_free = c;
  return 0;
}

// Frees a chain from its first cluster; the chain has been checked.
int16_t State::FreeChain(uint32_t first) {
  if (first == 0) return 0;
  // The entry that let go of the chain reaches the image first.
  int16_t err = Barrier();
  if (!err) err = CountFree();
  if (err) return err;
  uint32_t c = first;
  for (uint32_t steps = 0; c != kEndOfChain && steps <= g.clusters; ++steps) {
    uint32_t next;
    if ((err = NextCluster(c, next))) return err;
    if ((err = SetFat(c, 0))) return err;
    ++free_clusters;
    if (c < next_free) next_free = c;
    c = next;
  }
  return 0;
}

// Walks a whole chain: its length in clusters and last cluster; 154 for a
// loop or a bad link.
int16_t State::CheckChain(uint32_t first, uint32_t& length, uint32_t& last) {
  length = 0;
  last = 0;
  if (first == 0) return 0;
  if (first < 2 || first >= g.clusters + 2) return dos_error::kDataError;
  uint32_t c = first;
  while (c != kEndOfChain) {
    if (++length > g.clusters) return dos_error::kDataError;  // a loop
    last = c;
    int16_t err = NextCluster(c, c);
    if (err) return err;
  }
  return 0;
}

// A file's chain, checked against its size: 154 when it is too short to
// hold the file, as for a loop or a bad link.
int16_t State::CheckFileChain(const uint8_t* raw, uint32_t& length, uint32_t& last) {
  int16_t err = CheckChain(EntryCluster(raw), length, last);
  if (err) return err;
  const uint64_t need = (uint64_t(Get32(raw + 28)) + g.cluster_bytes - 1) / g.cluster_bytes;
  if (!(raw[11] & kAttrDirectory) && length < need) return dos_error::kDataError;
  return 0;
}

// Writes the free count and the next free hint into the FAT32 FSInfo
// sector, when it has the signatures to show it is one.
int16_t State::FlushFsInfo() {
  if (!fsinfo_dirty) return 0;
  fsinfo_dirty = false;
  if (g.bits != 32 || g.fsinfo_sector == 0 || !free_known) return 0;
  const uint64_t at = uint64_t(g.fsinfo_sector) * g.sector_bytes;
  if (fsinfo_ok < 0) {
    uint8_t head[4], mid[4];
    int16_t err = ReadVol(at, head, 4);
    if (!err) err = ReadVol(at + 484, mid, 4);
    if (err) return err;
    fsinfo_ok = Get32(head) == 0x41615252 && Get32(mid) == 0x61417272;
  }
  if (!fsinfo_ok) return 0;
  uint8_t info[8];
  Put32(info, free_clusters);
  Put32(info + 4, next_free);
  return WriteVol(at + 488, info, 8);
}

uint64_t State::ClusterOffset(uint32_t cluster) const {
  return g.data_start + uint64_t(cluster - 2) * g.cluster_bytes;
}

// ---- directories -------------------------------------------------------------

// A directory as a walk over its entries: the fixed root of FAT12/16, or a
// cluster chain.
int16_t State::DirOpen(uint32_t cluster, DirWalk& w) {
  w = DirWalk{};
  w.first = cluster;
  if (cluster == 0 && g.bits != 32) {
    w.fixed_root = true;
    w.span_offset = (uint64_t(g.reserved) + uint64_t(g.fats) * g.fat_sectors) * g.sector_bytes;
    w.span_entries = g.root_entries;
  } else {
    if (cluster == 0) cluster = g.root_cluster;
    if (cluster < 2 || cluster >= g.clusters + 2) return dos_error::kDataError;
    w.first = cluster;
    w.cluster = cluster;
    w.span_offset = ClusterOffset(cluster);
    w.span_entries = g.cluster_bytes / 32;
  }
  return 0;
}

// The next entry slot: its offset and 32 bytes. done at the end of the
// directory's space.
int16_t State::DirNext(DirWalk& w, uint64_t& offset, uint8_t* raw, bool& done) {
  done = false;
  if (w.index == w.span_entries) {
    if (w.fixed_root) {
      done = true;
      return 0;
    }
    uint32_t next;
    int16_t err = NextCluster(w.cluster, next);
    if (err) return err;
    if (next == kEndOfChain) {
      done = true;
      return 0;
    }
    // A chain longer than the most entries a directory holds is bad,
    // whether it loops or not: the walk stays within that bound.
    ++w.steps;
    if (uint64_t(w.steps + 1) * w.span_entries > kMaxDirEntries) return dos_error::kDataError;
    w.cluster = next;
    w.span_offset = ClusterOffset(next);
    w.index = 0;
  }
  if (w.buffer_start != w.span_offset + (uint64_t(w.index) * 32 / kDirBlock) * kDirBlock ||
      w.buffer.empty()) {
    const uint64_t in_span = uint64_t(w.index) * 32 / kDirBlock * kDirBlock;
    const uint64_t span_bytes = uint64_t(w.span_entries) * 32;
    const size_t n = size_t(std::min<uint64_t>(kDirBlock, span_bytes - in_span));
    w.buffer.resize(n);
    w.buffer_start = w.span_offset + in_span;
    int16_t err = ReadDirBlock(w.buffer_start, n, w.buffer.data());
    if (err) {
      w.buffer.clear();
      return err;
    }
  }
  offset = w.span_offset + uint64_t(w.index) * 32;
  std::memcpy(raw, w.buffer.data() + (offset - w.buffer_start), 32);
  ++w.index;
  return 0;
}

namespace {
FatEntry EntryOf(const uint8_t* raw, uint64_t offset) {
  FatEntry e;
  e.offset = offset;
  e.name = UnpackShortName(raw);
  e.attr = raw[11];
  e.time = Get16(raw + 22);
  e.date = Get16(raw + 24);
  e.size = Get32(raw + 28);
  e.first_cluster = uint32_t(Get16(raw + 26)) | uint32_t(Get16(raw + 20)) << 16;
  return e;
}
}  // namespace

uint32_t State::EntryCluster(const uint8_t* raw) const {
  uint32_t c = Get16(raw + 26);
  if (g.bits == 32) c |= uint32_t(Get16(raw + 20)) << 16;
  return c;
}

// Visits the entries of a directory up to its end mark, free slots and
// long-name parts left out; visit returns false to stop.
int16_t State::EachEntry(uint32_t dir,
                         const std::function<bool(uint64_t offset, const uint8_t* raw)>& visit) {
  DirWalk w;
  int16_t err = DirOpen(dir, w);
  if (err) return err;
  for (;;) {
    uint64_t off;
    uint8_t raw[32];
    bool done;
    if ((err = DirNext(w, off, raw, done))) return err;
    if (done || raw[0] == 0) return 0;
    if (raw[0] == 0xE5 || (raw[11] & 0x3F) == kAttrLongName) continue;
    if (!visit(off, raw)) return 0;
  }
}

// The name index of a directory, a fresh one (another's slot) when it has
// none.
NameIndex& State::IndexFor(uint32_t dir) {
  for (NameIndex& x : name_index)
    if (x.used && x.dir == dir) return x;
  NameIndex& x = name_index[name_next];
  name_next = (name_next + 1) % kNameIndexes;
  x = NameIndex{};
  x.used = true;
  x.dir = dir;
  return x;
}

// Finds a packed name in a directory; 2 when it is not there. Fills the
// entry's place and the long-name entries that belong to it.
int16_t State::FindIn(uint32_t dir, const uint8_t name[11], Found& f, bool long_names) {
  // A listed directory: its index points at the entry, which is used when
  // it still holds the name. Entries are only ever added past the last one
  // in use, and an erased one no longer matches, so the first entry of a
  // name stays the first.
  if (!long_names) {
    for (const NameIndex& x : name_index) {
      if (!x.used || x.dir != dir) continue;
      auto it = x.names.find(std::string(reinterpret_cast<const char*>(name), 11));
      if (it == x.names.end()) break;
      uint8_t raw[32];
      if (ReadEntryBytes(it->second, raw) == 0 && std::memcmp(raw, name, 11) == 0 &&
          !(raw[11] & kAttrVolume) && (raw[11] & 0x3F) != kAttrLongName) {
        f.offset = it->second;
        std::memcpy(f.raw, raw, 32);
        f.parent = dir;
        f.long_names.clear();
        return 0;
      }
      break;
    }
  }
  DirWalk w;
  int16_t err = DirOpen(dir, w);
  if (err) return err;
  std::vector<uint64_t> long_run;
  for (;;) {
    uint64_t off;
    uint8_t raw[32];
    bool done;
    if ((err = DirNext(w, off, raw, done))) return err;
    if (done || raw[0] == 0) return dos_error::kFileNotFound;
    if (raw[0] == 0xE5) {
      long_run.clear();
      continue;
    }
    if ((raw[11] & 0x3F) == kAttrLongName) {
      if (long_run.size() < 20) long_run.push_back(off);
      continue;
    }
    if (!(raw[11] & kAttrVolume) && std::memcmp(raw, name, 11) == 0) {
      f.offset = off;
      std::memcpy(f.raw, raw, 32);
      f.parent = dir;
      f.long_names.clear();
      // Only the long-name entries whose checksum names this entry.
      const uint8_t sum = LongNameChecksum(raw);
      for (uint64_t at : long_run) {
        uint8_t lfn[32];
        if (ReadEntryBytes(at, lfn) == 0 && lfn[13] == sum) f.long_names.push_back(at);
      }
      return 0;
    }
    long_run.clear();
  }
}

// Splits a path into its parts; false for an empty part.
bool SplitPath(std::string_view path, std::vector<std::string_view>& parts) {
  parts.clear();
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty()) {
    size_t cut = path.find('\\');
    std::string_view part = path.substr(0, cut);
    if (part.empty()) return false;
    parts.push_back(part);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return true;
}

// The directory that holds the last part of a path (its first cluster, 0
// for the root) and that part; 3 when a folder on the way is missing.
int16_t State::ResolveParent(std::string_view path, uint32_t& dir,
                             std::string& last) {
  std::vector<std::string_view> parts;
  if (!SplitPath(path, parts)) return dos_error::kPathNotFound;
  dir = 0;
  last.clear();
  if (parts.empty()) return 0;
  last = std::string(parts.back());
  if (parts.size() == 1) return 0;
  std::string key;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    key += '\\';
    for (char c : parts[i]) key += char(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  for (const auto& [cached, cluster] : path_cache)
    if (cached == key) {
      dir = cluster;
      return 0;
    }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    uint8_t name[11];
    if (!PackShortName(parts[i], name)) return dos_error::kPathNotFound;
    Found f;
    int16_t err = FindIn(dir, name, f, false);
    if (err == dos_error::kFileNotFound) return dos_error::kPathNotFound;
    if (err) return err;
    if (!(f.raw[11] & kAttrDirectory)) return dos_error::kPathNotFound;
    dir = EntryCluster(f.raw);
    if (dir == 0 && f.raw[0] != '.') return dos_error::kDataError;  // a folder with no cluster
    if (g.bits == 32 && dir == g.root_cluster) dir = 0;
  }
  // "." and ".." name other folders under other paths: not kept.
  if (key.find("\\.") == std::string::npos) {
    if (path_cache.size() < kPathCacheSize) {
      path_cache.emplace_back(key, dir);
    } else {
      path_cache[path_next] = {key, dir};
      path_next = (path_next + 1) % kPathCacheSize;
    }
  }
  return 0;
}

// The entry of a path; root true for the root itself.
int16_t State::Lookup(std::string_view path, Found& f, bool& root, bool long_names) {
  uint32_t dir;
  std::string last;
  int16_t err = ResolveParent(path, dir, last);
  if (err) return err;
  root = last.empty();
  if (root) return 0;
  uint8_t name[11];
  if (!PackShortName(last, name)) return dos_error::kFileNotFound;
  return FindIn(dir, name, f, long_names);
}

int16_t State::PathClusters(std::string_view path, std::vector<uint32_t>& way) {
  way.assign(1, 0);
  std::vector<std::string_view> parts;
  if (!SplitPath(path, parts)) return dos_error::kPathNotFound;
  std::string prefix, last;
  for (std::string_view part : parts) {
    prefix += '\\';
    prefix += part;
    uint32_t dir;
    // The parent of a name in the folder is the folder.
    int16_t err = ResolveParent(prefix + "\\X", dir, last);
    if (err) return err;
    way.push_back(dir);
  }
  return 0;
}

int16_t State::WriteEntry(uint64_t offset, const uint8_t* raw) {
  return WriteVol(offset, raw, 32);
}

// A free slot for a new entry in a directory, growing it by a zeroed
// cluster when it is full (the root of FAT12/16 cannot grow: 5).
int16_t State::FreeSlot(uint32_t dir, uint64_t& slot) {
  DirWalk w;
  int16_t err = DirOpen(dir, w);
  if (err) return err;
  uint32_t last_cluster = 0;
  for (;;) {
    uint64_t off;
    uint8_t raw[32];
    bool done;
    if ((err = DirNext(w, off, raw, done))) return err;
    if (done) break;
    last_cluster = w.cluster;
    if (raw[0] == 0xE5) {
      slot = off;
      return 0;
    }
    if (raw[0] == 0) {
      // The end mark moves one slot on: the next slot must read as free.
      uint64_t next_off;
      uint8_t next[32];
      bool next_done;
      if ((err = DirNext(w, next_off, next, next_done))) return err;
      if (!next_done && next[0] != 0) {
        uint8_t zero = 0;
        if ((err = WriteVol(next_off, &zero, 1, WriteKind::kData))) return err;
      }
      slot = off;
      return 0;
    }
  }
  // A full directory: the fixed root of FAT12/16 cannot grow, nor one that
  // holds the most entries a directory may.
  if (w.fixed_root || uint64_t(w.steps + 2) * w.span_entries > kMaxDirEntries)
    return dos_error::kAccessDenied;
  std::vector<uint32_t> got;
  if ((err = AllocateChain(1, got))) return err;
  std::vector<uint8_t> zeros(g.cluster_bytes, 0);
  if ((err = WriteVol(ClusterOffset(got[0]), zeros.data(), zeros.size(), WriteKind::kData)) ||
      (err = SetFat(last_cluster, got[0], WriteKind::kLink))) {
    FreeChain(got[0]);
    return err;
  }
  slot = ClusterOffset(got[0]);
  return 0;
}

// Marks an entry and its long-name entries erased, the short entry last
// so that a half-done erase leaves no orphaned long names ahead of a file.
int16_t State::EraseEntry(const Found& f) {
  const uint8_t mark = 0xE5;
  // What was written before (the entry of a renamed file in its new place)
  // reaches the image before the entry goes.
  if (int16_t err = Barrier()) return err;
  for (uint64_t at : f.long_names) {
    int16_t err = WriteVol(at, &mark, 1);
    if (err) return err;
  }
  return WriteVol(f.offset, &mark, 1);
}

int16_t FatVolume::Stat(std::string_view path, FatEntry& entry) {
  State& s = *s_;
  int16_t err = s.Check();
  if (err) return err;
  Found f;
  bool root;
  if ((err = s.Lookup(path, f, root, false))) return err;
  if (root) {
    entry = FatEntry{};
    entry.name.assign(1, '\\');
    entry.attr = kAttrDirectory;
    return 0;
  }
  entry = EntryOf(f.raw, f.offset);
  entry.first_cluster = s.EntryCluster(f.raw);
  return 0;
}

int16_t FatVolume::StatAt(uint64_t offset, std::string_view name, FatEntry& entry) {
  State& s = *s_;
  int16_t err = s.Check();
  if (err) return err;
  uint8_t raw[32];
  if (offset % 32 || (err = s.ReadEntryBytes(offset, raw))) return dos_error::kFileNotFound;
  if (raw[0] == 0 || raw[0] == 0xE5 || (raw[11] & 0x3F) == kAttrLongName ||
      !ListableName(raw) || UnpackShortName(raw) != name)
    return dos_error::kFileNotFound;
  entry = EntryOf(raw, offset);
  entry.first_cluster = s.EntryCluster(raw);
  return 0;
}

int16_t FatVolume::ListDir(std::string_view path,
                           const std::function<bool(const FatEntry&)>& visit) {
  State& s = *s_;
  int16_t err = s.Check();
  if (err) return err;
  Found f;
  bool root;
  if ((err = s.Lookup(path, f, root))) {
    return err == dos_error::kFileNotFound ? dos_error::kPathNotFound : err;
  }
  uint32_t dir = 0;
  if (!root) {
    if (!(f.raw[11] & kAttrDirectory)) return dos_error::kPathNotFound;
    dir = s.EntryCluster(f.raw);
    if (dir == 0 && f.raw[0] != '.') return dos_error::kDataError;
    if (s.g.bits == 32 && dir == s.g.root_cluster) dir = 0;
  }
  std::vector<uint32_t> next;  // the folders' first clusters
  std::vector<std::pair<uint32_t, uint32_t>> files;  // first cluster, size
  // The folders on the way here, this one included: a folder entry that
  // names one of them would lead back up the path for ever.
  std::vector<uint32_t> way;
  if ((err = s.PathClusters(path, way))) return err;
  way.push_back(dir);
  NameIndex& index = s.IndexFor(dir);
  index.names.clear();
  err = s.EachEntry(dir, [&](uint64_t off, const uint8_t* raw) {
    if (raw[11] & kAttrVolume) return true;
    index.names.emplace(std::string(reinterpret_cast<const char*>(raw), 11), off);
    if (!ListableName(raw)) return true;
    FatEntry e = EntryOf(raw, off);
    e.first_cluster = s.EntryCluster(raw);
    if ((raw[11] & kAttrDirectory) && raw[0] != '.') {
      uint32_t c = e.first_cluster;
      if (s.g.bits == 32 && c == s.g.root_cluster) c = 0;
      if (std::find(way.begin(), way.end(), c) != way.end()) return true;
      if (s.opt.medium) next.push_back(e.first_cluster);
    } else if (s.opt.medium && !(raw[11] & kAttrDirectory) && s.OpenedKind(raw + 8)) {
      files.emplace_back(e.first_cluster, e.size);
    }
    return visit(e);
  });
  if (s.opt.medium && s.asked_ahead.insert(dir).second) s.AskAhead(next, files);
  return err;
}

// What a walk over a folder reads next, asked for together: its folders'
// first clusters and the first cluster of each of its files of a kind
// opened before; and the same one level down, from each folder's first
// cluster (asked for at the listing before, as a rule, and here by now), so
// that the walk finds them read when it gets there.
void State::AskAhead(const std::vector<uint32_t>& folders,
                     const std::vector<std::pair<uint32_t, uint32_t>>& files) {
  std::vector<std::pair<uint64_t, size_t>> pieces;
  auto ask = [&](uint32_t cluster, uint32_t bytes) {
    if (cluster >= 2 && cluster < g.clusters + 2 && bytes > 0)
      pieces.emplace_back(g.base + ClusterOffset(cluster), std::min(bytes, g.cluster_bytes));
  };
  for (uint32_t c : folders) ask(c, g.cluster_bytes);
  for (const auto& [c, size] : files) ask(c, size);
  opt.medium->PrefetchAll(std::move(pieces));
  pieces.clear();
  std::vector<uint8_t> cluster(g.cluster_bytes);
  for (uint32_t c : folders) {
    if (c < 2 || c >= g.clusters + 2 || ReadVol(ClusterOffset(c), cluster.data(), cluster.size()))
      continue;
    for (size_t at = 0; at + 32 <= cluster.size(); at += 32) {
      const uint8_t* raw = &cluster[at];
      if (raw[0] == 0) break;
      if (raw[0] == 0xE5 || raw[0] == '.' || (raw[11] & (kAttrVolume | kAttrDirectory)) == kAttrVolume ||
          (raw[11] & 0x3F) == kAttrLongName)
        continue;
      if (raw[11] & kAttrDirectory)
        ask(EntryCluster(raw), g.cluster_bytes);
      else if (OpenedKind(raw + 8))
        ask(EntryCluster(raw), Get32(raw + 28));
    }
  }
  opt.medium->PrefetchAll(std::move(pieces));
}

int16_t FatVolume::FreeSpace(uint64_t& free_bytes, uint64_t& total_bytes,
                             uint32_t& cluster_bytes) {
  State& s = *s_;
  int16_t err = s.Check();
  if (!err) err = s.CountFree();
  if (err) return err;
  cluster_bytes = s.g.cluster_bytes;
  free_bytes = uint64_t(s.free_clusters) * s.g.cluster_bytes;
  total_bytes = uint64_t(s.g.clusters) * s.g.cluster_bytes;
  return 0;
}

}  // namespace fatfs
