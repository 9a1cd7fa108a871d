// The socket layer: ZKSock, the system's socket interface, and WinSock, its implementation over
// the socket library loaded by name ("ws2_32.dll").
//
// Every operation answers a socket result code, 0 for success. A socket can learn about network
// events through a notification thread that waits on a socket event (mode 2) and, separately,
// keep one overlapped receive outstanding on a receive thread. Callbacks arrive on those threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "foundation/memory.h"
#include "foundation/result_codes.h"
#include "platform/net/ws2.h"
#include "net/net_address.h"

// Socket result codes.
inline constexpr ZKRESULT ZKSOCK_OK = 0;
inline constexpr ZKRESULT ZKSOCK_ENTRY_MISSING = 1;       // an entry point of the library is missing
inline constexpr ZKRESULT ZKSOCK_BAD_ARGUMENT = 4;        // bad argument, or notification mode taken
inline constexpr ZKRESULT ZKSOCK_NO_LIBRARY = 191;        // the socket library is not there
inline constexpr ZKRESULT ZKSOCK_RECV_SHORT = 202;        // RecvAll got fewer bytes than asked
inline constexpr ZKRESULT ZKSOCK_SEND_SHORT = 203;        // SendAll sent fewer
inline constexpr ZKRESULT ZKSOCK_NOT_STARTED = 204;       // the layer is not started
inline constexpr ZKRESULT ZKSOCK_UNSUPPORTED = 207;       // unsupported family or type
inline constexpr ZKRESULT ZKSOCK_FAULT = 208;
inline constexpr ZKRESULT ZKSOCK_OP_NOT_SUPPORTED = 209;
inline constexpr ZKRESULT ZKSOCK_ADDRESS_IN_USE = 210;
inline constexpr ZKRESULT ZKSOCK_NO_SUCH_OPTION = 211;
inline constexpr ZKRESULT ZKSOCK_NOT_CONNECTED = 212;
inline constexpr ZKRESULT ZKSOCK_NOT_SOCKET = 213;
inline constexpr ZKRESULT ZKSOCK_MESSAGE_SIZE = 214;
inline constexpr ZKRESULT ZKSOCK_CONNECTION_ABORTED = 215;
inline constexpr ZKRESULT ZKSOCK_TIMED_OUT = 217;
inline constexpr ZKRESULT ZKSOCK_REFUSED = 218;
inline constexpr ZKRESULT ZKSOCK_WOULD_BLOCK = 219;
inline constexpr ZKRESULT ZKSOCK_CONNECTION_RESET = 221;
inline constexpr ZKRESULT ZKSOCK_SOCKET_TYPE = 226;
inline constexpr ZKRESULT ZKSOCK_NETWORK_DOWN = 227;
inline constexpr ZKRESULT ZKSOCK_NETWORK_UNREACHABLE = 228;
inline constexpr ZKRESULT ZKSOCK_NETWORK_RESET = 229;
inline constexpr ZKRESULT ZKSOCK_PENDING = 230;
inline constexpr ZKRESULT ZKSOCK_OTHER = 299;

// Families, types, events and flags of the layer's own numbering.
inline constexpr int ZKSOCK_FAMILY_INET = 1;
inline constexpr int ZKSOCK_STREAM = 1;
inline constexpr int ZKSOCK_DGRAM = 2;
inline constexpr int ZKSOCK_RAW = 3;
inline constexpr std::int32_t ZKSOCK_EV_READ = 1;
inline constexpr std::int32_t ZKSOCK_EV_WRITE = 2;
inline constexpr std::int32_t ZKSOCK_EV_OOB = 4;
inline constexpr std::int32_t ZKSOCK_EV_ACCEPT = 8;
inline constexpr std::int32_t ZKSOCK_EV_CONNECT = 16;
inline constexpr std::int32_t ZKSOCK_EV_CLOSE = 32;
inline constexpr int ZKSOCK_NOTIFY_WINDOW = 1;
inline constexpr int ZKSOCK_NOTIFY_THREAD = 2;
inline constexpr int ZKSOCK_FLAG_OOB = 1;
inline constexpr int ZKSOCK_FLAG_PEEK = 2;
inline constexpr int ZKSOCK_FLAG_DONTROUTE = 4;

// Option levels and codes of SetSockOpt and GetSockOpt.
inline constexpr int ZKSOCK_LEVEL_SOCKET = 0;
inline constexpr int ZKSOCK_LEVEL_TCP = 1;
inline constexpr int ZKSOCK_LEVEL_IP = 2;
inline constexpr int ZKSOCK_OPT_REUSEADDR = 0;
inline constexpr int ZKSOCK_OPT_KEEPALIVE = 1;
inline constexpr int ZKSOCK_OPT_LINGER = 2;
inline constexpr int ZKSOCK_OPT_RCVBUF = 4;
inline constexpr int ZKSOCK_OPT_SNDBUF = 5;
inline constexpr int ZKSOCK_OPT_BROADCAST = 6;
inline constexpr int ZKSOCK_OPT_MULTICAST_IF = 8;
inline constexpr int ZKSOCK_OPT_MULTICAST_TTL = 9;
inline constexpr int ZKSOCK_OPT_MULTICAST_LOOP = 10;
inline constexpr int ZKSOCK_OPT_ADD_MEMBERSHIP = 11;
inline constexpr int ZKSOCK_OPT_DROP_MEMBERSHIP = 12;
inline constexpr int ZKSOCK_OPT_TTL = 13;
// IoctlSocket codes.
inline constexpr int ZKSOCK_IOCTL_NBIO = 0;
inline constexpr int ZKSOCK_IOCTL_NREAD = 1;
inline constexpr int ZKSOCK_IOCTL_ATMARK = 2;

// The library's error number -> socket result code.
ZKRESULT MapSocketError(int systemError);

// Starts the layer: loads the library and its entry points and starts it for version 2.2
// (2.0 accepted). Does nothing when started. The module instance is kept for window notification.
ZKRESULT WinSockStartup(void* instance);
// Stops the layer. Every socket is to be closed first; one still open is closed here, with its
// threads, so that no thread of the layer outlives it.
ZKRESULT WinSockCleanup();
int IsWinSockStarted();
// The n-th interface (from 0) that is up, not loopback and has an address: IPv4 in network
// order, or 0 when there is none or the layer is not started.
std::uint32_t GetAdapterAddress(int n);
// Number of sockets the layer holds open.
int GetOpenSocketCount();

class ZKSock {
 public:
  virtual ~ZKSock() = default;
  virtual ZKRESULT Create(int family, int type, int protocol) = 0;
  virtual ZKRESULT Bind(std::uint16_t port, const char* dottedAddress) = 0;
  virtual ZKRESULT BindAddr(const SOCKADDR* address, int length) = 0;
  virtual ZKRESULT Listen(int backlog) = 0;
  virtual ZKRESULT Accept(ZKSock* other, SOCKADDR* address, int* length) = 0;
  virtual ZKRESULT Connect(std::uint16_t port, const char* dottedAddress) = 0;
  virtual ZKRESULT ConnectAddr(const SOCKADDR* address, int length) = 0;
  virtual ZKRESULT Close() = 0;
  virtual ZKRESULT Recv(void* buffer, std::uint32_t* length, int flags) = 0;
  // sourceText, when given, has room for DOTTED_TEXT_SIZE bytes.
  virtual ZKRESULT RecvFrom(void* buffer, std::uint32_t* length, char* sourceText, std::uint16_t* sourcePort,
                            int flags) = 0;
  virtual ZKRESULT Send(const void* buffer, std::uint32_t* length, int flags) = 0;
  virtual ZKRESULT SendToAddr(const void* buffer, std::uint32_t* length, const SOCKADDR* address, int addressLength,
                              int flags) = 0;
  virtual ZKRESULT SendTo(const void* buffer, std::uint32_t* length, std::uint16_t port, const char* dottedAddress,
                          int flags) = 0;
  virtual ZKRESULT RecvAll(void* buffer, std::uint32_t count, int flags) = 0;
  virtual ZKRESULT SendAll(const void* buffer, std::uint32_t count, int flags) = 0;
  virtual ZKRESULT GetSockName(SOCKADDR* address, int* length) = 0;
  virtual ZKRESULT GetPeerName(SOCKADDR* address, int* length) = 0;
  virtual ZKRESULT GetSockOpt(int level, int option, void* value, int* length) = 0;
  virtual ZKRESULT SetSockOpt(int level, int option, const void* value, int length) = 0;
  virtual ZKRESULT IoctlSocket(int code, std::uint32_t* argument) = 0;
  virtual SOCKET GetHandle() = 0;
  virtual SOCKET SetHandle(SOCKET handle) = 0;
};

class WinSock : public ZKSock, public ENGINE_OBJECT {
 public:
  WinSock();
  ~WinSock() override;
  WinSock(const WinSock&) = delete;
  WinSock& operator=(const WinSock&) = delete;

  ZKRESULT Create(int family, int type, int protocol) override;
  ZKRESULT Bind(std::uint16_t port, const char* dottedAddress) override;
  ZKRESULT BindAddr(const SOCKADDR* address, int length) override;
  ZKRESULT Listen(int backlog) override;
  ZKRESULT Accept(ZKSock* other, SOCKADDR* address, int* length) override;
  ZKRESULT Connect(std::uint16_t port, const char* dottedAddress) override;
  ZKRESULT ConnectAddr(const SOCKADDR* address, int length) override;
  ZKRESULT Close() override;
  ZKRESULT Recv(void* buffer, std::uint32_t* length, int flags) override;
  ZKRESULT RecvFrom(void* buffer, std::uint32_t* length, char* sourceText, std::uint16_t* sourcePort,
                    int flags) override;
  ZKRESULT Send(const void* buffer, std::uint32_t* length, int flags) override;
  ZKRESULT SendToAddr(const void* buffer, std::uint32_t* length, const SOCKADDR* address, int addressLength,
                      int flags) override;
  ZKRESULT SendTo(const void* buffer, std::uint32_t* length, std::uint16_t port, const char* dottedAddress,
                  int flags) override;
  ZKRESULT RecvAll(void* buffer, std::uint32_t count, int flags) override;
  ZKRESULT SendAll(const void* buffer, std::uint32_t count, int flags) override;
  ZKRESULT GetSockName(SOCKADDR* address, int* length) override;
  ZKRESULT GetPeerName(SOCKADDR* address, int* length) override;
  ZKRESULT GetSockOpt(int level, int option, void* value, int* length) override;
  ZKRESULT SetSockOpt(int level, int option, const void* value, int length) override;
  ZKRESULT IoctlSocket(int code, std::uint32_t* argument) override;
  SOCKET GetHandle() override;
  SOCKET SetHandle(SOCKET handle) override;

  // Creates, then registers the events in the given mode (1 window, 2 thread).
  ZKRESULT CreateWithNotify(int family, int type, std::int32_t eventMask, int mode);
  // Keeps one overlapped receive into the buffer outstanding on a receive thread.
  ZKRESULT StartOverlappedReceive(void* buffer, std::uint32_t size, int flags);
  // Sends each buffer as one datagram to the address, in order, with as few system calls as the
  // socket's room allows; `sent` is how many went out (fewer than count when the socket is full).
  ZKRESULT SendBatchToAddr(const WSABUF* packets, std::uint32_t count, const SOCKADDR* address, int addressLength,
                           std::uint32_t* sent, int flags);
  // The same to the address the socket is connected to.
  ZKRESULT SendBatch(const WSABUF* packets, std::uint32_t count, std::uint32_t* sent, int flags);
  // Waits until a send can go out or the time-out runs out; true when it can.
  bool WaitUntilWritable(int timeoutMs);

  // Event callbacks, empty by default; they run on the notification thread.
  virtual void OnAccept(ZKRESULT) {}
  virtual void OnClose(ZKRESULT) {}
  virtual void OnConnect(ZKRESULT) {}
  virtual void OnOOB(ZKRESULT) {}
  virtual void OnRead(ZKRESULT) {}
  virtual void OnWrite(ZKRESULT) {}
  // Completion of an overlapped receive, on the receive thread.
  virtual void OnReceiveFrom(ZKRESULT, std::uint32_t, const SOCKADDR_IN&, std::uint32_t) {}

 private:
  friend ZKRESULT WinSockCleanup();
  class OperationLock;
  class TransferLock;

  ZKRESULT SelectEventNotify(std::int32_t eventMask);
  ZKRESULT SelectWindowNotify(std::int32_t eventMask);
  ZKRESULT RegisterEvents(std::int32_t eventMask, int mode);
  void ReleaseNotify();
  void SuspendNotify();
  void RestoreNotify();
  bool NeedsSuspend(std::int32_t event) const;
  // Stops both threads; false when called on one of them (that one ends by itself).
  bool StopThreads();
  void NotificationThread();
  void ReceiveThread();

  std::atomic<SOCKET> m_socket{INVALID_SOCKET};
  int m_family = 0;
  std::atomic<std::int32_t> m_eventMask{0};
  bool m_suspended = false;
  int m_mode = 0;
  void* m_window = nullptr;

  // Notification thread.
  WSAEVENT m_netEvent = WSA_INVALID_EVENT;
  WSAEVENT m_stopEvent = WSA_INVALID_EVENT;
  std::thread m_notifyThread;
  // Serialises the operations while notifications run. Sends and receives, which the system
  // serves safely side by side, share it; everything else (create, close, options) holds it alone.
  std::shared_mutex m_semaphore;
  std::atomic<bool> m_hasSemaphore{false};

  // Overlapped receive.
  WSABUF m_recvBuffer{};
  std::uint32_t m_recvFlags = 0;
  WSAEVENT m_recvEvent = WSA_INVALID_EVENT;
  WSAEVENT m_recvStopEvent = WSA_INVALID_EVENT;
  std::thread m_recvThread;
};
