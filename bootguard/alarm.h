// The infection alarm and repair dialog of the boot areas.
#pragma once

#include <cstdint>

#include "ui/melody.h"

constexpr uint8_t kAlarmMasterBoot = 1;
constexpr uint8_t kAlarmBootSector = 2;

// Returns only when the repair is allowed (yes, the right password, started
// from A:); the calling guard then writes its copy back. Otherwise the
// machine is halted.
void InfectionAlarm(uint8_t kind, const MelodyPlayer& melody);
// disk_status: that of the sector write, 0 when it succeeded.
void ShowRepairResult(uint8_t disk_status);
