// The master boot record guard.
#pragma once

void CheckMasterBoot();
void SaveMasterBoot();
void VerifyMasterBoot();
void RestoreMasterBoot();
