// The host-folder drive: a DOS drive whose files are those of a folder of
// the host (HOST.md section 4 describes its names and attributes).
#pragma once

#include <memory>
#include <string>

#include "platform/dos/drive.h"
#include "platform/dos/host_files.h"

namespace dos {

// Never fails: a folder that cannot be found makes a drive that is not
// ready.
std::unique_ptr<Drive> MakeFolderDrive(const DriveConfig& config,
                                       std::string& error);

}  // namespace dos
