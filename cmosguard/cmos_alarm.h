// The CMOS alarm, restore, clock entry and restart.
#pragma once

void CmosAlarm();
void RestoreCmos();
[[noreturn]] void RestartMachine();
