// Files prepared ahead of a search's caller, on a second thread.
//
// A checksum run opens every program its searches return. Each costs the
// host an open, a stat and an attribute read before its bytes can be read;
// done one after another on the program's thread they cost more than the
// reading itself. Here a worker thread does them for the next few files a
// search will return, in the order the search will return them, while the
// program's thread reads the file before. Only the program's thread asks
// for, takes and drops files; the worker only opens names relative to its
// own duplicate of the folder's descriptor and fills in results. The two
// meet in a ring of slots without a lock: each slot passes from free to
// asked (the program's thread) to done (the worker) and back to free (the
// program's thread), and a thread that finds nothing to do spins a moment
// before it sleeps on the slot it waits for.
//
// What may go out of date: a result is used only within kRecentNs of the
// host being asked, the same bound that holds for a file a search opened
// itself; a write through the layer to a file after it was asked for drops
// it, and an erase, an attribute change or a truncation drops every file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/dos_internal.h"

namespace dosfs {
namespace {

// Slots in the ring: enough to keep the worker busy while the program's
// thread works on a file, few enough for what is prepared to stay fresh.
constexpr size_t kRing = 2 * kPrepareBatch;

enum : uint32_t { kFree = 0, kAsked = 1, kDone = 2 };

struct Slot {
  std::atomic<uint32_t> state{kFree};
  // Set by the program's thread before the slot is asked.
  const DirEntry* entry = nullptr;
  int dir_fd = -1;
  std::atomic<bool> cancelled{false};
  uint64_t writes_before = 0;  // the layer's writes when it was asked
  // Set by the worker before the slot is done.
  bool ok = false;
  dev_t dev = 0;
  ino_t ino = 0;
  Prepared result;
};

Slot ring[kRing];
std::atomic<bool> worker_asleep{false};
std::atomic<bool> taker_asleep{false};
bool started = false;

// The program's thread only.
uint64_t head = 0, tail = 0;  // slots in use: [head, tail), counted
std::shared_ptr<const DirListing> owner;
int folder_fd = -1;  // the worker's descriptor of the owner's folder
uint64_t epoch = 1;
// The files written through the layer lately, for the slots asked before.
struct Written {
  dev_t dev;
  ino_t ino;
};
constexpr uint64_t kWriteHistory = 64;
Written written[kWriteHistory];
uint64_t writes = 0;

bool Prepare(int dir_fd, const char* name, Prepared& p, dev_t& dev, ino_t& ino) {
  p.read_ns = MonotonicNs();
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  char text[32];
  const ssize_t n = fgetxattr(fd, "user.DOSATTRIB", text, sizeof text);
  p.fd = fd;
  p.attr = RegularFileAttributes(st, text, n);
  p.size = st.st_size;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins a moment, then sleeps, until the slot's state is `want`. `asleep`
// tells the other thread to wake this one. (The worker may come round to a
// slot that is still done, not yet freed: it waits for it to be asked.)
void AwaitState(Slot& s, uint32_t want, std::atomic<bool>& asleep) {
  for (int i = 0; i < 4000; ++i) {
    if (s.state.load(std::memory_order_acquire) == want) return;
    Pause();
  }
  asleep.store(true);
  for (uint32_t now; (now = s.state.load()) != want;) s.state.wait(now);
  asleep.store(false);
}

void Work() {
  for (uint64_t at = 0;; ++at) {
    Slot& s = ring[at % kRing];
    AwaitState(s, kAsked, worker_asleep);
    Prepared p;
    dev_t dev = 0;
    ino_t ino = 0;
    s.ok = !s.cancelled.load(std::memory_order_relaxed) &&
           Prepare(s.dir_fd, s.entry->host_name.c_str(), p, dev, ino);
    s.result = p;
    s.dev = dev;
    s.ino = ino;
    s.state.store(kDone);
    if (taker_asleep.load()) s.state.notify_one();
  }
}

// Waits for the worker to be done with slot s.
void AwaitDone(Slot& s) {
  AwaitState(s, kDone, taker_asleep);
}

// What a slot held, taken out of it.
struct Released {
  const DirEntry* entry;
  uint64_t writes_before;
  bool ok;
  dev_t dev;
  ino_t ino;
  Prepared result;
};

// Frees the oldest slot in use once the worker is done with it.
Released Release() {
  Slot& s = ring[head % kRing];
  AwaitDone(s);
  Released r{s.entry, s.writes_before, s.ok, s.dev, s.ino, s.result};
  s.state.store(kFree, std::memory_order_release);
  ++head;
  return r;
}

// Whether a file with this identity was written through the layer since a
// slot was asked; true as well when that is too long ago to tell.
bool WrittenSince(uint64_t since, dev_t dev, ino_t ino) {
  if (writes - since > kWriteHistory) return true;
  for (uint64_t w = since; w < writes; ++w) {
    const Written& x = written[w % kWriteHistory];
    if (x.dev == dev && x.ino == ino) return true;
  }
  return false;
}

}  // namespace

size_t PrepareRoom(const std::shared_ptr<const DirListing>& listing) {
  if (listing != owner) {
    PrepareDrop();
    if (!listing || listing->fd < 0) return 0;
    folder_fd = fcntl(listing->fd, F_DUPFD_CLOEXEC, 0);
    if (folder_fd < 0) return 0;
    owner = listing;
  }
  return kRing - (tail - head);
}

void PrepareAsk(const DirEntry& e) {
  if (!owner || tail - head >= kRing) return;
  Slot& s = ring[tail % kRing];
  s.entry = &e;
  s.dir_fd = folder_fd;
  s.cancelled.store(false, std::memory_order_relaxed);
  s.writes_before = writes;
  s.state.store(kAsked);
  ++tail;
  if (worker_asleep.load()) s.state.notify_one();
}

void PrepareStart() {
  if (!started && tail != head) {
    started = true;
    // Runs for the rest of the program; it holds nothing that needs an end.
    std::thread(Work).detach();
  }
}

uint64_t PrepareEpoch() { return epoch; }

bool PrepareTake(const DirListing* listing, const DirEntry* e, Prepared& out) {
  if (!owner || owner.get() != listing) return false;
  // The entries of one listing lie in one array, in the order a search
  // returns them: those asked for before e are of no more use.
  for (uint64_t i = head; i < tail; ++i) {
    Slot& s = ring[i % kRing];
    if (!std::less<const DirEntry*>()(s.entry, e)) break;
    s.cancelled.store(true, std::memory_order_relaxed);
  }
  while (head != tail) {
    if (std::less<const DirEntry*>()(e, ring[head % kRing].entry))
      return false;  // not asked for
    const Released r = Release();
    if (r.entry != e) {
      if (r.ok) close(r.result.fd);
      continue;
    }
    if (!r.ok) return false;
    if (WrittenSince(r.writes_before, r.dev, r.ino) ||
        MonotonicNs() - r.result.read_ns >= kRecentNs) {
      close(r.result.fd);
      return false;
    }
    out = r.result;
    return true;
  }
  return false;
}

void PrepareDrop() {
  for (uint64_t i = head; i < tail; ++i)
    ring[i % kRing].cancelled.store(true, std::memory_order_relaxed);
  while (head != tail) {
    const Released r = Release();
    if (r.ok) close(r.result.fd);
  }
  if (folder_fd >= 0) close(folder_fd);
  folder_fd = -1;
  if (owner) ++epoch;
  owner.reset();
}

void PrepareDropFile(dev_t dev, ino_t ino) {
  written[writes % kWriteHistory] = {dev, ino};
  ++writes;
}

}  // namespace dosfs
