// The checksum run of the real program against the physical floor of its
// job, on the shared benchmark trees.
//
//   bench_checksums [--rounds R] [--only NAME] [--binary PATH]
//                   [--before PATH] [--no-load] [--keep]
//
// Trees (each in the C: folder of a fresh demo machine):
//   small  make-tree.sh 10,000 files in 500 folders
//   tree   make-tree.sh 100,000 files in 5,000 folders
//   large  make-tree.sh 400,000 files in 20,000 folders
//   flat   one folder of 20,000 executables
// Each of R interleaved rounds runs `floor -w`, the program's first run (no
// kvarde.chk anywhere), `floor -c` and the program's second run, so that a
// drift of the host's speed hits all alike. Printed per tree: the medians
// of wall time and processor time (user + system of all threads, from
// wait4) as ratios to the floor of the same round, and peak memory. With
// the load set (on the tree "tree"), the first run is also timed pinned to
// one processor, and with four processor-bound programs running beside it.
//
// --before PATH times a second build (an earlier version) in the same
// rounds, on the same trees.
//
// The program runs headless on the virtual clock with the arguments
// "C:\REPORT 0": the system-area checks are skipped and the run is due at
// every start. The trees come from ../shared/bench/make-tree.sh and the
// floor from ../shared/bench/floor.c (built beside this program).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace fs = std::filesystem;

namespace {

struct Timing {
  double wall = 0, cpu = 0;
  long peak_kb = 0;
  int exit_code = -1;
};

// Runs argv to its end; cpu: -1 = any processor, else pinned to that one.
Timing SpawnHere(const std::vector<std::string>& argv, int cpu) {
  Timing t;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(static_cast<size_t>(cpu), &set);
      sched_setaffinity(0, sizeof set, &set);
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
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.peak_kb = usage.ru_maxrss;
  t.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  t.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return t;
}

// A child's peak memory counts that of the process it was forked from, so
// the programs are started by a small process forked before this one grew:
// it reads a request (cpu, argument count, arguments, each ending in a
// newline) from one pipe and answers with the Timing on the other.
struct Spawner {
  int to = -1, from = -1;
};
Spawner g_spawner;

void ServeSpawns(int in, int out) {
  FILE* requests = fdopen(in, "r");
  int cpu = 0;
  size_t count = 0;
  while (std::fscanf(requests, "%d %zu\n", &cpu, &count) == 2) {
    std::vector<std::string> argv(count);
    char line[4096];
    for (std::string& a : argv) {
      if (!std::fgets(line, sizeof line, requests)) _exit(0);
      a = line;
      a.pop_back();
    }
    const Timing t = SpawnHere(argv, cpu);
    if (write(out, &t, sizeof t) != static_cast<ssize_t>(sizeof t)) _exit(0);
  }
  _exit(0);
}

void StartSpawner() {
  int requests[2], answers[2];
  if (pipe(requests) != 0 || pipe(answers) != 0) return;
  if (fork() == 0) {
    close(requests[1]);
    close(answers[0]);
    ServeSpawns(requests[0], answers[1]);
  }
  close(requests[0]);
  close(answers[1]);
  g_spawner = {requests[1], answers[0]};
}

Timing Spawn(const std::vector<std::string>& argv, int cpu = -1) {
  if (g_spawner.to < 0) return SpawnHere(argv, cpu);
  std::string request = std::to_string(cpu) + " " + std::to_string(argv.size()) + "\n";
  for (const std::string& a : argv) request += a + "\n";
  Timing t;
  if (write(g_spawner.to, request.data(), request.size()) !=
          static_cast<ssize_t>(request.size()) ||
      read(g_spawner.from, &t, sizeof t) != static_cast<ssize_t>(sizeof t))
    t.exit_code = -1;
  return t;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Removes what a checksum run leaves behind.
void RemoveRunFiles(const fs::path& root) {
  std::vector<fs::path> gone;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    if (strcasecmp(name.c_str(), "kvarde.chk") == 0 ||
        strcasecmp(name.c_str(), "konsouc.txt") == 0)
      gone.push_back(e.path());
  }
  for (const fs::path& p : gone) fs::remove(p, ec);
}

// One folder of executables, sized as make-tree.sh sizes its files.
bool MakeFlat(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::mt19937 rnd(1994);
  std::vector<char> data(16384);
  for (char& c : data) c = static_cast<char>(rnd());
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%05d.%s", i, i % 3 ? "EXE" : "COM");
    const size_t size = rnd() % 20 == 0 ? 0 : 1 + rnd() % 16383;
    std::ofstream out(dir / name, std::ios::binary);
    out.write(data.data() + (rnd() % (data.size() - size + 1)),
              static_cast<std::streamsize>(size));
    if (!out) return false;
  }
  return true;
}

struct Tree {
  const char* name;
  long files, dirs;  // dirs 0: the flat folder
};

struct Options {
  int rounds = 5;
  std::string only;
  std::string binary = KVARDELO_BINARY;
  std::string before;  // an earlier build timed beside it, or empty
  bool load = true;
  bool keep = false;
};

struct Paths {
  std::string floor, make_tree;
};

bool MakeMachine(const Tree& t, const Options& o, const Paths& p, const fs::path& machine) {
  if (Spawn({o.binary, "--init-machine", machine.string()}).exit_code != 0) return false;
  const fs::path c = machine / "c";
  fs::remove_all(c);
  bool made = t.dirs == 0 ? MakeFlat(c, static_cast<int>(t.files))
                          : Spawn({"/bin/sh", p.make_tree, c.string(),
                                   std::to_string(t.files), std::to_string(t.dirs)})
                                    .exit_code == 0;
  fs::create_directories(c / "REPORT");
  return made;
}

std::vector<std::string> RunArgs(const std::string& binary, const fs::path& machine) {
  return {binary, "--machine", machine.string(), "--console", "headless",
          "--clock", "virtual", "--clock-start", "1995-01-03 10:00:00", "--",
          "C:\\REPORT", "0"};
}

struct Series {
  std::vector<double> wall, cpu, wall_ratio, cpu_ratio;
  long peak_kb = 0;
  bool ok = true;

  void Add(const Timing& run, const Timing& floor) {
    wall.push_back(run.wall);
    cpu.push_back(run.cpu);
    wall_ratio.push_back(run.wall / floor.wall);
    cpu_ratio.push_back(run.cpu / std::max(floor.cpu, 1e-6));
    peak_kb = std::max(peak_kb, run.peak_kb);
    ok = ok && run.exit_code == 0;
  }
  void Print(const char* tree, const char* what) const {
    std::printf("| %-6s | %-15s | %7.3f s | x%5.2f | %7.3f s | x%5.2f | %6ld KiB |%s\n",
                tree, what, Median(wall), Median(wall_ratio), Median(cpu),
                Median(cpu_ratio), peak_kb, ok ? "" : " a run failed");
  }
};

// Four processor-bound programs; their pids.
std::vector<pid_t> StartLoad() {
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      volatile unsigned long x = 0;
      while (true) x = x + 1;
    }
    pids.push_back(pid);
  }
  return pids;
}

void StopLoad(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

// The first run pinned to one processor, and beside four busy programs.
void RunLoadSet(const Options& o, const std::string& binary, const char* label,
                const fs::path& machine) {
  std::vector<double> pinned, loaded;
  const std::vector<std::string> run = RunArgs(binary, machine);
  for (int r = 0; r < o.rounds; ++r) {
    RemoveRunFiles(machine / "c");
    pinned.push_back(Spawn(run, 0).wall);
    RemoveRunFiles(machine / "c");
    const std::vector<pid_t> load = StartLoad();
    loaded.push_back(Spawn(run).wall);
    StopLoad(load);
  }
  std::printf("load set %s(tree, first run): pinned to one processor %.3f s, "
              "beside four busy programs %.3f s, x%.2f\n",
              label, Median(pinned), Median(loaded), Median(loaded) / Median(pinned));
  std::fflush(stdout);
}

bool RunTree(const Tree& t, const Options& o, const Paths& p, const fs::path& work) {
  const fs::path machine = work / t.name;
  if (!MakeMachine(t, o, p, machine)) {
    std::fprintf(stderr, "%s: the tree could not be made\n", t.name);
    return false;
  }
  const std::string c = (machine / "c").string();
  const std::vector<std::string> run = RunArgs(o.binary, machine);
  const std::vector<std::string> old = RunArgs(o.before, machine);
  Spawn({p.floor, c});  // warms the page cache
  Series first, second, old_first, old_second;
  for (int r = 0; r < o.rounds; ++r) {
    const Timing floor_w = Spawn({p.floor, "-w", c});
    if (!o.before.empty()) {
      RemoveRunFiles(machine / "c");
      old_first.Add(Spawn(old), floor_w);
    }
    RemoveRunFiles(machine / "c");
    first.Add(Spawn(run), floor_w);
    const Timing floor_c = Spawn({p.floor, "-c", c});
    if (!o.before.empty()) old_second.Add(Spawn(old), floor_c);
    second.Add(Spawn(run), floor_c);
  }
  if (!o.before.empty()) {
    old_first.Print(t.name, "first  (before)");
    old_second.Print(t.name, "second (before)");
  }
  first.Print(t.name, "first");
  second.Print(t.name, "second");
  std::fflush(stdout);
  if (o.load && std::strcmp(t.name, "tree") == 0) {
    if (!o.before.empty()) RunLoadSet(o, o.before, "before ", machine);
    RunLoadSet(o, o.binary, "", machine);
  }
  std::error_code ec;
  if (!o.keep) fs::remove_all(machine, ec);
  return first.ok && second.ok;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else if (a == "--binary" && i + 1 < argc) {
      o.binary = argv[++i];
    } else if (a == "--before" && i + 1 < argc) {
      o.before = argv[++i];
    } else if (a == "--no-load") {
      o.load = false;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  StartSpawner();
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bench_checksums [--rounds R] [--only small|tree|large|flat] "
                 "[--binary PATH] [--before PATH] [--no-load] [--keep]\n");
    return 2;
  }
  const fs::path tools = fs::read_symlink("/proc/self/exe").parent_path();
  const Paths p{(tools / "bench_floor").string(), KVARDELO_SHARED_BENCH "/make-tree.sh"};
  if (!fs::exists(p.floor) || !fs::exists(p.make_tree)) {
    std::fprintf(stderr, "bench_checksums: needs %s and the floor built from floor.c "
                 "beside it (../shared/bench was not found at build time)\n",
                 p.make_tree.c_str());
    return 1;
  }
  const fs::path work = MakeBenchDir();
  if (work.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  const Tree trees[] = {
      {"small", 10000, 500}, {"tree", 100000, 5000},
      {"large", 400000, 20000}, {"flat", 20000, 0}};
  std::printf("| tree   | run             | wall      | /floor | processor | /floor | peak       |\n");
  bool ok = true;
  for (const Tree& t : trees)
    if (o.only.empty() || o.only == t.name) ok = RunTree(t, o, p, work) && ok;
  std::error_code ec;
  if (!o.keep) fs::remove_all(work, ec);
  else std::printf("kept %s\n", work.c_str());
  return ok ? 0 : 1;
}
