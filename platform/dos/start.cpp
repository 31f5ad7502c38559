// The start of the DOS layer on the running PC, which gives the console
// below it its hooks: the one point at which the writes it holds back reach
// the host before a key wait, and the key script's medium changes. Both use
// the files and the drives; neither is used by them.
#include <csignal>
#include <string>
#include <vector>

#include "platform/console/console_start.h"
#include "platform/console/keyscript.h"
#include "platform/dos/dos_start.h"
#include "platform/dos/runtime.h"
#include "platform/machine_config.h"
#include "platform/run/end.h"

using namespace dos;

namespace {

void ApplyMediumChange(const MediumChange& m) {
  switch (m.kind) {
    case MediumChange::Insert: SetDriveInserted(m.drive, true); break;
    case MediumChange::Eject: SetDriveInserted(m.drive, false); break;
    case MediumChange::Protect: SetDriveWriteProtected(m.drive, true); break;
    case MediumChange::Unprotect: SetDriveWriteProtected(m.drive, false); break;
  }
}

}  // namespace

bool StartDos(const MachineConfig& config, const std::vector<std::string>& args,
              std::string& error) {
  // A write that meets the file size limit is reported as a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  // A layer started again closes what its last start left open, then
  // starts afresh: no file, search or pending result is left.
  PcPart<DosRuntime>& runtime = ThePc().dos;
  if (runtime) CloseFiles(runtime->files);
  runtime.reset();
  SetConsoleHooks({FlushBeforeKeyWait, ApplyMediumChange});
  return StartDrives(Dos(), config, args, error);
}

void FlushBeforeKeyWait() {
  DosRuntime& rt = Dos();
  std::string error;
  bool ok = FlushOpenFiles(rt.files, error);
  for (DriveSlot& s : rt.drives.slots)
    if (ok && s.drive) ok = s.drive->Flush(error);
  if (!ok) HostError(error);
}
