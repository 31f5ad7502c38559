// Times the checksum run of the real program against its floor: a program
// that only walks the same tree and reads the first 2000 bytes of every
// .COM and .EXE file (checksum_floor).
//
//   bench_checksums [--repeat R] [--lower] [--keep] [--only NAME]
//
// Scenarios, each on a fresh demo machine with the tree of make_tree on C::
//   tree   100,000 files in 5,000 directories (first and second run)
//   flat   one directory of 20,000 executables
//   small  10,000 files in 500 directories: its peak memory beside that of
//          "tree" shows whether memory grows with the number of directories
// The program runs headless on the virtual clock with the arguments
// C:\<dir> 0, so the system-area checks are skipped and the run is due every
// time. "first" is a run with no kvarde.chk anywhere, "second" a run over
// the databases the first run left. The host's speed drifts, so each of
// R rounds times the floor, a first run and a second run one after another
// (after one warm-up read of the tree), and the ratios printed are the
// medians of the rounds' ratios of program time over floor time, beside the
// best times. "cpu" is the processor time of the best run (user + system,
// all threads) over that of the best floor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace fs = std::filesystem;

namespace {

struct Timing {
  double seconds = 0;
  double cpu_seconds = 0;
  long max_rss_kb = 0;
  int exit_code = -1;
};

Timing Spawn(const std::vector<std::string>& argv, bool quiet) {
  Timing t;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                            start)
                  .count();
  t.max_rss_kb = usage.ru_maxrss;
  t.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                  usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  t.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return t;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Timing Best(const std::vector<Timing>& runs) {
  return *std::min_element(runs.begin(), runs.end(),
                           [](const Timing& a, const Timing& b) {
                             return a.seconds < b.seconds;
                           });
}

// Removes what a checksum run leaves behind: every kvarde.chk and report.
long RemoveRunFiles(const fs::path& root) {
  long removed = 0;
  for (auto it = fs::recursive_directory_iterator(root);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().filename().string();
    if (strcasecmp(name.c_str(), "kvarde.chk") == 0 ||
        strcasecmp(name.c_str(), "konsouc.txt") == 0) {
      fs::remove(it->path());
      ++removed;
    }
  }
  return removed;
}

long CountDatabases(const fs::path& root) {
  long count = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (strcasecmp(e.path().filename().c_str(), "kvarde.chk") == 0) ++count;
  return count;
}

struct Scenario {
  const char* name;
  const char* subdir;  // where the tree goes below C:, "" for the root
  long dirs;
  long files;
  bool all_exe;
  const char* report_dir;  // the first argument's directory
};

struct Options {
  int repeat = 3;
  bool lower = false;
  bool keep = false;
  std::string only;
};

fs::path g_tools;  // the folder of this program and its siblings

bool RunScenario(const Scenario& s, const Options& o, const fs::path& work) {
  const fs::path machine = work / s.name;
  Timing init = Spawn({KVARDELO_BINARY, "--init-machine", machine.string()}, true);
  if (init.exit_code != 0) {
    std::fprintf(stderr, "%s: --init-machine failed\n", s.name);
    return false;
  }
  const fs::path tree = *s.subdir ? machine / "c" / s.subdir : machine / "c";
  std::vector<std::string> make = {(g_tools / "make_tree").string(),
                                   tree.string(), "--dirs",
                                   std::to_string(s.dirs), "--files",
                                   std::to_string(s.files)};
  if (s.all_exe) make.push_back("--all-exe");
  if (o.lower) make.push_back("--lower");
  if (Spawn(make, true).exit_code != 0) {
    std::fprintf(stderr, "%s: make_tree failed\n", s.name);
    return false;
  }

  const std::vector<std::string> floor = {(g_tools / "checksum_floor").string(),
                                          (machine / "c").string()};
  const std::string first_arg = std::string("C:\\") + s.report_dir;
  const std::vector<std::string> run = {
      KVARDELO_BINARY, "--machine", machine.string(), "--console", "headless",
      "--clock", "virtual", "--clock-start", "1995-01-03 10:00:00", "--",
      first_arg, "0"};

  Spawn(floor, true);  // warm the page cache
  std::vector<Timing> floors, firsts, seconds;
  std::vector<double> first_ratios, second_ratios;
  long databases = 0;
  bool ok = true;
  for (int r = 0; r < o.repeat; ++r) {
    floors.push_back(Spawn(floor, true));
    RemoveRunFiles(machine / "c");
    firsts.push_back(Spawn(run, true));
    databases = CountDatabases(machine / "c");
    seconds.push_back(Spawn(run, true));
    ok = ok && firsts.back().exit_code == 0 && seconds.back().exit_code == 0;
    first_ratios.push_back(firsts.back().seconds / floors.back().seconds);
    second_ratios.push_back(seconds.back().seconds / floors.back().seconds);
  }

  Timing f = Best(floors), a = Best(firsts), b = Best(seconds);
  std::printf(
      "%-6s %6ld dirs %7ld files | floor %6.3f s | first %6.3f s  x%.2f "
      "(cpu x%.2f) | second %6.3f s  x%.2f (cpu x%.2f) | peak %ld / %ld KiB | "
      "%ld databases%s\n",
      s.name, s.dirs + (*s.subdir ? 1 : 0), s.files, f.seconds, a.seconds,
      Median(first_ratios), a.cpu_seconds / f.cpu_seconds, b.seconds,
      Median(second_ratios), b.cpu_seconds / f.cpu_seconds, a.max_rss_kb,
      b.max_rss_kb, databases, ok ? "" : "  (a run failed)");
  std::fflush(stdout);
  if (!o.keep) fs::remove_all(machine);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--repeat" && i + 1 < argc) {
      o.repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--lower") {
      o.lower = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench_checksums [--repeat R] [--lower] [--keep] "
                   "[--only tree|flat|small]\n");
      return 2;
    }
  }
  g_tools = fs::read_symlink("/proc/self/exe").parent_path();

  const fs::path work = MakeBenchDir();
  if (work.empty()) {
    std::perror("mkdtemp");
    return 1;
  }

  const Scenario scenarios[] = {
      {"tree", "", 5000, 100000, false, "D00001"},
      {"flat", "BIG", 1, 20000, true, "BIG"},
      {"small", "", 500, 10000, false, "D00001"},
  };
  bool ok = true;
  for (const Scenario& s : scenarios)
    if (o.only.empty() || o.only == s.name) ok = RunScenario(s, o, work) && ok;
  if (!o.keep) fs::remove_all(work);
  else std::printf("kept %s\n", work.c_str());
  return ok ? 0 : 1;
}
