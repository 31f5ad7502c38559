// The machine folder held for one run at a time, by a lock on the folder
// itself.
#include "platform/machine/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/run/end.h"

namespace fs = std::filesystem;

bool LockMachineFolder(const fs::path& dir, std::string& error) {
  // Kept open, and so locked, until the run ends.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  HoldMachineFolderLock(fd);
  if (fd < 0) return true;
  // A short wait lets a run that is just ending finish.
  for (int attempt = 0;; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks here
    if (attempt == 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  HoldMachineFolderLock(-1);
  error = "the machine " + dir.string() + " is in use by another run";
  return false;
}
