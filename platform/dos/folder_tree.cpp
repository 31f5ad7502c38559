// The folders of a folder drive as the run knows them.
//
// Within one run the drive keeps what it has read, as DOS does: nothing
// else runs on the PC meanwhile. Each folder is listed and sorted once and
// kept as a node of a tree below the root, with its descriptor; the drive's
// own changes are made to what it keeps as they are made to the host. The
// tree stays small: the folders used longest ago are let go past a bound
// of entries, their descriptors past a bound of descriptors (a folder let
// go is opened again below the nearest folder still open). A medium change
// drops all of it. A folder is found in its parent's listing and opened
// by host names below a folder still open, or by a link's real target
// (folder_drive.cpp says why that is safe).
#include "platform/dos/folder_tree.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/dos/host_files.h"
#include "platform/dos/names.h"
#include "platform/dos_error.h"

namespace dos::folder {

Node::~Node() {
  Unpark();
  if (fd >= 0) close(fd);
}

void Node::Unpark() {
  if (parked >= 0) close(parked);
  parked = -1;
}

namespace {

// Marks n and every folder below it as dropped.
void MarkGone(Node& n) {
  n.gone = true;
  for (auto& [name, child] : n.children) MarkGone(*child);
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

}  // namespace

int FolderTree::Open(const std::string& folder) {
  char real[PATH_MAX];
  if (!realpath(folder.c_str(), real)) return -1;
  const int fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  root_ = real;
  root_node_ = std::make_shared<Node>();
  root_node_->fd = fd;
  root_node_->id = ++next_id_;
  return fd;
}

// The limit stays as it is for the run. Each folder kept open may hold two
// descriptors; room is left for the program's own files.
void FolderTree::FitDescriptors() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    descriptor_budget_ = std::clamp<size_t>(
        limit.rlim_cur > 64 ? (limit.rlim_cur - 64) / 4 : 0, 4, kMostDescriptors);
}

void FolderTree::Drop() {
  if (root_node_) MarkGone(*root_node_);
  root_node_.reset();
  root_.clear();
  open_.clear();
  listed_.clear();
  kept_entries_ = 0;
  shrink_at_ = kKeptEntries;
  last_parts_.clear();
  last_nodes_.clear();
  recent_.fill(Recent{});
}

// From a folder resolved lately when the caller says how many parts the
// two share, else from the folders resolved last as far as the parts are
// the same.
Error FolderTree::Resolve(Parts folders, Node*& node, std::vector<std::string>* names) {
  size_t from = 0;
  Error e = 0;
  if (Recent* recent = names ? nullptr : Recalled(folders, node, from)) {
    node->used = ++clock_;
    // A path in the same folder as the one before it steps nowhere.
    if (from < folders.size()) e = StepFrom(*node, folders, from, node);
    Remember(folders, *node, recent);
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
  node = last_nodes_[same].get();
  node->used = ++clock_;
  for (size_t i = same; i < folders.size() && e == 0; ++i) {
    std::string name;
    std::shared_ptr<Node> child;
    e = Step(*node, folders[i], child, names ? &name : nullptr);
    if (e != 0) break;
    if (names) names->push_back(std::move(name));
    last_parts_.push_back(folders[i]);
    node = child.get();
    last_nodes_.push_back(std::move(child));
  }
  Remember(folders, *node);
  return e;
}

Error FolderTree::Resolve(Parts folders, std::shared_ptr<Node>& node,
                          std::vector<std::string>* names) {
  Node* n = nullptr;
  const Error e = Resolve(folders, n, names);
  if (n) node = n->shared_from_this();
  return e;
}

// The folders of the parts from depth on, below `from`; node gets the last
// one reached. The way is held while it is walked: listing a folder may
// let go of others.
Error FolderTree::StepFrom(Node& from, const Parts& folders, size_t depth, Node*& node) {
  std::shared_ptr<Node> at = from.shared_from_this();
  Error e = 0;
  for (size_t i = depth; i < folders.size() && e == 0; ++i) {
    std::shared_ptr<Node> child;
    e = Step(*at, folders[i], child, nullptr);
    if (e == 0) at = std::move(child);
  }
  node = at.get();  // its parent holds it
  return e;
}

// The folder that parts resolved lately share with `folders`, as far as
// the caller says they do, and its depth; the entry of the parts they were
// taken apart from, or nullptr when none is known. Inline: it is on the
// way of every path.
inline FolderTree::Recent* FolderTree::Recalled(const Parts& folders, Node*& node,
                                                  size_t& depth) {
  if (folders.prior == 0 || folders.same == 0) return nullptr;
  // The newest first: a path is mostly taken apart after the one before it.
  for (size_t i = recent_.size(), at = next_recent_ + recent_.size(); i > 0; --i) {
    Recent& r = recent_[--at % recent_.size()];
    if (r.stamp != folders.prior || !r.node || r.node->gone) continue;
    Node* n = r.node.get();
    depth = std::min(folders.same, n->depth);
    while (n->depth > depth) n = n->parent;
    node = n;
    return &r;
  }
  return nullptr;
}

// Keeps the folder that the parts led to, for paths taken apart from them.
// Parts taken apart again from the entry recalled, when they led to the
// same folder, take its place: the parts before them are taken apart no
// more.
void FolderTree::Remember(const Parts& folders, Node& node, Recent* recalled) {
  if (folders.stamp == 0) return;
  if (recalled && recalled->node.get() == &node) {
    recalled->stamp = folders.stamp;
    // Made the newest, the last to be let go.
    Recent& newest = recent_[(next_recent_ + recent_.size() - 1) % recent_.size()];
    if (recalled != &newest) std::swap(*recalled, newest);
    return;
  }
  recent_[next_recent_++ % recent_.size()] = Recent{folders.stamp, node.shared_from_this()};
}

// The folder `part` of n as child; name gets its DOS name.
Error FolderTree::Step(Node& n, const std::string& part, std::shared_ptr<Node>& child,
                       std::string* name) {
  if (!IsPartOk(part)) return dos_error::kPathNotFound;
  if (const Error e = Listed(n)) return e;
  const HostEntry* e = n.entries->Find(part);
  if (!e || !e->is_dir) return dos_error::kPathNotFound;
  if (name) *name = e->DosName();
  const std::string_view host = n.entries->Host(*e);
  // One walk of the children finds the node or where a new one goes.
  auto slot = n.children.lower_bound(host);
  if (slot == n.children.end() || slot->first != host) {
    auto made = std::make_shared<Node>();
    made->parent = &n;
    made->depth = n.depth + 1;
    made->host_name = host;
    made->target = n.entries->TargetOf(*e);
    made->id = ++next_id_;
    slot = n.children.emplace_hint(slot, std::string(host), std::move(made));
  }
  child = slot->second;
  child->used = ++clock_;
  return 0;
}

Error FolderTree::List(Node& n) {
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
    if (kept_entries_ > shrink_at_) Shrink();
  }
  return 0;
}

// The real path of folder n: its link's target or its parent's and its name.
std::string FolderTree::RealPath(const Node& n) const {
  if (!n.target.empty()) return n.target;
  if (!n.parent) return root_;
  return RealPath(*n.parent) + "/" + n.host_name;
}

// Opens n's descriptor again.
int FolderTree::Refd(Node& n) {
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
int FolderTree::Reopen(Node& n) {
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
int FolderTree::OpenBelow(Node& anchor, const std::string& path) {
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

int FolderTree::OpenEntry(Node& n, const HostEntry& e, int flags) {
  if (e.link != kNoLink) return open(n.entries->TargetOf(e).c_str(), flags);
  const int folder = Fd(n);
  if (folder < 0) return -1;
  const char* name = n.entries->Host(e).data();
  const int fd = openat(folder, name, flags);
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || open_.empty()) return fd;
  // The program's own files took the room: the folders are let go.
  CloseAll();
  const int again = Fd(n);
  return again < 0 ? -1 : openat(again, name, flags);
}

// Past the budget the folders used longest ago close their descriptors, a
// quarter at a time, so that a walk wider than the budget pays little.
void FolderTree::Admit(Node& n) {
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
void FolderTree::CloseFolder(Node& n) {
  n.counted = false;
  n.Unpark();
  if (n.fd >= 0) close(n.fd);
  n.fd = -1;
}

// Closes the descriptors of every folder but the root.
void FolderTree::CloseAll() {
  for (const auto& w : open_)
    if (const auto n = w.lock()) CloseFolder(*n);
  open_.clear();
}

// Lets go of the folders used longest ago that hold nothing in use (no
// folder below them, no search, not on the way last resolved), until the
// listings kept are well within their bound.
void FolderTree::Shrink() {
  // Each folder listed and not gone is held by its parent, which outlives
  // it here: plain pointers do, and sort without counting references.
  std::vector<Node*> alive;
  alive.reserve(listed_.size());
  for (const auto& w : listed_)
    if (const auto n = w.lock(); n && !n->gone) alive.push_back(n.get());
  std::sort(alive.begin(), alive.end(), [](const Node* a, const Node* b) { return a->used < b->used; });
  size_t kept = 0;
  for (const Node* n : alive) kept += n->entries->list.size() + 1;
  listed_.clear();
  for (Node* n : alive) {
    // Held by its parent only: free.
    const bool free = n->children.empty() && n->weak_from_this().use_count() == 1;
    if (free && kept > kKeptEntries / 2) {
      kept -= n->entries->list.size() + 1;
      Forget(*n);  // n ends here
    } else {
      listed_.push_back(n->weak_from_this());
    }
  }
  kept_entries_ = kept;
  // What is still in use (a deep path) waits until the listings kept have
  // doubled: a walk down a path longer than the bound stays linear.
  shrink_at_ = std::max(kKeptEntries, 2 * kept);
}

// Takes n and the folders below it out of the tree.
void FolderTree::Forget(Node& n) {
  MarkGone(n);
  n.parent->children.erase(n.host_name);
}

// The folder's entries to be changed; a search walking them keeps its own.
Entries& FolderTree::Mutable(Node& n) {
  if (n.entries.use_count() > 1) n.entries = std::make_shared<Entries>(*n.entries);
  ++n.version;
  return *n.entries;
}

void FolderTree::AddName(Node& n, const std::string& host_name, bool is_dir,
                         std::string_view target) {
  Entries& s = Mutable(n);
  HostEntry made;
  made.is_dir = is_dir;
  s.TakeName(made, host_name);
  const size_t at = s.LowerBound(made.DosName());
  if (s.plain && made.size > 0 &&
      (at == s.list.size() || s.list[at].DosName() != made.DosName())) {
    s.list.insert(s.list.begin() + static_cast<long>(at), made);
  } else {
    s.list.push_back(made);
    NameAgain(s, room_.keys);
  }
  if (n.parent) ++kept_entries_;
  if (target.empty()) return;
  // A link keeps its target under its new name.
  HostEntry* e = const_cast<HostEntry*>(s.Find(host_name));
  if (!e) return;
  e->link = static_cast<uint32_t>(s.targets.size());
  s.targets.emplace_back(target);
}

void FolderTree::RemoveName(Node& n, const HostEntry* entry) {
  const size_t at = static_cast<size_t>(entry - n.entries->list.data());
  Entries& s = Mutable(n);
  s.list.erase(s.list.begin() + static_cast<long>(at));
  if (!s.plain) NameAgain(s, room_.keys);
  s.hint = 0;
}

void FolderTree::RemoveFolder(Node& n, const HostEntry* entry) {
  // A search over the folder finds its entries gone.
  const auto child = n.children.find(n.entries->Host(*entry));
  if (child != n.children.end()) Forget(*child->second);
  RemoveName(n, entry);
  last_parts_.clear();
  last_nodes_.clear();
  recent_.fill(Recent{});
}

}  // namespace dos::folder
