// The FAT engine's file and folder operations: open, create, read, write,
// truncate, erase, rename, folders and attributes.
#include <algorithm>
#include <cstring>

#include "platform/dos/fat_internal.h"
#include "platform/dos/fat_volume.h"

namespace fatfs {

namespace {

// Without a clock the result is a default FatStamp, so stamping still works when no time source is
// set.
FatStamp Now(const FatVolumeOptions& opt) { return opt.clock ? opt.clock() : FatStamp{}; }

// Fills the time fields of a new entry from one stamp: creation at 13 to 17, last access date at
// 18, last change at 22 to 25. A later change goes through UpdateEntry or Create, which leave the
// creation bytes alone.
void StampCreated(uint8_t* raw, const FatStamp& t) {
  raw[13] = t.tenths;
  Put16(raw + 14, t.time);
  Put16(raw + 16, t.date);
  Put16(raw + 18, t.date);
  Put16(raw + 22, t.time);
  Put16(raw + 24, t.date);
}

// An entry keeps the cluster number in two halves. On FAT32, cluster 0x00012345 puts 0x2345 at 26
// and 0x0001 at 20; on the narrower FATs the word at 20 is written as zero.
void SetCluster(uint8_t* raw, uint32_t cluster, int bits) {
  Put16(raw + 26, uint16_t(cluster));
  Put16(raw + 20, bits == 32 ? uint16_t(cluster >> 16) : 0);
}

// Builds a handle from a directory entry, wiping what the handle held before. The mount id ties it
// to this mount, and first is passed apart from the entry so that Create can hand in 0 for a file
// it has just emptied.
void FileFrom(const Found& f, uint32_t first, uint64_t mount, bool writable,
              FatFile& file) {
  file = FatFile{};
  file.entry_offset = f.offset;
  file.first_cluster = first;
  file.size = Get32(f.raw + 28);
  file.attr = f.raw[11];
  file.writable = writable;
  file.mount = mount;
  std::memcpy(file.raw, f.raw, 32);
  file.raw_known = false;  // set by the caller, who knows the write count
}

// A directory's first cluster as the FAT32 root is named in entries.
uint32_t DotDotCluster(uint32_t dir) { return dir; }

}  // namespace

// ---- clusters of a file ------------------------------------------------------

// Takes the size and first cluster from the entry again: another open file
// of the same entry may have changed them.
int16_t State::Refresh(FatFile& file) {
  // A handle from another mount is refused before its entry offset is used, since that offset may
  // now point at something else.
  if (file.mount != mount_id) return dos_error::kFileNotOpen;
  // Nothing written since the entry was last seen: it stands as it was.
  if (file.raw_known && file.seen_writes == writes) return 0;
  uint8_t raw[32];
  int16_t err = ReadEntryBytes(file.entry_offset, raw);
  if (err) return err;
  // A first byte of 0 marks an entry never used and 0xE5 an erased one, so in both cases the file
  // behind the handle is gone.
  if (raw[0] == 0 || raw[0] == 0xE5) return dos_error::kFileNotOpen;
  std::memcpy(file.raw, raw, 32);
  file.raw_known = true;
  file.seen_writes = writes;
  const uint32_t first = EntryCluster(raw), size = Get32(raw + 28);
  if (first != file.first_cluster || size != file.size) {
    // The remembered walk position belongs to the old chain and must not be followed into a new
    // one. A walk_cluster of 0 means there is none, which works because data clusters start at 2.
    if (first != file.first_cluster) {
      file.walk_cluster = 0;
      file.walk_index = 0;
    }
    file.chain_known = false;
    file.first_cluster = first;
    file.size = size;
  }
  return 0;
}

// The cluster at a position in the file's chain, continuing the last walk
// when it can; 154 when the chain ends first or goes wrong.
int16_t State::ClusterAt(FatFile& file, uint32_t index, uint32_t& cluster) {
  uint32_t at, c;
  // The chain can only be followed forwards. With the walk at index 5, a request for 7 takes two
  // steps, while one for 3 starts over at the first cluster and takes three.
  if (file.walk_cluster != 0 && file.walk_index <= index) {
    at = file.walk_index;
    c = file.walk_cluster;
  } else {
    // Valid data clusters run from 2 to g.clusters + 1. An empty file, with first cluster 0, also
    // fails here, so callers must have a chain before they ask for a position.
    if (file.first_cluster < 2 || file.first_cluster >= g.clusters + 2)
      return dos_error::kDataError;
    at = 0;
    c = file.first_cluster;
  }
  // No sound chain is longer than the volume has clusters, so this also bounds the steps of the
  // loop below.
  if (index >= g.clusters) return dos_error::kDataError;
  while (at < index) {
    uint32_t next;
    int16_t err = NextCluster(c, next);
    if (err) return err;
    if (next == kEndOfChain) return dos_error::kDataError;  // ends early
    c = next;
    ++at;
  }
  // The position is stored only after the whole walk has succeeded; on an error the earlier one
  // stays.
  file.walk_index = at;
  file.walk_cluster = c;
  cluster = c;
  return 0;
}

// Writes the file's size, first cluster and (when stamp) the time of
// change and the archive bit into its directory entry.
int16_t State::UpdateEntry(FatFile& file, bool stamp) {
  uint8_t* raw = file.raw;
  int16_t err;
  if (!file.raw_known) {
    if ((err = ReadEntryBytes(file.entry_offset, raw))) return err;
    if (raw[0] == 0 || raw[0] == 0xE5) return dos_error::kFileNotOpen;
  }
  // From here the copy differs from the image. If the write below fails, the flag stays false and
  // the next use reads the entry again instead of relying on the altered copy.
  file.raw_known = false;
  SetCluster(raw, file.first_cluster, g.bits);
  Put32(raw + 28, file.size);
  if (stamp) {
    const FatStamp t = Now(opt);
    Put16(raw + 18, t.date);
    Put16(raw + 22, t.time);
    Put16(raw + 24, t.date);
    raw[11] |= kAttrArchive;
    file.attr = raw[11];
  }
  if ((err = WriteEntry(file.entry_offset, raw))) return err;
  // This write was the entry's: what the file holds is what the image has,
  // as long as nothing else is written.
  file.raw_known = true;
  // Taken after the write, so that Refresh does not see the entry's own write as a change made by
  // someone else.
  file.seen_writes = writes;
  return 0;
}

// Writes bytes at pos (data null: zeros), first growing the chain to hold
// them; the directory entry is left to the caller.
int16_t State::WriteData(FatFile& file, uint32_t pos, const uint8_t* data,
                         uint32_t count) {
  if (count == 0) return 0;
  // The end is worked out in 64 bits, so neither pos + count nor the rounding up can wrap. With
  // 2048-byte clusters, pos 5000 and count 3000 give end 8000 and need 4.
  const uint64_t end = uint64_t(pos) + count;
  const uint32_t cb = g.cluster_bytes;
  const uint64_t need = (end + cb - 1) / cb;
  if (need > g.clusters) return dos_error::kDiskFull;
  int16_t err;
  // The length and last cluster are kept in the handle, so a series of appends checks the chain
  // once and not on each call. Refresh and Cut clear the flag when the chain may have changed.
  if (!file.chain_known) {
    if ((err = CheckChain(file.first_cluster, file.chain_length, file.chain_last)))
      return err;
    file.chain_known = true;
  }
  // The added clusters are allocated as a chain of their own and then joined on. An empty file has
  // no last cluster to link from, so its first cluster changes instead, and the caller must bring
  // that into the entry with UpdateEntry.
  if (need > file.chain_length) {
    std::vector<uint32_t> got;
    if ((err = AllocateChain(uint32_t(need - file.chain_length), got))) return err;
    if (file.chain_length == 0) {
      file.first_cluster = got[0];
    } else if ((err = SetFat(file.chain_last, got[0], WriteKind::kLink))) {
      // The file's chain does not reach the new clusters when the link fails, so they are given
      // back here; chain_length and chain_last still describe the old chain.
      FreeChain(got[0]);
      return err;
    }
    file.chain_length = uint32_t(need);
    file.chain_last = got.back();
  }
  static const std::vector<uint8_t> zeros(65536, 0);
  uint64_t p = pos;
  uint32_t left = count;
  while (left > 0) {
    uint32_t c;
    if ((err = ClusterAt(file, uint32_t(p / cb), c))) return err;
    const uint32_t in = uint32_t(p % cb);
    // Runs of consecutive clusters go in one write.
    uint64_t run = cb - in;
    uint32_t last = c;
    while (run < left) {
      uint32_t next;
      if ((err = NextCluster(last, next))) return err;
      if (next != last + 1) break;
      last = next;
      run += cb;
      // The walk position moves along with the run, so the next ClusterAt goes on from the run's
      // last cluster.
      file.walk_index++;
      file.walk_cluster = last;
    }
    const uint32_t n = uint32_t(std::min<uint64_t>(run, left));
    if (data) {
      err = WriteVol(ClusterOffset(c) + in, data + (p - pos), n, WriteKind::kData);
    } else {
      // A run can be longer than the shared block of zeros, so it is written in pieces of at most
      // 65536 bytes.
      for (uint32_t done = 0; done < n && !err;) {
        const uint32_t k = std::min<uint32_t>(n - done, uint32_t(zeros.size()));
        err = WriteVol(ClusterOffset(c) + in + done, zeros.data(), k, WriteKind::kData);
        done += k;
      }
    }
    if (err) return err;
    p += n;
    left -= n;
  }
  return 0;
}

// Shortens the file to size: the entry first, then the chain.
int16_t State::Cut(FatFile& file, uint32_t size) {
  const uint32_t cb = g.cluster_bytes;
  uint32_t length, last;
  int16_t err = CheckChain(file.first_cluster, length, last);
  if (err) return err;
  // Rounded up to whole clusters: with 2048-byte clusters, size 5000 keeps 3 and size 0 keeps
  // none.
  const uint32_t keep = uint32_t((uint64_t(size) + cb - 1) / cb);
  // The remembered walk may stand on a cluster that is about to be freed, and the known length
  // will no longer hold, so both are dropped before anything changes.
  file.walk_cluster = 0;
  file.walk_index = 0;
  file.chain_known = false;
  if (keep == 0) {
    const uint32_t old = file.first_cluster;
    // A file of no bytes owns no cluster. The entry gives up the chain before it is freed, so it
    // does not name clusters that another file could be given.
    file.first_cluster = 0;
    file.size = 0;
    if ((err = UpdateEntry(file, true))) return err;
    return FreeChain(old);
  }
  file.size = size;
  if ((err = UpdateEntry(file, true))) return err;
  // The new size may end in the same last cluster as before; then the entry was all there was to
  // change.
  if (keep >= length) return 0;
  uint32_t c, rest;
  // The number of the first cluster to drop has to be read before the link is overwritten, as that
  // link is the only way to the rest of the chain.
  if ((err = ClusterAt(file, keep - 1, c)) || (err = NextCluster(c, rest))) return err;
  // The entry's new size reaches the image before the chain is cut.
  if ((err = Barrier()) || (err = SetFat(c, kEndOfChain))) return err;
  return rest == kEndOfChain ? 0 : FreeChain(rest);
}

// ---- files -------------------------------------------------------------------

int16_t FatVolume::Open(std::string_view path, bool for_write, FatFile& file) {
  State& s = *s_;
  int16_t err = s.Check();
  if (err) return err;
  Found f;
  bool root;
  if ((err = s.Lookup(path, f, root, false))) return err;
  if (root || (f.raw[11] & kAttrDirectory)) return dos_error::kAccessDenied;
  // Write protection is tested ahead of the read-only attribute, so on a protected volume a
  // read-only file also ends in RefuseWrite.
  if (for_write && s.write_protected) return s.RefuseWrite();
  if (for_write && (f.raw[11] & kAttrReadOnly)) return dos_error::kAccessDenied;
  // The whole chain is checked once, so that reads and writes never meet
  // a loop or a chain too short for the size.
  uint32_t length, last;
  if ((err = s.CheckFileChain(f.raw, length, last))) return err;
  // Keeps the three extension bytes of files opened so far, without repeats and for 16 kinds at
  // most; later new kinds are not added.
  if (!s.OpenedKind(f.raw + 8) && s.opened_kinds.size() < 16)
    s.opened_kinds.push_back({f.raw[8], f.raw[9], f.raw[10]});
  FileFrom(f, s.EntryCluster(f.raw), s.mount_id, for_write, file);
  // The entry was read just now, so the handle starts out current: Refresh has nothing to read
  // until the volume's write count moves on.
  file.raw_known = true;
  file.seen_writes = s.writes;
  file.chain_known = true;
  file.chain_length = length;
  file.chain_last = last;
  return 0;
}

// Makes a new empty file, or empties an existing one in its own entry. In the second case the
// name, the creation time and the place in the folder stay, while the attributes, size, first
// cluster and time of change are replaced.
int16_t FatVolume::Create(std::string_view path, uint8_t attr, FatFile& file) {
  State& s = *s_;
  int16_t err = s.CheckWritable();
  if (err) return err;
  uint32_t dir;
  std::string last;
  if ((err = s.ResolveParent(path, dir, last))) return err;
  uint8_t name[11];
  if (last.empty() || last == "." || last == ".." || !PackShortName(last, name))
    return dos_error::kPathNotFound;
  // Bits other than read-only, hidden and system are dropped and archive is always set: 0x11,
  // read-only with the directory bit, becomes 0x21. The entry therefore cannot turn into a folder
  // or a label.
  attr = uint8_t((attr & (kAttrReadOnly | kAttrHidden | kAttrSystem)) |
                 kAttrArchive);
  Found f;
  err = s.FindIn(dir, name, f, false);
  if (err == 0) {
    if (f.raw[11] & (kAttrDirectory | kAttrVolume | kAttrReadOnly))
      return dos_error::kAccessDenied;
    FileFrom(f, s.EntryCluster(f.raw), s.mount_id, true, file);
    uint32_t length, tail;
    // The old chain is checked before the entry is touched, so a damaged one stops the call with
    // the file unchanged.
    if ((err = s.CheckFileChain(f.raw, length, tail))) return err;
    // Let go of the chain in the entry before the chain is freed.
    const uint32_t old = file.first_cluster;
    uint8_t raw[32];
    std::memcpy(raw, f.raw, 32);
    raw[11] = attr;
    SetCluster(raw, 0, s.g.bits);
    Put32(raw + 28, 0);
    const FatStamp t = Now(s.opt);
    Put16(raw + 18, t.date);
    Put16(raw + 22, t.time);
    Put16(raw + 24, t.date);
    if ((err = s.WriteEntry(f.offset, raw))) return err;
    std::memcpy(f.raw, raw, 32);
    // The handle is built again from the changed entry, now with no first cluster. Its old cluster
    // number was needed only to free the chain.
    FileFrom(f, 0, s.mount_id, true, file);
    file.chain_known = true;
    if ((err = s.FreeChain(old))) return err;
    return s.FlushFsInfo();
  }
  // Only a name that is not there leads on to a new entry; other errors from the search are passed
  // back.
  if (err != dos_error::kFileNotFound) return err;
  uint64_t slot;
  if ((err = s.FreeSlot(dir, slot))) return err;
  uint8_t raw[32] = {};
  std::memcpy(raw, name, 11);
  raw[11] = attr;
  StampCreated(raw, Now(s.opt));
  if ((err = s.WriteEntry(slot, raw))) return err;
  Found made;
  made.offset = slot;
  std::memcpy(made.raw, raw, 32);
  FileFrom(made, 0, s.mount_id, true, file);
  file.chain_known = true;
  return s.FlushFsInfo();
}

// Reads up to count bytes and stops at the end of the file. Starting at or past the end is no
// error: it returns 0 with got at 0. After a failure got still tells how many bytes at the front
// of the buffer were filled.
int16_t FatVolume::Read(FatFile& file, uint32_t pos, void* buffer, uint32_t count,
                        uint32_t& got) {
  State& s = *s_;
  got = 0;
  int16_t err = s.Check();
  if (err) return err;
  if ((err = s.Refresh(file))) return err;
  if (pos >= file.size || count == 0) return 0;
  // Cannot wrap, as pos is below the size here. With size 5000, pos 4500 and count 1000, 500 bytes
  // are read.
  count = std::min(count, file.size - pos);
  const uint32_t cb = s.g.cluster_bytes;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t p = pos;
  while (got < count) {
    uint32_t c;
    if ((err = s.ClusterAt(file, uint32_t(p / cb), c))) return err;
    const uint32_t in = uint32_t(p % cb);
    uint64_t run = cb - in;
    uint32_t last = c;
    // Adjacent clusters are joined into one read as in WriteData, and the walk position is kept in
    // step.
    while (run < count - got) {
      uint32_t next;
      if ((err = s.NextCluster(last, next))) return err;
      if (next != last + 1) break;
      last = next;
      run += cb;
      file.walk_index++;
      file.walk_cluster = last;
    }
    const uint32_t n = uint32_t(std::min<uint64_t>(run, count - got));
    if ((err = s.ReadVol(s.ClusterOffset(c) + in, out + got, n))) return err;
    got += n;
    p += n;
  }
  return 0;
}

// Writes at any position; a gap between the old end and pos is filled with zeros first. When the
// volume fills up, the error comes back although part of the data may be in the file, so the
// caller has to look at written as well.
int16_t FatVolume::Write(FatFile& file, uint32_t pos, const void* data,
                         uint32_t count, uint32_t* written) {
  State& s = *s_;
  if (written) *written = 0;
  int16_t err = s.Check();
  if (err) return err;
  if ((err = s.Refresh(file))) return err;
  if (!file.writable) return dos_error::kAccessDenied;
  if (s.write_protected) return s.RefuseWrite();
  if (count == 0) return 0;
  // The size field has 32 bits. This limit also keeps the 32-bit sums of pos and count further
  // down from wrapping.
  if (uint64_t(pos) + count > 0xFFFFFFFFu) return dos_error::kDiskFull;
  // Data and chain first; the size in the entry only once they are there.
  if (pos > file.size && (err = s.WriteData(file, file.size, nullptr, pos - file.size))) {
    s.FlushFsInfo();
    return err;
  }
  err = s.WriteData(file, pos, static_cast<const uint8_t*>(data), count);
  if (err == dos_error::kDiskFull && file.chain_known && s.free_known) {
    // As much as the free clusters hold, as DOS writes it.
    const uint64_t room =
        (uint64_t(file.chain_length) + s.free_clusters) * s.g.cluster_bytes;
    // With 2048-byte clusters, a chain of 3 and 2 free clusters, room is 10240 bytes. A write of
    // 4000 at 9000 then fits 1240, and at 10240 or beyond nothing fits.
    const uint32_t fit = room > pos ? uint32_t(std::min<uint64_t>(count, room - pos)) : 0;
    if (fit > 0 && s.WriteData(file, pos, static_cast<const uint8_t*>(data), fit) == 0) {
      file.size = std::max(file.size, pos + fit);
      if (written) *written = fit;
    }
    s.UpdateEntry(file, true);
  } else if (!err) {
    // Writing inside the file must not shorten it, so the size only ever grows here.
    file.size = std::max(file.size, pos + count);
    err = s.UpdateEntry(file, true);
    if (!err && written) *written = count;
  } else if (file.first_cluster != 0) {
    // What was written stays in the chain; the entry holds it.
    s.UpdateEntry(file, true);
  }
  int16_t info = s.FlushFsInfo();
  // The first error wins; a failure to store the free-space information shows only when the write
  // itself went well.
  return err ? err : info;
}

int16_t FatVolume::Truncate(FatFile& file, uint32_t size) {
  State& s = *s_;
  int16_t err = s.Check();
  if (err) return err;
  if ((err = s.Refresh(file))) return err;
  if (!file.writable) return dos_error::kAccessDenied;
  if (s.write_protected) return s.RefuseWrite();
  // Growing writes real zeros into the added part, so old contents of the clusters do not show up
  // in the file. The size is raised only after they are written. Shrinking, or asking for the
  // present size, goes through Cut.
  if (size > file.size) {
    if ((err = s.WriteData(file, file.size, nullptr, size - file.size))) {
      s.FlushFsInfo();
      return err;
    }
    file.size = size;
    err = s.UpdateEntry(file, true);
  } else {
    err = s.Cut(file, size);
  }
  int16_t info = s.FlushFsInfo();
  return err ? err : info;
}

int16_t FatVolume::Size(FatFile& file, uint32_t& size) {
  State& s = *s_;
  int16_t err = s.Check();
  if (!err) err = s.Refresh(file);
  // Set on failure too, and then it is the size the handle last knew.
  size = file.size;
  return err;
}

int16_t FatVolume::SetFileTime(FatFile& file, uint16_t date, uint16_t time) {
  State& s = *s_;
  int16_t err = s.Check();
  if (err) return err;
  if (file.mount != s.mount_id) return dos_error::kFileNotOpen;
  if (s.write_protected) return s.RefuseWrite();
  // Time at 22 and date at 24 lie side by side in the entry, so four bytes in one write change
  // both.
  uint8_t stamp[4];
  Put16(stamp, time);
  Put16(stamp + 2, date);
  // The handle's copy of the entry still has the old time, so it must be read again before its
  // next use.
  file.raw_known = false;
  return s.WriteVol(file.entry_offset + 22, stamp, 4);
}

// ---- names and folders ---------------------------------------------------------

int16_t FatVolume::Erase(std::string_view path) {
  State& s = *s_;
  int16_t err = s.CheckWritable();
  if (err) return err;
  Found f;
  bool root;
  if ((err = s.Lookup(path, f, root))) return err;
  if (root || (f.raw[11] & (kAttrDirectory | kAttrReadOnly)))
    return dos_error::kAccessDenied;
  const uint32_t first = s.EntryCluster(f.raw);
  uint32_t length, last;
  if ((err = s.CheckFileChain(f.raw, length, last))) return err;
  // The entry goes before its clusters are freed. Stopping in between loses some space, but leaves
  // no entry naming clusters that may be given out again.
  if ((err = s.EraseEntry(f))) return err;
  err = s.FreeChain(first);
  int16_t info = s.FlushFsInfo();
  return err ? err : info;
}

int16_t FatVolume::Rename(std::string_view from, std::string_view to) {
  State& s = *s_;
  int16_t err = s.CheckWritable();
  if (err) return err;
  Found f;
  bool root;
  if ((err = s.Lookup(from, f, root))) return err;
  if (root) return dos_error::kAccessDenied;
  uint32_t dir;
  std::string last;
  if ((err = s.ResolveParent(to, dir, last))) return err;
  uint8_t name[11];
  if (last.empty() || last == "." || last == ".." || !PackShortName(last, name))
    return dos_error::kPathNotFound;
  // These two entries tie a folder to itself and to its parent, so they keep their names.
  if (std::memcmp(f.raw, ".          ", 11) == 0 || std::memcmp(f.raw, "..         ", 11) == 0)
    return dos_error::kAccessDenied;
  Found there;
  err = s.FindIn(dir, name, there, false);
  // The new name may pack to the short name the file already has. The search then finds the same
  // entry, and the call succeeds without a write; another file of that name is never replaced.
  if (err == 0) return there.offset == f.offset ? 0 : dos_error::kAccessDenied;
  if (err != dos_error::kFileNotFound) return err;
  // Remembered paths may lead through the folder's old name, so they are dropped before the name
  // changes.
  if (f.raw[11] & kAttrDirectory) s.ForgetPaths();
  if (dir == f.parent) {
    // In place: the old long name goes, then the short name changes.
    const uint8_t mark = 0xE5;
    // Each part of the long name is marked erased by its first byte. Left in place, the parts
    // would stand before a short name they no longer belong to.
    for (uint64_t at : f.long_names)
      if ((err = s.WriteVol(at, &mark, 1))) return err;
    return s.WriteVol(f.offset, name, 11);
  }
  // Folders stay in their parent, as DOS has it.
  if (f.raw[11] & kAttrDirectory) return dos_error::kAccessDenied;
  uint64_t slot;
  // The slot is found while the old entry still stands, so a full target folder fails without harm
  // to the file.
  if ((err = s.FreeSlot(dir, slot))) return err;
  // The old entry goes first: a run killed between the two leaves a chain
  // that no entry owns, never one that two entries own.
  if ((err = s.EraseEntry(f))) return err;
  uint8_t raw[32];
  std::memcpy(raw, f.raw, 32);
  // Only the name differs from the old entry: attributes, times, first cluster and size move
  // along, and the data stays where it is.
  std::memcpy(raw, name, 11);
  if ((err = s.WriteEntry(slot, raw))) {
    s.WriteVol(f.offset, f.raw, 1);  // put the old name back
    return err;
  }
  return s.FlushFsInfo();
}

// Builds the folder's cluster completely before an entry in the parent names it, so a path never
// leads to a folder with unset contents. If a write fails on the way, the new cluster is freed
// again.
int16_t FatVolume::MakeDir(std::string_view path) {
  State& s = *s_;
  int16_t err = s.CheckWritable();
  if (err) return err;
  uint32_t dir;
  std::string last;
  if ((err = s.ResolveParent(path, dir, last))) return err;
  uint8_t name[11];
  if (last.empty() || last == "." || last == ".." || !PackShortName(last, name))
    return dos_error::kPathNotFound;
  Found f;
  err = s.FindIn(dir, name, f, false);
  // Both a file and a folder of that name stand in the way.
  if (err == 0) return dos_error::kAccessDenied;
  if (err != dos_error::kFileNotFound) return err;
  uint64_t slot;
  if ((err = s.FreeSlot(dir, slot))) return err;
  std::vector<uint32_t> got;
  if ((err = s.AllocateChain(1, got))) {
    s.FlushFsInfo();
    return err;
  }
  const FatStamp t = Now(s.opt);
  // The whole cluster starts as zeros because a first byte of 0 ends a directory; old data after
  // the two dot entries would otherwise be read as entries.
  std::vector<uint8_t> cluster(s.g.cluster_bytes, 0);
  uint8_t* dot = cluster.data();
  std::memcpy(dot, ".          ", 11);
  dot[11] = kAttrDirectory;
  StampCreated(dot, t);
  SetCluster(dot, got[0], s.g.bits);
  uint8_t* dotdot = dot + 32;
  std::memcpy(dotdot, "..         ", 11);
  dotdot[11] = kAttrDirectory;
  StampCreated(dotdot, t);
  SetCluster(dotdot, DotDotCluster(dir), s.g.bits);
  if ((err = s.WriteVol(s.ClusterOffset(got[0]), cluster.data(), cluster.size(),
                        WriteKind::kData))) {
    s.FreeChain(got[0]);
    s.FlushFsInfo();
    return err;
  }
  uint8_t raw[32] = {};
  std::memcpy(raw, name, 11);
  raw[11] = kAttrDirectory;
  StampCreated(raw, t);
  SetCluster(raw, got[0], s.g.bits);
  if ((err = s.WriteEntry(slot, raw))) {
    s.FreeChain(got[0]);
    s.FlushFsInfo();
    return err;
  }
  return s.FlushFsInfo();
}

int16_t FatVolume::RemoveDir(std::string_view path) {
  State& s = *s_;
  int16_t err = s.CheckWritable();
  if (err) return err;
  Found f;
  bool root;
  // A missing last name counts as a missing path here, as does a name that belongs to a file.
  if ((err = s.Lookup(path, f, root)))
    return err == dos_error::kFileNotFound ? dos_error::kPathNotFound : err;
  if (root) return dos_error::kAccessDenied;
  if (!(f.raw[11] & kAttrDirectory)) return dos_error::kPathNotFound;
  if (std::memcmp(f.raw, ".          ", 11) == 0 || std::memcmp(f.raw, "..         ", 11) == 0)
    return dos_error::kAccessDenied;
  const uint32_t first = s.EntryCluster(f.raw);
  uint32_t length, last;
  if ((err = s.CheckChain(first, length, last))) return err;
  if (first != 0) {
    bool empty = true;
    // The flag holds the verdict on the last entry seen, so the walk must end at the first one
    // that is neither dot entry. A folder with just those two counts as empty.
    err = s.EachEntry(first, [&empty](uint64_t, const uint8_t* raw) {
      const bool dots = raw[0] == '.' && (raw[1] == ' ' || (raw[1] == '.' && raw[2] == ' '));
      empty = dots;
      return dots;
    });
    if (err) return err;
    if (!empty) return dos_error::kAccessDenied;
  }
  // Paths remembered through this folder would point into clusters that are about to be freed.
  s.ForgetPaths();
  if ((err = s.EraseEntry(f))) return err;
  err = s.FreeChain(first);
  int16_t info = s.FlushFsInfo();
  return err ? err : info;
}

int16_t FatVolume::SetAttr(std::string_view path, uint8_t attr) {
  State& s = *s_;
  int16_t err = s.CheckWritable();
  if (err) return err;
  Found f;
  bool root;
  if ((err = s.Lookup(path, f, root))) return err;
  if (root) return dos_error::kAccessDenied;
  const uint8_t fixed = kAttrDirectory | kAttrVolume;
  // The directory and label bits must be passed as they stand: hiding a folder takes 0x12, and
  // 0x02 alone is refused. The two top bits have no meaning in an entry and are refused as well.
  if ((attr & fixed) != (f.raw[11] & fixed) || (attr & 0xC0))
    return dos_error::kAccessDenied;
  // 0x27 covers read-only, hidden, system and archive, the bits a caller may change.
  const uint8_t value = uint8_t((f.raw[11] & fixed) | (attr & 0x27));
  return s.WriteVol(f.offset + 11, &value, 1);
}

}  // namespace fatfs
