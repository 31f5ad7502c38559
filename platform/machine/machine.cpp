// The machine folder: machine.toml and state.toml read, checked and
// written, the restore password's hash stored in machine.toml, and the
// outputs of a run kept off the machine's own files.
#include "platform/machine/machine.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/bios/bios_start.h"
#include "platform/bios/disk_image.h"
#include "platform/bios/full_io.h"
#include "platform/machine/password_hash.h"
#include "platform/machine/toml.h"
#include "platform/run/calendar.h"
#include "platform/run/clock.h"
#include "platform/run/host_io.h"
#include "platform/run/options.h"

namespace fs = std::filesystem;

namespace {

// This list serves error messages only. IsImageFormat decides what is accepted, so a format added
// there must be added to this text by hand.
constexpr char kFormatNames[] = "raw, vhd-fixed, qcow2, vdi, vmdk, vhdx or vpc";
// Joined to the machine folder by ReadState, WriteMachineState and MachineFiles, so all three mean
// the same file.
constexpr char kStateFile[] = "state.toml";

// The same size limit holds for machine.toml and state.toml, as both are read through here. The
// reason from ReadBoundedFile comes back wrapped in one message that names the path.
bool ReadWholeFile(const fs::path& path, std::string& bytes,
                   std::string& error) {
  std::string why;
  if (ReadBoundedFile(path, kMaxMachineTomlBytes, true, bytes, why)) return true;
  error = "cannot read " + path.string() + ": " + why;
  return false;
}

// Turns the parser's exception into the false-and-error form used by the rest of the code. The
// path only labels messages: StorePasswordHash also parses text that is not on disk yet. When
// parsing fails, out keeps its former contents.
bool ParseToml(const fs::path& path, const std::string& text, toml::table& out,
               std::string& error) {
  try {
    out = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    // The parser may quote the control character it met: the message
    // stays one line.
    std::string description(e.description());
    // The cast matters where char is signed: the bytes of a UTF-8 letter are 0x80 and above, would
    // compare as negative, and would be blanked along with the control characters.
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
  // Null stands for a table missing from the file. Each reader then succeeds and leaves the
  // caller's value alone, so callers need no test of their own.
  const toml::table* table;
  std::string where;  // "[disk]" and the like
  std::string& error;

  // Key names are compared exactly, so "Image" in [disk] is refused although "image" is known.
  // Each table calls this before its values are read, so a misspelt key is reported ahead of a bad
  // value.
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

  // The caller puts the default in value beforehand; a missing key leaves it there and counts as
  // success. On false, value is unchanged and error is set.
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

  // The type is tested before the value is taken, so 1 or "true" in quotes is refused rather than
  // converted.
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

  // The range, both ends included, is tested on the 64-bit value before it is narrowed. Narrowed
  // first, 4294967297 would turn into 1 and pass as a head count. A value of another type, such as
  // 16.0, gets the same message as one out of range.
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
  // Cleared first, so that a missing table reaches the TableReader as null and its defaults apply.
  out = nullptr;
  const toml::node* node = parent.get(key);
  if (!node) return true;
  // as_table gives null for other kinds of node, so both disk = 5 and an array of tables written
  // [[disk]] are refused.
  out = node->as_table();
  if (out) return true;
  return Refuse(error, where + " must be a table");
}

// Fills config.drives, keyed by upper-case letter. A drive ends up with either image or host_path
// set, and LoadMachine later tells the two kinds apart by whether image is empty. Nothing is
// opened here; LoadMachine checks the files and folders afterwards.
bool ReadDrives(const toml::table* drives, const fs::path& dir,
                MachineConfig& config, std::string& error) {
  config.drives.clear();
  // Only a missing table brings the default drives. An empty [drives] table is not null, so the
  // loop below finds nothing and the machine has no drives.
  if (!drives) {
    // Without a [drives] table the machine has the drives of the demo.
    config.drives['C'] = DriveConfig{'C', dir / "c", true, false};
    config.drives['A'] = DriveConfig{'A', dir / "a", true, false};
    return true;
  }
  for (const auto& [key, node] : *drives) {
    const std::string name(key.str());
    // A key that is not exactly one character becomes 0, which fails the A to Z test below and is
    // refused with the name as written.
    char letter = name.size() == 1 ? name[0] : 0;
    if (letter >= 'a' && letter <= 'z') letter = letter - 'a' + 'A';
    if (letter < 'A' || letter > 'Z') {
      return Refuse(error, std::string("unknown drive letter '") + name +
                           "' in [drives." + name + "]");
    }
    // TOML keys are case-sensitive, so [drives.c] and [drives.C] can stand in one file, yet both
    // fold to C here. Without this test the later one would silently replace the other.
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
    // Asks whether the key is there, not whether the text is empty, so image = "" is refused below
    // instead of quietly becoming a folder drive.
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
      // A relative path counts from the machine folder, while an absolute one replaces it, as the
      // / operator of paths does. The normalising works on the text alone, so the file need not
      // exist yet.
      d.image = (dir / image).lexically_normal();
      if (t->get("format") && !IsImageFormat(d.format))
        return Refuse(error, where + " format must be " + kFormatNames);
      config.drives[letter] = d;
      continue;
    }
    // Only folder drives get this far. Partition and format would have no effect on them, so their
    // presence is an error rather than ignored.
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

// Fills config.env in file order, which ApplyBootDrive keeps when it changes COMSPEC.
bool ReadEnv(const toml::table* env, MachineConfig& config,
             std::string& error) {
  config.env.clear();
  // The default COMSPEC comes only when the whole table is missing. A file with an [env] table
  // gets exactly the variables it lists, even if COMSPEC is not among them.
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
    // DOS stores a variable as NAME=value, so an equals sign in the name would move the border
    // between name and value.
    if (name.empty() || name.find('=') != std::string::npos) {
      return Refuse(error, std::string("[env] has a bad variable name '") +
                           name + "'");
    }
    // This test must come before the NUL test and the push below, since both dereference
    // value<std::string>(), which is empty for other types.
    if (!node.is_string()) {
      return Refuse(error, std::string("[env] ") + name +
                           " must be a string");
    }
    // A NUL ends each string in a DOS environment, so one inside a name or value would split the
    // entry.
    if (name.find('\0') != std::string::npos ||
        node.value<std::string>()->find('\0') != std::string::npos) {
      return Refuse(error, std::string("[env] ") + name +
                           " holds a NUL character");
    }
    entries.push_back({key.source().begin, name, *node.value<std::string>()});
  }
  // The column decides between keys on one line, as in env = { B = "1", A = "2" }, where B must
  // stay ahead of A.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.pos.line != b.pos.line ? a.pos.line < b.pos.line
                                    : a.pos.column < b.pos.column;
  });
  for (Entry& e : entries) config.env.emplace_back(e.name, e.value);
  return true;
}

// A missing state.toml is a normal first run and gives the default state. Keys not known here are
// passed over, unlike in machine.toml, and are gone after the next WriteMachineState, which writes
// the file anew from the state's fields.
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
    // 86400000 is the number of milliseconds in a day. Taking one off midnight of 1 January 2100
    // leaves the last millisecond of 2099 as the highest time allowed.
    const int64_t high = DaysFromCivil(2100, 1, 1) * 86400000 - 1;
    const int64_t now = HostLocalNowMs();
    // The limits are shifted by now instead of adding the offset to now. The offset comes from the
    // file and may be close to the ends of int64_t, where the addition would overflow.
    if (offset < low - now || offset > high - now) {
      error = path.string() + ": clock_offset_ms puts the machine clock "
              "outside the years 1980 to 2099";
      return false;
    }
    state.clock_offset_ms = offset;
  }
  if (const toml::node* n = t.get("warm_start")) {
    // A value of the wrong type becomes -1, so the range test below refuses it with the same
    // message. What passes fits uint16_t without loss.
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
  // Either key alone brings on the check, and the missing or mistyped one counts as 0. So heads =
  // 16 without sectors gives s = 0 and is refused, and a state never carries half a geometry.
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
  // These formats are taken at their word, without opening the file. What goes on is a missing
  // format, to be sniffed, or vhd-fixed, to be checked for its footer; callers have already
  // refused names that IsImageFormat does not know.
  if (IsQemuFormat(format) || format == "raw") return true;
  bool writable;
  int fd = OpenImageFile(path, writable, error);
  if (fd < 0) {
    error = what + ": " + error;
    return false;
  }
  // Sniffed only when no format is given, so a non-empty seen below also means that the table has
  // no format line yet.
  const std::string seen = format.empty() ? SniffImageFormat(fd) : std::string();
  DiskImageLayout layout;
  // The footer counts only if it could be read, belongs to a VHD and has type 2, the fixed-size
  // kind.
  const bool footer = format == "vhd-fixed" && ReadDiskImageLayout(fd, layout) &&
                      layout.vhd && layout.vhd_type == 2;
  // Both answers are in hand by now, so closing here covers the refusals and the success below.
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

// The image can be opened, and the CMOS image holds 64 registers. With
// layout, its footer is read in the same open (read tells whether it could
// be). With keep, an image that passes stays open for the BIOS's start.
bool CheckImage(const fs::path& path, const char* what, off_t min_size,
                std::string& error, bool keep = false, DiskImageLayout* layout = nullptr,
                bool* read = nullptr) {
  // The descriptor either goes to KeepCheckedImage or is closed here, whichever way the check
  // ends. A caller that passes layout must pass read too, as read is then dereferenced.
  bool writable;
  int fd = OpenImageFile(path, writable, error);
  if (fd < 0) {
    error = std::string(what) + ": " + error;
    return false;
  }
  const off_t size = lseek(fd, 0, SEEK_END);
  // Saved at once, because reading the footer or closing the file can change errno before the
  // message is made.
  const int seek_errno = errno;
  if (size >= 0 && size >= min_size && layout) *read = ReadDiskImageLayout(fd, *layout);
  // A failed lseek gives -1, which is below any min_size in use (0 for disks, 64 for the CMOS), so
  // such a file is closed and not kept. The layout goes along only if it was really read.
  if (keep && size >= min_size)
    KeepCheckedImage(path, fd, writable, layout && *read ? layout : nullptr);
  else
    close(fd);
  if (size < 0) {
    error = std::string(what) + " " + path.string() + ": its size cannot be found: " +
            std::strerror(seek_errno);
    return false;
  }
  // With a minimum of 64, a CMOS file of 63 bytes is refused here. Disk images pass 0, so even an
  // empty one gets through.
  if (size < min_size) {
    error = std::string(what) + " " + path.string() + " is shorter than " +
            std::to_string(min_size) + " bytes";
    return false;
  }
  return true;
}

// A fixed-size VHD as the disk image: its footer gives the geometry that
// machine.toml leaves unset. Other kinds of VHD hold no raw image.
bool ReadVhdGeometry(const toml::table* disk, const DiskImageLayout& layout, bool read,
                     MachineConfig& config, std::string& error) {
  if (read) NoteIgnoredFooter("disk image", config.disk_image.string(), layout);
  // No footer, or not a VHD, is no error: heads and sectors stay as they are, and LoadMachine may
  // still fill them from the state.
  if (!read || !layout.vhd) return true;
  const std::string where = "disk image " + config.disk_image.string();
  if (layout.vhd_type != 2) {
    error = where + " is a VHD that is not of fixed size (only fixed-size VHDs hold a raw image)";
    return false;
  }
  // Asking for heads alone is enough, since LoadMachine has by then refused a file that sets one
  // without the other.
  if (disk && disk->get("heads")) return true;  // both set: they win
  config.heads = layout.heads;
  config.sectors = layout.sectors;
  // These are the limits that machine.toml has for its own values. A footer with 16 heads and 255
  // sectors fails on the 63. The values are already in config at that point, but false ends the
  // load.
  if (config.heads < 1 || config.heads > 256 || config.sectors < 1 || config.sectors > 63) {
    error = where + ": the VHD footer's geometry (" + std::to_string(layout.heads) +
            " heads, " + std::to_string(layout.sectors) +
            " sectors) cannot be used: set heads and sectors in [disk]";
    return false;
  }
  return true;
}

}  // namespace

// The bytes go to a temporary file beside the target, which is then renamed over it. Being in the
// same folder keeps both on one file system, as rename requires. A reader sees the old contents or
// the new, and a failure before the rename leaves the old file untouched.
bool WriteFileAtomically(const fs::path& path, const std::string& bytes,
                         std::string& error) {
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL. The
  // rename and unlink below use that name.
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
    // The umask can be read only by setting it, hence the second call that puts it back. With a
    // umask of 022, a new file gets 0666 & ~022 = 0644; mkostemp alone would leave it at 0600.
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  // The first error is kept and later steps are skipped, apart from close, which must run in every
  // case. Holding the number here also protects it from unlink, which may change errno.
  int failure = 0;  // errno of the first failing step
  if (fchmod(fd, mode) != 0) failure = errno;
  for (size_t done = 0; !failure && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in; otherwise the loop would go round
    // forever without progress. A short write just moves done forward.
    if (n <= 0) failure = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename. In the other order, a power cut could leave
  // the final name on a file with missing contents.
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
  // Failures here are ignored: the new file is already in place under its name, so the write is
  // reported as done.
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

// The text is read and checked table by table before any image is opened, then the images, the
// state and the drives follow. The first problem sets error and ends the load, and config and
// state may then be only partly filled.
bool LoadMachine(const fs::path& dir_in, MachineConfig& config,
                 MachineState& state, std::string& error) {
  std::error_code ec;
  // Made absolute at once, so the paths built from it do not depend on a later change of the
  // working directory.
  const fs::path dir = fs::absolute(dir_in, ec).lexically_normal();
  config = MachineConfig{};
  config.dir = dir;
  const fs::path toml_path = dir / kMachineFile;
  std::string text;
  toml::table doc;
  // A machine.toml read names a folder that exists; only a failed read
  // asks which of the two is missing.
  if (!ReadWholeFile(toml_path, text, error)) {
    // The folder is asked about first, since a missing folder also lacks the file. If both exist,
    // the message from ReadWholeFile stands, for example for a file that may not be read.
    if (!fs::is_directory(dir, ec)) {
      error = "no machine folder " + dir.string();
    } else if (!fs::exists(toml_path, ec)) {
      error = dir.string() + " is not a machine folder (it has no " +
              kMachineFile + ")";
    }
    return false;
  }
  if (!ParseToml(toml_path, text, doc, error)) return false;

  // These point into doc, which must outlive them. Values that last beyond this function are
  // copied into config.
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
  // Compares two yes-or-no answers, so it fires when exactly one of the keys is set.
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
  // rfind with position 0 is a starts-with test. The cost is judged before the general check
  // below, so an overly costly hash gets its own message.
  if (security && security->get("restore_password") &&
      config.password_hash.rfind("$argon2", 0) == 0 &&
      !HashCostBounded(config.password_hash)) {
    error = std::string(kMachineFile) +
            ": [security] restore_password asks for more work than a password "
            "check may take (set it with kvardelo --set-password)";
    return false;
  }
  // Presence of the key is what counts, so text that is no hash is refused instead of being taken
  // as no password set.
  if (security && security->get("restore_password") &&
      !ValidPasswordHash(config.password_hash)) {
    error = std::string(kMachineFile) +
            ": [security] restore_password is not a password hash (set it "
            "with kvardelo --set-password)";
    return false;
  }

  // The disk's footer is read in the same open as its size, unless an
  // emulator format holds the disk.
  const bool raw_bytes = !IsQemuFormat(config.disk_format);
  DiskImageLayout layout;
  bool layout_read = false;
  // The order matters: CheckImage fills layout and layout_read, which ReadVhdGeometry needs. The
  // disk and CMOS images are kept open for the start, while the drive images further down are
  // closed again.
  if (!CheckImage(config.disk_image, "disk image", 0, error, true,
                  raw_bytes ? &layout : nullptr, &layout_read) ||
      !CheckImage(config.cmos_image, "CMOS image", 64, error, true) ||
      !CheckImageFormat(config.disk_image, config.disk_format, "[disk]", "disk image", error) ||
      (raw_bytes && !ReadVhdGeometry(disk, layout, layout_read, config, error)))
    return false;
  if (!ReadState(dir, state, error)) return false;
  // Zero means that neither machine.toml nor a VHD footer gave a geometry. Only then does the
  // stored one count, so stale values in state.toml cannot override those two.
  if (config.heads == 0 && state.heads > 0) {
    config.heads = state.heads;
    config.sectors = state.sectors;
  }
  // A drive with a medium needs its folder; the machine creates none on
  // its own. A drive without one (inserted = false) may lack it.
  for (const auto& [letter, drive] : config.drives) {
    if (!drive.image.empty()) {
      const std::string what = std::string("drive ") + letter + ": image";
      // An image that is not inserted is not opened at all, so it may be missing or of the wrong
      // format without stopping the start.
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

// Writes the keys that ReadState reads, so the two must change together. The geometry is left out
// while heads is 0, because ReadState would refuse heads = 0 at the next start.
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

// Nothing running, or nothing to save, counts as success. The state is noted as saved only after
// the write has worked, so a failed write is not taken for a stored one.
bool SaveStateIfChanged(std::string& error) {
  const MachineConfig* config = RunningMachine();
  const std::optional<MachineState> now = StateToSave();
  if (!config || !now) return true;
  if (!WriteMachineState(*config, *now, error)) return false;
  NoteStateSaved(*now);
  return true;
}

// For callers that need only success or failure; the message is dropped.
bool SaveMachineState(const MachineConfig& config, const MachineState& state) {
  std::string error;
  return WriteMachineState(config, state, error);
}

// Drive images are listed whether inserted or not, and folder drives add nothing. The state file
// is listed even when it does not exist yet, so an output cannot take its name before the first
// save.
std::vector<fs::path> MachineFiles(const MachineConfig& config) {
  std::vector<fs::path> files = {config.disk_image, config.cmos_image,
                                 config.dir / kMachineFile, config.dir / kStateFile};
  for (const auto& [letter, drive] : config.drives)
    if (!drive.image.empty()) files.push_back(drive.image);
  return files;
}

// Must run before the outputs are opened, as opening one for writing could already empty a disk
// image. A "-" for the events is not treated as a file.
bool CheckOutputsSpareMachine(const HostOptions& options,
                              const MachineConfig& config, std::string& error) {
  struct Known {
    fs::path resolved;
    struct stat st;
    bool exists;
  };
  // Without an output there is nothing to compare (and no path to resolve).
  if (!options.screen_file && !(options.events_file && *options.events_file != "-") &&
      options.sound.rfind("wav:", 0) != 0 && !options.screens_dir)
    return true;
  std::vector<Known> known;
  std::error_code ec;
  for (const fs::path& f : MachineFiles(config)) {
    Known k;
    // weakly_canonical follows links in the part of the path that exists and accepts a tail that
    // does not, which a state.toml not yet written needs.
    k.resolved = fs::weakly_canonical(f, ec);
    if (ec) k.resolved = f.lexically_normal();
    // Tells whether st was filled; the comparison below must not look at it otherwise.
    k.exists = stat(f.c_str(), &k.st) == 0;
    known.push_back(k);
  }
  auto names_machine_file = [&](const fs::path& out) {
    struct stat st;
    const bool exists = stat(out.c_str(), &st) == 0;
    fs::path resolved = fs::weakly_canonical(out, ec);
    if (ec) resolved = fs::absolute(out, ec).lexically_normal();
    for (const Known& k : known) {
      // Device and inode together identify a file, so a hard link under another name is caught.
      // The path comparison after it covers files that do not exist yet and so have no inode.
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
    // Drops the four characters of "wav:", so "wav:out.wav" is checked as "out.wav".
    const fs::path wav = options.sound.substr(4);
    if (names_machine_file(wav)) return refuse("--sound", wav);
  }
  if (options.screens_dir) {
    // The dumps it would get: NNNN.txt and final.txt.
    for (const auto& e : fs::directory_iterator(*options.screens_dir, ec)) {
      const std::string name = e.path().filename().string();
      // A numbered dump has exactly eight characters, four digits and ".txt": "0012.txt" counts,
      // "12.txt" and "notes.txt" do not. Other files in the folder are left out of the check.
      const bool dump = name == "final.txt" ||
                        (name.size() == 8 && name.compare(4, 4, ".txt") == 0 &&
                         std::all_of(name.begin(), name.begin() + 4,
                                     [](char c) { return c >= '0' && c <= '9'; }));
      if (dump && names_machine_file(e.path())) return refuse("--screens", e.path());
    }
  }
  return true;
}

// Call it after LoadMachine, whose drives and environment it uses and changes. It points COMSPEC
// at the boot drive, so A gives A:\COMMAND.COM.
bool ApplyBootDrive(const HostOptions& options, MachineConfig& config,
                    std::string& error) {
  if (!options.boot_drive) return true;
  const char letter = *options.boot_drive;
  // ReadDrives stores the letters in upper case, and this lookup does no folding, so the option
  // must hold an upper-case letter.
  const auto drive = config.drives.find(letter);
  if (drive == config.drives.end() || !drive->second.inserted) {
    error = std::string("--boot ") + letter + ": needs a " +
            (letter == 'A' ? "diskette" : "drive") + " in " + letter +
            ": (machine.toml [drives." + letter + "] inserted = true)";
    return false;
  }
  const std::string comspec = std::string(1, letter) + ":\\COMMAND.COM";
  for (auto& [name, value] : config.env) {
    // A file may spell the name ComSpec; ignoring case avoids adding a second variable beside it.
    // The entry keeps its spelling and its place, and only the value changes.
    if (strcasecmp(name.c_str(), "COMSPEC") == 0) {
      value = comspec;
      return true;
    }
  }
  config.env.emplace_back("COMSPEC", comspec);
  return true;
}

fs::path DefaultMachineDir() {
  // An empty variable counts as unset here, as it does for the two below. A non-empty one is used
  // as it stands, with nothing appended.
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

// ---- the restore password --------------------------------------------------

bool StorePasswordHash(const fs::path& dir, const std::string& password,
                       std::string& error) {
  const fs::path path = dir / kMachineFile;
  std::string text;
  toml::table before;
  // Parsed before any change, both to stop at a file that is already broken and to have the old
  // contents to compare the edit with.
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
    // getline removes the line feed but leaves a carriage return, so files with Windows line ends
    // keep theirs on untouched lines. The header pattern allows for it.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // Knows the plain header, with spaces or a trailing comment. Other spellings, such as
  // ["security"] or an inline table, are not found; the edit then adds a second [security], and
  // the comparison at the end refuses it.
  static const std::regex kSecurityHeader(R"(^\s*\[\s*security\s*\]\s*(#.*)?\r?$)");
  static const std::regex kTableHeader(R"(^\s*\[.*$)");
  static const std::regex kPasswordKey(R"(^\s*restore_password\s*=.*$)");
  // The line count stands for "not found", as no index can reach it; key below works the same way.
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (std::regex_match(lines[i], kSecurityHeader)) header = i;
  if (header == lines.size()) {
    if (!lines.empty() && !lines.back().empty()) lines.push_back("");
    lines.push_back("[security]");
    lines.push_back(line);
  } else {
    // The search stops at the next line that opens a table, so a restore_password key in some
    // other table is not touched. If there is none, the new line goes right under the header,
    // where it surely belongs to [security].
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
  // Makes the same change on the parsed tables that was made on the text, giving the result the
  // edited text must parse to.
  if (toml::table* sec = expected["security"].as_table())
    sec->insert_or_assign("restore_password", hash);
  // Parsed values are compared, so comments and spacing play no part. This catches what the line
  // patterns can get wrong, such as a header-like line inside a multi-line string. On refusal the
  // file on disk has not been touched.
  if (!ParseToml(path, edited, after, parse_error) || !(after == expected)) {
    error = "cannot store the password in " + path.string() +
            ": its [security] table has an unusual form; remove it and try "
            "again";
    return false;
  }
  return WriteFileAtomically(path, edited, error);
}
