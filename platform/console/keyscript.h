// The headless key script: a parser from script text to keys, and a timed
// source that types those keys on the machine clock.
//
// Script text: every character is typed as it stands, line breaks are
// ignored, and names in angle brackets stand for keys (<Enter>, <F1>,
// <Ctrl+A>, <0x41>, ...), pauses (<after 500ms>) and medium changes
// (<eject A>).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/backend.h"

struct MediumChange {
  enum Kind { Insert, Eject, Protect, Unprotect };
  Kind kind = Insert;
  char drive = 'A';  // upper case

  bool operator==(const MediumChange&) const = default;
};

struct ScriptKey {
  TypedKey key;
  // Typed this long after the key before it was taken (or after the start).
  int64_t after_ms = 1000;
  // Made at the moment this key is typed, before it reaches the buffer.
  std::vector<MediumChange> changes;
};

struct KeyScript {
  std::vector<ScriptKey> keys;
  // Changes after the last key: made at once when the last key is taken
  // (at the start, for a script without keys).
  std::vector<MediumChange> trailing;
};

constexpr int64_t kDefaultKeyGapMs = 1000;

// Parses a script. On a fault returns false with a one-line message that
// names the line.
bool ParseKeyScript(std::string_view text, KeyScript& script,
                    std::string& error);

// Types the keys of a script on a clock given as readings (machine ms).
// A key is typed only after the key before it was taken, so at most one
// script key waits untaken.
class ScriptKeySource {
 public:
  using MediumSink = std::function<void(const MediumChange&)>;

  ScriptKeySource() = default;
  // start_ms: the moment the first key's pause counts from. The changes of
  // a script without keys are made here.
  ScriptKeySource(KeyScript script, int64_t start_ms, MediumSink sink);

  // The key typed by now_ms, if its moment has come; its medium changes
  // are made first.
  std::optional<TypedKey> Type(int64_t now_ms);
  // The moment the next key will be typed; none while the key before it
  // is untaken or when no key is left.
  std::optional<int64_t> NextKeyMs() const;
  // The program took the typed key at now_ms.
  void Taken(int64_t now_ms);
  // No key is left to type (an untaken typed key is not counted).
  bool Exhausted() const { return next_ >= script_.keys.size(); }

 private:
  void Apply(const std::vector<MediumChange>& changes);

  KeyScript script_;
  MediumSink sink_;
  size_t next_ = 0;             // the next key to type
  bool awaiting_take_ = false;  // a typed key is not yet taken
  int64_t base_ms_ = 0;         // when the key before the next was taken
};
