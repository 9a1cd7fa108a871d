#include "server/settings/local_adapter.h"

#include "server/multicast/mc_address.h"

bool IsLocalAdapterAddress(std::uint32_t hostOrderAddress) {
  if (hostOrderAddress == 0) return false;
  for (int n = 0;; ++n) {
    const MC_ADDRESS a = GetAdapterAddressRecord(n);
    if (IsZeroAddress(a)) return false;
    if (a.address == hostOrderAddress) return true;
  }
}

bool IsLocalAdapterText(const char* dotted) {
  const MC_ADDRESS a = TextToAddress(dotted);
  return a.address != 0xFFFFFFFFu && IsLocalAdapterAddress(a.address);
}
