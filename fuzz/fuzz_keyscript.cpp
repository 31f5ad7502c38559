// The key script parser, and every key of a script it accepts typed and
// taken, on any input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console/keyscript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KeyScript script;
  std::string error;
  if (!ParseKeyScript(std::string_view(reinterpret_cast<const char*>(data), size),
                      script, error)) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  const size_t keys = script.keys.size();
  ScriptKeySource source(std::move(script), 0, [](const MediumChange&) {});
  int64_t now = 0;
  size_t typed = 0;
  while (!source.Exhausted()) {
    const std::optional<int64_t> at = source.NextKeyMs();
    if (!at || *at < now) __builtin_trap();  // keys never come from the past
    now = *at;
    if (!source.Type(now)) __builtin_trap();
    source.Taken(now);
    if (++typed > keys) __builtin_trap();
  }
  if (typed != keys) __builtin_trap();
  return 0;
}
