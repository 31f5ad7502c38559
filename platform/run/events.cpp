// The machine's events as JSON Lines. Each line is written straight to the
// file descriptor, so whatever way the run ends, every event before it is
// in the file.
#include "platform/run/events.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/pc.h"
#include "platform/run/clock.h"
#include "platform/run/end.h"
#include "platform/run/host_io.h"
#include "platform/run/options.h"

// The events of the PC: where they go, or kept in memory.
struct EventsState {
  int fd = -1;
  bool own_fd = false;  // false: standard output, left open
  std::string path;
  bool capture = false;
  std::vector<std::string> captured;

  EventsState() = default;
  EventsState(const EventsState&) = delete;
  EventsState& operator=(const EventsState&) = delete;
  ~EventsState() {
    if (fd >= 0 && own_fd) close(fd);
  }
};

namespace {

EventsState& Events() { return PartOf(&Pc::events); }

void CloseFile(EventsState& e) {
  if (e.fd >= 0 && e.own_fd) close(e.fd);
  e.fd = -1;
  e.own_fd = false;
}

// "the events file FILE", or standard output for "-".
std::string EventsName(const std::string& path) {
  return path == "-" ? std::string("the events to standard output")
                     : "the events file " + path;
}

void AppendJsonString(std::string& out, const char* s) {
  out += '"';
  for (const char* p = s; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

bool OpenEvents(const std::filesystem::path& file, std::string& error) {
  EventsState& e = Events();
  CloseFile(e);
  e.capture = false;
  e.path = file.string();
  if (e.path == "-") {
    // A terminal console draws on standard output: the lines would be
    // drawn over, and the screen broken by them.
    if (RunConsoleKind() == ConsoleKind::Terminal) {
      error = "--events - writes to standard output, which the terminal console "
              "uses; name a file, or add --console headless";
      return false;
    }
    e.fd = STDOUT_FILENO;
    return true;
  }
  e.fd = OpenOutputFile(file);
  if (e.fd < 0) {
    error = "cannot write " + EventsName(e.path) + ": " + std::strerror(errno);
    return false;
  }
  e.own_fd = true;
  return true;
}

void CaptureEventsInMemory() {
  EventsState& e = Events();
  CloseFile(e);
  e.capture = true;
  e.captured.clear();
}

const std::vector<std::string>& CapturedEvents() { return Events().captured; }

void EmitEvent(const char* name, std::initializer_list<EventField> fields) {
  EventsState& e = Events();
  if (e.fd < 0 && !e.capture) return;
  std::string line = "{\"t\":" + std::to_string(MachineElapsedMs()) +
                     ",\"event\":";
  AppendJsonString(line, name);
  for (const EventField& f : fields) {
    line += ',';
    AppendJsonString(line, f.key);
    line += ':';
    if (f.is_bool)
      line += f.value ? "true" : "false";
    else
      line += std::to_string(f.value);
  }
  line += '}';
  if (e.capture) {
    e.captured.push_back(line);
    return;
  }
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(e.fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The log cannot take more: a host error, reported now.
      const std::string reason = n < 0 ? std::strerror(errno) : "nothing written";
      CloseFile(e);
      WriteHostLine("cannot write " + EventsName(e.path) + ": " + reason);
      EndProgram(64);
    }
    done += static_cast<size_t>(n);
  }
}

void CloseEvents() {
  EventsState& e = Events();
  CloseFile(e);
  // The captured events stay readable for the test that made them.
  e.capture = false;
}
