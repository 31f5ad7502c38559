// The machine.toml loader on any text, in a demo machine made once, on a
// fresh PC for each text (the check keeps the images it opened for the
// PC's BIOS).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine/demo.h"
#include "platform/machine/machine.h"
#include "platform/pc.h"

namespace {

// The static path is empty only until the first call, so later inputs reuse the same directory and
// replace just machine.toml in it.
std::filesystem::path MachineDir() {
  static std::filesystem::path dir;
  if (dir.empty()) {
    // A writable array, because mkdtemp puts the generated name over the X's in place.
    char tmpl[] = "/tmp/kvardelo-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = std::filesystem::path(tmpl) / "machine";
    std::string error;
    if (!InitMachine(dir, error)) std::abort();
  }
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path dir = MachineDir();
  {
    std::ofstream out(dir / "machine.toml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  Pc pc;
  MachineConfig config;
  MachineState state;
  std::string error;
  const bool loaded = LoadMachine(dir, config, state, error);
  // A refusal is one line that says why.
  if (!loaded && (error.empty() || error.find('\n') != std::string::npos)) __builtin_trap();
  // A geometry is both values in range, or neither (0 for both: the BIOS
  // takes it from the partition table).
  const bool no_geometry = config.heads == 0 && config.sectors == 0;
  if (loaded && !no_geometry &&
      (config.heads < 1 || config.heads > 256 || config.sectors < 1 ||
       config.sectors > 63))
    __builtin_trap();
  return 0;
}
