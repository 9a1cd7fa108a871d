// The UDP socket of a test peer on a multicast group: bound to the any-address and the port,
// member of the group on one interface, sending through that interface, never hearing itself.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zktest {

// -1 when the socket cannot be made or the group joined. A bulk receiver asks for a large receive
// buffer; `receiveTtl` has each datagram's IP TTL delivered with it (IP_RECVTTL).
inline int OpenGroupSocket(in_addr iface, in_addr group, std::uint16_t port, bool bulk, bool receiveTtl = false) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bulk) {
    // Room for a few hundred milliseconds of a fast stream, for a receiver kept off the processor
    // a while on a busy machine.
    int rcv = 256 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  }
  if (receiveTtl) ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return -1;
  }
  ip_mreq m{group, iface};
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zktest
