// Processor time of the program's waits on the real clock: the alarm tune,
// the notice before a halt, the halted machine, and the running clock of
// the date and time entry. Each wait should cost next to nothing.
//
//   bench_waits [--program PATH]
//
// The program runs in the terminal console on a pseudo-terminal of 100x30
// (TERM=xterm-256color) whose output is read and dropped; keys are typed
// into it at fixed moments. For each wait the processor time of all the
// program's threads (from /proc/PID/task/*/schedstat) is taken over a
// window that lies inside the wait, and shown as a share of the window's
// wall time. --program runs another build of the program (an older one, to
// compare); it takes about 55 s. The halted machine is left with Ctrl+]
// (exit code 66), the clock with a key (67, the restart).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Processor time of every thread of the process, in nanoseconds.
int64_t ProcessCpuNs(pid_t pid) {
  int64_t total = 0;
  std::error_code ec;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::istringstream in(ReadAll(t.path() / "schedstat"));
    int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

int RunQuiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// The program on a pseudo-terminal. Its output is drained by Pump, which
// every wait of the benchmark calls.
class PtyRun {
 public:
  PtyRun(const std::string& program, const std::vector<std::string>& args) {
    winsize ws{};
    ws.ws_row = 30;
    ws.ws_col = 100;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      setenv("TERM", "xterm-256color", 1);
      setenv("LANG", "C.UTF-8", 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    start_ = Clock::now();
  }
  ~PtyRun() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) Pump(20);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return pid_ > 0; }
  // The exit code once the program has ended within `seconds`, else -1.
  int WaitExit(double seconds) {
    const double until = Elapsed() + seconds;
    while (Elapsed() < until) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      Pump(20);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

  double Elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }
  // Drains the output until `seconds` after the start.
  void Until(double seconds) {
    for (double left; (left = seconds - Elapsed()) > 0;)
      Pump(static_cast<int>(left * 1000) + 1);
  }
  void Type(const std::string& keys) {
    ssize_t ignored = write(master_, keys.data(), keys.size());
    (void)ignored;
  }

 private:
  void Pump(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN)) {
      char buf[65536];
      ssize_t ignored = read(master_, buf, sizeof buf);
      (void)ignored;
    } else if (p.revents & (POLLHUP | POLLERR)) {
      usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  Clock::time_point start_;
};

struct Window {
  const char* what;
  double from, to;  // seconds after the start
};

// Runs the program and reports the processor share of each window; the
// actions happen at their moments in between.
void Measure(const std::string& program, const std::vector<std::string>& args,
             const std::vector<Window>& windows,
             const std::vector<std::pair<double, std::string>>& keys,
             const std::string& end_keys) {
  PtyRun run(program, args);
  if (!run.ok()) {
    std::printf("cannot start %s\n", program.c_str());
    return;
  }
  size_t next_key = 0;
  auto until = [&](double t) {
    while (next_key < keys.size() && keys[next_key].first <= t) {
      run.Until(keys[next_key].first);
      run.Type(keys[next_key].second);
      ++next_key;
    }
    run.Until(t);
  };
  for (const Window& w : windows) {
    until(w.from);
    const int64_t cpu0 = ProcessCpuNs(run.pid());
    const double wall0 = run.Elapsed();
    until(w.to);
    const int64_t cpu1 = ProcessCpuNs(run.pid());
    const double wall = run.Elapsed() - wall0;
    const double cpu = static_cast<double>(cpu1 - cpu0) / 1e9;
    std::printf("  %-28s %6.2f s wall %8.4f s processor  %6.2f %%\n", w.what,
                wall, cpu, 100.0 * cpu / wall);
    std::fflush(stdout);
  }
  // How the run ended shows that the waits were the ones meant.
  run.Type(end_keys);
  const int code = run.WaitExit(5);
  if (code < 0)
    std::printf("  (still running after the last key: ended with SIGTERM)\n");
  else
    std::printf("  (exit code %d after the last key)\n", code);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = KVARDELO_BINARY;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_waits [--program PATH]\n");
      return 2;
    }
  }
  const fs::path work = MakeBenchDir();
  if (work.empty()) return 1;
  std::printf("bench_waits: %s\n", program.c_str());

  // An infected master boot record: the alarm tune, the question, "n"
  // and the 20 s notice, then the halted machine.
  const fs::path infected = work / "infected";
  if (RunQuiet(program + " --init-machine " + infected.string()) != 0 ||
      RunQuiet(program + " --machine " + infected.string() +
               " --console headless C:") != 0) {
    std::fprintf(stderr, "cannot make the machine\n");
    return 1;
  }
  {
    std::fstream disk(infected / "disk.img", std::ios::in | std::ios::out | std::ios::binary);
    disk.seekp(100);
    disk.put('\x55');
  }
  Measure(program, {"--machine", infected.string(), "C:"},
          {{"alarm tune", 1.0, 12.0},
           {"notice before the halt", 16.0, 33.0},
           {"halted machine", 37.0, 42.0}},
          {{14.0, "n\r"}}, "\x1d");

  // A changed CMOS register with its backup on C:, started from A:: the
  // restore, the date and time typed ahead, then the running clock.
  const fs::path cmos = work / "cmos";
  if (RunQuiet(program + " --init-machine " + cmos.string()) != 0) return 1;
  {
    std::string toml = ReadAll(cmos / "machine.toml");
    const std::string from = "COMSPEC = 'C:\\COMMAND.COM'";
    const size_t at = toml.find(from);
    if (at == std::string::npos) return 1;
    toml.replace(at, from.size(), "COMSPEC = 'A:\\COMMAND.COM'");
    WriteAll(cmos / "machine.toml", toml);
    std::string backup = ReadAll(cmos / "cmos.bin").substr(0, 64);
    backup[30] = static_cast<char>(backup[30] ^ 0x5A);
    WriteAll(cmos / "c" / "cmos.zal", backup);
  }
  Measure(program, {"--machine", cmos.string()},
          {{"running clock", 8.0, 14.0}},
          {{2.0, "a"}, {2.5, "modra lampa\r03011995100000"}}, "x");

  fs::remove_all(work);
  return 0;
}
