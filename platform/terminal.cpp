// The terminal console. This build has none yet: asking for it fails at
// start-up with a clear message, and the run ends as a host error.
#include "platform/backend.h"

std::unique_ptr<ConsoleBackend> MakeTerminalBackend(const HostOptions&,
                                                    std::string& error) {
  error = "terminal console not available";
  return nullptr;
}
