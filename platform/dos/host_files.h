// The host side of the folder drive: DOS codes for host failures, the
// attribute byte as the host keeps it, and open files, which gather the
// records appended to them. The rest of the layer reaches it through
// folder_drive.h; namespace dos::folder is the drive's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// A host file outside the drives (the program's own), open for reading,
// and its attributes.
Error OpenHostFile(const std::string& path, std::unique_ptr<OpenFile>& file);
Error HostFileAttributes(const std::string& path, uint8_t& attr);

namespace folder {

struct Node;  // a folder the drive keeps (folder_tree.h)
class HostFile;

constexpr char kAttrName[] = "user.DOSATTRIB";
constexpr uint8_t kFolderBit = 0x10;

// Keeps a file the program closed open for the next open of its entry.
class FileKeeper {
 public:
  // False when the file is to be closed instead.
  virtual bool Park(Node& folder, int fd, const std::string& name, int64_t size) = 0;

 protected:
  ~FileKeeper() = default;
};

// What a drive's open files share with it.
struct Shared {
  std::vector<HostFile*> open;     // the drive's open files
  FileKeeper* keeper = nullptr;    // nullptr once the drive is gone
  int64_t block = 4096;            // the medium's block size
  int64_t size_limit = INT64_MAX;  // the file size limit, as the run started
  // The drive's root, open, where the host's free count tells the room for
  // gathered records (a file system that takes the room of a write when
  // the write is made, even before it places it); -1 where each file's
  // room is reserved on the medium itself.
  int counted_fd = -1;
  bool counted_checked = false;  // the file system was looked at
  int64_t left = 0;         // room that may be promised before the count is read again
  int64_t outstanding = 0;  // promised to gathered records not yet written
  // Whether an open file may hold records or a cut not yet on the host:
  // while none does, nothing need be looked at before a file is read or an
  // entry opened.
  bool holding = false;
  // Writes what the open files of entry `name` of folder `node` gather,
  // and what files reached through a link gather.
  void PutFor(uint64_t node, std::string_view name);
  // Writes what every open file gathers.
  void PutAll();
  // Promises bytes of the free room to gathered records; false when the
  // room is not counted or too little is left.
  bool Promise(int64_t bytes);
};

// A file of the drive being opened: entry `name` of the folder numbered
// `node_id` (name empty: reached through a link, never gathered nor kept
// open), its size when known (-1 else). With `emptied` (size 0) the host
// file still holds its former bytes: it is cut to what is written before
// anything reads or looks at it, and at close. With `gather` the records
// appended to it may be gathered.
struct HostFileStart {
  int fd = -1;
  bool read_only = true;
  uint64_t node_id = 0;
  std::string_view name;
  int64_t size = -1;
  bool emptied = false;
  bool gather = false;
};

// The open file of `start` in file; folder: where it may stay open after
// its close, if anywhere. A closed file of the same drive that file holds
// (a file table's slot keeps the one it closed last) is taken up again
// instead of a new one made.
void MakeHostFile(std::unique_ptr<OpenFile>& file, const std::shared_ptr<Shared>& shared,
                  const HostFileStart& start, std::weak_ptr<Node> folder);

// The name of an entry as a path the host resolves through the folder's
// descriptor, for the calls that have no form relative to a descriptor.
std::string PathOf(int folder_fd, std::string_view name);
// The attribute byte of an entry from its mode and its stored text (n < 0:
// none).
uint8_t AttributesOf(mode_t mode, const char* text, ssize_t n);
// Attributes and size of entry host_name of the folder open as fd (target:
// a link's real target, else empty). 0 or the errno.
int ReadEntry(int fd, const std::string& host_name, bool is_dir, const std::string& target,
              uint8_t& attr, int64_t& size);
// Writes the attributes through a descriptor opened without following a
// link. 0 or the errno.
int WriteAttributes(int fd, uint8_t attr);

}  // namespace folder
}  // namespace dos
