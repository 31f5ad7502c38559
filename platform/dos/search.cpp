// Directory searches: FindFirst and FindNext over a drive's folder
// listings, with `.` and `..` first in every folder but the root.
//
// A search lists its folder afresh when it starts and walks that listing;
// the attribute byte and size of an entry are read from the drive only
// where the search mask needs them, or when the caller looks at them.
#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/dos/names.h"
#include "platform/dos/runtime.h"

namespace dos {
namespace {

// Searches a caller never finished are dropped, the oldest first, past
// this many.
constexpr size_t kMaxSearches = 1024;

int HandleOf(size_t index, int generation) {
  return (generation << 16) | static_cast<int>(index);
}

Search* SlotFor(SearchTable& searches, int handle) {
  if (handle < 0) return nullptr;
  const size_t index = static_cast<size_t>(handle & 0xFFFF);
  std::vector<Search>& slots = searches.slots;
  if (index >= slots.size()) return nullptr;
  Search& s = slots[index];
  return (s.used && s.generation == (handle >> 16)) ? &s : nullptr;
}

// Ends the search in slot index; unused is a heap of the smallest first.
void Free(SearchTable& searches, size_t index) {
  Search& s = searches.slots[index];
  if (!s.used) return;
  s.used = false;
  s.listing.reset();
  --searches.in_use;
  searches.unused.push_back(index);
  std::push_heap(searches.unused.begin(), searches.unused.end(), std::greater<>());
}

// The lowest free slot; past the bound the search used longest ago ends
// and its slot is taken.
size_t NewSlot(SearchTable& searches) {
  std::vector<Search>& slots = searches.slots;
  size_t index = slots.size();
  if (searches.in_use >= kMaxSearches) {
    size_t oldest = 0;
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i].used && (!slots[oldest].used || slots[i].last_use < slots[oldest].last_use))
        oldest = i;
    Free(searches, oldest);
    index = oldest;
    std::vector<size_t>& unused = searches.unused;
    unused.erase(std::find(unused.begin(), unused.end(), oldest));
    std::make_heap(unused.begin(), unused.end(), std::greater<>());
  } else if (!searches.unused.empty()) {
    std::pop_heap(searches.unused.begin(), searches.unused.end(), std::greater<>());
    index = searches.unused.back();
    searches.unused.pop_back();
  }
  if (index == slots.size()) slots.emplace_back();
  Search& s = slots[index];
  s = Search();
  s.used = true;
  ++searches.in_use;
  searches.generation = (searches.generation + 1) & 0x7FFF;
  s.generation = searches.generation;
  return index;
}

constexpr uint8_t kSelected = 0x02 | 0x04 | 0x10;

// Normal files always match; hidden, system and folder entries only when
// the mask has their bits. A mask of the volume bit alone asks for the
// volume label, which these drives do not report.
bool MaskAllows(uint8_t mask, uint8_t attr) {
  if (mask == 0x08) return false;
  return (attr & kSelected & ~mask) == 0;
}

// Whether entry i, a folder or not, passes the mask; its attributes are
// read only where the answer depends on them.
bool Passes(Listing& l, size_t i, bool dir, uint8_t mask) {
  if ((mask & kSelected) == kSelected) return true;
  if (dir && !(mask & kAttrDirectory)) return false;
  uint8_t attr = 0;
  int64_t size = 0;
  return l.Attributes(i, attr, size) == 0 && MaskAllows(mask, attr);
}

// to = from, a DOS name: its bytes are copied in place without a call
// where it is short, as every DOS name is.
void SetName(std::string& to, std::string_view from) {
  if (from.size() > 16) {
    to.assign(from);
    return;
  }
  to.resize(from.size());
  CopyShort(to.data(), from.data(), from.size());
}

// Entry i of the listing, named name, into rec; its attributes and size are
// read when they are looked at.
void Take(const std::shared_ptr<Listing>& listing, size_t i, std::string_view name, bool dir,
          SearchRec& rec) {
  SetName(rec.name, name);
  rec.attr.Bind(listing, i, dir);
  rec.size.Bind(listing, i, dir);
}

// "." or ".." into rec where the search is at one of them and takes it.
bool TakeDots(Search& s, SearchRec& rec) {
  for (; s.next < 0; ++s.next) {
    const char* dots = s.next == -2 ? "." : "..";
    if (!s.root && Matches(s.pattern, dots) && MaskAllows(s.mask, kAttrDirectory)) {
      ++s.next;
      rec.name = dots;
      rec.attr = FoundValue<uint8_t>(kAttrDirectory);
      rec.size = FoundValue<int32_t>(0);
      return true;
    }
  }
  return false;
}

// The folder changed by the layer meanwhile: on after the name returned
// last (from its start when none was), in the folder as it now is. The
// name returned last is the entry before the search's place, read before
// the listing is let go.
void Relist(Search& s, Listing& l) {
  const std::string last(s.next > 0 ? l.Name(static_cast<size_t>(s.next - 1)) : "");
  if (!l.Refresh()) return;
  s.count = l.Count();
  size_t i = 0;
  while (s.next > 0 && i < s.count && l.Name(i) <= last) ++i;
  s.next = static_cast<long>(i);
}

// The next entry of s that matches, into rec; 18 at the end.
int Advance(SearchTable& searches, Search& s, SearchRec& rec) {
  s.last_use = ++searches.clock;
  if (s.next < 0 && TakeDots(s, rec)) return 0;
  Listing& l = *s.listing;
  if (l.Changed()) Relist(s, l);
  while (static_cast<size_t>(s.next) < s.count) {
    const size_t i = static_cast<size_t>(s.next++);
    const std::string_view name = l.Name(i);
    if (!s.every_name && !Matches(s.pattern, name)) continue;
    const bool dir = l.IsFolder(i);
    if (!s.every_kind && !Passes(l, i, dir, s.mask)) continue;
    Take(s.listing, i, name, dir, rec);
    return 0;
  }
  return dos_error::kNoMoreFiles;
}

bool IsNameOk(std::string_view name) {
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || std::strchr("<>|\":", c)) return false;
  }
  return true;
}

int32_t Clamped(int64_t size) {
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

// The entry `name`, a valid DOS name, in the folder's listing; its
// attributes are read when they are looked at, as in any search.
int FindListed(const DosPath& folder, const std::string& name, uint8_t mask,
               SearchRec& rec) {
  std::unique_ptr<Listing> owned;
  if (const Error e = folder.drive->List(folder.All(), owned)) return e;
  std::shared_ptr<Listing> listing = std::move(owned);
  size_t lo = 0, hi = listing->Count();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (listing->Name(mid) < name) lo = mid + 1;
    else hi = mid;
  }
  if (lo == listing->Count() || listing->Name(lo) != name ||
      !Passes(*listing, lo, listing->IsFolder(lo), mask))
    return dos_error::kFileNotFound;
  Take(listing, lo, listing->Name(lo), listing->IsFolder(lo), rec);
  return 0;
}

// One entry named without wildcards.
int FindOne(DosPath& folder, std::string_view name, uint8_t mask, SearchRec& rec) {
  std::string upper(name);
  UpperAscii(upper);
  if (IsValidShortName(upper)) return FindListed(folder, upper, mask, rec);
  folder.parts.emplace_back(name);
  EntryInfo info;
  const Error e = folder.drive->Find(folder.All(), info);
  if (e != 0) return e;
  if (!MaskAllows(mask, info.attr)) return dos_error::kFileNotFound;
  rec.name = info.name;
  rec.attr = FoundValue<uint8_t>(info.attr);
  rec.size = FoundValue<int32_t>(Clamped(info.size));
  return 0;
}

}  // namespace

}  // namespace dos

using namespace dos;

template <typename T>
void FoundValue<T>::Bind(const std::shared_ptr<dos::Listing>& listing, size_t index,
                         bool is_dir) {
  // The listing is kept from the entry before where it is the same one.
  if (listing_ != listing) listing_ = listing;
  index_ = index;
  is_dir_ = is_dir;
  value_ = T{};
}

template <typename T>
void FoundValue<T>::Fetch() const {
  uint8_t attr = 0;
  int64_t size = 0;
  // An entry gone since the listing shows as an empty file.
  if (listing_->Attributes(index_, attr, size) != 0) {
    attr = 0;
    size = 0;
  }
  if constexpr (std::is_same_v<T, uint8_t>) {
    value_ = attr;
  } else {
    value_ = Clamped(size);
  }
  listing_.reset();
}

template class FoundValue<uint8_t>;
template class FoundValue<int32_t>;

namespace {

void CloseSearch(SearchTable& searches, SearchRec& rec) {
  if (Search* s = SlotFor(searches, rec.handle))
    Free(searches, static_cast<size_t>(s - searches.slots.data()));
  rec.handle = -1;
}

}  // namespace

void FindClose(SearchRec& rec) { CloseSearch(Dos().searches, rec); }

int FindFirst(std::string_view pattern, uint8_t attr_mask, SearchRec& rec) {
  DosRuntime& rt = Dos();
  SearchTable& searches = rt.searches;
  CloseSearch(searches, rec);
  // The folder and the name after the last separator ("C:NAME" keeps its
  // drive with the folder).
  const size_t slash = pattern.find_last_of("\\/");
  size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  if (cut == 0 && pattern.size() >= 2 && pattern[1] == ':') cut = 2;
  const std::string_view name = pattern.substr(cut);
  // Taken apart into storage that the searches keep.
  DosPath& folder = searches.folder;
  if (const Error e = SplitPath(rt.drives, pattern.substr(0, cut), folder)) return e;
  if (name.empty() || !IsNameOk(name)) return dos_error::kFileNotFound;
  const bool wild = name.find_first_of("*?") != std::string_view::npos;
  if (!wild && name != "." && name != "..") return FindOne(folder, name, attr_mask, rec);
  std::unique_ptr<Listing> listing;
  if (const Error e = folder.drive->List(folder.All(), listing)) return e;
  const size_t index = NewSlot(searches);
  Search& s = searches.slots[index];
  s.root = folder.parts.empty();
  s.listing = std::move(listing);
  s.count = s.listing->Count();  // the same until the listing is refreshed
  s.next = -2;
  s.mask = attr_mask;
  s.pattern = MakePattern(name);
  s.every_name = MatchesEvery(s.pattern);
  s.every_kind = (attr_mask & kSelected) == kSelected;
  if (Advance(searches, s, rec) != 0) {
    Free(searches, index);
    return wild ? dos_error::kNoMoreFiles : dos_error::kFileNotFound;
  }
  rec.handle = HandleOf(index, s.generation);
  return 0;
}

int FindNext(SearchRec& rec) {
  SearchTable& searches = Dos().searches;
  Search* s = SlotFor(searches, rec.handle);
  const int result = s ? Advance(searches, *s, rec) : dos_error::kNoMoreFiles;
  if (result != 0) CloseSearch(searches, rec);
  return result;
}
