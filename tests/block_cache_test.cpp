// The block cache under the FAT engine, over images made by mkfs.fat and
// mtools: the writes it puts on the image, cut off after any one of them
// as a killed run would cut them, leave a file system that fsck.fat mends
// by freeing clusters only, with every file nobody changed intact; and a
// write-back the host refuses stops all further writes.
#include "platform/bios/block_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/fat_volume.h"
#include "tests/support/harness.h"

namespace {

using namespace fatfs;
namespace fs = std::filesystem;
using th::ToolShell;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 13 + seed * 7 + i / 500) & 0xFF);
  return s;
}

// A file store that also keeps every write it was given, in order.
class RecordingStore : public BlockStore {
 public:
  RecordingStore(int fd, uint64_t size) : file_(MakeFileStore(fd, size)) {}
  uint64_t Size() const override { return file_->Size(); }
  bool StartRead(uint64_t offset, void* buffer, size_t count, uint64_t& ticket,
                 std::string& error) override {
    reads.emplace_back(offset, count);
    return file_->StartRead(offset, buffer, count, ticket, error);
  }
  bool StartWrite(uint64_t offset, const void* data, size_t count, uint64_t& ticket,
                  std::string& error) override {
    writes.push_back({offset, std::string(static_cast<const char*>(data), count)});
    return file_->StartWrite(offset, data, count, ticket, error);
  }
  bool Wait(uint64_t ticket, std::string& error) override { return file_->Wait(ticket, error); }
  bool Sync(std::string& error) override {
    ++syncs;
    return file_->Sync(error);
  }

  int syncs = 0;
  std::vector<std::pair<uint64_t, size_t>> reads;
  struct Written {
    uint64_t offset;
    std::string bytes;
  };
  std::vector<Written> writes;

 private:
  std::unique_ptr<BlockStore> file_;
};

struct Kind {
  const char* label;
  const char* mkfs;
  uint64_t kib;
};

class BlockCacheOrder : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (ToolShell("command -v mkfs.fat && command -v mcopy && command -v fsck.fat") != 0)
      GTEST_SKIP() << "dosfstools or mtools missing";
  }
  th::TempDir tmp;
};

FatStamp Stamp() { return FatStamp{uint16_t((15 << 9) | (1 << 5) | 3), 0, 0}; }

// What fsck.fat says of a cut-off write-back that is more than clusters to
// free (or a chain longer than its file, which it cuts without a lost byte).
std::string Harm(const std::string& fsck) {
  for (const char* bad : {"ross-linked", "shared", "free cluster", "beyond", "bad cluster",
                          "Duplicate", "Bad short file name"})
    if (fsck.find(bad) != std::string::npos) return bad;
  for (size_t at = fsck.find("cluster chain length is "); at != std::string::npos;
       at = fsck.find("cluster chain length is ", at + 1))
    if (fsck.compare(at + 24, 1, ">") != 0) return "a size beyond the chain";
  return {};
}

TEST_P(BlockCacheOrder, EveryCutOffWriteBackLeavesOnlyClustersToFree) {
  const Kind k = GetParam();
  const fs::path img = tmp.path / "fs.img";
  std::string out;
  ASSERT_EQ(ToolShell("truncate -s " + std::to_string(k.kib) + "K " + img.string() +
                          " && mkfs.fat " + k.mkfs + " " + img.string(),
                      &out),
            0)
      << out;
  const std::string keep1 = Pattern(9000, 1), keep2 = Pattern(300, 2), grow = Pattern(1500, 3),
                    cut = Pattern(20000, 4), gone = Pattern(7000, 5), moved = Pattern(2500, 6);
  struct Put {
    const char* name;
    const std::string& bytes;
  } puts[] = {{"KEEP1.BIN", keep1}, {"A/KEEP2.BIN", keep2}, {"GROW.BIN", grow},
              {"CUT.BIN", cut},     {"GONE.BIN", gone},     {"A/MOVED.BIN", moved}};
  ASSERT_EQ(ToolShell("mmd -i " + img.string() + " ::A ::B"), 0);
  for (const Put& p : puts) {
    th::WriteFile(tmp.path / "src", p.bytes);
    ASSERT_EQ(ToolShell("mcopy -i " + img.string() + " " + (tmp.path / "src").string() +
                        " ::" + p.name),
              0);
  }
  const std::string before = th::ReadFile(img);

  auto store = std::make_shared<RecordingStore>(open(img.c_str(), O_RDWR | O_CLOEXEC),
                                                uint64_t(before.size()));
  auto cache = std::make_shared<BlockCache>(store);
  {
    FatVolumeOptions o;
    o.medium = cache;
    o.image_bytes = before.size();
    o.clock = Stamp;
    FatVolume v(o);
    FatFile f;
    // New files, one over many clusters; a file that grows past its last
    // cluster; one cut short; one erased and its clusters taken by another;
    // a file moved to another folder; a new folder with a file in it.
    ASSERT_EQ(v.Create("\\NEW.BIN", 0, f), 0);
    const std::string big = Pattern(40000, 7);
    ASSERT_EQ(v.Write(f, 0, big.data(), uint32_t(big.size())), 0);
    ASSERT_EQ(v.Open("\\GROW.BIN", true, f), 0);
    const std::string more = Pattern(12000, 8);
    ASSERT_EQ(v.Write(f, uint32_t(grow.size()), more.data(), uint32_t(more.size())), 0);
    ASSERT_EQ(v.Open("\\CUT.BIN", true, f), 0);
    ASSERT_EQ(v.Truncate(f, 700), 0);
    ASSERT_EQ(v.Erase("\\GONE.BIN"), 0);
    ASSERT_EQ(v.Create("\\B\\TAKER.BIN", 0, f), 0);
    const std::string taker = Pattern(6500, 9);
    ASSERT_EQ(v.Write(f, 0, taker.data(), uint32_t(taker.size())), 0);
    ASSERT_EQ(v.Rename("\\A\\MOVED.BIN", "\\B\\MOVED.BIN"), 0);
    ASSERT_EQ(v.MakeDir("\\B\\C"), 0);
    ASSERT_EQ(v.Create("\\B\\C\\IN.TXT", 0, f), 0);
    ASSERT_EQ(v.Write(f, 0, "in a new folder", 15), 0);
    std::string error;
    ASSERT_TRUE(cache->Flush(error)) << error;
  }
  ASSERT_GT(store->writes.size(), 4u);
  // The whole write-back: clean.
  ASSERT_EQ(ToolShell("fsck.fat -n " + img.string(), &out), 0) << out;

  const fs::path cut_img = tmp.path / "cut.img";
  for (size_t n = 0; n <= store->writes.size(); ++n) {
    std::string bytes = before;
    for (size_t i = 0; i < n; ++i)
      bytes.replace(store->writes[i].offset, store->writes[i].bytes.size(), store->writes[i].bytes);
    th::WriteFile(cut_img, bytes);
    ToolShell("fsck.fat -n " + cut_img.string(), &out);
    EXPECT_EQ(Harm(out), "") << "cut after " << n << " of " << store->writes.size() << "\n"
                             << out;
    ToolShell("fsck.fat -a " + cut_img.string(), &out);
    ASSERT_EQ(ToolShell("fsck.fat -n " + cut_img.string(), &out), 0) << n << "\n" << out;
    for (const auto& [name, bytes_in] : {std::pair{"KEEP1.BIN", &keep1}, {"A/KEEP2.BIN", &keep2}}) {
      const fs::path got = tmp.path / "got";
      fs::remove(got);
      ASSERT_EQ(ToolShell("mcopy -i " + cut_img.string() + " ::" + name + " " + got.string()), 0);
      EXPECT_TRUE(th::ReadFile(got) == *bytes_in) << name << " after " << n;
    }
    // The moved file is in one folder or the other, whole.
    const fs::path got = tmp.path / "moved";
    fs::remove(got);
    if (ToolShell("mcopy -i " + cut_img.string() + " ::B/MOVED.BIN " + got.string()) != 0) {
      ASSERT_EQ(ToolShell("mcopy -i " + cut_img.string() + " ::A/MOVED.BIN " + got.string()), 0)
          << "the moved file is lost after " << n;
    }
    EXPECT_TRUE(th::ReadFile(got) == moved) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BlockCacheOrder,
                         testing::Values(Kind{"fat16", "-F 16 -s 1", 8192},
                                         Kind{"fat32", "-F 32 -s 1", 36 * 1024}),
                         [](const auto& p) { return std::string(p.param.label); });

// A write-back the host refuses fails, stays failed with its reason, and
// nothing more reaches the image.
TEST(BlockCache, RefusedWriteBackStopsAllWrites) {
  th::TempDir tmp;
  const fs::path img = tmp.path / "x.img";
  th::WriteFile(img, std::string(256 * 1024, 'a'));
  const int fd = open(img.c_str(), O_RDONLY | O_CLOEXEC);  // writes fail (EBADF)
  BlockCache cache(MakeFileStore(fd, 256 * 1024));
  char b[600];
  ASSERT_EQ(cache.Read(1000, b, sizeof b), 0);
  EXPECT_EQ(std::string(b, sizeof b), std::string(600, 'a'));
  ASSERT_EQ(cache.Write(100000, "zz", 2, WriteKind::kData), 0);
  ASSERT_EQ(cache.Read(99999, b, 4), 0);  // its own writes show at once
  EXPECT_EQ(std::string(b, 4), "azza");
  std::string error;
  EXPECT_FALSE(cache.Flush(error));
  EXPECT_NE(error, "");
  EXPECT_TRUE(cache.Failed());
  EXPECT_NE(cache.Write(0, "q", 1, WriteKind::kEntry), 0);
  std::string again;
  EXPECT_FALSE(cache.Flush(again));
  EXPECT_EQ(again, error);
  EXPECT_EQ(th::ReadFile(img), std::string(256 * 1024, 'a'));
  EXPECT_NE(cache.Read(300 * 1024, b, 1), 0);  // past the end
  close(fd);
}

// A store that takes every write and learns only at its completion that
// the host refused the first, as a write in flight over NBD does.
class LateRefusingStore : public BlockStore {
 public:
  uint64_t Size() const override { return 256 * 1024; }
  bool StartRead(uint64_t, void* buffer, size_t count, uint64_t& ticket,
                 std::string&) override {
    std::memset(buffer, 'a', count);
    ticket = next_++;
    return true;
  }
  bool StartWrite(uint64_t offset, const void*, size_t, uint64_t& ticket,
                  std::string&) override {
    started.push_back(offset);
    ticket = next_++;
    refused_ = refused_ ? refused_ : ticket;
    return true;
  }
  bool Wait(uint64_t ticket, std::string& error) override {
    if (ticket != refused_) return true;
    error = "No space left on device";
    return false;
  }
  bool Sync(std::string&) override { return true; }

  std::vector<uint64_t> started;

 private:
  uint64_t next_ = 1, refused_ = 0;
};

// A kind of write goes out only once the kinds before it have landed: when
// the host refuses a data write in flight, the entry that would make it
// reachable is never sent.
TEST(BlockCache, LaterKindsWaitForTheEarlierToLand) {
  auto owned = std::make_unique<LateRefusingStore>();
  LateRefusingStore& store = *owned;
  BlockCache cache(std::move(owned));
  ASSERT_EQ(cache.Write(100000, "dd", 2, WriteKind::kData), 0);
  ASSERT_EQ(cache.Write(0, "e", 1, WriteKind::kEntry), 0);
  std::string error;
  EXPECT_FALSE(cache.Flush(error));
  EXPECT_EQ(error, "No space left on device");
  EXPECT_EQ(store.started, (std::vector<uint64_t>{100000 / 512 * 512}));
}

// A walk over more than the cache holds keeps it within its limit, the
// blocks read ahead and never used included, and still reads right.
TEST(BlockCache, StaysWithinItsLimit) {
  th::TempDir tmp;
  const fs::path img = tmp.path / "big.img";
  const BlockCacheLimits limits;
  const uint64_t blocks = 3 * limits.clean;
  const uint64_t size = blocks * BlockCache::kBlockBytes;
  ASSERT_EQ(ToolShell("truncate -s " + std::to_string(size) + " " + img.string()), 0);
  const int fd = open(img.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "mark", 4, off_t(size - 100)), 4);
  BlockCache cache(MakeFileStore(fd, size));
  char b[4];
  size_t most = 0;
  // Forwards one block at a time, then every fifth block: read ahead that
  // is used and read ahead that is not.
  for (uint64_t i = 0; i < blocks; ++i) {
    ASSERT_EQ(cache.Read(i * BlockCache::kBlockBytes, b, 1), 0);
    most = std::max(most, cache.BlocksHeld());
  }
  for (uint64_t i = 0; i < blocks; i += 5) {
    ASSERT_EQ(cache.Read(i * BlockCache::kBlockBytes + 7, b, 1), 0);
    most = std::max(most, cache.BlocksHeld());
  }
  EXPECT_LE(most, limits.clean + limits.read_ahead);
  ASSERT_EQ(cache.Read(size - 100, b, 4), 0);
  EXPECT_EQ(std::string(b, 4), "mark");
  close(fd);
}

// Limits far below the shipped ones, the dirty limit above the clean one
// among them: reads, writes and pages asked for ahead, spread over more
// blocks than the cache keeps, forwards (read ahead used) and back, always
// read what was last written, and the write-back puts every write on the
// image.
TEST(BlockCache, SmallLimitsLoseNothing) {
  struct Case {
    BlockCacheLimits limits;
  } cases[] = {{{8, 32, 4}}, {{8, 2, 4}}, {{2, 64, 1}}, {{1, 1, 1}}, {{16, 16, 8}}};
  constexpr uint64_t kBlocks = 40;
  constexpr uint64_t kSize = kBlocks * BlockCache::kBlockBytes - 3000;  // a short last block
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "clean " << c.limits.clean << " dirty " << c.limits.dirty
                                    << " ahead " << c.limits.read_ahead);
    th::TempDir tmp;
    const fs::path img = tmp.path / "x.img";
    std::string model = Pattern(size_t(kSize), 11);
    th::WriteFile(img, model);
    const int fd = open(img.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      BlockCache cache(MakeFileStore(fd, kSize), c.limits);
      uint64_t seed = 7;
      auto next = [&seed](uint64_t below) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % below;
      };
      for (int step = 0; step < 3000; ++step) {
        // Mostly forwards through the image, now and then a jump.
        const uint64_t at = step % 50 == 49 ? next(kSize)
                                            : (uint64_t(step) * 9973 + next(600)) % kSize;
        const size_t n = size_t(std::min<uint64_t>(1 + next(1500), kSize - at));
        if (next(4) == 0) {
          // Pages asked for ahead, some of them next to pages held.
          cache.Prefetch(next(kSize), size_t(1 + next(20000)));
        } else if (next(3) == 0) {
          const std::string bytes = Pattern(n, unsigned(step));
          const auto kind = WriteKind(1 + next(5));
          ASSERT_EQ(cache.Write(at, bytes.data(), n, kind), 0) << "step " << step;
          model.replace(size_t(at), n, bytes);
        } else {
          std::string got(n, '\0');
          ASSERT_EQ(cache.Read(at, got.data(), n), 0) << "step " << step;
          ASSERT_TRUE(got == model.substr(size_t(at), n)) << "step " << step << " at " << at;
        }
      }
      std::string error;
      ASSERT_TRUE(cache.Flush(error)) << error;
    }
    close(fd);
    EXPECT_TRUE(th::ReadFile(img) == model);
  }
}

// Writes that went back at the dirty limit are flushed to the storage by
// the next flush, though nothing was gathered since; a flush with nothing
// written since the last one asks for none.
TEST(BlockCache, FlushCoversWriteBacksAtTheLimit) {
  th::TempDir tmp;
  const fs::path img = tmp.path / "x.img";
  const uint64_t size = 4 * BlockCache::kBlockBytes;
  th::WriteFile(img, std::string(size_t(size), 'a'));
  const int fd = open(img.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto store = std::make_shared<RecordingStore>(fd, size);
  BlockCache cache(store, BlockCacheLimits{8, 2, 1});
  ASSERT_EQ(cache.Write(10, "x", 1, WriteKind::kData), 0);
  ASSERT_EQ(cache.Write(BlockCache::kBlockBytes + 10, "y", 1, WriteKind::kEntry), 0);
  EXPECT_EQ(store->writes.size(), 2u);  // the limit of two dirty blocks
  EXPECT_EQ(store->syncs, 0);
  std::string error;
  ASSERT_TRUE(cache.Flush(error)) << error;
  EXPECT_EQ(store->syncs, 1);
  ASSERT_TRUE(cache.Flush(error)) << error;
  EXPECT_EQ(store->syncs, 1);
  close(fd);
}

// Pages asked for ahead are read alone, those a few pages apart in one
// request, never again, and a page of such a block read later alone; a
// block never asked for is read whole, with the next ones.
TEST(BlockCache, PagesAskedForAheadAreReadAlone) {
  th::TempDir tmp;
  const fs::path img = tmp.path / "x.img";
  constexpr uint64_t kB = BlockCache::kBlockBytes, kP = BlockCache::kPageBytes;
  const std::string bytes = Pattern(size_t(8 * kB), 3);
  th::WriteFile(img, bytes);
  const int fd = open(img.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto store = std::make_shared<RecordingStore>(fd, 8 * kB);
  BlockCache cache(store, BlockCacheLimits{16, 8, 2});
  using Reads = std::vector<std::pair<uint64_t, size_t>>;
  // Pages 0 and 2 of block 0 join over page 1; page 15 is too far off;
  // page 1 of block 1 is another block. A piece over a page bound takes
  // both pages.
  cache.PrefetchAll({{2 * kP + 100, 10}, {0, 1}, {15 * kP, 1}, {kB + kP + kP - 1, 2}});
  EXPECT_EQ(store->reads, (Reads{{0, 3 * kP}, {15 * kP, kP}, {kB + kP, 2 * kP}}));
  store->reads.clear();
  cache.Prefetch(kP, 10);  // read already
  char b[300];
  ASSERT_EQ(cache.Read(kP + 5, b, sizeof b), 0);
  EXPECT_TRUE(store->reads.empty());
  EXPECT_EQ(std::string(b, sizeof b), bytes.substr(kP + 5, sizeof b));
  // A write to a page not read yet reads that page first, alone.
  ASSERT_EQ(cache.Write(5 * kP + 10, "w", 1, WriteKind::kData), 0);
  EXPECT_EQ(store->reads, (Reads{{5 * kP, kP}}));
  // Asked for again, next to the page written: the written page is not
  // read over.
  store->reads.clear();
  cache.PrefetchAll({{4 * kP, 3 * kP}});
  EXPECT_EQ(store->reads, (Reads{{4 * kP, kP}, {6 * kP, kP}}));
  ASSERT_EQ(cache.Read(5 * kP + 9, b, 3), 0);
  EXPECT_EQ(std::string(b, 3), bytes.substr(5 * kP + 9, 1) + "w" + bytes.substr(5 * kP + 11, 1));
  // Block 4, never asked for: whole, with two blocks after it.
  store->reads.clear();
  ASSERT_EQ(cache.Read(4 * kB + 7, b, 1), 0);
  EXPECT_EQ(store->reads, (Reads{{4 * kB, kB}, {5 * kB, kB}, {6 * kB, kB}}));
  close(fd);
}

}  // namespace
