/*
 * Wraps a socket library, loaded at run time, in objects that report ZKRESULT codes.
 * WinSockStartup must succeed first: it fills g_ws, the table through which the library calls go,
 * and WinSockCleanup closes what is still open before it unloads the library. An object gets its
 * socket from Create or Accept, may start a thread that turns network events or received data into
 * callbacks, and gives everything up in Close. Operations on one object are ordered by its
 * semaphore once thread notification has turned it on, while g_layerLock guards the state shared
 * by all objects.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "foundation/debug_log.h"
#include "net/zksock.h"

namespace {

// The entry points of the library, looked up one by one by name.
struct WS2_PROCS {
  PFN_WSAStartup WSAStartup;
  PFN_WSASocketA WSASocketA;
  PFN_WSAIoctl WSAIoctl;
  PFN_closesocket closesocket;
  PFN_WSACleanup WSACleanup;
  PFN_WSAGetLastError WSAGetLastError;
  PFN_WSACloseEvent WSACloseEvent;
  PFN_WSACreateEvent WSACreateEvent;
  PFN_WSAEventSelect WSAEventSelect;
  PFN_WSAWaitForMultipleEvents WSAWaitForMultipleEvents;
  PFN_WSAEnumNetworkEvents WSAEnumNetworkEvents;
  PFN_WSAAsyncSelect WSAAsyncSelect;
  PFN_bind bind;
  PFN_listen listen;
  PFN_accept accept;
  PFN_connect connect;
  PFN_WSASetEvent WSASetEvent;
  PFN_recv recv;
  PFN_send send;
  PFN_recvfrom recvfrom;
  PFN_sendto sendto;
  PFN_sendmmsg sendmmsg;
  PFN_getsockname getsockname;
  PFN_getpeername getpeername;
  PFN_getsockopt getsockopt;
  PFN_setsockopt setsockopt;
  PFN_ioctlsocket ioctlsocket;
  PFN_WSARecv WSARecv;
  PFN_WSARecvFrom WSARecvFrom;
  PFN_WSAGetOverlappedResult WSAGetOverlappedResult;
  PFN_gethostbyname gethostbyname;
  PFN_gethostname gethostname;
};

template <class F>
bool Lookup(void* library, const char* name, F& slot) {
  // The pointer type comes from the slot, so the declared type of the field decides how the entry
  // point is called.
  slot = reinterpret_cast<F>(Ws2GetProcAddress(library, name));
  return slot != nullptr;
}

// One name serves as both the text looked up and the field filled. The chain stops at the first
// missing entry and the caller then gives up the whole library, so a new field in WS2_PROCS needs
// its own ZK_LOOKUP here or it stays null.
bool LookupAll(void* library, WS2_PROCS& p) {
#define ZK_LOOKUP(fn) Lookup(library, #fn, p.fn)
  return ZK_LOOKUP(WSAStartup) && ZK_LOOKUP(WSASocketA) && ZK_LOOKUP(WSAIoctl) && ZK_LOOKUP(closesocket) &&
         ZK_LOOKUP(WSACleanup) && ZK_LOOKUP(WSAGetLastError) && ZK_LOOKUP(WSACloseEvent) &&
         ZK_LOOKUP(WSACreateEvent) && ZK_LOOKUP(WSAEventSelect) && ZK_LOOKUP(WSAWaitForMultipleEvents) &&
         ZK_LOOKUP(WSAEnumNetworkEvents) && ZK_LOOKUP(WSAAsyncSelect) && ZK_LOOKUP(bind) && ZK_LOOKUP(listen) &&
         ZK_LOOKUP(accept) && ZK_LOOKUP(connect) && ZK_LOOKUP(WSASetEvent) && ZK_LOOKUP(recv) &&
         ZK_LOOKUP(send) && ZK_LOOKUP(recvfrom) && ZK_LOOKUP(sendto) && ZK_LOOKUP(sendmmsg) && ZK_LOOKUP(getsockname) &&
         ZK_LOOKUP(getpeername) && ZK_LOOKUP(getsockopt) && ZK_LOOKUP(setsockopt) && ZK_LOOKUP(ioctlsocket) &&
         ZK_LOOKUP(WSARecv) && ZK_LOOKUP(WSARecvFrom) && ZK_LOOKUP(WSAGetOverlappedResult) &&
         ZK_LOOKUP(gethostbyname) && ZK_LOOKUP(gethostname);
#undef ZK_LOOKUP
}

// Process-wide state of the layer.
std::mutex g_layerLock;             // start, stop and the set of open objects
std::atomic<bool> g_started{false};
std::atomic<int> g_openSockets{0};  // m_OpenSockets
void* g_instance = nullptr;
void* g_library = nullptr;
WS2_PROCS g_ws{};                   // written only while the layer starts
// Pointers only, not owned: Create and Accept insert an object, Close removes it. Guarded by
// g_layerLock.
std::set<WinSock*> g_openObjects;

// Must be called right after the failed call, before another library call can replace the error.
ZKRESULT LastError() { return MapSocketError(g_ws.WSAGetLastError()); }

constexpr int kOptionCodes[] = {WS_SO_REUSEADDR, WS_SO_KEEPALIVE, WS_SO_LINGER, 0,
                                WS_SO_RCVBUF, WS_SO_SNDBUF, WS_SO_BROADCAST, 1,
                                WS_IP_MULTICAST_IF, WS_IP_MULTICAST_TTL, WS_IP_MULTICAST_LOOP, WS_IP_ADD_MEMBERSHIP,
                                WS_IP_DROP_MEMBERSHIP, WS_IP_TTL, WS_IP_TOS, WS_IP_DONTFRAGMENT};
constexpr int kLevelCodes[] = {WS_SOL_SOCKET, WS_IPPROTO_TCP, WS_IPPROTO_IP};

bool MapOption(int level, int option, int& wsLevel, int& wsOption) {
  // Callers pass the layer's own small numbers, which index the two tables: level 2 with option 9
  // becomes WS_IPPROTO_IP with WS_IP_MULTICAST_TTL. The bounds 3 and 16 are the table lengths and
  // must grow with them.
  if (level < 0 || level >= 3 || option < 0 || option >= 16) return false;
  wsLevel = kLevelCodes[level];
  wsOption = kOptionCodes[option];
  return true;
}

// Socket threads run above normal priority where the system lets us; without the right to
// raise it they run at normal priority.
void RaiseThreadPriority() {
  // On Linux the nice value belongs to a single thread, so passing the thread's own id leaves the
  // rest of the process as it was.
  [[maybe_unused]] int rc = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -1);
}

// Resetting the caller's handle makes a second call on the same event do nothing, which lets Close
// and the destructor both clean up.
void CloseEvent(WSAEVENT& e) {
  if (e != WSA_INVALID_EVENT) g_ws.WSACloseEvent(e);
  e = WSA_INVALID_EVENT;
}

}  // namespace

// Codes without a case of their own become ZKSOCK_OTHER. ZKSOCK_PENDING is no failure:
// ReceiveThread takes it as the sign to wait for the completion.
ZKRESULT MapSocketError(int e) {
  switch (e) {
    case 0: return ZKSOCK_OK;
    case WSA_IO_PENDING: return ZKSOCK_PENDING;
    case WSAEFAULT: return ZKSOCK_FAULT;
    case WSAEWOULDBLOCK: return ZKSOCK_WOULD_BLOCK;
    case WSAENOTSOCK: return ZKSOCK_NOT_SOCKET;
    case WSAEMSGSIZE: return ZKSOCK_MESSAGE_SIZE;
    case WSAENOPROTOOPT: return ZKSOCK_NO_SUCH_OPTION;
    case WSAEPROTONOSUPPORT: return ZKSOCK_UNSUPPORTED;
    case WSAESOCKTNOSUPPORT: return ZKSOCK_SOCKET_TYPE;
    case WSAEOPNOTSUPP: return ZKSOCK_OP_NOT_SUPPORTED;
    case WSAEADDRINUSE: return ZKSOCK_ADDRESS_IN_USE;
    case WSAENETDOWN: return ZKSOCK_NETWORK_DOWN;
    case WSAENETUNREACH: return ZKSOCK_NETWORK_UNREACHABLE;
    case WSAENETRESET: return ZKSOCK_NETWORK_RESET;
    case WSAECONNABORTED: return ZKSOCK_CONNECTION_ABORTED;
    case WSAECONNRESET: return ZKSOCK_CONNECTION_RESET;
    case WSAENOTCONN: return ZKSOCK_NOT_CONNECTED;
    case WSAETIMEDOUT: return ZKSOCK_TIMED_OUT;
    case WSAECONNREFUSED: return ZKSOCK_REFUSED;
    default: return ZKSOCK_OTHER;
  }
}

// ---- layer start and stop ---------------------------------------------------------------------

ZKRESULT WinSockStartup(void* instance) {
  std::lock_guard lock(g_layerLock);
  // A repeated start succeeds without loading anything and leaves the first caller's g_instance in
  // place.
  if (g_started.load()) return ZKSOCK_OK;
  void* library = Ws2LoadLibrary("ws2_32.dll");
  if (!library) return ZKSOCK_NO_LIBRARY;
  // Filled locally and copied to g_ws only after the library has started, so a failed start leaves
  // no half-filled table behind.
  WS2_PROCS procs{};
  if (!LookupAll(library, procs)) {
    Ws2FreeLibrary(library);
    return ZKSOCK_ENTRY_MISSING;
  }
  WSADATA data;
  int rc = procs.WSAStartup(0x0202, &data);
  // The low byte of a version word is the major number. A library that refuses 2.2 but offers,
  // say, 2.0 (0x0002) is asked again for exactly that; one whose best is 1.1 (0x0101) is not.
  if (rc == WSAVERNOTSUPPORTED && (data.wHighVersion & 0xFF) >= 2) rc = procs.WSAStartup(data.wHighVersion, &data);
  if (rc != 0) {
    Ws2FreeLibrary(library);
    return MapSocketError(rc);
  }
  g_ws = procs;
  g_library = library;
  g_instance = instance;
  // Stored last, with release: a thread that sees true through the acquire load in
  // IsWinSockStarted also sees the filled g_ws.
  g_started.store(true, std::memory_order_release);
  return ZKSOCK_OK;
}

ZKRESULT WinSockCleanup() {
  std::set<WinSock*> leftover;
  {
    std::lock_guard lock(g_layerLock);
    if (!g_started.load()) return ZKSOCK_OK;
    // Works on a copy, with the lock given up again, because Close takes g_layerLock itself to
    // erase the object; holding it across those calls would deadlock.
    leftover = g_openObjects;
  }
  if (!leftover.empty()) {
    // Every socket should be closed by now; close what is left so no thread outlives the layer.
    DbgPrint("WinSockCleanup: assertion failed: m_OpenSockets == 0 (%d open)\n", g_openSockets.load());
    for (WinSock* s : leftover) s->Close();
  }
  std::lock_guard lock(g_layerLock);
  ZKRESULT result = ZKSOCK_OK;
  // A failed cleanup is reported, but the layer still counts as stopped and the library is
  // unloaded.
  if (g_ws.WSACleanup() != 0) result = LastError();
  g_started.store(false, std::memory_order_release);
  Ws2FreeLibrary(g_library);
  g_library = nullptr;
  return result;
}

int IsWinSockStarted() { return g_started.load(std::memory_order_acquire) ? 1 : 0; }

int GetOpenSocketCount() { return g_openSockets.load(); }

// Answers the n-th address, counted from 0, among interfaces that are up, not loopback and have an
// address. The result is in network order; 0 means there is no such address or the query failed.
std::uint32_t GetAdapterAddress(int n) {
  if (!IsWinSockStarted() || n < 0) return 0;
  SOCKET s = g_ws.WSASocketA(WS_AF_INET, WS_SOCK_DGRAM, 0, nullptr, 0, 0);
  if (s == INVALID_SOCKET) return 0;
  // Room for 10 entries first; a machine with more addresses than that gets a larger list
  // instead of none at all.
  std::vector<WS_INTERFACE_INFO> list(10);
  std::uint32_t bytes = 0;
  std::uint32_t found = 0;
  int rc;
  while ((rc = g_ws.WSAIoctl(s, WS_SIO_GET_INTERFACE_LIST, nullptr, 0, list.data(),
                             static_cast<std::uint32_t>(list.size() * sizeof(WS_INTERFACE_INFO)), &bytes, nullptr,
                             nullptr)) != 0 &&
         g_ws.WSAGetLastError() == WSAEFAULT && list.size() < 1000) {
    // The list grows 10, 40, 160, 640, 2560, and only while the library reports it as too small.
    // At 2560 the size test ends the attempts.
    list.resize(list.size() * 4);
  }
  if (rc == 0) {
    int seen = 0;
    for (std::uint32_t i = 0; i < bytes / sizeof(WS_INTERFACE_INFO); ++i) {
      SOCKADDR_IN a;
      std::memcpy(&a, list[i].iiAddress, sizeof a);
      if (!(list[i].iiFlags & WS_IFF_UP) || (list[i].iiFlags & WS_IFF_LOOPBACK) || a.sin_addr == 0) continue;
      // Only entries that passed the filter are counted: with loopback listed first and two
      // network cards after it, n = 1 gives the second card.
      if (seen++ == n) {
        found = a.sin_addr;
        break;
      }
    }
  }
  g_ws.closesocket(s);
  return found;
}

// ---- WinSock --------------------------------------------------------------------------------

// Takes the object's semaphore, when it has one, for the length of an operation.
class WinSock::OperationLock {
 public:
  // Whether the semaphore was taken is remembered here. Close switches m_hasSemaphore off while it
  // holds the lock, so asking the flag again in the destructor would leave the semaphore locked.
  explicit OperationLock(WinSock* s) : s_(s), held_(s->m_hasSemaphore.load()) {
    if (held_) s_->m_semaphore.lock();
  }
  ~OperationLock() {
    if (held_) s_->m_semaphore.unlock();
  }
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

 private:
  WinSock* s_;
  bool held_;
};

// Returns from the calling method when the layer is not started; otherwise opLock holds until that
// method ends. A method that uses this must not call another one that takes the semaphore, since a
// thread cannot lock it twice.
#define ZK_SOCKET_OP_PREAMBLE()                       \
  if (!IsWinSockStarted()) return ZKSOCK_NOT_STARTED; \
  OperationLock opLock(this)

// The semaphore shared for one send or receive: the transmitter's batch, the session's answers and
// the notification thread's receives on one socket must not queue behind each other.
class WinSock::TransferLock {
 public:
  // Shared holders run side by side but keep out an OperationLock, so Close cannot take the handle
  // away in the middle of a transfer. As above, held_ fixes what the destructor must undo.
  explicit TransferLock(WinSock* s) : s_(s), held_(s->m_hasSemaphore.load()) {
    if (held_) s_->m_semaphore.lock_shared();
  }
  ~TransferLock() {
    if (held_) s_->m_semaphore.unlock_shared();
  }
  TransferLock(const TransferLock&) = delete;
  TransferLock& operator=(const TransferLock&) = delete;

 private:
  WinSock* s_;
  bool held_;
};

#define ZK_SOCKET_TRANSFER_PREAMBLE()                 \
  if (!IsWinSockStarted()) return ZKSOCK_NOT_STARTED; \
  TransferLock transferLock(this)

WinSock::WinSock() = default;

WinSock::~WinSock() {
  m_window = nullptr;
  // Does the whole shutdown in the usual case; the joins and CloseEvent calls below then find
  // nothing left to do.
  Close();
  // A thread that closed its own object is joined here.
  if (m_notifyThread.joinable()) m_notifyThread.join();
  if (m_recvThread.joinable()) m_recvThread.join();
  CloseEvent(m_netEvent);
  CloseEvent(m_stopEvent);
  CloseEvent(m_recvEvent);
  CloseEvent(m_recvStopEvent);
}

ZKRESULT WinSock::Create(int family, int type, int protocol) {
  ZK_SOCKET_OP_PREAMBLE();
  if (family != ZKSOCK_FAMILY_INET) return ZKSOCK_UNSUPPORTED;
  if (type != ZKSOCK_STREAM && type != ZKSOCK_DGRAM && type != ZKSOCK_RAW) return ZKSOCK_UNSUPPORTED;
  // One object holds one socket at a time; Close must come before another Create.
  if (m_socket.load() != INVALID_SOCKET) return ZKSOCK_BAD_ARGUMENT;
  SOCKET s = g_ws.WSASocketA(WS_AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return LastError();
  m_socket.store(s);
  m_family = family;
  // The count and the set are kept in step with Close, which lowers the one and erases from the
  // other.
  g_openSockets.fetch_add(1);
  std::lock_guard lock(g_layerLock);
  g_openObjects.insert(this);
  return ZKSOCK_OK;
}

ZKRESULT WinSock::CreateWithNotify(int family, int type, std::int32_t eventMask, int mode) {
  ZKRESULT rc = Create(family, type, 0);
  if (rc != ZKSOCK_OK) return rc;
  rc = RegisterEvents(eventMask, mode);
  // A socket without the notification asked for is not left open; the caller gets the registration
  // error, not the result of Close.
  if (rc != ZKSOCK_OK) Close();
  return rc;
}

ZKRESULT WinSock::RegisterEvents(std::int32_t eventMask, int mode) {
  // The two modes exclude each other: window mode is refused once a network event exists, thread
  // mode once a window is set.
  if (mode == ZKSOCK_NOTIFY_WINDOW && m_netEvent == WSA_INVALID_EVENT) return SelectWindowNotify(eventMask);
  if (mode == ZKSOCK_NOTIFY_THREAD && m_window == nullptr) return SelectEventNotify(eventMask);
  return ZKSOCK_BAD_ARGUMENT;
}

ZKRESULT WinSock::SelectWindowNotify(std::int32_t eventMask) {
  if (!IsWinSockStarted()) return ZKSOCK_NOT_STARTED;
  if (!g_instance) return ZKSOCK_NOT_STARTED;
  // This system has no hidden windows to receive socket messages; the library says so.
  if (g_ws.WSAAsyncSelect(m_socket.load(), m_window, 1025, eventMask & 0x3F) != 0) {
    // A failed selection clears the mask, while m_mode changes only on success.
    m_eventMask = 0;
    return LastError();
  }
  m_eventMask = eventMask;
  m_mode = ZKSOCK_NOTIFY_WINDOW;
  return ZKSOCK_OK;
}

ZKRESULT WinSock::SelectEventNotify(std::int32_t eventMask) {
  if (!IsWinSockStarted()) return ZKSOCK_NOT_STARTED;
  m_netEvent = g_ws.WSACreateEvent();
  m_stopEvent = g_ws.WSACreateEvent();
  ZKRESULT rc = ZKSOCK_OK;
  if (m_netEvent == WSA_INVALID_EVENT || m_stopEvent == WSA_INVALID_EVENT) {
    rc = LastError();
  } else if (g_ws.WSAEventSelect(m_socket.load(), m_netEvent, eventMask) != 0) {
    rc = LastError();
  }
  if (rc == ZKSOCK_OK) {
    // Mask, mode and semaphore are set before the thread starts: the thread reads the mask once at
    // its beginning, and a callback may call back into the object at once.
    m_eventMask = eventMask;
    m_mode = ZKSOCK_NOTIFY_THREAD;
    m_hasSemaphore = true;
    try {
      m_notifyThread = std::thread(&WinSock::NotificationThread, this);
    } catch (...) {
      rc = ZKSOCK_OTHER;
    }
  }
  // One exit for every failure, including a thread that could not be started: ReleaseNotify undoes
  // whatever part was set up.
  if (rc != ZKSOCK_OK) ReleaseNotify();
  return rc;
}

void WinSock::ReleaseNotify() {
  // The selection is withdrawn before the event is closed, so the library no longer has a closed
  // event to signal.
  if (m_netEvent != WSA_INVALID_EVENT && m_socket.load() != INVALID_SOCKET)
    g_ws.WSAEventSelect(m_socket.load(), WSA_INVALID_EVENT, 0);
  CloseEvent(m_netEvent);
  CloseEvent(m_stopEvent);
  m_hasSemaphore = false;
  m_eventMask = 0;
  m_mode = 0;
}

void WinSock::NotificationThread() {
  RaiseThreadPriority();
  // Read once: a mask changed later does not reach a running thread.
  const std::int32_t mask = m_eventMask.load();
  for (;;) {
    WSAEVENT events[2] = {m_stopEvent, m_netEvent};
    std::uint32_t r = g_ws.WSAWaitForMultipleEvents(2, events, 0, WSA_INFINITE, 0);
    // Index 0 is the stop event, set by StopThreads; the thread then ends without another
    // callback.
    if (r == WSA_WAIT_EVENT_0) return;
    WSANETWORKEVENTS ne{};
    // Index 1 is the only other good answer. Passing m_netEvent to the query also resets it, by
    // the Winsock rules, so the next wait sleeps until something new happens.
    bool failed = r != WSA_WAIT_EVENT_0 + 1 ||
                  g_ws.WSAEnumNetworkEvents(m_socket.load(), m_netEvent, &ne) != 0;
    if (failed) {
      // A wait that fails would fail again at once: report the close and end.
      if (mask & ZKSOCK_EV_CLOSE) OnClose(LastError());
      return;
    }
    auto error = [&](int bit) { return MapSocketError(ne.iErrorCode[bit]); };
    // OnClose may call Close on this very thread. The remaining bits of this round are still
    // delivered, and the next wait then returns on the stop event, which Close leaves open in that
    // case.
    if ((mask & ZKSOCK_EV_CLOSE) && (ne.lNetworkEvents & WS_FD_CLOSE)) OnClose(error(WS_FD_CLOSE_BIT));
    if (ne.lNetworkEvents & WS_FD_ACCEPT) OnAccept(error(WS_FD_ACCEPT_BIT));
    if (ne.lNetworkEvents & WS_FD_CONNECT) OnConnect(error(WS_FD_CONNECT_BIT));
    if (ne.lNetworkEvents & WS_FD_OOB) OnOOB(error(WS_FD_OOB_BIT));
    if (ne.lNetworkEvents & WS_FD_READ) OnRead(error(WS_FD_READ_BIT));
    if (ne.lNetworkEvents & WS_FD_WRITE) OnWrite(error(WS_FD_WRITE_BIT));
  }
}

ZKRESULT WinSock::StartOverlappedReceive(void* buffer, std::uint32_t size, int flags) {
  ZK_SOCKET_OP_PREAMBLE();
  if (!buffer || size == 0) return ZKSOCK_BAD_ARGUMENT;
  // A receive thread that has ended after an error still counts as joinable, so Close must run
  // before a new receive can start.
  if (m_socket.load() == INVALID_SOCKET || m_recvThread.joinable()) return ZKSOCK_BAD_ARGUMENT;
  // The buffer stays the caller's and is filled by the thread, so it must live until that thread
  // has ended.
  m_recvBuffer.buf = static_cast<char*>(buffer);
  m_recvBuffer.len = size;
  m_recvFlags = static_cast<std::uint32_t>(flags);
  m_recvEvent = g_ws.WSACreateEvent();
  m_recvStopEvent = g_ws.WSACreateEvent();
  if (m_recvEvent == WSA_INVALID_EVENT || m_recvStopEvent == WSA_INVALID_EVENT) {
    ZKRESULT rc = LastError();
    CloseEvent(m_recvEvent);
    CloseEvent(m_recvStopEvent);
    return rc;
  }
  try {
    m_recvThread = std::thread(&WinSock::ReceiveThread, this);
  } catch (...) {
    CloseEvent(m_recvEvent);
    CloseEvent(m_recvStopEvent);
    return ZKSOCK_OTHER;
  }
  return ZKSOCK_OK;
}

void WinSock::ReceiveThread() {
  RaiseThreadPriority();
  const SOCKET s = m_socket.load();
  for (;;) {
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = m_recvEvent;
    SOCKADDR_IN from{};
    int fromLength = sizeof from;
    // The call may write to its flags argument, so each round starts again from the flags asked
    // for.
    std::uint32_t bytes = 0, flags = m_recvFlags;
    ZKRESULT code = ZKSOCK_OK;
    if (g_ws.WSARecvFrom(s, &m_recvBuffer, 1, &bytes, &flags, reinterpret_cast<SOCKADDR*>(&from), &fromLength,
                         &overlapped, nullptr) != 0) {
      code = LastError();
    }
    // Data that was already there completes the call at once with ZKSOCK_OK and skips the wait.
    if (code == ZKSOCK_PENDING) {
      WSAEVENT events[2] = {m_recvStopEvent, m_recvEvent};
      std::uint32_t r = g_ws.WSAWaitForMultipleEvents(2, events, 0, WSA_INFINITE, 0);
      if (r == WSA_WAIT_EVENT_0) return;
      if (r != WSA_WAIT_EVENT_0 + 1) {
        code = LastError();
      } else if (!g_ws.WSAGetOverlappedResult(s, &overlapped, &bytes, 0, &flags)) {
        code = LastError();
      } else {
        code = ZKSOCK_OK;
      }
    }
    // The next receive writes into the same buffer, so the callback must use or copy the data
    // before it returns. An error is reported once, and then the thread ends.
    OnReceiveFrom(code, bytes, from, flags);
    if (code != ZKSOCK_OK) return;
  }
}

bool WinSock::StopThreads() {
  bool joined = true;
  const auto self = std::this_thread::get_id();
  if (m_notifyThread.joinable()) {
    g_ws.WSASetEvent(m_stopEvent);
    // A thread cannot join itself. When a callback closes its own object, the thread is only told
    // to stop, and the false result makes Close keep the events.
    if (m_notifyThread.get_id() == self) joined = false;
    else m_notifyThread.join();
  }
  if (m_recvThread.joinable()) {
    g_ws.WSASetEvent(m_recvStopEvent);
    if (m_recvThread.get_id() == self) joined = false;
    else m_recvThread.join();
  }
  return joined;
}

ZKRESULT WinSock::Close() {
  if (!IsWinSockStarted()) return ZKSOCK_NOT_STARTED;
  // The threads are stopped before the semaphore is taken: a callback may be waiting for it.
  bool joined = StopThreads();
  OperationLock opLock(this);
  ZKRESULT result = ZKSOCK_OK;
  // The exchange lets just one caller take the handle, so a second Close finds no socket and
  // neither closes nor counts twice.
  SOCKET s = m_socket.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) {
    if (g_ws.closesocket(s) != 0) result = LastError();
    int open = g_openSockets.load();
    // Lowers the count but never below zero. After a successful exchange `open` keeps the old
    // value, so it is 0 below only if the count was 0 already.
    while (open > 0 && !g_openSockets.compare_exchange_weak(open, open - 1)) {
    }
    if (open == 0) DbgPrint("ZKSock::Close: assertion failed: m_OpenSockets != 0\n");
    std::lock_guard lock(g_layerLock);
    g_openObjects.erase(this);
  }
  if (joined) {
    // Events go only with the threads that wait on them.
    CloseEvent(m_netEvent);
    CloseEvent(m_stopEvent);
    CloseEvent(m_recvEvent);
    CloseEvent(m_recvStopEvent);
  }
  m_hasSemaphore = false;
  m_eventMask = 0;
  m_mode = 0;
  m_suspended = false;
  return result;
}

// Window-mode notifications are switched off around calls that must block.
bool WinSock::NeedsSuspend(std::int32_t event) const {
  // Holds only when the caller did not ask for this event: a caller that did wants the call to
  // return without blocking. m_suspended keeps an inner call from restoring what an outer one
  // switched off.
  return m_mode == ZKSOCK_NOTIFY_WINDOW && !m_suspended && !(m_eventMask.load() & event);
}

void WinSock::SuspendNotify() {
  // The selection has to go first, because by the Winsock rules a socket with an active selection
  // cannot be made blocking. The 0 passed below with WS_FIONBIO then asks for blocking mode.
  g_ws.WSAAsyncSelect(m_socket.load(), m_window, 1025, 0);
  std::uint32_t blocking = 0;
  g_ws.ioctlsocket(m_socket.load(), static_cast<std::int32_t>(WS_FIONBIO), &blocking);
  m_suspended = true;
}

void WinSock::RestoreNotify() {
  // Selecting the events again also puts the socket back into non-blocking mode, by the Winsock
  // rules.
  g_ws.WSAAsyncSelect(m_socket.load(), m_window, 1025, m_eventMask.load() & 0x3F);
  m_suspended = false;
}

ZKRESULT WinSock::Bind(std::uint16_t port, const char* dottedAddress) {
  SOCKADDR_IN a{};
  a.sin_family = WS_AF_INET;
  a.sin_port = HostToNetShort(port);
  // Without an address the socket is bound to 0, which stands for every local address.
  // DottedToAddress already answers in network order, so only the port is swapped.
  a.sin_addr = dottedAddress ? DottedToAddress(dottedAddress) : 0;
  return BindAddr(reinterpret_cast<const SOCKADDR*>(&a), sizeof a);
}

ZKRESULT WinSock::BindAddr(const SOCKADDR* address, int length) {
  ZK_SOCKET_OP_PREAMBLE();
  if (!address || length < static_cast<int>(sizeof(SOCKADDR_IN))) return ZKSOCK_BAD_ARGUMENT;
  SOCKADDR_IN a;
  std::memcpy(&a, address, sizeof a);
  // Callers may use the layer's own family number; it is translated in a copy, so the caller's
  // address stays unchanged.
  if (a.sin_family == ZKSOCK_FAMILY_INET) a.sin_family = WS_AF_INET;
  if (g_ws.bind(m_socket.load(), reinterpret_cast<const SOCKADDR*>(&a), sizeof a) != 0) return LastError();
  return ZKSOCK_OK;
}

ZKRESULT WinSock::Listen(int backlog) {
  ZK_SOCKET_OP_PREAMBLE();
  if (g_ws.listen(m_socket.load(), backlog) != 0) return LastError();
  return ZKSOCK_OK;
}

ZKRESULT WinSock::Accept(ZKSock* other, SOCKADDR* address, int* length) {
  if (!IsWinSockStarted()) return ZKSOCK_NOT_STARTED;
  // The cast gives null for a null pointer as well as for another implementation of ZKSock, whose
  // members could not be filled in here.
  auto* target = dynamic_cast<WinSock*>(other);
  if (!target) return ZKSOCK_BAD_ARGUMENT;
  SOCKET s;
  {
    // The lock covers only the accept itself and is given up before the new object is set up.
    OperationLock opLock(this);
    s = g_ws.accept(m_socket.load(), address, length);
    if (s == INVALID_SOCKET) return LastError();
  }
  target->m_socket.store(s);
  target->m_family = m_family;
  g_openSockets.fetch_add(1);
  {
    std::lock_guard lock(g_layerLock);
    g_openObjects.insert(target);
  }
  std::int32_t mask = m_eventMask.load();
  if (m_mode != 0) {
    // The accepted object inherits the listener's mask and mode; in thread mode it gets a
    // notification thread of its own.
    ZKRESULT rc = target->RegisterEvents(mask, m_mode);
    if (rc != ZKSOCK_OK) {
      Close();
      return rc;
    }
  }
  return ZKSOCK_OK;
}

ZKRESULT WinSock::Connect(std::uint16_t port, const char* dottedAddress) {
  // Unlike Bind, a connection has no default address, so null is refused.
  if (!dottedAddress) return ZKSOCK_BAD_ARGUMENT;
  SOCKADDR_IN a{};
  a.sin_family = WS_AF_INET;
  a.sin_port = HostToNetShort(port);
  a.sin_addr = DottedToAddress(dottedAddress);
  return ConnectAddr(reinterpret_cast<const SOCKADDR*>(&a), sizeof a);
}

ZKRESULT WinSock::ConnectAddr(const SOCKADDR* address, int length) {
  ZK_SOCKET_OP_PREAMBLE();
  if (!address) return ZKSOCK_BAD_ARGUMENT;
  // Without connect events nobody would hear of the outcome, so in window mode the call is made to
  // block and its result is the final one.
  bool suspend = NeedsSuspend(ZKSOCK_EV_CONNECT);
  if (suspend) SuspendNotify();
  ZKRESULT rc = ZKSOCK_OK;
  // The error is fetched before RestoreNotify, whose own library call could replace it.
  if (g_ws.connect(m_socket.load(), address, length) != 0) rc = LastError();
  if (suspend) RestoreNotify();
  return rc;
}

// `length` is the buffer size going in and the number of bytes received coming out, 0 on failure.
// ZKSOCK_OK with 0 bytes is possible; RecvAll takes it as the end of the data.
ZKRESULT WinSock::Recv(void* buffer, std::uint32_t* length, int flags) {
  ZK_SOCKET_TRANSFER_PREAMBLE();
  if (!buffer || !length) return ZKSOCK_BAD_ARGUMENT;
  int n = g_ws.recv(m_socket.load(), static_cast<char*>(buffer), static_cast<int>(*length), flags & 3);
  if (n < 0) {
    *length = 0;
    return LastError();
  }
  *length = static_cast<std::uint32_t>(n);
  return ZKSOCK_OK;
}

ZKRESULT WinSock::RecvFrom(void* buffer, std::uint32_t* length, char* sourceText, std::uint16_t* sourcePort,
                           int flags) {
  ZK_SOCKET_TRANSFER_PREAMBLE();
  if (!buffer || !length) return ZKSOCK_BAD_ARGUMENT;
  SOCKADDR_IN from{};
  int fromLength = sizeof from;
  int n = g_ws.recvfrom(m_socket.load(), static_cast<char*>(buffer), static_cast<int>(*length), flags & 3,
                        reinterpret_cast<SOCKADDR*>(&from), &fromLength);
  if (n < 0) {
    *length = 0;
    return LastError();
  }
  *length = static_cast<std::uint32_t>(n);
  if (sourceText) {
    char text[DOTTED_TEXT_SIZE];
    AddressToDotted(from.sin_addr, text);
    std::memcpy(sourceText, text, sizeof text);
  }
  if (sourcePort) *sourcePort = NetToHostShort(from.sin_port);
  return ZKSOCK_OK;
}

// `length` comes back as the number of bytes taken, which may be fewer than were given; SendAll
// repeats the call for the rest.
ZKRESULT WinSock::Send(const void* buffer, std::uint32_t* length, int flags) {
  ZK_SOCKET_TRANSFER_PREAMBLE();
  if (!buffer || !length) return ZKSOCK_BAD_ARGUMENT;
  int n = g_ws.send(m_socket.load(), static_cast<const char*>(buffer), static_cast<int>(*length), flags & 5);
  if (n < 0) {
    *length = 0;
    return LastError();
  }
  *length = static_cast<std::uint32_t>(n);
  return ZKSOCK_OK;
}

// Takes an address that is already in network order. SendTo builds one from text and ends here,
// which is why it takes no lock of its own.
ZKRESULT WinSock::SendToAddr(const void* buffer, std::uint32_t* length, const SOCKADDR* address, int addressLength,
                             int flags) {
  ZK_SOCKET_TRANSFER_PREAMBLE();
  if (!buffer || !length || !address) return ZKSOCK_BAD_ARGUMENT;
  int n = g_ws.sendto(m_socket.load(), static_cast<const char*>(buffer), static_cast<int>(*length), flags & 5,
                      address, addressLength);
  if (n < 0) {
    *length = 0;
    return LastError();
  }
  *length = static_cast<std::uint32_t>(n);
  return ZKSOCK_OK;
}

ZKRESULT WinSock::SendBatchToAddr(const WSABUF* packets, std::uint32_t count, const SOCKADDR* address,
                                  int addressLength, std::uint32_t* sent, int flags) {
  // Cleared before any check, so every failing return reports 0 packets, even when the layer is
  // not started.
  if (sent) *sent = 0;
  ZK_SOCKET_TRANSFER_PREAMBLE();
  if (!packets || !sent || !address) return ZKSOCK_BAD_ARGUMENT;
  // Counts packets, not bytes, and may stop early: if 5 of 8 are sent, the caller goes on from
  // packets[5]. All of them go to the one address.
  int n = g_ws.sendmmsg(m_socket.load(), packets, count, flags & 5, address, addressLength);
  if (n < 0) return LastError();
  *sent = static_cast<std::uint32_t>(n);
  return ZKSOCK_OK;
}

ZKRESULT WinSock::SendBatch(const WSABUF* packets, std::uint32_t count, std::uint32_t* sent, int flags) {
  if (sent) *sent = 0;
  ZK_SOCKET_TRANSFER_PREAMBLE();
  if (!packets || !sent) return ZKSOCK_BAD_ARGUMENT;
  // The null address leaves the destination to the connection, so the socket must be connected.
  int n = g_ws.sendmmsg(m_socket.load(), packets, count, flags & 5, nullptr, 0);
  if (n < 0) return LastError();
  *sent = static_cast<std::uint32_t>(n);
  return ZKSOCK_OK;
}

ZKRESULT WinSock::SendTo(const void* buffer, std::uint32_t* length, std::uint16_t port, const char* dottedAddress,
                         int flags) {
  if (!dottedAddress) return ZKSOCK_BAD_ARGUMENT;
  SOCKADDR_IN a{};
  a.sin_family = WS_AF_INET;
  a.sin_port = HostToNetShort(port);
  a.sin_addr = DottedToAddress(dottedAddress);
  return SendToAddr(buffer, length, reinterpret_cast<const SOCKADDR*>(&a), sizeof a, flags);
}

// Takes no lock itself, as each Recv takes the shared one; other operations can therefore get in
// between two rounds. A count of 1000 may be met by 600 bytes and then 400. After an error the
// caller does not learn how many bytes had arrived.
ZKRESULT WinSock::RecvAll(void* buffer, std::uint32_t count, int flags) {
  if (!IsWinSockStarted()) return ZKSOCK_NOT_STARTED;
  if (!buffer) return ZKSOCK_BAD_ARGUMENT;
  bool suspend = NeedsSuspend(ZKSOCK_EV_READ);
  if (suspend) SuspendNotify();
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // A peek leaves the data in place, so `got` stays 0 until one call sees everything: with 60 of
  // 100 bytes there, the next round asks for all 100 again.
  const bool peek = flags & ZKSOCK_FLAG_PEEK;
  std::uint32_t got = 0;
  ZKRESULT rc = ZKSOCK_OK;
  while (got < count) {
    std::uint32_t n = count - got;
    rc = Recv(bytes + got, &n, flags);
    if (rc != ZKSOCK_OK) break;
    // No bytes without an error means that no more will come; going on would loop forever.
    if (n == 0) {
      rc = ZKSOCK_RECV_SHORT;
      break;
    }
    // A peek sees the same bytes again: only a peek of the whole count will do.
    if (peek) got = n >= count ? count : 0;
    else got += n;
  }
  if (suspend) RestoreNotify();
  return rc;
}

// The sending counterpart of RecvAll: it repeats Send from the first unsent byte, and a count of 0
// succeeds without a call to the library.
ZKRESULT WinSock::SendAll(const void* buffer, std::uint32_t count, int flags) {
  if (!IsWinSockStarted()) return ZKSOCK_NOT_STARTED;
  if (!buffer) return ZKSOCK_BAD_ARGUMENT;
  bool suspend = NeedsSuspend(ZKSOCK_EV_WRITE);
  if (suspend) SuspendNotify();
  auto* bytes = static_cast<const std::uint8_t*>(buffer);
  std::uint32_t sent = 0;
  ZKRESULT rc = ZKSOCK_OK;
  while (sent < count) {
    std::uint32_t n = count - sent;
    rc = Send(bytes + sent, &n, flags);
    if (rc != ZKSOCK_OK) break;
    // Without progress the loop would never end, so this is reported as a short send.
    if (n == 0) {
      rc = ZKSOCK_SEND_SHORT;
      break;
    }
    sent += n;
  }
  if (suspend) RestoreNotify();
  return rc;
}

ZKRESULT WinSock::GetSockName(SOCKADDR* address, int* length) {
  ZK_SOCKET_OP_PREAMBLE();
  if (!address || !length) return ZKSOCK_BAD_ARGUMENT;
  if (g_ws.getsockname(m_socket.load(), address, length) != 0) return LastError();
  return ZKSOCK_OK;
}

ZKRESULT WinSock::GetPeerName(SOCKADDR* address, int* length) {
  ZK_SOCKET_OP_PREAMBLE();
  if (!address || !length) return ZKSOCK_BAD_ARGUMENT;
  if (g_ws.getpeername(m_socket.load(), address, length) != 0) return LastError();
  return ZKSOCK_OK;
}

ZKRESULT WinSock::GetSockOpt(int level, int option, void* value, int* length) {
  ZK_SOCKET_OP_PREAMBLE();
  int wsLevel, wsOption;
  // `level` and `option` are the layer's own numbers, and one out of range is refused before the
  // library sees it.
  if (!value || !length || !MapOption(level, option, wsLevel, wsOption)) return ZKSOCK_BAD_ARGUMENT;
  if (g_ws.getsockopt(m_socket.load(), wsLevel, wsOption, static_cast<char*>(value), length) != 0) return LastError();
  return ZKSOCK_OK;
}

ZKRESULT WinSock::SetSockOpt(int level, int option, const void* value, int length) {
  ZK_SOCKET_OP_PREAMBLE();
  int wsLevel, wsOption;
  if (!value || !MapOption(level, option, wsLevel, wsOption)) return ZKSOCK_BAD_ARGUMENT;
  if (g_ws.setsockopt(m_socket.load(), wsLevel, wsOption, static_cast<const char*>(value), length) != 0)
    return LastError();
  return ZKSOCK_OK;
}

ZKRESULT WinSock::IoctlSocket(int code, std::uint32_t* argument) {
  ZK_SOCKET_OP_PREAMBLE();
  // The position is the layer's code: 0 sets the blocking mode, 1 asks for the bytes waiting, 2
  // for the out-of-band mark. The range check below must match the length of this table.
  static constexpr std::uint32_t kCommands[] = {WS_FIONBIO, WS_FIONREAD, WS_SIOCATMARK};
  if (!argument || code < 0 || code > 2) return ZKSOCK_BAD_ARGUMENT;
  if (g_ws.ioctlsocket(m_socket.load(), static_cast<std::int32_t>(kCommands[code]), argument) != 0)
    return LastError();
  return ZKSOCK_OK;
}

SOCKET WinSock::GetHandle() { return m_socket.load(); }

SOCKET WinSock::SetHandle(SOCKET handle) {
  // Only the stored handle changes: the previous one is not closed, and neither g_openSockets nor
  // g_openObjects is touched.
  m_socket.store(handle);
  return handle;
}

bool WinSock::WaitUntilWritable(int timeoutMs) {
  // Works on a copy of the handle without the semaphore, so a long wait does not hold up other
  // operations on the object. Without a socket the answer is false at once.
  SOCKET s = m_socket.load();
  return s != INVALID_SOCKET && Ws2WaitWritable(s, timeoutMs);
}
