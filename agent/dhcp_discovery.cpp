/*
 * Broadcasts a request for one DHCP option and turns the first answer that passes the checks into
 * a dotted address. FindConsoleByDhcp drives it: it picks the local IPv4 and MAC address, binds
 * one socket for the run, and for each attempt sends a packet from BuildInformRequest and hands
 * what arrives to ReadInformAnswer until one is accepted or the wait ends. The transaction id ties
 * request and answer together: it is drawn anew per attempt, so a late answer to an earlier
 * attempt no longer matches.
 */
#include "agent/dhcp_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "agent/agent_log.h"

namespace {

constexpr std::size_t COOKIE_OFFSET = 236;
constexpr std::uint8_t COOKIE[4] = {99, 130, 83, 99};
constexpr std::uint8_t DHCP_ACK = 5;

// Decides only what gets logged: an answer with a code outside this set is still read on and can
// succeed.
bool KnownOption(int code) { return (code >= 1 && code <= 15) || code == 43 || (code >= 50 && code <= 61); }

// The first up IPv4 address that is not a loopback one, in network order; 0 when none.
std::uint32_t OwnAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  std::uint32_t found = 0;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    found = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

DHCP_PACKET BuildInformRequest(std::uint32_t xid, std::uint32_t ownAddress, const MAC_ADDRESS& mac, int option) {
  // Value-initialised, so whatever is not set below goes out as zero, including the bytes after
  // the end option: 240 + 7 = 247 bytes are laid out, the remaining 189 are padding.
  DHCP_PACKET p{};
  p[0] = 1;
  p[1] = 1;
  p[2] = 6;
  std::memcpy(&p[4], &xid, 4);
  p[8] = 0x10;
  p[9] = 0x27;
  std::memcpy(&p[12], &ownAddress, 4);
  std::memcpy(&p[28], mac.data(), 6);
  std::memcpy(&p[COOKIE_OFFSET], COOKIE, 4);
  const std::uint8_t options[] = {53, 1, 8, 55, 1, static_cast<std::uint8_t>(option), 255};
  std::memcpy(&p[240], options, sizeof options);
  return p;
}

bool ReadInformAnswer(const std::uint8_t* data, std::size_t length, std::uint32_t xid, const MAC_ADDRESS& mac,
                      int option, AGENT_LOG& log, std::string* address) {
  // The fixed part and the cookie take 236 + 4 = 240 bytes; checking that first keeps the fixed
  // offsets read below inside the buffer.
  if (length < COOKIE_OFFSET + 4 || data[0] != 2) return false;
  if (std::memcmp(&data[4], &xid, 4) != 0) return false;
  if (std::memcmp(&data[28], mac.data(), 6) != 0) return false;
  if (std::memcmp(&data[COOKIE_OFFSET], COOKIE, 4) != 0) return false;
  bool ack = false;
  std::string found;
  for (std::size_t at = COOKIE_OFFSET + 4; at < length;) {
    const int code = data[at];
    if (code == 255) break;
    // Code 0 is padding: a single byte with no length after it, so it cannot be stepped over like
    // the others.
    if (code == 0) {
      ++at;
      continue;
    }
    if (at + 1 >= length) return false;  // no length byte
    const std::size_t size = data[at + 1];
    if (at + 2 + size > length) return false;  // the option runs past what was received
    const std::uint8_t* value = &data[at + 2];
    if (code == 53) {
      ack = size == 1 && value[0] == DHCP_ACK;
    } else if (code == option) {
      if (size < 4) return false;
      char text[16];
      std::snprintf(text, sizeof text, "%d.%d.%d.%d", value[0], value[1], value[2], value[3]);
      found = text;
    } else if (!KnownOption(code)) {
      log.AgentLog("Invalid option code", LOG_ERROR);
    }
    at += 2 + size;
  }
  if (!ack || found.empty()) return false;
  *address = found;
  return true;
}

int FindConsoleByDhcp(int option, std::string* address, AGENT_LOG& log, DHCP_TIMING timing) {
  address->clear();
  // 0 and 255 are the pad and end codes, which carry no value that could be asked for.
  if (option < 1 || option > 254) return -1;
  const std::uint32_t own = OwnAddress();
  MAC_ADDRESS mac{};
  if (own == 0 || !GetMacAddress(&mac)) return -1;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(DHCP_CLIENT_PORT);
  local.sin_addr.s_addr = own;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    log.Printf(LOG_ERROR, "Console discovery cannot use port %u: %s", DHCP_CLIENT_PORT, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  int result = -1;
  for (int attempt = 0; attempt < timing.tries && result != 0; ++attempt) {
    std::uint32_t xid = 0;
    if (::getrandom(&xid, sizeof xid, 0) != sizeof xid) break;
    const DHCP_PACKET request = BuildInformRequest(xid, own, mac, option);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(DHCP_SERVER_PORT);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      log.Printf(LOG_ERROR, "Console discovery request not sent: %s", std::strerror(errno));
      break;
    }
    // Answers that are not ours are dropped; the wait goes on until its end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timing.waitMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p[2] = {{fd, POLLIN, 0}, {timing.cancelFd, POLLIN, 0}};
      // Without a cancel descriptor only the first entry is polled, and the second one's revents
      // keeps its initial 0.
      int rc = ::poll(p, timing.cancelFd >= 0 ? 2 : 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      if (p[1].revents & POLLIN) {
        // Pushes the counter to its limit so that the outer loop ends too, not just this wait;
        // result is still -1.
        attempt = timing.tries;
        break;
      }
      std::uint8_t answer[1500];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = ::recvfrom(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) continue;
      if (ntohs(from.sin_port) != DHCP_SERVER_PORT) continue;
      if (ReadInformAnswer(answer, static_cast<std::size_t>(n), xid, mac, option, log, address)) {
        result = 0;
        break;
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  return result;
}
