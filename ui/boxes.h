// One-line message boxes and the alarm beep.
#pragma once

#include <cstdint>
#include <string_view>

// The bell character: written to the console it prints nothing.
constexpr char kBell = 7;

void AlarmBeep();
// Three bell characters at the cursor: the end of a check line that reports
// an error. They print nothing.
void ThreeBells();
// The key that closed the box (BoxKey), exactly as read.
char ErrorBox(std::string_view text);
void TimedErrorBox(std::string_view text);
void FinalErrorBox(std::string_view text);
void NoticeBox(std::string_view text);
void TimedNoticeBox(std::string_view text, uint8_t background,
                    uint8_t text_color, uint16_t tenths);
