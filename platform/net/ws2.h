// The socket library that the socket layer loads by name: the Windows Sockets 2 entry points,
// with their Windows numbering of constants, errors and records, carried out over POSIX sockets.
//
// Callers load the library with Ws2LoadLibrary("ws2_32.dll") and look every entry point up by
// name with Ws2GetProcAddress, as they would with the system loader. Constants carry a WS_
// prefix where the POSIX headers already use the plain name.
#pragma once

#include <cstddef>
#include <cstdint>

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
inline constexpr int SOCKET_ERROR = -1;

struct WS2_EVENT;
using WSAEVENT = WS2_EVENT*;
inline constexpr WSAEVENT WSA_INVALID_EVENT = nullptr;

// Address families, socket types and protocols.
inline constexpr int WS_AF_INET = 2;
inline constexpr int WS_SOCK_STREAM = 1;
inline constexpr int WS_SOCK_DGRAM = 2;
inline constexpr int WS_SOCK_RAW = 3;
inline constexpr std::uint32_t WSA_FLAG_OVERLAPPED = 0x01;

// Option levels and options.
inline constexpr int WS_SOL_SOCKET = 0xFFFF;
inline constexpr int WS_IPPROTO_IP = 0;
inline constexpr int WS_IPPROTO_TCP = 6;
inline constexpr int WS_SO_DEBUG = 0x0001;
inline constexpr int WS_SO_REUSEADDR = 0x0004;
inline constexpr int WS_SO_KEEPALIVE = 0x0008;
inline constexpr int WS_SO_BROADCAST = 0x0020;
inline constexpr int WS_SO_LINGER = 0x0080;
inline constexpr int WS_SO_SNDBUF = 0x1001;
inline constexpr int WS_SO_RCVBUF = 0x1002;
inline constexpr int WS_SO_ERROR = 0x1007;
inline constexpr int WS_SO_TYPE = 0x1008;
inline constexpr int WS_TCP_NODELAY = 0x0001;
inline constexpr int WS_IP_OPTIONS = 1;
inline constexpr int WS_IP_TOS = 3;
inline constexpr int WS_IP_TTL = 4;
inline constexpr int WS_IP_MULTICAST_IF = 9;
inline constexpr int WS_IP_MULTICAST_TTL = 10;
inline constexpr int WS_IP_MULTICAST_LOOP = 11;
inline constexpr int WS_IP_ADD_MEMBERSHIP = 12;
inline constexpr int WS_IP_DROP_MEMBERSHIP = 13;
inline constexpr int WS_IP_DONTFRAGMENT = 14;

// ioctlsocket and WSAIoctl codes.
inline constexpr std::uint32_t WS_FIONBIO = 0x8004667E;
inline constexpr std::uint32_t WS_FIONREAD = 0x4004667F;
inline constexpr std::uint32_t WS_SIOCATMARK = 0x40047307;
inline constexpr std::uint32_t WS_SIO_GET_INTERFACE_LIST = 0x4004747F;

// Send and receive flags.
inline constexpr int WS_MSG_OOB = 1;
inline constexpr int WS_MSG_PEEK = 2;
inline constexpr int WS_MSG_DONTROUTE = 4;

// Network events of WSAEventSelect and WSAAsyncSelect, and their bit numbers.
inline constexpr std::int32_t WS_FD_READ = 0x01;
inline constexpr std::int32_t WS_FD_WRITE = 0x02;
inline constexpr std::int32_t WS_FD_OOB = 0x04;
inline constexpr std::int32_t WS_FD_ACCEPT = 0x08;
inline constexpr std::int32_t WS_FD_CONNECT = 0x10;
inline constexpr std::int32_t WS_FD_CLOSE = 0x20;
inline constexpr int WS_FD_READ_BIT = 0;
inline constexpr int WS_FD_WRITE_BIT = 1;
inline constexpr int WS_FD_OOB_BIT = 2;
inline constexpr int WS_FD_ACCEPT_BIT = 3;
inline constexpr int WS_FD_CONNECT_BIT = 4;
inline constexpr int WS_FD_CLOSE_BIT = 5;
inline constexpr int WS_FD_MAX_EVENTS = 10;

// Interface flags of SIO_GET_INTERFACE_LIST.
inline constexpr std::uint32_t WS_IFF_UP = 0x01;
inline constexpr std::uint32_t WS_IFF_BROADCAST = 0x02;
inline constexpr std::uint32_t WS_IFF_LOOPBACK = 0x04;
inline constexpr std::uint32_t WS_IFF_POINTTOPOINT = 0x08;
inline constexpr std::uint32_t WS_IFF_MULTICAST = 0x10;

// Results of WSAWaitForMultipleEvents.
inline constexpr std::uint32_t WSA_WAIT_EVENT_0 = 0;
inline constexpr std::uint32_t WSA_WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WSA_WAIT_FAILED = 0xFFFFFFFF;
inline constexpr std::uint32_t WSA_INFINITE = 0xFFFFFFFF;
inline constexpr std::uint32_t WSA_MAXIMUM_WAIT_EVENTS = 64;

// Error numbers of WSAGetLastError.
inline constexpr int WSA_IO_INCOMPLETE = 996;
inline constexpr int WSA_IO_PENDING = 997;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;

// Records, laid out as the library's callers expect them.
struct SOCKADDR {
  std::uint16_t sa_family;
  char sa_data[14];
};
// IPv4 socket address: port and address in network order.
struct SOCKADDR_IN {
  std::int16_t sin_family;
  std::uint16_t sin_port;
  std::uint32_t sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(SOCKADDR) == 16 && sizeof(SOCKADDR_IN) == 16);

// Multicast membership: group and interface, both in network order.
struct WS_IP_MREQ {
  std::uint32_t imr_multiaddr;
  std::uint32_t imr_interface;
};

struct WS_LINGER {
  std::uint16_t l_onoff;
  std::uint16_t l_linger;
};

struct WSADATA {
  std::uint16_t wVersion;
  std::uint16_t wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  std::uint16_t iMaxSockets;
  std::uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};

struct WSABUF {
  std::uint32_t len;
  char* buf;
};

struct WSAOVERLAPPED {
  std::uintptr_t Internal;      // result of the operation: 0, an error number, or WSA_IO_INCOMPLETE
  std::uintptr_t InternalHigh;  // bytes moved
  std::uint32_t Offset;
  std::uint32_t OffsetHigh;
  WSAEVENT hEvent;
};

struct WSANETWORKEVENTS {
  std::int32_t lNetworkEvents;
  int iErrorCode[WS_FD_MAX_EVENTS];
};

// One entry of SIO_GET_INTERFACE_LIST: flags and three 24-byte address slots.
struct WS_INTERFACE_INFO {
  std::uint32_t iiFlags;
  std::uint8_t iiAddress[24];
  std::uint8_t iiBroadcastAddress[24];
  std::uint8_t iiNetmask[24];
};
static_assert(sizeof(WS_INTERFACE_INFO) == 76);

struct WS_HOSTENT {
  char* h_name;
  char** h_aliases;
  std::int16_t h_addrtype;
  std::int16_t h_length;
  char** h_addr_list;
};

using WS_HWND = void*;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(std::uint32_t error, std::uint32_t bytes,
                                                    WSAOVERLAPPED* overlapped, std::uint32_t flags);

// The entry points, by the names the loader looks up.
using PFN_WSAStartup = int (*)(std::uint16_t version, WSADATA* data);
using PFN_WSASocketA = SOCKET (*)(int af, int type, int protocol, void* info, std::uint32_t group,
                                  std::uint32_t flags);
using PFN_WSAIoctl = int (*)(SOCKET s, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                             std::uint32_t outSize, std::uint32_t* returned, WSAOVERLAPPED* overlapped,
                             LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);
using PFN_closesocket = int (*)(SOCKET s);
using PFN_WSACleanup = int (*)();
using PFN_WSAGetLastError = int (*)();
using PFN_WSACloseEvent = int (*)(WSAEVENT event);
using PFN_WSACreateEvent = WSAEVENT (*)();
using PFN_WSAEventSelect = int (*)(SOCKET s, WSAEVENT event, std::int32_t events);
using PFN_WSAWaitForMultipleEvents = std::uint32_t (*)(std::uint32_t count, const WSAEVENT* events,
                                                       int waitAll, std::uint32_t timeout, int alertable);
using PFN_WSAEnumNetworkEvents = int (*)(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* events);
using PFN_WSAAsyncSelect = int (*)(SOCKET s, WS_HWND window, std::uint32_t message, std::int32_t events);
using PFN_bind = int (*)(SOCKET s, const SOCKADDR* address, int length);
using PFN_listen = int (*)(SOCKET s, int backlog);
using PFN_accept = SOCKET (*)(SOCKET s, SOCKADDR* address, int* length);
using PFN_connect = int (*)(SOCKET s, const SOCKADDR* address, int length);
using PFN_WSASetEvent = int (*)(WSAEVENT event);
using PFN_recv = int (*)(SOCKET s, char* buffer, int length, int flags);
using PFN_send = int (*)(SOCKET s, const char* buffer, int length, int flags);
using PFN_recvfrom = int (*)(SOCKET s, char* buffer, int length, int flags, SOCKADDR* from, int* fromLength);
using PFN_sendto = int (*)(SOCKET s, const char* buffer, int length, int flags, const SOCKADDR* to,
                           int toLength);
// Sends each buffer as one datagram to `to`, in order, in a single call; answers the datagrams
// that went out (fewer when the socket ran out of room) or SOCKET_ERROR when none did.
using PFN_sendmmsg = int (*)(SOCKET s, const WSABUF* packets, std::uint32_t count, int flags, const SOCKADDR* to,
                             int toLength);
using PFN_getsockname = int (*)(SOCKET s, SOCKADDR* address, int* length);
using PFN_getpeername = int (*)(SOCKET s, SOCKADDR* address, int* length);
using PFN_getsockopt = int (*)(SOCKET s, int level, int option, char* value, int* length);
using PFN_setsockopt = int (*)(SOCKET s, int level, int option, const char* value, int length);
using PFN_ioctlsocket = int (*)(SOCKET s, std::int32_t command, std::uint32_t* argument);
using PFN_WSARecv = int (*)(SOCKET s, WSABUF* buffers, std::uint32_t count, std::uint32_t* received,
                            std::uint32_t* flags, WSAOVERLAPPED* overlapped,
                            LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);
using PFN_WSARecvFrom = int (*)(SOCKET s, WSABUF* buffers, std::uint32_t count, std::uint32_t* received,
                                std::uint32_t* flags, SOCKADDR* from, int* fromLength,
                                WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);
using PFN_WSAGetOverlappedResult = int (*)(SOCKET s, WSAOVERLAPPED* overlapped, std::uint32_t* bytes,
                                           int wait, std::uint32_t* flags);
using PFN_gethostbyname = WS_HOSTENT* (*)(const char* name);
using PFN_gethostname = int (*)(char* name, int length);

// Loads the library by file name ("ws2_32.dll", any case); null when there is no such library.
void* Ws2LoadLibrary(const char* name);
// The entry point of that name, or null.
void* Ws2GetProcAddress(void* library, const char* name);
void Ws2FreeLibrary(void* library);

// Waits until the socket can take more data or the time-out (milliseconds) runs out: true when
// it can. Senders use it where a send would block, instead of trying again at once.
bool Ws2WaitWritable(SOCKET s, int timeoutMs);
