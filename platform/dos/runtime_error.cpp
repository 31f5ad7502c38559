// The program's ends that DOS offers (Halt, the runtime error of an
// unchecked failure) and memory blocks.
#include "platform/dos/runtime_error.h"

#include <new>
#include <string>

#include <fmt/format.h>

#include "platform/console/console.h"
#include "platform/dos.h"
#include "platform/run/end.h"
#include "platform/run/events.h"

void RuntimeError(int code, const std::string& operation,
                  const std::string& dos_path, const std::string& host_path) {
  // A failure while reporting (the console line itself, say) does not
  // report again.
  bool& reporting = ReportingRuntimeError();
  if (!reporting) {
    reporting = true;
    struct Reported {
      bool& reporting;
      ~Reported() { reporting = false; }
    } reported{reporting};
    WriteLn(fmt::format("Runtime error {}", code));
    std::string line = fmt::format("runtime error {}: {}", code, operation);
    if (!dos_path.empty()) line += " " + dos_path;
    if (!host_path.empty()) line += " (" + host_path + ")";
    WriteHostLine(line);
    EmitEvent("runtime_error", {{"code", code}});
  }
  EndProgram(code);
}

void Halt(int exit_code) { EndProgram(exit_code); }

uint8_t* GetMem(uint32_t size) {
  uint8_t* block = new (std::nothrow) uint8_t[size];
  if (!block) RuntimeError(dos_error::kOutOfMemory, "GetMem", "", "");
  return block;
}

void FreeMem(uint8_t* block) { delete[] block; }
