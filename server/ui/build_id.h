// The build identifier of the program (the commit the build was configured from), shown in the
// About box's version line.
#pragma once

const char* BuildIdentifier();
