/*
 * Converts and compares address records, steps through group addresses and holds the interface
 * address shared by the process. Records carry host order, while the stored interface address and
 * the dotted-text helpers use network order, so values are swapped at those borders.
 */
#include "server/multicast/mc_address.h"

#include <atomic>

#include "foundation/debug_log.h"
#include "net/zksock.h"

namespace {

std::atomic<std::uint32_t> g_interfaceAddress{0};  // network order

}  // namespace

MC_ADDRESS MakeAddress(std::uint32_t hostOrder) {
  // Value initialisation zeroes the reserved bytes too.
  MC_ADDRESS a{};
  a.address = hostOrder;
  return a;
}

MC_ADDRESS TextToAddress(const char* text) { return MakeAddress(NetToHostLong(DottedToAddress(text))); }

std::string AddressToText(const MC_ADDRESS& address) { return AddressToDotted(HostToNetLong(address.address)); }

bool IsZeroAddress(const MC_ADDRESS& address) { return address.address == 0u; }

bool SameAddress(const MC_ADDRESS& a, const MC_ADDRESS& b) { return a.address == b.address; }

std::uint32_t SetPort(std::uint16_t port) { return port; }

MC_ADDRESS NextGroupAddress(const MC_ADDRESS& address) {
  std::uint32_t a = address.address + 1;
  if ((a & 0xFF) == 0xFF) ++a;
  if ((a & 0xFF) == 0) ++a;
  return MakeAddress(a);
}

MC_ADDRESS DiscoveryGroup() { return MakeAddress(0xE02F0001); }

MC_ADDRESS FirstSessionGroup() { return NextGroupAddress(DiscoveryGroup()); }

void SetInterfaceAddress(std::uint32_t hostOrder) { g_interfaceAddress.store(HostToNetLong(hostOrder)); }

std::uint32_t GetInterfaceAddress() { return NetToHostLong(g_interfaceAddress.load()); }

MC_ADDRESS GetLocalAddressRecord() {
  MC_ADDRESS a = MakeAddress(GetInterfaceAddress());
  DbgPrint("IP Address= %s\n", AddressToText(a));
  return a;
}

MC_ADDRESS GetAdapterAddressRecord(int n) {
  // The adapter list needs the socket layer; start it for the call when nobody else has.
  bool started = false;
  // `started` is true just when this call's own startup succeeded, so the cleanup below never
  // undoes someone else's.
  if (!IsWinSockStarted()) started = WinSockStartup(nullptr) == ZKSOCK_OK;
  MC_ADDRESS a = MakeAddress(NetToHostLong(GetAdapterAddress(n)));
  if (started) WinSockCleanup();
  DbgPrint("IP Address= %s\n", AddressToText(a));
  return a;
}
