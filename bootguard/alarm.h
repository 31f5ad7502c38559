// The infection alarm and repair dialog of the boot areas.
#pragma once

#include <cstdint>

constexpr uint8_t kAlarmMasterBoot = 1;
constexpr uint8_t kAlarmBootSector = 2;

// Returns only after a repair attempt; otherwise the machine is halted.
void InfectionAlarm(uint8_t kind);
void ShowRepairResult();
