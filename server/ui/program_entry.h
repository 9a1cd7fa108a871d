// The entry of the server program: the application, the splash window, the engine bridges and
// the main window, then the message loop until the main window closes.
#pragma once

#include "server/ui/main_dlg.h"

// Answers the program's exit code: 0 after a normal end (and after the usage text asked for with
// /?), else the code of what failed (see server/settings/exit_codes.h).
int RunServerProgram(int argc, char** argv, MAIN_WINDOW_SERVICES services = DefaultMainWindowServices());
