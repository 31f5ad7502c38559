// The console's colour numbers and the frame flag of DrawWindow, by name.
#pragma once

#include <cstdint>

// Text colours 0-15; backgrounds take the low three bits of a number, so
// that a background of kLightGreen (10) shows green.
constexpr uint8_t kBlack = 0;
constexpr uint8_t kBlue = 1;
constexpr uint8_t kGreen = 2;
constexpr uint8_t kCyan = 3;
constexpr uint8_t kRed = 4;
constexpr uint8_t kMagenta = 5;
constexpr uint8_t kBrown = 6;
constexpr uint8_t kLightGray = 7;
constexpr uint8_t kDarkGray = 8;
constexpr uint8_t kLightBlue = 9;
constexpr uint8_t kLightGreen = 10;
constexpr uint8_t kLightCyan = 11;
constexpr uint8_t kLightRed = 12;
constexpr uint8_t kLightMagenta = 13;
constexpr uint8_t kYellow = 14;
constexpr uint8_t kWhite = 15;
// Added to a text colour: the text blinks.
constexpr uint8_t kBlink = 128;

// The frame argument of DrawWindow.
constexpr uint8_t kNoFrame = 0;
constexpr uint8_t kDoubleFrame = 1;
