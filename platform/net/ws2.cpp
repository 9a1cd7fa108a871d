// The socket library over POSIX sockets.
//
// A SOCKET is the file descriptor. Event objects are eventfds with a signalled flag. Network
// events follow the library's rules: an event is reported once and then stays quiet until the
// call that re-enables it (recv for read, accept for accept, a send that would block for write),
// so a notification thread never spins on a socket that is merely readable. Overlapped receives
// complete when their event is waited for: the waiter polls the socket and takes the datagram.
#include "platform/net/ws2.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Each thread has its own last error. A call that succeeds leaves the old value standing, so it
// means something only straight after a failure.
thread_local int t_lastError = 0;
// Startups not yet matched by a cleanup; most calls below refuse to work while it is 0.
std::atomic<int> g_startups{0};

// Answers SOCKET_ERROR so that a failing call can record its code and return in one statement;
// functions with another failure value ignore the answer.
int SetError(int error) {
  t_lastError = error;
  return SOCKET_ERROR;
}

// Several errno values share one code, and those not listed become WSAEINVAL. EINPROGRESS joins
// EAGAIN because the library answers WSAEWOULDBLOCK for a connect that is still under way.
int MapErrno(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EAGAIN: case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case EBADF: case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: case EHOSTDOWN: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

// Reads errno as the failed call left it, so nothing that could change it may run in between.
int FailErrno() { return SetError(MapErrno(errno)); }

bool Started() {
  if (g_startups.load(std::memory_order_acquire) > 0) return true;
  t_lastError = WSANOTINITIALISED;
  return false;
}

int Fd(SOCKET s) { return static_cast<int>(s); }

// Per-socket bookkeeping of the network events.
struct SocketState {
  // The library's number for the type, not the POSIX one.
  int type = 0;
  bool listening = false;
  // Set when connect answered EINPROGRESS, until WSAEnumNetworkEvents collects the outcome.
  bool connectPending = false;
  bool connected = false;
  // Once set, the socket drops out of later waits and enumerations.
  bool closeReported = false;
  std::int32_t mask = 0;     // events registered with WSAEventSelect
  // A subset of mask: reporting an event takes its bit out, and Reenable or a new WSAEventSelect
  // puts it back.
  std::int32_t enabled = 0;  // registered events that may be reported now
  // Not owned; WSACloseEvent sets it to null in the sockets that point to its event.
  WSAEVENT event = nullptr;
};

// What is needed to finish an overlapped receive later. The data buffer, address, length and
// overlapped record belong to the caller and must stay valid until it completes.
struct PendingReceive {
  SOCKET socket = INVALID_SOCKET;
  WSABUF buffer{};
  int flags = 0;
  SOCKADDR* from = nullptr;
  int* fromLength = nullptr;
  WSAOVERLAPPED* overlapped = nullptr;
};

}  // namespace

struct WS2_EVENT {
  int fd = -1;
  bool signalled = false;     // guarded by g_lock
  // The eventfd only wakes threads blocked in poll: it is written when a signal finds one there
  // (waiters > 0) and read back on reset, so a signal nobody sleeps on costs no system call.
  int waiters = 0;            // threads polling the eventfd now; guarded by g_lock
  bool fdWritten = false;     // the eventfd holds a count; guarded by g_lock
  PendingReceive pending;     // an outstanding overlapped receive, socket INVALID_SOCKET when none
};

namespace {

// One lock for the socket table, the event objects and their pending receives. It is never held
// across a call that can block.
std::mutex g_lock;
// Keyed by descriptor, with an entry for each socket made by WSASocketA or accept until
// closesocket removes it.
std::unordered_map<int, SocketState> g_sockets;
// Lets closesocket find receives that are still pending on the socket it closes.
std::unordered_set<WSAEVENT> g_events;

// One write is enough for any number of waiters: the eventfd stays readable for all of them until
// ResetLocked reads it.
void WakeLocked(WSAEVENT e) {
  if (e->waiters == 0 || e->fdWritten) return;
  e->fdWritten = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(e->fd, &one, sizeof one);
}

// The flag stays up until ResetLocked. If it is up already there is nobody left to wake, since a
// waiter checks it under the same lock before it goes to poll.
void SignalLocked(WSAEVENT e) {
  if (e->signalled) return;
  e->signalled = true;
  WakeLocked(e);
}

// Reading the eventfd sets its count back to 0. Without that, the next poll on it would return at
// once for a signal already taken back.
void ResetLocked(WSAEVENT e) {
  if (!e->signalled) return;
  e->signalled = false;
  if (!e->fdWritten) return;
  e->fdWritten = false;
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(e->fd, &value, sizeof value);
}

// Re-enables events after the call that the library names for them; wakes the waiter so that
// it looks at the socket again.
void Reenable(SOCKET s, std::int32_t events) {
  std::lock_guard lock(g_lock);
  auto it = g_sockets.find(Fd(s));
  if (it == g_sockets.end()) return;
  SocketState& st = it->second;
  // Picks the events that are registered but now quiet. In ordinary traffic this is often nothing,
  // and then no waiter is disturbed.
  std::int32_t newly = events & st.mask & ~st.enabled;
  if (!newly) return;
  st.enabled |= newly;
  // A waiter polling now left the socket out for these events: wake it to poll again. Without
  // one, the next wait polls the socket with them anyway and sees whatever is ready.
  if (st.event && st.event->waiters > 0) SignalLocked(st.event);
}

// A stream socket has nothing to report before it listens or connects, and nothing after its close.
bool Watchable(const SocketState& st) {
  if (st.closeReported) return false;
  return st.type != WS_SOCK_STREAM || st.listening || st.connected || st.connectPending;
}

// Builds the poll mask from events both registered and enabled. This is how a reported event stays
// quiet: its bit is missing, and a mask of 0 keeps the socket out of the wait altogether.
short PollBits(const SocketState& st) {
  short bits = 0;
  if (!Watchable(st)) return 0;
  std::int32_t on = st.mask & st.enabled;
  if (on & (WS_FD_READ | WS_FD_ACCEPT)) bits |= POLLIN;
  if ((on & WS_FD_CLOSE) && !st.closeReported) bits |= POLLRDHUP;
  // A connect under way needs POLLOUT even when the write event was not selected, because its
  // outcome shows as writability.
  if ((on & WS_FD_WRITE) || st.connectPending) bits |= POLLOUT;
  if (on & WS_FD_OOB) bits |= POLLPRI;
  return bits;
}

// Sets the last error itself, so callers just return their failure value. Port and address are
// copied unchanged, as both sides hold them in network byte order.
bool ToPosixAddress(const SOCKADDR* address, int length, sockaddr_in* out) {
  if (!address || length < static_cast<int>(sizeof(SOCKADDR_IN))) {
    SetError(WSAEFAULT);
    return false;
  }
  SOCKADDR_IN in;
  std::memcpy(&in, address, sizeof in);
  if (in.sin_family != WS_AF_INET) {
    SetError(WSAEAFNOSUPPORT);
    return false;
  }
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = in.sin_port;
  out->sin_addr.s_addr = in.sin_addr;
  return true;
}

void FromPosixAddress(const sockaddr_in& in, SOCKADDR* out, int* length) {
  // A missing or too small output is passed over in silence: for recvfrom and accept the address
  // is optional and the call has already done its work.
  if (!out || !length || *length < static_cast<int>(sizeof(SOCKADDR_IN))) return;
  SOCKADDR_IN w{};
  w.sin_family = WS_AF_INET;
  w.sin_port = in.sin_port;
  w.sin_addr = in.sin_addr.s_addr;
  std::memcpy(out, &w, sizeof w);
  *length = sizeof w;
}

// Flags without a counterpart here are dropped without an error.
int PosixFlags(int flags) {
  int f = 0;
  if (flags & WS_MSG_OOB) f |= MSG_OOB;
  if (flags & WS_MSG_PEEK) f |= MSG_PEEK;
  if (flags & WS_MSG_DONTROUTE) f |= MSG_DONTROUTE;
  return f;
}

// ---- start and stop -------------------------------------------------------------------------

int Api_WSAStartup(std::uint16_t version, WSADATA* data) {
  // Answers the error directly, not through the last error, as the library does for this one call.
  if (!data) return WSAEFAULT;
  // The major number is in the low byte: 0x0002 asks for 2.0 and 0x0202 for 2.2.
  std::uint8_t major = version & 0xFF, minor = version >> 8;
  std::memset(data, 0, sizeof *data);
  data->wHighVersion = 0x0202;
  if (major < 1) {
    data->wVersion = 0x0202;
    return WSAVERNOTSUPPORTED;
  }
  // Grants the version asked for, up to 2.2: 0x0101 comes back as it is, while 0x0003, which is
  // 3.0, is answered with 0x0202.
  data->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? 0x0202 : version;
  std::strcpy(data->szDescription, "POSIX sockets");
  std::strcpy(data->szSystemStatus, "Running");
  data->iMaxUdpDg = 65467;
  g_startups.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

int Api_WSACleanup() {
  int n = g_startups.load();
  // A failed exchange loads the present count into n and tries again, so cleanups that race with
  // each other cannot take the count below 0.
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) return SetError(WSANOTINITIALISED);
  return 0;
}

int Api_WSAGetLastError() { return t_lastError; }

// ---- sockets --------------------------------------------------------------------------------

SOCKET Api_WSASocketA(int af, int type, int protocol, void*, std::uint32_t, std::uint32_t) {
  // The last three arguments are ignored: sockets made with or without the library's overlapped
  // flag behave alike here. The protocol number goes to the kernel unchanged.
  if (!Started()) return INVALID_SOCKET;
  if (af != WS_AF_INET) {
    SetError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  int posixType;
  switch (type) {
    case WS_SOCK_STREAM: posixType = SOCK_STREAM; break;
    case WS_SOCK_DGRAM: posixType = SOCK_DGRAM; break;
    case WS_SOCK_RAW: posixType = SOCK_RAW; break;
    default: SetError(WSAESOCKTNOSUPPORT); return INVALID_SOCKET;
  }
  int fd = ::socket(AF_INET, posixType | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailErrno();
    return INVALID_SOCKET;
  }
  if (posixType == SOCK_DGRAM) {
    // A datagram socket receives only the groups that it joined itself.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  }
  std::lock_guard lock(g_lock);
  SocketState st;
  st.type = type;
  // Assignment replaces whatever an earlier socket with the same descriptor number may have left.
  g_sockets[fd] = st;
  return static_cast<SOCKET>(fd);
}

int Api_closesocket(SOCKET s) {
  if (!Started()) return SOCKET_ERROR;
  {
    std::lock_guard lock(g_lock);
    auto it = g_sockets.find(Fd(s));
    if (it == g_sockets.end()) return SetError(WSAENOTSOCK);
    // A receive still outstanding on the socket ends with it.
    for (WSAEVENT e : g_events)
      if (e->pending.socket == s) {
        // WSAGetOverlappedResult takes any value other than WSA_IO_INCOMPLETE as the end of the
        // receive, and so reports this code.
        e->pending.overlapped->Internal = WSAENOTSOCK;
        e->pending.socket = INVALID_SOCKET;
      }
    // The entry goes before the descriptor is closed. After the close another thread can be given
    // the same number, and its new entry must not be the one erased.
    g_sockets.erase(it);
  }
  // Wakes any call still blocked on the socket, as closing does in the library.
  ::shutdown(Fd(s), SHUT_RDWR);
  if (::close(Fd(s)) != 0) return FailErrno();
  return 0;
}

int Api_bind(SOCKET s, const SOCKADDR* address, int length) {
  if (!Started()) return SOCKET_ERROR;
  sockaddr_in in;
  if (!ToPosixAddress(address, length, &in)) return SOCKET_ERROR;
  if (::bind(Fd(s), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return FailErrno();
  return 0;
}

int Api_listen(SOCKET s, int backlog) {
  if (!Started()) return SOCKET_ERROR;
  if (::listen(Fd(s), backlog) != 0) return FailErrno();
  std::lock_guard lock(g_lock);
  auto it = g_sockets.find(Fd(s));
  if (it != g_sockets.end()) {
    it->second.listening = true;
    // Until now the socket was left out of the poll set, as a stream that neither listens nor
    // connects. The signal ends a wait in progress, so that the next one includes it.
    if (it->second.event) SignalLocked(it->second.event);
  }
  return 0;
}

SOCKET Api_accept(SOCKET s, SOCKADDR* address, int* length) {
  if (!Started()) return INVALID_SOCKET;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  int fd = ::accept4(Fd(s), reinterpret_cast<sockaddr*>(&in), &len, SOCK_CLOEXEC);
  // Kept aside because Reenable takes a lock and may write to an eventfd, either of which can
  // change errno.
  int err = errno;
  // Done after a failed accept too: if another thread took the connection first, the event would
  // otherwise stay quiet for good.
  Reenable(s, WS_FD_ACCEPT);
  if (fd < 0) {
    SetError(MapErrno(err));
    return INVALID_SOCKET;
  }
  FromPosixAddress(in, address, length);
  std::lock_guard lock(g_lock);
  // The new socket has no events selected; they need a WSAEventSelect call of its own.
  SocketState st;
  st.type = WS_SOCK_STREAM;
  st.connected = true;
  g_sockets[fd] = st;
  return static_cast<SOCKET>(fd);
}

int Api_connect(SOCKET s, const SOCKADDR* address, int length) {
  if (!Started()) return SOCKET_ERROR;
  sockaddr_in in;
  if (!ToPosixAddress(address, length, &in)) return SOCKET_ERROR;
  int rc = ::connect(Fd(s), reinterpret_cast<sockaddr*>(&in), sizeof in);
  int err = errno;
  // EINPROGRESS is the normal answer on a non-blocking socket. The caller gets WSAEWOULDBLOCK, and
  // the outcome comes later as a connect event from WSAEnumNetworkEvents.
  if (rc == 0 || err == EINPROGRESS) {
    std::lock_guard lock(g_lock);
    auto it = g_sockets.find(Fd(s));
    if (it != g_sockets.end()) {
      if (rc == 0) it->second.connected = true;
      else it->second.connectPending = true;
      // A stream socket becomes worth polling at this point, so a thread already waiting has to
      // build its poll set again.
      if (it->second.event) SignalLocked(it->second.event);
    }
  }
  if (rc == 0) return 0;
  return SetError(MapErrno(err));
}

int Api_recv(SOCKET s, char* buffer, int length, int flags) {
  if (!Started()) return SOCKET_ERROR;
  // A negative length counts as 0; converted to size_t it would become a huge one. On a stream, an
  // answer of 0 for a non-empty buffer means that the peer has finished sending.
  ssize_t n = ::recv(Fd(s), buffer, length < 0 ? 0 : length, PosixFlags(flags));
  int err = errno;
  // Runs whether or not the receive succeeded, so a read that found nothing also makes the next
  // arrival reportable.
  Reenable(s, (flags & WS_MSG_OOB) ? WS_FD_OOB : WS_FD_READ);
  if (n < 0) return SetError(MapErrno(err));
  return static_cast<int>(n);
}

int Api_recvfrom(SOCKET s, char* buffer, int length, int flags, SOCKADDR* from, int* fromLength) {
  if (!Started()) return SOCKET_ERROR;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  ssize_t n = ::recvfrom(Fd(s), buffer, length < 0 ? 0 : length, PosixFlags(flags),
                         reinterpret_cast<sockaddr*>(&in), &len);
  int err = errno;
  Reenable(s, (flags & WS_MSG_OOB) ? WS_FD_OOB : WS_FD_READ);
  if (n < 0) return SetError(MapErrno(err));
  FromPosixAddress(in, from, fromLength);
  return static_cast<int>(n);
}

int Api_send(SOCKET s, const char* buffer, int length, int flags) {
  if (!Started()) return SOCKET_ERROR;
  // Without MSG_NOSIGNAL a send on a broken stream would raise SIGPIPE, which ends the process by
  // default, instead of answering WSAECONNRESET.
  ssize_t n = ::send(Fd(s), buffer, length < 0 ? 0 : length, PosixFlags(flags) | MSG_NOSIGNAL);
  if (n < 0) {
    int err = errno;
    // The write event is reported once and stays quiet until a send would block. A sender
    // therefore goes on until it gets WSAEWOULDBLOCK and then waits for the event.
    if (err == EAGAIN) Reenable(s, WS_FD_WRITE);
    return SetError(MapErrno(err));
  }
  return static_cast<int>(n);
}

int Api_sendto(SOCKET s, const char* buffer, int length, int flags, const SOCKADDR* to, int toLength) {
  if (!Started()) return SOCKET_ERROR;
  sockaddr_in in;
  ssize_t n;
  // With no address the datagram goes to the peer that the socket is connected to.
  if (to) {
    if (!ToPosixAddress(to, toLength, &in)) return SOCKET_ERROR;
    n = ::sendto(Fd(s), buffer, length < 0 ? 0 : length, PosixFlags(flags) | MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&in), sizeof in);
  } else {
    n = ::send(Fd(s), buffer, length < 0 ? 0 : length, PosixFlags(flags) | MSG_NOSIGNAL);
  }
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN) Reenable(s, WS_FD_WRITE);
    return SetError(MapErrno(err));
  }
  return static_cast<int>(n);
}

// Sends many datagrams, all to one address, with few system calls, and answers how many were
// handed over. For example, 300 packets go out in batches of 128, 128 and 44.
int Api_sendmmsg(SOCKET s, const WSABUF* packets, std::uint32_t count, int flags, const SOCKADDR* to, int toLength) {
  if (!Started()) return SOCKET_ERROR;
  if (!packets && count) return SetError(WSAEFAULT);
  sockaddr_in in;
  if (to && !ToPosixAddress(to, toLength, &in)) return SOCKET_ERROR;
  constexpr std::uint32_t kMost = 128;  // datagrams per system call (a whole pass and more)
  iovec iov[kMost];
  mmsghdr msgs[kMost];
  std::uint32_t done = 0;
  while (done < count) {
    const std::uint32_t n = std::min(count - done, kMost);
    for (std::uint32_t i = 0; i < n; ++i) {
      iov[i].iov_base = packets[done + i].buf;
      iov[i].iov_len = packets[done + i].len;
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (to) {
        msgs[i].msg_hdr.msg_name = &in;
        msgs[i].msg_hdr.msg_namelen = sizeof in;
      }
    }
    int sent;
    // An interruption is reported here only when nothing of the batch was sent, so trying again
    // sends no datagram twice.
    do {
      sent = ::sendmmsg(Fd(s), msgs, n, PosixFlags(flags) | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      int err = errno;
      if (err == EAGAIN) Reenable(s, WS_FD_WRITE);
      // Datagrams already sent count as a success; an error that lasts is met again by the next
      // call.
      if (done) break;
      return SetError(MapErrno(err));
    }
    done += static_cast<std::uint32_t>(sent);
    // The kernel stopped inside the batch. The caller sees a count below its own and sends the
    // rest again; the write event is re-enabled when a call meets EAGAIN itself.
    if (static_cast<std::uint32_t>(sent) < n) break;
  }
  return static_cast<int>(done);
}

int Api_getsockname(SOCKET s, SOCKADDR* address, int* length) {
  if (!Started()) return SOCKET_ERROR;
  // Checked up front because FromPosixAddress would leave a short buffer untouched and the call
  // would still look successful.
  if (!address || !length || *length < static_cast<int>(sizeof(SOCKADDR_IN))) return SetError(WSAEFAULT);
  sockaddr_in in{};
  socklen_t len = sizeof in;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&in), &len) != 0) return FailErrno();
  FromPosixAddress(in, address, length);
  return 0;
}

int Api_getpeername(SOCKET s, SOCKADDR* address, int* length) {
  if (!Started()) return SOCKET_ERROR;
  if (!address || !length || *length < static_cast<int>(sizeof(SOCKADDR_IN))) return SetError(WSAEFAULT);
  sockaddr_in in{};
  socklen_t len = sizeof in;
  if (::getpeername(Fd(s), reinterpret_cast<sockaddr*>(&in), &len) != 0) return FailErrno();
  FromPosixAddress(in, address, length);
  return 0;
}

// ---- options --------------------------------------------------------------------------------

enum class OptionKind { Int, Linger, InAddr, Membership, DontFragment, Error };

// One row ties an option's number in the library to its POSIX counterpart; kind tells the two
// option calls how to convert the value.
struct OptionMap {
  int level, option;             // the library's numbers
  int posixLevel, posixOption;
  OptionKind kind;
};

// The single list of supported options: a pair of level and option that is not here answers
// WSAENOPROTOOPT in both directions.
constexpr OptionMap kOptions[] = {
    {WS_SOL_SOCKET, WS_SO_DEBUG, SOL_SOCKET, SO_DEBUG, OptionKind::Int},
    {WS_SOL_SOCKET, WS_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR, OptionKind::Int},
    {WS_SOL_SOCKET, WS_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, OptionKind::Int},
    {WS_SOL_SOCKET, WS_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST, OptionKind::Int},
    {WS_SOL_SOCKET, WS_SO_LINGER, SOL_SOCKET, SO_LINGER, OptionKind::Linger},
    {WS_SOL_SOCKET, WS_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF, OptionKind::Int},
    {WS_SOL_SOCKET, WS_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF, OptionKind::Int},
    {WS_SOL_SOCKET, WS_SO_ERROR, SOL_SOCKET, SO_ERROR, OptionKind::Error},
    {WS_SOL_SOCKET, WS_SO_TYPE, SOL_SOCKET, SO_TYPE, OptionKind::Int},
    {WS_IPPROTO_TCP, WS_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, OptionKind::Int},
    {WS_IPPROTO_IP, WS_IP_TOS, IPPROTO_IP, IP_TOS, OptionKind::Int},
    {WS_IPPROTO_IP, WS_IP_TTL, IPPROTO_IP, IP_TTL, OptionKind::Int},
    {WS_IPPROTO_IP, WS_IP_MULTICAST_IF, IPPROTO_IP, IP_MULTICAST_IF, OptionKind::InAddr},
    {WS_IPPROTO_IP, WS_IP_MULTICAST_TTL, IPPROTO_IP, IP_MULTICAST_TTL, OptionKind::Int},
    {WS_IPPROTO_IP, WS_IP_MULTICAST_LOOP, IPPROTO_IP, IP_MULTICAST_LOOP, OptionKind::Int},
    {WS_IPPROTO_IP, WS_IP_ADD_MEMBERSHIP, IPPROTO_IP, IP_ADD_MEMBERSHIP, OptionKind::Membership},
    {WS_IPPROTO_IP, WS_IP_DROP_MEMBERSHIP, IPPROTO_IP, IP_DROP_MEMBERSHIP, OptionKind::Membership},
    {WS_IPPROTO_IP, WS_IP_DONTFRAGMENT, IPPROTO_IP, IP_MTU_DISCOVER, OptionKind::DontFragment},
};

const OptionMap* FindOption(int level, int option) {
  for (const OptionMap& m : kOptions)
    if (m.level == level && m.option == option) return &m;
  return nullptr;
}

// Integer option values are taken from as many bytes as the caller gives (1 to 4).
int ReadIntValue(const char* value, int length) {
  // Starting from 0 fills the bytes not given: on a little-endian host a single byte 1 reads as 1.
  // The length must be positive, which Api_setsockopt checks first.
  std::uint32_t v = 0;
  std::memcpy(&v, value, length < 4 ? length : 4);
  return static_cast<int>(v);
}

int Api_setsockopt(SOCKET s, int level, int option, const char* value, int length) {
  if (!Started()) return SOCKET_ERROR;
  const OptionMap* m = FindOption(level, option);
  if (!m) return SetError(WSAENOPROTOOPT);
  if (!value || length <= 0) return SetError(WSAEFAULT);
  int rc;
  switch (m->kind) {
    case OptionKind::Int:
    case OptionKind::Error: {
      int v = ReadIntValue(value, length);
      rc = ::setsockopt(Fd(s), m->posixLevel, m->posixOption, &v, sizeof v);
      break;
    }
    case OptionKind::DontFragment: {
      // The flag becomes a path MTU mode: IP_PMTUDISC_DO sets the don't-fragment bit, and a
      // datagram too large for the path fails with EMSGSIZE; IP_PMTUDISC_DONT leaves the bit
      // clear.
      int v = ReadIntValue(value, length) ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
      rc = ::setsockopt(Fd(s), m->posixLevel, m->posixOption, &v, sizeof v);
      break;
    }
    case OptionKind::Linger: {
      if (length < static_cast<int>(sizeof(WS_LINGER))) return SetError(WSAEFAULT);
      WS_LINGER w;
      std::memcpy(&w, value, sizeof w);
      // The two records differ in layout, so the fields are carried over one by one.
      linger l{w.l_onoff, w.l_linger};
      rc = ::setsockopt(Fd(s), m->posixLevel, m->posixOption, &l, sizeof l);
      break;
    }
    case OptionKind::InAddr: {
      if (length < 4) return SetError(WSAEFAULT);
      in_addr a;
      std::memcpy(&a.s_addr, value, 4);
      rc = ::setsockopt(Fd(s), m->posixLevel, m->posixOption, &a, sizeof a);
      break;
    }
    case OptionKind::Membership: {
      if (length < static_cast<int>(sizeof(WS_IP_MREQ))) return SetError(WSAEFAULT);
      WS_IP_MREQ w;
      std::memcpy(&w, value, sizeof w);
      ip_mreq r;
      r.imr_multiaddr.s_addr = w.imr_multiaddr;
      r.imr_interface.s_addr = w.imr_interface;
      rc = ::setsockopt(Fd(s), m->posixLevel, m->posixOption, &r, sizeof r);
      break;
    }
    default: return SetError(WSAENOPROTOOPT);
  }
  if (rc != 0) return FailErrno();
  return 0;
}

int Api_getsockopt(SOCKET s, int level, int option, char* value, int* length) {
  if (!Started()) return SOCKET_ERROR;
  const OptionMap* m = FindOption(level, option);
  // Joining and leaving a group are actions with no value to read back.
  if (!m || m->kind == OptionKind::Membership) return SetError(WSAENOPROTOOPT);
  if (!value || !length) return SetError(WSAEFAULT);
  switch (m->kind) {
    case OptionKind::Linger: {
      if (*length < static_cast<int>(sizeof(WS_LINGER))) return SetError(WSAEFAULT);
      linger l{};
      socklen_t len = sizeof l;
      if (::getsockopt(Fd(s), m->posixLevel, m->posixOption, &l, &len) != 0) return FailErrno();
      WS_LINGER w{static_cast<std::uint16_t>(l.l_onoff), static_cast<std::uint16_t>(l.l_linger)};
      std::memcpy(value, &w, sizeof w);
      *length = sizeof w;
      return 0;
    }
    case OptionKind::InAddr: {
      if (*length < 4) return SetError(WSAEFAULT);
      in_addr a{};
      socklen_t len = sizeof a;
      if (::getsockopt(Fd(s), m->posixLevel, m->posixOption, &a, &len) != 0) return FailErrno();
      std::memcpy(value, &a.s_addr, 4);
      *length = 4;
      return 0;
    }
    default: {
      // Reading needs room for the full four bytes, while setsockopt also takes shorter values.
      if (*length < 4) return SetError(WSAEFAULT);
      int v = 0;
      socklen_t len = sizeof v;
      if (::getsockopt(Fd(s), m->posixLevel, m->posixOption, &v, &len) != 0) return FailErrno();
      // The kernel hands out an errno number and clears it in doing so, so a second read answers 0
      // unless a new error came in.
      if (m->kind == OptionKind::Error) v = MapErrno(v);
      // Modes other than IP_PMTUDISC_DO, the system's default among them where it differs, read as
      // 0.
      if (m->kind == OptionKind::DontFragment) v = (v == IP_PMTUDISC_DO);
      // Translated back to the library's numbers. Raw can stand for the remainder because
      // WSASocketA creates just these three types.
      if (m->posixOption == SO_TYPE && m->posixLevel == SOL_SOCKET) {
        v = v == SOCK_STREAM ? WS_SOCK_STREAM : v == SOCK_DGRAM ? WS_SOCK_DGRAM : WS_SOCK_RAW;
      }
      std::memcpy(value, &v, 4);
      *length = 4;
      return 0;
    }
  }
}

int Api_ioctlsocket(SOCKET s, std::int32_t command, std::uint32_t* argument) {
  if (!Started()) return SOCKET_ERROR;
  if (!argument) return SetError(WSAEFAULT);
  switch (static_cast<std::uint32_t>(command)) {
    case WS_FIONBIO: {
      // The present flags are read first so that changing the blocking mode leaves the others as
      // they are.
      int flags = ::fcntl(Fd(s), F_GETFL);
      if (flags < 0) return FailErrno();
      flags = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
      if (::fcntl(Fd(s), F_SETFL, flags) != 0) return FailErrno();
      return 0;
    }
    case WS_FIONREAD: {
      // For a datagram socket Linux answers the size of the next datagram, not the sum of the
      // queue.
      int n = 0;
      if (::ioctl(Fd(s), FIONREAD, &n) != 0) return FailErrno();
      *argument = static_cast<std::uint32_t>(n);
      return 0;
    }
    case WS_SIOCATMARK: {
      int mark = 0;
      if (::ioctl(Fd(s), SIOCATMARK, &mark) != 0) return FailErrno();
      *argument = mark ? 1 : 0;
      return 0;
    }
    default: return SetError(WSAEINVAL);
  }
}

// The slot must have room for a whole SOCKADDR_IN; the port stays 0.
void PutAddress(std::uint8_t* slot, std::uint32_t networkAddress) {
  SOCKADDR_IN w{};
  w.sin_family = WS_AF_INET;
  w.sin_addr = networkAddress;
  std::memcpy(slot, &w, sizeof w);
}

int Api_WSAIoctl(SOCKET s, std::uint32_t code, void*, std::uint32_t, void* out, std::uint32_t outSize,
                 std::uint32_t* returned, WSAOVERLAPPED*, LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  if (!Started()) return SOCKET_ERROR;
  // The interface list is the one request offered. It is answered on the spot, so the overlapped
  // record and the completion routine are not used.
  if (code != WS_SIO_GET_INTERFACE_LIST) return SetError(WSAEINVAL);
  {
    std::lock_guard lock(g_lock);
    // The list describes the host, not the socket; the socket only has to be a known one.
    if (!g_sockets.count(Fd(s))) return SetError(WSAENOTSOCK);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return FailErrno();
  std::vector<WS_INTERFACE_INFO> entries;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface can come without an address. One with two IPv4 addresses appears twice in the
    // list and gives two entries.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    WS_INTERFACE_INFO info{};
    if (a->ifa_flags & IFF_UP) info.iiFlags |= WS_IFF_UP;
    if (a->ifa_flags & IFF_BROADCAST) info.iiFlags |= WS_IFF_BROADCAST;
    if (a->ifa_flags & IFF_LOOPBACK) info.iiFlags |= WS_IFF_LOOPBACK;
    if (a->ifa_flags & IFF_POINTOPOINT) info.iiFlags |= WS_IFF_POINTTOPOINT;
    if (a->ifa_flags & IFF_MULTICAST) info.iiFlags |= WS_IFF_MULTICAST;
    PutAddress(info.iiAddress, reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if (a->ifa_netmask)
      PutAddress(info.iiNetmask, reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    // The field shares its storage with the peer address of a point-to-point link, so the flag has
    // to say which of the two it holds.
    if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr)
      PutAddress(info.iiBroadcastAddress, reinterpret_cast<sockaddr_in*>(a->ifa_broadaddr)->sin_addr.s_addr);
    entries.push_back(info);
  }
  ::freeifaddrs(list);
  std::size_t bytes = entries.size() * sizeof(WS_INTERFACE_INFO);
  // The size needed is not handed back: *returned is written on success alone.
  if (!out || outSize < bytes) return SetError(WSAEFAULT);
  if (bytes) std::memcpy(out, entries.data(), bytes);
  if (returned) *returned = static_cast<std::uint32_t>(bytes);
  return 0;
}

// ---- event objects and network events -------------------------------------------------------

WSAEVENT Api_WSACreateEvent() {
  // Non-blocking, because ResetLocked reads it while holding g_lock and must not be able to stall
  // there.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    FailErrno();
    return WSA_INVALID_EVENT;
  }
  // A failed allocation becomes an error code for the caller instead of an exception.
  WSAEVENT e = new (std::nothrow) WS2_EVENT;
  if (!e) {
    ::close(fd);
    SetError(WSAENOBUFS);
    return WSA_INVALID_EVENT;
  }
  e->fd = fd;
  std::lock_guard lock(g_lock);
  g_events.insert(e);
  return e;
}

int Api_WSACloseEvent(WSAEVENT e) {
  if (!e) {
    SetError(WSAEINVAL);
    return 0;
  }
  {
    std::lock_guard lock(g_lock);
    // Sockets that still report to this event are deselected first; otherwise their next signal
    // would use a deleted object. No thread may be waiting on the event either, since a wait
    // touches it again after poll.
    for (auto& [fd, st] : g_sockets)
      if (st.event == e) {
        st.event = nullptr;
        st.mask = st.enabled = 0;
      }
    g_events.erase(e);
  }
  ::close(e->fd);
  delete e;
  return 1;
}

int Api_WSASetEvent(WSAEVENT e) {
  if (!e) {
    SetError(WSAEINVAL);
    return 0;
  }
  std::lock_guard lock(g_lock);
  SignalLocked(e);
  return 1;
}

int Api_WSAEventSelect(SOCKET s, WSAEVENT e, std::int32_t events) {
  if (!Started()) return SOCKET_ERROR;
  std::lock_guard lock(g_lock);
  auto it = g_sockets.find(Fd(s));
  if (it == g_sockets.end()) return SetError(WSAENOTSOCK);
  SocketState& st = it->second;
  // A null event or an empty mask ends the selection. The socket stays non-blocking; turning that
  // off takes a separate WS_FIONBIO call.
  if (!e || events == 0) {
    st.event = nullptr;
    st.mask = st.enabled = 0;
    return 0;
  }
  // Selecting events makes the socket non-blocking, as the library does.
  int flags = ::fcntl(Fd(s), F_GETFL);
  if (flags >= 0) ::fcntl(Fd(s), F_SETFL, flags | O_NONBLOCK);
  st.event = e;
  // Bits above the low six are dropped.
  st.mask = events & 0x3F;
  // A new selection starts afresh: events that were reported and quiet before can be reported
  // again.
  st.enabled = st.mask;
  SignalLocked(e);  // the waiter looks at the socket once at once
  return 0;
}

// Completes the pending receive of an event when its socket has a datagram. Called with g_lock.
void TryCompleteLocked(WSAEVENT e) {
  PendingReceive& p = e->pending;
  if (p.socket == INVALID_SOCKET) return;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  // MSG_DONTWAIT is needed even on a blocking socket, because the caller holds g_lock.
  ssize_t n = ::recvfrom(Fd(p.socket), p.buffer.buf, p.buffer.len, PosixFlags(p.flags) | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&in), &len);
  // Nothing there yet, or interrupted: the receive stays pending for a later try. Other errors
  // complete it with their code.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n < 0) {
    p.overlapped->Internal = static_cast<std::uintptr_t>(MapErrno(errno));
    p.overlapped->InternalHigh = 0;
  } else {
    p.overlapped->Internal = 0;
    p.overlapped->InternalHigh = static_cast<std::uintptr_t>(n);
    FromPosixAddress(in, p.from, p.fromLength);
  }
  // Marks the event as free for another receive; it has to follow the last use of p.socket.
  p.socket = INVALID_SOCKET;
  SignalLocked(e);
}

std::uint32_t Api_WSAWaitForMultipleEvents(std::uint32_t count, const WSAEVENT* events, int waitAll,
                                           std::uint32_t timeout, int) {
  // Waiting for all events at once is refused, as are an empty list and one above the library's
  // limit.
  if (!events || count == 0 || count > WSA_MAXIMUM_WAIT_EVENTS || waitAll) {
    SetError(WSAEINVAL);
    return WSA_WAIT_FAILED;
  }
  // Each turn looks at the flags, polls without the lock, then looks again. The answer is the
  // lowest signalled index, and the event stays signalled: resetting it is up to
  // WSAEnumNetworkEvents or the next overlapped receive.
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<int> owner;  // index of the event that each pollfd belongs to
    {
      std::lock_guard lock(g_lock);
      for (std::uint32_t i = 0; i < count; ++i) {
        WSAEVENT e = events[i];
        if (!e) {
          SetError(WSAEINVAL);
          return WSA_WAIT_FAILED;
        }
        TryCompleteLocked(e);
        // This first pass settles the early returns before the second raises any waiters count, so
        // no count is left behind.
        if (e->signalled) return WSA_WAIT_EVENT_0 + i;
      }
      for (std::uint32_t i = 0; i < count; ++i) {
        WSAEVENT e = events[i];
        // Raised under the same lock that found the event unsignalled. A signal arriving between
        // here and poll sees the count and writes the eventfd, so poll returns at once and the
        // wake-up is not lost.
        ++e->waiters;
        fds.push_back({e->fd, POLLIN, 0});
        owner.push_back(static_cast<int>(i));
        // One event can stand for a pending receive and for selected sockets at the same time, so
        // it may own several entries; owner leads each back to its index.
        if (e->pending.socket != INVALID_SOCKET) {
          fds.push_back({Fd(e->pending.socket), POLLIN, 0});
          owner.push_back(static_cast<int>(i));
        }
        for (auto& [fd, st] : g_sockets) {
          if (st.event != e) continue;
          short bits = PollBits(st);
          // A mask of 0 must stay out: poll reports errors and hang-ups even when asked for
          // nothing, and a socket whose events are quiet would end the wait again and again.
          if (bits) {
            fds.push_back({fd, bits, 0});
            owner.push_back(static_cast<int>(i));
          }
        }
      }
    }
    // A negative time makes poll wait without limit.
    int wait = timeout == WSA_INFINITE ? -1 : static_cast<int>(timeout);
    int n = ::poll(fds.data(), fds.size(), wait);
    const int pollErrno = errno;
    {
      std::lock_guard lock(g_lock);
      // Taken back before any outcome of the poll is looked at, so that each way out leaves the
      // counts balanced.
      for (std::uint32_t i = 0; i < count; ++i) --events[i]->waiters;
    }
    // Taking the lock may have changed errno, and both the test below and FailErrno read it.
    errno = pollErrno;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FailErrno();
      return WSA_WAIT_FAILED;
    }
    if (n == 0) return WSA_WAIT_TIMEOUT;
    std::lock_guard lock(g_lock);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      WSAEVENT e = events[owner[k]];
      if (fds[k].fd == e->fd) continue;  // its own signal is seen below
      // The lock was free during poll and another thread may have completed the receive, so the
      // pending socket is compared as it is now.
      if (e->pending.socket != INVALID_SOCKET && fds[k].fd == Fd(e->pending.socket)) {
        TryCompleteLocked(e);
      } else {
        SignalLocked(e);  // a network event: the caller enumerates it
      }
    }
    for (std::uint32_t i = 0; i < count; ++i)
      if (events[i]->signalled) return WSA_WAIT_EVENT_0 + i;
    // Readiness that went away again (a datagram taken by another call): wait on.
  }
}

int Api_WSAEnumNetworkEvents(SOCKET s, WSAEVENT e, WSANETWORKEVENTS* out) {
  if (!Started()) return SOCKET_ERROR;
  if (!out) return SetError(WSAEFAULT);
  std::memset(out, 0, sizeof *out);
  std::lock_guard lock(g_lock);
  auto it = g_sockets.find(Fd(s));
  if (it == g_sockets.end()) return SetError(WSAENOTSOCK);
  SocketState& st = it->second;
  // Reset even when the socket turns out to have nothing to report, so a signal meant just to make
  // the caller look is used up here.
  if (e) ResetLocked(e);
  if (!Watchable(st)) return 0;
  short bits = PollBits(st);
  if (st.connectPending) bits |= POLLOUT;
  // poll adds errors and hang-ups unasked. POLLIN is asked for in any case, but is reported below
  // only while its event is enabled. The timeout of 0 keeps the call from blocking under g_lock.
  pollfd p{Fd(s), static_cast<short>(bits | POLLIN), 0};
  if (::poll(&p, 1, 0) < 0) return FailErrno();
  short r = p.revents;
  if (r & POLLNVAL) return SetError(WSAENOTSOCK);
  // A snapshot from before the first report, since report changes enabled as it goes.
  std::int32_t on = st.mask & st.enabled;
  int pendingError = 0;
  if (r & POLLERR) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len);  // also clears it
    pendingError = MapErrno(err);
  }
  // Records the event with its error and silences it. Accept, receive and send calls bring their
  // events back through Reenable; connect and close have no such call.
  auto report = [&](std::int32_t bit, int index, int error) {
    out->lNetworkEvents |= bit;
    out->iErrorCode[index] = error;
    st.enabled &= ~bit;
  };
  // A refused connect shows as an error or hang-up, a successful one as writability; either way
  // the attempt is over and connected holds its result.
  if (st.connectPending && (r & (POLLOUT | POLLERR | POLLHUP))) {
    st.connectPending = false;
    st.connected = pendingError == 0;
    if (st.mask & WS_FD_CONNECT) report(WS_FD_CONNECT, WS_FD_CONNECT_BIT, pendingError);
    // A finished connect also makes the socket writable, so both events are given in one answer.
    if (!pendingError && (on & WS_FD_WRITE)) report(WS_FD_WRITE, WS_FD_WRITE_BIT, 0);
    pendingError = 0;
  } else if ((on & WS_FD_WRITE) && (r & POLLOUT)) {
    report(WS_FD_WRITE, WS_FD_WRITE_BIT, 0);
  }
  if (r & POLLIN) {
    // On a listening socket readable means that a connection is waiting to be accepted.
    if (st.listening) {
      if (on & WS_FD_ACCEPT) report(WS_FD_ACCEPT, WS_FD_ACCEPT_BIT, 0);
    } else if (on & WS_FD_READ) {
      report(WS_FD_READ, WS_FD_READ_BIT, 0);
    }
  }
  if ((on & WS_FD_OOB) && (r & POLLPRI)) report(WS_FD_OOB, WS_FD_OOB_BIT, 0);
  if (st.type == WS_SOCK_STREAM && !st.listening && !st.closeReported && (st.mask & WS_FD_CLOSE) &&
      (r & (POLLRDHUP | POLLHUP))) {
    // Told once. Data may still be queued at this point and no further read event will announce
    // it, so the caller reads on until recv answers 0.
    st.closeReported = true;
    // The error is 0 for an orderly end. With POLLERR it is the socket's own error if one was read
    // above, else WSAECONNRESET.
    report(WS_FD_CLOSE, WS_FD_CLOSE_BIT, (r & POLLERR) ? (pendingError ? pendingError : WSAECONNRESET) : 0);
  }
  return 0;
}

int Api_WSAAsyncSelect(SOCKET, WS_HWND, std::uint32_t, std::int32_t) {
  // There are no windows to post socket messages to.
  if (!Started()) return SOCKET_ERROR;
  return SetError(WSAEOPNOTSUPP);
}

// ---- overlapped receives --------------------------------------------------------------------

int PostReceive(SOCKET s, WSABUF* buffers, std::uint32_t count, std::uint32_t* received, std::uint32_t* flags,
                SOCKADDR* from, int* fromLength, WSAOVERLAPPED* overlapped) {
  if (!Started()) return SOCKET_ERROR;
  // Exactly one buffer is taken; a receive spread over several is refused.
  if (!buffers || count != 1 || !flags) return SetError(WSAEINVAL);
  int wflags = static_cast<int>(*flags);
  // Without an overlapped record this is a plain receive, which blocks if the socket does.
  if (!overlapped) {
    int n = from ? Api_recvfrom(s, buffers->buf, buffers->len, wflags, from, fromLength)
                 : Api_recv(s, buffers->buf, buffers->len, wflags);
    if (n < 0) return SOCKET_ERROR;
    if (received) *received = static_cast<std::uint32_t>(n);
    return 0;
  }
  WSAEVENT e = overlapped->hEvent;
  if (!e) return SetError(WSAEINVAL);
  std::lock_guard lock(g_lock);
  if (!g_sockets.count(Fd(s))) return SetError(WSAENOTSOCK);
  // An event carries one receive at a time, so each receive that is to be outstanding together
  // with others needs its own event.
  if (e->pending.socket != INVALID_SOCKET) return SetError(WSAEINVAL);
  // A signal left over from the last receive would let the next wait return before this one has
  // done anything.
  ResetLocked(e);
  e->pending = PendingReceive{s, *buffers, wflags, from, fromLength, overlapped};
  // This value marks the receive as unfinished for WSAGetOverlappedResult, so it must be in place
  // before the first try to complete.
  overlapped->Internal = WSA_IO_INCOMPLETE;
  overlapped->InternalHigh = 0;
  // A datagram may already be queued; taking it now saves the caller a wait.
  TryCompleteLocked(e);
  if (e->pending.socket == INVALID_SOCKET) {
    // Done at once: the result is in the overlapped record and the event is set.
    if (overlapped->Internal != 0) return SetError(static_cast<int>(overlapped->Internal));
    if (received) *received = static_cast<std::uint32_t>(overlapped->InternalHigh);
    return 0;
  }
  // Recorded as an error, though it means that the receive was accepted and will finish later.
  return SetError(WSA_IO_PENDING);
}

int Api_WSARecv(SOCKET s, WSABUF* buffers, std::uint32_t count, std::uint32_t* received, std::uint32_t* flags,
                WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  return PostReceive(s, buffers, count, received, flags, nullptr, nullptr, overlapped);
}

int Api_WSARecvFrom(SOCKET s, WSABUF* buffers, std::uint32_t count, std::uint32_t* received,
                    std::uint32_t* flags, SOCKADDR* from, int* fromLength, WSAOVERLAPPED* overlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  return PostReceive(s, buffers, count, received, flags, from, fromLength, overlapped);
}

int Api_WSAGetOverlappedResult(SOCKET, WSAOVERLAPPED* overlapped, std::uint32_t* bytes, int wait,
                               std::uint32_t* flags) {
  if (!overlapped || !bytes) {
    SetError(WSAEFAULT);
    return 0;
  }
  for (;;) {
    {
      std::lock_guard lock(g_lock);
      // Tries the socket first, so a caller that polls with wait off can complete the receive
      // without a wait call.
      if (overlapped->hEvent) TryCompleteLocked(overlapped->hEvent);
      if (overlapped->Internal != static_cast<std::uintptr_t>(WSA_IO_INCOMPLETE)) {
        *bytes = static_cast<std::uint32_t>(overlapped->InternalHigh);
        if (flags) *flags = 0;
        if (overlapped->Internal != 0) {
          SetError(static_cast<int>(overlapped->Internal));
          return 0;
        }
        return 1;
      }
      // With no receive pending on the event nothing could change the record any more, and a wait
      // for it might not end.
      if (!wait || !overlapped->hEvent || overlapped->hEvent->pending.socket == INVALID_SOCKET) {
        SetError(WSA_IO_INCOMPLETE);
        return 0;
      }
    }
    WSAEVENT e = overlapped->hEvent;
    // The event can also be signalled by something other than this receive, so the record is
    // looked at again after the wait.
    if (Api_WSAWaitForMultipleEvents(1, &e, 0, WSA_INFINITE, 0) == WSA_WAIT_FAILED) return 0;
  }
}

// ---- names ----------------------------------------------------------------------------------

int Api_gethostname(char* name, int length) {
  if (!Started()) return SOCKET_ERROR;
  if (!name || length <= 0) return SetError(WSAEFAULT);
  // The usual failure is a buffer too short for the name, for which the library's code is
  // WSAEFAULT.
  if (::gethostname(name, static_cast<std::size_t>(length)) != 0) return SetError(WSAEFAULT);
  return 0;
}

// The answer lives in storage of the calling thread until its next call, as the library's does.
struct HostEntryStorage {
  // The entry points into the other members, so they have to live and stay unchanged as long as
  // the caller reads it.
  std::string name;
  std::vector<std::uint32_t> addresses;
  std::vector<char*> addressList;
  char* aliases[1] = {nullptr};
  WS_HOSTENT entry{};
};
thread_local HostEntryStorage t_host;

WS_HOSTENT* Api_gethostbyname(const char* name) {
  if (!Started()) return nullptr;
  if (!name) {
    SetError(WSAEFAULT);
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  // Whatever the reason, a failed lookup answers WSAHOST_NOT_FOUND.
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) {
    SetError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  HostEntryStorage& h = t_host;
  // The hints do not ask for a canonical name, so this is normally the name as it was passed in.
  h.name = list->ai_canonname ? list->ai_canonname : name;
  h.addresses.clear();
  for (addrinfo* a = list; a; a = a->ai_next)
    h.addresses.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(list);
  h.addressList.clear();
  // Pointers are taken only now that the vector is complete, because a push_back could move its
  // storage. A null pointer closes the list.
  for (std::uint32_t& a : h.addresses) h.addressList.push_back(reinterpret_cast<char*>(&a));
  h.addressList.push_back(nullptr);
  h.entry.h_name = h.name.data();
  h.entry.h_aliases = h.aliases;
  h.entry.h_addrtype = WS_AF_INET;
  h.entry.h_length = 4;
  h.entry.h_addr_list = h.addressList.data();
  return &h.entry;
}

// ---- the loader -----------------------------------------------------------------------------

struct Export {
  const char* name;
  void* address;
};

// The static_cast lets the compiler check each function against the type that callers cast the
// address back to; after the reinterpret_cast a mismatch would go unnoticed.
#define ZK_EXPORT(fn, api) {#fn, reinterpret_cast<void*>(static_cast<PFN_##fn>(api))}
// The names that Ws2GetProcAddress can find; a function missing here looks to the caller like one
// that the library lacks.
const Export kExports[] = {
    ZK_EXPORT(WSAStartup, Api_WSAStartup),
    ZK_EXPORT(WSASocketA, Api_WSASocketA),
    ZK_EXPORT(WSAIoctl, Api_WSAIoctl),
    ZK_EXPORT(closesocket, Api_closesocket),
    ZK_EXPORT(WSACleanup, Api_WSACleanup),
    ZK_EXPORT(WSAGetLastError, Api_WSAGetLastError),
    ZK_EXPORT(WSACloseEvent, Api_WSACloseEvent),
    ZK_EXPORT(WSACreateEvent, Api_WSACreateEvent),
    ZK_EXPORT(WSAEventSelect, Api_WSAEventSelect),
    ZK_EXPORT(WSAWaitForMultipleEvents, Api_WSAWaitForMultipleEvents),
    ZK_EXPORT(WSAEnumNetworkEvents, Api_WSAEnumNetworkEvents),
    ZK_EXPORT(WSAAsyncSelect, Api_WSAAsyncSelect),
    ZK_EXPORT(bind, Api_bind),
    ZK_EXPORT(listen, Api_listen),
    ZK_EXPORT(accept, Api_accept),
    ZK_EXPORT(connect, Api_connect),
    ZK_EXPORT(WSASetEvent, Api_WSASetEvent),
    ZK_EXPORT(recv, Api_recv),
    ZK_EXPORT(send, Api_send),
    ZK_EXPORT(recvfrom, Api_recvfrom),
    ZK_EXPORT(sendto, Api_sendto),
    ZK_EXPORT(sendmmsg, Api_sendmmsg),
    ZK_EXPORT(getsockname, Api_getsockname),
    ZK_EXPORT(getpeername, Api_getpeername),
    ZK_EXPORT(getsockopt, Api_getsockopt),
    ZK_EXPORT(setsockopt, Api_setsockopt),
    ZK_EXPORT(ioctlsocket, Api_ioctlsocket),
    ZK_EXPORT(WSARecv, Api_WSARecv),
    ZK_EXPORT(WSARecvFrom, Api_WSARecvFrom),
    ZK_EXPORT(WSAGetOverlappedResult, Api_WSAGetOverlappedResult),
    ZK_EXPORT(gethostbyname, Api_gethostbyname),
    ZK_EXPORT(gethostname, Api_gethostname),
};
#undef ZK_EXPORT

int g_libraryTag;  // its address is the library handle

}  // namespace

void* Ws2LoadLibrary(const char* name) {
  // Letter case is ignored, but the name must be complete: one with a path, or without its
  // extension, is not found.
  if (!name || ::strcasecmp(name, "ws2_32.dll") != 0) return nullptr;
  return &g_libraryTag;
}

void* Ws2GetProcAddress(void* library, const char* name) {
  // Accepts just the handle that Ws2LoadLibrary gave out. Function names are compared with case,
  // and an unknown one answers null.
  if (library != &g_libraryTag || !name) return nullptr;
  for (const Export& e : kExports)
    if (std::strcmp(e.name, name) == 0) return e.address;
  return nullptr;
}

// Nothing was loaded, so there is nothing to release, and the handle goes on working afterwards.
void Ws2FreeLibrary(void*) {}

// Polls the descriptor directly, apart from the event bookkeeping, so the write event is neither
// used up nor re-enabled. A negative time waits without limit.
bool Ws2WaitWritable(SOCKET s, int timeoutMs) {
  pollfd p{Fd(s), POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  // False on a timeout or a failure, and also when poll reports an error or hang-up without
  // writability.
  return n > 0 && (p.revents & POLLOUT);
}
