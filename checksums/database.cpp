// The per-directory checksum database and the directory scan.
#include "checksums/database.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include "checksums/mismatch.h"
#include "platform/console/console.h"
#include "ui/boxes.h"
#include "ui/iotext.h"
#include "util/files.h"

namespace {

constexpr size_t kNameOffset = 1;
constexpr size_t kSizeOffset = 13;
constexpr size_t kSumOffset = 17;

// Records read per block when the database is loaded into memory.
constexpr uint16_t kLoadRecords = 2048;

void PutSizeAndSum(uint8_t* rec, int32_t size, uint16_t sum) {
  const uint32_t bits = static_cast<uint32_t>(size);
  rec[kSizeOffset + 0] = static_cast<uint8_t>(bits);
  rec[kSizeOffset + 1] = static_cast<uint8_t>(bits >> 8);
  rec[kSizeOffset + 2] = static_cast<uint8_t>(bits >> 16);
  rec[kSizeOffset + 3] = static_cast<uint8_t>(bits >> 24);
  rec[kSumOffset + 0] = static_cast<uint8_t>(sum);
  rec[kSumOffset + 1] = static_cast<uint8_t>(sum >> 8);
}

int32_t SizeOf(const uint8_t* rec) {
  const uint32_t bits = static_cast<uint32_t>(rec[kSizeOffset]) |
                        static_cast<uint32_t>(rec[kSizeOffset + 1]) << 8 |
                        static_cast<uint32_t>(rec[kSizeOffset + 2]) << 16 |
                        static_cast<uint32_t>(rec[kSizeOffset + 3]) << 24;
  return static_cast<int32_t>(bits);
}

uint16_t SumOf(const uint8_t* rec) {
  return static_cast<uint16_t>(rec[kSumOffset] | rec[kSumOffset + 1] << 8);
}

// The name as the record search compares it.
std::string NameOf(const uint8_t* rec) {
  size_t len = rec[0];
  // A longer length byte takes the bytes that follow the name, as a text of
  // that length would; the result is longer than any DOS name.
  size_t avail = kChecksumRecordSize - kNameOffset;
  return std::string(reinterpret_cast<const char*>(rec + kNameOffset),
                     len < avail ? len : avail);
}

// The record's name as NameOf gives it, in place.
std::string_view NameView(const uint8_t* rec) {
  const size_t avail = kChecksumRecordSize - kNameOffset;
  return std::string_view(reinterpret_cast<const char*>(rec + kNameOffset),
                          rec[0] < avail ? rec[0] : avail);
}

bool NameIs(const uint8_t* rec, std::string_view name) {
  return NameView(rec) == name;
}

#if defined(__SSE2__)
// Copies n < 16 bytes in at most two overlapping moves of a fixed size,
// as a call to copy a few bytes costs more than they do.
void CopyShort(uint8_t* to, const char* from, size_t n) {
  auto move = [&](size_t at, auto word) {
    std::memcpy(&word, from + at, sizeof word);
    std::memcpy(to + at, &word, sizeof word);
  };
  if (n >= 8) {
    move(0, uint64_t{});
    move(n - 8, uint64_t{});
  } else if (n >= 4) {
    move(0, uint32_t{});
    move(n - 4, uint32_t{});
  } else if (n > 0) {
    to[0] = static_cast<uint8_t>(from[0]);
    to[n / 2] = static_cast<uint8_t>(from[n / 2]);
    to[n - 1] = static_cast<uint8_t>(from[n - 1]);
  }
}
#endif

// The index of the first of count records from recs on whose name is name,
// or count. A name of up to 15 bytes is matched with its length byte
// sixteen bytes at a time: a record's length byte equals the name's length
// exactly when NameView does (a length byte above the room of a record
// gives a longer view than such a name).
int32_t FirstNamed(const uint8_t* recs, int32_t count, std::string_view name) {
  int32_t index = 0;
  if (count == 0) return 0;  // a database just made, as on a first run
#if defined(__SSE2__)
  // A record and the 15 bytes after its length byte lie within the copy's
  // records, so that the load of sixteen stays in them.
  static_assert(kChecksumRecordSize >= 16);
  if (name.size() < 16) {
    alignas(16) uint8_t key[16] = {};
    key[0] = static_cast<uint8_t>(name.size());
    CopyShort(key + 1, name.data(), name.size());
    const __m128i want = _mm_load_si128(reinterpret_cast<const __m128i*>(key));
    const int mask = (1 << (name.size() + 1)) - 1;  // the length byte and the name
    for (; index < count; ++index) {
      const __m128i rec = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(recs + size_t(index) * kChecksumRecordSize));
      if ((_mm_movemask_epi8(_mm_cmpeq_epi8(rec, want)) & mask) == mask) break;
    }
    return index;
  }
#endif
  while (index < count && !NameIs(recs + size_t(index) * kChecksumRecordSize, name)) ++index;
  return index;
}

// A copy of up to this many records is searched from record 0; a larger
// one through first_record, which then holds every name of the copy.
constexpr int32_t kScannedRecords = 32;

int32_t CopiedRecords(const ChecksumScanState& scan) {
  return static_cast<int32_t>(scan.copy.size() / kChecksumRecordSize);
}

const uint8_t* CopiedRecord(const ChecksumScanState& scan, int32_t index) {
  return &scan.copy[size_t(index) * kChecksumRecordSize];
}

// The slot of first_record where the search for name starts (FNV-1a).
size_t FirstSlot(const ChecksumScanState& scan, std::string_view name) {
  uint32_t hash = 2166136261u;
  for (const char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash & (scan.first_record.size() - 1);
}

// The slot of first_record that holds name's record, or the free slot
// where it would go.
size_t SlotOf(const ChecksumScanState& scan, std::string_view name) {
  const std::vector<int32_t>& table = scan.first_record;
  size_t slot = FirstSlot(scan, name);
  while (table[slot] >= 0 && NameView(CopiedRecord(scan, table[slot])) != name)
    slot = (slot + 1) & (table.size() - 1);
  return slot;
}

// Adds the copy's records from index on to first_record, which keeps the
// first record of a name: the one a search from record 0 meets first.
void IndexRecords(ChecksumScanState& scan, int32_t from) {
  std::vector<int32_t>& table = scan.first_record;
  const int32_t count = CopiedRecords(scan);
  if (table.size() < 2 * size_t(count)) {
    size_t size = 64;
    while (size < 4 * size_t(count)) size *= 2;
    table.assign(size, -1);
    from = 0;
  }
  for (int32_t i = from; i < count; ++i) {
    const size_t slot = SlotOf(scan, NameView(CopiedRecord(scan, i)));
    if (table[slot] < 0) table[slot] = i;
  }
}

void DropCopy(ChecksumScanState& scan) {
  scan.copy_loaded = false;
  scan.copy.clear();
  scan.first_record.clear();
}

// Reads the open database into memory. Nothing is pending when this runs
// (an unfetched operation on the database has just succeeded); a failed
// read is fetched here and ends the copy where the file stopped delivering
// records, which is where a record-by-record search would stop finding
// names too. A file of more than copy_record_limit records is not copied:
// false, and the search streams it.
bool LoadCopy(ChecksumScanState& scan) {
  DropCopy(scan);
  // Sized by the file, so that a small database costs a small read.
  int32_t left = FileSize(scan.database, Io::Fetch);
  if (IoResult() != 0) left = 0;
  if (left > scan.copy_record_limit) return false;
  while (left > 0) {
    const uint16_t want =
        static_cast<uint16_t>(left < kLoadRecords ? left : kLoadRecords);
    size_t have = scan.copy.size();
    scan.copy.resize(have + size_t{want} * kChecksumRecordSize);
    uint16_t got = 0;
    BlockRead(scan.database, scan.copy.data() + have, want, &got, Io::Fetch);
    bool failed = IoResult() != 0;
    scan.copy.resize(have + size_t{got} * kChecksumRecordSize);
    if (failed || got < want) break;
    left -= got;
  }
  if (CopiedRecords(scan) > kScannedRecords) IndexRecords(scan, 0);
  scan.copy_loaded = true;
  return true;
}

// The search of a database too large to copy: blocks read from record 0
// until the first record of the name, a failed read or the end.
bool StreamFind(ChecksumScanState& scan, const std::string& name,
                int32_t& index) {
  scan.block.resize(size_t{kLoadRecords} * kChecksumRecordSize);
  int32_t base = 0;
  for (;;) {
    uint16_t got = 0;
    BlockRead(scan.database, scan.block.data(), kLoadRecords, &got, Io::Fetch);
    const bool failed = IoResult() != 0;
    for (uint16_t i = 0; i < got; ++i) {
      const uint8_t* rec = &scan.block[size_t{i} * kChecksumRecordSize];
      if (NameIs(rec, name)) {
        index = base + i;
        std::memcpy(scan.record, rec, kChecksumRecordSize);
        return true;
      }
    }
    if (failed || got < kLoadRecords) return false;
    base += got;
  }
}

}  // namespace

bool FindChecksumRecord(ChecksumScanState& scan, const std::string& name,
                        int32_t& index) {
  if (!scan.copy_loaded && !LoadCopy(scan))
    return StreamFind(scan, name, index);
  const int32_t count = CopiedRecords(scan);
  if (count <= kScannedRecords) {
    index = FirstNamed(scan.copy.data(), count, name);
    if (index == count) return false;
  } else {
    index = scan.first_record[SlotOf(scan, name)];
    if (index < 0) return false;
  }
  std::memcpy(scan.record, &scan.copy[size_t(index) * kChecksumRecordSize],
              kChecksumRecordSize);
  return true;
}

namespace {

// Appends a record that was written to the file at the end of the copy.
void AppendToCopy(ChecksumScanState& scan, const uint8_t* rec) {
  int32_t index = static_cast<int32_t>(scan.copy.size() / kChecksumRecordSize);
  scan.copy.insert(scan.copy.end(), rec, rec + kChecksumRecordSize);
  if (index >= scan.copy_record_limit) {
    DropCopy(scan);  // grown too large: searches stream it from now on
    return;
  }
  if (index >= kScannedRecords)
    IndexRecords(scan, index == kScannedRecords ? 0 : index);
}

bool IsCandidate(const std::string& name) {
  // The extension runs from the last dot on, dot included; as neither COM
  // nor EXE holds a dot, it is .COM or .EXE exactly when the name ends so.
  if (name.size() < 4) return false;
  uint32_t tail, com, exe;
  std::memcpy(&tail, name.data() + name.size() - 4, 4);
  std::memcpy(&com, ".COM", 4);
  std::memcpy(&exe, ".EXE", 4);
  return tail == com || tail == exe;
}

}  // namespace

namespace {

// The record of name (cut to its first 12 bytes), size and sum.
void EncodeRecord(std::string_view name, int32_t size, uint16_t sum,
                  uint8_t out[kChecksumRecordSize]) {
  std::memset(out, 0, kChecksumRecordSize);
  const size_t len = name.size() < kChecksumNameLength ? name.size() : kChecksumNameLength;
  out[0] = static_cast<uint8_t>(len);
  std::memcpy(out + kNameOffset, name.data(), len);
  PutSizeAndSum(out, size, sum);
}

}  // namespace

void EncodeChecksumRecord(const ChecksumRecord& record,
                          uint8_t out[kChecksumRecordSize]) {
  EncodeRecord(record.Name, record.Size, record.Sum, out);
}

ChecksumRecord DecodeChecksumRecord(const uint8_t in[kChecksumRecordSize]) {
  ChecksumRecord r;
  r.Name = NameOf(in);
  r.Size = SizeOf(in);
  r.Sum = SumOf(in);
  return r;
}

uint16_t ChecksumOf(const uint8_t* bytes, size_t count) {
  uint64_t total = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: the sum of absolute differences against zero
  // adds each half's eight bytes into a 64-bit lane; 64 bytes a step into
  // two sets of lanes, so that the additions need not wait on each other.
  const __m128i zero = _mm_setzero_si128();
  __m128i lanes = zero, more = zero;
  auto sum16 = [&](size_t at) {
    return _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)), zero);
  };
  for (; i + 64 <= count; i += 64) {
    lanes = _mm_add_epi64(lanes, sum16(i));
    more = _mm_add_epi64(more, sum16(i + 16));
    lanes = _mm_add_epi64(lanes, sum16(i + 32));
    more = _mm_add_epi64(more, sum16(i + 48));
  }
  for (; i + 16 <= count; i += 16) lanes = _mm_add_epi64(lanes, sum16(i));
  lanes = _mm_add_epi64(lanes, more);
  uint64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), lanes);
  total = halves[0] + halves[1];
#else
  // Eight bytes at a time: the bytes at even and at odd positions add up in
  // 16-bit lanes, which cannot overflow within 256 words (256 * 255).
  constexpr uint64_t kLanes = 0x00FF00FF00FF00FFull;
  auto fold = [](uint64_t x) {
    return (x & 0xFFFF) + ((x >> 16) & 0xFFFF) + ((x >> 32) & 0xFFFF) +
           (x >> 48);
  };
  while (count - i >= 8) {
    size_t words = (count - i) / 8;
    if (words > 256) words = 256;
    uint64_t even = 0, odd = 0;
    for (size_t w = 0; w < words; ++w, i += 8) {
      uint64_t v;
      std::memcpy(&v, bytes + i, 8);
      even += v & kLanes;
      odd += (v >> 8) & kLanes;
    }
    total += fold(even) + fold(odd);
  }
#endif
  for (; i < count; ++i) total += bytes[i];
  return static_cast<uint16_t>(total);
}

namespace {

// The database at path bound to the scan, its copy dropped, the file mode
// read/write for the open that follows.
void BindDatabase(ChecksumScanState& scan, const std::string& path) {
  DropCopy(scan);
  scan.database_path = path;
  SetFileMode(kReadWriteMode);
  Assign(scan.database, path);
}

}  // namespace

IoOutcome OpenChecksumDatabase(ChecksumScanState& scan,
                               const std::string& path) {
  BindDatabase(scan, path);
  Reset(scan.database, kChecksumRecordSize, Io::Fetch);
  return IoErrorText();
}

IoOutcome CreateChecksumDatabase(ChecksumScanState& scan,
                                 const std::string& path) {
  BindDatabase(scan, path);
  Rewrite(scan.database, kChecksumRecordSize, Io::Fetch);
  const IoOutcome created = IoErrorText();
  // A file just created holds no record: nothing to read back.
  if (created.LastIoError == 0) scan.copy_loaded = true;
  return created;
}

IoOutcome OpenOrCreateChecksumDatabase(ChecksumScanState& scan, const std::string& path) {
  if (IsNoEntry(LookForFile(path))) return CreateChecksumDatabase(scan, path);
  return OpenChecksumDatabase(scan, path);
}

void CloseChecksumDatabase(ChecksumScanState& scan, Io io) {
  DropCopy(scan);
  Close(scan.database, io);
}

namespace {

// The database path of the folder held by the first dir_len bytes of
// scan.dir.
const std::string& DatabasePath(ChecksumScanState& scan, size_t dir_len) {
  scan.database_path.assign(scan.dir, 0, dir_len);
  scan.database_path += "\\kvarde.chk";
  return scan.database_path;
}

void ScanFolder(ChecksumScanState& scan, size_t dir_len);

// The entries of the folder in the first dir_len bytes of scan.dir, whose
// database is open: every file goes to the per-file step, every
// subdirectory is scanned with the folder's database closed meanwhile and
// opened again by name, without an existence test, after it. The root
// leaves out its subdirectories whose names begin with WIN.
void ScanEntries(ChecksumScanState& scan, size_t dir_len, bool in_root) {
  std::string& dir = scan.dir;
  SearchRec entry;
  dir.resize(dir_len);
  dir += "\\*.*";
  int error = FindFirst(dir, kAttrAny, entry);
  dir.resize(dir_len);
  while (error == 0) {
    // The whole attribute byte decides: a hidden directory (0x12) or one
    // with the archive bit (0x30) is taken for a file.
    if (entry.attr != kAttrDirectory && entry.attr != kAttrVolume) {
      CheckExecutable(scan, dir, entry, in_root);
    }
    if (entry.attr == kAttrDirectory && entry.name != "." &&
        entry.name != "..") {
      // A small copy of the records is kept while the subdirectory is
      // scanned (nothing writes this database meanwhile), so that the
      // database opened again is not read again.
      std::vector<uint8_t> kept;
      const bool keep = scan.copy_loaded && CopiedRecords(scan) <= kScannedRecords;
      if (keep) kept = std::move(scan.copy);
      CloseChecksumDatabase(scan, Io::Fetch);
      const bool closed = IoErrorText().LastIoError == 0;
      dir += '\\';
      dir += entry.name;
      // Positions 3 to 6 of C:\NAME: the first three letters of the name.
      if (!in_root || dir.compare(2, 4, "\\WIN") != 0) ScanFolder(scan, dir.size());
      const IoOutcome opened = OpenChecksumDatabase(scan, DatabasePath(scan, dir_len));
      if (keep && closed && opened.LastIoError == 0) {
        scan.copy = std::move(kept);
        scan.copy_loaded = true;
      }
      dir.resize(dir_len);
    }
    error = FindNext(entry);
  }
}

// The scan of the folder in the first dir_len bytes of scan.dir.
void ScanFolder(ChecksumScanState& scan, size_t dir_len) {
  // Opened or created without a word: a failure shows at the first
  // unfetched operation on the database.
  OpenOrCreateChecksumDatabase(scan, DatabasePath(scan, dir_len));
  ScanEntries(scan, dir_len, /*in_root=*/false);
  CloseChecksumDatabase(scan, Io::Check);
}

}  // namespace

void ScanDirectory(ChecksumScanState& scan, const std::string& dir) {
  scan.dir = dir;
  ScanFolder(scan, dir.size());
}

void ScanRootDirectory(ChecksumScanState& scan, const std::string& root) {
  scan.dir = root;
  ScanEntries(scan, root.size(), /*in_root=*/true);
}

namespace {

// The record at index, whose size and sum no longer match, rewritten in
// place with the current ones (the name bytes stay as they were read); a
// failure is said in a box, and in the root may end the program.
void RewriteRecord(ChecksumScanState& scan, int32_t index, bool in_root) {
  PutSizeAndSum(scan.record, scan.CurrentSize, scan.CurrentSum);
  Seek(scan.database, index, Io::Check);
  WriteRecord(scan.database, scan.record, Io::Fetch);
  const IoOutcome rewritten = IoErrorText();
  if (rewritten.LastIoError == 0) {
    if (scan.copy_loaded)
      std::memcpy(&scan.copy[size_t(index) * kChecksumRecordSize], scan.record,
                  kChecksumRecordSize);
    return;
  }
  DropCopy(scan);  // read back what the file now holds
  if (in_root) {
    if (ErrorBox(rewritten.LastIoMessage + " Pokracovat? (a/n)") == 'n') Halt(0);
  } else {
    ErrorBox(rewritten.LastIoMessage);
  }
}

// A new file's record appended at the end of the database; a failure is
// said in a box that may end the program.
void AppendRecord(ChecksumScanState& scan, std::string_view name) {
  EncodeRecord(name, scan.CurrentSize, scan.CurrentSum, scan.record);
  const int32_t end = FileSize(scan.database, Io::Check);
  Seek(scan.database, end, Io::Check);
  WriteRecord(scan.database, scan.record, Io::Fetch);
  const int16_t appended = IoResult();
  if (appended == 0 && scan.copy_loaded &&
      size_t(end) * kChecksumRecordSize == scan.copy.size()) {
    AppendToCopy(scan, scan.record);
  } else if (appended == 0) {
    DropCopy(scan);  // the copy fell behind the file: read it again
  } else {
    DropCopy(scan);
    if (ErrorBox(IoMessageFor(appended) + " Pokracovat ? (a/n)") == 'n') Halt(0);
  }
}

}  // namespace

void CheckExecutable(ChecksumScanState& scan, const std::string& dir,
                     const SearchRec& entry, bool in_root) {
  if (!IsCandidate(entry.name)) return;
  scan.CurrentSum = 0;
  scan.CurrentSize = 0;

  // Directory, "\\" and name, made in place in one step.
  std::string& full = scan.full_name;
  full.resize(dir.size() + 1 + entry.name.size());
  std::memcpy(full.data(), dir.data(), dir.size());
  full[dir.size()] = '\\';
  std::memcpy(full.data() + dir.size() + 1, entry.name.data(), entry.name.size());
  WriteLn(full);

  // Read-only open, so that read-only files are summed too. A failed open
  // is noticed by the block read, which ends the program.
  SetFileMode(kReadOnlyMode);
  Assign(scan.candidate, scan.full_name);
  Reset(scan.candidate, 1, Io::Fetch);
  IoResult();
  scan.delivered = 0;
  BlockRead(scan.candidate, scan.buffer, kChecksumSpan, &scan.delivered,
            Io::Check);
  scan.CurrentSize = FileSize(scan.candidate, Io::Check);
  Close(scan.candidate, Io::Check);
  SetFileMode(kReadWriteMode);
  scan.CurrentSum = ChecksumOf(scan.buffer, scan.delivered);

  // Record search: the first record with the entry's name, as a search from
  // record 0 would meet it. The positioning stays, as it is what reports a
  // database that could not be opened.
  scan.found = false;
  Seek(scan.database, 0, Io::Check);
  int32_t index = 0;
  if (!FindChecksumRecord(scan, entry.name, index)) {
    AppendRecord(scan, entry.name);  // a new file
    return;
  }
  scan.found = true;
  const int32_t old_size = SizeOf(scan.record);
  const uint16_t old_sum = SumOf(scan.record);
  if (old_sum == scan.CurrentSum && old_size == scan.CurrentSize) return;
  const char answer = ShowChecksumMismatch(scan.ReportFile, scan.full_name, old_size,
                                           old_sum, scan.CurrentSize, scan.CurrentSum);
  if (answer == 'S') RewriteRecord(scan, index, in_root);
}
