// Drive kinds and what every drive shares.
#include "platform/dos/drive.h"

#include "platform/dos.h"
#include "platform/dos/folder_drive.h"
#include "platform/dos/image_drive.h"
#include "platform/machine_config.h"

namespace dos {

Error Drive::Ready() { return inserted_ ? 0 : dos_error::kDriveNotReady; }

void Drive::SetInserted(bool inserted) {
  inserted_ = inserted;
  // Runs on removal as well as insertion, even when the state stays the same, and after the flag
  // is set, so an override sees the new state.
  MediumChanged();
}

std::unique_ptr<Drive> MakeDrive(const DriveConfig& config, std::string& error) {
  // A non-empty image decides the kind; every other configuration goes to the folder drive.
  if (!config.image.empty()) return MakeImageDrive(config, error);
  return MakeFolderDrive(config, error);
}

}  // namespace dos
