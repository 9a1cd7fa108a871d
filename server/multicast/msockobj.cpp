/*
 * Opens UDP sockets joined to a multicast group, hands their datagrams to a handler and sends
 * packets to the group. SocketContainer::Open starts the socket layer if needed and builds an
 * MSockObj, whose constructor links it into a process-wide list only once it is fully configured.
 * Datagrams come in through OnRead on the notification thread. They leave through SendPacket or
 * SendPackets, which ask Sender for a second socket connected to the group, made at the first
 * send, and otherwise use the receiving socket itself. TTL and loopback are kept under
 * m_senderLock so that a sender made later starts with them.
 */
#include "server/multicast/msockobj.h"

#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/debug_log.h"

namespace {

// The process-wide list of multicast sockets, in creation order.
std::mutex g_listLock;
MSockObj* g_listHead = nullptr;

void LogMessage(const char* text, const char* caption) { DbgPrint("%s: %s\n", caption, text); }
// Atomic because the sink may be replaced while another thread is reporting through it.
std::atomic<MC_MESSAGE_SINK> g_messageSink{LogMessage};

constexpr int kWouldBlockWaitMs = 100;
constexpr int kDatagramsPerNotification = 64;

}  // namespace

// Null puts the debug log back, so callers can call the loaded pointer without a check.
void SetMulticastMessageSink(MC_MESSAGE_SINK sink) { g_messageSink.store(sink ? sink : LogMessage); }

MSockObj::MSockObj(const char* groupText, std::uint16_t port, MC_RECEIVE_HANDLER handler,
                   std::uint32_t interfaceAddress)
    : m_port(port), m_handler(std::move(handler)), m_interfaceAddress(interfaceAddress) {
  // Copies at most 19 characters; the array starts zeroed, so its last byte stays the terminator.
  std::strncpy(m_groupText, groupText ? groupText : "", sizeof m_groupText - 1);
  AddressToDotted(interfaceAddress, m_interfaceText);
  m_groupAddress.sin_family = WS_AF_INET;
  m_groupAddress.sin_port = HostToNetShort(port);
  m_groupAddress.sin_addr = DottedToAddress(m_groupText);
  // An object that fails here never enters the list and keeps m_open false, which is how Open
  // recognises it.
  if (!Configure()) return;
  m_open = true;
  std::lock_guard lock(g_listLock);
  // Walks the links rather than the objects, so an empty list and a full one are appended to in
  // the same way.
  MSockObj** link = &g_listHead;
  while (*link) link = &(*link)->m_next;
  *link = this;
}

// A failure up to the interface choice closes the socket and tells the operator. Later failures
// only return false and leave the handle for the destructor to close.
bool MSockObj::Configure() {
  // Without a handler no read notifications are requested, as OnRead would have nobody to give the
  // datagrams to.
  ZKRESULT rc = m_handler ? CreateWithNotify(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, ZKSOCK_EV_READ, ZKSOCK_NOTIFY_THREAD)
                          : Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0);
  if (rc == ZKSOCK_OK) {
    int reuse = 1;
    // Must come before the bind: OpenSender later binds a second socket to the same port.
    SetSockOpt(ZKSOCK_LEVEL_SOCKET, ZKSOCK_OPT_REUSEADDR, &reuse, sizeof reuse);
    // The socket binds to the any-address: bound to the interface's own address it would receive
    // no multicast. The interface is chosen for sending and for the membership instead.
    SOCKADDR_IN any{};
    any.sin_family = ZKSOCK_FAMILY_INET;
    any.sin_port = HostToNetShort(m_port);
    rc = BindAddr(reinterpret_cast<SOCKADDR*>(&any), sizeof any);
    if (rc == ZKSOCK_OK && m_interfaceAddress != 0)
      rc = SetSockOpt(ZKSOCK_LEVEL_IP, ZKSOCK_OPT_MULTICAST_IF, &m_interfaceAddress, sizeof m_interfaceAddress);
    if (rc != ZKSOCK_OK) Close();
  }
  if (rc != ZKSOCK_OK) {
    g_messageSink.load()("Create failure", "Error");
    return false;
  }
  // OnRead and the send loops rely on this: they read until the socket reports that it would
  // block, and a blocking call would hold their thread instead.
  std::uint32_t nonBlocking = 1;
  if (IoctlSocket(ZKSOCK_IOCTL_NBIO, &nonBlocking) != ZKSOCK_OK) return false;
  if (SetMembership(ZKSOCK_OPT_ADD_MEMBERSHIP) != ZKSOCK_OK) return false;
  // A TTL of 1 keeps datagrams on the local network. It equals the initial m_ttl, so both sockets
  // start alike.
  std::uint32_t ttl = 1;
  if (SetSockOpt(ZKSOCK_LEVEL_IP, ZKSOCK_OPT_MULTICAST_TTL, &ttl, sizeof ttl) != ZKSOCK_OK) return false;
  return true;
}

WinSock* MSockObj::Sender() {
  // The usual case takes no lock; the acquire pairs with the release store below, so a non-null
  // pointer refers to a finished socket. After a failed attempt the pointer stays null: later
  // calls take the lock, find m_senderTried set and fall back to this socket without trying again.
  if (WinSock* sender = m_senderReady.load(std::memory_order_acquire)) return sender;
  std::lock_guard lock(m_senderLock);
  if (!m_senderTried) {
    m_senderTried = true;
    m_sender = OpenSender();
    m_senderReady.store(m_sender.get(), std::memory_order_release);
  }
  return m_sender ? m_sender.get() : this;
}

// Runs with m_senderLock held by Sender, so m_ttl and m_loopback cannot change while they are
// applied.
std::unique_ptr<WinSock> MSockObj::OpenSender() {
  auto sender = std::make_unique<WinSock>();
  if (sender->Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0) != ZKSOCK_OK) return nullptr;
  int reuse = 1;
  SOCKADDR_IN any{};
  any.sin_family = ZKSOCK_FAMILY_INET;
  any.sin_port = HostToNetShort(m_port);
  std::uint32_t nonBlocking = 1;
  const std::uint32_t loopback = m_loopback > 0 ? 1 : 0;
  // The chain stops at the first failure, and the order matters: address reuse before the bind,
  // and the connect last, on a socket that is otherwise ready. A negative m_loopback skips its
  // option and leaves the system's default.
  const bool made =
      sender->SetSockOpt(ZKSOCK_LEVEL_SOCKET, ZKSOCK_OPT_REUSEADDR, &reuse, sizeof reuse) == ZKSOCK_OK &&
      sender->BindAddr(reinterpret_cast<SOCKADDR*>(&any), sizeof any) == ZKSOCK_OK &&
      (m_interfaceAddress == 0 || sender->SetSockOpt(ZKSOCK_LEVEL_IP, ZKSOCK_OPT_MULTICAST_IF, &m_interfaceAddress,
                                                     sizeof m_interfaceAddress) == ZKSOCK_OK) &&
      sender->SetSockOpt(ZKSOCK_LEVEL_IP, ZKSOCK_OPT_MULTICAST_TTL, &m_ttl, sizeof m_ttl) == ZKSOCK_OK &&
      (m_loopback < 0 ||
       sender->SetSockOpt(ZKSOCK_LEVEL_IP, ZKSOCK_OPT_MULTICAST_LOOP, &loopback, sizeof loopback) == ZKSOCK_OK) &&
      sender->IoctlSocket(ZKSOCK_IOCTL_NBIO, &nonBlocking) == ZKSOCK_OK &&
      sender->ConnectAddr(reinterpret_cast<const SOCKADDR*>(&m_groupAddress), sizeof m_groupAddress) == ZKSOCK_OK;
  if (!made) {
    DbgPrint("MSockObj: no socket connected to %s; datagrams name the group\n", m_groupText);
    return nullptr;
  }
  return sender;
}

// Joining and leaving build the same request from the same members, since a membership is
// identified by both group and interface.
ZKRESULT MSockObj::SetMembership(int option) {
  WS_IP_MREQ request{m_groupAddress.sin_addr, m_interfaceAddress};
  return SetSockOpt(ZKSOCK_LEVEL_IP, option, &request, sizeof request);
}

MSockObj::~MSockObj() {
  // Needs a live handle, so it has to precede Close. Configure may have closed the handle already,
  // hence the test.
  if (GetHandle() != INVALID_SOCKET) SetMembership(ZKSOCK_OPT_DROP_MEMBERSHIP);
  // Closing first stops the socket's threads while this object is still whole.
  Close();
  m_open = false;
  std::lock_guard lock(g_listLock);
  // An object that was never linked is simply not found, so failed ones can be destroyed the same
  // way.
  for (MSockObj** link = &g_listHead; *link; link = &(*link)->m_next) {
    if (*link == this) {
      *link = m_next;
      break;
    }
  }
}

void MSockObj::OnRead(ZKRESULT code) {
  if (code != ZKSOCK_OK) {
    DbgPrint("ERROR OnReceive called with zkRet: %d\n", code);
    return;
  }
  std::uint8_t datagram[MC_PACKET_BUFFER];
  char source[DOTTED_TEXT_SIZE] = {};
  bool handed = false;
  // Every datagram waiting is taken in this one notification, up to a bound that lets the
  // thread see a close: clients report in bursts, and a wake-up per datagram costs the waits
  // and signals of both this thread and the session's.
  int taken = 0;
  ZKRESULT rc = ZKSOCK_OK;
  // With three datagrams waiting, the fourth RecvFrom would block: taken is 3, and the handler
  // runs three times and then once more with null. Own datagrams skipped below count towards the
  // bound too. When all 64 are taken, rc is still ZKSOCK_OK and the loop is followed by no pause.
  for (; taken < kDatagramsPerNotification; ++taken) {
    std::uint32_t length = MC_RECEIVE_MAX;
    std::uint16_t port = 0;
    rc = RecvFrom(datagram, &length, source, &port, 0);
    if (rc != ZKSOCK_OK) break;
    // Where the system cannot keep our own datagrams from coming back, they are known by source.
    if (!m_loopbackTrusted.load() && std::strcmp(source, m_interfaceText) == 0) continue;
    if (m_handler) {
      m_handler(this, datagram, length, DottedToAddress(source));
      handed = true;
    } else {
      DbgPrint("ERROR No receive handler, lost packet!\n");
    }
  }
  // Tests handed rather than taken, so a round of nothing but own datagrams sends no end mark.
  if (handed) m_handler(this, nullptr, 0, 0);
  // This is the normal end of a round: the socket has been drained.
  if (rc == ZKSOCK_WOULD_BLOCK) {
    if (taken > 0) GatherPause();
  } else if (rc != ZKSOCK_OK) {
    DbgPrint("ERROR ReceiveFrom failed, zkRet = %d (source ip = %s)\n", rc, source);
  }
}

// With an interval of 500 microseconds, a round 1500 after the previous one is within 4 * 500 =
// 2000 and sleeps for 500; one that comes 3000 after it returns at once. The time is noted before
// the sleep, so the pause itself counts towards the next gap.
void MSockObj::GatherPause() {
  const std::uint32_t gather = m_gatherUs.load(std::memory_order_relaxed);
  if (gather == 0) return;
  const auto now = std::chrono::steady_clock::now();
  // The 64-bit factor keeps the product from wrapping for large intervals.
  const bool stream = now - m_lastTaken < std::chrono::microseconds(4ull * gather);
  m_lastTaken = now;
  if (stream) std::this_thread::sleep_for(std::chrono::microseconds(gather));
}

void MSockObj::OnReceiveFrom(ZKRESULT code, std::uint32_t bytes, const SOCKADDR_IN&, std::uint32_t) {
  if (m_asyncHandler) m_asyncHandler(this, code, bytes);
  else DbgPrint("ERROR No async receive handler, lost packet!\n");
}

MSockObj* SocketContainer::Open(const char* groupText, std::uint16_t port, MC_RECEIVE_HANDLER handler,
                                void* appInstance) {
  // If the socket then fails to open, the layer stays started and m_startedLayer makes CloseAll
  // stop it later.
  if (!IsWinSockStarted()) {
    if (WinSockStartup(appInstance) != ZKSOCK_OK) return nullptr;
    m_startedLayer = true;
  }
  // The constructor expects the interface in network order, hence the conversion.
  auto* s = new MSockObj(groupText, port, std::move(handler), HostToNetLong(GetInterfaceAddress()));
  if (!s) return nullptr;
  if (!s->IsOpen()) {
    delete s;
    return nullptr;
  }
  return s;
}

void SocketContainer::CloseAll() {
  for (;;) {
    MSockObj* first;
    {
      // The lock covers only the read of the head: the destructor takes the same non-recursive
      // mutex, so deleting under it would deadlock. Each destructor unlinks its object, which is
      // what brings the loop to its end.
      std::lock_guard lock(g_listLock);
      first = g_listHead;
    }
    if (!first) break;
    delete first;
  }
  // The exchange lets the cleanup run once per start, although the container's destructor calls
  // CloseAll again.
  if (m_startedLayer.exchange(false)) WinSockCleanup();
}

SocketContainer& GetSocketContainer() {
  static SocketContainer container;
  return container;
}

// The result is written on failure too, as null, so a pointer to a socket still open would be
// lost.
bool OpenMulticastSocket(MSockObj** socket, std::uint16_t port, const MC_ADDRESS& group, MC_RECEIVE_HANDLER handler,
                         void* appInstance) {
  if (!socket) return false;
  *socket = GetSocketContainer().Open(AddressToText(group).c_str(), port, std::move(handler), appInstance);
  return *socket != nullptr;
}

// The destructor leaves the group, closes and unlinks; null is accepted.
void CloseMulticastSocket(MSockObj* socket) { delete socket; }

ZKRESULT SendPacket(MSockObj* socket, const void* packet, std::uint32_t length) {
  if (!socket || !packet) return ZKSOCK_BAD_ARGUMENT;
  const auto* bytes = static_cast<const std::uint8_t*>(packet);
  WinSock* sender = socket->Sender();
  // Sender returns the socket itself when there is no connected one, and then every send has to
  // name the group.
  const bool connected = sender != socket;
  std::uint32_t sent = 0;
  while (sent < length) {
    // Goes in as the bytes left and comes back as the bytes sent. A length of 0 never enters the
    // loop and succeeds without sending.
    std::uint32_t n = length - sent;
    ZKRESULT rc = connected ? sender->Send(bytes + sent, &n, 0)
                            : sender->SendToAddr(bytes + sent, &n,
                                                 reinterpret_cast<const SOCKADDR*>(&socket->m_groupAddress),
                                                 sizeof socket->m_groupAddress, 0);
    // Nothing is added to sent, so the same bytes are offered again. The wait time limits one
    // wait, not the whole call.
    if (rc == ZKSOCK_WOULD_BLOCK) {
      // The send buffer is full: wait for room rather than trying again at once.
      sender->WaitUntilWritable(kWouldBlockWaitMs);
      continue;
    }
    if (rc != ZKSOCK_OK) return rc;
    sent += n;
  }
  return ZKSOCK_OK;
}

ZKRESULT SendPackets(MSockObj* socket, const WSABUF* packets, std::uint32_t count) {
  if (!socket || (!packets && count)) return ZKSOCK_BAD_ARGUMENT;
  WinSock* sender = socket->Sender();
  const bool connected = sender != socket;
  std::uint32_t done = 0;
  while (done < count) {
    // With ten buffers of which the first call takes six, done becomes 6, and after the wait the
    // next call gets the remaining four. A would-block result is treated like such a partial send;
    // other errors return at once, even if earlier buffers have gone out.
    std::uint32_t sent = 0;
    ZKRESULT rc = connected ? sender->SendBatch(packets + done, count - done, &sent, 0)
                            : sender->SendBatchToAddr(packets + done, count - done,
                                                      reinterpret_cast<const SOCKADDR*>(&socket->m_groupAddress),
                                                      sizeof socket->m_groupAddress, &sent, 0);
    if (rc != ZKSOCK_OK && rc != ZKSOCK_WOULD_BLOCK) return rc;
    done += sent;
    // The send buffer is full: wait for room rather than trying again at once.
    if (done < count) sender->WaitUntilWritable(kWouldBlockWaitMs);
  }
  return ZKSOCK_OK;
}

ZKRESULT StartAsyncReceive(MSockObj* socket, void* buffer, std::uint32_t size, MC_ASYNC_HANDLER handler) {
  if (!socket) return ZKSOCK_BAD_ARGUMENT;
  // Set before the receive starts, because the completion may arrive on the receive thread
  // straight away.
  socket->m_asyncHandler = std::move(handler);
  return socket->StartOverlappedReceive(buffer, size, 0);
}

ZKRESULT SetMulticastTtl(MSockObj* socket, std::uint32_t ttl) {
  if (!socket) return ZKSOCK_BAD_ARGUMENT;
  std::lock_guard lock(socket->m_senderLock);
  // Stored as well as applied, so that a sender not yet made gets the value in OpenSender. The
  // result returned is that of the receiving socket.
  socket->m_ttl = ttl;
  if (socket->m_sender) socket->m_sender->SetSockOpt(ZKSOCK_LEVEL_IP, ZKSOCK_OPT_MULTICAST_TTL, &ttl, sizeof ttl);
  return socket->SetSockOpt(ZKSOCK_LEVEL_IP, ZKSOCK_OPT_MULTICAST_TTL, &ttl, sizeof ttl);
}

void SetReceiveGathering(MSockObj* socket, std::uint32_t microseconds) {
  // Relaxed order is enough, as no other data depends on the value; GatherPause reads it afresh
  // each time.
  if (socket) socket->m_gatherUs.store(microseconds, std::memory_order_relaxed);
}

ZKRESULT SetMulticastLoopback(MSockObj* socket, bool on) {
  if (!socket) return ZKSOCK_BAD_ARGUMENT;
  std::uint32_t value = on ? 1 : 0;
  std::lock_guard lock(socket->m_senderLock);
  socket->m_loopback = on ? 1 : 0;
  if (socket->m_sender) socket->m_sender->SetSockOpt(ZKSOCK_LEVEL_IP, ZKSOCK_OPT_MULTICAST_LOOP, &value, sizeof value);
  ZKRESULT rc = socket->SetSockOpt(ZKSOCK_LEVEL_IP, ZKSOCK_OPT_MULTICAST_LOOP, &value, sizeof value);
  // From here on OnRead compares each source with the interface's own address and skips matches.
  if (rc == ZKSOCK_NO_SUCH_OPTION && !on) socket->m_loopbackTrusted = false;
  return rc;
}
