// The medium under the FAT engine, and a block cache for media whose every
// request is a round trip (an image served by qemu-nbd): reads in large
// aligned blocks, several in flight, kept for the run; writes gathered and
// written back in an order that a run killed during the write-back still
// leaves only clusters that no file owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace fatfs {

// What a write is, for the order of the write-back: within one write-back
// the bytes of a lower kind reach the image before those of a higher one.
// Data and new chains come before the link and the entry that make them
// reachable; the FSInfo hints after them; a BIOS sector last of all. A
// write that must follow one of a higher kind (an entry let go before its
// clusters are freed) is put behind a Barrier.
enum class WriteKind : uint8_t {
  kData = 1,   // file data, a new folder cluster, a slot past the end mark
  kChain = 2,  // FAT entries of clusters nothing points at yet (or freed)
  kLink = 3,   // a FAT entry that joins new clusters to a chain in use
  kEntry = 4,  // directory entries
  kInfo = 5,   // the boot area (the FSInfo sector)
  kBios = 6,   // a sector written through the BIOS
};

// The bytes of an image. Results are DOS I/O results (0 = success).
class Medium {
 public:
  Medium() = default;
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;
  virtual ~Medium() = default;

  virtual uint64_t Size() const = 0;
  virtual int16_t Read(uint64_t offset, void* buffer, size_t count) = 0;
  virtual int16_t Write(uint64_t offset, const void* data, size_t count,
                        WriteKind kind) = 0;
  // Everything written so far reaches the image before anything written
  // after this call.
  virtual int16_t Barrier() { return 0; }
  // Bytes that will be read soon: a medium whose requests are round trips
  // asks for them now, together with others, without waiting.
  virtual void Prefetch(uint64_t /*offset*/, size_t /*count*/) {}
  // The same for many pieces at once, which a medium may join.
  virtual void PrefetchAll(std::vector<std::pair<uint64_t, size_t>> pieces) {
    for (const auto& [offset, count] : pieces) Prefetch(offset, count);
  }
};

// Where a block cache reads and writes: requests that may be started
// several at a time and completed later, in the order they were started as
// far as a killed run can tell (a request reaches the image only after
// those started before it).
class BlockStore {
 public:
  BlockStore() = default;
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;
  virtual ~BlockStore() = default;

  virtual uint64_t Size() const = 0;
  // Start a transfer; the buffer must stay until it is waited for. False
  // with a reason when it cannot start.
  virtual bool StartRead(uint64_t offset, void* buffer, size_t count,
                         uint64_t& ticket, std::string& error) = 0;
  virtual bool StartWrite(uint64_t offset, const void* data, size_t count,
                          uint64_t& ticket, std::string& error) = 0;
  // Waits for one transfer; false with the reason it failed.
  virtual bool Wait(uint64_t ticket, std::string& error) = 0;
  // What was written is on the image's storage (flushed), not only handed
  // to the server.
  virtual bool Sync(std::string& error) = 0;
};

// A block store over a file descriptor, every request done at once (for
// tests and benchmarks of the cache over an ordinary file).
std::unique_ptr<BlockStore> MakeFileStore(int fd, uint64_t size);

// How much a block cache keeps, in blocks.
struct BlockCacheLimits {
  // A walk goes mostly forwards, back to a folder after each of its
  // sub-folders: 32 MiB keeps most folders it comes back to (a tree of
  // 100,000 files read 885 MB with 128 MiB kept, 947 with 32, 1,050 with
  // 16), at no cost in time either way.
  size_t clean = 512;      // clean blocks kept (32 MiB)
  size_t dirty = 128;      // dirty blocks before a write-back (8 MiB)
  size_t read_ahead = 16;  // blocks kept in flight ahead of a forward walk
};

class BlockCache : public Medium {
 public:
  static constexpr size_t kBlockBytes = 64 * 1024;
  static constexpr size_t kSectorBytes = 512;
  // A block may hold only some of its pages: those asked for by Prefetch
  // (a walk's next folders and the files it will open, not the rest of
  // their neighbours), each run of them, over gaps of a few pages not read
  // yet, in one request.
  static constexpr size_t kPageBytes = 4096;
  static constexpr size_t kHintGap = 8;  // unasked pages read to join two runs
  static constexpr size_t kInFlight = 64;       // writes in flight at most

  explicit BlockCache(std::shared_ptr<BlockStore> store, BlockCacheLimits limits = {});
  ~BlockCache() override;

  uint64_t Size() const override;
  int16_t Read(uint64_t offset, void* buffer, size_t count) override;
  int16_t Write(uint64_t offset, const void* data, size_t count,
                WriteKind kind) override;
  int16_t Barrier() override;
  void Prefetch(uint64_t offset, size_t count) override;
  void PrefetchAll(std::vector<std::pair<uint64_t, size_t>> pieces) override;

  // Writes back what is gathered, in order, then makes the image's server
  // flush it. False with a reason; once a write-back failed, nothing more
  // is written (the image stays as the failure left it) and every later
  // call fails with the first reason.
  bool Flush(std::string& error);
  // Writes back, then forgets every block (the medium may have changed).
  bool Drop(std::string& error);
  bool Failed() const { return failed_; }
  size_t BlocksHeld() const { return blocks_.size(); }
  const BlockCacheLimits& Limits() const { return limits_; }
  // What went to the store so far: read requests and their bytes.
  uint64_t ReadsStarted() const { return reads_started_; }
  uint64_t BytesRequested() const { return bytes_requested_; }
  const std::string& FailureReason() const { return failure_; }

 private:
  struct Block {
    // Not zeroed: every byte is read from the image before it is used.
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    std::vector<uint8_t> kind;  // per sector: 0 clean, else the WriteKind
    // Reads in flight into the block: their tickets and their pages.
    std::vector<std::pair<uint64_t, uint32_t>> reading;
    uint32_t loaded = 0;        // pages read or being read
    bool dirty = false;
    size_t window = 0;          // read ahead, not yet used: the window it was read in
    uint64_t used = 0;
  };
  // The block at index with the bytes from..to of it read (and waited
  // for); nullptr when they cannot be read.
  Block* Get(uint64_t index, size_t from, size_t to);
  // piece(block, at, n) over the blocks a span of the image covers.
  template <typename Piece>
  int16_t EachPiece(uint64_t offset, size_t count, Piece piece);
  void StartReadAt(uint64_t index, size_t window);
  // A block with no page read yet.
  Block& NewBlock(uint64_t index, size_t window);
  // Starts reading pages first..last of a block; false when the store
  // refuses.
  bool StartPages(uint64_t index, Block& b, size_t first, size_t last);
  // Waits for the reads into a block; false when one failed (its pages are
  // then not loaded).
  bool WaitBlock(Block& b);
  void ReadAhead(uint64_t index, size_t window);
  bool WriteBack(std::string& error);
  void Fail(const std::string& reason);
  void Evict(uint64_t keep);
  // Forgets a block, keeping its buffer for the next one (a walk reads
  // hundreds of megabytes through a cache of a few).
  void Forget(std::unordered_map<uint64_t, Block>::iterator it);
  size_t CleanBlocks() const { return blocks_.size() - dirty_blocks_; }

  std::shared_ptr<BlockStore> store_;
  BlockCacheLimits limits_;
  uint64_t size_ = 0;
  std::unordered_map<uint64_t, Block> blocks_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;  // buffers of kBlockBytes
  size_t dirty_blocks_ = 0;
  uint64_t clock_ = 0;
  bool unsynced_ = false;  // written since the store last flushed
  uint64_t reads_started_ = 0;
  uint64_t bytes_requested_ = 0;
  bool failed_ = false;
  std::string failure_;
};

}  // namespace fatfs
