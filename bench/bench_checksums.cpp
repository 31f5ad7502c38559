// The checksum run of the real program against the physical floor of its
// job, on the shared benchmark trees.
//
//   bench_checksums [--rounds R] [--only NAME] [--binary PATH]
//                   [--before PATH] [--no-load] [--keep]
//
// Trees (each in the C: folder of a fresh demo machine):
//   small      make-tree.sh 10,000 files in 500 folders (seed 4242)
//   tree       make-tree.sh 100,000 files in 5,000 folders
//   large      make-tree.sh 400,000 files in 20,000 folders
//   flat       one folder of 20,000 executables
//   wide       one folder of 210,000 entries, 10 % executables
//   wide-half  the same with 105,000 entries
//   chain      a chain of 800 folders, 4 files each
//   chain-half the same 400 deep
//   bushy      a chain of 800 folders, 50 files each (5 programs): the
//              path holds more entries than the drive keeps
//   bushy-half the same 400 deep
// Each of R interleaved rounds runs `floor -w`, the program's first run (no
// kvarde.chk anywhere), `floor -c` and the program's second run, so that a
// drift of the host's speed hits all alike; the floor's FLOOR.DB files are
// removed before every `floor -w` as the program's files are before every
// first run, so that both write fresh files, and the file system is synced
// after each removal and before the second runs. Printed per tree: the medians
// of wall time and processor time (user + system of all threads, from
// wait4) as ratios to the floor of the same round, and peak memory; then,
// when strace is installed, the system calls per file of each, counted in
// one pass outside the timed rounds. With the load set (on the tree
// "tree"), the first run is also timed pinned to one processor, and with
// four processor-bound programs running beside it.
//
// --before PATH times a second build (an earlier version) in the same
// rounds, on the same trees, the two taking turns at running first.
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

// A child's peak memory counts that of the process it was forked from, so
// the programs are started by a small process forked before this one grew:
// it reads a request (cpu, argument count, arguments, each ending in a
// newline) from one pipe and answers with the ProcessTiming on the other.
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
    const ProcessTiming t = SpawnTimed(argv, cpu);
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

ProcessTiming Spawn(const std::vector<std::string>& argv, int cpu = -1) {
  if (g_spawner.to < 0) return SpawnTimed(argv, cpu);
  std::string request = std::to_string(cpu) + " " + std::to_string(argv.size()) + "\n";
  for (const std::string& a : argv) request += a + "\n";
  ProcessTiming t;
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

// The file system finishes with what was written or removed (on a disk
// mounted with discard, freeing blocks waits for the device) before the
// next timed run, so that neither side pays for the other's files.
void SettleDisk(const fs::path& root) {
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
}

// Removes the files of the given names (any case) below root.
void RemoveNamed(const fs::path& root, std::initializer_list<const char*> names) {
  std::vector<fs::path> gone;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    for (const char* n : names)
      if (strcasecmp(name.c_str(), n) == 0) gone.push_back(e.path());
  }
  for (const fs::path& p : gone) fs::remove(p, ec);
  SettleDisk(root);
}

// Removes what a checksum run leaves behind.
void RemoveRunFiles(const fs::path& root) { RemoveNamed(root, {"kvarde.chk", "konsouc.txt"}); }
// Removes the floor's databases, so that `floor -w` writes fresh files.
void RemoveFloorFiles(const fs::path& root) { RemoveNamed(root, {"FLOOR.DB"}); }

// A file of size bytes taken from data.
bool WriteSlice(const fs::path& path, const std::vector<char>& data, size_t at, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data() + at, static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// One folder of count files, every `every`-th an executable sized as
// make-tree.sh sizes its files, the others small.
bool MakeFolder(const fs::path& dir, int count, int every) {
  fs::create_directories(dir);
  std::mt19937 rnd(4242);
  std::vector<char> data(16384);
  for (char& c : data) c = static_cast<char>(rnd());
  for (int i = 0; i < count; ++i) {
    char name[16];
    const bool program = i % every == 0;
    std::snprintf(name, sizeof name, "F%06d.%s", i,
                  program ? (i % 3 ? "EXE" : "COM") : (i % 2 ? "DAT" : "TXT"));
    const size_t size = !program ? rnd() % 200 : rnd() % 20 == 0 ? 0 : 1 + rnd() % 16383;
    if (!WriteSlice(dir / name, data, rnd() % (data.size() - size + 1), size)) return false;
  }
  return true;
}

// A chain of depth folders, each with two programs and two other files;
// with more files a folder, one in ten of them a program, so that the
// folders along the path hold more entries than the drive keeps.
bool MakeChain(const fs::path& top, int depth, int per_folder) {
  std::mt19937 rnd(4242);
  std::vector<char> data(16384);
  for (char& c : data) c = static_cast<char>(rnd());
  std::vector<std::string> names = {"A.EXE", "B.COM", "C.TXT", "D.DAT"};
  if (per_folder > 4) {
    names.clear();
    for (int i = 0; i < per_folder; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "F%02d.%s", i,
                    i % 10 == 0 ? (i % 20 ? "COM" : "EXE") : (i % 2 ? "DAT" : "TXT"));
      names.push_back(name);
    }
  }
  fs::path dir = top;
  for (int level = 0; level < depth; ++level) {
    dir /= "SUB";
    fs::create_directories(dir);
    for (const std::string& name : names) {
      const size_t size = 1 + rnd() % 6000;
      if (!WriteSlice(dir / name, data, rnd() % (data.size() - size + 1), size)) return false;
    }
  }
  return true;
}

enum class Shape { Mixed, Folder, Chain };

struct Tree {
  const char* name;
  Shape shape;
  long files, dirs;  // Folder: dirs is how often an executable comes; Chain: files a folder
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
  // Made by the earlier build when there is one: a later build reads an
  // earlier one's machine folder, not always the other way round.
  const std::string& maker = o.before.empty() ? o.binary : o.before;
  if (Spawn({maker, "--init-machine", machine.string()}).exit_code != 0) return false;
  const fs::path c = machine / "c";
  fs::remove_all(c);
  bool made = false;
  switch (t.shape) {
    case Shape::Mixed:
      made = Spawn({"/bin/sh", p.make_tree, c.string(), std::to_string(t.files),
                    std::to_string(t.dirs), "4242"})
                 .exit_code == 0;
      break;
    case Shape::Folder:
      made = MakeFolder(c, static_cast<int>(t.files), static_cast<int>(t.dirs));
      break;
    case Shape::Chain:
      made = MakeChain(c, static_cast<int>(t.dirs), static_cast<int>(t.files));
      break;
  }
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

  void Add(const ProcessTiming& run, const ProcessTiming& floor) {
    wall.push_back(run.wall);
    cpu.push_back(run.cpu);
    wall_ratio.push_back(run.wall / floor.wall);
    cpu_ratio.push_back(run.cpu / std::max(floor.cpu, 1e-6));
    peak_kb = std::max(peak_kb, run.peak_kb);
    ok = ok && run.exit_code == 0;
  }
  void Print(const char* tree, const char* what) const {
    std::printf("| %-10s | %-15s | %7.3f s | x%5.2f | %7.3f s | x%5.2f | %6ld KiB |%s\n",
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

// The system calls argv makes (all threads and children), from strace's
// count; -1 when strace is missing or failed.
long SystemCalls(const std::vector<std::string>& argv, const fs::path& work) {
  const std::string out = (work / "strace.count").string();
  std::vector<std::string> traced = {"/usr/bin/strace", "-c", "-f", "-o", out, "--"};
  traced.insert(traced.end(), argv.begin(), argv.end());
  if (Spawn(traced).exit_code != 0) return -1;
  std::ifstream in(out);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find(" total") != std::string::npos) last = line;
  double percent = 0, seconds = 0;
  long usecs = 0, calls = -1;
  if (std::sscanf(last.c_str(), "%lf %lf %ld %ld", &percent, &seconds, &usecs, &calls) != 4)
    return -1;
  return calls;
}

// One pass outside the timed rounds: system calls per file of the first
// and second run of binary and of the floor's.
void PrintSystemCalls(const Tree& t, const std::string& binary, const char* label,
                      const Paths& p, const fs::path& machine) {
  const fs::path c = machine / "c";
  const double files = static_cast<double>(t.shape == Shape::Chain ? t.files * t.dirs : t.files);
  const std::vector<std::string> run = RunArgs(binary, machine);
  RemoveRunFiles(c);
  const long first = SystemCalls(run, machine);
  const long second = SystemCalls(run, machine);
  RemoveFloorFiles(c);
  const long floor_w = SystemCalls({p.floor, "-w", c.string()}, machine);
  const long floor_c = SystemCalls({p.floor, "-c", c.string()}, machine);
  std::printf("| %-10s | system calls per file%s | first %.2f (floor -w %.2f) | second %.2f "
              "(floor -c %.2f) |\n",
              t.name, label, static_cast<double>(first) / files,
              static_cast<double>(floor_w) / files, static_cast<double>(second) / files,
              static_cast<double>(floor_c) / files);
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
    RemoveFloorFiles(machine / "c");
    const ProcessTiming floor_w = Spawn({p.floor, "-w", c});
    // With an earlier build, the two take turns at going first, so that
    // neither always runs on the disk as the other left it.
    const bool old_first_now = !o.before.empty() && r % 2 == 0;
    const auto first_run = [&](Series& s, const std::vector<std::string>& argv) {
      RemoveRunFiles(machine / "c");
      s.Add(Spawn(argv), floor_w);
    };
    if (old_first_now) first_run(old_first, old);
    first_run(first, run);
    if (!o.before.empty() && !old_first_now) first_run(old_first, old);
    // The databases just made are on the disk before either second run,
    // and an untimed walk pays what the first reader after the first runs
    // pays (measured: a fifth of the floor's second run on the chain), so
    // that neither second run is that first reader.
    SettleDisk(machine / "c");
    Spawn({p.floor, c});
    const ProcessTiming floor_c = Spawn({p.floor, "-c", c});
    if (old_first_now) old_second.Add(Spawn(old), floor_c);
    second.Add(Spawn(run), floor_c);
    if (!o.before.empty() && !old_first_now) old_second.Add(Spawn(old), floor_c);
  }
  if (!o.before.empty()) {
    old_first.Print(t.name, "first  (before)");
    old_second.Print(t.name, "second (before)");
  }
  first.Print(t.name, "first");
  second.Print(t.name, "second");
  std::fflush(stdout);
  if (access("/usr/bin/strace", X_OK) == 0) {
    if (!o.before.empty()) PrintSystemCalls(t, o.before, " (before)", p, machine);
    PrintSystemCalls(t, o.binary, "", p, machine);
  }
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
                 "usage: bench_checksums [--rounds R] [--only small|tree|large|flat|wide|"
                 "wide-half|chain|chain-half|bushy|bushy-half] "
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
  const Tree trees[] = {{"small", Shape::Mixed, 10000, 500},
                        {"tree", Shape::Mixed, 100000, 5000},
                        {"large", Shape::Mixed, 400000, 20000},
                        {"flat", Shape::Folder, 20000, 1},
                        {"wide", Shape::Folder, 210000, 10},
                        {"wide-half", Shape::Folder, 105000, 10},
                        {"chain", Shape::Chain, 4, 800},
                        {"chain-half", Shape::Chain, 4, 400},
                        {"bushy", Shape::Chain, 50, 800},
                        {"bushy-half", Shape::Chain, 50, 400}};
  std::printf("| tree       | run             | wall      | /floor | processor | /floor | peak       |\n");
  bool ok = true;
  for (const Tree& t : trees)
    if (o.only.empty() || o.only == t.name) ok = RunTree(t, o, p, work) && ok;
  std::error_code ec;
  if (!o.keep) fs::remove_all(work, ec);
  else std::printf("kept %s\n", work.c_str());
  return ok ? 0 : 1;
}
