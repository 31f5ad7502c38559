// Comments taken out of a TOML text before it is parsed: the parser spends
// most of its work on each character, and the comments of a machine.toml
// are about half of it.
#pragma once

#include <string>
#include <string_view>

// The text with its plain comments taken out, each with the blanks before
// it: a comment of printable ASCII characters and tabs that begins outside
// any string. Every line keeps its place, and every key and value its
// line and column. A text with a multi-line string, and a line whose
// strings do not end on it, are left as they are. What parses, parses to
// the same document as the text; what does not is parsed again as it was
// written, for the parser's own message.
std::string WithoutPlainComments(std::string_view text);
