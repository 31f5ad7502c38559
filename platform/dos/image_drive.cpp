// The image drive over the FAT engine.
#include "platform/dos/image_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/bios/bios_start.h"
#include "platform/bios/disk_image.h"
#include "platform/dos.h"
#include "platform/bios/block_cache.h"
#include "platform/dos/fat_volume.h"
#include "platform/machine_config.h"
#include "platform/run/calendar.h"
#include "platform/run/clock.h"
#include "platform/run/end.h"

namespace dos {

namespace {

using fatfs::FatEntry;
using fatfs::FatFile;
using fatfs::FatVolume;

// Builds the volume path with a backslash before each part: the parts A and B give \A\B, and no
// parts at all give a lone backslash, the root.
std::string Join(Parts parts) {
  std::string path;
  for (const std::string& p : parts) {
    path += '\\';
    path += p;
  }
  return path.empty() ? "\\" : path;
}

// The machine clock's date and time for a directory entry, read without
// moving the virtual clock on: a drive's writes are not readings of the
// time by the program.
fatfs::FatStamp MachineStamp() {
  const int64_t ms = MachineNowMs();
  int64_t days = ms / 86400000, in_day = ms % 86400000;
  if (in_day < 0) {
    in_day += 86400000;
    --days;
  }
  const CivilDate date = CivilFromDays(days);
  const int64_t year = std::clamp<int64_t>(date.year, 1980, 2107);
  const int64_t month = date.month, day = date.day;
  const int64_t second = in_day / 1000 % 60;
  fatfs::FatStamp t;
  t.date = uint16_t((year - 1980) << 9 | month << 5 | day);
  t.time = uint16_t((in_day / 3600000) << 11 | (in_day / 60000 % 60) << 5 | second / 2);
  t.tenths = uint8_t((second % 2) * 100 + in_day % 1000 / 10);
  return t;
}

// An open file on the volume. It refers to the drive's own volume, so it must not outlive the
// drive. Offsets are 64-bit in the interface but 32-bit in the volume, so each method checks the
// range before it narrows.
class ImageFile : public OpenFile {
 public:
  ImageFile(FatVolume& volume, const FatFile& file) : volume_(volume), file_(file) {}

  Error Read(int64_t offset, void* buffer, size_t count, size_t& done) override {
    done = 0;
    if (offset < 0) return 0;
    // Nothing can be read from here on, but the volume is still asked for the size, so that its
    // error is reported rather than a plain end of file.
    if (offset >= int64_t(0xFFFFFFFF)) {
      uint32_t size;
      return volume_.Size(file_, size);
    }
    // Shortens the read to end at 0xFFFFFFFF at most: at offset 0xFFFFFFF0 a count of 100 becomes
    // 15.
    const uint32_t n = uint32_t(std::min<uint64_t>(count, 0xFFFFFFFFu - uint64_t(offset)));
    uint32_t got = 0;
    Error err = volume_.Read(file_, uint32_t(offset), buffer, n, got);
    done = got;
    return err;
  }
  Error Write(int64_t offset, const void* buffer, size_t count, size_t& done) override {
    done = 0;
    // Unlike a read, a write that passes the limit is refused whole, with nothing written.
    if (offset < 0 || uint64_t(offset) + count > 0xFFFFFFFFu) return dos_error::kDiskFull;
    uint32_t written = 0;
    Error err = volume_.Write(file_, uint32_t(offset), buffer, uint32_t(count), &written);
    done = written;
    return err;
  }
  Error Size(int64_t& size) override {
    uint32_t s = 0;
    Error err = volume_.Size(file_, s);
    size = s;
    return err;
  }
  Error Truncate(int64_t size) override {
    if (size < 0 || size > int64_t(0xFFFFFFFF)) return dos_error::kDiskFull;
    return volume_.Truncate(file_, uint32_t(size));
  }
  Error Close() override { return 0; }  // every write is on the image already

 private:
  FatVolume& volume_;
  FatFile file_;
};

// One name of a listing. The offset is where the volume found the directory entry, so its
// attributes can be read later without a path lookup.
struct Listed {
  std::string name;
  bool folder;
  uint64_t offset;
};

using Relist = std::function<Error(std::vector<Listed>&)>;

// A listing for a search; it lists its folder again once the drive has
// made, removed or renamed names since.
class ImageListing : public Listing {
 public:
  ImageListing(FatVolume& volume, std::vector<Listed> entries, const uint64_t& changes,
               Relist relist)
      : volume_(volume), entries_(std::move(entries)), changes_(changes), seen_(changes),
        relist_(std::move(relist)) {}
  bool Changed() const override { return changes_ != seen_; }
  bool Refresh() override {
    if (changes_ == seen_) return false;
    seen_ = changes_;
    std::vector<Listed> fresh;
    if (relist_(fresh) != 0) return false;
    entries_ = std::move(fresh);
    return true;
  }
  size_t Count() const override { return entries_.size(); }
  std::string_view Name(size_t index) const override { return entries_[index].name; }
  bool IsFolder(size_t index) const override { return entries_[index].folder; }
  Error Attributes(size_t index, uint8_t& attr, int64_t& size) override {
    FatEntry e;
    Error err = volume_.StatAt(entries_[index].offset, entries_[index].name, e);
    if (err) return err;
    attr = e.attr;
    size = (e.attr & kAttrDirectory) ? 0 : e.size;
    return 0;
  }

 private:
  FatVolume& volume_;
  std::vector<Listed> entries_;
  const uint64_t& changes_;
  uint64_t seen_;
  Relist relist_;
};

class ImageDrive : public Drive {
 public:
  ImageDrive(int fd, const DriveConfig& config, fatfs::FatVolumeOptions options,
             std::shared_ptr<fatfs::BlockCache> cache)
      : fd_(fd), where_(config.image.string()), partition_(config.partition),
        letter_(config.letter), cache_(std::move(cache)), volume_(std::move(options)) {}
  ~ImageDrive() override {
    if (fd_ >= 0) close(fd_);
  }

  // Ready as long as a medium is in: an image whose boot sector is no FAT
  // boot sector answers 157 where it is read, so that a run still gets to
  // the boot-area guard (changing to a root reads nothing).
  Error Ready() override { return Drive::Ready(); }
  // The image may have been written from outside the drive: every volume
  // looks at its boot sector again and forgets its FAT cache.
  // An image read through a cache writes back what it gathered and forgets
  // the rest (a write-back that fails leaves the cache failed, for the next
  // Flush to report).
  void MediumChanged() override {
    std::string ignored;
    if (cache_) cache_->Drop(ignored);
    fatfs::NoteImageWritten();
  }
  bool Flush(std::string& error) override {
    if (!cache_ || cache_->Flush(error)) return true;
    error = "drive " + std::string(1, letter_) + ": cannot write " + where_ + ": " + error;
    return false;
  }

  Error FindFolder(Parts folder, std::vector<std::string>& names) override {
    names.clear();
    std::string path;
    for (const std::string& part : folder) {
      path += '\\';
      path += part;
      FatEntry e;
      Error err = volume_.Stat(path, e);
      if (err == dos_error::kFileNotFound) return dos_error::kPathNotFound;
      if (err) return err;
      if (!(e.attr & kAttrDirectory)) return dos_error::kPathNotFound;
      names.push_back(e.name);
    }
    return 0;
  }
  Error Find(Parts path, EntryInfo& info) override {
    FatEntry e;
    Error err = volume_.Stat(Join(path), e);
    if (err) return err;
    info.name = path.empty() ? "" : e.name;
    info.attr = e.attr;
    info.size = (e.attr & kAttrDirectory) ? 0 : e.size;
    return 0;
  }
  Error List(Parts folder, std::unique_ptr<Listing>& listing) override {
    std::vector<Listed> entries;
    const std::string path = Join(folder);
    Error err = ListSorted(path, entries);
    if (err) return err;
    listing = std::make_unique<ImageListing>(
        volume_, std::move(entries), changes_,
        [this, path](std::vector<Listed>& fresh) { return ListSorted(path, fresh); });
    return 0;
  }
  Error Open(Parts path, OpenMode mode, std::unique_ptr<OpenFile>& file) override {
    FatFile f;
    Error err = volume_.Open(Join(path), mode == OpenMode::ReadWrite, f);
    if (err) return err;
    file = std::make_unique<ImageFile>(volume_, f);
    return 0;
  }
  Error Create(Parts path, std::unique_ptr<OpenFile>& file) override {
    FatFile f;
    Error err = Counted(volume_.Create(Join(path), 0, f));
    if (err) return err;
    file = std::make_unique<ImageFile>(volume_, f);
    return 0;
  }
  Error Erase(Parts path) override { return Counted(volume_.Erase(Join(path))); }
  Error Rename(Parts from, Parts to) override {
    return Counted(volume_.Rename(Join(from), Join(to)));
  }
  Error GetAttributes(Parts path, uint8_t& attr) override {
    FatEntry e;
    Error err = volume_.Stat(Join(path), e);
    attr = e.attr;
    return err;
  }
  Error SetAttributes(Parts path, uint8_t attr) override {
    FatEntry e;
    Error err = volume_.Stat(Join(path), e);
    if (err) return err;
    const uint8_t kept = e.attr & (kAttrDirectory | kAttrVolume);
    return volume_.SetAttr(Join(path), uint8_t(kept | (attr & 0x27)));
  }
  Error MakeFolder(Parts path) override { return Counted(volume_.MakeDir(Join(path))); }
  Error RemoveFolder(Parts path) override { return Counted(volume_.RemoveDir(Join(path))); }
  Error FreeSpace(int64_t& bytes) override {
    uint64_t free_bytes = 0, total;
    uint32_t cluster;
    Error err = volume_.FreeSpace(free_bytes, total, cluster);
    bytes = int64_t(free_bytes);
    return err;
  }
  std::string Where(Parts path) const override {
    return where_ + (partition_ ? " partition " + std::to_string(partition_) : "") + " " +
           Join(path);
  }

 private:
  // The folder's entries but . and .., in ascending order of their names.
  Error ListSorted(const std::string& path, std::vector<Listed>& entries) {
    entries.clear();
    Error err = volume_.ListDir(path, [&](const FatEntry& e) {
      if (e.name != "." && e.name != "..")
        entries.push_back({e.name, (e.attr & kAttrDirectory) != 0, e.offset});
      return true;
    });
    // The volume's own order is not by name. After an error the entries may be incomplete, and
    // both callers drop them.
    std::sort(entries.begin(), entries.end(),
              [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return err;
  }
  // Wraps each operation that can change names; only a success moves the counter and so makes open
  // listings list again.
  Error Counted(Error err) {
    if (err == 0) ++changes_;
    return err;
  }

  int fd_;
  uint64_t changes_ = 0;  // names made, removed or renamed so far
  std::string where_;
  int partition_;
  char letter_;
  std::shared_ptr<fatfs::BlockCache> cache_;
  FatVolume volume_;
};

// A drive in an image of an emulator's format, through qemu-nbd and the
// block cache it shares with the BIOS when the disk image is the same.
std::unique_ptr<Drive> MakeQemuImageDrive(const DriveConfig& config, std::string& error) {
  bool writable = true;
  std::shared_ptr<fatfs::BlockCache> cache =
      OpenQemuImage(config.image, config.format, writable, error);
  if (!cache) {
    error = "drive " + std::string(1, config.letter) + ": image " + error;
    return nullptr;
  }
  fatfs::FatVolumeOptions o;
  o.medium = cache;
  o.partition = config.partition;
  o.image_bytes = cache->Size();
  o.write_protected = !writable;
  o.clock = MachineStamp;
  auto drive = std::make_unique<ImageDrive>(-1, config, std::move(o), cache);
  drive->SetWriteProtected(config.write_protected);
  drive->SetInserted(config.inserted);
  return drive;
}

}  // namespace

std::unique_ptr<Drive> MakeImageDrive(const DriveConfig& config, std::string& error) {
  // A drive without its medium may lack the image (see below).
  std::error_code ec;
  if (IsQemuFormat(config.format) && (config.inserted || std::filesystem::exists(config.image, ec)))
    return MakeQemuImageDrive(config, error);
  // Opened without blocking and refused unless a regular file or a block
  // device, inserted or not: a FIFO in its place must not stall the run
  // while it holds the machine's lock.
  bool writable = true;
  std::string why;
  int fd = OpenImageFile(config.image, writable, why);
  if (fd < 0) {
    struct stat st;
    // Missing, or a file this user cannot open: no medium yet.
    const bool no_file = stat(config.image.c_str(), &st) != 0 ||
                        S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
    if (config.inserted || !no_file) {
      error = "drive " + std::string(1, config.letter) + ": " + why;
      return nullptr;
    }
  }
  // A drive without its medium may lack the image: inserted later, it
  // reads as a medium without a file system.
  if (fd >= 0 && !LockImageFile(fd, writable, config.image, error)) {
    error = "drive " + std::string(1, config.letter) + ": " + error;
    close(fd);
    return nullptr;
  }
  DiskImageLayout layout;
  if (fd >= 0 && !ReadDiskImageLayout(fd, layout)) {
    error = "drive " + std::string(1, config.letter) + ": cannot read " +
            config.image.string() + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  if (fd >= 0)
    NoteIgnoredFooter("drive " + std::string(1, config.letter) + ":", config.image.string(),
                      layout);
  fatfs::FatVolumeOptions o;
  o.fd = fd;
  o.partition = config.partition;
  o.image_bytes = layout.raw_bytes;
  // A host file that cannot be written is a write-protected medium.
  o.write_protected = !writable;
  o.clock = MachineStamp;
  o.host_failure = [letter = config.letter, image = config.image](bool writing, int err) {
    const std::string what = writing ? "cannot write: " : "cannot read: ";
    NoteDeviceFailure(std::string("drive ") + letter + ":", image.string(),
                      err == 0 ? what + WriteRefusedReason(image) +
                                     " (the PC saw a write-protected disk)"
                               : what + std::strerror(err));
  };
  auto drive = std::make_unique<ImageDrive>(fd, config, std::move(o), nullptr);
  drive->SetWriteProtected(config.write_protected);
  drive->SetInserted(config.inserted);
  return drive;
}

}  // namespace dos
