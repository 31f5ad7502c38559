// The headless console: keys from the key script, screens to files, the
// last screen's text to standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console/backend.h"
#include "platform/console/keyscript.h"
#include "platform/run/clock.h"
#include "platform/run/end.h"
#include "platform/run/host_io.h"
#include "platform/run/options.h"

namespace {

namespace fs = std::filesystem;

// An output that cannot be written is a host error, reported when it
// happens: exit code 64.
[[noreturn]] void OutputFailed(const std::string& text) {
  WriteHostLine(text);
  EndProgram(64);
}

// Writes all bytes to an open output file; false with the reason.
bool WriteAllTo(int fd, const std::string& bytes, std::string& reason) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = n < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteWholeFile(const fs::path& path, const std::string& bytes,
                    std::string& reason) {
  const int fd = OpenOutputFile(path);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  const bool written = WriteAllTo(fd, bytes, reason);
  if (close(fd) != 0 && written) {
    reason = std::strerror(errno);
    return false;
  }
  return written;
}

// An output file opened (created or emptied) at the start of the run and
// written at its end, so that one that cannot be made is refused before
// the program has done anything.
struct EarlyOutput {
  fs::path path;
  int fd = -1;

  EarlyOutput() = default;
  EarlyOutput(const EarlyOutput&) = delete;
  EarlyOutput& operator=(const EarlyOutput&) = delete;
  ~EarlyOutput() {
    if (fd >= 0) close(fd);
  }
  bool Open(const fs::path& file, std::string& reason) {
    path = file;
    fd = OpenOutputFile(file);
    if (fd < 0) reason = std::strerror(errno);
    return fd >= 0;
  }
  // Writes bytes and closes; false with the reason.
  bool Write(const std::string& bytes, std::string& reason) {
    if (fd < 0) {
      reason = "not open";
      return false;
    }
    const bool written = WriteAllTo(fd, bytes, reason);
    const int closed = close(fd);
    fd = -1;
    if (closed != 0 && written) {
      reason = std::strerror(errno);
      return false;
    }
    return written;
  }
};

class HeadlessBackend : public ConsoleBackend {
 public:
  HeadlessBackend(KeyScript script, std::unique_ptr<EarlyOutput> screen_file,
                  std::optional<fs::path> screens_dir,
                  std::unique_ptr<EarlyOutput> final_dump, bool text_to_stdout)
      : screen_file_(std::move(screen_file)),
        screens_dir_(std::move(screens_dir)),
        final_dump_(std::move(final_dump)),
        text_to_stdout_(text_to_stdout) {
    // Keys count from the console's start on the monotonic machine time,
    // which setting the DOS date or time does not move.
    source_ = ScriptKeySource(std::move(script), MachineElapsedMs(),
                              ChangeMedium);
  }

  void PollKeys(std::vector<TypedKey>& out) override {
    if (std::optional<TypedKey> k = source_.Type(MachineElapsedMs()))
      out.push_back(*k);
  }

  KeyWait WaitForKey(int64_t timeout_ms) override {
    std::optional<int64_t> at = source_.NextKeyMs();
    if (!at) return source_.Exhausted() ? KeyWait::Exhausted : KeyWait::Typed;
    const int64_t now = MachineElapsedMs();
    if (timeout_ms >= 0 && *at - now > timeout_ms) {
      AdvanceClock(timeout_ms);
      return KeyWait::TimedOut;
    }
    // The wait lasts as long as the key takes to come.
    AdvanceClock(*at - now);
    return KeyWait::Typed;
  }

  bool KeysExhausted() override { return source_.Exhausted(); }
  void KeyTaken() override { source_.Taken(MachineElapsedMs()); }

  void WaitingForKey(const ScreenView& screen) override {
    if (!screens_dir_) return;
    char name[32];
    std::snprintf(name, sizeof name, "%04d.txt", ++dumps_);
    const fs::path path = *screens_dir_ / name;
    std::string reason;
    if (!WriteWholeFile(path, FormatScreenDump(screen), reason))
      OutputFailed("cannot write the screen dump " + path.string() + ": " + reason);
  }

  void Finish(const ScreenView& screen) override {
    // Every output is tried; the first failure is reported after them.
    std::string failure, reason;
    const std::string dump = FormatScreenDump(screen);
    if (screen_file_ && !screen_file_->Write(dump, reason))
      failure = "cannot write the screen " + screen_file_->path.string() + ": " + reason;
    if (final_dump_ && !final_dump_->Write(dump, reason) && failure.empty())
      failure = "cannot write the screen dump " + final_dump_->path.string() + ": " + reason;
    // With the events on standard output the text rows stay off it.
    if (text_to_stdout_) {
      const std::string text = ScreenTextRows(screen);
      std::fwrite(text.data(), 1, text.size(), stdout);
      if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && failure.empty())
        failure = std::string("cannot write to standard output: ") + std::strerror(errno);
    }
    if (!failure.empty()) OutputFailed(failure);
  }

 private:
  ScriptKeySource source_;
  std::unique_ptr<EarlyOutput> screen_file_;
  std::optional<fs::path> screens_dir_;
  std::unique_ptr<EarlyOutput> final_dump_;
  bool text_to_stdout_;
  int dumps_ = 0;
};

bool ReadScriptText(const HostOptions& options, std::string& text,
                    std::string& error) {
  if (options.keys_text) {
    text = *options.keys_text;
    return true;
  }
  if (!options.keys_file) return true;  // no keys at all
  const bool from_stdin = *options.keys_file == "-";
  std::string why;
  const bool ok = from_stdin
      ? ReadBoundedFd(STDIN_FILENO, kMaxKeyScriptBytes, text, why)
      : ReadBoundedFile(*options.keys_file, kMaxKeyScriptBytes, false, text, why);
  if (!ok) error = "cannot read the key script " + *options.keys_file + ": " + why;
  return ok;
}

}  // namespace

std::unique_ptr<ConsoleBackend> MakeHeadlessBackend(const HostOptions& options,
                                                    std::string& error) {
  std::string text;
  if (!ReadScriptText(options, text, error)) return nullptr;
  KeyScript script;
  if (!ParseKeyScript(text, script, error)) return nullptr;
  std::string reason;
  std::unique_ptr<EarlyOutput> screen_file, final_dump;
  if (options.screen_file) {
    screen_file = std::make_unique<EarlyOutput>();
    if (!screen_file->Open(*options.screen_file, reason)) {
      error = "cannot write the screen " + options.screen_file->string() + ": " + reason;
      return nullptr;
    }
  }
  if (options.screens_dir) {
    std::error_code ec;
    fs::create_directories(*options.screens_dir, ec);
    std::error_code is_ec;
    if (!fs::is_directory(*options.screens_dir, is_ec)) {
      error = "cannot make the screens folder " + options.screens_dir->string() + ": " +
              (ec ? ec.message() : std::string("not a folder"));
      return nullptr;
    }
    // The last dump's file stands for the folder: it takes files.
    final_dump = std::make_unique<EarlyOutput>();
    const fs::path final_path = *options.screens_dir / "final.txt";
    if (!final_dump->Open(final_path, reason)) {
      error = "cannot write the screen dump " + final_path.string() + ": " + reason;
      return nullptr;
    }
  }
  const bool text_to_stdout = !(options.events_file && *options.events_file == "-");
  return std::make_unique<HeadlessBackend>(std::move(script), std::move(screen_file),
                                           options.screens_dir, std::move(final_dump),
                                           text_to_stdout);
}
