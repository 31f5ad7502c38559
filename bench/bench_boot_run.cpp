// A whole run whose system-area checks all say "O.K." (CMOS, master boot
// record, boot sector; no checksum run), started as a process, against
// starting /bin/true the same way. Prints both times and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int Shell(const std::string& command) { return std::system(command.c_str()); }

// Median wall time of runs of the command, in microseconds.
double MedianMicros(const std::string& command, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (Shell(command) != 0) {
      std::fprintf(stderr, "failed: %s\n", command.c_str());
      std::exit(1);
    }
    times.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const fs::path dir = fs::temp_directory_path() /
                       ("kvardelo-bench-" + std::to_string(std::rand()) +
                        std::to_string(Clock::now().time_since_epoch().count()));
  const fs::path machine = dir / "machine";
  fs::create_directories(dir);
  const std::string program = std::string("'") + KVARDELO_BINARY + "'";
  if (Shell(program + " --init-machine '" + machine.string() + "' > /dev/null") != 0) {
    std::fprintf(stderr, "--init-machine failed\n");
    return 1;
  }
  const std::string run = "exec " + program + " --machine '" +
                          machine.string() +
                          "' --console headless > /dev/null 2>&1";
  // The first run makes the three backups; every later one only compares.
  if (Shell(run) != 0) {
    std::fprintf(stderr, "the first run failed\n");
    return 1;
  }

  // What is timed must be the run meant: three check lines with "O.K.".
  const fs::path out = dir / "out.txt";
  Shell("exec " + program + " --machine '" + machine.string() +
        "' --console headless > '" + out.string() + "' 2>&1");
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  int oks = 0;
  for (size_t at = text.str().find("O.K."); at != std::string::npos;
       at = text.str().find("O.K.", at + 1))
    ++oks;
  if (oks != 3) {
    std::fprintf(stderr, "the run is not all O.K.:\n%s\n", text.str().c_str());
    return 1;
  }

  const double boot_run = MedianMicros(run, runs);
  const double true_run = MedianMicros("exec /bin/true", runs);
  std::printf("all-O.K. run : %10.0f us (median of %d)\n", boot_run, runs);
  std::printf("/bin/true    : %10.0f us (median of %d)\n", true_run, runs);
  std::printf("ratio        : %10.1f\n", boot_run / true_run);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
