// The text screen's size and the window rectangle: what the console and
// its backends share.
#pragma once

#include <cstdint>

constexpr int kScreenCols = 80;
constexpr int kScreenRows = 25;
constexpr int kScreenBytes = kScreenCols * kScreenRows * 2;  // 4000

struct WindowRect {
  uint8_t x1, y1, x2, y2;  // screen coordinates, inclusive
};
