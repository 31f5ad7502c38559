// The PC BIOS of the emulated machine: the disk service of drive 0x80 over
// the disk image, the CMOS ports over the CMOS image, video mode, mouse,
// warm-start word, restart and halt.
#include "platform/bios/bios.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/bios/bios_start.h"
#include "platform/bios/block_cache.h"
#include "platform/bios/disk_image.h"
#include "platform/bios/full_io.h"
#include "platform/bios/geometry.h"
#include "platform/machine_config.h"
#include "platform/pc.h"
#include "platform/run/clock.h"
#include "platform/run/end.h"
#include "platform/run/events.h"
#include "platform/run/repair_hint.h"

namespace {

constexpr int kSectorBytes = 512;
constexpr int kCmosRegisters = 64;
constexpr uint8_t kInvalidFunction = 0x01;

struct RunningBios {
  MachineConfig config;
  MachineState loaded;  // the state as the run found it
  int disk_fd = -1;
  bool disk_writable = false;
  bool disk_vhd = false;  // a VHD footer ends the image: never addressed
  // An image in an emulator's format: read and written through QEMU's
  // block layer, in the cache the drives in the same image share.
  std::shared_ptr<fatfs::BlockCache> disk_cache;
  int cmos_fd = -1;
  bool cmos_writable = false;
  uint8_t cmos[kCmosRegisters] = {};
  uint8_t cmos_index = 0;
  uint16_t warm_start = 0;
  int kept_heads = 0, kept_sectors = 0;  // the geometry state.toml keeps
  std::optional<int64_t> clock_baseline;  // ClockChangesMs() when noted
};

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The image files this process has locked, so that a second descriptor on
// one of them (an image drive on the disk image) does not meet its own lock.
struct HeldLock {
  int fd;
  dev_t dev;
  ino_t ino;
};

// An image file opened by the machine's check, until StartBios takes it.
struct CheckedImage {
  std::filesystem::path path;
  int fd = -1;
  bool writable = false;
  bool layout_read = false;
  DiskImageLayout layout;
};

// Closes the checked images, or only those of path.
void CloseCheckedImages(std::vector<CheckedImage>& images,
                        const std::filesystem::path* path = nullptr) {
  std::erase_if(images, [&](CheckedImage& image) {
    if (path && image.path != *path) return false;
    CloseFd(image.fd);
    return true;
  });
}

}  // namespace

// The BIOS of the PC: the machine it runs once started, the image locks
// held, and the images the machine's check left open for the start.
struct BiosState {
  std::optional<RunningBios> running;
  std::vector<HeldLock> held_locks;
  std::vector<CheckedImage> checked;

  BiosState() = default;
  BiosState(const BiosState&) = delete;
  BiosState& operator=(const BiosState&) = delete;
  ~BiosState() {
    CloseCheckedImages(checked);
    if (!running) return;
    CloseFd(running->disk_fd);
    CloseFd(running->cmos_fd);
  }
};

namespace {

// The checked image of path, taken out of the kept ones; fd -1 when there
// is none.
CheckedImage TakeCheckedImage(const std::filesystem::path& path) {
  std::vector<CheckedImage>& checked = PartOf(&Pc::bios).checked;
  for (auto it = checked.begin(); it != checked.end(); ++it) {
    if (it->path != path) continue;
    CheckedImage image = std::move(*it);
    checked.erase(it);
    return image;
  }
  return {};
}

// Opens an image for the start, unless the machine's check left it open.
int OpenImageForStart(CheckedImage& kept, const std::filesystem::path& path,
                      bool& writable, std::string& error) {
  if (kept.fd < 0) return OpenImageFile(path, writable, error);
  writable = kept.writable;
  return std::exchange(kept.fd, -1);
}

std::optional<RunningBios>& Running() { return PartOf(&Pc::bios).running; }

// Errors that mean the image as a whole cannot be used, as against a
// failure of one transfer.
bool ImageUnusable(int err) {
  return err == EBADF || err == EACCES || err == EPERM || err == EROFS ||
         err == ENXIO || err == ENODEV || err == ENOENT || err == ESTALE;
}

uint8_t StatusOfHostError(int err) {
  return ImageUnusable(err) ? disk_status::kTimeout
                            : disk_status::kControllerFailure;
}

// A transfer that failed for a host reason: the PC gets its status, and
// the end of the run says why.
uint8_t HostFailure(const char* what, int err) {
  std::optional<RunningBios>& bios = Running();
  NoteDeviceFailure("hard disk 0x80", bios->config.disk_image.string(),
                    std::string(what) + ": " + std::strerror(err));
  return StatusOfHostError(err);
}

// The same through the cache of an image in an emulator's format: the
// drives' gathered writes and this one reach the image, flushed, before
// the status is returned.
uint8_t TransferCachedSectors(bool is_write, int64_t lba, int count, uint8_t* buffer) {
  std::optional<RunningBios>& bios = Running();
  fatfs::BlockCache& cache = *bios->disk_cache;
  const uint64_t offset = uint64_t(lba) * kSectorBytes;
  const size_t bytes = size_t(count) * kSectorBytes;
  if (offset + bytes > cache.Size()) return disk_status::kSectorNotFound;
  const std::string device = "hard disk 0x80", path = bios->config.disk_image.string();
  if (!is_write) {
    if (cache.Read(offset, buffer, bytes) == 0) return disk_status::kOk;
    NoteDeviceFailure(device, path, "cannot read: qemu-nbd failed to read the image");
    return disk_status::kControllerFailure;
  }
  if (bios->config.disk_write_protected || !bios->disk_writable)
    return disk_status::kWriteProtected;
  std::string error;
  const bool written = cache.Write(offset, buffer, bytes, fatfs::WriteKind::kBios) == 0 &&
                       cache.Flush(error);
  fatfs::NoteImageWritten();
  if (written) return disk_status::kOk;
  NoteDeviceFailure(device, path, "cannot write: " + (error.empty() ? cache.FailureReason() : error));
  return disk_status::kControllerFailure;
}

// Reads or writes count sectors at the LBA; returns the status byte.
uint8_t TransferSectors(bool is_write, int64_t lba, int count, uint8_t* buffer) {
  std::optional<RunningBios>& bios = Running();
  if (bios->disk_cache) return TransferCachedSectors(is_write, lba, count, buffer);
  const int fd = bios->disk_fd;
  // The size is taken on every call: lseek works for files and devices.
  off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) return HostFailure(is_write ? "cannot write" : "cannot read", errno);
  if (bios->disk_vhd) size = size >= 512 ? size - 512 : 0;
  const int64_t offset = lba * kSectorBytes;
  const size_t bytes = size_t(count) * kSectorBytes;
  if (offset + int64_t(bytes) > size) return disk_status::kSectorNotFound;
  if (is_write) {
    if (bios->config.disk_write_protected) return disk_status::kWriteProtected;
    // A host file that cannot be written acts as a write-protected medium;
    // unlike the setting, that is a host reason worth naming.
    if (!bios->disk_writable) {
      NoteDeviceFailure("hard disk 0x80", bios->config.disk_image.string(),
                        "cannot write: " + WriteRefusedReason(bios->config.disk_image) +
                            " (the PC saw a write-protected disk)");
      return disk_status::kWriteProtected;
    }
    const bool written = PwriteAll(fd, buffer, bytes, offset) && fdatasync(fd) == 0;
    const int err = errno;
    // Drives in the image see the sectors at their next operation.
    fatfs::NoteImageWritten();
    if (!written) return HostFailure("cannot write", err);
    return disk_status::kOk;
  }
  if (!PreadAll(fd, buffer, bytes, offset)) {
    if (errno != 0) return HostFailure("cannot read", errno);
    return disk_status::kSectorNotFound;  // the image shrank
  }
  return disk_status::kOk;
}

// The geometry that machine.toml, a VHD footer and state.toml leave open:
// read off the partition table, as an emulator's BIOS takes it, and kept
// in state.toml from this first run on, so that a table changed later (by
// a virus, say) does not move the sectors the guard reads. A disk without
// a table gets 16/63 for this run only.
void TakeGeometryFromTable(RunningBios& b) {
  uint8_t mbr[kSectorBytes] = {};
  ssize_t n;
  if (b.disk_cache) {
    n = b.disk_cache->Size() >= kSectorBytes && b.disk_cache->Read(0, mbr, sizeof mbr) == 0
            ? kSectorBytes
            : -1;
  } else {
    do {
      n = pread(b.disk_fd, mbr, sizeof mbr, 0);
    } while (n < 0 && errno == EINTR);
  }
  DiskGeometry g;
  const GeometryGuess guess =
      n == kSectorBytes ? GuessGeometry(mbr, g) : GeometryGuess::kNoTable;
  b.config.heads = g.heads;
  b.config.sectors = g.sectors;
  if (guess != GeometryGuess::kNoTable) {
    b.kept_heads = g.heads;
    b.kept_sectors = g.sectors;
  }
}

bool WriteCmosByte(int reg, uint8_t value) {
  std::optional<RunningBios>& bios = Running();
  return bios->cmos_writable && PwriteAll(bios->cmos_fd, &value, 1, reg) &&
         fdatasync(bios->cmos_fd) == 0;
}

}  // namespace


int OpenImageFile(const std::filesystem::path& path, bool& writable,
                  std::string& error) {
  writable = true;
  // Non-blocking, so that a FIFO put in the image's place cannot stall the
  // open; the type is checked before anything is read.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM ||
                 errno == EISDIR || errno == ENXIO)) {
    writable = false;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) {
    error = "cannot open " + path.string() + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    close(fd);
    error = "cannot open " + path.string() +
            ": not a regular file or block device";
    return -1;
  }
  // A regular file never blocks, whatever its flags.
  if (!S_ISREG(st.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void KeepCheckedImage(const std::filesystem::path& path, int fd, bool writable,
                      const DiskImageLayout* layout) {
  CheckedImage image;
  image.path = path;
  image.fd = fd;
  image.writable = writable;
  if (layout) {
    image.layout_read = true;
    image.layout = *layout;
  }
  // A second check of the same file leaves only its own open.
  std::vector<CheckedImage>& checked = PartOf(&Pc::bios).checked;
  CloseCheckedImages(checked, &path);
  checked.push_back(std::move(image));
}

bool LockImageFile(int fd, bool writable, const std::filesystem::path& path,
                   std::string& error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = "cannot lock " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  std::vector<HeldLock>& held_locks = PartOf(&Pc::bios).held_locks;
  std::erase_if(held_locks, [](const HeldLock& h) {
    struct stat now;
    return fstat(h.fd, &now) != 0;
  });
  for (const HeldLock& h : held_locks) {
    struct stat now;
    if (fstat(h.fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
        h.dev == st.st_dev && h.ino == st.st_ino)
      return true;
  }
  struct flock lock {};
  lock.l_type = writable ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      error = path.string() + " is in use by another program";
      return false;
    }
    // A file system without locks (some network mounts) is used unlocked.
    if (errno != ENOLCK && errno != EINVAL && errno != EOPNOTSUPP) {
      error = "cannot lock " + path.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  held_locks.push_back({fd, st.st_dev, st.st_ino});
  return true;
}

namespace {
// Opens and locks the disk and CMOS images of b's machine, and reads the
// CMOS; false with a message, the images closed.
bool StartBiosImages(RunningBios& b, CheckedImage& disk, CheckedImage& cmos,
                     std::string& error);
}  // namespace

bool StartBios(const MachineConfig& config, MachineState& state,
               std::string& error) {
  std::optional<RunningBios>& bios = Running();
  if (bios) {
    CloseFd(bios->disk_fd);
    CloseFd(bios->cmos_fd);
  }
  bios.reset();
  RunningBios b;
  b.config = config;
  b.loaded = state;
  b.warm_start = state.warm_start;
  b.kept_heads = state.heads;
  b.kept_sectors = state.sectors;
  // The disk and CMOS images as the machine's check opened them, if it
  // did; any other image it left open is not needed.
  CheckedImage disk = TakeCheckedImage(config.disk_image);
  CheckedImage cmos = TakeCheckedImage(config.cmos_image);
  CloseCheckedImages(PartOf(&Pc::bios).checked);
  const bool started = StartBiosImages(b, disk, cmos, error);
  CloseFd(disk.fd);
  CloseFd(cmos.fd);
  if (!started) return false;
  bios = std::move(b);
  return true;
}

namespace {

bool StartBiosImages(RunningBios& b, CheckedImage& disk, CheckedImage& cmos,
                     std::string& error) {
  const MachineConfig& config = b.config;
  if (IsQemuFormat(config.disk_format)) {
    b.disk_cache = OpenQemuImage(config.disk_image, config.disk_format, b.disk_writable, error);
    if (!b.disk_cache) {
      error = "disk image " + error;
      return false;
    }
  } else {
    b.disk_fd = OpenImageForStart(disk, config.disk_image, b.disk_writable, error);
    if (b.disk_fd < 0) {
      error = "disk image: " + error;
      return false;
    }
    if (!LockImageFile(b.disk_fd, b.disk_writable, config.disk_image, error)) {
      CloseFd(b.disk_fd);
      error = "disk image: " + error;
      return false;
    }
    DiskImageLayout layout;
    if (disk.layout_read)
      b.disk_vhd = disk.layout.vhd;
    else if (ReadDiskImageLayout(b.disk_fd, layout))
      b.disk_vhd = layout.vhd;
  }
  if (b.config.heads == 0) TakeGeometryFromTable(b);
  b.cmos_fd = OpenImageForStart(cmos, config.cmos_image, b.cmos_writable, error);
  if (b.cmos_fd >= 0 &&
      !LockImageFile(b.cmos_fd, b.cmos_writable, config.cmos_image, error))
    CloseFd(b.cmos_fd);
  if (b.cmos_fd < 0) {
    CloseFd(b.disk_fd);
    error = "CMOS image: " + error;
    return false;
  }
  ssize_t n = pread(b.cmos_fd, b.cmos, kCmosRegisters, 0);
  if (n != kCmosRegisters) {
    error = "CMOS image " + config.cmos_image.string() +
            (n < 0 ? std::string(": ") + std::strerror(errno)
                   : " is shorter than 64 bytes");
    CloseFd(b.disk_fd);
    CloseFd(b.cmos_fd);
    return false;
  }
  return true;
}

}  // namespace

const MachineConfig* RunningMachine() {
  std::optional<RunningBios>& bios = Running();
  return bios ? &bios->config : nullptr; }

uint16_t WarmStartWord() {
  std::optional<RunningBios>& bios = Running();
  return bios ? bios->warm_start : 0; }

void NoteClockBaseline() {
  std::optional<RunningBios>& bios = Running();
  if (bios) bios->clock_baseline = ClockChangesMs();
}

std::optional<MachineState> StateToSave() {
  std::optional<RunningBios>& bios = Running();
  if (!bios) return std::nullopt;
  MachineState now = bios->loaded;
  // Without a noted baseline the clock's offset is taken as it stands.
  now.clock_offset_ms =
      bios->clock_baseline
          ? bios->loaded.clock_offset_ms + (ClockChangesMs() - *bios->clock_baseline)
          : ClockOffsetMs();
  now.warm_start = bios->warm_start;
  now.heads = bios->kept_heads;
  now.sectors = bios->kept_sectors;
  if (now.clock_offset_ms == bios->loaded.clock_offset_ms &&
      now.warm_start == bios->loaded.warm_start && now.heads == bios->loaded.heads &&
      now.sectors == bios->loaded.sectors)
    return std::nullopt;
  return now;
}

void NoteStateSaved(const MachineState& saved) {
  std::optional<RunningBios>& bios = Running();
  if (!bios) return;
  // Saved once: a second end (tests) does not write it again.
  bios->loaded = saved;
  if (bios->clock_baseline) bios->clock_baseline = ClockChangesMs();
}

uint8_t BiosDiskService(uint8_t function, uint8_t count, uint8_t cylinder_low,
                        uint8_t sector_field, uint8_t head, uint8_t drive,
                        uint8_t* buffer) {
  std::optional<RunningBios>& bios = Running();
  const int cylinder = cylinder_low | ((sector_field & 0xC0) << 2);
  const int sector = sector_field & 0x3F;
  uint8_t status;
  const bool transfer = function == kReadSectors || function == kWriteSectors;
  if (!transfer || drive != kFirstHardDisk || count == 0 ||
      buffer == nullptr) {
    status = kInvalidFunction;
  } else if (!bios || (bios->disk_fd < 0 && !bios->disk_cache)) {
    status = disk_status::kTimeout;
  } else if (sector == 0 || sector > bios->config.sectors ||
             head >= bios->config.heads) {
    status = disk_status::kSectorNotFound;
  } else {
    const int64_t lba =
        (int64_t{cylinder} * bios->config.heads + head) * bios->config.sectors +
        sector - 1;
    status = TransferSectors(function == kWriteSectors, lba, count, buffer);
  }
  if (transfer)
    EmitEvent(function == kReadSectors ? "disk_read" : "disk_write",
              {{"cylinder", cylinder},
               {"head", head},
               {"sector", sector},
               {"status", status}});
  return status;
}

void PortOut(uint16_t port, uint8_t value) {
  std::optional<RunningBios>& bios = Running();
  if (!bios) return;
  if (port == kCmosIndexPort) {
    // Bit 7 is the NMI mask of the clock chip, not part of the register.
    bios->cmos_index = value & 0x7F;
  } else if (port == kCmosDataPort) {
    const int reg = bios->cmos_index;
    // Registers past the 64 of the image are not kept: writes to them are
    // ignored and the image's further bytes stay as they are.
    if (reg >= kCmosRegisters) return;
    bios->cmos[reg] = value;
    EmitEvent("cmos_write", {{"register", reg}, {"value", value}});
    // A register that did not reach the image is a host failure now: the
    // program must not go on as if the CMOS held the value.
    if (!WriteCmosByte(reg, value)) {
      const int err = bios->cmos_writable ? errno : EROFS;
      WriteHostLine("cannot write the CMOS image " +
                    bios->config.cmos_image.string() + ": " + std::strerror(err));
      EndProgram(64);
    }
  }
}

uint8_t PortIn(uint16_t port) {
  std::optional<RunningBios>& bios = Running();
  if (bios && port == kCmosDataPort)
    return bios->cmos_index < kCmosRegisters ? bios->cmos[bios->cmos_index]
                                             : 0xFF;
  return 0xFF;
}

uint8_t BiosVideoMode() { return 3; }

void MouseReset() {}

void SetWarmStartWord(uint16_t value) {
  std::optional<RunningBios>& bios = Running();
  if (bios) bios->warm_start = value;
}

void BiosRestart() {
  EmitEvent("restart", {{"warm_start", WarmStartWord()}});
  EndProgram(67);
}

void NoteHaltAhead() { SetClosingHostLine(RepairHint(RepairCommand())); }

void HaltMachine() {
  EmitEvent("halt");
  // The machine halts only after an alarm: the run ends with how to repair
  // on this host.
  NoteHaltAhead();
  EndProgramHalted();
}
