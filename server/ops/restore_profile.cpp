/*
 * Fills the fixed-size restore profile from a partition range and a selection callback.
 */
#include "server/ops/restore_profile.h"

#include <algorithm>

RESTORE_PROFILE MakeRestoreProfile(std::uint32_t first, std::uint32_t last,
                                   const std::function<bool(std::uint32_t)>& isSelected, bool customClientMode,
                                   std::uint32_t options) {
  RESTORE_PROFILE profile{};
  // Clamping keeps n - 1 inside the array: 0 to 120 becomes 1 to 99, and a last number below the
  // first selects nothing.
  const std::uint32_t from = std::max<std::uint32_t>(first, 1);
  const std::uint32_t to = std::min(last, RESTORE_PROFILE_PARTITIONS);
  for (std::uint32_t n = from; n <= to; ++n) profile.selected[n - 1] = isSelected(n) ? 1u : 0u;
  profile.customClientMode = customClientMode ? 1u : 0u;
  profile.options = options;
  profile.clearMask = RESTORE_PROFILE_MASK;
  return profile;
}
