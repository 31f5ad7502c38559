// Date and time texts and the day difference.
#include "util/datetime.h"

#include <fmt/format.h>

#include "platform/dos.h"
#include "util/radix.h"

namespace {

constexpr const char* kWeekdays[] = {"nedele", "pondeli", "utery",  "streda",
                                     "ctvrtek", "patek",  "sobota", "nedele"};

// Characters from a 1-based position, shorter or empty past the end.
std::string_view Piece(std::string_view text, size_t position, size_t count) {
  if (position > text.size()) return {};
  return text.substr(position - 1, count);
}

}  // namespace

std::string DateText(std::string* weekday) {
  uint16_t year, month, day, week_day;
  GetDate(year, month, day, week_day);
  if (weekday) {
    // The date service gives 0 to 6; anything above 7 has no name.
    *weekday = week_day <= 7 ? kWeekdays[week_day] : "";
  }
  return fmt::format("{:02}.{:02}. {}", day, month, year);
}

std::string TimeText() {
  uint16_t hour, minute, second, hundredths;
  GetTime(hour, minute, second, hundredths);
  return fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
}

int16_t DayDifference(std::string_view stored) {
  const std::string today = DateText();
  const int32_t years =
      DecimalTextValue(Piece(stored, 8, 4)) - DecimalTextValue(Piece(today, 8, 4));
  const int32_t months =
      DecimalTextValue(Piece(stored, 4, 2)) - DecimalTextValue(Piece(today, 4, 2));
  const int32_t days =
      DecimalTextValue(Piece(stored, 1, 2)) - DecimalTextValue(Piece(today, 1, 2));
  // Computed in 16 bits: the wider sum taken modulo 2^16.
  return static_cast<int16_t>(365 * years + 30 * months + days);
}
