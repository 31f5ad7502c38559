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
// Within one run the drive keeps what it has read, as DOS does: nothing
// else runs on the PC meanwhile. Each folder is listed and sorted once and
// kept as a node of a tree below the root, with its descriptor; the drive's
// own changes are made to what it keeps as they are made to the host. The
// tree stays small: the folders used longest ago are let go past a bound
// of entries, their descriptors past a bound of descriptors (a folder let
// go is opened again below the nearest folder still open). A medium change
// drops all of it. Records appended to a file are gathered
// (host_files.cpp).
#include "platform/dos/folder_drive.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include "platform/dos.h"
#include "platform/dos/folder_listing.h"
#include "platform/dos/host_files.h"
#include "platform/dos/names.h"
#include "platform/machine_config.h"

namespace dos {
namespace folder {

// A folder of the drive as the run knows it.
struct Node : std::enable_shared_from_this<Node> {
  Node* parent = nullptr;  // nullptr for the root
  std::string host_name;   // its name in its parent
  std::string target;      // the real path it is reached by, for a link
  uint64_t id = 0;
  size_t depth = 0;   // parts below the root
  uint64_t used = 0;  // when the run last used it
  int fd = -1;
  std::shared_ptr<Entries> entries;  // nullptr until listed
  uint64_t version = 0;              // own changes to its names so far
  bool gone = false;                 // dropped by the drive
  bool counted = false;              // among the drive's open folders
  std::map<std::string, std::shared_ptr<Node>> children;  // by host name
  // A file the program closed, open for reading and writing, kept for the
  // next open of the same entry, and its size.
  int parked = -1;
  std::string parked_name;
  int64_t parked_size = -1;

  ~Node() {
    Unpark();
    if (fd >= 0) close(fd);
  }
  void Unpark() {
    if (parked >= 0) close(parked);
    parked = -1;
  }
};

namespace {

// ---- the drive ----------------------------------------------------------

// Entries kept of folders not in use, and descriptors of folders: past
// these the folders used longest ago are let go.
constexpr size_t kKeptEntries = 32 * 1024;
constexpr size_t kMostDescriptors = 512;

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

  // The folder's descriptor, opened again when it was let go; -1 with
  // errno set when the host refuses.
  int Fd(Node& n);
  // Keeps the file of entry `name` of n open for its next open, unless n
  // is gone.
  bool Park(Node& n, int fd, const std::string& name, int64_t size) override;
  // Before the entry is opened or looked at: records gathered for it are
  // written.
  void FlushGathered(const Node& n, const HostEntry& e) {
    shared_->PutFor(n.id, e.link == kNoLink ? &e.Host() : nullptr);
  }

 private:
  // An entry looked up: its folder and the entry (nullptr: none).
  struct Found {
    std::shared_ptr<Node> folder;
    const HostEntry* entry = nullptr;
    bool invalid = false;  // the last part cannot name a DOS entry
    const std::string& Target() const { return folder->entries->TargetOf(*entry); }
  };

  Error OpenRoot();
  void Drop();
  Error Resolve(Parts folders, std::shared_ptr<Node>& node,
                std::vector<std::string>* names = nullptr);
  bool Recalled(Parts folders, std::shared_ptr<Node>& node, size_t& depth);
  void Remember(uint64_t stamp, const std::shared_ptr<Node>& node);
  Error Step(Node& n, const std::string& part, std::shared_ptr<Node>& child,
             std::string* name);
  Error Listed(Node& n);
  std::string RealPath(const Node& n) const;
  int Reopen(Node& n);
  int OpenBelow(Node& anchor, const std::string& path);
  void Admit(Node& n);
  void CloseFolder(Node& n);
  void CloseAll();
  void Shrink();
  void Forget(Node& n);
  Error Locate(Parts path, Found& found);
  int OpenEntry(const Found& f, int flags);
  Entries& Mutable(Node& n);
  void AddName(Node& n, const std::string& host_name, bool is_dir);
  void RemoveName(Node& n, const HostEntry* entry);
  bool TakeParked(const Found& f, int& fd, int64_t& size);
  std::unique_ptr<OpenFile> FileOf(const Found& f, const std::string& host_name, int fd,
                                   bool read_only, int64_t size, bool gather);
  Error Empty(const Found& f, int fd, std::unique_ptr<OpenFile>& file);
  Error MakeNew(Parts path, const Found& f, std::unique_ptr<OpenFile>& file);
  Error Move(const Found& from, const Found& to, const std::string& to_name);

  std::string folder_;  // as configured
  std::string root_;    // its real path; empty while it cannot be found
  std::shared_ptr<Node> root_node_;
  std::shared_ptr<Shared> shared_;
  uint64_t next_id_ = 0, clock_ = 0;
  std::vector<std::weak_ptr<Node>> open_;    // folders but the root holding descriptors
  std::vector<std::weak_ptr<Node>> listed_;  // folders but the root holding a listing
  size_t kept_entries_ = 0;                  // about, in the listings of listed_
  size_t descriptor_budget_ = kMostDescriptors;
  // The folder resolved last, as the parts were spelled, and its nodes.
  std::vector<std::string> last_parts_;
  std::vector<std::shared_ptr<Node>> last_nodes_;
  // The folders that paths resolved lately led to, by the stamps of
  // their parts (see Parts).
  struct Recent {
    uint64_t stamp = 0;
    std::shared_ptr<Node> node;
  };
  std::array<Recent, 8> recent_;
  size_t next_recent_ = 0;
  ListingRoom room_;
};


// A listing for a search: the folder's entries as they were when it
// started, and as they now are once the drive has changed them.
class HostListing final : public Listing {
 public:
  HostListing(FolderDrive& drive, std::shared_ptr<Shared> shared, std::shared_ptr<Node> node)
      : drive_(drive), shared_(std::move(shared)), node_(std::move(node)), s_(node_->entries),
        seen_(node_->version) {}
  size_t Count() const override { return s_->list.size(); }
  const std::string& Name(size_t i) const override { return s_->list[i].dos_name; }
  bool IsFolder(size_t i) const override { return s_->list[i].is_dir; }
  Error Attributes(size_t i, uint8_t& attr, int64_t& size) override {
    // Nothing is left of the folder once the drive has gone or dropped it.
    if (!shared_->keeper || node_->gone) return dos_error::kFileNotFound;
    const HostEntry& e = s_->list[i];
    drive_.FlushGathered(*node_, e);
    const int fd = e.link == kNoLink ? drive_.Fd(*node_) : -1;
    if (e.link == kNoLink && fd < 0) return DosErrorForErrno(errno, HostOp::Lookup);
    const int err = ReadEntry(fd, e.Host(), e.is_dir, s_->TargetOf(e), attr, size);
    return err == 0 ? 0 : DosErrorForErrno(err, HostOp::Lookup);
  }
  bool Refresh() override {
    if (node_->gone || node_->version == seen_ || !node_->entries) return false;
    s_ = node_->entries;
    seen_ = node_->version;
    return true;
  }

 private:
  FolderDrive& drive_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<const Entries> s_;
  uint64_t seen_;
};

Error FolderDrive::OpenRoot() {
  if (root_node_) return 0;
  char real[PATH_MAX];
  if (!realpath(folder_.c_str(), real)) return dos_error::kDriveNotReady;
  const int fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return dos_error::kDriveNotReady;
  root_ = real;
  root_node_ = std::make_shared<Node>();
  root_node_->fd = fd;
  root_node_->id = ++next_id_;
  struct statvfs vfs;
  if (fstatvfs(fd, &vfs) == 0 && vfs.f_bsize > 0)
    shared_->block = static_cast<int64_t>(vfs.f_bsize);
  shared_->counted_fd = fd;
  shared_->counted_checked = false;
  shared_->left = 0;
  // The limits stay as they are for the run. Each folder kept open may hold
  // two descriptors; room is left for the program's own files.
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    shared_->size_limit = static_cast<int64_t>(limit.rlim_cur);
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    descriptor_budget_ = std::clamp<size_t>(
        limit.rlim_cur > 64 ? (limit.rlim_cur - 64) / 4 : 0, 4, kMostDescriptors);
  return 0;
}

// Marks n and every folder below it as dropped.
void MarkGone(Node& n) {
  n.gone = true;
  for (auto& [name, child] : n.children) MarkGone(*child);
}

// Forgets every folder: what the drive holds is let go.
void FolderDrive::Drop() {
  shared_->PutFor(0, nullptr);
  shared_->counted_fd = -1;
  if (root_node_) MarkGone(*root_node_);
  root_node_.reset();
  root_.clear();
  open_.clear();
  listed_.clear();
  kept_entries_ = 0;
  last_parts_.clear();
  last_nodes_.clear();
  recent_.fill(Recent{});
}

// Whether two parts are spelled the same. A part is short: its bytes are
// compared here, which in a deep path costs less than a call for each.
bool SamePart(const std::string& a, const std::string& b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The node of `folders`: from a folder resolved lately when the caller
// says how many parts the two share, else from the folders resolved last
// as far as the parts are the same; names gets the DOS names of the
// folders on the way.
Error FolderDrive::Resolve(Parts folders, std::shared_ptr<Node>& node,
                           std::vector<std::string>* names) {
  if (const Error e = OpenRoot()) return e;
  size_t from = 0;
  Error e = 0;
  if (!names && Recalled(folders, node, from)) {
    node->used = ++clock_;
    for (size_t i = from; i < folders.size() && e == 0; ++i) {
      std::shared_ptr<Node> child;
      e = Step(*node, folders[i], child, nullptr);
      if (e == 0) node = std::move(child);
    }
    Remember(folders.stamp, node);
    return e;
  }
  size_t same = 0;
  if (!names && !last_nodes_.empty())
    while (same < folders.size() && same < last_parts_.size() &&
           SamePart(folders[same], last_parts_[same]))
      ++same;
  if (same == 0) last_nodes_.assign(1, root_node_);
  last_parts_.resize(same);
  last_nodes_.resize(same + 1);
  node = last_nodes_[same];
  node->used = ++clock_;
  for (size_t i = same; i < folders.size() && e == 0; ++i) {
    std::string name;
    std::shared_ptr<Node> child;
    e = Step(*node, folders[i], child, names ? &name : nullptr);
    if (e != 0) break;
    if (names) names->push_back(std::move(name));
    last_parts_.push_back(folders[i]);
    last_nodes_.push_back(child);
    node = std::move(child);
  }
  Remember(folders.stamp, node);
  return e;
}

// The folder that parts resolved lately share with `folders`, as far as
// the caller says they do, and its depth; false when none is known.
bool FolderDrive::Recalled(Parts folders, std::shared_ptr<Node>& node, size_t& depth) {
  if (folders.prior == 0 || folders.same == 0) return false;
  for (const Recent& r : recent_) {
    if (r.stamp != folders.prior || !r.node || r.node->gone) continue;
    Node* n = r.node.get();
    depth = std::min(folders.same, n->depth);
    while (n->depth > depth) n = n->parent;
    node = n->shared_from_this();
    return true;
  }
  return false;
}

// Keeps the folder that the parts of stamp led to, for paths taken apart
// from them.
void FolderDrive::Remember(uint64_t stamp, const std::shared_ptr<Node>& node) {
  if (stamp == 0) return;
  recent_[next_recent_++ % recent_.size()] = Recent{stamp, node};
}

// The folder `part` of n as child; name gets its DOS name.
Error FolderDrive::Step(Node& n, const std::string& part, std::shared_ptr<Node>& child,
                        std::string* name) {
  if (!IsPartOk(part)) return dos_error::kPathNotFound;
  if (const Error e = Listed(n)) return e;
  const HostEntry* e = n.entries->Find(part);
  if (!e || !e->is_dir) return dos_error::kPathNotFound;
  if (name) *name = e->dos_name;
  std::shared_ptr<Node>& slot = n.children[e->Host()];
  if (!slot) {
    slot = std::make_shared<Node>();
    slot->parent = &n;
    slot->depth = n.depth + 1;
    slot->host_name = e->Host();
    slot->target = n.entries->TargetOf(*e);
    slot->id = ++next_id_;
  }
  child = slot;
  child->used = ++clock_;
  return 0;
}

// Lists n unless it is listed.
Error FolderDrive::Listed(Node& n) {
  if (n.entries) return 0;
  auto s = std::make_shared<Entries>();
  const int fd = Fd(n);
  const int err = fd < 0 ? errno : ReadEntries(fd, root_, [&] { return RealPath(n); }, *s, room_);
  if (err != 0)
    return (!n.parent && err == ENOENT) ? dos_error::kDriveNotReady
                                        : DosErrorForErrno(err, HostOp::Dir);
  n.entries = std::move(s);
  if (n.parent) {
    listed_.push_back(n.weak_from_this());
    kept_entries_ += n.entries->list.size() + 1;
    if (kept_entries_ > kKeptEntries) Shrink();
  }
  return 0;
}

// The real path of folder n: its link's target or its parent's and its name.
std::string FolderDrive::RealPath(const Node& n) const {
  if (!n.target.empty()) return n.target;
  if (!n.parent) return root_;
  return RealPath(*n.parent) + "/" + n.host_name;
}

int FolderDrive::Fd(Node& n) {
  n.used = ++clock_;
  if (n.fd >= 0) return n.fd;
  int fd = Reopen(n);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // The program's own files took the room: every folder is let go.
    CloseAll();
    fd = Reopen(n);
  }
  if (fd < 0) return -1;
  n.fd = fd;
  Admit(n);
  return fd;
}

// Opens folder n below the nearest folder on its way still open (or its
// link's target).
int FolderDrive::Reopen(Node& n) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (!n.target.empty()) return open(n.target.c_str(), kFlags);
  // A walk back up finds the folder below still open: one step up from it.
  for (const auto& [name, child] : n.children)
    if (child->fd >= 0 && child->target.empty()) {
      child->used = ++clock_;
      return openat(child->fd, "..", kFlags);
    }
  std::string path = n.host_name;
  Node* anchor = n.parent;
  while (anchor->fd < 0 && anchor->parent && anchor->target.empty()) {
    path = anchor->host_name + "/" + path;
    anchor = anchor->parent;
  }
  return OpenBelow(*anchor, path);
}

// Opens the folder path (host names joined by '/') below anchor, through
// no link.
int FolderDrive::OpenBelow(Node& anchor, const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int from = Fd(anchor);
  if (from < 0) return -1;
  if (path.find('/') == std::string::npos) return openat(from, path.c_str(), kFlags);
  open_how how{};
  how.flags = kFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, from, path.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG))
    return static_cast<int>(fd);
  // Without openat2: one level after the other.
  int at = dup(from);
  for (size_t start = 0; at >= 0 && start < path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const int next = openat(at, path.substr(start, end - start).c_str(), kFlags);
    close(at);
    at = next;
    start = end + 1;
  }
  return at;
}

// Counts n's descriptors; past the budget the folders used longest ago
// close theirs, a quarter at a time, so that a walk wider than the budget
// pays little.
void FolderDrive::Admit(Node& n) {
  if (!n.parent || n.counted) return;
  n.counted = true;
  open_.push_back(n.weak_from_this());
  if (open_.size() <= descriptor_budget_) return;
  const size_t keep = descriptor_budget_ - descriptor_budget_ / 4;
  // The folders on the way resolved last are in use, the deepest most: a
  // walk comes back to them.
  for (const auto& on_way : last_nodes_) on_way->used = ++clock_;
  for (const Recent& r : recent_)
    if (r.node && !r.node->gone)
      for (Node* on_way = r.node.get(); on_way; on_way = on_way->parent) on_way->used = ++clock_;
  std::vector<std::pair<uint64_t, std::shared_ptr<Node>>> by_use;
  for (const auto& w : open_)
    if (auto node = w.lock()) by_use.emplace_back(node->used, std::move(node));
  open_.clear();
  const size_t cut = by_use.size() > keep ? by_use.size() - keep : 0;
  std::nth_element(by_use.begin(), by_use.begin() + static_cast<long>(cut), by_use.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < by_use.size(); ++i) {
    if (i < cut && by_use[i].second.get() != &n) CloseFolder(*by_use[i].second);
    else open_.push_back(by_use[i].second);
  }
}

// Closes the descriptors of folder n.
void FolderDrive::CloseFolder(Node& n) {
  n.counted = false;
  n.Unpark();
  if (n.fd >= 0) close(n.fd);
  n.fd = -1;
}

// Closes the descriptors of every folder but the root.
void FolderDrive::CloseAll() {
  for (const auto& w : open_)
    if (const auto n = w.lock()) CloseFolder(*n);
  open_.clear();
}

// Lets go of the folders used longest ago that hold nothing in use (no
// folder below them, no search, not on the way last resolved), until the
// listings kept are well within their bound.
void FolderDrive::Shrink() {
  std::vector<std::shared_ptr<Node>> alive;
  for (const auto& w : listed_)
    if (auto n = w.lock(); n && !n->gone) alive.push_back(std::move(n));
  std::sort(alive.begin(), alive.end(),
            [](const auto& a, const auto& b) { return a->used < b->used; });
  size_t kept = 0;
  for (const auto& n : alive) kept += n->entries->list.size() + 1;
  listed_.clear();
  for (const auto& n : alive) {
    // Held here, in alive and by its parent only: free.
    const bool free = n->children.empty() && n.use_count() == 2;
    if (free && kept > kKeptEntries / 2) {
      kept -= n->entries->list.size() + 1;
      Forget(*n);
    } else {
      listed_.push_back(n);
    }
  }
  kept_entries_ = kept;
}

// Takes n and the folders below it out of the tree.
void FolderDrive::Forget(Node& n) {
  MarkGone(n);
  n.parent->children.erase(n.host_name);
}

bool FolderDrive::Park(Node& n, int fd, const std::string& name, int64_t size) {
  if (n.gone) return false;
  n.Unpark();
  n.parked = fd;
  n.parked_name = name;
  n.parked_size = size;
  Admit(n);
  return true;
}

Error FolderDrive::Locate(Parts path, Found& found) {
  found = Found{};
  if (const Error e = Resolve(path.first(path.size() - 1), found.folder)) return e;
  if (!IsPartOk(path.back())) {
    found.invalid = true;
    return 0;
  }
  if (const Error e = Listed(*found.folder)) return e;
  found.entry = found.folder->entries->Find(path.back());
  return 0;
}

int FolderDrive::OpenEntry(const Found& f, int flags) {
  if (f.entry->link != kNoLink) return open(f.Target().c_str(), flags);
  const int folder = Fd(*f.folder);
  if (folder < 0) return -1;
  const int fd = openat(folder, f.entry->Host().c_str(), flags);
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || open_.empty()) return fd;
  // The program's own files took the room: the folders are let go.
  CloseAll();
  const int again = Fd(*f.folder);
  return again < 0 ? -1 : openat(again, f.entry->Host().c_str(), flags);
}

// The folder's entries to be changed; a search walking them keeps its own.
Entries& FolderDrive::Mutable(Node& n) {
  if (n.entries.use_count() > 1) n.entries = std::make_shared<Entries>(*n.entries);
  ++n.version;
  return *n.entries;
}

// An entry made by the drive, named as a listing read afresh names it.
void FolderDrive::AddName(Node& n, const std::string& host_name, bool is_dir) {
  Entries& s = Mutable(n);
  std::string upper(host_name);
  UpperAscii(upper);
  const size_t at = s.LowerBound(upper);
  if (s.plain && IsValidShortName(upper) &&
      (at == s.list.size() || s.list[at].dos_name != upper)) {
    s.list.insert(s.list.begin() + static_cast<long>(at),
                  {upper, upper == host_name ? std::string() : host_name, kNoLink, is_dir});
  } else {
    s.list.push_back({host_name, {}, kNoLink, is_dir});
    NameAgain(s, room_.keys);
  }
  if (n.parent) ++kept_entries_;
}

// An entry gone by the drive's doing; the aliases of the rest are named
// anew.
void FolderDrive::RemoveName(Node& n, const HostEntry* entry) {
  const size_t at = static_cast<size_t>(entry - n.entries->list.data());
  Entries& s = Mutable(n);
  s.list.erase(s.list.begin() + static_cast<long>(at));
  if (!s.plain) NameAgain(s, room_.keys);
  s.hint = 0;
}

// ---- operations ---------------------------------------------------------

Error FolderDrive::FindFolder(Parts folder, std::vector<std::string>& names) {
  names.clear();
  std::shared_ptr<Node> node;
  return Resolve(folder, node, &names);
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
  FlushGathered(*f.folder, *f.entry);
  const int fd = f.entry->link == kNoLink ? Fd(*f.folder) : -1;
  if (f.entry->link == kNoLink && fd < 0) return DosErrorForErrno(errno, HostOp::Lookup);
  const int err = ReadEntry(fd, f.entry->Host(), f.entry->is_dir, f.Target(), info.attr,
                            info.size);
  info.name = f.entry->dos_name;
  return err == 0 ? 0 : DosErrorForErrno(err, HostOp::Lookup);
}

Error FolderDrive::List(Parts folder, std::unique_ptr<Listing>& listing) {
  std::shared_ptr<Node> node;
  if (const Error e = Resolve(folder, node)) return e;
  if (const Error e = Listed(*node)) return e;
  listing = std::make_unique<HostListing>(*this, shared_, node);
  return 0;
}

// The found entry's file as the program left it at its last close, open
// for reading and writing, and its size (-1: not known); false when there
// is none.
bool FolderDrive::TakeParked(const Found& f, int& fd, int64_t& size) {
  Node& n = *f.folder;
  if (n.parked < 0 || f.entry->link != kNoLink || n.parked_name != f.entry->Host())
    return false;
  fd = n.parked;
  size = n.parked_size;
  n.parked = -1;
  n.used = ++clock_;
  return true;
}

// An open file of entry host_name of f's folder; one reached through a
// link (host_name empty) is never gathered nor kept open, as other names
// may lead to it.
std::unique_ptr<OpenFile> FolderDrive::FileOf(const Found& f, const std::string& host_name,
                                              int fd, bool read_only, int64_t size,
                                              bool gather) {
  return MakeHostFile(fd, read_only, shared_, f.folder, f.folder->id, host_name, size,
                      gather && !host_name.empty());
}

// The entry's host name, or empty when it is reached through a link.
const std::string& DirectName(const HostEntry& e) {
  static const std::string none;
  return e.link == kNoLink ? e.Host() : none;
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
  FlushGathered(*f.folder, *f.entry);
  const bool writing = mode == OpenMode::ReadWrite;
  int fd = -1;
  int64_t size = -1;
  if (writing && TakeParked(f, fd, size)) {
    file = FileOf(f, DirectName(*f.entry), fd, false, size, true);
    return 0;
  }
  const int flags = (writing ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  fd = OpenEntry(f, flags);
  // A host file system mounted read-only is a write-protected medium.
  bool read_only = !writing;
  if (fd < 0 && errno == EROFS && writing) {
    fd = OpenEntry(f, (flags & ~O_RDWR) | O_RDONLY);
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
  file = FileOf(f, DirectName(*f.entry), fd, read_only, size, gather);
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
  file = MakeHostFile(fd, false, shared_, f.folder, f.folder->id, DirectName(*f.entry), 0,
                      gather, size > 0);
  return 0;
}

Error FolderDrive::MakeNew(Parts path, const Found& f, std::unique_ptr<OpenFile>& file) {
  const int folder = Fd(*f.folder);
  if (folder < 0) return DosErrorForErrno(errno, HostOp::Create);
  // An entry the drive does not list (a link to outside it) stays refused.
  const int fd = openat(folder, path.back().c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return DosErrorForErrno(errno, HostOp::Create);
  AddName(*f.folder, path.back(), false);
  file = FileOf(f, path.back(), fd, false, 0, true);
  return 0;
}

Error FolderDrive::Create(Parts path, std::unique_ptr<OpenFile>& file) {
  if (path.empty()) return dos_error::kAccessDenied;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid) return dos_error::kPathNotFound;
  if (!f.entry) return MakeNew(path, f, file);
  if (f.entry->is_dir) return dos_error::kAccessDenied;
  FlushGathered(*f.folder, *f.entry);
  int fd = -1;
  int64_t size = -1;
  if (!TakeParked(f, fd, size))
    fd = OpenEntry(f, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return DosErrorForErrno(errno, HostOp::Create);
  return Empty(f, fd, file);
}

Error FolderDrive::Erase(Parts path) {
  Found f;
  if (path.empty()) return dos_error::kAccessDenied;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return dos_error::kFileNotFound;
  if (f.entry->is_dir) return dos_error::kAccessDenied;
  FlushGathered(*f.folder, *f.entry);
  if (f.folder->parked_name == f.entry->Host()) f.folder->Unpark();
  const int folder = Fd(*f.folder);
  if (folder < 0) return DosErrorForErrno(errno, HostOp::Lookup);
  const char* name = f.entry->Host().c_str();
  struct stat st;
  const int looked = f.entry->link == kNoLink ? fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW)
                                              : stat(f.Target().c_str(), &st);
  if (looked != 0) return DosErrorForErrno(errno, HostOp::Lookup);
  if (!(st.st_mode & S_IWUSR)) return dos_error::kAccessDenied;
  // The entry goes, not what a link points to.
  if (unlinkat(folder, name, 0) != 0) return DosErrorForErrno(errno, HostOp::Erase);
  RemoveName(*f.folder, f.entry);
  return 0;
}

// Renames the found file to to_name in the folder of `to`.
Error FolderDrive::Move(const Found& from, const Found& to, const std::string& to_name) {
  const int from_fd = Fd(*from.folder);
  const int to_fd = from_fd < 0 ? -1 : Fd(*to.folder);
  if (to_fd < 0) return DosErrorForErrno(errno, HostOp::Erase);
  const char* from_name = from.entry->Host().c_str();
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
  RemoveName(*from.folder, from.entry);
  AddName(*to.folder, to_name, false);
  if (!target.empty()) {
    // A link keeps its target under its new name.
    Entries& s = *to.folder->entries;
    HostEntry* e = const_cast<HostEntry*>(s.Find(to_name));
    if (e) e->link = static_cast<uint32_t>(s.targets.size());
    if (e) s.targets.push_back(target);
  }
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
  FlushGathered(*f.folder, *f.entry);
  if (f.folder->parked_name == f.entry->Host()) f.folder->Unpark();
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
  FlushGathered(*f.folder, *f.entry);
  if (f.folder->parked_name == f.entry->Host()) f.folder->Unpark();
  const int fd = OpenEntry(f, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                                  (f.entry->is_dir ? O_DIRECTORY : 0));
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
  const int folder = Fd(*f.folder);
  if (folder < 0) return DosErrorForErrno(errno, HostOp::Create);
  if (mkdirat(folder, path.back().c_str(), 0777) != 0)
    return DosErrorForErrno(errno, HostOp::Create);
  AddName(*f.folder, path.back(), true);
  return 0;
}

Error FolderDrive::RemoveFolder(Parts path) {
  if (path.empty()) return dos_error::kAccessDenied;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return dos_error::kPathNotFound;
  if (!f.entry->is_dir || f.entry->link != kNoLink) return dos_error::kAccessDenied;
  const int folder = Fd(*f.folder);
  if (folder < 0) return DosErrorForErrno(errno, HostOp::Erase);
  if (unlinkat(folder, f.entry->Host().c_str(), AT_REMOVEDIR) != 0)
    return DosErrorForErrno(errno, HostOp::Erase);
  // The folder's node goes; a search over it finds its entries gone.
  const auto child = f.folder->children.find(f.entry->Host());
  if (child != f.folder->children.end()) Forget(*child->second);
  RemoveName(*f.folder, f.entry);
  last_parts_.clear();
  last_nodes_.clear();
  recent_.fill(Recent{});
  return 0;
}

Error FolderDrive::FreeSpace(int64_t& bytes) {
  if (const Error e = OpenRoot()) return e;
  shared_->PutFor(0, nullptr);
  struct statvfs vfs;
  if (fstatvfs(root_node_->fd, &vfs) != 0) return DosErrorForErrno(errno, HostOp::Lookup);
  bytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  return 0;
}

std::string FolderDrive::Where(Parts path) const {
  std::string where = root_.empty() ? folder_ : root_;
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
