// The host-folder drive: a DOS drive whose files are those of a folder of
// the host (HOST.md section 4 describes its names and attributes).
#pragma once

#include <memory>
#include <string>

#include "platform/dos/drive.h"

namespace dos {

// What the drive was doing when the host refused; the same errno can mean
// a different DOS code for a read and for a write.
enum class HostOp {
  Lookup,  // stat, open for reading
  Dir,     // listing or entering a folder
  Read,
  Create,  // create or truncate
  Write,
  Erase,
  Attr,  // attribute change
};
Error DosErrorForErrno(int err, HostOp op);

// Never fails: a folder that cannot be found makes a drive that is not
// ready.
std::unique_ptr<Drive> MakeFolderDrive(const DriveConfig& config,
                                       std::string& error);

// A host file outside the drives (the program's own), open for reading,
// and its attributes.
Error OpenHostFile(const std::string& path, std::unique_ptr<OpenFile>& file);
Error HostFileAttributes(const std::string& path, uint8_t& attr);

}  // namespace dos
