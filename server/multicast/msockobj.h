// The session's UDP multicast sockets: bound to one port, joined to one group on the chosen
// interface, sending everything to that group and handing every datagram to a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "server/multicast/mc_address.h"
#include "net/zksock.h"

class MSockObj;

// Called on the socket's notification thread with each datagram received and the address it
// came from (IPv4, network order); then once with no datagram (null, 0, 0) at the end of each
// notification that handed some on, so that a handler may pass them on together.
using MC_RECEIVE_HANDLER =
    std::function<void(MSockObj* socket, const void* datagram, std::uint32_t length, std::uint32_t source)>;
// Called on the socket's receive thread when an overlapped receive completes.
using MC_ASYNC_HANDLER = std::function<void(MSockObj* socket, ZKRESULT code, std::uint32_t bytes)>;
// Shows a message to the operator (text, caption); until the windows set it the message goes to
// the debug log.
using MC_MESSAGE_SINK = void (*)(const char* text, const char* caption);
void SetMulticastMessageSink(MC_MESSAGE_SINK sink);

class MSockObj : public WinSock {
 public:
  // groupText: the group as dotted text; interfaceAddress: IPv4 in network order, 0 for any.
  MSockObj(const char* groupText, std::uint16_t port, MC_RECEIVE_HANDLER handler, std::uint32_t interfaceAddress);
  ~MSockObj() override;

  bool IsOpen() const { return m_open; }
  const char* GetGroupText() const { return m_groupText; }
  std::uint16_t GetPort() const { return m_port; }

  void OnRead(ZKRESULT code) override;
  void OnReceiveFrom(ZKRESULT code, std::uint32_t bytes, const SOCKADDR_IN& source, std::uint32_t flags) override;

 private:
  friend ZKRESULT SendPacket(MSockObj* socket, const void* packet, std::uint32_t length);
  friend ZKRESULT SendPackets(MSockObj* socket, const WSABUF* packets, std::uint32_t count);
  friend ZKRESULT StartAsyncReceive(MSockObj* socket, void* buffer, std::uint32_t size, MC_ASYNC_HANDLER handler);
  friend ZKRESULT SetMulticastLoopback(MSockObj* socket, bool on);
  friend ZKRESULT SetMulticastTtl(MSockObj* socket, std::uint32_t ttl);
// Gathers a stream of datagrams into fewer notifications: when datagrams arrive less than four
// intervals after the last notification that took some, the notification thread waits one interval
// after handing them on before it listens again, and takes whatever came meanwhile in one go. Each
// notification then wakes the handler's consumer once for several datagrams instead of once for
// each; a datagram after a quiet spell is handed on at once. 0 (the default) never waits.
void SetReceiveGathering(MSockObj* socket, std::uint32_t microseconds);
  friend void SetReceiveGathering(MSockObj* socket, std::uint32_t microseconds);
  friend class SocketContainer;

  bool Configure();
  ZKRESULT SetMembership(int option);
  // The socket every datagram to the group leaves through: a second one of the same port,
  // interface, TTL and loopback, connected to the group. The system numbers the datagrams of a
  // connected socket from a counter of its own instead of hashing every one into a shared table.
  // It receives nothing (a connected socket takes datagrams only from the group's own address).
  // This socket itself where that one cannot be made.
  WinSock* Sender();
  // After a notification that took datagrams: the pause of a stream of them (see
  // SetReceiveGathering).
  void GatherPause();
  std::unique_ptr<WinSock> OpenSender();

  char m_groupText[20] = {};
  std::uint16_t m_port;
  bool m_open = false;
  MC_RECEIVE_HANDLER m_handler;
  MC_ASYNC_HANDLER m_asyncHandler;
  MSockObj* m_next = nullptr;
  std::atomic<bool> m_loopbackTrusted{true};
  std::atomic<std::uint32_t> m_gatherUs{0};
  std::chrono::steady_clock::time_point m_lastTaken{};  // notification thread only
  std::uint32_t m_interfaceAddress;        // network order
  char m_interfaceText[DOTTED_TEXT_SIZE];  // the same as text, for the own-datagram filter
  SOCKADDR_IN m_groupAddress{};            // where every send goes
  std::mutex m_senderLock;                 // making the sender; its TTL and loopback
  std::unique_ptr<WinSock> m_sender;
  std::atomic<WinSock*> m_senderReady{nullptr};
  bool m_senderTried = false;
  std::uint32_t m_ttl = 1;
  std::int32_t m_loopback = -1;  // as set last (0 or 1), -1 while the system's default holds
};

// Owns every MSockObj of the process and, when it was the one to start the socket layer, stops
// it when it closes.
class SocketContainer {
 public:
  ~SocketContainer() { CloseAll(); }
  // A socket on the group and port, or null. Starts the socket layer with the module instance
  // when nobody has started it.
  MSockObj* Open(const char* groupText, std::uint16_t port, MC_RECEIVE_HANDLER handler, void* appInstance);
  // Destroys every socket still open, from the first, then stops the layer if it started it.
  void CloseAll();

 private:
  std::atomic<bool> m_startedLayer{false};
};

SocketContainer& GetSocketContainer();

// The session's view of its sockets.
bool OpenMulticastSocket(MSockObj** socket, std::uint16_t port, const MC_ADDRESS& group, MC_RECEIVE_HANDLER handler,
                         void* appInstance);
void CloseMulticastSocket(MSockObj* socket);
// Sends the whole packet to the socket's group; a send that would block waits for the socket.
ZKRESULT SendPacket(MSockObj* socket, const void* packet, std::uint32_t length);
// Sends each buffer as one datagram to the socket's group, in order, handing as many to the
// system per call as it takes; when the socket is full it waits for room (poll), never spins.
ZKRESULT SendPackets(MSockObj* socket, const WSABUF* packets, std::uint32_t count);
ZKRESULT StartAsyncReceive(MSockObj* socket, void* buffer, std::uint32_t size, MC_ASYNC_HANDLER handler);
ZKRESULT SetMulticastTtl(MSockObj* socket, std::uint32_t ttl);
// Gathers a stream of datagrams into fewer notifications: when datagrams arrive less than four
// intervals after the last notification that took some, the notification thread waits one interval
// after handing them on before it listens again, and takes whatever came meanwhile in one go. Each
// notification then wakes the handler's consumer once for several datagrams instead of once for
// each; a datagram after a quiet spell is handed on at once. 0 (the default) never waits.
void SetReceiveGathering(MSockObj* socket, std::uint32_t microseconds);
// Off on a system without the option makes the socket drop its own datagrams by source address.
ZKRESULT SetMulticastLoopback(MSockObj* socket, bool on);
