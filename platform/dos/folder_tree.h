// The folder drive's view of its folders for the run: a tree of the folders
// below the root that it has reached, each with its descriptor and its
// listing. The drive asks it for the folder of a path, for a folder's
// listing and descriptor, tells it of the entries it adds and removes, and
// drops all of it at a medium change.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/drive.h"
#include "platform/dos/folder_listing.h"

namespace dos::folder {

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
  bool counted = false;              // among the tree's open folders
  std::map<std::string, std::shared_ptr<Node>, std::less<>> children;  // by host name
  // A file the program closed, open for reading and writing, kept for the
  // next open of the same entry, and its size.
  int parked = -1;
  std::string parked_name;
  int64_t parked_size = -1;

  ~Node();
  void Unpark();
};

class FolderTree {
 public:
  FolderTree() = default;
  FolderTree(const FolderTree&) = delete;
  FolderTree& operator=(const FolderTree&) = delete;
  ~FolderTree() { Drop(); }

  bool IsOpen() const { return root_node_ != nullptr; }
  // Opens the folder as the root; its descriptor, or -1 when it cannot be
  // found or opened.
  int Open(const std::string& folder);
  // Fits the bound of descriptors to the process's limit, once the root
  // is open.
  void FitDescriptors();
  // The root's real path; empty while the tree is not open.
  const std::string& RootPath() const { return root_; }
  int RootFd() const { return root_node_->fd; }
  // Lets go of every folder; the tree is open no more.
  void Drop();

  // The node of `folders` (the tree open); names gets the DOS names of the
  // folders on the way. The node stays in the tree at least until the next
  // few folders are resolved (it is among those resolved lately), or the
  // tree removes a folder or drops them all.
  Error Resolve(Parts folders, Node*& node, std::vector<std::string>* names = nullptr);
  Error Resolve(Parts folders, std::shared_ptr<Node>& node,
                std::vector<std::string>* names = nullptr);
  // Lists n unless it is listed.
  Error Listed(Node& n) { return n.entries ? 0 : List(n); }
  // The folder's descriptor, opened again when it was let go; -1 with
  // errno set when the host refuses.
  int Fd(Node& n) {
    n.used = ++clock_;
    return n.fd >= 0 ? n.fd : Refd(n);
  }
  // Opens entry e of folder n (a link by its real target) with flags; -1
  // with errno set.
  int OpenEntry(Node& n, const HostEntry& e, int flags);
  // Counts n's descriptors (its parked file among them) against the bound.
  void Admit(Node& n);
  // Marks n as used now.
  void Use(Node& n) { n.used = ++clock_; }

  // An entry made by the drive, named as a listing read afresh names it;
  // target: a link's real target, else empty.
  void AddName(Node& n, const std::string& host_name, bool is_dir,
               std::string_view target = {});
  // An entry gone by the drive's doing; the aliases of the rest are named
  // anew.
  void RemoveName(Node& n, const HostEntry* entry);
  // A folder entry removed: its node goes too, and the paths resolved
  // lately are forgotten.
  void RemoveFolder(Node& n, const HostEntry* entry);

 private:
  // Entries kept of folders not in use, and descriptors of folders: past
  // these the folders used longest ago are let go.
  static constexpr size_t kKeptEntries = 4 * 1024;
  static constexpr size_t kMostDescriptors = 512;
  // A folder that paths resolved lately led to, by the stamp of their
  // parts (see Parts).
  struct Recent {
    uint64_t stamp = 0;
    std::shared_ptr<Node> node;
  };

  Recent* Recalled(const Parts& folders, Node*& node, size_t& depth);
  Error StepFrom(Node& from, const Parts& folders, size_t depth, Node*& node);
  void Remember(const Parts& folders, Node& node, Recent* recalled = nullptr);
  Error Step(Node& n, const std::string& part, std::shared_ptr<Node>& child,
             std::string* name);
  Error List(Node& n);
  std::string RealPath(const Node& n) const;
  int Refd(Node& n);
  int Reopen(Node& n);
  int OpenBelow(Node& anchor, const std::string& path);
  void CloseFolder(Node& n);
  void CloseAll();
  void Shrink();
  void Forget(Node& n);
  Entries& Mutable(Node& n);

  std::string root_;  // the root's real path; empty while not open
  std::shared_ptr<Node> root_node_;
  uint64_t next_id_ = 0, clock_ = 0;
  std::vector<std::weak_ptr<Node>> open_;    // folders but the root holding descriptors
  std::vector<std::weak_ptr<Node>> listed_;  // folders but the root holding a listing
  size_t kept_entries_ = 0;                  // about, in the listings of listed_
  size_t shrink_at_ = kKeptEntries;          // kept_entries_ past which to let go
  size_t descriptor_budget_ = kMostDescriptors;
  // The folder resolved last, as the parts were spelled, and its nodes.
  std::vector<std::string> last_parts_;
  std::vector<std::shared_ptr<Node>> last_nodes_;
  std::array<Recent, 8> recent_;
  size_t next_recent_ = 0;
  ListingRoom room_;
};

}  // namespace dos::folder
