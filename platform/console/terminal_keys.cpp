// Terminal bytes to DOS key codes. The sequences understood are those of
// xterm and its kin (tmux, screen, VTE, the Linux console): CSI sequences
// "ESC [ ... final", SS3 sequences "ESC O final" and the Linux console's
// "ESC [ [ A".."E". Modifiers (Shift, Ctrl, Alt in the parameters) are
// dropped: a modified arrow is the arrow. Anything not understood is
// dropped whole rather than typed as loose characters.
#include "platform/console/terminal_keys.h"

#include <array>
#include <cstdlib>

namespace {

constexpr uint8_t kEsc = 27;
constexpr size_t kMaxParams = 32;  // longer is no key sequence

// "ESC [ n ~": the key numbered n.
std::optional<uint8_t> TildeKey(int n) {
  switch (n) {
    case 1: case 7: return dos_key::kHome;
    case 2: return dos_key::kIns;
    case 3: return dos_key::kDel;
    case 4: case 8: return dos_key::kEnd;
    case 5: return dos_key::kPgUp;
    case 6: return dos_key::kPgDn;
    case 11: case 12: case 13: case 14: case 15:
      return static_cast<uint8_t>(dos_key::kF1 + (n - 11));
    case 17: case 18: case 19: case 20: case 21:
      return static_cast<uint8_t>(dos_key::kF1 + 5 + (n - 17));
    case 23: return dos_key::kF11;
    case 24: return dos_key::kF12;
    default: return std::nullopt;
  }
}

// The final byte shared by CSI and SS3 forms: arrows, Home/End, F1-F4.
std::optional<uint8_t> LetterKey(uint8_t final_byte) {
  switch (final_byte) {
    case 'A': return dos_key::kUp;
    case 'B': return dos_key::kDown;
    case 'C': return dos_key::kRight;
    case 'D': return dos_key::kLeft;
    case 'H': return dos_key::kHome;
    case 'F': return dos_key::kEnd;
    case 'P': case 'Q': case 'R': case 'S':
      return static_cast<uint8_t>(dos_key::kF1 + (final_byte - 'P'));
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<uint8_t> UnicodeToCp437(char32_t cp) {
  if (cp < 0x80) return static_cast<uint8_t>(cp);
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    for (size_t c = 0; c < 256; ++c) t[c] = Cp437ToUnicode(static_cast<uint8_t>(c));
    return t;
  }();
  // Code 0 shows as a blank but is no character one can type.
  for (size_t c = 1; c < 256; ++c)
    if ((c < 0x20 || c >= 0x7F) && table[c] == cp) return static_cast<uint8_t>(c);
  return std::nullopt;
}

void TerminalKeyDecoder::Feed(std::string_view bytes, int64_t now_ms) {
  for (char b : bytes) Feed(static_cast<uint8_t>(b), now_ms);
}

void TerminalKeyDecoder::Feed(uint8_t byte, int64_t now_ms) {
  Tick(now_ms);
  switch (state_) {
    case State::Ground:
      break;
    case State::Esc:
      if (byte == '[') {
        state_ = State::Csi;
        params_.clear();
        return;
      }
      if (byte == 'O') {
        state_ = State::Ss3;
        params_.clear();
        return;
      }
      // Escape and then another key (Alt+key sends this): both keys.
      keys_.push_back(PlainKey(kEsc));
      state_ = State::Ground;
      break;
    case State::Csi:
      if (byte == '[' && params_.empty()) {
        state_ = State::LinuxF;
        return;
      }
      if (byte >= 0x20 && byte <= 0x3F) {
        params_ += static_cast<char>(byte);
        if (params_.size() > kMaxParams) state_ = State::Ground;
        return;
      }
      if (byte >= 0x40 && byte <= 0x7E) {
        FinishCsi(byte);
        state_ = State::Ground;
        return;
      }
      // A control byte breaks the sequence off; the byte counts on its own.
      state_ = State::Ground;
      break;
    case State::Ss3:
      if (byte >= 0x30 && byte <= 0x3F) {
        params_ += static_cast<char>(byte);
        if (params_.size() > kMaxParams) state_ = State::Ground;
        return;
      }
      if (byte >= 0x40 && byte <= 0x7E) {
        FinishSs3(byte);
        state_ = State::Ground;
        return;
      }
      state_ = State::Ground;
      break;
    case State::LinuxF:
      state_ = State::Ground;
      if (byte >= 'A' && byte <= 'E') {
        keys_.push_back(TwoPartKey(static_cast<uint8_t>(dos_key::kF1 + (byte - 'A'))));
        return;
      }
      if (byte >= 0x40 && byte <= 0x7E) return;
      break;
    case State::Utf8:
      if ((byte & 0xC0) == 0x80) {
        code_point_ = (code_point_ << 6) | (byte & 0x3F);
        if (--utf8_left_ > 0) return;
        state_ = State::Ground;
        static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        const bool valid = code_point_ >= kMin[utf8_length_] &&
                           code_point_ <= 0x10FFFF &&
                           !(code_point_ >= 0xD800 && code_point_ <= 0xDFFF);
        if (valid)
          if (std::optional<uint8_t> code = UnicodeToCp437(code_point_))
            keys_.push_back(PlainKey(*code));
        return;
      }
      // Not a continuation: the broken character is dropped.
      state_ = State::Ground;
      break;
  }

  // Ground: a byte that begins something, or a key of its own.
  if (byte == kEsc) {
    state_ = State::Esc;
    started_ms_ = now_ms;
    return;
  }
  if (byte >= 0x80) {
    if (byte >= 0xC2 && byte <= 0xF4) {
      utf8_length_ = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      utf8_left_ = utf8_length_ - 1;
      code_point_ = byte & (byte >= 0xF0 ? 0x07 : byte >= 0xE0 ? 0x0F : 0x1F);
      state_ = State::Utf8;
      started_ms_ = now_ms;
    }
    return;  // any other high byte is no UTF-8: dropped
  }
  Plain(byte);
}

void TerminalKeyDecoder::Plain(uint8_t byte) {
  if (byte == 0) {
    keys_.push_back(TwoPartKey(dos_key::kCtrlAt));  // as the PC gives it
  } else if (byte == 127) {
    keys_.push_back(PlainKey(8));  // the Backspace key of most terminals
  } else {
    keys_.push_back(PlainKey(byte));
  }
}

// Pre: "ESC [", params_ and then final_byte have been read.
void TerminalKeyDecoder::FinishCsi(uint8_t final_byte) {
  // Private forms ("ESC [ <", "ESC [ ?", ...) are reports, not keys.
  if (!params_.empty() && params_[0] >= '<' && params_[0] <= '?') return;
  // The first parameter names the key; the second would be its modifiers.
  const int first = std::atoi(params_.c_str());
  if (final_byte == '~') {
    if (std::optional<uint8_t> k = TildeKey(first)) keys_.push_back(TwoPartKey(*k));
    return;
  }
  if (final_byte == 'Z') {
    keys_.push_back(TwoPartKey(dos_key::kShiftTab));
    return;
  }
  // "ESC [ row ; col R" is a cursor report; F3 comes as "ESC [ R" or with
  // the key number 1 ("ESC [ 1 ; 2 R").
  if (final_byte == 'R' && !params_.empty() && first != 1) return;
  if (std::optional<uint8_t> k = LetterKey(final_byte)) keys_.push_back(TwoPartKey(*k));
}

void TerminalKeyDecoder::FinishSs3(uint8_t final_byte) {
  if (std::optional<uint8_t> k = LetterKey(final_byte)) {
    keys_.push_back(TwoPartKey(*k));
    return;
  }
  // The keypad in application mode.
  if (final_byte == 'M') {
    keys_.push_back(PlainKey(13));
  } else if (final_byte >= 'p' && final_byte <= 'y') {
    keys_.push_back(PlainKey(static_cast<uint8_t>('0' + (final_byte - 'p'))));
  } else {
    static const char kOps[] = "*+,-./";  // 'j'..'o'
    if (final_byte >= 'j' && final_byte <= 'o')
      keys_.push_back(PlainKey(static_cast<uint8_t>(kOps[final_byte - 'j'])));
    else if (final_byte == 'X')
      keys_.push_back(PlainKey('='));
  }
}

void TerminalKeyDecoder::EndUnfinishedSequence() {
  switch (state_) {
    case State::Esc:
      keys_.push_back(PlainKey(kEsc));
      break;
    case State::Csi:
    case State::Ss3:
      // Escape and then '[' or 'O' typed on their own (or with Alt).
      if (params_.empty()) {
        keys_.push_back(PlainKey(kEsc));
        keys_.push_back(PlainKey(state_ == State::Csi ? '[' : 'O'));
      }
      break;
    default:
      break;  // a broken sequence or character: dropped
  }
  state_ = State::Ground;
}

void TerminalKeyDecoder::Tick(int64_t now_ms) {
  if (state_ != State::Ground && now_ms - started_ms_ >= kLoneEscapeMs) EndUnfinishedSequence();
}

void TerminalKeyDecoder::TakeKeys(std::vector<TypedKey>& out) {
  out.insert(out.end(), keys_.begin(), keys_.end());
  keys_.clear();
}

std::optional<int64_t> TerminalKeyDecoder::DeadlineMs() const {
  if (state_ == State::Ground) return std::nullopt;
  return started_ms_ + kLoneEscapeMs;
}
