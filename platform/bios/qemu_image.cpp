// Images in the formats of the emulators, through QEMU's block layer: one
// qemu-nbd per image, started by libnbd with socket activation, its format
// always named, its messages kept for the reason of a host error. libnbd
// is loaded only when a machine names such an image, so that a run on raw
// images does not load it and the libraries it pulls in.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bios/disk_image.h"
#include "platform/bios/block_cache.h"
#include "platform/pc.h"

#ifdef KVARDELO_HAVE_NBD
#include <libnbd.h>
#endif

namespace {

constexpr const char* kQemuFormats[] = {"qcow2", "vdi", "vmdk", "vhdx", "vpc"};

}  // namespace

bool IsQemuFormat(const std::string& format) {
  for (const char* f : kQemuFormats)
    if (format == f) return true;
  return false;
}

bool IsImageFormat(const std::string& format) {
  return format == "raw" || format == "vhd-fixed" || IsQemuFormat(format);
}

std::string SniffImageFormat(int fd) {
  uint8_t head[512] = {};
  ssize_t n;
  do {
    n = pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 8) return {};
  auto at = [&](size_t offset, const char* text) {
    const size_t len = std::strlen(text);
    return size_t(n) >= offset + len && std::memcmp(head + offset, text, len) == 0;
  };
  if (at(0, "QFI\xfb")) return "qcow2";
  if (at(0x40, "\x7f\x10\xda\xbe")) return "vdi";  // 0xbeda107f, little-endian
  if (at(0, "KDMV") || at(0, "# Disk DescriptorFile")) return "vmdk";
  if (at(0, "vhdxfile")) return "vhdx";
  // A dynamic VHD starts with a copy of its footer; a fixed one has it only
  // at its end.
  if (at(0, "conectix")) return "vpc";
  return {};
}

#ifndef KVARDELO_HAVE_NBD

std::shared_ptr<fatfs::BlockCache> OpenQemuImage(const std::filesystem::path& path,
                                                 const std::string& format, bool&,
                                                 std::string& error) {
  error = path.string() + ": format " + format +
          " needs libnbd, and this build of kvardelo was made without it";
  return nullptr;
}
bool WriteBackQemuImages(std::string&) { return true; }

#else

namespace {

struct NbdApi {
  decltype(&nbd_create) create = nullptr;
  decltype(&nbd_close) close = nullptr;
  decltype(&nbd_get_error) get_error = nullptr;
  decltype(&nbd_connect_systemd_socket_activation) connect = nullptr;
  decltype(&nbd_aio_connect_systemd_socket_activation) aio_connect = nullptr;
  decltype(&nbd_aio_is_ready) is_ready = nullptr;
  decltype(&nbd_get_size) get_size = nullptr;
  decltype(&nbd_is_read_only) is_read_only = nullptr;
  decltype(&nbd_set_pread_initialize) set_pread_initialize = nullptr;
  decltype(&nbd_aio_pread) aio_pread = nullptr;
  decltype(&nbd_aio_pwrite) aio_pwrite = nullptr;
  decltype(&nbd_aio_command_completed) completed = nullptr;
  decltype(&nbd_poll) poll = nullptr;
  decltype(&nbd_flush) flush = nullptr;
  decltype(&nbd_shutdown) shutdown = nullptr;
};

template <typename F>
bool Bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  return f != nullptr;
}

const NbdApi* LoadNbd(std::string& error) {
  static NbdApi api;
  static std::string failure;
  static bool loaded = [] {
    void* lib = dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      failure = why ? why : "libnbd.so.0 not found";
      return false;
    }
    const bool ok = Bind(lib, "nbd_create", api.create) && Bind(lib, "nbd_close", api.close) &&
                    Bind(lib, "nbd_get_error", api.get_error) &&
                    Bind(lib, "nbd_connect_systemd_socket_activation", api.connect) &&
                    Bind(lib, "nbd_aio_connect_systemd_socket_activation", api.aio_connect) &&
                    Bind(lib, "nbd_aio_is_ready", api.is_ready) &&
                    Bind(lib, "nbd_get_size", api.get_size) &&
                    Bind(lib, "nbd_is_read_only", api.is_read_only) &&
                    Bind(lib, "nbd_set_pread_initialize", api.set_pread_initialize) &&
                    Bind(lib, "nbd_aio_pread", api.aio_pread) &&
                    Bind(lib, "nbd_aio_pwrite", api.aio_pwrite) &&
                    Bind(lib, "nbd_aio_command_completed", api.completed) &&
                    Bind(lib, "nbd_poll", api.poll) && Bind(lib, "nbd_flush", api.flush) &&
                    Bind(lib, "nbd_shutdown", api.shutdown);
    if (!ok) failure = "libnbd.so.0 lacks a function kvardelo needs";
    return ok;
  }();
  if (!loaded) error = failure;
  return loaded ? &api : nullptr;
}

// The file's qemu-nbd wrote to its standard error, as one line: its
// "qemu-nbd: " prefixes dropped, lines joined with "; ".
std::string Messages(int fd) {
  if (fd < 0) return {};
  std::string text(4096, '\0');
  const ssize_t n = pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? size_t(n) : 0);
  std::string line, out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("qemu-nbd: ", 0) == 0) line.erase(0, 10);
    for (char& c : line)
      if (uint8_t(c) < 32) c = ' ';
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

// Ends at once the qemu-nbd this process started for the image at path
// (a child of ours, the watching shell's place taken by it).
void KillServer(const std::string& path) {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  const long me = getpid();
  while (dirent* e = readdir(proc)) {
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + name;
    char stat_text[512] = {};
    const int sf = open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (sf < 0) continue;
    const ssize_t n = read(sf, stat_text, sizeof stat_text - 1);
    close(sf);
    // pid (comm) state ppid ...
    const char* open_paren = n > 0 ? std::strchr(stat_text, '(') : nullptr;
    const char* close_paren = n > 0 ? std::strrchr(stat_text, ')') : nullptr;
    if (!open_paren || !close_paren || std::strncmp(open_paren + 1, "qemu-nbd)", 9) != 0)
      continue;
    const char* ppid = close_paren + 2;
    while (*ppid && *ppid != ' ') ++ppid;
    if (std::strtol(ppid, nullptr, 10) != me) continue;
    // Its command line ends with the image's path.
    std::string cmdline(4096, '\0');
    const int cf = open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (cf < 0) continue;
    const ssize_t m = read(cf, cmdline.data(), cmdline.size());
    close(cf);
    cmdline.resize(m > 0 ? size_t(m) : 0);
    const std::string tail = std::string(1, '\0') + path + std::string(1, '\0');
    if (cmdline.size() >= tail.size() &&
        cmdline.compare(cmdline.size() - tail.size(), tail.size(), tail) == 0)
      kill(pid_t(std::strtol(name, nullptr, 10)), SIGKILL);
  }
  closedir(proc);
}

// True when an executable of that name is in a folder of PATH.
bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";
    const std::string file = dir + "/" + name;
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

class NbdStore : public fatfs::BlockStore {
 public:
  NbdStore(const NbdApi& api, nbd_handle* h, uint64_t size, int messages)
      : api_(api), h_(h), size_(size), messages_(messages) {}
  ~NbdStore() override {
    // A clean end: qemu-nbd flushes the image, lets go of its locks and
    // ends before the program does.
    api_.shutdown(h_, 0);
    api_.close(h_);
    if (messages_ >= 0) close(messages_);
  }
  uint64_t Size() const override { return size_; }
  bool StartRead(uint64_t offset, void* buffer, size_t count, uint64_t& ticket,
                 std::string& error) override {
    const int64_t cookie = api_.aio_pread(h_, buffer, count, offset, nbd_completion_callback{}, 0);
    return Started(cookie, ticket, error);
  }
  bool StartWrite(uint64_t offset, const void* data, size_t count, uint64_t& ticket,
                  std::string& error) override {
    const int64_t cookie = api_.aio_pwrite(h_, data, count, offset, nbd_completion_callback{}, 0);
    return Started(cookie, ticket, error);
  }
  bool Wait(uint64_t ticket, std::string& error) override {
    for (;;) {
      const int done = api_.completed(h_, ticket);
      if (done == 1) return true;
      if (done < 0 || api_.poll(h_, -1) < 0) {
        error = Reason();
        return false;
      }
    }
  }
  bool Sync(std::string& error) override {
    if (api_.flush(h_, 0) == 0) return true;
    error = Reason();
    return false;
  }

 private:
  bool Started(int64_t cookie, uint64_t& ticket, std::string& error) {
    if (cookie < 0) {
      error = Reason();
      return false;
    }
    ticket = uint64_t(cookie);
    return true;
  }
  // qemu-nbd's own words where it said something, else libnbd's.
  std::string Reason() const {
    const std::string said = Messages(messages_);
    if (!said.empty()) return said;
    const char* e = api_.get_error();
    return e ? e : "qemu-nbd failed";
  }

  const NbdApi& api_;
  nbd_handle* h_;
  uint64_t size_;
  int messages_;
};

// The images open in this run: the disk image and the drives in it share
// one connection and one cache.
struct OpenImage {
  std::string path;
  dev_t dev;
  ino_t ino;
  std::string format;
  bool writable;
  std::weak_ptr<fatfs::BlockCache> cache;
};
}  // namespace

// The images open in the PC's run.
struct OpenImages {
  std::vector<OpenImage> list;
};

namespace {

std::vector<OpenImage>& TheOpenImages() { return PartOf(&Pc::images).list; }

// How long qemu-nbd with io_uring may take to open an image and answer.
constexpr int kUringReadyMs = 2000;

// Starts qemu-nbd for the image and connects to it; false when it cannot
// (with io_uring: also when it is not ready in time, and it is then ended).
bool Connect(const NbdApi& api, nbd_handle* h, const std::filesystem::path& path,
             const std::string& format, bool writable, bool uring, int messages) {
  // qemu-nbd ends by itself when the program closes a connection it made;
  // a program killed before that (qemu-nbd takes some milliseconds to start)
  // would leave it waiting for a client for ever, holding the image's
  // locks. A watching shell sees the program go and tells qemu-nbd to end
  // (cleanly: it flushes the image and lets go of its locks), again until
  // it has, since a signal that comes while it starts is lost. qemu-nbd
  // takes the shell's place (exec), as socket activation wants.
  std::vector<std::string> args;
  if (OnPath("sh"))
    args = {"sh", "-c",
            "p=$0; [ \"$PPID\" = \"$p\" ] || exit 1\n"
            "( exec 3>&- 1>/dev/null; while kill -0 \"$p\" 2>/dev/null; do sleep 0.5; done\n"
            "  while grep -q qemu-nbd /proc/$$/cmdline 2>/dev/null && kill -TERM $$; do sleep 0.2; done"
            " ) &\n"
            "exec \"$@\"",
            std::to_string(getpid())};
  args.insert(args.end(), {"qemu-nbd", "--format=" + format, "--cache=writeback"});
  if (uring) args.push_back("--aio=io_uring");
  // libnbd would clear every read's buffer first; a read that fails is
  // never used, so the hundreds of megabytes a walk reads are not cleared.
  api.set_pread_initialize(h, false);
  if (!writable) args.push_back("--read-only");
  args.push_back(path.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int saved = dup(STDERR_FILENO);
  if (messages >= 0 && saved >= 0) dup2(messages, STDERR_FILENO);
  bool ok;
  if (!uring) {
    ok = api.connect(h, argv.data()) == 0;
  } else {
    ok = api.aio_connect(h, argv.data()) == 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUringReadyMs);
    while (ok && api.is_ready(h) != 1) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || api.poll(h, int(left) + 1) < 0) ok = false;
    }
    if (!ok) KillServer(path.string());
  }
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  return ok;
}

}  // namespace

std::shared_ptr<fatfs::BlockCache> OpenQemuImage(const std::filesystem::path& path,
                                                 const std::string& format, bool& writable,
                                                 std::string& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  std::vector<OpenImage>& open_images = TheOpenImages();
  std::erase_if(open_images, [](const OpenImage& o) { return o.cache.expired(); });
  for (const OpenImage& o : open_images) {
    if (o.dev != st.st_dev || o.ino != st.st_ino) continue;
    if (o.format != format) {
      error = path.string() + " is named with two formats, " + o.format + " and " + format;
      return nullptr;
    }
    writable = o.writable;
    return o.cache.lock();
  }
  if (!OnPath("qemu-nbd")) {
    error = path.string() + ": format " + format +
            " is read through qemu-nbd, which is not installed (Debian package qemu-utils)";
    return nullptr;
  }
  std::string why;
  const NbdApi* api = LoadNbd(why);
  if (!api) {
    error = path.string() + ": format " + format +
            " needs libnbd (Debian package libnbd0): " + why;
    return nullptr;
  }
  writable = access(path.c_str(), W_OK) == 0;
  nbd_handle* h = api->create();
  if (!h) {
    error = path.string() + ": " + api->get_error();
    return nullptr;
  }
  // qemu-nbd's standard error goes to a file of its own, so that what it
  // says becomes the reason of one line rather than text on the terminal.
  int messages = memfd_create("qemu-nbd", MFD_CLOEXEC);
  std::string said;
  // qemu-nbd with io_uring costs half the processor time per request of its
  // thread pool, but (QEMU 7.2) an image it cannot open then makes it hang
  // for ever, deaf to SIGTERM. So it gets a time to become ready; past
  // that, or when it fails, it is ended and started again with the thread
  // pool, whose answer counts.
  if (!Connect(*api, h, path, format, writable, true, messages)) {
    api->close(h);
    h = api->create();
    if (!h) {
      error = path.string() + ": " + api->get_error();
      if (messages >= 0) close(messages);
      return nullptr;
    }
    if (messages >= 0 && ftruncate(messages, 0) != 0) {
      close(messages);
      messages = -1;
    }
    if (!Connect(*api, h, path, format, writable, false, messages)) {
      said = Messages(messages);
      if (said.empty()) said = api->get_error();
      api->close(h);
      if (messages >= 0) close(messages);
      if (said.find("lock") != std::string::npos)
        error = path.string() + " is in use by another program (qemu-nbd: " + said + ")";
      else
        error = path.string() + ": QEMU cannot open it as " + format + ": " + said;
      return nullptr;
    }
  }
  const int64_t size = api->get_size(h);
  if (size < 0) {
    error = path.string() + ": " + api->get_error();
    api->close(h);
    if (messages >= 0) close(messages);
    return nullptr;
  }
  if (api->is_read_only(h) == 1) writable = false;
  auto store = std::make_shared<NbdStore>(*api, h, uint64_t(size), messages);
  auto cache = std::make_shared<fatfs::BlockCache>(store);
  open_images.push_back({path.string(), st.st_dev, st.st_ino, format, writable, cache});
  return cache;
}

bool WriteBackQemuImages(std::string& error) {
  for (const OpenImage& o : TheOpenImages()) {
    std::shared_ptr<fatfs::BlockCache> cache = o.cache.lock();
    std::string reason;
    if (cache && !cache->Flush(reason)) {
      error = "cannot write " + o.path + ": " + reason;
      return false;
    }
  }
  return true;
}

#endif
