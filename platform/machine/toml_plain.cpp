// A quick reader for plain TOML; anything it does not know, it leaves.
#include "platform/machine/toml_plain.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

// Reads one line at a time; columns count from 1, as the parser's do
// (every character taken here is ASCII).
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  bool Read(toml::table& out) {
    out = toml::table{};
    root_ = current_ = &out;
    while (at_ < text_.size()) {
      SkipBlanks();
      const bool read = Peek('[') ? Header() : KeyValue();
      if (!read || !EndOfLine()) return false;
    }
    return true;
  }

 private:
  bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  void SkipBlanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  toml::source_position Here() const {
    return {static_cast<toml::source_index>(line_),
            static_cast<toml::source_index>(at_ - line_start_ + 1)};
  }

  bool BareKey(toml::key& key) {
    const size_t begin = at_;
    const toml::source_position pos = Here();
    while (at_ < text_.size() && IsBareKeyChar(text_[at_])) ++at_;
    if (at_ == begin) return false;
    toml::source_region region;
    region.begin = pos;
    region.end = Here();
    key = toml::key(text_.substr(begin, at_ - begin), std::move(region));
    return true;
  }

  // [a] or [a.b]: each part a table (made when missing), the last one not
  // defined by a header before.
  bool Header() {
    ++at_;
    toml::table* table = root_;
    for (;;) {
      toml::key key;
      if (!BareKey(key)) return false;
      toml::node* node = table->get(key.str());
      if (!node) {
        auto [it, inserted] = table->insert(std::move(key), toml::table{});
        node = &it->second;
      }
      table = node->as_table();
      if (!table) return false;
      if (Peek(']')) break;
      if (!Peek('.')) return false;
      ++at_;
    }
    ++at_;
    for (const toml::table* done : defined_)
      if (done == table) return false;
    defined_.push_back(table);
    current_ = table;
    return true;
  }

  bool KeyValue() {
    if (at_ >= text_.size() || text_[at_] == '\n' || text_[at_] == '#' || text_[at_] == '\r')
      return true;  // a blank or comment line
    toml::key key;
    if (!BareKey(key)) return false;
    SkipBlanks();
    if (!Peek('=')) return false;
    ++at_;
    SkipBlanks();
    if (current_->contains(key.str())) return false;
    if (Peek('"') || Peek('\'')) return String(std::move(key));
    if (text_.compare(at_, 4, "true") == 0) return Insert(std::move(key), true, 4);
    if (text_.compare(at_, 5, "false") == 0) return Insert(std::move(key), false, 5);
    return Integer(std::move(key));
  }

  template <typename T>
  bool Insert(toml::key&& key, T&& value, size_t length) {
    at_ += length;
    if (at_ < text_.size() && IsBareKeyChar(text_[at_])) return false;
    current_->insert(std::move(key), std::forward<T>(value));
    return true;
  }

  // A string of printable ASCII characters and tabs on one line, a basic
  // one ("...") without escapes.
  bool String(toml::key&& key) {
    const char quote = text_[at_];
    if (text_.compare(at_, 3, std::string(3, quote)) == 0) return false;
    size_t end = at_ + 1;
    for (; end < text_.size() && text_[end] != quote; ++end) {
      const char c = text_[end];
      if ((c == '\\' && quote == '"') || (c != '\t' && (c < 0x20 || c > 0x7E))) return false;
    }
    if (end >= text_.size()) return false;
    std::string value(text_.substr(at_ + 1, end - at_ - 1));
    return Insert(std::move(key), std::move(value), end + 1 - at_);
  }

  // A decimal whole number of at most 18 digits, without a leading zero.
  bool Integer(toml::key&& key) {
    size_t i = at_;
    const bool negative = i < text_.size() && text_[i] == '-';
    if (negative || (i < text_.size() && text_[i] == '+')) ++i;
    const size_t first = i;
    int64_t value = 0;
    while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9')
      value = value * 10 + (text_[i++] - '0');
    const size_t digits = i - first;
    if (digits == 0 || digits > 18 || (digits > 1 && text_[first] == '0')) return false;
    return Insert(std::move(key), negative ? -value : value, i - at_);
  }

  // Blanks, a comment of printable ASCII characters and tabs, the line's end.
  bool EndOfLine() {
    SkipBlanks();
    if (Peek('#'))
      for (++at_; at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '\r'; ++at_)
        if (text_[at_] != '\t' && (text_[at_] < 0x20 || text_[at_] > 0x7E)) return false;
    if (Peek('\r')) {
      ++at_;
      if (!Peek('\n')) return false;
    }
    if (at_ < text_.size()) {
      if (!Peek('\n')) return false;
      ++at_;
    }
    ++line_;
    line_start_ = at_;
    return true;
  }

  std::string_view text_;
  size_t at_ = 0, line_ = 1, line_start_ = 0;
  toml::table* root_ = nullptr;
  toml::table* current_ = nullptr;             // the table of the last header
  std::vector<const toml::table*> defined_;  // the tables a header defined
};

}  // namespace

bool ParsePlainToml(std::string_view text, toml::table& out) {
  return PlainReader(text).Read(out);
}
