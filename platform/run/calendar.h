// Dates of the proleptic Gregorian calendar as days since 1970-01-01, and
// back: what the clock, the DOS date and the FAT stamps count in.
#pragma once

#include <cstdint>

struct CivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

// Days since 1970-01-01 of a date (negative before it). month and day are
// taken as they stand: 1-12 and 1-31 give the date itself.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
// The date of a day counted from 1970-01-01.
CivilDate CivilFromDays(int64_t days);
// The days of a month (1-12) of a year.
int DaysInMonth(int64_t year, int month);

// Division that rounds down: the day of a time before 1970 too.
int64_t FloorDiv(int64_t a, int64_t b);
