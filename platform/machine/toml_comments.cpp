// Comments taken out of a TOML text before it is parsed.
#include "platform/machine/toml_comments.h"

namespace {

// Where the comment of line begins, or npos: outside strings, after which
// only printable ASCII characters and tabs follow (a carriage return may
// end the line).
size_t PlainCommentAt(std::string_view line) {
  char quote = 0;  // the quote of the string the scan is in
  size_t at = std::string_view::npos;
  for (size_t i = 0; i < line.size() && at == std::string_view::npos; ++i) {
    const char c = line[i];
    if (quote == '"' && c == '\\') {
      ++i;  // the escaped character
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      at = i;
    }
  }
  if (at == std::string_view::npos) return at;
  std::string_view rest = line.substr(at);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  for (const char c : rest)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::string_view::npos;
  return at;
}

}  // namespace

std::string WithoutPlainComments(std::string_view text) {
  if (text.find("\"\"\"") != std::string_view::npos ||
      text.find("'''") != std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t taken = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end);
    const size_t at = PlainCommentAt(line);
    if (at == std::string_view::npos) {
      out.append(text.substr(0, taken));
    } else {
      size_t keep = at;
      while (keep > 0 && (line[keep - 1] == ' ' || line[keep - 1] == '\t')) --keep;
      out.append(line.substr(0, keep));
      if (line.back() == '\r') out.push_back('\r');
      if (end != std::string_view::npos) out.push_back('\n');
    }
    text.remove_prefix(taken);
  }
  return out;
}
