// The headless console: keys from the key script, screens to files, the
// last screen's text to standard output.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "platform/backend.h"
#include "platform/keyscript.h"

namespace {

namespace fs = std::filesystem;

void WarnLine(const std::string& text) {
  const std::string line = "kvardelo: " + text + "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

bool WriteWholeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

void ApplyMediumChange(const MediumChange& m) {
  switch (m.kind) {
    case MediumChange::Insert: SetDriveInserted(m.drive, true); break;
    case MediumChange::Eject: SetDriveInserted(m.drive, false); break;
    case MediumChange::Protect: SetDriveWriteProtected(m.drive, true); break;
    case MediumChange::Unprotect: SetDriveWriteProtected(m.drive, false); break;
  }
}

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
    if (!WriteWholeFile(path, FormatScreenDump(screen)))
      WarnLine("cannot write the screen dump " + path.string());
  }

  void Finish(const ScreenView& screen) override {
    const std::string dump = FormatScreenDump(screen);
    if (screen_file_ && !WriteWholeFile(*screen_file_, dump))
      WarnLine("cannot write the screen " + screen_file_->string());
    if (screens_dir_ && !WriteWholeFile(*screens_dir_ / "final.txt", dump))
      WarnLine("cannot write the screen dump " +
               (*screens_dir_ / "final.txt").string());
    const std::string text = ScreenTextRows(screen);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  ScriptKeySource source_;
  std::optional<fs::path> screen_file_;
  std::optional<fs::path> screens_dir_;
  int dumps_ = 0;
};

bool ReadScriptText(const HostOptions& options, std::string& text,
                    std::string& error) {
  if (options.keys_text) {
    text = *options.keys_text;
    return true;
  }
  if (!options.keys_file) return true;  // no keys at all
  if (*options.keys_file == "-") {
    std::ostringstream s;
    s << std::cin.rdbuf();
    text = s.str();
    return true;
  }
  std::ifstream in(*options.keys_file, std::ios::binary);
  if (!in) {
    error = "cannot read the key script " + *options.keys_file;
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    error = "cannot read the key script " + *options.keys_file;
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<ConsoleBackend> MakeHeadlessBackend(const HostOptions& options,
                                                    std::string& error) {
  std::string text;
  if (!ReadScriptText(options, text, error)) return nullptr;
  KeyScript script;
  if (!ParseKeyScript(text, script, error)) return nullptr;
  if (options.screens_dir) {
    std::error_code ec;
    fs::create_directories(*options.screens_dir, ec);
    if (!fs::is_directory(*options.screens_dir)) {
      error = "cannot make the screens folder " + options.screens_dir->string();
      return nullptr;
    }
  }
  return std::make_unique<HeadlessBackend>(std::move(script),
                                           options.screen_file,
                                           options.screens_dir);
}
