// Directory searches and DOS attributes.
//
// A search takes the folder's listing from the cache (checked against the
// folder's stamp, read again when changed) and keeps it for its whole run,
// so that files created or erased meanwhile do not disturb it; each entry
// that matches the name pattern costs one stat and one getxattr.
//
// Attributes: 0x10 for a folder; read-only is a file without its owner
// write bit; hidden, system and archive live in the extended attribute
// user.DOSATTRIB as the text "0x" and two hex digits. A file without the
// attribute shows 0x20 (archive), a folder 0x10 alone. On a host file system
// that keeps no extended attributes, setting attributes keeps only the
// read-only bit, and every file reads back as archive (+ read-only).
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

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

}  // namespace

int ReadAttributes(const char* host_path, uint8_t& attr, int64_t& size) {
  struct stat st;
  if (stat(host_path, &st) != 0) return errno;
  const bool dir = S_ISDIR(st.st_mode);
  attr = dir ? kAttrDirectory : 0;
  size = dir ? 0 : static_cast<int64_t>(st.st_size);
  char text[32];
  const ssize_t n = getxattr(host_path, kAttrName, text, sizeof text);
  const int stored = n > 0 ? ParseStored(text, n) : -1;
  if (stored >= 0) {
    attr |= stored & (kAttrHidden | kAttrSystem | kAttrArchive);
    // A folder's read-only bit lives only in the extended attribute: the
    // host folder's own write bit is not DOS's business.
    if (dir) attr |= stored & kAttrReadOnly;
  } else if (!dir) {
    attr |= kAttrArchive;
  }
  if (!dir && !(st.st_mode & S_IWUSR)) attr |= kAttrReadOnly;
  return 0;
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
};

std::vector<SearchSlot> slots;
int next_generation = 0;
uint64_t use_clock = 0;
// Searches that a program abandons are taken back, oldest first, beyond
// this many.
constexpr size_t kMaxSearches = 1024;
std::string path_buffer;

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

const char* HostPathOf(const DirListing& l, const DirEntry& e) {
  if (!e.target.empty()) return e.target.c_str();
  path_buffer.assign(l.host_path);
  path_buffer += '/';
  path_buffer += e.host_name;
  return path_buffer.c_str();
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
    // An entry that went away since the listing was read is passed over.
    if (ReadAttributes(HostPathOf(*s.listing, e), attr, size) != 0) continue;
    if (!MaskAllows(s.mask, attr)) continue;
    Fill(rec, e.dos_name, attr, size);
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
  slots.clear();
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
    if (ReadAttributes(HostPathOf(*listing, *e), attr, size) != 0)
      return dos_error::kFileNotFound;
    if (!MaskAllows(attr_mask, attr)) return dos_error::kFileNotFound;
    Fill(rec, e->dos_name, attr, size);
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
  }
  return result;
}

void FindClose(SearchRec& rec) {
  if (SearchSlot* s = SlotFor(rec.handle)) FreeSlot(*s);
  rec.handle = -1;
}
