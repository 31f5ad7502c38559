// The checksum record search on any database file, copied into memory or
// streamed in blocks, against a plain record-by-record reading of the bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checksums/database.h"
#include "platform/dos.h"
#include "platform/dos/dos_start.h"
#include "platform/machine/machine.h"
#include "platform/pc.h"

namespace {

std::filesystem::path Drive() {
  // One PC and one drive for every input of the run.
  static Pc pc;
  static std::filesystem::path dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/kvardelo-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    MachineConfig config;
    config.drives['C'] = DriveConfig{'C', dir, true, false};
    config.cwd = "C:\\";
    std::string error;
    if (!StartDos(config, {}, error)) std::abort();
  }
  return dir;
}

// The first record of name in the bytes, or -1.
int32_t PlainSearch(const uint8_t* data, size_t size, const std::string& name) {
  for (size_t i = 0; (i + 1) * kChecksumRecordSize <= size; ++i) {
    const ChecksumRecord r = DecodeChecksumRecord(data + i * kChecksumRecordSize);
    if (r.Name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ChecksumScanState scan;
  // The first byte picks the copy limit: 0 and 1 stream every search.
  scan.copy_record_limit = data[0] % 4 == 0 ? 0 : data[0] % 4 == 1 ? 1 : 1 << 16;
  ++data;
  --size;
  const std::filesystem::path dir = Drive();
  {
    std::ofstream out(dir / "kvarde.chk", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Written from outside the run: the drive forgets what it has read.
  SetDriveInserted('C', true);
  if (OpenChecksumDatabase(scan, "C:\\kvarde.chk").LastIoError != 0) __builtin_trap();
  std::vector<std::string> names = {"A.COM", ""};
  for (size_t i = 0; i < 4 && (i + 1) * kChecksumRecordSize <= size; ++i)
    names.push_back(DecodeChecksumRecord(data + i * kChecksumRecordSize).Name);
  for (const std::string& name : names) {
    Seek(scan.database, 0, Io::Check);
    int32_t index = -1;
    const bool found = FindChecksumRecord(scan, name, index);
    const int32_t expected = PlainSearch(data, size, name);
    if (found != (expected >= 0) || (found && index != expected)) __builtin_trap();
  }
  CloseChecksumDatabase(scan, Io::Check);
  return 0;
}
