// Times the checksum run in the terminal console against the same run
// headless: the run lists every file on its screen, so a terminal console
// that drew every line would fall far behind.
//
//   bench_terminal [--repeat R] [--files N] [--dirs D] [--keep]
//
// One demo machine with a tree of make_tree on C: (default 20,000 .COM and
// .EXE files in 200 directories); the program runs with the arguments
// C:\T 0 (the system-area checks skipped, the run due every time) on the
// virtual clock, so that only the work and the screen count, with no
// kvarde.chk left from the run before. Three ways:
//   headless  --console headless, standard output to /dev/null
//   tmux      in a 100x30 tmux pane (a private tmux server), TERM=tmux-256color
//   pty       on a bare pseudo-terminal of 100x30 whose output is read and
//             dropped, TERM=xterm-256color
// Best of R runs each; the ratios are terminal time over headless time.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const std::string& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Timing {
  double seconds = 1e9;
  int exit_code = -1;
};

Timing Spawn(const std::vector<std::string>& args, bool quiet) {
  Timing t;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    std::vector<char*> argv = Argv(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  t.seconds = Since(start);
  t.exit_code = ExitCode(status);
  return t;
}

// The program on a pseudo-terminal whose output is read and dropped.
Timing SpawnOnPty(const std::vector<std::string>& args) {
  Timing t;
  winsize ws{};
  ws.ws_row = 30;
  ws.ws_col = 100;
  int master = -1;
  const auto start = Clock::now();
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    std::vector<char*> argv = Argv(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return t;
  char buf[65536];
  while (read(master, buf, sizeof buf) > 0) {
  }
  int status = 0;
  waitpid(pid, &status, 0);
  t.seconds = Since(start);
  t.exit_code = ExitCode(status);
  close(master);
  return t;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

// The program in a tmux pane; this benchmark itself times it there
// (--time-child) and leaves the result in a file.
Timing SpawnInTmux(const fs::path& work, const std::vector<std::string>& args,
                   int run) {
  const fs::path result = work / ("tmux-result-" + std::to_string(run));
  fs::remove(result);
  std::string inner = Quote(fs::read_symlink("/proc/self/exe").string()) +
                      " --time-child " + Quote(result.string()) + " --";
  for (const std::string& a : args) inner += " " + Quote(a);
  inner += "; exec sleep 100000";  // the pane stays until the server goes
  const std::string tmux = "LANG=C.UTF-8 tmux -u -S " + Quote((work / "tmux.sock").string()) +
                           " -f " + Quote((work / "tmux.conf").string());
  Timing t;
  if (Shell(tmux + " new-session -d -s run" + std::to_string(run) +
            " -x 100 -y 30 " + Quote(inner)) != 0)
    return t;
  for (int waited = 0; waited < 600000 && !fs::exists(result); waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // fully written
  std::ifstream in(result);
  in >> t.exit_code >> t.seconds;
  Shell(tmux + " kill-session -t run" + std::to_string(run) + " 2>/dev/null");
  return t;
}

// --time-child FILE -- PROGRAM ARGS: runs it and writes "EXIT SECONDS".
int TimeChild(const std::string& file, const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv = Argv(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = Since(start);
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp);
    out << ExitCode(status) << " " << seconds << "\n";
  }
  fs::rename(tmp, file);
  return 0;
}

void RemoveRunFiles(const fs::path& root) {
  std::vector<fs::path> doomed;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (strcasecmp(name.c_str(), "kvarde.chk") == 0 ||
        strcasecmp(name.c_str(), "konsouc.txt") == 0)
      doomed.push_back(e.path());
  }
  for (const fs::path& p : doomed) fs::remove(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--time-child") == 0 &&
      std::strcmp(argv[3], "--") == 0)
    return TimeChild(argv[2], std::vector<std::string>(argv + 4, argv + argc));

  int repeat = 5;
  long files = 20000, dirs = 200;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--files" && i + 1 < argc) {
      files = std::max(1L, std::atol(argv[++i]));
    } else if (a == "--dirs" && i + 1 < argc) {
      dirs = std::max(1L, std::atol(argv[++i]));
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_terminal [--repeat R] [--files N] [--dirs D] [--keep]\n");
      return 2;
    }
  }
  if (Shell("tmux -V >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_terminal: tmux is needed\n");
    return 1;
  }

  const fs::path work = MakeBenchDir();
  if (work.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  {
    std::ofstream conf(work / "tmux.conf");
    conf << "set -g status off\nset -g default-terminal tmux-256color\n";
  }

  const fs::path machine = work / "machine";
  const fs::path tools = fs::read_symlink("/proc/self/exe").parent_path();
  bool ok = Spawn({KVARDELO_BINARY, "--init-machine", machine.string()}, true).exit_code == 0 &&
            Spawn({(tools / "make_tree").string(), (machine / "c" / "T").string(), "--dirs",
                   std::to_string(dirs), "--files", std::to_string(files), "--all-exe"},
                  true)
                    .exit_code == 0;
  if (!ok) {
    std::fprintf(stderr, "bench_terminal: cannot set up the machine in %s\n", work.c_str());
    return 1;
  }

  const std::vector<std::string> common = {KVARDELO_BINARY, "--machine", machine.string(),
                                           "--clock", "virtual"};
  auto with = [&](const char* console) {
    std::vector<std::string> a = common;
    a.insert(a.end(), {"--console", console, "--", "C:\\T", "0"});
    return a;
  };
  // Warm the page cache with one run.
  Spawn(with("headless"), true);

  Timing headless, in_tmux, on_pty;
  int failures = 0;
  auto check = [&](const Timing& t, const char* what) {
    if (t.exit_code != 0 || !fs::exists(machine / "c" / "T" / "konsouc.txt")) {
      std::fprintf(stderr, "bench_terminal: the %s run failed (exit %d)\n", what, t.exit_code);
      ++failures;
    }
  };
  auto keep_best = [](Timing& best, const Timing& t) {
    if (t.exit_code == 0 && t.seconds < best.seconds) best = t;
  };
  for (int r = 0; r < repeat; ++r) {
    RemoveRunFiles(machine / "c");
    Timing h = Spawn(with("headless"), true);
    check(h, "headless");
    keep_best(headless, h);

    RemoveRunFiles(machine / "c");
    Timing t = SpawnInTmux(work, with("terminal"), r);
    check(t, "tmux");
    keep_best(in_tmux, t);

    RemoveRunFiles(machine / "c");
    Timing p = SpawnOnPty(with("terminal"));
    check(p, "pty");
    keep_best(on_pty, p);
  }
  Shell("LANG=C.UTF-8 tmux -S " + Quote((work / "tmux.sock").string()) +
        " kill-server 2>/dev/null");

  std::printf("checksum run, %ld files in %ld directories, best of %d\n", files, dirs, repeat);
  std::printf("  headless  %8.3f s\n", headless.seconds);
  std::printf("  tmux      %8.3f s   x%.2f of headless\n", in_tmux.seconds,
              in_tmux.seconds / headless.seconds);
  std::printf("  pty       %8.3f s   x%.2f of headless\n", on_pty.seconds,
              on_pty.seconds / headless.seconds);
  if (!keep) fs::remove_all(work);
  else std::printf("kept %s\n", work.c_str());
  return failures == 0 ? 0 : 1;
}
