// File and drive helpers.
#include "util/files.h"

#include "platform/dos.h"
#include "util/text.h"

int16_t LookForFile(std::string_view name) {
  SearchRec rec;
  const int error = FindFirst(name, kAttrAny, rec);
  // Only the answer is wanted: the search ends here.
  if (error == 0) FindClose(rec);
  return static_cast<int16_t>(error);
}

bool IsNoEntry(int16_t looked) {
  return looked == dos_error::kFileNotFound || looked == dos_error::kPathNotFound ||
         looked == dos_error::kNoMoreFiles;
}

bool MayExist(std::string_view name) {
  const int16_t looked = LookForFile(name);
  return !IsNoEntry(looked) && looked != dos_error::kInvalidDrive &&
         looked != dos_error::kDriveNotReady;
}

bool DriveReady(std::string_view drive) {
  const std::string root = std::string(drive) + "\\";
  const std::string saved = GetDir(0);
  ChDir(root, Io::Fetch);
  const bool ready = IoResult() == 0;
  // Puts back the current drive and its directory; a failure here ends the
  // program.
  ChDir(saved, Io::Check);
  return ready;
}

void UpperCaseText(std::string& text) {
  for (char& c : text) c = UpperCaseLetter(c);
}

bool StartedFromDriveA() {
  const std::string comspec = GetEnv("comspec");
  return comspec.size() >= 2 && comspec[0] == 'A' && comspec[1] == ':';
}

std::string BackupTempName(std::string_view path) {
  const size_t slash = path.find_last_of("\\:");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    dot = path.size();
  return std::string(path.substr(0, dot)) + ".$$$";
}

int16_t EraseUnprotected(std::string_view name) {
  DosFile f;
  Assign(f, name);
  SetFAttr(f, kAttrArchive, Io::Fetch);
  IoResult();
  Erase(f, Io::Fetch);
  return IoResult();
}

void DropBackupTemp(std::string_view temp) { EraseUnprotected(temp); }

int16_t PlaceBackup(DosFile& f, std::string_view path, uint8_t attributes) {
  const std::string temp = f.name;
  // The attribute change is not examined; fetching its result keeps a
  // failure from stopping the rename that follows.
  SetFAttr(f, attributes, Io::Fetch);
  IoResult();
  Rename(f, path, Io::Fetch);
  const int16_t result = IoResult();
  if (result != 0) DropBackupTemp(temp);
  return result;
}
