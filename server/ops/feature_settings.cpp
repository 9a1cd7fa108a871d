/*
 * Reads the feature as an integer that defaults to 0, meaning off.
 */
#include "server/ops/feature_settings.h"

bool IsNetWareSupportOn() { return GetFeatureInt("DLFeatures", "NetwareFileSystem", 0) != 0; }
