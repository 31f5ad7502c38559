// The block cache under the FAT engine.
#include "platform/dos/block_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/dos.h"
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
  std::string ignored;
  for (auto& [index, b] : blocks_)
    if (b.pending) store_->Wait(b.ticket, ignored);
}

uint64_t BlockCache::Size() const { return size_; }

void BlockCache::Fail(const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  failure_ = reason;
}

void BlockCache::StartReadAt(uint64_t index, size_t window) {
  const uint64_t start = index * kBlockBytes;
  if (start >= size_ || blocks_.count(index)) return;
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
  std::string error;
  if (!store_->StartRead(start, b.data.get(), b.size, b.ticket, error)) {
    Forget(blocks_.find(index));
    return;
  }
  ++reads_started_;
  bytes_requested_ += b.size;
  b.pending = true;
}

// Reads the blocks after index, window of them, each marked read ahead.
void BlockCache::ReadAhead(uint64_t index, size_t window) {
  for (size_t i = 1; i <= window; ++i) StartReadAt(index + i, window);
}

BlockCache::Block* BlockCache::Get(uint64_t index) {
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
  if (b.pending) {
    b.pending = false;
    std::string error;
    if (!store_->Wait(b.ticket, error)) {
      Forget(it);
      return nullptr;
    }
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
  for (auto& [index, b] : blocks_) {
    if (!b.pending) continue;
    b.pending = false;
    std::string error;
    if (!store_->Wait(b.ticket, error)) failed.push_back(index);
  }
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
  if (it->second.size == kBlockBytes && !it->second.pending &&
      spare_.size() < limits_.clean / 4 + limits_.read_ahead)
    spare_.push_back(std::move(it->second.data));
  blocks_.erase(it);
}

void BlockCache::Prefetch(uint64_t offset, size_t count) {
  if (offset >= size_ || count == 0) return;
  const uint64_t last = (std::min<uint64_t>(offset + count, size_) - 1) / kBlockBytes;
  for (uint64_t index = offset / kBlockBytes; index <= last; ++index) {
    if (blocks_.count(index)) continue;
    if (CleanBlocks() >= limits_.clean) Evict(index);
    StartReadAt(index, 0);
  }
}

int16_t BlockCache::Read(uint64_t offset, void* buffer, size_t count) {
  if (offset > size_ || count > size_ - offset) return dos_error::kDataError;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const uint64_t index = offset / kBlockBytes;
    const size_t in = size_t(offset % kBlockBytes);
    Block* b = Get(index);
    if (!b) return dos_error::kDataError;
    const size_t n = std::min(count, b->size - in);
    std::memcpy(out, b->data.get() + in, n);
    out += n;
    offset += n;
    count -= n;
  }
  return 0;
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
  while (count > 0) {
    const uint64_t index = offset / kBlockBytes;
    const size_t at = size_t(offset % kBlockBytes);
    Block* b = Get(index);
    if (!b) return dos_error::kDataError;
    const size_t n = std::min(count, b->size - at);
    std::memcpy(b->data.get() + at, in, n);
    for (size_t s = at / kSectorBytes; s <= (at + n - 1) / kSectorBytes; ++s)
      b->kind[s] = uint8_t(kind);
    if (!b->dirty) {
      b->dirty = true;
      ++dirty_blocks_;
    }
    in += n;
    offset += n;
    count -= n;
  }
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
// of their offsets, and waits for all of them.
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
  std::string ignored;
  for (auto& [index, b] : blocks_)
    if (b.pending) store_->Wait(b.ticket, ignored);
  blocks_.clear();
  return true;
}

}  // namespace fatfs
