// The block cache under the FAT engine.
#include "platform/bios/block_cache.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/dos_error.h"
#include "platform/bios/full_io.h"

namespace fatfs {

namespace {

class FileStore : public BlockStore {
 public:
  FileStore(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool StartRead(uint64_t offset, void* buffer, size_t count, uint64_t& ticket,
                 std::string& error) override {
    ticket = 0;
    if (PreadAll(fd_, buffer, count, int64_t(offset))) return true;
    error = errno != 0 ? std::strerror(errno) : "read past the end";
    return false;
  }
  bool StartWrite(uint64_t offset, const void* data, size_t count, uint64_t& ticket,
                  std::string& error) override {
    ticket = 0;
    if (PwriteAll(fd_, data, count, int64_t(offset))) return true;
    error = std::strerror(errno);
    return false;
  }
  bool Wait(uint64_t, std::string&) override { return true; }
  bool Sync(std::string& error) override {
    if (fdatasync(fd_) == 0) return true;
    error = std::strerror(errno);
    return false;
  }

 private:
  int fd_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<BlockStore> MakeFileStore(int fd, uint64_t size) {
  return std::make_unique<FileStore>(fd, size);
}

BlockCache::BlockCache(std::shared_ptr<BlockStore> store, BlockCacheLimits limits)
    : store_(std::move(store)), limits_(limits), size_(store_->Size()) {}

BlockCache::~BlockCache() {
  // Reads still in flight write into the blocks: wait for them first.
  for (auto& [index, b] : blocks_) WaitBlock(b);
}

uint64_t BlockCache::Size() const { return size_; }

void BlockCache::Fail(const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  failure_ = reason;
}

BlockCache::Block& BlockCache::NewBlock(uint64_t index, size_t window) {
  const uint64_t start = index * kBlockBytes;
  Block& b = blocks_[index];
  b.size = size_t(std::min<uint64_t>(kBlockBytes, size_ - start));
  if (b.size == kBlockBytes && !spare_.empty()) {
    b.data = std::move(spare_.back());
    spare_.pop_back();
  } else {
    b.data.reset(new uint8_t[b.size]);
  }
  b.kind.assign((b.size + kSectorBytes - 1) / kSectorBytes, 0);
  b.used = ++clock_;
  b.window = window;
  return b;
}

bool BlockCache::StartPages(uint64_t index, Block& b, size_t first, size_t last) {
  const size_t from = first * kPageBytes;
  const size_t to = std::min((last + 1) * kPageBytes, b.size);
  uint64_t ticket = 0;
  std::string error;
  if (!store_->StartRead(index * kBlockBytes + from, b.data.get() + from, to - from, ticket,
                         error))
    return false;
  const uint32_t mask = ((last + 1 >= 32 ? ~uint32_t{0} : (uint32_t{1} << (last + 1)) - 1) >>
                         first) << first;
  b.reading.emplace_back(ticket, mask);
  b.loaded |= mask;
  ++reads_started_;
  bytes_requested_ += to - from;
  return true;
}

bool BlockCache::WaitBlock(Block& b) {
  bool ok = true;
  for (const auto& [ticket, mask] : b.reading) {
    std::string error;
    if (!store_->Wait(ticket, error)) {
      b.loaded &= ~mask;
      ok = false;
    }
  }
  b.reading.clear();
  return ok;
}

void BlockCache::StartReadAt(uint64_t index, size_t window) {
  const uint64_t start = index * kBlockBytes;
  if (start >= size_ || blocks_.count(index)) return;
  Block& b = NewBlock(index, window);
  if (!StartPages(index, b, 0, (b.size - 1) / kPageBytes)) Forget(blocks_.find(index));
}

// Reads the blocks after index, window of them, each marked read ahead.
void BlockCache::ReadAhead(uint64_t index, size_t window) {
  for (size_t i = 1; i <= window; ++i) StartReadAt(index + i, window);
}

BlockCache::Block* BlockCache::Get(uint64_t index, size_t from, size_t to) {
  auto it = blocks_.find(index);
  if (it == blocks_.end()) {
    if (CleanBlocks() >= limits_.clean) Evict(index);
    // A miss asks for a few blocks after it too: a walk over folders and
    // files goes on mostly forwards, and requests in flight together cost
    // little more than one. A jump (to the FAT, to a folder elsewhere)
    // reads little ahead; a walk that goes on forwards doubles the window
    // at each block read ahead that it uses, up to the limit.
    StartReadAt(index, 0);
    ReadAhead(index, std::min<size_t>(2, limits_.read_ahead));
    it = blocks_.find(index);
    if (it == blocks_.end()) return nullptr;
  } else if (it->second.window > 0) {
    const size_t window = std::min(it->second.window * 2, limits_.read_ahead);
    it->second.window = 0;
    it->second.used = ++clock_;
    if (CleanBlocks() >= limits_.clean) Evict(index);
    ReadAhead(index, window);
    it = blocks_.find(index);
    if (it == blocks_.end()) return nullptr;
  }
  Block& b = it->second;
  // Pages of a block held in part that are not read yet: each run of them
  // now (never over a page already read, which may hold gathered writes).
  const size_t first = from / kPageBytes, last = (to - 1) / kPageBytes;
  for (size_t p = first; p <= last;) {
    if (b.loaded & (uint32_t{1} << p)) {
      ++p;
      continue;
    }
    size_t e = p;
    while (e + 1 <= last && !(b.loaded & (uint32_t{1} << (e + 1)))) ++e;
    if (!StartPages(index, b, p, e)) return nullptr;
    p = e + 1;
  }
  if (!b.reading.empty() && !WaitBlock(b)) {
    if (!b.dirty && b.loaded == 0) Forget(it);
    return nullptr;
  }
  b.used = ++clock_;
  return &b;
}

// Forgets the least recently used clean blocks, a quarter of the limit at
// a time, never the block being got (dirty blocks may outnumber the clean
// ones, and then the least recently used could be all of them).
void BlockCache::Evict(uint64_t keep) {
  // Blocks read ahead and never used are still reads in flight for the
  // store: they are waited for (done long ago, as a rule), so that they can
  // go like any other.
  std::vector<uint64_t> failed;
  for (auto& [index, b] : blocks_)
    if (!b.reading.empty() && !WaitBlock(b) && !b.dirty && b.loaded == 0) failed.push_back(index);
  for (uint64_t index : failed) Forget(blocks_.find(index));
  std::vector<std::pair<uint64_t, uint64_t>> clean;  // used, index
  for (const auto& [index, b] : blocks_)
    if (!b.dirty && index != keep) clean.emplace_back(b.used, index);
  const size_t drop = std::min(clean.size(), std::max<size_t>(1, limits_.clean / 4));
  if (drop == 0) return;
  std::nth_element(clean.begin(), clean.begin() + ptrdiff_t(drop - 1), clean.end());
  for (size_t i = 0; i < drop; ++i) Forget(blocks_.find(clean[i].second));
}

void BlockCache::Forget(std::unordered_map<uint64_t, Block>::iterator it) {
  if (it->second.size == kBlockBytes && it->second.reading.empty() &&
      spare_.size() < limits_.clean / 4 + limits_.read_ahead)
    spare_.push_back(std::move(it->second.data));
  blocks_.erase(it);
}

void BlockCache::Prefetch(uint64_t offset, size_t count) { PrefetchAll({{offset, count}}); }

// Reads the pages asked for alone, block by block, a run of them in one
// request where the pages between are few and none of them read yet.
void BlockCache::PrefetchAll(std::vector<std::pair<uint64_t, size_t>> pieces) {
  std::sort(pieces.begin(), pieces.end());
  size_t i = 0;
  while (i < pieces.size()) {
    const uint64_t offset = pieces[i].first;
    if (offset >= size_ || pieces[i].second == 0) {
      ++i;
      continue;
    }
    // The pages asked for in this block, from every piece that meets it.
    const uint64_t index = offset / kBlockBytes, start = index * kBlockBytes;
    const uint64_t block_end = std::min(start + kBlockBytes, size_);
    uint32_t want = 0;
    size_t j = i;
    for (; j < pieces.size() && pieces[j].first < block_end; ++j) {
      const uint64_t from = std::max(pieces[j].first, start);
      const uint64_t to = std::min<uint64_t>(pieces[j].first + pieces[j].second, block_end);
      for (uint64_t p = (from - start) / kPageBytes; from < to && p <= (to - 1 - start) / kPageBytes; ++p)
        want |= uint32_t{1} << p;
      // A piece that goes on into the next block is taken up again there.
      if (pieces[j].first + pieces[j].second > block_end) {
        pieces[j].second = size_t(pieces[j].first + pieces[j].second - block_end);
        pieces[j].first = block_end;
        break;
      }
    }
    i = j;
    if (want == 0) continue;
    auto it = blocks_.find(index);
    if (it == blocks_.end()) {
      if (CleanBlocks() >= limits_.clean) Evict(index);
      NewBlock(index, 0);
      it = blocks_.find(index);
    }
    Block& b = it->second;
    want &= ~b.loaded;
    // Runs of wanted pages, joined over gaps of a few pages not read.
    size_t p = 0;
    const size_t pages = (b.size + kPageBytes - 1) / kPageBytes;
    while (p < pages) {
      if (!(want & (uint32_t{1} << p))) {
        ++p;
        continue;
      }
      size_t e = p;
      for (size_t q = p + 1; q < pages && q <= e + 1 + kHintGap; ++q) {
        if (b.loaded & (uint32_t{1} << q)) break;
        if (want & (uint32_t{1} << q)) e = q;
      }
      if (!StartPages(index, b, p, e)) return;
      p = e + 1;
    }
  }
}

// Runs piece(block, at, n) for each block that [offset, offset + count)
// covers, in order: n bytes from at in that block. A block that cannot be
// got is a data error.
template <typename Piece>
int16_t BlockCache::EachPiece(uint64_t offset, size_t count, Piece piece) {
  while (count > 0) {
    const uint64_t index = offset / kBlockBytes;
    const size_t at = size_t(offset % kBlockBytes);
    const size_t n = size_t(std::min<uint64_t>(count, std::min<uint64_t>(kBlockBytes, size_ - index * kBlockBytes) - at));
    Block* b = Get(index, at, at + n);
    if (!b) return dos_error::kDataError;
    piece(*b, at, n);
    offset += n;
    count -= n;
  }
  return 0;
}

int16_t BlockCache::Read(uint64_t offset, void* buffer, size_t count) {
  if (offset > size_ || count > size_ - offset) return dos_error::kDataError;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  return EachPiece(offset, count, [&](Block& b, size_t at, size_t n) {
    std::memcpy(out, b.data.get() + at, n);
    out += n;
  });
}

int16_t BlockCache::Write(uint64_t offset, const void* data, size_t count,
                          WriteKind kind) {
  if (failed_) return dos_error::kWriteFault;
  if (offset > size_ || count > size_ - offset) return dos_error::kDataError;
  // A sector holds gathered writes of one kind only: a write of another
  // kind to it (a new folder's cluster that now gets an entry, a FAT sector
  // with new chains that now gets a link) would move one of them past the
  // writes it must come before or after. What is gathered goes first.
  for (uint64_t at = offset / kSectorBytes * kSectorBytes; at < offset + count; at += kSectorBytes) {
    auto it = blocks_.find(at / kBlockBytes);
    if (it == blocks_.end()) continue;
    const uint8_t k = it->second.kind[at % kBlockBytes / kSectorBytes];
    if (k != 0 && k != uint8_t(kind)) {
      std::string error;
      if (!WriteBack(error)) return dos_error::kWriteFault;
      break;
    }
  }
  const uint8_t* in = static_cast<const uint8_t*>(data);
  const int16_t got = EachPiece(offset, count, [&](Block& b, size_t at, size_t n) {
    std::memcpy(b.data.get() + at, in, n);
    for (size_t s = at / kSectorBytes; s <= (at + n - 1) / kSectorBytes; ++s)
      b.kind[s] = uint8_t(kind);
    if (!b.dirty) {
      b.dirty = true;
      ++dirty_blocks_;
    }
    in += n;
  });
  if (got != 0) return got;
  // Gathered writes are bounded: past the limit they go back now (an order
  // point as good as any, since every write-back keeps the order).
  if (dirty_blocks_ >= limits_.dirty) {
    std::string error;
    if (!WriteBack(error)) return dos_error::kWriteFault;
  }
  return 0;
}

int16_t BlockCache::Barrier() {
  std::string error;
  return WriteBack(error) ? int16_t{0} : dos_error::kWriteFault;
}

// Writes every gathered sector, kind by kind, each kind's runs in the order
// of their offsets and up to kInFlight at once; from the links on, each
// kind waited for before the next starts.
bool BlockCache::WriteBack(std::string& error) {
  if (failed_) {
    error = failure_;
    return false;
  }
  if (dirty_blocks_ == 0) return true;
  std::vector<uint64_t> dirty;
  for (const auto& [index, b] : blocks_)
    if (b.dirty) dirty.push_back(index);
  std::sort(dirty.begin(), dirty.end());
  std::vector<uint64_t> tickets;
  size_t next_wait = 0;
  bool ok = true;
  for (uint8_t kind = 1; ok && kind <= uint8_t(WriteKind::kBios); ++kind) {
    for (uint64_t index : dirty) {
      Block& b = blocks_[index];
      for (size_t s = 0; ok && s < b.kind.size();) {
        if (b.kind[s] != kind) {
          ++s;
          continue;
        }
        size_t e = s;
        while (e < b.kind.size() && b.kind[e] == kind) ++e;
        const size_t from = s * kSectorBytes;
        const size_t to = std::min(e * kSectorBytes, b.size);
        if (tickets.size() - next_wait >= kInFlight)
          ok = store_->Wait(tickets[next_wait++], error);
        uint64_t ticket = 0;
        if (ok)
          ok = store_->StartWrite(index * kBlockBytes + from, b.data.get() + from, to - from,
                                  ticket, error);
        if (ok) {
          tickets.push_back(ticket);
          unsynced_ = true;
        }
        s = e;
      }
      if (!ok) break;
    }
    // A kind that makes clusters reachable goes out only once the kinds
    // before it have landed: a write the host refuses then leaves nothing
    // of a later kind on the medium (an entry without its data), only what
    // a killed run leaves. Data and new chains, both unreachable, go
    // together.
    if (kind == uint8_t(WriteKind::kData)) continue;
    while (ok && next_wait < tickets.size()) ok = store_->Wait(tickets[next_wait++], error);
  }
  // Everything started is waited for, also after a failure: the buffers
  // are the blocks'.
  for (; next_wait < tickets.size(); ++next_wait) {
    std::string reason;
    if (!store_->Wait(tickets[next_wait], reason) && ok) {
      ok = false;
      error = reason;
    }
  }
  if (!ok) {
    Fail(error);
    return false;
  }
  for (uint64_t index : dirty) {
    Block& b = blocks_[index];
    std::fill(b.kind.begin(), b.kind.end(), uint8_t{0});
    b.dirty = false;
  }
  dirty_blocks_ = 0;
  return true;
}

// A write-back made at the dirty limit or at a barrier is flushed here too,
// with nothing gathered since.
bool BlockCache::Flush(std::string& error) {
  if (!WriteBack(error)) return false;
  if (!unsynced_) return true;
  if (!store_->Sync(error)) {
    Fail(error);
    return false;
  }
  unsynced_ = false;
  return true;
}

bool BlockCache::Drop(std::string& error) {
  if (!Flush(error)) return false;
  for (auto& [index, b] : blocks_) WaitBlock(b);
  blocks_.clear();
  return true;
}

}  // namespace fatfs
