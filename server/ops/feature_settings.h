// Integer values of the run-time control file by section and key, as the operation objects read
// them. The control file's reader installs its lookup here; until one is installed every key
// answers its default.
#pragma once

#include <cstdint>

using FEATURE_INT_LOOKUP = std::int32_t (*)(const char* section, const char* key, std::int32_t defaultValue);

std::int32_t GetFeatureInt(const char* section, const char* key, std::int32_t defaultValue);
// Null puts the defaults back.
void SetFeatureIntLookup(FEATURE_INT_LOOKUP lookup);

// Whether NetWare partitions and volumes are handled (DLFeatures/NetwareFileSystem).
bool IsNetWareSupportOn();
