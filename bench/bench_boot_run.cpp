// A whole run whose system-area checks all say "O.K." (CMOS, master boot
// record, boot sector; no checksum run), started as a process, against
// starting /bin/true the same way. Prints both times and their ratio; then
// the same run with the disk a qcow2 image (through qemu-nbd), once with
// C: a folder and once with C: the qcow2 disk's partition, and what
// opening the qcow2 adds.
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

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// The machine's disk (and, with image_drive, its C:) becomes disk.qcow2.
bool ToQcow2(const fs::path& machine, bool image_drive) {
  if (Shell("qemu-img convert -f raw -O qcow2 '" + (machine / "disk.img").string() + "' '" +
            (machine / "disk.qcow2").string() + "'") != 0)
    return false;
  std::string toml = ReadAll(machine / "machine.toml");
  const std::string disk = "image = \"disk.img\"      # raw image or block device of BIOS drive 0x80\n"
                           "format = \"raw\"";
  const size_t at = toml.find(disk);
  if (at == std::string::npos) return false;
  toml.replace(at, disk.size(), "image = \"disk.qcow2\"\nformat = \"qcow2\"");
  if (image_drive) {
    const std::string c = "image = \"disk.img\"      # a disk image with an MBR: the drive is one of "
                          "its partitions\npartition = 1           # 1-4, the primary partition; "
                          "0 = the image is one file system\nformat = \"raw\"";
    const size_t cat = toml.find(c);
    if (cat == std::string::npos) return false;
    toml.replace(cat, c.size(), "image = \"disk.qcow2\"\npartition = 1\nformat = \"qcow2\"");
  }
  WriteAll(machine / "machine.toml", toml);
  fs::remove(machine / "disk.img");
  return true;
}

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
  const std::string program = std::string("'") + KVARDELO_BINARY + "'";
  // A machine ready for all-O.K. runs: made, converted, its first run done
  // and checked. The command of a run, or empty.
  auto prepare = [&](const char* name, const char* init_options, int qcow2) -> std::string {
    const fs::path machine = dir / name;
    if (Shell(program + " --init-machine '" + machine.string() + "' " + init_options +
              " > /dev/null") != 0) {
      std::fprintf(stderr, "--init-machine failed\n");
      return {};
    }
    if (qcow2 && !ToQcow2(machine, qcow2 == 2)) {
      std::fprintf(stderr, "%s: cannot make the qcow2 disk\n", name);
      return {};
    }
    const std::string run = "exec " + program + " --machine '" + machine.string() +
                            "' --console headless > /dev/null 2>&1";
    // The first run makes the three backups; every later one only compares.
    if (Shell(run) != 0) {
      std::fprintf(stderr, "%s: the first run failed\n", name);
      return {};
    }
    // What is timed must be the run meant: three check lines with "O.K.".
    const fs::path out = dir / "out.txt";
    Shell("exec " + program + " --machine '" + machine.string() + "' --console headless > '" +
          out.string() + "' 2>&1");
    const std::string text = ReadAll(out);
    int oks = 0;
    for (size_t at = text.find("O.K."); at != std::string::npos; at = text.find("O.K.", at + 1))
      ++oks;
    if (oks != 3) {
      std::fprintf(stderr, "%s: the run is not all O.K.:\n%s\n", name, text.c_str());
      return {};
    }
    return run;
  };
  const std::string run = prepare("machine", "", 0);
  if (run.empty()) return 1;
  const bool qemu = Shell("command -v qemu-img >/dev/null && command -v qemu-nbd >/dev/null") == 0;
  const std::string run_qcow2 = qemu ? prepare("qcow2", "", 1) : "";
  const std::string run_qcow2_c = qemu ? prepare("qcow2c", "--image-drives", 2) : "";
  const std::string run_image_c = prepare("rawc", "--image-drives", 0);
  if (run_image_c.empty() || (qemu && (run_qcow2.empty() || run_qcow2_c.empty()))) return 1;

  const double boot_run = MedianMicros(run, runs);
  const double true_run = MedianMicros("exec /bin/true", runs);
  std::printf("all-O.K. run : %10.0f us (median of %d)\n", boot_run, runs);
  std::printf("/bin/true    : %10.0f us (median of %d)\n", true_run, runs);
  std::printf("ratio        : %10.1f\n", boot_run / true_run);
  const double image_c = MedianMicros(run_image_c, runs);
  std::printf("raw disk, C: in it           : %8.0f us\n", image_c);
  if (qemu) {
    const double q = MedianMicros(run_qcow2, runs), qc = MedianMicros(run_qcow2_c, runs);
    std::printf("qcow2 disk, C: a folder      : %8.0f us (+%.1f ms for the qcow2)\n", q,
                (q - boot_run) / 1000);
    std::printf("qcow2 disk, C: in it         : %8.0f us (+%.1f ms for the qcow2)\n", qc,
                (qc - image_c) / 1000);
  } else {
    std::printf("no qemu-img or qemu-nbd: the qcow2 runs are not timed\n");
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
