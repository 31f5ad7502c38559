// The infection alarm and repair dialog of the boot areas.
#pragma once

#include <cstdint>

#include "ui/melody.h"

// Which boot area changed: it selects the texts of the alarm.
enum class AlarmKind : uint8_t { kMasterBoot = 1, kBootSector = 2 };

// Returns only when the repair is allowed (yes, the right password, started
// from A:); the calling guard then writes its copy back. Otherwise the
// machine is halted.
void InfectionAlarm(AlarmKind kind, const MelodyPlayer& melody);
// disk_status: that of the sector write, 0 when it succeeded.
void ShowRepairResult(uint8_t disk_status);
