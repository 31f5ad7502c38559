// The three help pages.
#pragma once

[[noreturn]] void ShowHelp();
