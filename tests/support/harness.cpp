// Test harness: machine folders, runs of the real program, screen dumps.
#include "tests/support/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/pc.h"

namespace th {

// Reads the bytes unchanged. A file that can't be opened reads as an empty string without an
// error, which Run relies on when a run left no events file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content; the folder must exist. The stream closes on return, so a program
// started next sees all the bytes.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, since it would otherwise put the folder at the root.
  std::string tmpl = std::string(base && *base ? base : "/tmp") +
                     "/kvardelo-test-XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable, zero-terminated
  // buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path = buf.data();
}

TempDir::~TempDir() {
  // The error-code overloads keep a failed cleanup step from throwing out of the destructor.
  std::error_code ec;
  // Make everything writable again so that removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder only on the next increment, so a locked folder is opened up
    // here before its content is listed.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                    ec);
  }
  fs::remove_all(path, ec);
}

// ---- screens ---------------------------------------------------------------

// The place of a 1-based row or column in a 0-based array.
static size_t Index(int one_based) { return static_cast<size_t>(one_based - 1); }

// Takes the sequence length from the lead byte and adds six bits for each byte after it. E2 95 90
// starts as 2, becomes 0x95, then 0x2550, one box-drawing character.
static std::u32string DecodeUtf8(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    // The size check keeps a sequence cut off at the end from reading past the string; i still
    // moves by the full length, which ends the loop.
    for (size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The reverse of DecodeUtf8: 0x2550 splits into 2, 0x15 and 0x10 and gives E2 95 90.
static std::string EncodeUtf8(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string Screen::Row(int row) const {
  if (row < 1 || row > static_cast<int>(rows.size())) return {};
  return EncodeUtf8(rows[Index(row)]);
}

// Counts characters, not bytes, and stops at the row's end: column 78 with length 10 gives the
// last three characters. A place off the screen gives an empty string.
std::string Screen::Text(int col, int row, int len) const {
  if (row < 1 || row > static_cast<int>(rows.size()) || col < 1) return {};
  const std::u32string& r = rows[Index(row)];
  if (Index(col) >= r.size() || len < 0) return {};
  return EncodeUtf8(r.substr(Index(col), static_cast<size_t>(len)));
}

// A place off the screen gives 0, which differs from a blank cell's U+0020.
char32_t Screen::Char(int col, int row) const {
  if (row < 1 || row > static_cast<int>(rows.size()) || col < 1 ||
      static_cast<size_t>(col) > rows[Index(row)].size())
    return 0;
  return rows[Index(row)][Index(col)];
}

uint8_t Screen::Attr(int col, int row) const {
  if (row < 1 || row > static_cast<int>(attr_hex.size()) || col < 1 ||
      col > 80)
    return 0;
  // Each cell has two hex digits, so column 3 is read from offset 4; the digits 1F give 31.
  return static_cast<uint8_t>(
      std::stoi(attr_hex[Index(row)].substr(Index(col) * 2, 2), nullptr, 16));
}

// Blank rows stay as empty lines, so the line number in the result is still the screen row.
std::string Screen::AllText() const {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::u32string r = rows[i];
    while (!r.empty() && r.back() == U' ') r.pop_back();
    if (i) out += '\n';
    out += EncodeUtf8(r);
  }
  return out;
}

// Expects 25 text rows, a line "--", 25 attribute rows and the cursor line, in that order. On
// false, out holds whatever was read up to the bad line.
bool ParseScreen(const std::string& text, Screen& out) {
  std::istringstream in(text);
  std::string line;
  // Clears a Screen used before, as the rows below are appended.
  out = Screen{};
  for (int i = 0; i < 25; ++i) {
    if (!std::getline(in, line)) return false;
    std::u32string r = DecodeUtf8(line);
    // The width is checked after decoding, because a row with box-drawing characters has more than
    // 80 bytes.
    if (r.size() != 80) return false;
    out.rows.push_back(r);
  }
  if (!std::getline(in, line) || line != "--") return false;
  for (int i = 0; i < 25; ++i) {
    if (!std::getline(in, line) || line.size() != 160) return false;
    out.attr_hex.push_back(line);
  }
  if (!std::getline(in, line)) return false;
  // sscanf returns how many numbers it stored; fewer than six means the cursor line is cut or
  // malformed.
  return std::sscanf(line.c_str(), "cursor %d %d window %d %d %d %d",
                     &out.cursor_col, &out.cursor_row, &out.wx1, &out.wy1,
                     &out.wx2, &out.wy2) == 6;
}

// A bad dump fails the test without stopping it; the caller gets the part that was parsed, and Row
// and Text give empty strings for rows that are not there.
Screen ReadScreen(const fs::path& path) {
  Screen s;
  std::string text = ReadFile(path);
  if (!ParseScreen(text, s)) {
    ADD_FAILURE() << "bad screen dump " << path << ":\n" << text;
  }
  return s;
}

// ---- machines --------------------------------------------------------------

fs::path ProgramPath() { return fs::path(KVARDELO_BINARY); }

// A single quote can't stand inside single quotes, so each one closes the word, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

int Shell(const std::string& command, std::string& out) {
  out.clear();
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end first, so the command can't block on a full pipe while pclose
  // waits for it.
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ToolShell(const std::string& command, std::string* out) {
  std::string text;
  // The settings are exported as a command of their own, so they hold for the whole of a pipeline
  // or list and not just its first command.
  const int status =
      Shell("export MTOOLS_SKIP_CHECK=1 PATH=$PATH:/usr/sbin:/sbin; " + command, text);
  if (out != nullptr) *out = text;
  return status;
}

// Goes from the highest byte down, shifting the value up each time: 34 12 gives 0x12, then 0x1234.
// The bytes from at to at + count must exist, and count is at most 4, as the result has 32 bits.
uint32_t LittleEndian(const std::string& bytes, size_t at, int count) {
  uint32_t v = 0;
  for (int i = count - 1; i >= 0; --i)
    v = v << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

// The prefix is compared before the blanks are cut, so one that ends in blanks can still match.
std::string RowStarting(const Screen& screen, const std::string& prefix) {
  for (int row = 1; row <= 25; ++row) {
    std::string text = screen.Row(row);
    if (text.compare(0, prefix.size(), prefix) == 0) {
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return text;
    }
  }
  return {};
}

// Declared ahead of its definition because TemplateMachine already needs it.
static RunResult Spawn(const std::vector<std::string>& argv,
                       const std::string& stdin_text,
                       const std::vector<std::string>& env,
                       const fs::path& work, const fs::path& program);

// One demo machine made per test process; every test gets a copy.
static const fs::path& TemplateMachine() {
  // Static, so the template folder lasts until the process exits and is then removed by TempDir's
  // destructor.
  static std::unique_ptr<TempDir> holder;
  static std::once_flag once;
  static fs::path dir;
  // Runs once even if the program fails: the failure is reported in the test that first asks for a
  // machine, and the step is not repeated for later ones.
  std::call_once(once, [] {
    holder = std::make_unique<TempDir>();
    dir = holder->path / "template";
    TempDir work;
    RunResult r = Spawn({"--init-machine", dir.string()}, "", {}, work.path, ProgramPath());
    if (r.exit_code != 0)
      ADD_FAILURE() << "--init-machine failed: " << r.err;
  });
  return dir;
}

Machine NewMachine() {
  Machine m;
  // TempDir can't be copied or moved; held by pointer, it lets a Machine be returned and moved
  // while its folder stays in place.
  m.tmp = std::make_unique<TempDir>();
  m.dir = m.tmp->path / "machine";
  fs::copy(TemplateMachine(), m.dir, fs::copy_options::recursive);
  return m;
}

// Only the first match changes, so from must be long enough to pick out the right key. When it is
// not found, the file stays as it was.
void Machine::EditToml(const std::string& from, const std::string& to) const {
  std::string text = ReadFile(Toml());
  size_t pos = text.find(from);
  if (pos == std::string::npos) {
    ADD_FAILURE() << "machine.toml has no '" << from << "':\n" << text;
    return;
  }
  text.replace(pos, from.size(), to);
  WriteFile(Toml(), text);
}

// Looks for the value a new machine has, so a second call after a real change fails the test. The
// single quotes make a TOML literal string, in which backslashes stand for themselves.
void Machine::SetComspec(const std::string& value) const {
  EditToml("COMSPEC = 'C:\\COMMAND.COM'", "COMSPEC = '" + value + "'");
}

void Machine::SetFloppyInserted(bool inserted) const {
  std::string text = ReadFile(Toml());
  // The search for the key starts at this heading, so drives listed before A keep their setting.
  size_t a = text.find("[drives.A]");
  if (a == std::string::npos) {
    ADD_FAILURE() << "machine.toml has no [drives.A]";
    return;
  }
  for (const char* from : {"inserted = true", "inserted = false"}) {
    size_t pos = text.find(from, a);
    if (pos != std::string::npos) {
      text.replace(pos, std::strlen(from),
                   inserted ? "inserted = true" : "inserted = false");
      WriteFile(Toml(), text);
      return;
    }
  }
  ADD_FAILURE() << "machine.toml [drives.A] has no inserted key";
}

// ---- runs ------------------------------------------------------------------

static RunResult Spawn(const std::vector<std::string>& argv,
                       const std::string& stdin_text,
                       const std::vector<std::string>& env,
                       const fs::path& work, const fs::path& program) {
  // Output goes to files in work and not to pipes, so the child can't block on a full pipe while
  // the parent only polls for its end. work must exist and outlast the call.
  RunResult result;
  fs::path out_file = work / "stdout.txt";
  fs::path err_file = work / "stderr.txt";
  fs::path in_file = work / "stdin.txt";
  WriteFile(in_file, stdin_text);

  std::vector<std::string> full;
  // The program's path comes first, as its argv[0]; execv also takes it as the file to run, with
  // no search of PATH.
  full.push_back(program.string());
  full.insert(full.end(), argv.begin(), argv.end());

  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_file.c_str(), O_RDONLY);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Adds to the inherited environment. putenv keeps the pointer it is given, which holds here
    // because env lives until execv replaces the process.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (std::string& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and static destructors copied
    // from the test process, which would otherwise delete the shared template folder.
    _exit(127);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (true) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Waits for the killed child to be gone, so that it leaves no zombie and writes nothing more
      // to the files read below.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end within 240 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exit_code = 128 + WTERMSIG(status);
  result.out = ReadFile(out_file);
  result.err = ReadFile(err_file);
  return result;
}

// ctest tells every test its label. One labelled unit must not start the
// program, so that `ctest -L unit` stays in the test process: such a test
// belongs in PROGRAM_TESTS of tests/CMakeLists.txt.
static void CheckLabelAllowsProgram() {
  // The label is unset when a test binary is started by hand, and then nothing is checked.
  const char* label = std::getenv("KVARDELO_TEST_LABEL");
  if (label != nullptr && std::string(label) == "unit")
    ADD_FAILURE() << "this test runs the program but is labelled unit: "
                     "name it in PROGRAM_TESTS of tests/CMakeLists.txt";
}

RunResult RunRaw(const std::vector<std::string>& argv,
                 const std::string& stdin_text,
                 const std::vector<std::string>& env) {
  CheckLabelAllowsProgram();
  // Removed on return, by which time Spawn has copied the output into the result.
  TempDir work;
  return Spawn(argv, stdin_text, env, work.path, ProgramPath());
}

RunResult Run(const Machine& machine, const RunOptions& options) {
  CheckLabelAllowsProgram();
  TempDir work;
  std::vector<std::string> argv = {"--machine", machine.dir.string(),
                                   "--console", "headless",
                                   "--clock", "virtual"};
  if (!options.clock_start.empty()) {
    argv.push_back("--clock-start");
    argv.push_back(options.clock_start);
  }
  // An empty key script still passes --keys with an empty file; only no_keys leaves the option
  // out.
  if (!options.no_keys) {
    WriteFile(work.path / "keys.txt", options.keys);
    argv.push_back("--keys");
    argv.push_back((work.path / "keys.txt").string());
  }
  fs::path screen = work.path / "screen.txt";
  fs::path events = work.path / "events.jsonl";
  fs::path screens = work.path / "screens";
  argv.insert(argv.end(), {"--screen", screen.string(), "--events",
                           events.string()});
  if (options.screens) {
    fs::create_directories(screens);
    argv.push_back("--screens");
    argv.push_back(screens.string());
  }
  argv.insert(argv.end(), options.host_options.begin(),
              options.host_options.end());
  // Ends the host options, so DOS arguments that look like options are not taken for them;
  // host_options must therefore come before it.
  argv.push_back("--");
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  RunResult result = Spawn(argv, options.stdin_text, {}, work.path,
                           options.program.value_or(ProgramPath()));

  std::istringstream ev(ReadFile(events));
  std::string line;
  while (std::getline(ev, line))
    if (!line.empty()) result.events.push_back(line);
  // An output made at the start stays empty when the run ends by a host
  // error before its end.
  if (fs::exists(screen) && fs::file_size(screen) > 0) result.screen = ReadScreen(screen);
  if (options.screens && fs::exists(screens)) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(screens))
      if (e.path().filename() != "final.txt") files.push_back(e.path());
    // A directory listing has no fixed order. The names are compared as text, so numbered dumps
    // come out in order only if their numbers have equal width.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) result.screens.push_back(ReadScreen(f));
  }
  return result;
}

Machine InfectedMachine(std::string* original) {
  Machine m = NewMachine();
  RunOptions first;
  first.args = {"C:"};
  const RunResult r = Run(m, first);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Must come after the first run, which may write to the disk, and before the byte is changed.
  if (original != nullptr) *original = ReadFile(m.Disk());
  // Opening for both reading and writing keeps the rest of the image; output alone would empty the
  // file.
  std::fstream disk(m.Disk(), std::ios::in | std::ios::out | std::ios::binary);
  disk.seekg(100);
  const char c = static_cast<char>(disk.get());
  // get() moved the position to 101, and a file stream needs a seek between reading and writing.
  disk.seekp(100);
  // XOR with a nonzero value changes any byte, so the code differs whatever was there. Byte 100
  // lies in the first sector, well before the partition table at 446.
  disk.put(static_cast<char>(c ^ 0x5A));
  return m;
}

std::vector<std::string> RunResult::EventNames() const {
  std::vector<std::string> names;
  // A line without a name adds an empty string, so positions here match those in events.
  for (const std::string& e : events) names.push_back(EventName(e));
  return names;
}

// Gives the whole lines, ready for EventInt and EventHas.
std::vector<std::string> RunResult::Events(const std::string& name) const {
  std::vector<std::string> named;
  for (const std::string& e : events)
    if (EventName(e) == name) named.push_back(e);
  return named;
}

// ---- events ----------------------------------------------------------------

namespace {

// One event line as JSON; a line that is not an object reads as empty.
nlohmann::json ParseEvent(const std::string& line) {
  // With exceptions off, a broken line gives a discarded value, which is not an object and so also
  // ends up empty.
  nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
  if (!event.is_object()) return nlohmann::json::object();
  return event;
}

}  // namespace

std::string EventName(const std::string& line) {
  const nlohmann::json event = ParseEvent(line);
  const auto name = event.find("event");
  if (name == event.end() || !name->is_string()) return {};
  return name->get<std::string>();
}

bool EventHas(const std::string& line, const std::string& key) {
  return ParseEvent(line).contains(key);
}

// Booleans read as 1 or 0; a fraction such as 1.5 fails the test. As -1 can also be a real value,
// the recorded failure is what tells a missing field apart.
int64_t EventInt(const std::string& line, const std::string& key) {
  const nlohmann::json event = ParseEvent(line);
  const auto value = event.find(key);
  if (value == event.end()) {
    ADD_FAILURE() << "event without " << key << ": " << line;
    return -1;
  }
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (!value->is_number_integer()) {
    ADD_FAILURE() << "event field " << key << " is not a number: " << line;
    return -1;
  }
  return value->get<int64_t>();
}

// Every test in this process runs on an emulated PC of its own, made fresh
// as it starts and ended as it ends, whatever ran before it and in
// whichever order.
class FreshPc : public testing::EmptyTestEventListener {
  // GoogleTest calls this before it constructs the fixture and OnTestEnd after it destroys it, so
  // fixture members can use the Pc in their constructors and destructors.
  void OnTestStart(const testing::TestInfo&) override { pc_ = std::make_unique<Pc>(); }
  // Left to the next OnTestStart, the old Pc would still exist while the new one is being made.
  void OnTestEnd(const testing::TestInfo&) override { pc_.reset(); }
  std::unique_ptr<Pc> pc_;
};

// Initialised before main, so no test file has to register the listener; GoogleTest owns it and
// deletes it.
const bool kFreshPcInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshPc);
  return true;
}();

}  // namespace th

namespace th {

std::string VhdFooter(uint64_t disk_bytes, int cylinders, int heads, int sectors,
                      uint32_t type) {
  std::string f(512, '\0');
  // Writes big-endian, as the VHD format wants, from the last byte back: 0x00010000 in four bytes
  // gives 00 01 00 00. Fields not written stay zero.
  auto put = [&f](size_t at, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) f[at + size_t(i)] = char(uint8_t(v));
  };
  f.replace(0, 8, "conectix");
  put(8, 2, 4);             // features
  put(12, 0x00010000, 4);   // version 1.0
  // A fixed disk has no further header, which the format marks with all ones; other types point to
  // byte 512, just after the footer's copy at the start.
  put(16, type == 2 ? ~uint64_t{0} : 512, 8);
  put(40, disk_bytes, 8);   // original size
  put(48, disk_bytes, 8);   // current size
  put(56, uint64_t(cylinders), 2);
  f[58] = char(heads);
  f[59] = char(sectors);
  put(60, type, 4);
  // The checksum is the one's complement of the byte sum, taken while its own four bytes are still
  // zero, so all other fields must be set before this. A sum of 0x0800 is stored as FF FF F7 FF.
  uint32_t sum = 0;
  for (char c : f) sum += uint8_t(c);
  put(64, ~sum, 4);
  return f;
}

}  // namespace th
