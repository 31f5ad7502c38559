// The boot sector guard of the active partition.
#pragma once

void CheckBootSector();
void SaveBootSector();
void VerifyBootSector();
void RestoreBootSector();
