// The edition settings that the operation objects read from the run-time control file.
#pragma once

#include "engine/operations/run_time_control.h"

// Whether NetWare partitions and volumes are handled (DLFeatures/NetwareFileSystem).
bool IsNetWareSupportOn();
