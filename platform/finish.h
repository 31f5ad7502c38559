// The finishing steps of the run, as main carries them out.
#pragma once

#include "platform/run/end.h"

// The finishing steps, in order: the console (last screen, dumps, the
// terminal given back), the files closed, the exit event, the events
// closed, the state saved, the device failures said, the closing host
// line. Returns the exit code: the end's, or that of a failure on the way.
int FinishProgram(const ProgramEnd& end);
