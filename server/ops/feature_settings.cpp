#include "server/ops/feature_settings.h"

namespace {
FEATURE_INT_LOOKUP g_lookup = nullptr;
}

std::int32_t GetFeatureInt(const char* section, const char* key, std::int32_t defaultValue) {
  return g_lookup ? g_lookup(section, key, defaultValue) : defaultValue;
}

void SetFeatureIntLookup(FEATURE_INT_LOOKUP lookup) { g_lookup = lookup; }

bool IsNetWareSupportOn() { return GetFeatureInt("DLFeatures", "NetwareFileSystem", 0) != 0; }
