// Drive C: and diskette A: as host folders in a temporary folder, with the
// DOS layer started on them as at program start; the file layer's tests
// share it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos/dos_start.h"
#include "platform/machine/machine.h"
#include "tests/support/harness.h"

namespace th {

// Another program changed a drive's host folder while the layer runs. A
// run keeps what it has read, as DOS does; the drive reads the folder
// afresh after a medium change, as at the next run.
inline void ChangedOutside(char letter = 'C') { SetDriveInserted(letter, true); }

struct DosDrives {
  TempDir tmp;
  std::filesystem::path c = tmp.path / "c";
  std::filesystem::path a = tmp.path / "a";
  MachineConfig config;
  std::vector<std::string> args;

  // prepare runs after the folders exist and before the layer starts: it
  // may fill them or add drives to config.
  explicit DosDrives(const std::string& cwd = "C:\\", bool a_inserted = true,
                     const std::vector<std::string>& dos_args = {},
                     const std::function<void(DosDrives&)>& prepare = {})
      : args(dos_args) {
    std::filesystem::create_directories(c);
    std::filesystem::create_directories(a);
    config.drives['C'] = DriveConfig{'C', c, true, false};
    config.drives['A'] = DriveConfig{'A', a, a_inserted, false};
    config.cwd = cwd;
    config.env = {{"COMSPEC", "A:\\COMMAND.COM"}, {"Path", "C:\\DOS"}};
    if (prepare) prepare(*this);
    NextRun();
  }
  // The layer started on the drives as a run starts: nothing of a run
  // before (its files, searches, reads, pending result) is left.
  void NextRun() {
    std::string error;
    EXPECT_TRUE(StartDos(config, args, error)) << error;
  }
  ~DosDrives() {
    CloseAllFiles();
    IoResult();
  }
  DosDrives(const DosDrives&) = delete;
  DosDrives& operator=(const DosDrives&) = delete;
};

}  // namespace th
