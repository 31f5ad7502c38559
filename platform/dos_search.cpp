// Directory searches and DOS attributes.
//
// A search takes the folder's listing from the cache (checked against the
// folder's stamp, read again when changed) and keeps it for its whole run,
// so that files created or erased meanwhile do not disturb it; each file
// that matches the name pattern costs one stat and one getxattr, a folder
// the getxattr alone, both relative to the folder's descriptor.
//
// A program that opens the files its search returns (a checksum run opens
// every program it finds) gets them opened ahead: when the caller opened
// the last file of that extension, the search opens the next one for
// reading at once and takes its attributes through the descriptor (fstat,
// fgetxattr), and the Reset for reading that follows a moment later takes
// that descriptor over instead of opening and stat'ing the file again. The
// files after it are asked for from other threads (dos_readahead.cpp), so
// that most are ready when the search comes to them.
//
// Attributes: 0x10 for a folder; read-only is a file without its owner
// write bit; hidden, system and archive live in the extended attribute
// user.DOSATTRIB as the text "0x" and two hex digits. A file without the
// attribute shows 0x20 (archive), a folder 0x10 alone. On a host file system
// that keeps no extended attributes, setting attributes keeps only the
// read-only bit, and every file reads back as archive (+ read-only).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dosfs {

namespace {

constexpr const char kAttrName[] = "user.DOSATTRIB";
constexpr uint8_t kStoredBits =
    kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;

// The attribute value as Samba writes it: "0x" and hex digits, perhaps
// followed by a NUL. -1 for anything else (a binary form, garbage).
int ParseStored(const char* text, ssize_t n) {
  if (n < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return -1;
  int value = 0;
  ssize_t i = 2;
  for (; i < n && text[i] != '\0'; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    value = (value * 16 + digit) & 0xFFFF;
  }
  if (i == 2) return -1;
  return value & 0xFF;
}

// getxattr relative to a folder descriptor, without following a link
// (Linux 6.13 on). Where the host does not have it, the path is used.
#if defined(__NR_getxattrat)
constexpr long kGetXattrAt = __NR_getxattrat;
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
    defined(__arm__) || defined(__riscv)
constexpr long kGetXattrAt = 464;  // the same number on these
#else
constexpr long kGetXattrAt = -1;
#endif
bool xattr_at_works = kGetXattrAt >= 0;

struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

ssize_t GetEntryXattr(const DirListing& l, const DirEntry& e, char* text,
                      size_t size) {
  if (!e.target.empty()) return getxattr(e.target.c_str(), kAttrName, text, size);
  if (l.fd >= 0 && xattr_at_works) {
    XattrArgs args{reinterpret_cast<uintptr_t>(text), static_cast<uint32_t>(size), 0};
    const long n = syscall(kGetXattrAt, l.fd, e.host_name.c_str(),
                           AT_SYMLINK_NOFOLLOW, kAttrName, &args, sizeof args);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    // Missing, or refused by a system call filter: paths from here on.
    xattr_at_works = false;
  }
  const std::string path = l.host_path + "/" + e.host_name;
  return lgetxattr(path.c_str(), kAttrName, text, size);
}

// Hidden, system, archive and (for a folder) read-only from the stored
// value; a file without one shows archive.
uint8_t StoredBits(bool dir, const char* text, ssize_t n) {
  const int stored = n > 0 ? ParseStored(text, n) : -1;
  uint8_t attr = 0;
  if (stored >= 0) {
    attr |= stored & (kAttrHidden | kAttrSystem | kAttrArchive);
    // A folder's read-only bit lives only in the extended attribute: the
    // host folder's own write bit is not DOS's business.
    if (dir) attr |= stored & kAttrReadOnly;
  } else if (!dir) {
    attr |= kAttrArchive;
  }
  return attr;
}

FoundFile found;

// Whether the caller opened the last file a search returned, per extension
// of the DOS name (a checksum run opens the programs it finds and passes
// over the rest), and for any extension not yet seen.
struct OpenHabit {
  char ext[4];
  bool opened;
};
std::vector<OpenHabit> habits;
bool opened_last = false;
constexpr size_t kMaxHabits = 32;

std::string_view ExtensionOf(const std::string& dos_name) {
  const size_t dot = dos_name.find('.');
  return dot == std::string::npos ? std::string_view()
                                  : std::string_view(dos_name).substr(dot + 1);
}

OpenHabit* HabitFor(std::string_view ext) {
  for (OpenHabit& h : habits)
    if (ext == h.ext) return &h;
  return nullptr;
}

bool OpensAhead(const DirEntry& e) {
  const OpenHabit* h = HabitFor(ExtensionOf(e.dos_name));
  return h ? h->opened : opened_last;
}

void NoteHabit(const DirEntry& e, bool opened) {
  opened_last = opened;
  const std::string_view ext = ExtensionOf(e.dos_name);
  if (OpenHabit* h = HabitFor(ext)) {
    h->opened = opened;
    return;
  }
  if (habits.size() >= kMaxHabits) habits.erase(habits.begin());
  OpenHabit h{};
  ext.copy(h.ext, std::min<size_t>(ext.size(), 3));
  h.opened = opened;
  habits.push_back(h);
}

void NoteFound(const std::shared_ptr<const DirListing>& listing,
               const DirEntry& e, int64_t size, int fd, bool from_search,
               dev_t dev = 0, ino_t ino = 0) {
  found.listing = listing;
  found.entry = &e;
  found.size = size;
  found.found_ns = MonotonicNs();
  found.fd = fd;
  found.from_search = from_search;
  found.dev = dev;
  found.ino = ino;
}

// Opens a file entry for reading and takes its attributes from the
// descriptor; false (nothing held) when it cannot be opened so or is no
// regular file now.
bool ReadAttributesOpening(const std::shared_ptr<const DirListing>& listing,
                           const DirEntry& e, uint8_t& attr, int64_t& size) {
  Prepared p;
  if (PrepareTake(listing.get(), &e, p)) {
    attr = p.attr;
    size = p.size;
    NoteFound(listing, e, size, p.fd, true, p.dev, p.ino);
    // The bound on what was read from the host runs from the reading.
    found.found_ns = p.read_ns;
    return true;
  }
  const int fd = OpenEntry(*listing, e, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || !TakeOpenedFile(fd, p)) return false;
  attr = p.attr;
  size = p.size;
  NoteFound(listing, e, size, fd, true, p.dev, p.ino);
  return true;
}

}  // namespace

bool TakeOpenedFile(int fd, Prepared& p) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  char text[32];
  const ssize_t n = fgetxattr(fd, kAttrName, text, sizeof text);
  p.fd = fd;
  p.attr = StoredBits(false, text, n);
  if (!(st.st_mode & S_IWUSR)) p.attr |= kAttrReadOnly;
  p.size = st.st_size;
  p.dev = st.st_dev;
  p.ino = st.st_ino;
  return true;
}

int ReadAttributes(const char* host_path, uint8_t& attr, int64_t& size) {
  struct stat st;
  if (stat(host_path, &st) != 0) return errno;
  const bool dir = S_ISDIR(st.st_mode);
  char text[32];
  const ssize_t n = getxattr(host_path, kAttrName, text, sizeof text);
  attr = (dir ? kAttrDirectory : 0) | StoredBits(dir, text, n);
  size = dir ? 0 : static_cast<int64_t>(st.st_size);
  if (!dir && !(st.st_mode & S_IWUSR)) attr |= kAttrReadOnly;
  return 0;
}

int ReadEntryAttributes(const DirListing& l, const DirEntry& e, uint8_t& attr,
                        int64_t& size, bool* regular) {
  char text[32];
  if (e.is_dir && e.target.empty()) {
    // A folder has neither size nor write bit for DOS: the extended
    // attribute says all, and its lookup fails if the folder has gone.
    const ssize_t n = GetEntryXattr(l, e, text, sizeof text);
    if (n < 0 && (errno == ENOENT || errno == ENOTDIR)) return errno;
    attr = kAttrDirectory | StoredBits(true, text, n);
    size = 0;
    if (regular) *regular = false;
    return 0;
  }
  struct stat st;
  if (const int err = StatEntry(l, e, st)) return err;
  const bool dir = S_ISDIR(st.st_mode);
  const ssize_t n = GetEntryXattr(l, e, text, sizeof text);
  if (n < 0 && (errno == ENOENT || errno == ENOTDIR)) return errno;
  attr = (dir ? kAttrDirectory : 0) | StoredBits(dir, text, n);
  size = dir ? 0 : static_cast<int64_t>(st.st_size);
  if (!dir && !(st.st_mode & S_IWUSR)) attr |= kAttrReadOnly;
  if (regular) *regular = S_ISREG(st.st_mode);
  return 0;
}

bool TakeFound(const DirListing* listing, const DirEntry* entry, FoundFile& f) {
  const bool hit = entry && found.entry == entry &&
                   found.listing.get() == listing &&
                   MonotonicNs() - found.found_ns < kRecentNs;
  if (hit) {
    if (found.from_search) NoteHabit(*entry, true);
    f = found;
    found.fd = -1;  // the caller's now
    found.entry = nullptr;
  }
  ForgetFound();
  return hit;
}

const DirEntry* FoundEntryNamed(const DirListing* listing, std::string_view name) {
  if (!found.entry || found.listing.get() != listing) return nullptr;
  const std::string& dos = found.entry->dos_name;
  if (dos.size() != name.size()) return nullptr;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c) != dos[i])
      return nullptr;
  }
  return found.entry;
}

void ForgetFound() {
  // A file the caller did not open: the next of its kind are not opened
  // ahead.
  if (found.entry && found.from_search) NoteHabit(*found.entry, false);
  if (found.fd >= 0) close(found.fd);
  found.fd = -1;
  found.listing.reset();
  found.entry = nullptr;
}

int WriteAttributes(const char* host_path, uint8_t attr) {
  struct stat st;
  if (stat(host_path, &st) != 0) return errno;
  const bool dir = S_ISDIR(st.st_mode);
  const mode_t original = st.st_mode & 07777;
  mode_t now = original;
  mode_t wanted = original;
  if (!dir)
    wanted = (attr & kAttrReadOnly) ? (original & ~static_cast<mode_t>(0222))
                                    : (original | S_IWUSR);
  // A user attribute can be written only while the file is writable.
  if (!dir && !(now & S_IWUSR)) {
    if (chmod(host_path, now | S_IWUSR) != 0) return errno;
    now |= S_IWUSR;
  }
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x",
                (attr & kStoredBits) | (dir ? kAttrDirectory : 0));
  int err = setxattr(host_path, kAttrName, text, 4, 0) == 0 ? 0 : errno;
  // Without extended attributes on this file system only the read-only bit
  // can be kept.
  if (err == ENOTSUP || err == EOPNOTSUPP) err = 0;
  if (err != 0) {
    if (now != original) chmod(host_path, original);
    return err;
  }
  if (now != wanted && chmod(host_path, wanted) != 0) return errno;
  return 0;
}

// ---- searches -------------------------------------------------------------

namespace {

struct SearchSlot {
  bool used = false;
  int generation = 0;
  uint64_t last_use = 0;
  char drive = 0;
  bool root = false;
  std::shared_ptr<const DirListing> listing;
  long next = 0;  // -2: ".", -1: "..", then the listing's entries
  char pattern[11];
  uint8_t mask = 0;
  // Entries before this one have been looked at for preparing ahead, in
  // the prepare epoch named.
  long asked = 0;
  uint64_t asked_epoch = 0;
};

std::vector<SearchSlot> slots;
int next_generation = 0;
uint64_t use_clock = 0;
// Searches that a program abandons are taken back, oldest first, beyond
// this many.
constexpr size_t kMaxSearches = 1024;

int HandleOf(size_t index, int generation) {
  return (generation << 16) | static_cast<int>(index);
}

SearchSlot* SlotFor(int handle) {
  if (handle < 0) return nullptr;
  const size_t index = static_cast<size_t>(handle & 0xFFFF);
  if (index >= slots.size()) return nullptr;
  SearchSlot& s = slots[index];
  if (!s.used || s.generation != (handle >> 16)) return nullptr;
  return &s;
}

void FreeSlot(SearchSlot& s) {
  s.used = false;
  s.listing.reset();
}

size_t NewSlot() {
  size_t index = slots.size();
  size_t used = 0, oldest = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].used) {
      if (index == slots.size()) index = i;
      continue;
    }
    ++used;
    if (slots[oldest].used == false || slots[i].last_use < slots[oldest].last_use)
      oldest = i;
  }
  if (used >= kMaxSearches) {
    FreeSlot(slots[oldest]);
    index = oldest;
  }
  if (index == slots.size()) slots.emplace_back();
  SearchSlot& s = slots[index];
  s = SearchSlot();
  s.used = true;
  next_generation = (next_generation + 1) & 0x7FFF;
  s.generation = next_generation;
  return index;
}

char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The 11-character form of a name (eight for the name, three for the
// extension, blank-padded) as DOS matches it; in a pattern '*' fills its
// part with '?' and whatever follows it in that part is ignored.
void ElevenOf(std::string_view name, char out[11]) {
  std::memset(out, ' ', 11);
  if (name == "." || name == "..") {
    std::memcpy(out, name.data(), name.size());
    return;
  }
  size_t i = 0;
  int k = 0;
  for (; i < name.size() && name[i] != '.'; ++i) {
    if (k >= 8) continue;
    if (name[i] == '*') {
      while (k < 8) out[k++] = '?';
    } else {
      out[k++] = Upper(name[i]);
    }
  }
  if (i < name.size()) ++i;  // the dot
  k = 8;
  for (; i < name.size() && name[i] != '.'; ++i) {
    if (k >= 11) continue;
    if (name[i] == '*') {
      while (k < 11) out[k++] = '?';
    } else {
      out[k++] = Upper(name[i]);
    }
  }
}

bool Matches(const char pattern[11], std::string_view name) {
  char form[11];
  ElevenOf(name, form);
  for (int k = 0; k < 11; ++k)
    if (pattern[k] != '?' && pattern[k] != form[k]) return false;
  return true;
}

// Normal files always match; hidden, system and folder entries only when
// the mask has their bits. A mask of the volume bit alone asks for the
// volume label, which a host folder never has.
bool MaskAllows(uint8_t mask, uint8_t attr) {
  if (mask == kAttrVolume) return false;
  return (attr & (kAttrHidden | kAttrSystem | kAttrDirectory) & ~mask) == 0;
}

void Fill(SearchRec& rec, std::string_view name, uint8_t attr, int64_t size) {
  rec.name.assign(name);
  rec.attr = attr;
  rec.size = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

// Asks for the next files of the search that its caller is expected to
// open, so that they are ready when the search returns them.
void AskAhead(SearchSlot& s) {
  if (s.asked_epoch != PrepareEpoch() || s.asked < s.next) {
    s.asked = std::max(s.next, 0L);
  }
  size_t room = PrepareRoom(s.listing);
  s.asked_epoch = PrepareEpoch();
  if (room < kPrepareBatch) return;
  const auto& entries = s.listing->entries;
  // Looks at a bounded stretch at a time: a folder full of other files
  // costs no long scans.
  long look = 8 * kPrepareBatch;
  bool asked = false;
  while (room > 0 && look-- > 0 && static_cast<size_t>(s.asked) < entries.size()) {
    const DirEntry& e = entries[static_cast<size_t>(s.asked++)];
    if (e.is_dir || !e.target.empty() || !Matches(s.pattern, e.dos_name) ||
        !OpensAhead(e))
      continue;
    PrepareAsk(e);
    asked = true;
    --room;
  }
  if (asked) PrepareStart();
}

int Advance(SearchSlot& s, SearchRec& rec) {
  s.last_use = ++use_clock;
  while (true) {
    if (s.next < 0) {
      const char* dots = s.next == -2 ? "." : "..";
      ++s.next;
      if (!s.root && Matches(s.pattern, dots) &&
          MaskAllows(s.mask, kAttrDirectory)) {
        Fill(rec, dots, kAttrDirectory, 0);
        return 0;
      }
      continue;
    }
    if (static_cast<size_t>(s.next) >= s.listing->entries.size())
      return dos_error::kNoMoreFiles;
    const DirEntry& e = s.listing->entries[static_cast<size_t>(s.next++)];
    if (!Matches(s.pattern, e.dos_name)) continue;
    uint8_t attr;
    int64_t size;
    ForgetFound();
    const bool opens = !e.is_dir && OpensAhead(e);
    if (opens) AskAhead(s);
    if (opens && ReadAttributesOpening(s.listing, e, attr, size)) {
      if (!MaskAllows(s.mask, attr)) {
        ForgetFound();
        continue;
      }
      Fill(rec, e.dos_name, attr, size);
      return 0;
    }
    bool regular = false;
    // An entry that went away since the listing was read is passed over.
    if (ReadEntryAttributes(*s.listing, e, attr, size, &regular) != 0) continue;
    if (!MaskAllows(s.mask, attr)) continue;
    Fill(rec, e.dos_name, attr, size);
    if (regular) NoteFound(s.listing, e, size, -1, true);
    return 0;
  }
}

bool HasWildcards(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

bool IsNameOk(std::string_view name) {
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || std::strchr("<>|\":", c)) return false;
  }
  return true;
}

}  // namespace

void ResetSearches() {
  PrepareDrop();
  slots.clear();
  habits.clear();
  opened_last = false;
}

}  // namespace dosfs

using namespace dosfs;

int FindFirst(std::string_view pattern, uint8_t attr_mask, SearchRec& rec) {
  if (SearchSlot* old = SlotFor(rec.handle)) FreeSlot(*old);
  rec.handle = -1;
  Resolved& r = ResolveFolder(pattern);
  if (r.error != 0) return r.error;
  const std::string_view name = r.final_name;
  if (name.empty() || !IsNameOk(name)) return dos_error::kFileNotFound;
  const bool wild = HasWildcards(name);
  if (!wild && name != "." && name != "..") {
    std::shared_ptr<const DirListing> listing;
    int err = 0;
    const DirEntry* e =
        FindEntry(r.drive, r.host_path, name, Validate::Check, listing, err);
    if (!listing) return DosErrorForErrno(err, HostOp::Dir);
    if (!e) return dos_error::kFileNotFound;
    uint8_t attr;
    int64_t size;
    bool regular = false;
    if (ReadEntryAttributes(*listing, *e, attr, size, &regular) != 0)
      return dos_error::kFileNotFound;
    if (!MaskAllows(attr_mask, attr)) return dos_error::kFileNotFound;
    Fill(rec, e->dos_name, attr, size);
    ForgetFound();
    if (regular) NoteFound(listing, *e, size, -1, false);
    return 0;
  }
  int err = 0;
  std::shared_ptr<const DirListing> listing =
      GetListing(r.drive, r.host_path, Validate::Fresh, err);
  if (!listing) return DosErrorForErrno(err, HostOp::Dir);
  const size_t index = NewSlot();
  SearchSlot& s = slots[index];
  s.drive = r.drive;
  s.root = r.is_root;
  s.listing = std::move(listing);
  s.next = -2;
  s.mask = attr_mask;
  ElevenOf(name, s.pattern);
  const int result = Advance(s, rec);
  if (result != 0) {
    FreeSlot(s);
    return wild ? dos_error::kNoMoreFiles : dos_error::kFileNotFound;
  }
  rec.handle = HandleOf(index, s.generation);
  return 0;
}

int FindNext(SearchRec& rec) {
  SearchSlot* s = SlotFor(rec.handle);
  if (!s) {
    rec.handle = -1;
    return dos_error::kNoMoreFiles;
  }
  const int result = Advance(*s, rec);
  if (result != 0) {
    FreeSlot(*s);
    rec.handle = -1;
    // The files of a search that has ended are closed by the time it ends.
    PrepareSettle();
  }
  return result;
}

void FindClose(SearchRec& rec) {
  if (SearchSlot* s = SlotFor(rec.handle)) FreeSlot(*s);
  rec.handle = -1;
}
