// The headless console: keys from the key script, screens to files, the
// last screen's text to standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/backend.h"
#include "platform/keyscript.h"
#include "platform/machine_internal.h"

namespace {

namespace fs = std::filesystem;

// An output that cannot be written is a host error, reported when it
// happens: exit code 64.
[[noreturn]] void OutputFailed(const std::string& text) {
  // EndProgram does not return, so the message has to go out before it.
  WriteHostLine(text);
  EndProgram(64);
}

// True means that write took all the bytes and close reported no error; on false, reason holds the
// cause. write may take fewer bytes than asked: if it takes 1000 of 4000, done becomes 1000 and
// the next call sends the remaining 3000.
bool WriteWholeFile(const fs::path& path, const std::string& bytes,
                    std::string& reason) {
  const int fd = OpenOutputFile(path);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // A signal came before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure too, or the loop could spin without progress; errno says
    // nothing then, hence the fixed text.
    if (n <= 0) {
      reason = n < 0 ? std::strerror(errno) : "nothing written";
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (close(fd) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
}

void ApplyMediumChange(const MediumChange& m) {
  switch (m.kind) {
    case MediumChange::Insert: SetDriveInserted(m.drive, true); break;
    case MediumChange::Eject: SetDriveInserted(m.drive, false); break;
    case MediumChange::Protect: SetDriveWriteProtected(m.drive, true); break;
    case MediumChange::Unprotect: SetDriveWriteProtected(m.drive, false); break;
  }
}

// Joins the timed script to the machine clock: source_ gets its readings from MachineElapsedMs, so
// due times and waits share one time base. For a script without keys the medium changes reach the
// drives during construction.
class HeadlessBackend : public ConsoleBackend {
 public:
  HeadlessBackend(KeyScript script, std::optional<fs::path> screen_file,
                  std::optional<fs::path> screens_dir)
      : screen_file_(std::move(screen_file)),
        screens_dir_(std::move(screens_dir)) {
    // Keys count from the console's start on the monotonic machine time,
    // which setting the DOS date or time does not move.
    source_ = ScriptKeySource(std::move(script), MachineElapsedMs(),
                              ApplyMediumChange);
  }

  void PollKeys(std::vector<TypedKey>& out) override {
    if (std::optional<TypedKey> k = source_.Type(MachineElapsedMs()))
      out.push_back(*k);
  }

  KeyWait WaitForKey(int64_t timeout_ms) override {
    std::optional<int64_t> at = source_.NextKeyMs();
    // No due time means that no key is left, or that a typed key is still untaken. With keys left
    // it is the second case, and the wait ends without moving the clock.
    if (!at) return source_.Exhausted() ? KeyWait::Exhausted : KeyWait::Typed;
    const int64_t now = MachineElapsedMs();
    // A negative timeout waits without limit. With a key due in 800 ms and a timeout of 500, the
    // clock moves 500 and the key stays for later; a key due in exactly 500 ms is reported as
    // Typed.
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
    if (screen_file_ && !WriteWholeFile(*screen_file_, dump, reason))
      failure = "cannot write the screen " + screen_file_->string() + ": " + reason;
    const fs::path final_dump = screens_dir_ ? *screens_dir_ / "final.txt" : fs::path();
    // The write stands before failure.empty(), so final.txt is still tried after a failed screen
    // file, while the first failure keeps its message.
    if (screens_dir_ && !WriteWholeFile(final_dump, dump, reason) && failure.empty())
      failure = "cannot write the screen dump " + final_dump.string() + ": " + reason;
    const std::string text = ScreenTextRows(screen);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && failure.empty())
      failure = std::string("cannot write to standard output: ") + std::strerror(errno);
    if (!failure.empty()) OutputFailed(failure);
  }

 private:
  ScriptKeySource source_;
  std::optional<fs::path> screen_file_;
  std::optional<fs::path> screens_dir_;
  int dumps_ = 0;
};

bool ReadScriptText(const HostOptions& options, std::string& text,
                    std::string& error) {
  // Text given directly wins over a file. With neither, text stays as the caller passed it, which
  // is empty here and parses to a script without keys.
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
  // The script is read and parsed before the folder is made, so a faulty script leaves no new
  // folder behind.
  if (!ReadScriptText(options, text, error)) return nullptr;
  KeyScript script;
  if (!ParseKeyScript(text, script, error)) return nullptr;
  if (options.screens_dir) {
    std::error_code ec;
    fs::create_directories(*options.screens_dir, ec);
    // This check decides, not the result of the creation: a folder that was already there is as
    // good as a new one.
    if (!fs::is_directory(*options.screens_dir, ec)) {
      error = "cannot make the screens folder " + options.screens_dir->string();
      return nullptr;
    }
  }
  return std::make_unique<HeadlessBackend>(std::move(script),
                                           options.screen_file,
                                           options.screens_dir);
}
