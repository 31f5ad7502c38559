// Date and time texts and the day difference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Today's date text (DD.MM. YYYY); the weekday name goes to *weekday when
// given.
std::string DateText(std::string* weekday = nullptr);
// The time text of now (HH:MM:SS).
std::string TimeText();
// The stored date text minus today, in days, by the 365/30 rule.
int16_t DayDifference(std::string_view stored);
