// Files prepared ahead of a search's caller, on other threads.
//
// A checksum run opens every program its searches return. Each costs the
// host an open, a stat and an attribute read before its bytes can be read;
// done one after another on the program's thread they cost more than the
// reading itself. Here worker threads do them for the next few files a
// search will return, in the order the search will return them, while the
// program's thread reads the file before; they also close the files the
// program has read. Only the program's thread asks for, takes and drops
// files; a worker only opens names relative to its own duplicate of the
// folder's descriptor and fills in results. They meet in a ring of slots
// without a lock: each slot passes from free to asked (the program's
// thread) to done (its worker) and back to free (the program's thread),
// and a thread that finds nothing to do spins a moment before it sleeps on
// the slot it waits for.
//
// What may go out of date: a result is used only within kRecentNs of the
// host being asked, the same bound that holds for a file a search opened
// itself; a write through the layer to a file after it was asked for drops
// it, and an erase, an attribute change or a truncation drops every file.
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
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

// How long a thread with nothing to do spins before it sleeps. The worker
// waits out the program's work on a folder's own files and databases
// between two batches; waking it costs more than that wait on many hosts.
// The program's thread waits for one file at most.
constexpr int64_t kWorkerSpinNs = 200'000;
constexpr int64_t kTakerSpinNs = 200'000;

struct Slot {
  std::atomic<uint32_t> state{kFree};
  // Set by the program's thread before the slot is asked.
  const DirEntry* entry = nullptr;
  int dir_fd = -1;
  std::atomic<bool> cancelled{false};
  uint64_t writes_before = 0;  // the layer's writes when it was asked
  // Set by the worker before the slot is done.
  bool ok = false;
  Prepared result;
};

Slot ring[kRing];

// Descriptors of files read and closed by the program, closed by the
// worker: [close_head, close_tail), the head the worker's, the tail the
// program's thread's.
constexpr uint64_t kCloseRing = 64;
int close_ring[kCloseRing];
std::atomic<uint64_t> close_head{0}, close_tail{0};

// The worker: closes what it was handed.
void CloseHanded() {
  uint64_t at = close_head.load(std::memory_order_relaxed);
  const uint64_t end = close_tail.load();
  if (at == end) return;
  for (; at != end; ++at) close(close_ring[at % kCloseRing]);
  close_head.store(end, std::memory_order_release);
}

// Up to two workers, one where the program may use only two processors and
// none where it has one: worker k of n takes the slots asked for as number
// k, k + n, k + 2n, ..., so that each slot still passes between the
// program's thread and one worker. Worker 0 also closes what it is handed.
constexpr uint64_t kMaxWorkers = 2;
static_assert(kRing % kMaxWorkers == 0);
std::atomic<bool> worker_asleep[kMaxWorkers];
uint64_t workers = 0;  // known once the first file is asked for
constexpr uint64_t kNoWorkers = ~uint64_t{0};
std::atomic<bool> taker_asleep{false};
bool started = false;

// The program's thread only.
uint64_t head = 0, tail = 0;  // slots in use: [head, tail), counted
// Never destroyed: at the end of the program the worker may still be
// opening a name of the listing it holds.
std::shared_ptr<const DirListing>& owner = *new std::shared_ptr<const DirListing>;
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

bool Prepare(int dir_fd, const char* name, Prepared& p) {
  p.read_ns = MonotonicNs();
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  return fd >= 0 && TakeOpenedFile(fd, p);
}

// A futex wait returns on every wake, not only on a change of the value,
// so that the worker can be woken to close descriptors while the slot it
// waits for stays as it is.
void Sleep(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
          nullptr, nullptr, 0);
}

void Wake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1,
          nullptr, nullptr, 0);
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins a moment, then sleeps, until the slot's state is `want`. `asleep`
// tells the other thread to wake this one. (The worker may come round to a
// slot that is still done, not yet freed: it waits for it to be asked.)
// The worker also closes what it is handed meanwhile.
void AwaitState(Slot& s, uint32_t want, std::atomic<bool>& asleep, int64_t spin_ns,
                bool worker) {
  const int64_t until = MonotonicNs() + spin_ns;
  for (int i = 1;; ++i) {
    if (s.state.load(std::memory_order_acquire) == want) return;
    if (worker) CloseHanded();
    Pause();
    if (i % 64 == 0 && MonotonicNs() >= until) break;
  }
  asleep.store(true);
  for (uint32_t now;;) {
    if (worker) CloseHanded();
    if ((now = s.state.load()) == want) break;
    Sleep(s.state, now);
  }
  asleep.store(false);
}

void Work(uint64_t k) {
  for (uint64_t at = k;; at += workers) {
    Slot& s = ring[at % kRing];
    AwaitState(s, kAsked, worker_asleep[k], kWorkerSpinNs, k == 0);
    Prepared p;
    s.ok = !s.cancelled.load(std::memory_order_relaxed) &&
           Prepare(s.dir_fd, s.entry->host_name.c_str(), p);
    s.result = p;
    s.state.store(kDone);
    if (taker_asleep.load()) Wake(s.state);
    if (k == 0) CloseHanded();
  }
}

// The slot worker 0 waits on when it has done all it was asked.
Slot& CloserSlot() { return ring[(tail + (workers - tail % workers) % workers) % kRing]; }

// Waits for the worker to be done with slot s.
void AwaitDone(Slot& s) {
  AwaitState(s, kDone, taker_asleep, kTakerSpinNs, false);
}

// What a slot held, taken out of it.
struct Released {
  const DirEntry* entry;
  uint64_t writes_before;
  bool ok;
  Prepared result;
};

// Frees the oldest slot in use once the worker is done with it.
Released Release() {
  Slot& s = ring[head % kRing];
  AwaitDone(s);
  Released r{s.entry, s.writes_before, s.ok, s.result};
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
  if (workers == 0) {
    cpu_set_t cpus;
    const int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    workers = n >= 3 ? 2 : n == 2 ? 1 : kNoWorkers;
  }
  if (workers == kNoWorkers) return 0;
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
  if (worker_asleep[(tail - 1) % workers].load()) Wake(s.state);
}

void PrepareStart() {
  if (!started && tail != head) {
    started = true;
    // Runs for the rest of the program; it holds nothing that needs an end.
    for (uint64_t k = 0; k < workers; ++k) std::thread(Work, k).detach();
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
    if (WrittenSince(r.writes_before, r.result.dev, r.result.ino) ||
        MonotonicNs() - r.result.read_ns >= kRecentNs) {
      close(r.result.fd);
      return false;
    }
    out = r.result;
    return true;
  }
  return false;
}

bool PrepareClose(int fd) {
  if (!started) return false;
  const uint64_t tail_now = close_tail.load(std::memory_order_relaxed);
  if (tail_now - close_head.load(std::memory_order_acquire) >= kCloseRing) return false;
  close_ring[tail_now % kCloseRing] = fd;
  close_tail.store(tail_now + 1);
  // Asleep, worker 0 waits on the next slot it is to work on.
  if (worker_asleep[0].load()) Wake(CloserSlot().state);
  return true;
}

void PrepareAwaitAll() {
  for (uint64_t i = head; i < tail; ++i) AwaitDone(ring[i % kRing]);
}

void PrepareSettle() {
  const uint64_t end = close_tail.load(std::memory_order_relaxed);
  while (close_head.load(std::memory_order_acquire) != end) {
    if (worker_asleep[0].load()) Wake(CloserSlot().state);
    Pause();
  }
}

void PrepareDrop() {
  PrepareSettle();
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
