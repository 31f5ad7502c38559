// The host-folder drive.
//
// Safety: a DOS path never reaches the host as text. Every part is looked
// up in the listing of its folder and opened relative to the folder's
// descriptor with O_NOFOLLOW, so `..` cannot climb above the root and no
// part can carry a '/'. A symbolic link is listed only when its real target
// lies inside the drive's root and is no folder on the way to it (a link
// back to an ancestor would make walks endless); it is then reached by that
// real target.
//
// Within one run the drive keeps what it has read, as DOS does
// (folder_tree.cpp); its own changes are made to what it keeps as they are
// made to the host. Records appended to a file are gathered
// (host_files.cpp).
#include "platform/dos/folder_drive.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dos/folder_listing.h"
#include "platform/dos/folder_tree.h"
#include "platform/dos/host_files.h"
#include "platform/dos/names.h"
#include "platform/dos_error.h"
#include "platform/machine_config.h"

namespace dos {
namespace folder {
namespace {

// Before the entry is opened or looked at: records gathered for it are
// written.
// (s: the entries that hold e).
void FlushGathered(Shared& shared, const Node& n, const Entries& s, const HostEntry& e) {
  if (shared.open.empty()) return;
  if (e.link == kNoLink) shared.PutFor(n.id, s.Host(e));
  else shared.PutAll();
}

class FolderDrive final : public Drive, public FileKeeper {
 public:
  explicit FolderDrive(std::string folder)
      : folder_(std::move(folder)), shared_(std::make_shared<Shared>()) {
    shared_->keeper = this;
  }
  ~FolderDrive() override {
    shared_->keeper = nullptr;
    Drop();
  }

  Error Ready() override {
    if (const Error e = Drive::Ready()) return e;
    return OpenRoot();
  }
  void MediumChanged() override { Drop(); }

  Error FindFolder(Parts folder, std::vector<std::string>& names) override;
  Error Find(Parts path, EntryInfo& info) override;
  Error List(Parts folder, std::unique_ptr<Listing>& listing) override;
  Error Open(Parts path, OpenMode mode, std::unique_ptr<OpenFile>& file) override;
  Error Create(Parts path, std::unique_ptr<OpenFile>& file) override;
  Error Erase(Parts path) override;
  Error Rename(Parts from, Parts to) override;
  Error GetAttributes(Parts path, uint8_t& attr) override;
  Error SetAttributes(Parts path, uint8_t attr) override;
  Error MakeFolder(Parts path) override;
  Error RemoveFolder(Parts path) override;
  Error FreeSpace(int64_t& bytes) override;
  std::string Where(Parts path) const override;

  // Keeps the file of entry `name` of n open for its next open, unless n
  // is gone.
  bool Park(Node& n, int fd, const std::string& name, int64_t size) override;

 private:
  // An entry looked up: its folder and the entry (nullptr: none). The
  // folder is one the tree keeps for the operation (FolderTree::Resolve).
  struct Found {
    Node* folder = nullptr;
    const HostEntry* entry = nullptr;
    bool invalid = false;  // the last part cannot name a DOS entry
    const std::string& Target() const { return folder->entries->TargetOf(*entry); }
    // The entry's host name, ended by a zero byte.
    std::string_view Host() const { return folder->entries->Host(*entry); }
  };

  Error OpenRoot();
  void Drop();
  Error Locate(Parts path, Found& found);
  bool TakeParked(const Found& f, int& fd, int64_t& size);
  void FileOf(const Found& f, HostFileStart start, std::unique_ptr<OpenFile>& file);
  Error Empty(const Found& f, int fd, std::unique_ptr<OpenFile>& file);
  Error MakeNew(Parts path, const Found& f, std::unique_ptr<OpenFile>& file);
  Error Move(const Found& from, const Found& to, const std::string& to_name);

  std::string folder_;  // as configured
  FolderTree tree_;
  std::shared_ptr<Shared> shared_;
};

// A listing for a search: the folder's entries as they were when it
// started, and as they now are once the drive has changed them.
class HostListing final : public Listing {
 public:
  HostListing(FolderTree& tree, std::shared_ptr<Shared> shared, std::shared_ptr<Node> node)
      : tree_(tree), shared_(std::move(shared)), node_(std::move(node)), s_(node_->entries),
        seen_(node_->version) {}
  size_t Count() const override { return s_->list.size(); }
  std::string_view Name(size_t i) const override { return s_->list[i].DosName(); }
  bool IsFolder(size_t i) const override { return s_->list[i].is_dir; }
  Error Attributes(size_t i, uint8_t& attr, int64_t& size) override {
    // Nothing is left of the folder once the drive has gone or dropped it.
    if (!shared_->keeper || node_->gone) return dos_error::kFileNotFound;
    const HostEntry& e = s_->list[i];
    FlushGathered(*shared_, *node_, *s_, e);
    const int fd = e.link == kNoLink ? tree_.Fd(*node_) : -1;
    if (e.link == kNoLink && fd < 0) return DosErrorForErrno(errno, HostOp::Lookup);
    const int err =
        ReadEntry(fd, std::string(s_->Host(e)), e.is_dir, s_->TargetOf(e), attr, size);
    return err == 0 ? 0 : DosErrorForErrno(err, HostOp::Lookup);
  }
  bool Refresh() override {
    if (node_->gone || node_->version == seen_ || !node_->entries) return false;
    s_ = node_->entries;
    seen_ = node_->version;
    return true;
  }

 private:
  FolderTree& tree_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<const Entries> s_;
  uint64_t seen_;
};

Error FolderDrive::OpenRoot() {
  if (tree_.IsOpen()) return 0;
  const int fd = tree_.Open(folder_);
  if (fd < 0) return dos_error::kDriveNotReady;
  struct statvfs vfs;
  if (fstatvfs(fd, &vfs) == 0 && vfs.f_bsize > 0)
    shared_->block = static_cast<int64_t>(vfs.f_bsize);
  shared_->counted_fd = fd;
  shared_->counted_checked = false;
  shared_->left = 0;
  // The limits stay as they are for the run.
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    shared_->size_limit = static_cast<int64_t>(limit.rlim_cur);
  tree_.FitDescriptors();
  return 0;
}

// Forgets every folder: what the drive holds is let go.
void FolderDrive::Drop() {
  shared_->PutAll();
  shared_->counted_fd = -1;
  tree_.Drop();
}

bool FolderDrive::Park(Node& n, int fd, const std::string& name, int64_t size) {
  if (n.gone) return false;
  n.Unpark();
  n.parked = fd;
  n.parked_name = name;
  n.parked_size = size;
  tree_.Admit(n);
  return true;
}

Error FolderDrive::Locate(Parts path, Found& found) {
  found = Found{};
  if (const Error e = OpenRoot()) return e;
  if (const Error e = tree_.Resolve(path.first(path.size() - 1), found.folder)) return e;
  if (!IsPartOk(path.back())) {
    found.invalid = true;
    return 0;
  }
  if (const Error e = tree_.Listed(*found.folder)) return e;
  found.entry = found.folder->entries->Find(path.back());
  return 0;
}

// ---- operations ---------------------------------------------------------

Error FolderDrive::FindFolder(Parts folder, std::vector<std::string>& names) {
  names.clear();
  if (const Error e = OpenRoot()) return e;
  std::shared_ptr<Node> node;
  return tree_.Resolve(folder, node, &names);
}

Error FolderDrive::Find(Parts path, EntryInfo& info) {
  if (path.empty()) {
    if (const Error e = OpenRoot()) return e;
    info = EntryInfo{"", kFolderBit, 0};
    return 0;
  }
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return dos_error::kFileNotFound;
  FlushGathered(*shared_, *f.folder, *f.folder->entries, *f.entry);
  const int fd = f.entry->link == kNoLink ? tree_.Fd(*f.folder) : -1;
  if (f.entry->link == kNoLink && fd < 0) return DosErrorForErrno(errno, HostOp::Lookup);
  const int err = ReadEntry(fd, std::string(f.Host()), f.entry->is_dir, f.Target(), info.attr,
                            info.size);
  info.name = f.entry->DosName();
  return err == 0 ? 0 : DosErrorForErrno(err, HostOp::Lookup);
}

Error FolderDrive::List(Parts folder, std::unique_ptr<Listing>& listing) {
  std::shared_ptr<Node> node;
  if (const Error e = OpenRoot()) return e;
  if (const Error e = tree_.Resolve(folder, node)) return e;
  if (const Error e = tree_.Listed(*node)) return e;
  listing = std::make_unique<HostListing>(tree_, shared_, node);
  return 0;
}

// The found entry's file as the program left it at its last close, open
// for reading and writing, and its size (-1: not known); false when there
// is none.
bool FolderDrive::TakeParked(const Found& f, int& fd, int64_t& size) {
  Node& n = *f.folder;
  if (n.parked < 0 || f.entry->link != kNoLink || n.parked_name != f.Host())
    return false;
  fd = n.parked;
  size = n.parked_size;
  n.parked = -1;
  tree_.Use(n);
  return true;
}

// The open file of start's entry of f's folder in file; one reached
// through a link (name empty) is never gathered nor kept open, as other
// names may lead to it. Only a file that may be kept open after its close
// holds on to its folder.
void FolderDrive::FileOf(const Found& f, HostFileStart start, std::unique_ptr<OpenFile>& file) {
  start.gather = start.gather && !start.name.empty();
  start.node_id = f.folder->id;
  std::weak_ptr<Node> keeps;
  if (start.gather && !start.read_only) keeps = f.folder->weak_from_this();
  MakeHostFile(file, shared_, start, std::move(keeps));
}

// The found entry's host name, or empty when it is reached through a link.
std::string_view DirectName(const Entries& s, const HostEntry& e) {
  return e.link == kNoLink ? s.Host(e) : std::string_view();
}

// Whether fd is a regular file its owner may write (read-only for
// everybody, root included), and its size; gather when it has no other
// name that could show it unwritten.
bool Writable(int fd, int64_t& size, bool& gather) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR)) return false;
  size = st.st_size;
  gather = st.st_nlink == 1;
  return true;
}

Error FolderDrive::Open(Parts path, OpenMode mode, std::unique_ptr<OpenFile>& file) {
  if (path.empty()) return dos_error::kAccessDenied;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return dos_error::kFileNotFound;
  if (f.entry->is_dir) return dos_error::kAccessDenied;
  FlushGathered(*shared_, *f.folder, *f.folder->entries, *f.entry);
  const bool writing = mode == OpenMode::ReadWrite;
  int fd = -1;
  int64_t size = -1;
  if (writing && TakeParked(f, fd, size)) {
    FileOf(f, {.fd = fd, .read_only = false, .name = DirectName(*f.folder->entries, *f.entry),
               .size = size, .gather = true}, file);
    return 0;
  }
  const int flags = (writing ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  fd = tree_.OpenEntry(*f.folder, *f.entry, flags);
  // A host file system mounted read-only is a write-protected medium.
  bool read_only = !writing;
  if (fd < 0 && errno == EROFS && writing) {
    fd = tree_.OpenEntry(*f.folder, *f.entry, (flags & ~O_RDWR) | O_RDONLY);
    read_only = true;
  }
  if (fd < 0) return DosErrorForErrno(errno, HostOp::Lookup);
  bool gather = false;
  // A file only read needs no look: a folder swapped in fails at the
  // first read.
  if (writing && !Writable(fd, size, gather)) {
    close(fd);
    return dos_error::kAccessDenied;
  }
  FileOf(f, {.fd = fd, .read_only = read_only, .name = DirectName(*f.folder->entries, *f.entry),
             .size = size, .gather = gather}, file);
  return 0;
}

// Empties the existing file open as fd, unless it is read-only; a file
// created anew starts with the archive attribute alone. The host file is
// cut once what is written to it lands (host_files.cpp).
Error FolderDrive::Empty(const Found& f, int fd, std::unique_ptr<OpenFile>& file) {
  int64_t size = 0;
  bool gather = false;
  if (!Writable(fd, size, gather)) {
    close(fd);
    return dos_error::kAccessDenied;
  }
  fremovexattr(fd, kAttrName);
  FileOf(f, {.fd = fd, .read_only = false, .name = DirectName(*f.folder->entries, *f.entry),
             .size = 0, .emptied = size > 0, .gather = gather}, file);
  return 0;
}

Error FolderDrive::MakeNew(Parts path, const Found& f, std::unique_ptr<OpenFile>& file) {
  const int folder = tree_.Fd(*f.folder);
  if (folder < 0) return DosErrorForErrno(errno, HostOp::Create);
  // An entry the drive does not list (a link to outside it) stays refused.
  const int fd = openat(folder, path.back().c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return DosErrorForErrno(errno, HostOp::Create);
  tree_.AddName(*f.folder, path.back(), false);
  FileOf(f, {.fd = fd, .read_only = false, .name = path.back(), .size = 0, .gather = true},
         file);
  return 0;
}

Error FolderDrive::Create(Parts path, std::unique_ptr<OpenFile>& file) {
  if (path.empty()) return dos_error::kAccessDenied;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid) return dos_error::kPathNotFound;
  if (!f.entry) return MakeNew(path, f, file);
  if (f.entry->is_dir) return dos_error::kAccessDenied;
  FlushGathered(*shared_, *f.folder, *f.folder->entries, *f.entry);
  int fd = -1;
  int64_t size = -1;
  if (!TakeParked(f, fd, size))
    fd = tree_.OpenEntry(*f.folder, *f.entry, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return DosErrorForErrno(errno, HostOp::Create);
  return Empty(f, fd, file);
}

Error FolderDrive::Erase(Parts path) {
  Found f;
  if (path.empty()) return dos_error::kAccessDenied;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return dos_error::kFileNotFound;
  if (f.entry->is_dir) return dos_error::kAccessDenied;
  FlushGathered(*shared_, *f.folder, *f.folder->entries, *f.entry);
  if (f.folder->parked_name == f.Host()) f.folder->Unpark();
  const int folder = tree_.Fd(*f.folder);
  if (folder < 0) return DosErrorForErrno(errno, HostOp::Lookup);
  const char* name = f.Host().data();
  struct stat st;
  const int looked = f.entry->link == kNoLink ? fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW)
                                              : stat(f.Target().c_str(), &st);
  if (looked != 0) return DosErrorForErrno(errno, HostOp::Lookup);
  if (!(st.st_mode & S_IWUSR)) return dos_error::kAccessDenied;
  // The entry goes, not what a link points to.
  if (unlinkat(folder, name, 0) != 0) return DosErrorForErrno(errno, HostOp::Erase);
  tree_.RemoveName(*f.folder, f.entry);
  return 0;
}

// Renames the found file to to_name in the folder of `to`.
Error FolderDrive::Move(const Found& from, const Found& to, const std::string& to_name) {
  const int from_fd = tree_.Fd(*from.folder);
  const int to_fd = from_fd < 0 ? -1 : tree_.Fd(*to.folder);
  if (to_fd < 0) return DosErrorForErrno(errno, HostOp::Erase);
  const char* from_name = from.Host().data();
  // The new name is never put over an entry the drive does not list; a
  // file system without that form of rename is looked at first.
  int moved = renameat2(from_fd, from_name, to_fd, to_name.c_str(), RENAME_NOREPLACE);
  struct stat st;
  if (moved != 0 && errno == EINVAL) {
    if (fstatat(to_fd, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return dos_error::kAccessDenied;
    moved = renameat(from_fd, from_name, to_fd, to_name.c_str());
  }
  if (moved != 0)
    return errno == EXDEV ? dos_error::kNotSameDevice
                          : DosErrorForErrno(errno, HostOp::Erase);
  const std::string target = from.Target();
  tree_.RemoveName(*from.folder, from.entry);
  tree_.AddName(*to.folder, to_name, false, target);
  return 0;
}

Error FolderDrive::Rename(Parts from, Parts to) {
  if (from.empty() || to.empty()) return dos_error::kAccessDenied;
  Found t, f;
  if (const Error e = Locate(to, t)) return e;
  if (t.invalid) return dos_error::kPathNotFound;
  if (t.entry) return dos_error::kAccessDenied;
  if (const Error e = Locate(from, f)) return e;
  if (f.invalid || !f.entry) return dos_error::kFileNotFound;
  if (f.entry->is_dir) return dos_error::kAccessDenied;
  FlushGathered(*shared_, *f.folder, *f.folder->entries, *f.entry);
  if (f.folder->parked_name == f.Host()) f.folder->Unpark();
  return Move(f, t, to.back());
}

Error FolderDrive::GetAttributes(Parts path, uint8_t& attr) {
  EntryInfo info;
  const Error e = Find(path, info);
  attr = info.attr;
  return e;
}

Error FolderDrive::SetAttributes(Parts path, uint8_t attr) {
  if (path.empty()) return dos_error::kAccessDenied;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return dos_error::kFileNotFound;
  FlushGathered(*shared_, *f.folder, *f.folder->entries, *f.entry);
  if (f.folder->parked_name == f.Host()) f.folder->Unpark();
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                    (f.entry->is_dir ? O_DIRECTORY : 0);
  const int fd = tree_.OpenEntry(*f.folder, *f.entry, flags);
  if (fd < 0) return DosErrorForErrno(errno, HostOp::Attr);
  const int err = WriteAttributes(fd, attr);
  close(fd);
  return err == 0 ? 0 : DosErrorForErrno(err, HostOp::Attr);
}

Error FolderDrive::MakeFolder(Parts path) {
  if (path.empty()) return dos_error::kAccessDenied;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid) return dos_error::kPathNotFound;
  if (f.entry) return dos_error::kAccessDenied;
  const int folder = tree_.Fd(*f.folder);
  if (folder < 0) return DosErrorForErrno(errno, HostOp::Create);
  if (mkdirat(folder, path.back().c_str(), 0777) != 0)
    return DosErrorForErrno(errno, HostOp::Create);
  tree_.AddName(*f.folder, path.back(), true);
  return 0;
}

Error FolderDrive::RemoveFolder(Parts path) {
  if (path.empty()) return dos_error::kAccessDenied;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return dos_error::kPathNotFound;
  if (!f.entry->is_dir || f.entry->link != kNoLink) return dos_error::kAccessDenied;
  const int folder = tree_.Fd(*f.folder);
  if (folder < 0) return DosErrorForErrno(errno, HostOp::Erase);
  if (unlinkat(folder, f.Host().data(), AT_REMOVEDIR) != 0)
    return DosErrorForErrno(errno, HostOp::Erase);
  tree_.RemoveFolder(*f.folder, f.entry);
  return 0;
}

Error FolderDrive::FreeSpace(int64_t& bytes) {
  if (const Error e = OpenRoot()) return e;
  shared_->PutAll();
  struct statvfs vfs;
  if (fstatvfs(tree_.RootFd(), &vfs) != 0) return DosErrorForErrno(errno, HostOp::Lookup);
  bytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  return 0;
}

std::string FolderDrive::Where(Parts path) const {
  std::string where = tree_.RootPath().empty() ? folder_ : tree_.RootPath();
  for (const std::string& part : path) where += "/" + part;
  return where;
}

}  // namespace
}  // namespace folder

std::unique_ptr<Drive> MakeFolderDrive(const DriveConfig& config, std::string&) {
  auto drive = std::make_unique<folder::FolderDrive>(config.host_path.string());
  drive->SetInserted(config.inserted);
  drive->SetWriteProtected(config.write_protected);
  return drive;
}

}  // namespace dos
