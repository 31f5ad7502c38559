// The restore password, checked against the machine's password hash.
#include "platform/machine/password.h"

#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/bios/bios_start.h"
#include "platform/machine/machine.h"
#include "platform/pc.h"
#include "platform/run/repair_hint.h"

const char kShippedRestorePassword[] = "modra lampa";

bool IsRestorePassword(std::string_view typed) {
  if (sodium_init() < 0) return false;
  const MachineConfig* machine = RunningMachine();
  const std::string hash = machine ? machine->password_hash : std::string();
  if (hash.empty()) {
    // No hash configured: the shipped setting, compared in constant time.
    const size_t len = std::strlen(kShippedRestorePassword);
    return typed.size() == len &&
           sodium_memcmp(typed.data(), kShippedRestorePassword, len) == 0;
  }
  return crypto_pwhash_str_verify(hash.c_str(), typed.data(),
                                  typed.size()) == 0;
}

// ---- the lines that tell the password and its change ------------------------

std::string NewMachineLine(const std::filesystem::path& dir, bool default_machine) {
  std::error_code ec;
  std::filesystem::path shown = std::filesystem::absolute(dir, ec);
  if (ec) shown = dir;
  shown = shown.lexically_normal();
  const std::string command =
      default_machine ? "kvardelo --set-password"
                      : "kvardelo --machine " + ShellQuoteWord(shown.string()) + " --set-password";
  // The one place where a password is shown: the shipped one, of a
  // machine that was just made and stores only its hash.
  return "created a new demo machine in " + shown.string() +
         "; its restore password is \"" + kShippedRestorePassword +
         "\" (change it with: " + command + ")";
}

std::string PasswordChangedLine(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path shown = std::filesystem::absolute(dir, ec);
  if (ec) shown = dir;
  return "the restore password of the machine " + shown.lexically_normal().string() +
         " is changed";
}

// ---- reading a new password (--set-password) -------------------------------

// The terminal as it was before its echo was turned off, which the signal
// handler gives back. A handler takes no argument: it finds this in the
// bound PC.
struct PasswordEcho {
  termios saved{};
  std::atomic<bool> off{false};
};

namespace {

void RestoreEcho(PasswordEcho* echo) {
  if (echo && echo->off.exchange(false)) tcsetattr(STDIN_FILENO, TCSAFLUSH, &echo->saved);
}

// A signal while echo is off gives the terminal back before the process
// ends as the signal would end it.
void OnSignalWithEchoOff(int sig) {
  Pc* pc = BoundPc();
  RestoreEcho(pc ? pc->password_echo.get() : nullptr);
  signal(sig, SIG_DFL);
  raise(sig);
}

bool ReadLineFromStdin(std::string& line) {
  line.clear();
  char c;
  bool any = false;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

bool ReadWithoutEcho(const char* prompt, std::string& line) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  PasswordEcho& echo = PartOf(&Pc::password_echo);
  if (tcgetattr(STDIN_FILENO, &echo.saved) != 0) return false;
  termios quiet = echo.saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  struct sigaction sa = {}, old_int, old_term, old_hup;
  sa.sa_handler = OnSignalWithEchoOff;
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  sigaction(SIGHUP, &sa, &old_hup);
  echo.off = true;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  bool ok = ReadLineFromStdin(line);
  RestoreEcho(&echo);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  return ok;
}

}  // namespace

void WipeSecret(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

bool ReadNewPassword(std::string& password, std::string& error) {
  password.clear();
  if (isatty(STDIN_FILENO)) {
    std::string again;
    if (!ReadWithoutEcho("New restore password: ", password) ||
        !ReadWithoutEcho("Type it again: ", again)) {
      WipeSecret(password);
      error = "no password was typed";
      return false;
    }
    const bool same = password == again;
    WipeSecret(again);
    if (!same) {
      WipeSecret(password);
      error = "the two passwords differ; nothing was changed";
      return false;
    }
  } else if (!ReadLineFromStdin(password)) {
    error = "no password on standard input";
    return false;
  }
  if (password.empty()) {
    error = "the password is empty; nothing was changed";
    return false;
  }
  // The entry field of the program takes at most 255 characters.
  if (password.size() > 255) {
    WipeSecret(password);
    error = "the password is longer than 255 characters; nothing was changed";
    return false;
  }
  // The program reads the password as typed on the PC keyboard; a
  // character it cannot receive would make the password untypable.
  for (char typed : password) {
    const auto c = static_cast<unsigned char>(typed);
    if (c < 0x20 || c > 0x7E) {
      WipeSecret(password);
      error = "the password may hold only printable ASCII characters; "
              "nothing was changed";
      return false;
    }
  }
  return true;
}
