// One end of a multicast link for the namespace tests, driven over stdin and stdout.
//
//   mc_probe adapters                                  the usable adapter addresses, then "END"
//   mc_probe recv IFACE GROUP1 GROUP2 PORT COUNT       joins both groups on the interface (GROUP1
//       through the notification thread, GROUP2 through the overlapped receive), prints "JOINED",
//       waits for data packets 0..COUNT-1 on GROUP1 and 100.. on GROUP2, prints "GOT1 ...",
//       "GOT2 ...", leaves both groups, prints "LEFT" and exits after a line on stdin
//   mc_probe send IFACE GROUP1 GROUP2 PORT COUNT       sends those packets, with damaged ones
//       among them, in rounds until a line arrives on stdin
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "server/multicast/msockobj.h"

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
std::set<std::uint64_t> g_got1, g_got2;

void Record(std::set<std::uint64_t>& into, const void* datagram, std::uint32_t length) {
  if (McCheckPacket(datagram, length) != MC_PACKET_OK) return;
  const auto* h = static_cast<const MC_PACKET_HEADER*>(datagram);
  if (h->type != MC_PKT_DATA) return;
  std::lock_guard lock(g_lock);
  into.insert(h->value);
  g_changed.notify_all();
}

bool LineOnStdin(int timeoutMs) {
  pollfd p{0, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

std::string Join(const std::set<std::uint64_t>& values) {
  std::string s;
  for (auto v : values) s += " " + std::to_string(v);
  return s;
}

int Adapters() {
  for (int n = 0; n < 100; ++n) {
    MC_ADDRESS a = GetAdapterAddressRecord(n);
    if (IsZeroAddress(a)) break;
    std::cout << AddressToText(a) << "\n";
  }
  std::cout << "END" << std::endl;
  return 0;
}

int Receive(const MC_ADDRESS& group1, const MC_ADDRESS& group2, std::uint16_t port, unsigned count) {
  MSockObj* s1 = nullptr;
  MSockObj* s2 = nullptr;
  if (!OpenMulticastSocket(&s1, port, group1,
                           [](MSockObj*, const void* d, std::uint32_t n, std::uint32_t) {
                             if (d) Record(g_got1, d, n);
                           }, nullptr) ||
      !OpenMulticastSocket(&s2, port, group2, nullptr, nullptr)) {
    std::cout << "OPEN FAILED" << std::endl;
    return 1;
  }
  static std::uint8_t buffer[8192];
  ZKRESULT rc = StartAsyncReceive(s2, buffer, sizeof buffer, [](MSockObj*, ZKRESULT code, std::uint32_t bytes) {
    if (code == ZKSOCK_OK) Record(g_got2, buffer, bytes);
  });
  if (rc != ZKSOCK_OK) {
    std::cout << "ASYNC FAILED " << rc << std::endl;
    return 1;
  }
  std::cout << "JOINED" << std::endl;
  {
    std::unique_lock lock(g_lock);
    g_changed.wait_for(lock, std::chrono::seconds(10),
                       [&] { return g_got1.size() >= count && g_got2.size() >= count; });
    std::cout << "GOT1" << Join(g_got1) << "\nGOT2" << Join(g_got2) << std::endl;
  }
  CloseMulticastSocket(s1);
  CloseMulticastSocket(s2);
  std::cout << "LEFT" << std::endl;
  LineOnStdin(10000);
  GetSocketContainer().CloseAll();
  return IsWinSockStarted() ? 1 : 0;
}

int Send(const MC_ADDRESS& group1, const MC_ADDRESS& group2, std::uint16_t port, unsigned count) {
  MSockObj* s1 = nullptr;
  MSockObj* s2 = nullptr;
  if (!OpenMulticastSocket(&s1, port, group1, nullptr, nullptr) ||
      !OpenMulticastSocket(&s2, port, group2, nullptr, nullptr)) {
    std::cout << "OPEN FAILED" << std::endl;
    return 1;
  }
  SetMulticastLoopback(s1, false);
  SetMulticastTtl(s1, 2);
  std::uint8_t packet[MC_PACKET_BUFFER];
  std::uint8_t payload[MC_DATA_PAYLOAD];
  std::memset(payload, 0x3C, sizeof payload);
  for (int round = 0; round < 500 && !LineOnStdin(20); ++round) {
    for (unsigned n = 0; n < count; ++n) {
      std::size_t length = McBuildData(packet, n, payload, sizeof payload - n);
      SendPacket(s1, packet, static_cast<std::uint32_t>(length));
      length = McBuildData(packet, 100 + n, payload, 33);
      SendPacket(s2, packet, static_cast<std::uint32_t>(length));
    }
    // Damaged packets: a wrong checksum, and a length field past the end of the datagram.
    std::size_t length = McBuildData(packet, 9999, payload, 10);
    packet[30] ^= 0xFF;
    SendPacket(s1, packet, static_cast<std::uint32_t>(length));
    length = McBuildData(packet, 9998, payload, 100);
    SendPacket(s1, packet, static_cast<std::uint32_t>(length - 1));
  }
  GetSocketContainer().CloseAll();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "adapters") == 0) return Adapters();
  if (argc != 7) {
    std::fprintf(stderr, "usage: mc_probe adapters | recv|send IFACE GROUP1 GROUP2 PORT COUNT\n");
    return 2;
  }
  SetInterfaceAddress(TextToAddress(argv[2]).address);
  MC_ADDRESS group1 = TextToAddress(argv[3]), group2 = TextToAddress(argv[4]);
  auto port = static_cast<std::uint16_t>(std::atoi(argv[5]));
  auto count = static_cast<unsigned>(std::atoi(argv[6]));
  if (std::strcmp(argv[1], "recv") == 0) return Receive(group1, group2, port, count);
  if (std::strcmp(argv[1], "send") == 0) return Send(group1, group2, port, count);
  return 2;
}
