// AnsiString: the narrow string of the window side. Its bytes are text in the Windows code-page
// slot (2), as the windows hand names and messages to the engine and take them back.
#pragma once

#include <string>

using AnsiString = std::string;
