/*
 * Turns one integer setting into a switch: any nonzero is on.
 */
#include "engine/operations/feature_settings.h"

bool IsNetWareSupportOn() { return GetFeatureInt("DLFeatures", "NetwareFileSystem", 0) != 0; }
