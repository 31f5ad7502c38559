// The terminal console: the 80x25 screen drawn with ncurses at the
// terminal's top-left corner, the keys read raw from the terminal and
// decoded into DOS key codes.
//
// Drawing happens on a thread of its own. Present only hands over a copy
// of the screen memory; the drawing thread flushes the cells that differ
// from what it drew last, at most every kFlushIntervalMs and at once when
// asked to (before a blocking key wait, a halt, the end). So the program
// never waits for a slow terminal, output of thousands of lines costs a
// few flushes, and a picture followed by a Delay shows during the delay.
// Only the drawing thread calls ncurses between start and end.
//
// Keys: the terminal is in raw mode, so Ctrl+C arrives as byte 3. With
// break handling on it ends the program in order with exit code 130 (as a
// Ctrl+C ends a Unix program); with it off, it is the key 3, as a PC gives
// it to a program that has switched break checking off.
//
// The bytes are read on a thread of their own, so that the escape key
// Ctrl+] (byte 0x1D, never given to the program) is seen at any moment.
// The reading thread only asks for the end: the main thread ends the run
// in order at its next safe point (it looks at the keys, reads the clock,
// writes a line). SIGTERM, SIGHUP, SIGQUIT and SIGINT (with break handling
// on) ask for the end the same way, through a pipe that wakes the reading
// thread. Only a main thread that takes no end for kEndGraceMs (stuck in
// a host call) is ended from the reading thread at once, the terminal
// given back as after a signal. Bytes that arrive while the terminal is
// too small to show the screen are dropped: the user cannot see what they
// would answer.
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/backend.h"
#include "platform/console/terminal_keys.h"
#include "platform/pc.h"
#include "platform/run/clock.h"
#include "platform/run/end.h"
#include "platform/run/options.h"
#include "platform/run/repair_hint.h"

namespace {

constexpr int64_t kFlushIntervalMs = 20;
// PollKeys is called on every clock reading; the terminal is asked for
// bytes at most this often.
constexpr int64_t kInputPollIntervalUs = 1000;
constexpr int kBreakExitCode = 130;
constexpr int kHaltedExitCode = 66;
constexpr int kEscapeExitCode = 68;
constexpr char kEscapeByte = 0x1D;  // Ctrl+]
constexpr int64_t kEndGraceMs = 1000;
constexpr const char* kHaltHint =
    "The machine is halted. Press Ctrl+] to leave.";

int64_t HostUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
int64_t HostMs() { return HostUs() / 1000; }

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// ---- what a signal handler needs to give the terminal back ------------------
// Only plain data, set before the handlers are installed and read with
// async-signal-safe calls.
struct Emergency {
  int tty_fd = -1;
  termios saved{};
  char reset[256] = {};  // the terminal's exit sequences
  size_t reset_len = 0;
  int saved_stderr = -1;    // the real standard error while it is captured
  int captured_stderr = -1; // where standard error goes meanwhile
  // The last drawn screen's text rows, double-buffered: the drawing thread
  // fills the one not published, then publishes it.
  char text[2][8192] = {};
  size_t text_len[2] = {};
  std::atomic<int> text_index{-1};
  bool alternate_screen = false;
  // Where the screen stays on the terminal (no alternate screen): to the
  // start of the row below the 80x25 screen, the rest of the terminal
  // (the halt hint) cleared.
  char below[64] = {};
  size_t below_len = 0;
};

}  // namespace

// What the terminal's signal handlers use. A handler takes no argument: it
// finds this in the bound PC.
struct TerminalSignals {
  Emergency emergency;
  std::atomic<bool> armed{false};
  int winch_pipe[2] = {-1, -1};
  // Written by the handler of a signal that asks for an orderly end: one
  // byte, the signal's number.
  int end_pipe[2] = {-1, -1};
};

namespace {

// The bound PC's, or nullptr; two pointer reads, safe in a handler.
TerminalSignals* SignalsOfBoundPc() {
  Pc* pc = BoundPc();
  return pc ? pc->terminal_signals.get() : nullptr;
}

void ReplayCapturedStderr(int captured, int to_fd) {
  if (lseek(captured, 0, SEEK_SET) != 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(captured, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    WriteAll(to_fd, buf, static_cast<size_t>(n));
  }
}

void RestoreInEmergency(TerminalSignals* t) {
  if (!t || !t->armed.exchange(false)) return;
  Emergency& e = t->emergency;
  WriteAll(e.tty_fd, e.reset, e.reset_len);
  if (!e.alternate_screen) WriteAll(e.tty_fd, e.below, e.below_len);
  tcsetattr(e.tty_fd, TCSANOW, &e.saved);
  const int i = e.text_index.load();
  if (e.alternate_screen && i >= 0) WriteAll(STDOUT_FILENO, e.text[i], e.text_len[i]);
  if (e.saved_stderr >= 0) {
    dup2(e.saved_stderr, STDERR_FILENO);
    ReplayCapturedStderr(e.captured_stderr, STDERR_FILENO);
  }
}

// A crash and every other signal that ends a process: the terminal is
// given back, then the signal ends the process as it would.
void OnEndSignal(int sig) {
  const int saved_errno = errno;
  RestoreInEmergency(SignalsOfBoundPc());
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved_errno;
}

// SIGTERM, SIGHUP, SIGQUIT (and SIGINT while break handling is on): the
// signal is noted for the main thread's next safe point, and the reading
// thread woken to wake the main thread's waits.
void OnOrderedEndSignal(int sig) {
  const int saved_errno = errno;
  NotePendingSignal(sig);
  if (TerminalSignals* t = SignalsOfBoundPc()) {
    const char b = static_cast<char>(sig);
    ssize_t ignored = write(t->end_pipe[1], &b, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

bool EndsInOrder(int sig) {
  return sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT || sig == SIGINT;
}

void OnWinch(int) {
  const int saved_errno = errno;
  if (TerminalSignals* t = SignalsOfBoundPc()) {
    const char b = 'w';
    ssize_t ignored = write(t->winch_pipe[1], &b, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

struct SavedSignal {
  int sig;
  struct sigaction old;
  bool installed = false;
};

void Install(SavedSignal& s, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction old {};
  if (sigaction(s.sig, &sa, &old) != 0) return;
  if (!s.installed) s.old = old;
  s.installed = true;
}

void Restore(SavedSignal& s) {
  if (s.installed) sigaction(s.sig, &s.old, nullptr);
  s.installed = false;
}

bool IgnoredAtStart(int sig) {
  struct sigaction old {};
  return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

void DrainPipe(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

bool MakePipe(int p[2]) {
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    p[0] = p[1] = -1;
    return false;
  }
  return true;
}

void ClosePipe(int p[2]) {
  for (int i = 0; i < 2; ++i)
    if (p[i] >= 0) close(p[i]);
  p[0] = p[1] = -1;
}

// A terminfo string as bytes to write: its padding ("$<5>", a delay that
// tputs would make) taken out.
std::string WithoutPadding(const char* cap) {
  std::string out;
  for (const char* p = cap; *p; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      if (const char* end = std::strchr(p, '>')) {
        p = end;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

bool LocaleIsUtf8() {
  const char* cs = nl_langinfo(CODESET);
  return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

// DOS colour number to curses colour number.
constexpr short kCursesColor[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,
                                   COLOR_CYAN,  COLOR_RED,     COLOR_MAGENTA,
                                   COLOR_YELLOW, COLOR_WHITE};

enum class ColorMode { Sixteen, EightBold, Mono };

short EightColorPair(int fg, int bg) {
  const int k = bg * 8 + fg;
  return static_cast<short>(k == 7 ? 0 : k == 0 ? 7 : k);
}

class TerminalBackend : public ConsoleBackend {
 public:
  explicit TerminalBackend(EndRequest& end)
      : end_(end), handlers_(&PartOf(&Pc::terminal_signals)) {}
  ~TerminalBackend() override { Shutdown(false, nullptr); }

  bool Start(std::string& error);
  void SetRepairHint(std::string hint) { repair_hint_ = std::move(hint); }

  void ScreenChanged() override { changed_ = true; }
  void Present(const ScreenView& screen) override;
  void PollKeys(std::vector<TypedKey>& out) override;
  KeyWait WaitForKey(int64_t timeout_ms) override;
  bool KeysExhausted() override { return input_closed_ && keys_.empty(); }
  void Bell() override;
  void SetBreakHandling(bool on) override;
  void Finish(const ScreenView& screen) override { Shutdown(true, &screen); }
  void WaitHalted(const ScreenView& screen) override;
  void IdleFor(int64_t ms) override;

 private:
  // Main thread.
  void Post(const ScreenView& screen);
  void FlushNow(bool wait);
  void ReadInput(int64_t timeout_ms);
  void TakeDecoded();
  [[noreturn]] void EndForEscape();
  void Shutdown(bool print_text, const ScreenView* screen);

  // Reading thread.
  void ReadLoop();
  void EndAtOnce(int sig);

  // Drawing thread.
  void DrawLoop();
  void Draw(const uint8_t* cells, int col, int row, bool resized, int bells);
  void DrawCells(const uint8_t* cells);
  void ShowTooSmall();
  void ShowHaltHint();
  void PublishText(const uint8_t* cells, int col, int row);
  void MakeCell(uint8_t ch, uint8_t attr, cchar_t& out) const;

  // The run's end request, which the reading thread uses, and what the
  // signal handlers use.
  EndRequest& end_;
  TerminalSignals* handlers_;
  // The terminal.
  int in_fd_ = -1, out_fd_ = -1;
  int tty_fd_ = -1;  // opened /dev/tty, when standard input/output are not it
  std::FILE* in_file_ = nullptr;
  std::FILE* out_file_ = nullptr;
  SCREEN* screen_ = nullptr;
  termios saved_termios_{};
  std::string saved_locale_;
  std::vector<SavedSignal> signals_;
  bool started_ = false;
  bool finished_ = false;

  // Keys (main thread).
  TerminalKeyDecoder decoder_;
  std::vector<TypedKey> decoded_;
  std::vector<TypedKey> keys_;
  int64_t last_input_poll_us_ = -kInputPollIntervalUs;
  bool input_closed_ = false;
  bool break_on_ = true;
  bool sigint_ignored_at_start_ = false;

  // What the main thread posted last.
  bool changed_ = true;
  uint8_t posted_cells_[kScreenBytes] = {};
  int posted_col_ = 0, posted_row_ = 0;

  // Shared between the threads, under mu_.
  std::mutex mu_;
  std::condition_variable drawn_cv_;
  uint8_t shared_cells_[kScreenBytes] = {};
  int shared_col_ = 1, shared_row_ = 1;
  uint64_t posted_gen_ = 0, drawn_gen_ = 0;
  int bells_ = 0;
  bool force_ = false;
  bool stop_ = false;
  bool drawer_knows_ = false;  // the drawing thread has seen the pending post
  int wake_pipe_[2] = {-1, -1};
  bool drawer_done_ = false;
  std::thread drawer_;

  // Shared between the main and the reading thread, under in_mu_.
  std::mutex in_mu_;
  std::condition_variable in_cv_;
  std::string in_bytes_;         // read, not yet taken by the main thread
  bool in_closed_ = false;       // the terminal is gone
  bool escape_ = false;          // Ctrl+] was pressed
  bool end_asked_ = false;       // a signal asks for the end
  bool reader_stop_ = false;
  int reader_wake_[2] = {-1, -1};
  std::thread reader_;
  // Read by all threads.
  std::atomic<bool> halted_{false};
  std::atomic<bool> too_small_now_{false};
  std::atomic<bool> ending_{false};  // a thread is ending the run

  // Drawing thread only.
  ColorMode color_mode_ = ColorMode::Mono;
  wchar_t glyph_[256] = {};
  uint8_t drawn_cells_[kScreenBytes] = {};
  bool drawn_valid_ = false;
  bool too_small_ = false;
  bool hint_row_shown_ = false;
  std::string repair_hint_;  // how to repair, after the halt hint
  bool hint_title_shown_ = false;
  std::string text_scratch_;
};

bool TerminalBackend::Start(std::string& error) {
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    in_fd_ = STDIN_FILENO;
    out_fd_ = STDOUT_FILENO;
    in_file_ = stdin;
    out_file_ = stdout;
  } else {
    tty_fd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty_fd_ < 0) {
      error = "the terminal console needs a terminal (use --console headless)";
      return false;
    }
    in_fd_ = out_fd_ = tty_fd_;
    in_file_ = fdopen(dup(tty_fd_), "r");
    out_file_ = fdopen(dup(tty_fd_), "w");
    if (!in_file_ || !out_file_) {
      error = std::string("cannot open the terminal: ") + std::strerror(errno);
      return false;
    }
  }
  if (tcgetattr(in_fd_, &saved_termios_) != 0) {
    error = std::string("cannot read the terminal's settings: ") + std::strerror(errno);
    return false;
  }

  // The screen's characters are Unicode: the terminal is spoken to in
  // UTF-8, the user's locale when it is one, else C.UTF-8.
  if (const char* cur = std::setlocale(LC_CTYPE, nullptr)) saved_locale_ = cur;
  std::setlocale(LC_CTYPE, "");
  if (!LocaleIsUtf8()) std::setlocale(LC_CTYPE, "C.UTF-8");
  const bool utf8 = LocaleIsUtf8();
  for (int c = 0; c < 256; ++c) {
    const char32_t cp = Cp437ToUnicode(static_cast<uint8_t>(c));
    wchar_t wc = static_cast<wchar_t>(cp);
    // A character the terminal cannot show in one cell would shift the row.
    if (cp >= 0x80 && (!utf8 || wcwidth(wc) != 1)) wc = L'?';
    glyph_[c] = wc;
  }

  if (!MakePipe(wake_pipe_) || !MakePipe(handlers_->winch_pipe) || !MakePipe(reader_wake_) ||
      !MakePipe(handlers_->end_pipe)) {
    error = std::string("cannot start the terminal console: ") + std::strerror(errno);
    return false;
  }
  // Installed before ncurses starts, so that it installs none of its own.
  // Every signal whose default action ends the process is caught, so that
  // none leaves the terminal raw with its cursor mid-screen.
  for (int sig : {SIGWINCH, SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGTSTP, SIGABRT,
                  SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGUSR1,
                  SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU,
                  SIGIO, SIGPWR, SIGSTKFLT})
    signals_.push_back(SavedSignal{sig, {}, false});
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    signals_.push_back(SavedSignal{sig, {}, false});
  sigint_ignored_at_start_ = IgnoredAtStart(SIGINT);
  for (SavedSignal& s : signals_) {
    struct sigaction cur {};
    sigaction(s.sig, nullptr, &cur);
    const bool default_action = !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_DFL;
    if (s.sig == SIGWINCH) {
      Install(s, OnWinch);
    } else if (s.sig == SIGTSTP) {
      Install(s, SIG_IGN);  // Ctrl+Z is a key; a stop from elsewhere waits
    } else if (s.sig == SIGABRT || s.sig == SIGSEGV || s.sig == SIGBUS ||
               s.sig == SIGFPE || s.sig == SIGILL || s.sig == SIGTRAP ||
               s.sig == SIGSYS) {
      // A crash leaves no terminal in raw mode behind; a handler that is
      // already there (a sanitizer's) stays.
      if (default_action) Install(s, OnEndSignal);
    } else if (default_action) {
      // An ignored one (nohup) stays ignored, a handler already there
      // (a sanitizer's, a library's) stays too.
      Install(s, EndsInOrder(s.sig) ? OnOrderedEndSignal : OnEndSignal);
    }
  }

  screen_ = newterm(nullptr, out_file_, in_file_);
  if (!screen_) {
    const char* term = std::getenv("TERM");
    error = std::string("cannot use the terminal (TERM=") + (term ? term : "") +
            "); run with --console headless";
    return false;
  }
  set_term(screen_);
  started_ = true;
  // The screen is drawn by cursor addressing: a terminal without it (such
  // as TERM=dumb) would show nothing.
  const char* cup = tigetstr("cup");
  if (!cup || cup == reinterpret_cast<char*>(-1) || !*cup) {
    const char* term = std::getenv("TERM");
    error = std::string("the terminal (TERM=") + (term ? term : "") +
            ") cannot place the cursor; run with --console headless";
    return false;
  }
  raw();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, FALSE);  // the keys are decoded here, from raw bytes
  meta(stdscr, TRUE);
  idlok(stdscr, TRUE);    // let ncurses scroll the terminal for scrolled rows
  // Raw bytes for the decoder: Enter as 13, Ctrl+C/Z/\ and XON/XOFF as keys.
  termios t{};
  if (tcgetattr(in_fd_, &t) == 0) {
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(in_fd_, TCSANOW, &t);
    def_prog_mode();
  }

  if (has_colors() && start_color() == OK) {
    if (COLORS >= 16 && COLOR_PAIRS >= 1 + 8 * 16) {
      color_mode_ = ColorMode::Sixteen;
      for (int bg = 0; bg < 8; ++bg)
        for (int fg = 0; fg < 16; ++fg)
          init_pair(static_cast<short>(1 + bg * 16 + fg),
                    static_cast<short>(kCursesColor[fg & 7] + (fg & 8)),
                    kCursesColor[bg]);
    } else if (COLOR_PAIRS >= 8 * 8 &&
               assume_default_colors(COLOR_WHITE, COLOR_BLACK) == OK) {
      // The 64 pairs of an 8-colour terminal (screen, linux) include pair
      // 0: it is made light grey on black, and black on black takes the
      // number that light grey on black would have had.
      color_mode_ = ColorMode::EightBold;
      for (int bg = 0; bg < 8; ++bg)
        for (int fg = 0; fg < 8; ++fg)
          if (const short pair = EightColorPair(fg, bg); pair != 0)
            init_pair(pair, kCursesColor[fg], kCursesColor[bg]);
    }
  }
  erase();

  Emergency& e = handlers_->emergency;
  e.tty_fd = in_fd_;
  e.saved = saved_termios_;
  e.reset_len = 0;
  const char* rmcup = tigetstr("rmcup");
  e.alternate_screen = rmcup && rmcup != reinterpret_cast<char*>(-1) && *rmcup;
  for (const char* cap : {"sgr0", "cnorm", "rmcup"}) {
    const char* s = tigetstr(cap);
    if (!s || s == reinterpret_cast<char*>(-1)) continue;
    const std::string bytes = WithoutPadding(s);
    if (e.reset_len + bytes.size() >= sizeof e.reset) break;
    std::memcpy(e.reset + e.reset_len, bytes.data(), bytes.size());
    e.reset_len += bytes.size();
  }
  e.below_len = 0;
  if (const char* to = tiparm(cup, kScreenRows - 1, 0)) {
    std::string seq = WithoutPadding(to) + "\r\n";
    if (const char* ed = tigetstr("ed"); ed && ed != reinterpret_cast<char*>(-1))
      seq += WithoutPadding(ed);
    if (seq.size() < sizeof e.below) {
      std::memcpy(e.below, seq.data(), seq.size());
      e.below_len = seq.size();
    }
  }
  e.text_index = -1;

  // While the screen is the program's, lines on standard error (a runtime
  // error's report) are kept and shown after it is given back.
  e.saved_stderr = e.captured_stderr = -1;
  if (isatty(STDERR_FILENO)) {
    const int cap = memfd_create("kvardelo-stderr", MFD_CLOEXEC);
    const int saved = cap >= 0 ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
    if (cap >= 0 && saved >= 0 && dup2(cap, STDERR_FILENO) >= 0) {
      e.saved_stderr = saved;
      e.captured_stderr = cap;
    } else {
      if (cap >= 0) close(cap);
      if (saved >= 0) close(saved);
    }
  }
  handlers_->armed = true;

  drawer_ = std::thread([this] { DrawLoop(); });
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

// ---- screen (main thread) ----------------------------------------------------

void TerminalBackend::Present(const ScreenView& s) {
  // Writes through a screen-memory pointer taken earlier are not announced
  // again, so the memory itself is compared as well.
  if (!changed_ && s.cursor_col == posted_col_ && s.cursor_row == posted_row_ &&
      std::memcmp(s.cells, posted_cells_, kScreenBytes) == 0)
    return;
  changed_ = false;
  Post(s);
}

void TerminalBackend::Post(const ScreenView& s) {
  std::memcpy(posted_cells_, s.cells, kScreenBytes);
  posted_col_ = s.cursor_col;
  posted_row_ = s.cursor_row;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::memcpy(shared_cells_, s.cells, kScreenBytes);
    shared_col_ = s.cursor_col;
    shared_row_ = s.cursor_row;
    ++posted_gen_;
    if (!drawer_knows_) {
      drawer_knows_ = true;
      wake = true;
    }
  }
  if (wake) {
    const char b = 'p';
    ssize_t ignored = write(wake_pipe_[1], &b, 1);
    (void)ignored;
  }
}

void TerminalBackend::FlushNow(bool wait) {
  if (!drawer_.joinable()) return;
  std::unique_lock<std::mutex> lock(mu_);
  force_ = true;
  const uint64_t target = posted_gen_;
  const char b = 'f';
  ssize_t ignored = write(wake_pipe_[1], &b, 1);
  (void)ignored;
  if (wait) drawn_cv_.wait(lock, [&] { return drawn_gen_ >= target || stop_; });
}

void TerminalBackend::Bell() {
  if (!drawer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++bells_;
  }
  const char b = 'b';
  ssize_t ignored = write(wake_pipe_[1], &b, 1);
  (void)ignored;
}

// ---- keys (main thread) --------------------------------------------------------

void TerminalBackend::ReadInput(int64_t timeout_ms) {
  if (input_closed_) return;
  std::string bytes;
  bool escape, closed;
  {
    std::unique_lock<std::mutex> lock(in_mu_);
    auto ready = [&] {
      return !in_bytes_.empty() || in_closed_ || escape_ || end_asked_;
    };
    if (timeout_ms < 0)
      in_cv_.wait(lock, ready);
    else if (timeout_ms > 0)
      in_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    bytes.swap(in_bytes_);
    escape = escape_;
    closed = in_closed_;
  }
  if (escape) EndForEscape();
  HandlePendingSignal();  // a signal that asks for the end
  if (!bytes.empty()) decoder_.Feed(bytes, HostMs());
  if (closed) input_closed_ = true;
  decoder_.Tick(HostMs());
  TakeDecoded();
}

void TerminalBackend::EndForEscape() {
  EndProgram(halted_ ? kHaltedExitCode : kEscapeExitCode);
}

void TerminalBackend::TakeDecoded() {
  decoded_.clear();
  decoder_.TakeKeys(decoded_);
  for (const TypedKey& k : decoded_) {
    if (break_on_ && !k.two_part && k.code == dos_key::kCtrlC) EndProgram(kBreakExitCode);
    keys_.push_back(k);
  }
}

void TerminalBackend::PollKeys(std::vector<TypedKey>& out) {
  const int64_t now = HostUs();
  if (now - last_input_poll_us_ >= kInputPollIntervalUs) {
    last_input_poll_us_ = now;
    ReadInput(0);
  }
  out.insert(out.end(), keys_.begin(), keys_.end());
  keys_.clear();
}

KeyWait TerminalBackend::WaitForKey(int64_t timeout_ms) {
  FlushNow(false);  // the screen is drawn while the user is waited for
  const int64_t start = HostMs();
  KeyWait result = KeyWait::Typed;
  ReadInput(0);
  for (;;) {
    if (!keys_.empty()) break;
    if (input_closed_) {
      result = KeyWait::Exhausted;
      break;
    }
    const int64_t now = HostMs();
    int64_t wait = -1;
    if (timeout_ms >= 0) {
      wait = timeout_ms - (now - start);
      if (wait <= 0) {
        result = KeyWait::TimedOut;
        break;
      }
    }
    if (std::optional<int64_t> d = decoder_.DeadlineMs()) {
      const int64_t until = std::max<int64_t>(0, *d - now);
      wait = wait < 0 ? until : std::min(wait, until);
    }
    ReadInput(wait);
  }
  last_input_poll_us_ = HostUs();
  // A virtual clock moves by as long as the wait took.
  if (CurrentClockKind() == ClockKind::Virtual) AdvanceClock(HostMs() - start);
  return result;
}

void TerminalBackend::SetBreakHandling(bool on) {
  break_on_ = on;
  // A SIGINT sent from elsewhere follows the same rule as Ctrl+C.
  if (sigint_ignored_at_start_) return;
  for (SavedSignal& s : signals_)
    if (s.sig == SIGINT) Install(s, on ? OnOrderedEndSignal : SIG_IGN);
}

void TerminalBackend::IdleFor(int64_t ms) {
  // Returns at the deadline or when bytes come, whichever is first.
  if (ms > 0) ReadInput(ms);
}

void TerminalBackend::WaitHalted(const ScreenView& screen) {
  // The halted PC: its last screen stays, Ctrl+C and every other key do
  // nothing, and no processor time is used until the escape key, the
  // terminal going away, or a signal that asks for the end. How to leave
  // is shown below the screen or in the title.
  break_on_ = false;
  for (SavedSignal& s : signals_)
    if (s.sig == SIGINT) Install(s, SIG_IGN);
  halted_ = true;
  Present(screen);
  {
    std::lock_guard<std::mutex> lock(mu_);
    force_ = true;  // the hint is drawn even when the screen is as it was
  }
  FlushNow(true);
  std::unique_lock<std::mutex> lock(in_mu_);
  in_bytes_.clear();
  in_cv_.wait(lock, [&] { return escape_ || in_closed_ || end_asked_; });
  // The finishing steps go on: with exit code 66, or that of the signal.
}

// ---- the reading thread ---------------------------------------------------------

void TerminalBackend::ReadLoop() {
  // Since when an end asked for (the escape key, a signal) waits for the
  // main thread to take it; -1: none waits.
  int64_t asked_ms = -1;
  int asked_signal = 0;
  bool reading = true;  // the terminal is there
  for (;;) {
    int timeout = -1;
    if (asked_ms >= 0) {
      if (end_.finishing) {
        asked_ms = -1;  // taken: the run ends in order
      } else {
        const int64_t left = kEndGraceMs - (HostMs() - asked_ms);
        if (left <= 0) {
          EndAtOnce(asked_signal);
          return;  // the main thread ends the run after all
        }
        timeout = static_cast<int>(std::min<int64_t>(left, 50));
      }
    }
    pollfd p[3] = {{reader_wake_[0], POLLIN, 0}, {handlers_->end_pipe[0], POLLIN, 0},
                   {reading ? in_fd_ : -1, POLLIN, 0}};
    if (poll(p, 3, timeout) < 0) continue;  // EINTR: a resize, a signal
    if (p[0].revents) {
      DrainPipe(reader_wake_[0]);
      std::lock_guard<std::mutex> lock(in_mu_);
      if (reader_stop_) return;
    }
    if (p[1].revents) {
      char sig = 0;
      while (read(handlers_->end_pipe[0], &sig, 1) > 0) asked_signal = sig;
      {
        std::lock_guard<std::mutex> lock(in_mu_);
        end_asked_ = true;
      }
      in_cv_.notify_all();
      if (asked_ms < 0) asked_ms = HostMs();
    }
    if (!reading) continue;
    if (p[2].revents & POLLIN) {
      char buf[256];
      const ssize_t n = read(in_fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        const bool escape =
            std::memchr(buf, kEscapeByte, static_cast<size_t>(n)) != nullptr;
        {
          std::lock_guard<std::mutex> lock(in_mu_);
          // Keys typed while the screen cannot be seen answer nothing.
          if (!too_small_now_) in_bytes_.append(buf, static_cast<size_t>(n));
          if (escape) escape_ = true;
        }
        in_cv_.notify_all();
        if (escape) {
          // Taken at the main thread's next safe point, key or not.
          end_.Request(halted_ ? kHaltedExitCode : kEscapeExitCode);
          if (asked_ms < 0) asked_ms = HostMs();
        }
        continue;
      }
    } else if (!(p[2].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      continue;
    }
    // Closed or hung up: the terminal is gone; signals are still heard.
    reading = false;
    {
      std::lock_guard<std::mutex> lock(in_mu_);
      in_closed_ = true;
    }
    in_cv_.notify_all();
  }
}

void TerminalBackend::EndAtOnce(int sig) {
  // The main thread takes no end (a host call that does not return): the
  // run ends here, as a signal would end it, with what is safe from this
  // thread: the terminal given back.
  if (ending_.exchange(true)) return;  // the main thread is ending the run
  {
    std::unique_lock<std::mutex> lock(mu_);
    stop_ = true;
    const char b = 's';
    ssize_t ignored = write(wake_pipe_[1], &b, 1);
    (void)ignored;
    drawn_cv_.wait(lock, [&] { return drawer_done_; });
  }
  RestoreInEmergency(handlers_);
  if (sig != 0) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
  std::_Exit(halted_ ? kHaltedExitCode : kEscapeExitCode);
}

// ---- end -------------------------------------------------------------------------

void TerminalBackend::Shutdown(bool print_text, const ScreenView* screen) {
  if (finished_) return;
  finished_ = true;
  // The reading thread may be ending the process: an end the main thread
  // did not take in time.
  if (ending_.exchange(true)) for (;;) pause();
  if (reader_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(in_mu_);
      reader_stop_ = true;
    }
    in_cv_.notify_all();
    const char b = 's';
    ssize_t ignored = write(reader_wake_[1], &b, 1);
    (void)ignored;
    reader_.join();
  }
  if (drawer_.joinable()) {
    // The last screen is drawn before the end, so that where the terminal
    // keeps what was drawn (no alternate screen) it is the last one.
    if (screen && !too_small_now_) {
      Present(*screen);
      FlushNow(true);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    const char b = 's';
    ssize_t ignored = write(wake_pipe_[1], &b, 1);
    (void)ignored;
    drawer_.join();
  }
  if (hint_title_shown_ && out_fd_ >= 0) {
    static const char kPopTitle[] = "\033[23;0t";
    WriteAll(out_fd_, kPopTitle, sizeof kPopTitle - 1);
  }
  handlers_->armed = false;
  Emergency& e = handlers_->emergency;
  if (started_) {
    endwin();
    // The screen stays where it was drawn; the cursor goes below it.
    if (!e.alternate_screen) WriteAll(out_fd_, e.below, e.below_len);
    delscreen(screen_);
    screen_ = nullptr;
  }
  if (in_fd_ >= 0) tcsetattr(in_fd_, TCSANOW, &saved_termios_);
  for (SavedSignal& s : signals_) Restore(s);
  if (!saved_locale_.empty()) std::setlocale(LC_CTYPE, saved_locale_.c_str());
  ClosePipe(wake_pipe_);
  ClosePipe(handlers_->winch_pipe);
  ClosePipe(reader_wake_);
  ClosePipe(handlers_->end_pipe);
  if (tty_fd_ >= 0) {
    if (in_file_) std::fclose(in_file_);
    if (out_file_) std::fclose(out_file_);
    close(tty_fd_);
    tty_fd_ = -1;
  }
  // Where the terminal switched back from a screen of its own, the last
  // screen's text is written out so that it stays visible; elsewhere the
  // screen as drawn is still there.
  if (print_text && screen && (e.alternate_screen || !started_)) {
    const std::string text = ScreenTextRows(*screen);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
  if (e.saved_stderr >= 0) {
    dup2(e.saved_stderr, STDERR_FILENO);
    close(e.saved_stderr);
    ReplayCapturedStderr(e.captured_stderr, STDERR_FILENO);
    close(e.captured_stderr);
    e.saved_stderr = e.captured_stderr = -1;
  }
}

// ---- the drawing thread ------------------------------------------------------------

void TerminalBackend::DrawLoop() {
  int64_t next_flush_ms = 0;
  bool resized = true;  // the size is not known yet
  uint8_t cells[kScreenBytes];
  for (;;) {
    DrainPipe(wake_pipe_[0]);
    char b;
    while (read(handlers_->winch_pipe[0], &b, 1) > 0) resized = true;

    std::unique_lock<std::mutex> lock(mu_);
    if (stop_) {
      drawer_done_ = true;
      drawn_cv_.notify_all();
      return;
    }
    const bool pending = posted_gen_ != drawn_gen_;
    drawer_knows_ = pending;
    int timeout = -1;
    if (pending || bells_ > 0 || resized || force_) {
      const int64_t now = HostMs();
      if (force_ || resized || bells_ > 0 || now >= next_flush_ms) {
        std::memcpy(cells, shared_cells_, kScreenBytes);
        const int col = shared_col_, row = shared_row_;
        const uint64_t gen = posted_gen_;
        const int bells = bells_;
        bells_ = 0;
        force_ = false;
        lock.unlock();
        Draw(cells, col, row, resized, bells);
        resized = false;
        next_flush_ms = HostMs() + kFlushIntervalMs;
        lock.lock();
        drawn_gen_ = gen;
        drawn_cv_.notify_all();
        continue;
      }
      timeout = static_cast<int>(next_flush_ms - now);
    }
    lock.unlock();
    pollfd p[2] = {{wake_pipe_[0], POLLIN, 0}, {handlers_->winch_pipe[0], POLLIN, 0}};
    poll(p, 2, timeout);
  }
}

void TerminalBackend::MakeCell(uint8_t ch, uint8_t attr, cchar_t& out) const {
  const int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  attr_t a = (attr & 0x80) ? A_BLINK : A_NORMAL;
  short pair = 0;
  switch (color_mode_) {
    case ColorMode::Sixteen:
      pair = static_cast<short>(1 + bg * 16 + fg);
      break;
    case ColorMode::EightBold:
      pair = EightColorPair(fg & 7, bg);
      if (fg & 8) a |= A_BOLD;
      break;
    case ColorMode::Mono:
      if (bg != 0) a |= A_REVERSE;
      if (fg & 8) a |= A_BOLD;
      break;
  }
  const wchar_t wc[2] = {glyph_[ch], L'\0'};
  setcchar(&out, wc, a, pair, nullptr);
}

void TerminalBackend::DrawCells(const uint8_t* cells) {
  cchar_t run[kScreenCols];
  for (int row = 0; row < kScreenRows; ++row) {
    const uint8_t* now = cells + row * kScreenCols * 2;
    const uint8_t* was = drawn_cells_ + row * kScreenCols * 2;
    int col = 0;
    while (col < kScreenCols) {
      if (drawn_valid_ && now[col * 2] == was[col * 2] &&
          now[col * 2 + 1] == was[col * 2 + 1]) {
        ++col;
        continue;
      }
      const int first = col;
      int n = 0;
      while (col < kScreenCols &&
             (!drawn_valid_ || now[col * 2] != was[col * 2] ||
              now[col * 2 + 1] != was[col * 2 + 1])) {
        MakeCell(now[col * 2], now[col * 2 + 1], run[n++]);
        ++col;
      }
      // Written in place: the cursor does not move, so the bottom-right
      // cell can be written too.
      mvwadd_wchnstr(stdscr, row, first, run, n);
    }
  }
  std::memcpy(drawn_cells_, cells, kScreenBytes);
  drawn_valid_ = true;
}

void TerminalBackend::ShowTooSmall() {
  erase();
  attrset(A_NORMAL);
  const std::string lines[] = {
      "KVARDELO needs a terminal of at least 80x25 characters.",
      "This one is " + std::to_string(COLS) + "x" + std::to_string(LINES) +
          ": please make it larger."};
  for (int i = 0; i < 2 && i < LINES; ++i)
    mvaddnstr(i, 0, lines[i].c_str(), COLS);
  move(0, 0);
}

// Text cut into rows of a width.
std::vector<std::string> CutIntoRows(const std::string& text, int width) {
  std::vector<std::string> rows;
  const size_t w = static_cast<size_t>(std::max(width, 1));
  for (size_t at = 0; at < text.size(); at += w) rows.push_back(text.substr(at, w));
  return rows;
}

void TerminalBackend::ShowHaltHint() {
  // How to leave, then how to repair: each on rows of its own where the
  // terminal has enough of them below the screen, else one after the
  // other, cut where the rows end.
  const int below = LINES - kScreenRows;
  if (halted_ && below > 0) {
    std::vector<std::string> rows = CutIntoRows(kHaltHint, COLS);
    for (std::string& r : CutIntoRows(repair_hint_, COLS)) rows.push_back(std::move(r));
    if (static_cast<int>(rows.size()) > below)
      rows = CutIntoRows(std::string(kHaltHint) + " " + repair_hint_, COLS);
    for (int i = 0; i < below; ++i) {
      move(kScreenRows + i, 0);
      clrtoeol();
      if (i >= static_cast<int>(rows.size())) continue;
      attrset(A_REVERSE);
      addnstr(rows[static_cast<size_t>(i)].c_str(), COLS);
      attrset(A_NORMAL);
    }
    hint_row_shown_ = true;
  } else if (hint_row_shown_ && below > 0) {
    move(kScreenRows, 0);
    clrtobot();
    hint_row_shown_ = false;
  }
  if (halted_ && below <= 0 && !hint_title_shown_) {
    // The title, where the terminal keeps one; the old title is saved on
    // the terminal's title stack and taken back at the end.
    const std::string title = std::string("\033[22;0t\033]2;kvardelo: ") +
                              kHaltHint + " " + repair_hint_ + "\a";
    WriteAll(out_fd_, title.data(), title.size());
    hint_title_shown_ = true;
  }
}

void TerminalBackend::Draw(const uint8_t* cells, int col, int row, bool resized,
                           int bells) {
  if (resized) {
    winsize ws{};
    if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
      resize_term(ws.ws_row, ws.ws_col);
    clearok(curscr, TRUE);  // a resized terminal may hold anything
    drawn_valid_ = false;
  }
  const bool small = LINES < kScreenRows || COLS < kScreenCols;
  too_small_now_ = small;
  if (small) {
    if (resized || !too_small_) ShowTooSmall();
    too_small_ = true;
  } else {
    if (too_small_ || resized) {
      erase();
      drawn_valid_ = false;
    }
    too_small_ = false;
    DrawCells(cells);
    ShowHaltHint();
    move(std::clamp(row, 1, kScreenRows) - 1, std::clamp(col, 1, kScreenCols) - 1);
  }
  wnoutrefresh(stdscr);
  doupdate();
  for (int i = 0; i < bells && i < 3; ++i) beep();
  PublishText(cells, col, row);
}

void TerminalBackend::PublishText(const uint8_t* cells, int col, int row) {
  Emergency& e = handlers_->emergency;
  text_scratch_ = ScreenTextRows(ScreenView{cells, col, row, WindowRect{1, 1, 80, 25}});
  const int next = e.text_index.load() == 0 ? 1 : 0;
  const size_t n = std::min(text_scratch_.size(), sizeof e.text[next]);
  std::memcpy(e.text[next], text_scratch_.data(), n);
  e.text_len[next] = n;
  e.text_index.store(next);
}

}  // namespace

std::unique_ptr<ConsoleBackend> MakeTerminalBackend(const HostOptions& options,
                                                    EndRequest& end,
                                                    std::string& error) {
  const char* headless_only = options.keys_file     ? "--keys"
                              : options.screen_file ? "--screen"
                              : options.screens_dir ? "--screens"
                                                    : nullptr;
  if (headless_only) {
    error = std::string(headless_only) +
            " is for a headless run only; add --console headless";
    return nullptr;
  }
  auto backend = std::make_unique<TerminalBackend>(end);
  std::string hint = RepairHint(RepairCommandLine(options.command_words));
  hint[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(hint[0])));
  backend->SetRepairHint(std::move(hint));
  if (!backend->Start(error)) return nullptr;
  return backend;
}
