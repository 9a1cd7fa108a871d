// STAND-IN until the switch table joins the foundation (see switch_standin.h).
#include "foundation/switch_standin.h"

bool SwitchIsSet(std::uint32_t) { return false; }
