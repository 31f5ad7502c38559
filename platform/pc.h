// The emulated PC of one run: the one object that owns the platform's state
// (the BIOS disk and CMOS, the clock, the console core, the events, the DOS
// runtime, the images open, what the signal handlers use, and the run's
// host notes and end request). main makes it first and it ends after
// FinishProgram; an in-process test makes a fresh one of its own.
//
// The system's procedures (dos.h, console.h and the rooms' headers) keep
// their names and signatures; they reach the PC they run on through one
// binding, which the PC sets while it lives, as a DOS call reaches the one
// DOS of the machine it runs on. That binding is the only mutable
// program-wide variable of the platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

struct BiosState;
struct ClockState;
struct ConsoleState;
struct EventsState;
struct OpenImages;
struct PasswordEcho;
struct RunNotes;
struct TerminalSignals;
namespace dos {
struct DosRuntime;
}

// A part of the PC, made by the part's own file on its first use in this
// PC (where its type is complete) and ended with the PC.
template <typename T>
using PcPart = std::unique_ptr<T, void (*)(T*)>;

// The end asked for by a signal or by another thread, taken by the main
// thread at its next safe point. Only atomics: a signal handler and the
// terminal's reading thread use it.
struct EndRequest {
  std::atomic<int> signal{0};     // a signal noted, by its number
  std::atomic<int> requested{0};  // an exit code asked for; the first stays
  std::atomic<bool> finishing{false};  // the finishing steps are under way

  // 128 + N for a noted signal N, else the code asked for, else 0.
  int Code() const {
    const int sig = signal.load();
    return sig != 0 ? 128 + sig : requested.load();
  }
  void Request(int exit_code) {
    int none = 0;
    requested.compare_exchange_strong(none, exit_code);
  }
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

class Pc {
 public:
  // A fresh PC, bound from now on; the PC bound before is bound again when
  // this one ends.
  Pc();
  ~Pc();
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  EndRequest end;
  // Writes to any image of the PC (the BIOS disk, a drive), counted so that
  // a FAT volume sees its image changed under it.
  std::atomic<uint64_t> image_writes{0};
  // Declared in the order of their dependence: the DOS runtime (whose
  // drives share the disk's cache) ends first, the notes last.
  PcPart<RunNotes> notes{nullptr, nullptr};
  PcPart<ClockState> clock{nullptr, nullptr};
  PcPart<BiosState> bios{nullptr, nullptr};
  PcPart<OpenImages> images{nullptr, nullptr};
  PcPart<EventsState> events{nullptr, nullptr};
  PcPart<TerminalSignals> terminal_signals{nullptr, nullptr};
  PcPart<PasswordEcho> password_echo{nullptr, nullptr};
  PcPart<ConsoleState> console{nullptr, nullptr};
  PcPart<dos::DosRuntime> dos{nullptr, nullptr};

 private:
  Pc* outer_;
};

namespace pc_binding {
// The one mutable program-wide variable of the platform: the PC that the
// system's procedures run on, set only by Pc's constructor and destructor
// (pc.cpp). Declared here so that reaching the PC is one load; atomic, so
// that a signal handler may read it.
extern std::atomic<Pc*> bound_pc;
// A platform call without a running PC: a fault of the caller, which ends
// the process.
[[noreturn]] void NoRunningPc();
// Makes the part in slot on its first use, out of the callers' way.
template <typename T>
[[gnu::noinline]] T& MakePart(PcPart<T>& part) {
  part = PcPart<T>(new T(), [](T* p) { delete p; });
  return *part;
}
}  // namespace pc_binding

// The PC bound now, or nullptr (a signal handler asks this way).
inline Pc* BoundPc() { return pc_binding::bound_pc.load(std::memory_order_acquire); }
// The PC bound now; a platform call without one is a fault of the caller
// and ends the process.
inline Pc& ThePc() {
  Pc* pc = BoundPc();
  if (!pc) [[unlikely]] pc_binding::NoRunningPc();
  return *pc;
}

// The part of the bound PC in slot, made fresh on its first use there.
template <typename T>
T& PartOf(PcPart<T> Pc::*slot) {
  PcPart<T>& part = ThePc().*slot;
  if (!part) [[unlikely]] return pc_binding::MakePart(part);
  return *part;
}
