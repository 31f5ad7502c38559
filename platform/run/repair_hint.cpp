// The repair hint: the command line given, made into the command that
// repairs from A:, each word quoted for a shell.
#include "platform/run/repair_hint.h"

#include <cstdio>

namespace {

// RepairCommandLine passes each word through ShellQuoteWord, which has SafeInShell judge every
// character and then picks the plainest of three forms that fits. RepairHint only puts fixed
// wording before a finished command line. No state is kept between calls.
bool SafeInShell(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  switch (c) {
    case '_': case '@': case '%': case '+': case ':': case ',': case '.':
    case '/': case '-':
      return true;
    case '=':
      return !first;  // NAME=VALUE first on a line is an assignment
    default:
      return false;
  }
}

}  // namespace

std::string ShellQuoteWord(const std::string& word, bool first) {
  // An empty word must come out as '', or it would vanish from the line.
  bool plain = !word.empty();
  bool printable = true;
  for (const char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    // The flag tells the word's place on the line, not the character's: A=1 is quoted as the
    // command but stays bare as an argument.
    if (!SafeInShell(ch, first)) plain = false;
    if (c < 0x20 || c >= 0x7f) printable = false;
  }
  if (plain) return word;
  std::string out;
  if (printable) {
    out = "'";
    // Single quotes allow no escape inside, so each quote closes, adds \' and reopens: it's
    // becomes 'it'\''s'.
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  out = "$'";
  for (const char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      // The unsigned value keeps byte 0xE9 at two digits, \xE9, which with the terminator fills
      // hex exactly.
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
      out += hex;
    } else {
      out += ch;
    }
  }
  return out + "'";
}

std::string RepairCommandLine(const std::vector<std::string>& words) {
  std::string line = ShellQuoteWord(words.empty() ? "kvardelo" : words[0], true);
  line += " --boot A:";
  for (size_t i = 1; i < words.size(); ++i) line += " " + ShellQuoteWord(words[i]);
  return line;
}

std::string RepairHint(const std::string& command_line) {
  return "to repair it from the diskette in A:, run: " + command_line;
}
