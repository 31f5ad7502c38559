// Throughput of the console core on the headless backend and the virtual
// clock: character output, output that scrolls a window on every line, a
// screen dump, and the cost of the polls that the waits make (a key test,
// a clock reading).
//
//   bench_console [--seconds S]
//
// Each case runs for about S seconds (default 0.5) and reports the time per
// operation and the operations per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/console/backend.h"
#include "platform/console/console.h"
#include "platform/console/console_start.h"
#include "platform/dos.h"
#include "platform/pc.h"
#include "platform/run/clock.h"
#include "platform/run/options.h"

namespace {

double g_seconds = 0.5;
uint64_t g_sink = 0;  // printed at the end, so the work is not dropped

// Runs body(n) with growing n until it lasts long enough; n operations.
void Measure(const char* name, const std::function<void(int64_t)>& body) {
  using Clock = std::chrono::steady_clock;
  int64_t n = 1000;
  for (;;) {
    const auto start = Clock::now();
    body(n);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (s >= g_seconds || n > (int64_t{1} << 40)) {
      const double per_ns = s * 1e9 / static_cast<double>(n);
      std::printf("%-44s %10.1f ns/op %14.0f op/s\n", name, per_ns,
                  static_cast<double>(n) / s);
      return;
    }
    n *= s > 0.01 ? static_cast<int64_t>(g_seconds / s * 1.2) + 1 : 10;
  }
}

void StartHeadless() {
  StartClock(ClockKind::Virtual, 788954400000);  // 1995-01-03 10:00:00
  HostOptions options;
  // A key that never comes within the benchmark, so polling never ends.
  options.keys_text = "<after 100000min>x";
  std::string error;
  if (!StartConsole(options, ConsoleKind::Headless, error)) {
    std::fprintf(stderr, "bench_console: %s\n", error.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Pc pc;  // the emulated PC the benchmark runs on
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      g_seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_console [--seconds S]\n");
      return 64;
    }
  }
  StartHeadless();

  Measure("WriteChar, full screen (per char)", [](int64_t n) {
    TextMode(3);
    for (int64_t i = 0; i < n; ++i) WriteChar(static_cast<char>('A' + i % 26));
  });

  const std::string line(70, 'x');
  Measure("Write 70 chars, 80x25 window (per char)", [&](int64_t n) {
    TextMode(3);
    for (int64_t i = 0; i < n; i += 70) Write(line);
  });

  Measure("WriteLn, 60x20 window scrolling (per line)", [&](int64_t n) {
    TextMode(3);
    Window(10, 3, 69, 22);
    GotoXY(1, 20);
    for (int64_t i = 0; i < n; ++i) WriteLn("scroll");
    Window(1, 1, 80, 25);
  });

  Measure("WriteLn, full screen scrolling (per line)", [&](int64_t n) {
    TextMode(3);
    GotoXY(1, 25);
    for (int64_t i = 0; i < n; ++i) WriteLn(line);
  });

  Measure("FormatScreenDump (per dump)", [](int64_t n) {
    for (int64_t i = 0; i < n; ++i)
      g_sink += FormatScreenDump(CurrentScreenView()).size();
  });

  Measure("KeyPressed poll without a key", [](int64_t n) {
    for (int64_t i = 0; i < n; ++i) g_sink += KeyPressed();
  });

  Measure("GetTime reading", [](int64_t n) {
    uint16_t h, m, s, hs;
    for (int64_t i = 0; i < n; ++i) {
      GetTime(h, m, s, hs);
      g_sink += hs;
    }
  });

  Measure("GetTime + KeyPressed (one timed-wait pass)", [](int64_t n) {
    uint16_t h, m, s, hs;
    for (int64_t i = 0; i < n; ++i) {
      GetTime(h, m, s, hs);
      g_sink += static_cast<uint64_t>(hs) + (KeyPressed() ? 1 : 0);
    }
  });
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(g_sink));
  return 0;
}
