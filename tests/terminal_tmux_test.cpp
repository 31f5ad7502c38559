// The terminal console in a real terminal: the program runs in a tmux pane
// on a private tmux server, keys are sent with send-keys, and the pane is
// read back with capture-pane.
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) { return th::ShellQuote(s); }

std::string RunShell(const std::string& command) {
  std::string out;
  th::Shell(command, out);
  return out;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One pane on a tmux server of its own, running the program with the
// given arguments. The pane's shell records the terminal's settings before
// and after the program, and its exit code as "EXIT=N"; then it sleeps, so
// that the pane stays as the program left it. Each settings file is written
// under another name and renamed when complete, so that it is never read
// half-written.
class TmuxPane {
 public:
  TmuxPane(int cols, int rows, const std::vector<std::string>& args,
           const std::string& term = "tmux-256color") {
    socket_ = (dir_.path / "sock").string();
    config_ = (dir_.path / "tmux.conf").string();
    th::WriteFile(config_,
                  "set -g status off\n"
                  "set -g default-terminal " + term + "\n");
    std::string program = Quote(th::ProgramPath().string());
    for (const std::string& a : args) program += " " + Quote(a);
    const std::string command = SaveStty("stty.before") + "; " + program +
                                "; echo EXIT=$?; " + SaveStty("stty.after") +
                                "; exec sleep 100000";
    Tmux("new-session -d -s k -x " + std::to_string(cols) + " -y " +
         std::to_string(rows) + " " + Quote(command));
  }
  ~TmuxPane() { Tmux("kill-server"); }

  std::string Tmux(const std::string& args) const {
    return RunShell("LANG=C.UTF-8 tmux -u -S " + Quote(socket_) + " -f " +
                    Quote(config_) + " " + args + " 2>&1");
  }

  std::string Capture(bool escapes = false) const {
    return Tmux(std::string("capture-pane -p ") + (escapes ? "-e " : "") + "-t k");
  }
  std::vector<std::string> Lines(bool escapes = false) const {
    std::vector<std::string> lines;
    std::istringstream in(Capture(escapes));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Line(int row, bool escapes = false) const {  // 1-based
    std::vector<std::string> lines = Lines(escapes);
    return row <= static_cast<int>(lines.size()) ? lines[static_cast<size_t>(row - 1)] : "";
  }

  // Polls the pane until the text shows, for at most timeout_ms.
  bool WaitFor(const std::string& text, int timeout_ms = 10000) const {
    for (int waited = 0;; waited += 50) {
      if (Capture().find(text) != std::string::npos) return true;
      if (waited >= timeout_ms) return false;
      SleepMs(50);
    }
  }
  bool WaitGone(const std::string& text, int timeout_ms = 10000) const {
    for (int waited = 0;; waited += 50) {
      if (Capture().find(text) == std::string::npos) return true;
      if (waited >= timeout_ms) return false;
      SleepMs(50);
    }
  }

  void Keys(const std::string& tmux_keys) const { Tmux("send-keys -t k " + tmux_keys); }
  void Resize(int cols, int rows) const {
    Tmux("resize-window -t k -x " + std::to_string(cols) + " -y " +
         std::to_string(rows));
  }
  std::string Format(const std::string& format) const {
    std::string s = Tmux("display-message -p -t k " + Quote(format));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // The program: the child of the pane's shell.
  pid_t ProgramPid() const {
    const std::string shell = Format("#{pane_pid}");
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string stat = th::ReadFile(e.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == shell) return static_cast<pid_t>(std::stol(e.path().filename()));
    }
    return -1;
  }

  // The terminal's settings as the shell had them before and after; each
  // waits for its file, for at most ten seconds.
  std::string SttyBefore() const { return SttyFile("stty.before"); }
  std::string SttyAfter() const { return SttyFile("stty.after"); }

 private:
  std::string SaveStty(const std::string& name) const {
    const std::string file = Quote((dir_.path / name).string());
    const std::string part = Quote((dir_.path / (name + ".part")).string());
    return "stty -g > " + part + " && mv " + part + " " + file;
  }
  std::string SttyFile(const std::string& name) const {
    const fs::path file = dir_.path / name;
    for (int waited = 0; !fs::exists(file) && waited < 10000; waited += 50)
      SleepMs(50);
    return th::ReadFile(file);
  }

  th::TempDir dir_;
  std::string socket_, config_;
};

// User and system processor time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  const std::string stat = th::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // After the name: state is field 3; utime and stime are fields 14, 15.
  if (fields.size() < 13) return -1;
  return std::stol(fields[11]) + std::stol(fields[12]);
}

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

std::vector<int64_t> KeyCodes(const fs::path& events) {
  std::vector<int64_t> codes;
  std::istringstream in(th::ReadFile(events));
  for (std::string line; std::getline(in, line);)
    if (th::EventName(line) == "key") codes.push_back(th::EventInt(line, "code"));
  return codes;
}

std::string Dump(const TmuxPane& pane) { return "pane:\n" + pane.Capture(); }

class TerminalTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(RunShell("tmux -V 2>&1").find("tmux"), std::string::npos)
        << "tmux is needed for the terminal tests";
  }
};

// The check lines are drawn; after the end the terminal is as before and
// the last screen's text stays in it.
TEST_F(TerminalTmux, CheckLinesStayAfterTheEnd) {
  th::Machine m = th::NewMachine();
  TmuxPane pane(100, 30, {"--machine", m.dir.string(), "C:"});
  ASSERT_TRUE(pane.WaitFor("EXIT=")) << Dump(pane);
  const std::vector<std::string> lines = pane.Lines();
  ASSERT_GE(lines.size(), 5u) << Dump(pane);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Kontrola CMOS ...................... CMOS zapsana do souboru c:\\cmos.zal");
  EXPECT_EQ(lines[2], "Kontrola MASTER BOOT ............... MBR zapsan do souboru c:\\master.och");
  EXPECT_EQ(lines[3], "Kontrola BOOT SECTORu .............. BOOT sector zapsan do souboru c:\\boot.och");
  EXPECT_EQ(lines[4], "EXIT=0");
  EXPECT_EQ(pane.SttyAfter(), pane.SttyBefore());
  EXPECT_FALSE(pane.SttyBefore().empty());
}

// On every terminal the last screen stays after the end, whether or not
// the terminal has an alternate screen, and the shell goes on below it.
TEST_F(TerminalTmux, LastScreenStaysOnEveryTerminal) {
  for (const char* term : {"linux", "vt100", "vt220", "ansi", "xterm"}) {
    th::Machine m = th::NewMachine();
    TmuxPane pane(100, 30, {"--machine", m.dir.string(), "C:"}, term);
    ASSERT_TRUE(pane.WaitFor("EXIT=")) << term << "\n" << Dump(pane);
    const std::vector<std::string> lines = pane.Lines();
    ASSERT_GE(lines.size(), 5u) << term << "\n" << Dump(pane);
    EXPECT_EQ(lines[1], "Kontrola CMOS ...................... CMOS zapsana do souboru c:\\cmos.zal")
        << term << "\n" << Dump(pane);
    EXPECT_EQ(lines[3], "Kontrola BOOT SECTORu .............. BOOT sector zapsan do souboru c:\\boot.och")
        << term << "\n" << Dump(pane);
    const auto exit = std::find(lines.begin(), lines.end(), "EXIT=0");
    ASSERT_NE(exit, lines.end()) << term << "\n" << Dump(pane);
    EXPECT_GT(exit - lines.begin(), 3) << term << "\n" << Dump(pane);
    EXPECT_EQ(pane.SttyAfter(), pane.SttyBefore()) << term;
  }
}

// A signal that ends the program, caught or not by the program itself,
// gives the terminal back as it was, the last screen kept and the cursor
// below it, on a terminal with and without an alternate screen.
TEST_F(TerminalTmux, SignalsGiveTheTerminalBackBelowTheScreen) {
  const char* kLastRow = " Napoveda programu KVARDELO  -  pokracovani libovolnou klavesou";
  for (const char* term : {"linux", "xterm"}) {
    for (const int sig : {SIGUSR1, SIGALRM, SIGPIPE, SIGTERM}) {
      const std::string what = std::string(term) + " signal " + std::to_string(sig);
      th::Machine m = th::NewMachine();
      TmuxPane pane(100, 30, {"--machine", m.dir.string(), "/?"}, term);
      ASSERT_TRUE(pane.WaitFor("pokracovani libovolnou")) << what << "\n" << Dump(pane);
      const pid_t pid = pane.ProgramPid();
      ASSERT_TRUE(Alive(pid)) << what;
      kill(pid, sig);
      ASSERT_TRUE(pane.WaitFor("EXIT=")) << what << "\n" << Dump(pane);
      const std::vector<std::string> lines = pane.Lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), kLastRow), 1) << what << "\n" << Dump(pane);
      const auto last_row = std::find(lines.begin(), lines.end(), kLastRow);
      const auto exit = std::find(lines.begin(), lines.end(), "EXIT=" + std::to_string(128 + sig));
      ASSERT_NE(last_row, lines.end()) << what << "\n" << Dump(pane);
      ASSERT_NE(exit, lines.end()) << what << "\n" << Dump(pane);
      // The screen's 25 rows, then the shell.
      EXPECT_EQ(last_row - lines.begin(), 24) << what << "\n" << Dump(pane);
      EXPECT_GT(exit, last_row) << what << "\n" << Dump(pane);
      EXPECT_EQ(pane.SttyAfter(), pane.SttyBefore()) << what;
    }
  }
}

// The floppy error box: its frame in box characters, white on red; Ctrl+C
// does not end the program (break handling is off) but comes as key 3, so
// three of them answer the three attempts.
TEST_F(TerminalTmux, FramedErrorBoxAndCtrlCAsAKey) {
  th::Machine m = th::NewMachine();
  m.SetFloppyInserted(false);
  const fs::path events = m.dir / "events.jsonl";
  TmuxPane pane(100, 30, {"--machine", m.dir.string(), "--clock", "virtual",
                          "--events", events.string(), "A:"});
  ASSERT_TRUE(pane.WaitFor("Neni zasunuta disketa!")) << Dump(pane);
  EXPECT_EQ(pane.Line(3), "  ╔═══════════════════════╗");
  EXPECT_EQ(pane.Line(4), "  ║Neni zasunuta disketa! ║");
  EXPECT_EQ(pane.Line(5), "  ╚═══════════════════════╝");
  EXPECT_EQ(pane.Line(4, true).substr(0, 12), "  \x1b[97m\x1b[41m") << "white on red";
  for (int i = 0; i < 3; ++i) {
    pane.Keys("C-c");
    SleepMs(200);
  }
  ASSERT_TRUE(pane.WaitFor("EXIT=")) << Dump(pane);
  EXPECT_NE(pane.Capture().find("EXIT=0"), std::string::npos) << Dump(pane);
  EXPECT_EQ(KeyCodes(events), (std::vector<int64_t>{3, 3, 3}));
}

// The help pages turn with keys. A two-part key is 0 and its second code:
// on page 1 the 0 turns to page 2 and the second code at once to page 3.
TEST_F(TerminalTmux, HelpPagesTurnWithKeys) {
  struct Case {
    const char* key;  // as send-keys names it
    const char* page_text;
    std::vector<int64_t> codes;
  };
  const char* kPage2 = "Pro boj s viry (hlavne temi uplne novymi";
  const char* kPage3 = "Co delat, kdyz je pocitac napaden neznamym virem?";
  const Case cases[] = {
      {"x", kPage2, {120}},
      {"Up", kPage3, {0, 72}},       // ESC [ A
      {"F1", kPage3, {0, 59}},       // ESC O P
      {"NPage", kPage3, {0, 81}},    // ESC [ 6 ~
  };
  for (const Case& c : cases) {
    th::Machine m = th::NewMachine();
    const fs::path events = m.dir / "events.jsonl";
    TmuxPane pane(100, 30, {"--machine", m.dir.string(), "--events",
                            events.string(), "/?"});
    ASSERT_TRUE(pane.WaitFor("Navod pro  \"KVARDELO\"")) << c.key << "\n" << Dump(pane);
    EXPECT_EQ(pane.Line(1), "                             KVARDELO.EXE v 2.8 K");
    EXPECT_EQ(pane.Line(25), " Napoveda programu KVARDELO  -  pokracovani libovolnou klavesou");
    pane.Keys(c.key);
    EXPECT_TRUE(pane.WaitFor(c.page_text)) << c.key << "\n" << Dump(pane);
    EXPECT_EQ(pane.Line(2).rfind(c.page_text, 0), 0u) << c.key << "\n" << Dump(pane);
    // One key a page until the program ends.
    for (int i = 0; i < 3 && pane.Capture().find("EXIT=") == std::string::npos; ++i) {
      const std::string before = pane.Capture();
      pane.Keys("Enter");
      for (int w = 0; w < 100 && pane.Capture() == before; ++w) SleepMs(50);
    }
    ASSERT_TRUE(pane.WaitFor("EXIT=0")) << c.key << "\n" << Dump(pane);
    std::vector<int64_t> codes = KeyCodes(events);
    ASSERT_GE(codes.size(), c.codes.size()) << c.key;
    codes.resize(c.codes.size());
    EXPECT_EQ(codes, c.codes) << c.key;
  }
}

// Below 80x25 the terminal asks for room; grown, it shows the screen.
TEST_F(TerminalTmux, SmallWindowAsksForRoom) {
  th::Machine m = th::NewMachine();
  TmuxPane pane(70, 20, {"--machine", m.dir.string(), "/?"});
  ASSERT_TRUE(pane.WaitFor("80x25")) << Dump(pane);
  EXPECT_NE(pane.Capture().find("70x20"), std::string::npos) << Dump(pane);
  EXPECT_EQ(pane.Capture().find("KVARDELO.EXE v 2.8 K"), std::string::npos);
  pane.Resize(90, 28);
  ASSERT_TRUE(pane.WaitFor("Navod pro  \"KVARDELO\"")) << Dump(pane);
  EXPECT_EQ(pane.Line(1), "                             KVARDELO.EXE v 2.8 K");
  EXPECT_EQ(pane.Capture().find("80x25"), std::string::npos) << Dump(pane);
  // Smaller again, and back.
  pane.Resize(79, 25);
  ASSERT_TRUE(pane.WaitFor("79x25")) << Dump(pane);
  pane.Resize(80, 25);
  ASSERT_TRUE(pane.WaitGone("79x25")) << Dump(pane);
  EXPECT_EQ(pane.Line(25), " Napoveda programu KVARDELO  -  pokracovani libovolnou klavesou");
}

// Ctrl+C while the checksum run works through a drive does not stop it.
TEST_F(TerminalTmux, CtrlCDoesNotStopAChecksumRun) {
  th::Machine m = th::NewMachine();
  for (int d = 0; d < 20; ++d) {
    const fs::path dir = m.C() / ("DIR" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 50; ++f)
      th::WriteFile(dir / ("P" + std::to_string(f) + ".COM"),
                    std::string(static_cast<size_t>(100 + f), static_cast<char>('A' + d)));
  }
  TmuxPane pane(100, 30, {"--machine", m.dir.string(), "C:\\", "0"});
  ASSERT_TRUE(pane.WaitFor("Kontrolni soucty")) << Dump(pane);
  pane.Keys("C-c");
  ASSERT_TRUE(pane.WaitFor("EXIT=", 30000)) << Dump(pane);
  EXPECT_NE(pane.Capture().find("EXIT=0"), std::string::npos) << Dump(pane);
  EXPECT_TRUE(fs::exists(m.C() / "konsouc.txt"));
  for (int d = 0; d < 20; ++d)
    EXPECT_EQ(fs::file_size(m.C() / ("DIR" + std::to_string(d)) / "kvarde.chk"),
              50u * 19u)
        << d;
}

// SIGTERM while the checksum run works through a drive: the run ends in
// order, so the report's lines written so far (held back until the next
// key wait) are on disk, and the terminal is given back.
TEST_F(TerminalTmux, SigtermDuringAChecksumRunKeepsTheReport) {
  th::Machine m = th::NewMachine();
  constexpr int kFolders = 300;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = m.C() / ("DIR" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f)
      th::WriteFile(dir / ("P" + std::to_string(f) + ".COM"),
                    std::string(static_cast<size_t>(100 + f), static_cast<char>('A' + d % 26)));
  }
  TmuxPane pane(100, 30, {"--machine", m.dir.string(), "C:\\", "0"});
  // The signal comes as soon as the run has checked its first folder.
  auto checked = [&] {
    int n = 0;
    for (int d = 0; d < kFolders; ++d)
      n += fs::exists(m.C() / ("DIR" + std::to_string(d)) / "kvarde.chk");
    return n;
  };
  for (int w = 0; w < 100000 && checked() == 0; ++w) {
  }
  const pid_t pid = pane.ProgramPid();
  ASSERT_TRUE(Alive(pid)) << Dump(pane);
  kill(pid, SIGTERM);
  ASSERT_TRUE(pane.WaitFor("EXIT=")) << Dump(pane);
  EXPECT_NE(pane.Capture().find("EXIT=143"), std::string::npos) << Dump(pane);
  EXPECT_EQ(pane.SttyAfter(), pane.SttyBefore());
  ASSERT_GT(checked(), 0) << Dump(pane);
  ASSERT_LT(checked(), kFolders) << "the run was over before the signal\n" << Dump(pane);
  // The report's head: the date, an empty line, three lines of header
  // and a rule.
  const std::string report = th::ReadFile(m.C() / "konsouc.txt");
  std::vector<std::string> lines;
  for (size_t at = 0; at < report.size();) {
    const size_t end = report.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(report.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_GE(lines.size(), 6u) << report;
  EXPECT_EQ(lines[0].size(), 11u) << lines[0];  // DD.MM. YYYY
  EXPECT_EQ(lines[1], "");
  EXPECT_NE(lines[2].find("KVARDELO - vysledek kontrolnich souctu"), std::string::npos)
      << report;
  EXPECT_EQ(lines[5], std::string(79, '\xB2'));
}

// An infected machine halted on a terminal: the alarm in its colours and
// with its bells, then a wait that ignores Ctrl+C and uses no processor
// until the process is ended; then the terminal is as before and the last
// screen's text stays.
TEST_F(TerminalTmux, HaltedMachineWaitsIdleUntilEnded) {
  th::Machine m = th::InfectedMachine();
  const fs::path events = m.dir / "events.jsonl";
  TmuxPane pane(100, 30, {"--machine", m.dir.string(), "--clock", "virtual",
                          "--events", events.string(), "C:"});
  ASSERT_TRUE(pane.WaitFor("Odstranit MASTER BOOT virus (a/n):")) << Dump(pane);
  EXPECT_EQ(pane.Format("#{window_bell_flag}"), "1") << "the alarm's bells";
  // "V A R O V A N I": blinking yellow on red.
  const std::string title = pane.Line(2, true);
  EXPECT_NE(title.find("\x1b[5m"), std::string::npos) << title;
  EXPECT_NE(title.find("\x1b[93m"), std::string::npos) << title;
  EXPECT_NE(title.find("\x1b[41m"), std::string::npos) << title;

  pane.Keys("n Enter");
  bool halted = false;
  for (int w = 0; w < 200 && !halted; ++w) {
    std::istringstream lines(th::ReadFile(events));
    for (std::string line; !halted && std::getline(lines, line);)
      halted = th::EventName(line) == "halt";
    if (!halted) SleepMs(50);
  }
  ASSERT_TRUE(halted) << Dump(pane);
  const pid_t pid = pane.ProgramPid();
  ASSERT_TRUE(Alive(pid));
  pane.Keys("C-c");
  SleepMs(300);
  EXPECT_TRUE(Alive(pid)) << "Ctrl+C ended the halted machine";
  const long before = CpuTicks(pid);
  SleepMs(1000);
  const long after = CpuTicks(pid);
  EXPECT_LE(after - before, 1) << "the halted wait uses the processor";
  EXPECT_TRUE(pane.Capture().find("EXIT=") == std::string::npos);
  EXPECT_NE(pane.Capture().find("(a/n): n"), std::string::npos) << Dump(pane);

  kill(pid, SIGTERM);
  ASSERT_TRUE(pane.WaitFor("EXIT=")) << Dump(pane);
  const std::string text = pane.Capture();
  EXPECT_NE(text.find("EXIT=143"), std::string::npos) << text;
  EXPECT_NE(text.find("V A R O V A N I"), std::string::npos) << text;
  EXPECT_NE(text.find("║ Odstranit MASTER BOOT virus (a/n): n"), std::string::npos) << text;
  EXPECT_EQ(pane.SttyAfter(), pane.SttyBefore());
}

// A runtime error's report on standard error is not lost under the
// program's screen: it follows the screen's text once the terminal is
// given back.
TEST_F(TerminalTmux, RuntimeErrorReportFollowsTheScreen) {
  th::Machine m = th::NewMachine();
  th::WriteFile(m.C() / "A.COM", "a");
  // A directory that the scan takes for a program file: reading it fails.
  fs::create_directories(m.C() / "TOOLS.EXE");
  if (setxattr((m.C() / "TOOLS.EXE").c_str(), "user.DOSATTRIB", "0x20", 4, 0) != 0)
    GTEST_SKIP() << "no extended attributes here";
  TmuxPane pane(100, 30, {"--machine", m.dir.string(), "C:", "0"});
  ASSERT_TRUE(pane.WaitFor("EXIT=")) << Dump(pane);
  const std::string text = pane.Capture();
  const size_t screen = text.find("Runtime error 103");
  const size_t report = text.find("kvardelo: runtime error 103: ");
  const size_t exit = text.find("EXIT=103");
  ASSERT_NE(screen, std::string::npos) << text;
  ASSERT_NE(report, std::string::npos) << text;
  ASSERT_NE(exit, std::string::npos) << text;
  EXPECT_LT(screen, report) << text;
  EXPECT_LT(report, exit) << text;
  EXPECT_EQ(text.find("kvardelo: runtime error", report + 1), std::string::npos) << text;
}

// A terminal of 8 colours: bright text colours come as bold.
TEST_F(TerminalTmux, EightColourTerminalUsesBold) {
  th::Machine m = th::NewMachine();
  TmuxPane pane(100, 30, {"--machine", m.dir.string(), "/?"}, "screen");
  ASSERT_TRUE(pane.WaitFor("Navod pro")) << Dump(pane);
  // The title bar is yellow (14) on red, the page black on light grey.
  const std::string bar = pane.Line(1, true);
  EXPECT_NE(bar.find("\x1b[1m"), std::string::npos) << bar;
  EXPECT_NE(bar.find("\x1b[33m"), std::string::npos) << bar;
  EXPECT_NE(bar.find("\x1b[41m"), std::string::npos) << bar;
  const std::string page = pane.Line(2, true);
  EXPECT_NE(page.find("\x1b[30m"), std::string::npos) << page;
  EXPECT_NE(page.find("\x1b[47m"), std::string::npos) << page;
  pane.Keys("Enter");
}

using th::InfectedMachine;

// What the pane shows before mark, its wrapped rows joined and its line
// ends dropped.
std::string TextBefore(const TmuxPane& pane, const std::string& mark) {
  const std::string text = pane.Tmux("capture-pane -p -J -t k");
  std::string joined;
  for (const char c : text.substr(0, text.find(mark)))
    if (c != '\n') joined += c;
  return joined;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool WaitForEvent(const fs::path& events, const std::string& name) {
  for (int w = 0; w < 200; ++w) {
    if (th::ReadFile(events).find("\"" + name + "\"") != std::string::npos) return true;
    SleepMs(50);
  }
  return false;
}

// Ctrl+] ends the run wherever it is: 68, or 66 for a halted machine. The
// terminal is given back as it was, the last screen's text stays, and the
// key never reaches the program.
TEST_F(TerminalTmux, EscapeKeyEndsTheRun) {
  enum Where { kAlarm, kHalted, kChecksums };
  struct Case {
    const char* what;
    Where where;
    const char* stays;  // text of the last screen left in the terminal
    int exit_code;
  };
  const Case cases[] = {
      {"at the alarm", kAlarm, "Odstranit MASTER BOOT virus (a/n):", 68},
      {"halted", kHalted, "(a/n): n", 66},
      {"checksum run", kChecksums, "Kontrolni soucty", 68},
  };
  for (const Case& c : cases) {
    th::Machine m = c.where == kChecksums ? th::NewMachine() : InfectedMachine();
    std::vector<std::string> args = {"--machine", m.dir.string()};
    const fs::path events = m.dir / "events.jsonl";
    args.insert(args.end(), {"--events", events.string()});
    if (c.where == kChecksums) {
      // Enough programs that the run is at work when the key comes.
      for (int d = 0; d < 60; ++d) {
        const fs::path dir = m.C() / ("DIR" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f)
          th::WriteFile(dir / ("P" + std::to_string(f) + ".COM"),
                        std::string(static_cast<size_t>(100 + f), static_cast<char>('A' + d % 26)));
      }
      args.insert(args.end(), {"C:\\", "0"});
    } else {
      args.insert(args.end(), {"--clock", "virtual", "C:"});
    }
    TmuxPane pane(100, 30, args);
    if (c.where == kChecksums) {
      ASSERT_TRUE(pane.WaitFor("Kontrolni soucty")) << c.what << "\n" << Dump(pane);
    } else {
      ASSERT_TRUE(pane.WaitFor("Odstranit MASTER BOOT virus (a/n):")) << c.what << "\n" << Dump(pane);
    }
    if (c.where == kHalted) {
      pane.Keys("n Enter");
      ASSERT_TRUE(WaitForEvent(events, "halt")) << Dump(pane);
      ASSERT_TRUE(pane.WaitFor("Ctrl+]")) << Dump(pane);
    }
    pane.Keys("C-]");
    ASSERT_TRUE(pane.WaitFor("EXIT=")) << c.what << "\n" << Dump(pane);
    const std::string text = pane.Capture();
    EXPECT_NE(text.find("EXIT=" + std::to_string(c.exit_code)), std::string::npos)
        << c.what << "\n" << text;
    EXPECT_NE(text.find(c.stays), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(text.find("Ctrl+]"), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(pane.SttyAfter(), pane.SttyBefore()) << c.what;
    for (int64_t code : KeyCodes(events)) EXPECT_NE(code, 29) << c.what;
  }
}

// While halted, how to leave is on the row below the screen; a terminal of
// just 25 rows has it in its title.
TEST_F(TerminalTmux, HaltedMachineShowsHowToLeave) {
  const char* kHint = "The machine is halted. Press Ctrl+] to leave.";
  {
    th::Machine m = InfectedMachine();
    const fs::path events = m.dir / "events.jsonl";
    TmuxPane pane(100, 30, {"--machine", m.dir.string(), "--clock", "virtual",
                            "--events", events.string(), "C:"});
    ASSERT_TRUE(pane.WaitFor("(a/n):")) << Dump(pane);
    EXPECT_EQ(pane.Capture().find(kHint), std::string::npos) << "shown before the halt";
    pane.Keys("n Enter");
    ASSERT_TRUE(WaitForEvent(events, "halt")) << Dump(pane);
    ASSERT_TRUE(pane.WaitFor(kHint)) << Dump(pane);
    EXPECT_EQ(pane.Line(26), kHint) << Dump(pane);
    // Below it, how to repair: the same command from A:, over the rows
    // that it needs.
    const std::string repair = "To repair it from the diskette in A:, run: " +
                               th::ProgramPath().string() + " --boot A: --machine " +
                               m.dir.string() + " --clock virtual --events " +
                               events.string() + " C:";
    std::istringstream rows(pane.Tmux("capture-pane -p -N -t k"));
    std::string shown;
    int row = 0;
    for (std::string r; std::getline(rows, r);)
      if (++row >= 27) shown += r;
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    EXPECT_EQ(shown, repair) << Dump(pane);
    // The screen itself is as the program left it.
    EXPECT_NE(pane.Capture().find("(a/n): n"), std::string::npos) << Dump(pane);
    pane.Keys("C-]");
    ASSERT_TRUE(pane.WaitFor("EXIT=66")) << Dump(pane);
    // Given back, the terminal has the same hint as the last line of
    // standard error, just before the shell goes on.
    EXPECT_TRUE(EndsWith(TextBefore(pane, "EXIT=66"), "kvardelo: t" + repair.substr(1)))
        << Dump(pane);
    EXPECT_EQ(pane.Capture().find("Ctrl+]"), std::string::npos) << Dump(pane);
  }
  {
    th::Machine m = InfectedMachine();
    const fs::path events = m.dir / "events.jsonl";
    TmuxPane pane(80, 25, {"--machine", m.dir.string(), "--clock", "virtual",
                           "--events", events.string(), "C:"});
    ASSERT_TRUE(pane.WaitFor("(a/n):")) << Dump(pane);
    pane.Keys("n Enter");
    ASSERT_TRUE(WaitForEvent(events, "halt")) << Dump(pane);
    bool titled = false;
    for (int w = 0; w < 100 && !titled; ++w) {
      titled = pane.Format("#{pane_title}").find(kHint) != std::string::npos;
      if (!titled) SleepMs(50);
    }
    EXPECT_TRUE(titled) << pane.Format("#{pane_title}");
    EXPECT_NE(pane.Format("#{pane_title}").find("run: " + th::ProgramPath().string() +
                                                " --boot A: --machine " + m.dir.string()),
              std::string::npos)
        << pane.Format("#{pane_title}");
    EXPECT_EQ(pane.Capture().find(kHint), std::string::npos) << Dump(pane);
    pane.Keys("C-]");
    ASSERT_TRUE(pane.WaitFor("EXIT=66")) << Dump(pane);
  }
  {
    // One row below the screen: how to leave, then how to repair, on it,
    // as far as it goes.
    th::Machine m = InfectedMachine();
    const fs::path events = m.dir / "events.jsonl";
    TmuxPane pane(100, 26, {"--machine", m.dir.string(), "--clock", "virtual",
                            "--events", events.string(), "C:"});
    ASSERT_TRUE(pane.WaitFor("(a/n):")) << Dump(pane);
    pane.Keys("n Enter");
    ASSERT_TRUE(WaitForEvent(events, "halt")) << Dump(pane);
    ASSERT_TRUE(pane.WaitFor(kHint)) << Dump(pane);
    const std::string both = std::string(kHint) + " To repair it from the diskette in A:, run: " +
                             th::ProgramPath().string();
    std::string row = both.substr(0, 100);
    while (row.back() == ' ') row.pop_back();  // as the pane gives it back
    EXPECT_EQ(pane.Line(26), row) << Dump(pane);
    pane.Keys("C-]");
    ASSERT_TRUE(pane.WaitFor("EXIT=66")) << Dump(pane);
  }
}

// Once the alarm has decided to halt, a run left during its last notice
// (20 seconds of " Pocitac je zrejme zavirovan, system byl ZASTAVEN !")
// still ends with how to repair. The real clock, so that the notice waits.
TEST_F(TerminalTmux, LeftBeforeTheHaltStillSaysHowToRepair) {
  th::Machine m = InfectedMachine();
  TmuxPane pane(100, 30, {"--machine", m.dir.string(), "C:"});
  ASSERT_TRUE(pane.WaitFor("(a/n):", 30000)) << Dump(pane);
  pane.Keys("n Enter");
  ASSERT_TRUE(pane.WaitFor("system byl ZASTAVEN")) << Dump(pane);
  pane.Keys("C-]");
  ASSERT_TRUE(pane.WaitFor("EXIT=68")) << Dump(pane);
  const std::string line = "kvardelo: to repair it from the diskette in A:, run: " +
                           th::ProgramPath().string() + " --boot A: --machine " +
                           m.dir.string() + " C:";
  EXPECT_TRUE(EndsWith(TextBefore(pane, "EXIT=68"), line)) << Dump(pane);
}

// Keys typed while the terminal is too small for the screen answer
// nothing: grown, the help still shows its first page, and the first key
// the program reads is the one typed after.
TEST_F(TerminalTmux, KeysTypedWhileTooSmallAreDropped) {
  th::Machine m = th::NewMachine();
  const fs::path events = m.dir / "events.jsonl";
  TmuxPane pane(70, 20, {"--machine", m.dir.string(), "--events",
                         events.string(), "/?"});
  ASSERT_TRUE(pane.WaitFor("80x25")) << Dump(pane);
  pane.Keys("x Enter Space");
  SleepMs(300);
  pane.Resize(100, 30);
  ASSERT_TRUE(pane.WaitFor("Navod pro  \"KVARDELO\"")) << Dump(pane);
  SleepMs(300);
  EXPECT_NE(pane.Capture().find("Navod pro  \"KVARDELO\""), std::string::npos) << Dump(pane);
  EXPECT_TRUE(KeyCodes(events).empty());
  pane.Keys("y");
  ASSERT_TRUE(pane.WaitFor("Pro boj s viry")) << Dump(pane);
  const std::vector<int64_t> codes = KeyCodes(events);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes[0], 'y');
  pane.Keys("C-]");
  ASSERT_TRUE(pane.WaitFor("EXIT=68")) << Dump(pane);
}

// A terminal that cannot place the cursor is refused, naming the way out.
TEST_F(TerminalTmux, TerminalWithoutCursorAddressingIsRefused) {
  th::Machine m = th::NewMachine();
  TmuxPane pane(100, 30, {"--machine", m.dir.string(), "C:"}, "dumb");
  ASSERT_TRUE(pane.WaitFor("EXIT=")) << Dump(pane);
  const std::string text = pane.Capture();
  EXPECT_NE(text.find("EXIT=64"), std::string::npos) << text;
  EXPECT_NE(text.find("kvardelo: the terminal (TERM=dumb) cannot place the cursor; "
                      "run with --console headless"),
            std::string::npos)
      << text;
  EXPECT_EQ(pane.SttyAfter(), pane.SttyBefore());
  EXPECT_FALSE(fs::exists(m.dir / "state.toml"));
}

}  // namespace
