// The machine folder: machine.toml and state.toml read and written, the
// demo machine made, the restore password's hash stored.
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include "platform/machine/toml.h"
#include <vector>

#include "platform/bios/disk_image.h"
#include "platform/bios/full_io.h"
#include "platform/host.h"
#include "platform/machine_internal.h"

namespace fs = std::filesystem;

namespace {

constexpr char kMachineFile[] = "machine.toml";
constexpr char kFormatNames[] = "raw, vhd-fixed, qcow2, vdi, vmdk, vhdx or vpc";
constexpr char kStateFile[] = "state.toml";

bool ReadWholeFile(const fs::path& path, std::string& bytes,
                   std::string& error) {
  std::string why;
  if (ReadBoundedFile(path, kMaxMachineTomlBytes, true, bytes, why)) return true;
  error = "cannot read " + path.string() + ": " + why;
  return false;
}

bool ParseToml(const fs::path& path, const std::string& text, toml::table& out,
               std::string& error) {
  try {
    out = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    // The parser may quote the control character it met: the message
    // stays one line.
    std::string description(e.description());
    for (char& c : description)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    error = path.string() + ":" + std::to_string(e.source().begin.line) + ":" +
            std::to_string(e.source().begin.column) + ": " + description;
    return false;
  }
  return true;
}

// Sets error to a complaint about machine.toml; false, for the caller to
// return.
bool Refuse(std::string& error, const std::string& text) {
  error = std::string(kMachineFile) + ": " + text;
  return false;
}

// Reading one table of machine.toml: typed keys with defaults, and no key
// that the machine does not know (a misspelt key is not silently dropped).
struct TableReader {
  const toml::table* table;
  std::string where;  // "[disk]" and the like
  std::string& error;

  bool OnlyKeys(std::initializer_list<std::string_view> known) {
    if (!table) return true;
    for (const auto& entry : *table) {
      const toml::key& key = entry.first;
      if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
        return Refuse(error, std::string("unknown key '") +
                             std::string(key.str()) + "' in " + where);
      }
    }
    return true;
  }

  bool String(std::string_view key, std::string& value) {
    const toml::node* node = table ? table->get(key) : nullptr;
    if (!node) return true;
    if (auto s = node->value<std::string>(); s && node->is_string()) {
      // A NUL would cut the text wherever it is passed on as a C string.
      if (s->find('\0') != std::string::npos) {
        return Refuse(error, where + " " +
                             std::string(key) + " holds a NUL character");
      }
      value = *s;
      return true;
    }
    return Refuse(error, where + " " + std::string(key) +
                         " must be a string");
  }

  bool Bool(std::string_view key, bool& value) {
    const toml::node* node = table ? table->get(key) : nullptr;
    if (!node) return true;
    if (node->is_boolean()) {
      value = *node->value<bool>();
      return true;
    }
    return Refuse(error, where + " " + std::string(key) +
                         " must be true or false");
  }

  bool Int(std::string_view key, int& value, int low, int high) {
    const toml::node* node = table ? table->get(key) : nullptr;
    if (!node) return true;
    if (node->is_integer()) {
      int64_t v = *node->value<int64_t>();
      if (v >= low && v <= high) {
        value = static_cast<int>(v);
        return true;
      }
    }
    return Refuse(error, where + " " + std::string(key) +
                         " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
  }
};

// A table of the document, or nullptr when it is missing. False when the
// key is there but not a table.
bool SubTable(const toml::table& parent, std::string_view key,
              const std::string& where, const toml::table*& out,
              std::string& error) {
  out = nullptr;
  const toml::node* node = parent.get(key);
  if (!node) return true;
  out = node->as_table();
  if (out) return true;
  return Refuse(error, where + " must be a table");
}

bool ReadDrives(const toml::table* drives, const fs::path& dir,
                MachineConfig& config, std::string& error) {
  config.drives.clear();
  if (!drives) {
    // Without a [drives] table the machine has the drives of the demo.
    config.drives['C'] = DriveConfig{'C', dir / "c", true, false};
    config.drives['A'] = DriveConfig{'A', dir / "a", true, false};
    return true;
  }
  for (const auto& [key, node] : *drives) {
    const std::string name(key.str());
    char letter = name.size() == 1 ? name[0] : 0;
    if (letter >= 'a' && letter <= 'z') letter = letter - 'a' + 'A';
    if (letter < 'A' || letter > 'Z') {
      return Refuse(error, std::string("unknown drive letter '") + name +
                           "' in [drives." + name + "]");
    }
    if (config.drives.count(letter)) {
      return Refuse(error, std::string("drive ") + letter +
                           ": is configured twice");
    }
    const std::string where = "[drives." + name + "]";
    const toml::table* t = node.as_table();
    if (!t) {
      return Refuse(error, where + " must be a table");
    }
    TableReader r{t, where, error};
    DriveConfig d;
    d.letter = letter;
    // The folder defaults to the letter in lower case, as c and a.
    std::string path(1, static_cast<char>(letter - 'A' + 'a'));
    std::string image;
    if (!r.OnlyKeys({"path", "image", "format", "partition", "inserted", "write_protected"}) ||
        !r.String("path", path) || !r.String("image", image) ||
        !r.String("format", d.format) ||
        !r.Int("partition", d.partition, 0, 4) || !r.Bool("inserted", d.inserted) ||
        !r.Bool("write_protected", d.write_protected))
      return false;
    if (t->get("image")) {
      // A drive in an image: a FAT file system, the whole image's or one
      // primary partition's.
      if (t->get("path")) {
        return Refuse(error, where +
                             " has both path and image (a drive is one or the other)");
      }
      if (image.empty()) {
        return Refuse(error, where + " image is empty");
      }
      d.image = (dir / image).lexically_normal();
      if (t->get("format") && !IsImageFormat(d.format))
        return Refuse(error, where + " format must be " + kFormatNames);
      config.drives[letter] = d;
      continue;
    }
    if (t->get("partition")) {
      return Refuse(error, where +
                           " partition needs image (a folder drive has no partitions)");
    }
    if (t->get("format")) {
      return Refuse(error, where + " format needs image (a folder drive has no format)");
    }
    if (path.empty()) {
      return Refuse(error, where + " path is empty");
    }
    d.host_path = (dir / path).lexically_normal();
    config.drives[letter] = d;
  }
  return true;
}

bool ReadEnv(const toml::table* env, MachineConfig& config,
             std::string& error) {
  config.env.clear();
  if (!env) {
    config.env.emplace_back("COMSPEC", "C:\\COMMAND.COM");
    return true;
  }
  // toml++ keeps keys sorted; the environment keeps the order of the file.
  struct Entry {
    toml::source_position pos;
    std::string name, value;
  };
  std::vector<Entry> entries;
  for (const auto& [key, node] : *env) {
    const std::string name(key.str());
    if (name.empty() || name.find('=') != std::string::npos) {
      return Refuse(error, std::string("[env] has a bad variable name '") +
                           name + "'");
    }
    if (!node.is_string()) {
      return Refuse(error, std::string("[env] ") + name +
                           " must be a string");
    }
    if (name.find('\0') != std::string::npos ||
        node.value<std::string>()->find('\0') != std::string::npos) {
      return Refuse(error, std::string("[env] ") + name +
                           " holds a NUL character");
    }
    entries.push_back({key.source().begin, name, *node.value<std::string>()});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.pos.line != b.pos.line ? a.pos.line < b.pos.line
                                    : a.pos.column < b.pos.column;
  });
  for (Entry& e : entries) config.env.emplace_back(e.name, e.value);
  return true;
}

bool ReadState(const fs::path& dir, MachineState& state, std::string& error) {
  state = MachineState{};
  const fs::path path = dir / kStateFile;
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  std::string text;
  toml::table t;
  if (!ReadWholeFile(path, text, error) || !ParseToml(path, text, t, error))
    return false;
  if (const toml::node* n = t.get("clock_offset_ms")) {
    if (!n->is_integer()) {
      error = path.string() + ": clock_offset_ms must be a whole number";
      return false;
    }
    // The machine clock must stay within the years DOS knows.
    const int64_t offset = *n->value<int64_t>();
    const int64_t low = DaysFromCivil(1980, 1, 1) * 86400000;
    const int64_t high = DaysFromCivil(2100, 1, 1) * 86400000 - 1;
    const int64_t now = HostLocalNowMs();
    if (offset < low - now || offset > high - now) {
      error = path.string() + ": clock_offset_ms puts the machine clock "
              "outside the years 1980 to 2099";
      return false;
    }
    state.clock_offset_ms = offset;
  }
  if (const toml::node* n = t.get("warm_start")) {
    int64_t v = n->is_integer() ? *n->value<int64_t>() : -1;
    if (v < 0 || v > 0xFFFF) {
      error = path.string() + ": warm_start must be a whole number from 0 to "
              "65535";
      return false;
    }
    state.warm_start = static_cast<uint16_t>(v);
  }
  const toml::node* heads = t.get("heads");
  const toml::node* sectors = t.get("sectors");
  if (heads || sectors) {
    const int64_t h = heads && heads->is_integer() ? *heads->value<int64_t>() : 0;
    const int64_t s = sectors && sectors->is_integer() ? *sectors->value<int64_t>() : 0;
    if (h < 1 || h > 256 || s < 1 || s > 63) {
      error = path.string() + ": heads and sectors must be whole numbers from 1 to 256 "
              "and from 1 to 63, both of them";
      return false;
    }
    state.heads = static_cast<int>(h);
    state.sectors = static_cast<int>(s);
  }
  return true;
}

// An image without `format` is raw, never guessed: one whose first bytes
// carry an emulator format's signature is refused with the line to add.
// vhd-fixed needs its footer.
bool CheckImageFormat(const fs::path& path, const std::string& format,
                      const std::string& table, const std::string& what,
                      std::string& error) {
  if (IsQemuFormat(format) || format == "raw") return true;
  bool writable;
  int fd = OpenImageFile(path, writable, error);
  if (fd < 0) {
    error = what + ": " + error;
    return false;
  }
  const std::string seen = format.empty() ? SniffImageFormat(fd) : std::string();
  DiskImageLayout layout;
  const bool footer = format == "vhd-fixed" && ReadDiskImageLayout(fd, layout) &&
                      layout.vhd && layout.vhd_type == 2;
  close(fd);
  if (!seen.empty()) {
    error = what + " " + path.string() + " begins like a " + seen + " image: add format = \"" +
            seen + "\" to " + table + " (or format = \"raw\" if it is a raw disk)";
    return false;
  }
  if (format == "vhd-fixed" && !footer) {
    error = what + " " + path.string() + " has no fixed-size VHD footer (format = \"vhd-fixed\")";
    return false;
  }
  return true;
}

// The image can be opened, and the CMOS image holds 64 registers.
bool CheckImage(const fs::path& path, const char* what, off_t min_size,
                std::string& error) {
  bool writable;
  int fd = OpenImageFile(path, writable, error);
  if (fd < 0) {
    error = std::string(what) + ": " + error;
    return false;
  }
  const off_t size = lseek(fd, 0, SEEK_END);
  const int seek_errno = errno;
  close(fd);
  if (size < 0) {
    error = std::string(what) + " " + path.string() + ": its size cannot be found: " +
            std::strerror(seek_errno);
    return false;
  }
  if (size < min_size) {
    error = std::string(what) + " " + path.string() + " is shorter than " +
            std::to_string(min_size) + " bytes";
    return false;
  }
  return true;
}

// A fixed-size VHD as the disk image: its footer gives the geometry that
// machine.toml leaves unset. Other kinds of VHD hold no raw image.
bool ReadVhdGeometry(const toml::table* disk, MachineConfig& config,
                     std::string& error) {
  bool writable;
  int fd = OpenImageFile(config.disk_image, writable, error);
  if (fd < 0) return false;
  DiskImageLayout layout;
  const bool read = ReadDiskImageLayout(fd, layout);
  close(fd);
  if (read) NoteIgnoredFooter("disk image", config.disk_image.string(), layout);
  if (!read || !layout.vhd) return true;
  const std::string where = "disk image " + config.disk_image.string();
  if (layout.vhd_type != 2) {
    error = where + " is a VHD that is not of fixed size (only fixed-size VHDs hold a raw image)";
    return false;
  }
  if (disk && disk->get("heads")) return true;  // both set: they win
  config.heads = layout.heads;
  config.sectors = layout.sectors;
  if (config.heads < 1 || config.heads > 256 || config.sectors < 1 || config.sectors > 63) {
    error = where + ": the VHD footer's geometry (" + std::to_string(layout.heads) +
            " heads, " + std::to_string(layout.sectors) +
            " sectors) cannot be used: set heads and sectors in [disk]";
    return false;
  }
  return true;
}

// The cost of a hash, from its "$m=...,t=...,p=..." part, within the
// library's sensitive limits: a hash that asks for more would be computed
// for minutes at every password check.
bool HashCostBounded(const std::string& hash) {
  const bool id = hash.rfind("$argon2id$", 0) == 0;
  if (!id && hash.rfind("$argon2i$", 0) != 0) return false;
  const size_t at = hash.find("$m=");
  if (at == std::string::npos) return false;
  unsigned long long m = 0, t = 0, p = 0;
  int used = 0;
  if (std::sscanf(hash.c_str() + at, "$m=%llu,t=%llu,p=%llu$%n", &m, &t, &p, &used) != 3 ||
      used == 0)
    return false;
  const unsigned long long max_ops =
      id ? crypto_pwhash_argon2id_OPSLIMIT_SENSITIVE : crypto_pwhash_argon2i_OPSLIMIT_SENSITIVE;
  const unsigned long long max_kib =
      (id ? crypto_pwhash_argon2id_MEMLIMIT_SENSITIVE : crypto_pwhash_argon2i_MEMLIMIT_SENSITIVE) /
      1024;
  return m <= max_kib && t <= max_ops && p == 1;
}

bool ValidPasswordHash(const std::string& hash) {
  if (sodium_init() < 0) return false;
  return hash.rfind("$argon2", 0) == 0 && HashCostBounded(hash) &&
         crypto_pwhash_str_needs_rehash(hash.c_str(),
                                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != -1;
}

bool HashPassword(std::string_view password, std::string& hash,
                  std::string& error) {
  char out[crypto_pwhash_STRBYTES];
  if (sodium_init() < 0 ||
      crypto_pwhash_str(out, password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    error = "cannot compute the password hash (out of memory?)";
    return false;
  }
  hash = out;
  sodium_memzero(out, sizeof out);
  return true;
}

}  // namespace

bool WriteFileAtomically(const fs::path& path, const std::string& bytes,
                         std::string& error) {
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot write " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  // The new file keeps the mode of the one it replaces.
  struct stat st;
  mode_t mode;
  if (stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  int failure = 0;  // errno of the first failing step
  if (fchmod(fd, mode) != 0) failure = errno;
  for (size_t done = 0; !failure && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failure = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (!failure && fsync(fd) != 0) failure = errno;
  if (close(fd) != 0 && !failure) failure = errno;
  if (!failure && rename(name.data(), path.c_str()) != 0) failure = errno;
  if (failure) {
    unlink(name.data());
    error = "cannot write " + path.string() + ": " + std::strerror(failure);
    return false;
  }
  // The rename itself is made durable through the folder.
  int dir_fd = open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

bool LoadMachine(const fs::path& dir_in, MachineConfig& config,
                 MachineState& state, std::string& error) {
  std::error_code ec;
  const fs::path dir = fs::absolute(dir_in, ec).lexically_normal();
  config = MachineConfig{};
  config.dir = dir;
  const fs::path toml_path = dir / kMachineFile;
  if (!fs::is_directory(dir, ec)) {
    error = "no machine folder " + dir.string();
    return false;
  }
  if (!fs::exists(toml_path, ec)) {
    error = dir.string() + " is not a machine folder (it has no " +
            kMachineFile + ")";
    return false;
  }
  std::string text;
  toml::table doc;
  if (!ReadWholeFile(toml_path, text, error) ||
      !ParseToml(toml_path, text, doc, error))
    return false;

  const toml::table *disk, *cmos, *drives, *dos, *env, *security;
  if (!TableReader{&doc, "the top level", error}.OnlyKeys(
          {"disk", "cmos", "drives", "dos", "env", "security"}))
    return false;
  if (!SubTable(doc, "disk", "[disk]", disk, error) ||
      !SubTable(doc, "cmos", "[cmos]", cmos, error) ||
      !SubTable(doc, "drives", "[drives]", drives, error) ||
      !SubTable(doc, "dos", "[dos]", dos, error) ||
      !SubTable(doc, "env", "[env]", env, error) ||
      !SubTable(doc, "security", "[security]", security, error))
    return false;

  std::string disk_image = "disk.img", cmos_image = "cmos.bin";
  TableReader d{disk, "[disk]", error};
  if (!d.OnlyKeys({"image", "format", "heads", "sectors", "write_protected"}) ||
      !d.String("image", disk_image) || !d.String("format", config.disk_format) ||
      !d.Int("heads", config.heads, 1, 256) ||
      !d.Int("sectors", config.sectors, 1, 63) ||
      !d.Bool("write_protected", config.disk_write_protected))
    return false;
  if (disk && disk->get("format") && !IsImageFormat(config.disk_format)) {
    error = std::string(kMachineFile) + ": [disk] format must be " + kFormatNames;
    return false;
  }
  const bool geometry_set = disk && disk->get("heads");
  if (geometry_set != (disk && disk->get("sectors"))) {
    return Refuse(error, std::string("[disk] sets ") +
                             (geometry_set ? "heads without sectors" : "sectors without heads") +
                             ": set both, or neither to take the geometry from the disk");
  }
  // Neither: a fixed VHD's footer, else what state.toml keeps, else the
  // partition table at start.
  if (!geometry_set) config.heads = config.sectors = 0;
  TableReader c{cmos, "[cmos]", error};
  if (!c.OnlyKeys({"image"}) || !c.String("image", cmos_image)) return false;
  config.disk_image = (dir / disk_image).lexically_normal();
  config.cmos_image = (dir / cmos_image).lexically_normal();

  if (!ReadDrives(drives, dir, config, error)) return false;
  TableReader o{dos, "[dos]", error};
  if (!o.OnlyKeys({"cwd"}) || !o.String("cwd", config.cwd)) return false;
  if (!ReadEnv(env, config, error)) return false;
  TableReader s{security, "[security]", error};
  if (!s.OnlyKeys({"restore_password"}) ||
      !s.String("restore_password", config.password_hash))
    return false;
  if (security && security->get("restore_password") &&
      config.password_hash.rfind("$argon2", 0) == 0 &&
      !HashCostBounded(config.password_hash)) {
    error = std::string(kMachineFile) +
            ": [security] restore_password asks for more work than a password "
            "check may take (set it with kvardelo --set-password)";
    return false;
  }
  if (security && security->get("restore_password") &&
      !ValidPasswordHash(config.password_hash)) {
    error = std::string(kMachineFile) +
            ": [security] restore_password is not a password hash (set it "
            "with kvardelo --set-password)";
    return false;
  }

  if (!CheckImage(config.disk_image, "disk image", 0, error) ||
      !CheckImage(config.cmos_image, "CMOS image", 64, error) ||
      !CheckImageFormat(config.disk_image, config.disk_format, "[disk]", "disk image", error) ||
      (!IsQemuFormat(config.disk_format) && !ReadVhdGeometry(disk, config, error)))
    return false;
  if (!ReadState(dir, state, error)) return false;
  if (config.heads == 0 && state.heads > 0) {
    config.heads = state.heads;
    config.sectors = state.sectors;
  }
  // A drive with a medium needs its folder; the machine creates none on
  // its own. A drive without one (inserted = false) may lack it.
  for (const auto& [letter, drive] : config.drives) {
    if (!drive.image.empty()) {
      const std::string what = std::string("drive ") + letter + ": image";
      if (drive.inserted &&
          (!CheckImage(drive.image, what.c_str(), 0, error) ||
           !CheckImageFormat(drive.image, drive.format, std::string("[drives.") + letter + "]",
                             what, error)))
        return false;
      continue;
    }
    if (drive.inserted && !fs::is_directory(drive.host_path, ec)) {
      error = std::string("drive ") + letter + ": folder " +
              drive.host_path.string() + " does not exist";
      return false;
    }
  }
  return true;
}

bool WriteMachineState(const MachineConfig& config, const MachineState& state,
                       std::string& error) {
  const std::string text =
      "# What the machine remembers between runs, kept by kvardelo.\n"
      "clock_offset_ms = " + std::to_string(state.clock_offset_ms) + "\n" +
      "warm_start = " + std::to_string(state.warm_start) + "\n" +
      (state.heads > 0
           ? "# The disk's geometry, read off its partition table at the first run.\n"
             "heads = " + std::to_string(state.heads) + "\n" +
             "sectors = " + std::to_string(state.sectors) + "\n"
           : std::string());
  return WriteFileAtomically(config.dir / kStateFile, text, error);
}

bool SaveMachineState(const MachineConfig& config, const MachineState& state) {
  std::string error;
  return WriteMachineState(config, state, error);
}

bool LockMachineFolder(const fs::path& dir, std::string& error) {
  // Kept open, and so locked, until the run ends.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  HoldMachineFolderLock(fd);
  if (fd < 0) return true;
  // A short wait lets a run that is just ending finish.
  for (int attempt = 0;; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks here
    if (attempt == 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  HoldMachineFolderLock(-1);
  error = "the machine " + dir.string() + " is in use by another run";
  return false;
}

std::vector<fs::path> MachineFiles(const MachineConfig& config) {
  std::vector<fs::path> files = {config.disk_image, config.cmos_image,
                                 config.dir / kMachineFile, config.dir / kStateFile};
  for (const auto& [letter, drive] : config.drives)
    if (!drive.image.empty()) files.push_back(drive.image);
  return files;
}

bool CheckOutputsSpareMachine(const HostOptions& options,
                              const MachineConfig& config, std::string& error) {
  struct Known {
    fs::path resolved;
    struct stat st;
    bool exists;
  };
  std::vector<Known> known;
  std::error_code ec;
  for (const fs::path& f : MachineFiles(config)) {
    Known k;
    k.resolved = fs::weakly_canonical(f, ec);
    if (ec) k.resolved = f.lexically_normal();
    k.exists = stat(f.c_str(), &k.st) == 0;
    known.push_back(k);
  }
  auto names_machine_file = [&](const fs::path& out) {
    struct stat st;
    const bool exists = stat(out.c_str(), &st) == 0;
    fs::path resolved = fs::weakly_canonical(out, ec);
    if (ec) resolved = fs::absolute(out, ec).lexically_normal();
    for (const Known& k : known) {
      if (exists && k.exists && st.st_dev == k.st.st_dev && st.st_ino == k.st.st_ino)
        return true;
      if (resolved == k.resolved) return true;
    }
    return false;
  };
  auto refuse = [&](const std::string& option, const fs::path& out) {
    error = option + " " + out.string() + " names a file of the machine";
    return false;
  };
  if (options.screen_file && names_machine_file(*options.screen_file))
    return refuse("--screen", *options.screen_file);
  if (options.events_file && *options.events_file != "-" &&
      names_machine_file(*options.events_file))
    return refuse("--events", *options.events_file);
  if (options.sound.rfind("wav:", 0) == 0) {
    const fs::path wav = options.sound.substr(4);
    if (names_machine_file(wav)) return refuse("--sound", wav);
  }
  if (options.screens_dir) {
    // The dumps it would get: NNNN.txt and final.txt.
    for (const auto& e : fs::directory_iterator(*options.screens_dir, ec)) {
      const std::string name = e.path().filename().string();
      const bool dump = name == "final.txt" ||
                        (name.size() == 8 && name.compare(4, 4, ".txt") == 0 &&
                         std::all_of(name.begin(), name.begin() + 4,
                                     [](char c) { return c >= '0' && c <= '9'; }));
      if (dump && names_machine_file(e.path())) return refuse("--screens", e.path());
    }
  }
  return true;
}

fs::path DefaultMachineDir() {
  if (const char* m = std::getenv("KVARDELO_MACHINE"); m && *m) return m;
  // XDG: a relative XDG_DATA_HOME is invalid and ignored.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
    return fs::path(x) / "kvardelo" / "machine";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return fs::path(home) / ".local" / "share" / "kvardelo" / "machine";
}

// ---- the demo machine ------------------------------------------------------

namespace {

constexpr int kDemoHeads = 16;
constexpr int kDemoSectors = 63;
constexpr int64_t kDemoDiskBytes = 16 * 1024 * 1024;
constexpr int kSector = 512;

void Put16(uint8_t* p, unsigned v) {
  p[0] = v & 0xFF;
  p[1] = (v >> 8) & 0xFF;
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}

// A real-mode stub loaded at 0000:7C00 that prints a message through the
// BIOS teletype and halts. origin: its offset in the sector.
void PutMessageStub(uint8_t* sector, int origin, const char* message) {
  static const uint8_t kCode[] = {
      0xFA,              // cli
      0x31, 0xC0,        // xor ax, ax
      0x8E, 0xD8,        // mov ds, ax
      0x8E, 0xD0,        // mov ss, ax
      0xBC, 0x00, 0x7C,  // mov sp, 7C00h
      0xFB,              // sti
      0xFC,              // cld
      0xBE, 0x00, 0x00,  // mov si, message (patched)
      0xAC,              // next: lodsb
      0x84, 0xC0,        // test al, al
      0x74, 0x09,        // jz stop
      0xB4, 0x0E,        // mov ah, 0Eh
      0xBB, 0x07, 0x00,  // mov bx, 0007h
      0xCD, 0x10,        // int 10h
      0xEB, 0xF2,        // jmp next
      0xF4,              // stop: hlt
      0xEB, 0xFD,        // jmp stop
  };
  uint8_t* p = sector + origin;
  std::memcpy(p, kCode, sizeof kCode);
  Put16(p + 13, static_cast<unsigned>(0x7C00 + origin) + unsigned{sizeof kCode});
  std::memcpy(p + sizeof kCode, message, std::strlen(message) + 1);
}

// Packs a CHS address into the three bytes of a partition entry.
void PutChs(uint8_t* p, int64_t lba) {
  const int64_t cylinder = lba / (kDemoHeads * kDemoSectors);
  const int head = static_cast<int>((lba / kDemoSectors) % kDemoHeads);
  const int sector = static_cast<int>(lba % kDemoSectors + 1);
  p[0] = static_cast<uint8_t>(head);
  p[1] = static_cast<uint8_t>(sector | ((cylinder >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(cylinder & 0xFF);
}

// 16 MiB, 16 heads x 63 sectors: the MBR with one active FAT16 partition
// from cylinder 0, head 1, sector 1 (LBA 63) to the end of the last whole
// cylinder, a FAT16 boot sector, two FATs and an empty root directory.
bool WriteDemoDisk(const fs::path& path, std::string& error) {
  const int64_t per_cylinder = kDemoHeads * kDemoSectors;
  const int64_t cylinders = kDemoDiskBytes / kSector / per_cylinder;
  const uint32_t start = kDemoSectors;  // cylinder 0, head 1, sector 1
  const uint32_t end = static_cast<uint32_t>(cylinders * per_cylinder - 1);
  const uint32_t total = end - start + 1;

  // FAT16 layout: 4 sectors a cluster; the FAT is grown until it covers
  // every cluster of the data area that remains.
  const unsigned per_cluster = 4, reserved = 1, fats = 2, root_entries = 512;
  const unsigned root_sectors = root_entries * 32 / kSector;
  unsigned fat_sectors = 1;
  for (;;) {
    unsigned data = total - reserved - fats * fat_sectors - root_sectors;
    unsigned clusters = data / per_cluster;
    if ((clusters + 2) * 2 <= fat_sectors * kSector) break;
    ++fat_sectors;
  }

  uint8_t id[4];
  randombytes_buf(id, sizeof id);

  std::vector<uint8_t> mbr(kSector, 0);
  PutMessageStub(mbr.data(), 0,
                 "KVARDELO demo disk: no operating system.\r\n");
  std::memcpy(&mbr[440], id, 4);  // disk signature
  uint8_t* entry = &mbr[446];
  entry[0] = 0x80;                // active
  PutChs(entry + 1, start);
  entry[4] = 0x04;                // FAT16, fewer than 32 MiB
  PutChs(entry + 5, end);
  Put32(entry + 8, start);
  Put32(entry + 12, total);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  std::vector<uint8_t> boot(kSector, 0);
  boot[0] = 0xEB;
  boot[1] = 0x3C;
  boot[2] = 0x90;
  std::memcpy(&boot[3], "KVARDELO", 8);
  Put16(&boot[11], kSector);
  boot[13] = per_cluster;
  Put16(&boot[14], reserved);
  boot[16] = fats;
  Put16(&boot[17], root_entries);
  Put16(&boot[19], total);        // fewer than 65536 sectors
  boot[21] = 0xF8;                // fixed disk
  Put16(&boot[22], fat_sectors);
  Put16(&boot[24], kDemoSectors);
  Put16(&boot[26], kDemoHeads);
  Put32(&boot[28], start);        // hidden sectors
  Put32(&boot[32], 0);
  boot[36] = 0x80;                // drive number
  boot[38] = 0x29;                // extended boot signature
  std::memcpy(&boot[39], id, 4);  // volume serial number
  std::memcpy(&boot[43], "NO NAME    ", 11);
  std::memcpy(&boot[54], "FAT16   ", 8);
  PutMessageStub(boot.data(), 62, "Not a system disk.\r\n");
  boot[510] = 0x55;
  boot[511] = 0xAA;

  std::vector<uint8_t> fat(kSector, 0);
  Put16(&fat[0], 0xFFF8);  // media byte entry
  Put16(&fat[2], 0xFFFF);  // end of chain, volume clean

  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot create " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ftruncate(fd, kDemoDiskBytes) == 0 &&
            PwriteAll(fd, mbr.data(), kSector, 0) &&
            PwriteAll(fd, boot.data(), kSector, off_t{start} * kSector);
  for (unsigned i = 0; ok && i < fats; ++i)
    ok = PwriteAll(fd, fat.data(), kSector,
                   (off_t{start} + reserved + i * fat_sectors) * kSector);
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    error = "cannot write " + path.string() + ": " + std::strerror(saved);
    return false;
  }
  return true;
}

uint8_t Bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

// The CMOS of a 386 with 640 KiB base and 3 MiB extended memory, one
// 1.44 MB diskette drive and a user-type hard disk of the demo geometry,
// its clock set to the host's local time.
std::string DemoCmos() {
  uint8_t c[64] = {};
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  const int year = tm.tm_year + 1900;
  c[0x00] = Bcd(tm.tm_sec);
  c[0x02] = Bcd(tm.tm_min);
  c[0x04] = Bcd(tm.tm_hour);
  c[0x06] = static_cast<uint8_t>(tm.tm_wday + 1);  // 1 = Sunday
  c[0x07] = Bcd(tm.tm_mday);
  c[0x08] = Bcd(tm.tm_mon + 1);
  c[0x09] = Bcd(year % 100);
  c[0x0A] = 0x26;  // 32.768 kHz time base, 1024 Hz rate
  c[0x0B] = 0x02;  // 24-hour, BCD
  c[0x0C] = 0x00;
  c[0x0D] = 0x80;  // battery good
  c[0x0E] = 0x00;  // diagnostics passed
  c[0x0F] = 0x00;  // normal shutdown
  c[0x10] = 0x40;  // A: 1.44 MB, B: none
  c[0x12] = 0xF0;  // disk 0: type in 0x19
  c[0x14] = 0x01;  // one diskette drive, VGA
  c[0x15] = 0x80;  // 640 KiB base memory
  c[0x16] = 0x02;
  c[0x17] = 0x00;  // 3072 KiB extended memory
  c[0x18] = 0x0C;
  c[0x19] = 47;    // user-defined type
  c[0x1B] = 32;    // cylinders
  c[0x1C] = 0;
  c[0x1D] = kDemoHeads;
  c[0x1E] = 0xFF;  // no write precompensation
  c[0x1F] = 0xFF;
  c[0x20] = 0x08;  // more than 8 heads
  c[0x21] = 32;    // landing zone
  c[0x22] = 0;
  c[0x23] = kDemoSectors;
  unsigned sum = 0;
  for (int i = 0x10; i <= 0x2D; ++i) sum += c[i];
  c[0x2E] = (sum >> 8) & 0xFF;
  c[0x2F] = sum & 0xFF;
  c[0x30] = 0x00;  // extended memory as found by the POST
  c[0x31] = 0x0C;
  c[0x32] = Bcd(year / 100);
  return std::string(reinterpret_cast<char*>(c), sizeof c);
}

// A 1.44 MB diskette image holding an empty FAT12 file system: 80
// cylinders, 2 heads, 18 sectors, 224 root entries, one sector a cluster.
bool WriteDemoDiskette(const fs::path& path, std::string& error) {
  constexpr unsigned total = 2880, fat_sectors = 9, fats = 2, root_entries = 224;
  std::vector<uint8_t> boot(kSector, 0);
  boot[0] = 0xEB;
  boot[1] = 0x3C;
  boot[2] = 0x90;
  std::memcpy(&boot[3], "KVARDELO", 8);
  Put16(&boot[11], kSector);
  boot[13] = 1;
  Put16(&boot[14], 1);
  boot[16] = fats;
  Put16(&boot[17], root_entries);
  Put16(&boot[19], total);
  boot[21] = 0xF0;  // 3.5-inch diskette
  Put16(&boot[22], fat_sectors);
  Put16(&boot[24], 18);
  Put16(&boot[26], 2);
  boot[36] = 0x00;  // drive number
  boot[38] = 0x29;
  const uint32_t serial = static_cast<uint32_t>(time(nullptr)) ^ 0xA5A5F00Du;
  Put32(&boot[39], serial);
  std::memcpy(&boot[43], "NO NAME    ", 11);
  std::memcpy(&boot[54], "FAT12   ", 8);
  PutMessageStub(boot.data(), 62, "Not a system disk.\r\n");
  boot[510] = 0x55;
  boot[511] = 0xAA;
  const uint8_t fat[3] = {0xF0, 0xFF, 0xFF};  // media byte entry, end mark

  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot create " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ftruncate(fd, off_t{total} * kSector) == 0 &&
            PwriteAll(fd, boot.data(), kSector, 0);
  for (unsigned i = 0; ok && i < fats; ++i)
    ok = PwriteAll(fd, fat, sizeof fat, off_t{1 + i * fat_sectors} * kSector);
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    error = "cannot write " + path.string() + ": " + std::strerror(saved);
    return false;
  }
  return true;
}

std::string DemoMachineToml(const std::string& hash, bool image_drives) {
  const std::string drives =
      image_drives ? "[drives.C]\n"
                     "image = \"disk.img\"      # a disk image with an MBR: the drive is one of its partitions\n"
                     "partition = 1           # 1-4, the primary partition; 0 = the image is one file system\n"
                     "format = \"raw\"\n"
                     "\n"
                     "[drives.A]\n"
                     "image = \"a.img\"         # a 1.44 MB diskette image\n"
                     "partition = 0\n"
                     "format = \"raw\"\n"
                     "inserted = true         # false: drive A: holds no diskette\n"
                     "write_protected = false\n"
                   : "[drives.C]\n"
                     "path = \"c\"\n"
                     "\n"
                     "[drives.A]\n"
                     "path = \"a\"\n"
                     "inserted = true         # false: drive A: holds no diskette\n"
                     "write_protected = false\n";
  return
      "[disk]\n"
      "image = \"disk.img\"      # raw image or block device of BIOS drive 0x80\n"
      "format = \"raw\"          # raw | vhd-fixed | qcow2 | vdi | vmdk | vhdx | vpc\n"
      "heads = 16              # geometry for CHS addressing:\n"
      "sectors = 63            # LBA = (cylinder * heads + head) * sectors + sector - 1\n"
      "write_protected = false\n"
      "\n"
      "[cmos]\n"
      "image = \"cmos.bin\"      # at least 64 bytes; register i is byte i (raw NVRAM dump)\n"
      "\n" + drives +
      "\n"
      "[dos]\n"
      "cwd = 'C:\\'            # the current drive and directory at start\n"
      "\n"
      "[env]\n"
      "COMSPEC = 'C:\\COMMAND.COM'\n"
      "\n"
      "[security]\n"
      "restore_password = \"" + hash + "\"   # a password hash, never the password\n";
}

}  // namespace

bool InitMachine(const fs::path& dir, std::string& error, bool image_drives) {
  std::error_code ec;
  bool created_dir = false;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) {
      error = dir.string() + " exists and is not a folder";
      return false;
    }
    if (!fs::is_empty(dir, ec)) {
      error = dir.string() + " is not empty; a new machine needs a missing or "
              "empty folder";
      return false;
    }
  } else {
    if (!fs::create_directories(dir, ec)) {
      error = "cannot create " + dir.string() + ": " + ec.message();
      return false;
    }
    created_dir = true;
  }

  std::string hash;
  std::string toml_error;
  bool ok = HashPassword(kShippedRestorePassword, hash, error) &&
            WriteDemoDisk(dir / "disk.img", error);
  if (ok) {
    ok = WriteFileAtomically(dir / "cmos.bin", DemoCmos(), error) &&
         WriteFileAtomically(dir / kMachineFile, DemoMachineToml(hash, image_drives), error);
  }
  if (ok && image_drives) ok = WriteDemoDiskette(dir / "a.img", error);
  if (ok && !image_drives &&
      (!fs::create_directory(dir / "c", ec) || !fs::create_directory(dir / "a", ec))) {
    error = "cannot create the drive folders in " + dir.string() + ": " +
            ec.message();
    ok = false;
  }
  if (!ok) {
    // Leave the folder as it was found.
    if (created_dir) {
      fs::remove_all(dir, ec);
    } else {
      for (const auto& e : fs::directory_iterator(dir, ec))
        fs::remove_all(e.path(), ec);
    }
  }
  return ok;
}

// ---- the restore password --------------------------------------------------

bool StorePasswordHash(const fs::path& dir, const std::string& password,
                       std::string& error) {
  const fs::path path = dir / kMachineFile;
  std::string text;
  toml::table before;
  if (!ReadWholeFile(path, text, error) || !ParseToml(path, text, before, error))
    return false;
  std::string hash;
  if (!HashPassword(password, hash, error)) return false;
  const std::string line =
      "restore_password = \"" + hash + "\"   # a password hash, never the password";

  // Edit the text, so that the rest of the file stays as its author wrote it.
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  static const std::regex kSecurityHeader(R"(^\s*\[\s*security\s*\]\s*(#.*)?\r?$)");
  static const std::regex kTableHeader(R"(^\s*\[.*$)");
  static const std::regex kPasswordKey(R"(^\s*restore_password\s*=.*$)");
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (std::regex_match(lines[i], kSecurityHeader)) header = i;
  if (header == lines.size()) {
    if (!lines.empty() && !lines.back().empty()) lines.push_back("");
    lines.push_back("[security]");
    lines.push_back(line);
  } else {
    size_t key = lines.size();
    for (size_t i = header + 1;
         i < lines.size() && !std::regex_match(lines[i], kTableHeader); ++i)
      if (std::regex_match(lines[i], kPasswordKey)) key = i;
    if (key < lines.size())
      lines[key] = line;
    else
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(header + 1), line);
  }
  std::string edited;
  for (const std::string& l : lines) edited += l + "\n";

  // The edit must have changed the password hash and nothing else.
  toml::table after, expected = before;
  std::string parse_error;
  if (!expected.contains("security")) expected.insert("security", toml::table{});
  if (toml::table* sec = expected["security"].as_table())
    sec->insert_or_assign("restore_password", hash);
  if (!ParseToml(path, edited, after, parse_error) || !(after == expected)) {
    error = "cannot store the password in " + path.string() +
            ": its [security] table has an unusual form; remove it and try "
            "again";
    return false;
  }
  return WriteFileAtomically(path, edited, error);
}
