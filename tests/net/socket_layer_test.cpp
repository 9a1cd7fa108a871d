// The socket layer over the socket library stand-in, on the loopback interface only.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/zksock.h"

namespace {

// Generous bound for waits on other threads, so a broken layer fails instead of hanging.
constexpr auto kPatience = std::chrono::seconds(5);

// Base of the tests that need a started layer. Each test has to close its own sockets, or the
// count in TearDown fails it.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WinSockStartup(nullptr), ZKSOCK_OK); }
  void TearDown() override {
    // Has to come before the cleanup, which closes whatever is still open and would bring the
    // count to zero by itself, hiding a leaked socket.
    EXPECT_EQ(GetOpenSocketCount(), 0);
    EXPECT_EQ(WinSockCleanup(), ZKSOCK_OK);
  }
};

// The tests bind to port 0 so that the system picks a free port, and read the choice back here in
// host byte order. EXPECT is used because GoogleTest's ASSERT macros need a function that returns
// void.
std::uint16_t LocalPort(WinSock& s) {
  SOCKADDR_IN a{};
  int len = sizeof a;
  EXPECT_EQ(s.GetSockName(reinterpret_cast<SOCKADDR*>(&a), &len), ZKSOCK_OK);
  return NetToHostShort(a.sin_port);
}

// A listening socket, a client connected to it and the server side it accepted.
void ConnectPair(WinSock& listener, WinSock& client, WinSock& server, SOCKADDR_IN* peer) {
  ASSERT_EQ(listener.Create(ZKSOCK_FAMILY_INET, ZKSOCK_STREAM, 0), ZKSOCK_OK);
  ASSERT_EQ(listener.Bind(0, "127.0.0.1"), ZKSOCK_OK);
  ASSERT_EQ(listener.Listen(4), ZKSOCK_OK);
  ASSERT_EQ(client.Create(ZKSOCK_FAMILY_INET, ZKSOCK_STREAM, 0), ZKSOCK_OK);
  // One thread can play both sides: the system completes the handshake for a listening socket and
  // queues the connection, so a blocking connect can return before Accept is called.
  ASSERT_EQ(client.Connect(LocalPort(listener), "127.0.0.1"), ZKSOCK_OK);
  int peerLength = sizeof(SOCKADDR_IN);
  ASSERT_EQ(listener.Accept(&server, reinterpret_cast<SOCKADDR*>(peer), peer ? &peerLength : nullptr), ZKSOCK_OK);
}

// Records callbacks and lets the test wait for them.
class RecordingSocket : public WinSock {
 public:
  void OnAccept(ZKRESULT c) override { Note("accept", c); }
  void OnClose(ZKRESULT c) override { Note("close", c); }
  void OnConnect(ZKRESULT c) override { Note("connect", c); }
  void OnOOB(ZKRESULT c) override { Note("oob", c); }
  void OnWrite(ZKRESULT c) override { Note("write", c); }
  // Reads once per callback and keeps two results apart: the code that came with the notification
  // goes to codes_ even if Recv fails, while data_ grows only after a successful read with bytes.
  // Recv runs before the lock is taken, so it does not hold up a waiting test.
  void OnRead(ZKRESULT c) override {
    char buffer[256];
    std::uint32_t length = sizeof buffer;
    ZKRESULT rc = Recv(buffer, &length, 0);
    std::lock_guard lock(m_);
    threads_.push_back(std::this_thread::get_id());
    if (rc == ZKSOCK_OK && length > 0) data_.append(buffer, length);
    events_.push_back("read");
    codes_.push_back(c);
    cv_.notify_all();
  }
  // Copies the bytes out of receiveBuffer during the callback, because the next receive goes into
  // the same buffer. A delivery adds to received_ and sources_ at the same index; a failure adds
  // just its code.
  void OnReceiveFrom(ZKRESULT code, std::uint32_t bytes, const SOCKADDR_IN& source, std::uint32_t) override {
    std::lock_guard lock(m_);
    if (code == ZKSOCK_OK) {
      received_.emplace_back(receiveBuffer, bytes);
      sources_.push_back(AddressToDotted(source.sin_addr));
    } else {
      codes_.push_back(code);
    }
    cv_.notify_all();
  }
  // The predicate runs with m_ held, so it may read the recorded fields but must not lock m_
  // again, which would deadlock. The result is false if the condition is still not met after
  // kPatience.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kPatience, done);
  }
  // Name and code are added under one lock, so that the same index in events_ and codes_ belongs
  // to one callback: codes_[0] is the code that came with events_[0].
  void Note(const char* what, ZKRESULT c) {
    std::lock_guard lock(m_);
    events_.push_back(what);
    codes_.push_back(c);
    cv_.notify_all();
  }
  // Takes no lock itself: it is called from WaitFor predicates, where m_ is already held.
  bool Saw(const std::string& what) {
    for (auto& e : events_)
      if (e == what) return true;
    return false;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<ZKRESULT> codes_;
  std::vector<std::thread::id> threads_;
  std::string data_;
  std::vector<std::string> received_;
  std::vector<std::string> sources_;
  char receiveBuffer[1500];
};

}  // namespace

TEST(SocketLibrary, EveryEntryPointIsFoundByName) {
  void* library = Ws2LoadLibrary("WS2_32.DLL");
  ASSERT_NE(library, nullptr);
  for (const char* name :
       {"WSAStartup", "WSASocketA", "WSAIoctl", "closesocket", "WSACleanup", "WSAGetLastError", "WSACloseEvent",
        "WSACreateEvent", "WSAEventSelect", "WSAWaitForMultipleEvents", "WSAEnumNetworkEvents", "WSAAsyncSelect",
        "bind", "listen", "accept", "connect", "WSASetEvent", "recv", "send", "recvfrom", "sendto", "sendmmsg", "getsockname",
        "getpeername", "getsockopt", "setsockopt", "ioctlsocket", "WSARecv", "WSARecvFrom",
        "WSAGetOverlappedResult", "gethostbyname", "gethostname"}) {
    EXPECT_NE(Ws2GetProcAddress(library, name), nullptr) << name;
  }
  EXPECT_EQ(Ws2GetProcAddress(library, "WSAConnect"), nullptr);
  EXPECT_EQ(Ws2LoadLibrary("wsock32.dll"), nullptr);
}

TEST(SocketLayer, MapsSystemErrorsToSocketCodes) {
  // Errors without a code of their own share one: 10022, 10049 and 1 all become 299. 10035 becomes
  // 219 (would block) and 10061 becomes 218 (refused), two codes that a later test provokes with
  // real sockets.
  struct Case {
    int error;
    ZKRESULT code;
  } cases[] = {{0, 0},       {997, 230},   {10014, 208}, {10035, 219}, {10038, 213}, {10040, 214},
               {10042, 211}, {10043, 207}, {10044, 226}, {10045, 209}, {10048, 210}, {10050, 227},
               {10051, 228}, {10052, 229}, {10053, 215}, {10054, 221}, {10057, 212}, {10060, 217},
               {10061, 218}, {10022, 299}, {10049, 299}, {1, 299}};
  for (const Case& c : cases) EXPECT_EQ(MapSocketError(c.error), c.code) << c.error;
}

// Uses plain TEST since the fixture would already have started the layer, and the first checks
// need it stopped.
TEST(SocketLayer, StartsOnceAndStartsAgainAfterCleanup) {
  WinSock s;
  EXPECT_EQ(IsWinSockStarted(), 0);
  EXPECT_EQ(s.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0), ZKSOCK_NOT_STARTED);
  ASSERT_EQ(WinSockStartup(nullptr), ZKSOCK_OK);
  // A second start succeeds but is not counted: the single cleanup below is enough to stop the
  // layer, unlike WSAStartup itself, whose successful calls must each be matched by a WSACleanup.
  EXPECT_EQ(WinSockStartup(nullptr), ZKSOCK_OK);
  EXPECT_EQ(IsWinSockStarted(), 1);
  EXPECT_EQ(WinSockCleanup(), ZKSOCK_OK);
  EXPECT_EQ(IsWinSockStarted(), 0);
  ASSERT_EQ(WinSockStartup(nullptr), ZKSOCK_OK);
  EXPECT_EQ(s.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0), ZKSOCK_OK);
  EXPECT_EQ(s.Close(), ZKSOCK_OK);
  EXPECT_EQ(WinSockCleanup(), ZKSOCK_OK);
}

TEST_F(LayerTest, RejectsBadArgumentsWithTheirCodes) {
  WinSock s;
  EXPECT_EQ(s.Create(2, ZKSOCK_DGRAM, 0), ZKSOCK_UNSUPPORTED);
  EXPECT_EQ(s.Create(ZKSOCK_FAMILY_INET, 4, 0), ZKSOCK_UNSUPPORTED);
  ASSERT_EQ(s.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0), ZKSOCK_OK);
  // Two refused Create calls and one successful one give a count of 1, so a refusal does not count
  // as an open socket.
  EXPECT_EQ(GetOpenSocketCount(), 1);
  std::uint32_t arg = 0;
  EXPECT_EQ(s.IoctlSocket(3, &arg), ZKSOCK_BAD_ARGUMENT);
  int one = 1;
  EXPECT_EQ(s.SetSockOpt(ZKSOCK_LEVEL_SOCKET, 16, &one, sizeof one), ZKSOCK_BAD_ARGUMENT);
  EXPECT_EQ(s.SetSockOpt(3, ZKSOCK_OPT_REUSEADDR, &one, sizeof one), ZKSOCK_BAD_ARGUMENT);
  // Option code 3 names no option the system knows.
  EXPECT_EQ(s.SetSockOpt(ZKSOCK_LEVEL_SOCKET, 3, &one, sizeof one), ZKSOCK_NO_SUCH_OPTION);
  EXPECT_EQ(s.Recv(nullptr, nullptr, 0), ZKSOCK_BAD_ARGUMENT);
  EXPECT_EQ(s.Close(), ZKSOCK_OK);
  WinSock w;
  // Window notification needs the module instance; a mode outside 1 and 2 is refused.
  EXPECT_EQ(w.CreateWithNotify(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, ZKSOCK_EV_READ, ZKSOCK_NOTIFY_WINDOW),
            ZKSOCK_NOT_STARTED);
  EXPECT_EQ(w.CreateWithNotify(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, ZKSOCK_EV_READ, 3), ZKSOCK_BAD_ARGUMENT);
  EXPECT_EQ(w.GetHandle(), INVALID_SOCKET);
}

TEST_F(LayerTest, DatagramsCarryTheirSource) {
  WinSock a, b;
  ASSERT_EQ(a.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0), ZKSOCK_OK);
  ASSERT_EQ(b.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0), ZKSOCK_OK);
  ASSERT_EQ(a.Bind(0, "127.0.0.1"), ZKSOCK_OK);
  ASSERT_EQ(b.Bind(0, "127.0.0.1"), ZKSOCK_OK);
  std::uint32_t length = 5;
  ASSERT_EQ(a.SendTo("hello", &length, LocalPort(b), "127.0.0.1", 0), ZKSOCK_OK);
  EXPECT_EQ(length, 5u);
  char buffer[16] = {};
  char source[DOTTED_TEXT_SIZE];
  std::uint16_t port = 0;
  // The variable still holds 5 from the send. RecvFrom needs the room in the buffer there and
  // replaces it with the size of the datagram.
  length = sizeof buffer;
  ASSERT_EQ(b.RecvFrom(buffer, &length, source, &port, 0), ZKSOCK_OK);
  EXPECT_EQ(std::string(buffer, length), "hello");
  EXPECT_STREQ(source, "127.0.0.1");
  EXPECT_EQ(port, LocalPort(a));
  // Switched on only after the first read, which may have to wait for its datagram. Without it the
  // next read, from a socket that is now empty, would wait forever.
  std::uint32_t nonBlocking = 1;
  ASSERT_EQ(b.IoctlSocket(ZKSOCK_IOCTL_NBIO, &nonBlocking), ZKSOCK_OK);
  length = sizeof buffer;
  EXPECT_EQ(b.RecvFrom(buffer, &length, source, &port, 0), ZKSOCK_WOULD_BLOCK);
  EXPECT_EQ(length, 0u);
  a.Close();
  b.Close();
}

TEST_F(LayerTest, StreamSocketsMoveWholeCountsAndReportShortReads) {
  WinSock listener, client, server;
  SOCKADDR_IN peer{};
  ASSERT_NO_FATAL_FAILURE(ConnectPair(listener, client, server, &peer));
  EXPECT_EQ(GetOpenSocketCount(), 3);
  EXPECT_EQ(AddressToDotted(peer.sin_addr), "127.0.0.1");

  // 300000 bytes may not fit into the buffers of the two sockets, so the sender needs a thread of
  // its own: on one thread SendAll could wait for a reader that never gets to run.
  std::vector<std::uint8_t> out(300000), in(out.size());
  // The low byte of i * 7 goes through 256 different values before it repeats (36 gives 252, 37
  // gives 3), so data shifted by fewer than 256 bytes cannot match.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  std::thread sender([&] { EXPECT_EQ(client.SendAll(out.data(), out.size(), 0), ZKSOCK_OK); });
  // A peek returns only when the whole count is there, and leaves it to be read.
  ASSERT_EQ(server.RecvAll(in.data(), 1000, ZKSOCK_FLAG_PEEK), ZKSOCK_OK);
  ASSERT_EQ(server.RecvAll(in.data(), in.size(), 0), ZKSOCK_OK);
  sender.join();
  EXPECT_EQ(in, out);

  std::uint32_t length = 3;
  ASSERT_EQ(client.Send("abc", &length, 0), ZKSOCK_OK);
  client.Close();
  // Asks for 10 bytes where 3 were sent before the close. The stream ends early, and the call has
  // to report that instead of success.
  EXPECT_EQ(server.RecvAll(in.data(), 10, 0), ZKSOCK_RECV_SHORT);
  server.Close();
  listener.Close();
}

TEST_F(LayerTest, ABatchGoesOutAsSeparateDatagramsInOrder) {
  WinSock a, b;
  ASSERT_EQ(a.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0), ZKSOCK_OK);
  ASSERT_EQ(b.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0), ZKSOCK_OK);
  ASSERT_EQ(a.Bind(0, "127.0.0.1"), ZKSOCK_OK);
  ASSERT_EQ(b.Bind(0, "127.0.0.1"), ZKSOCK_OK);
  // All 70 datagrams of a batch are sent before the first is read, so the receiving socket has to
  // hold them together: 16975 bytes of text plus the system's overhead.
  int room = 1 << 20;
  ASSERT_EQ(b.SetSockOpt(ZKSOCK_LEVEL_SOCKET, ZKSOCK_OPT_RCVBUF, &room, sizeof room), ZKSOCK_OK);
  // More than one system call's worth, each datagram of its own length and content.
  constexpr std::uint32_t kCount = 70;
  std::vector<std::string> texts;
  std::vector<WSABUF> packets;
  // Lengths run from 1 to 484 bytes (1 + 69 * 7), which fits the 1024 byte read buffers. The
  // letters repeat after 26 but the lengths do not: text 26 is made of 'A' again, yet has 183
  // bytes instead of 1.
  for (std::uint32_t i = 0; i < kCount; ++i) texts.push_back(std::string(1 + i * 7, static_cast<char>('A' + i % 26)));
  // The entries point into the strings, so texts must be complete first: a later push_back could
  // reallocate the vector and move short strings, whose characters may lie inside the string
  // object.
  for (auto& t : texts) packets.push_back({static_cast<std::uint32_t>(t.size()), t.data()});
  SOCKADDR_IN to{};
  to.sin_family = WS_AF_INET;
  to.sin_port = HostToNetShort(LocalPort(b));
  to.sin_addr = DottedToAddress("127.0.0.1");
  std::uint32_t sent = 0;
  ASSERT_EQ(a.SendBatchToAddr(packets.data(), kCount, reinterpret_cast<const SOCKADDR*>(&to), sizeof to, &sent, 0),
            ZKSOCK_OK);
  EXPECT_EQ(sent, kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    char buffer[1024];
    std::uint32_t length = sizeof buffer;
    ASSERT_EQ(b.RecvFrom(buffer, &length, nullptr, nullptr, 0), ZKSOCK_OK);
    EXPECT_EQ(std::string(buffer, length), texts[i]) << i;
  }
  EXPECT_EQ(a.SendBatchToAddr(packets.data(), kCount, nullptr, 0, &sent, 0), ZKSOCK_BAD_ARGUMENT);
  // Connected, the batch needs no address and goes to the same place in the same order.
  ASSERT_EQ(a.ConnectAddr(reinterpret_cast<const SOCKADDR*>(&to), sizeof to), ZKSOCK_OK);
  ASSERT_EQ(a.SendBatch(packets.data(), kCount, &sent, 0), ZKSOCK_OK);
  EXPECT_EQ(sent, kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    char buffer[1024];
    std::uint32_t length = sizeof buffer;
    ASSERT_EQ(b.RecvFrom(buffer, &length, nullptr, nullptr, 0), ZKSOCK_OK);
    EXPECT_EQ(std::string(buffer, length), texts[i]) << i;
  }
  a.Close();
  b.Close();
}

TEST_F(LayerTest, SendThatWouldBlockAnswers219AndConnectRefusedAnswers218) {
  WinSock listener, client, server;
  ASSERT_NO_FATAL_FAILURE(ConnectPair(listener, client, server, nullptr));
  std::uint32_t nonBlocking = 1;
  ASSERT_EQ(client.IoctlSocket(ZKSOCK_IOCTL_NBIO, &nonBlocking), ZKSOCK_OK);
  std::vector<char> chunk(1 << 16);
  ZKRESULT rc = ZKSOCK_OK;
  // The server never reads, so the buffers fill up and a send is refused in the end. The bound of
  // 10000 rounds of 64 KiB, about 655 MB, ends the loop even if that does not happen.
  for (int i = 0; i < 10000 && rc == ZKSOCK_OK; ++i) {
    std::uint32_t length = chunk.size();
    rc = client.Send(chunk.data(), &length, 0);
  }
  EXPECT_EQ(rc, ZKSOCK_WOULD_BLOCK);
  // Has to be read while the listener is still open. After the close nobody listens on that port,
  // which is why the connect below is refused.
  const std::uint16_t port = LocalPort(listener);
  client.Close();
  server.Close();
  listener.Close();

  WinSock lonely;
  ASSERT_EQ(lonely.Create(ZKSOCK_FAMILY_INET, ZKSOCK_STREAM, 0), ZKSOCK_OK);
  EXPECT_EQ(lonely.Connect(port, "127.0.0.1"), ZKSOCK_REFUSED);
  lonely.Close();
}

TEST_F(LayerTest, NotificationThreadDeliversEachDatagramOnItsOwnThread) {
  RecordingSocket listener;
  ASSERT_EQ(listener.CreateWithNotify(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, ZKSOCK_EV_READ, ZKSOCK_NOTIFY_THREAD),
            ZKSOCK_OK);
  ASSERT_EQ(listener.Bind(0, "127.0.0.1"), ZKSOCK_OK);
  WinSock sender;
  ASSERT_EQ(sender.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0), ZKSOCK_OK);
  for (const char* text : {"one.", "two.", "three."}) {
    std::uint32_t length = std::strlen(text);
    ASSERT_EQ(sender.SendTo(text, &length, LocalPort(listener), "127.0.0.1", 0), ZKSOCK_OK);
  }
  // 14 is 4 + 4 + 6, the lengths of the three texts. data_ joins them as they arrive, so the
  // comparison below checks their order too.
  ASSERT_TRUE(listener.WaitFor([&] { return listener.data_.size() >= 14; }));
  EXPECT_EQ(listener.data_, "one.two.three.");
  for (auto id : listener.threads_) EXPECT_NE(id, std::this_thread::get_id());
  for (ZKRESULT c : listener.codes_) EXPECT_EQ(c, ZKSOCK_OK);
  EXPECT_EQ(listener.Close(), ZKSOCK_OK);
  sender.Close();
}

TEST_F(LayerTest, StreamEventsArriveInOrderAndAcceptedSocketsInheritThem) {
  // Read and close are in the mask for the sake of the accepted socket: it takes over the
  // listener's mask, and server gets its callbacks from that.
  const std::int32_t mask = ZKSOCK_EV_READ | ZKSOCK_EV_ACCEPT | ZKSOCK_EV_CLOSE;
  RecordingSocket listener, server;
  ASSERT_EQ(listener.CreateWithNotify(ZKSOCK_FAMILY_INET, ZKSOCK_STREAM, mask, ZKSOCK_NOTIFY_THREAD), ZKSOCK_OK);
  ASSERT_EQ(listener.Bind(0, "127.0.0.1"), ZKSOCK_OK);
  ASSERT_EQ(listener.Listen(2), ZKSOCK_OK);

  RecordingSocket client;
  const std::int32_t clientMask = ZKSOCK_EV_CONNECT | ZKSOCK_EV_WRITE | ZKSOCK_EV_READ | ZKSOCK_EV_CLOSE;
  ASSERT_EQ(client.CreateWithNotify(ZKSOCK_FAMILY_INET, ZKSOCK_STREAM, clientMask, ZKSOCK_NOTIFY_THREAD),
            ZKSOCK_OK);
  // With notification on, the connect may still be under way when the call returns, so would-block
  // is no failure here; the outcome arrives through OnConnect.
  ZKRESULT rc = client.Connect(LocalPort(listener), "127.0.0.1");
  EXPECT_TRUE(rc == ZKSOCK_OK || rc == ZKSOCK_WOULD_BLOCK) << rc;
  // Waiting for the write event is enough for both checks below, as connect has to be recorded
  // before it.
  ASSERT_TRUE(client.WaitFor([&] { return client.Saw("write"); }));
  {
    std::lock_guard lock(client.m_);
    ASSERT_GE(client.events_.size(), 2u);
    EXPECT_EQ(client.events_[0], "connect");
    EXPECT_EQ(client.codes_[0], ZKSOCK_OK);
    EXPECT_EQ(client.events_[1], "write");
  }
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Saw("accept"); }));
  ASSERT_EQ(listener.Accept(&server, nullptr, nullptr), ZKSOCK_OK);

  std::uint32_t length = 5;
  ASSERT_EQ(client.Send("ping!", &length, 0), ZKSOCK_OK);
  ASSERT_TRUE(server.WaitFor([&] { return server.data_ == "ping!"; }));
  client.Close();
  ASSERT_TRUE(server.WaitFor([&] { return server.Saw("close"); }));
  server.Close();
  listener.Close();
}

TEST_F(LayerTest, OverlappedReceiveDeliversEveryDatagramAndStopsOnClose) {
  RecordingSocket receiver;
  ASSERT_EQ(receiver.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0), ZKSOCK_OK);
  ASSERT_EQ(receiver.Bind(0, "127.0.0.1"), ZKSOCK_OK);
  ASSERT_EQ(receiver.StartOverlappedReceive(receiver.receiveBuffer, sizeof receiver.receiveBuffer, 0), ZKSOCK_OK);
  EXPECT_EQ(receiver.StartOverlappedReceive(receiver.receiveBuffer, sizeof receiver.receiveBuffer, 0),
            ZKSOCK_BAD_ARGUMENT);
  WinSock sender;
  ASSERT_EQ(sender.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0), ZKSOCK_OK);
  // The receive thread hands each completion over before it posts the next receive, so the
  // datagrams are sent one at a time.
  for (std::string text : {"alpha", "beta", "gamma"}) {
    // Counted before the send: the receive thread may deliver before this thread looks again.
    std::size_t want = 0;
    {
      std::lock_guard lock(receiver.m_);
      want = receiver.received_.size() + 1;
    }
    std::uint32_t length = text.size();
    ASSERT_EQ(sender.SendTo(text.data(), &length, LocalPort(receiver), "127.0.0.1", 0), ZKSOCK_OK);
    ASSERT_TRUE(receiver.WaitFor([&] { return receiver.received_.size() >= want; }));
  }
  EXPECT_EQ(receiver.received_, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(receiver.sources_[0], "127.0.0.1");
  EXPECT_EQ(receiver.Close(), ZKSOCK_OK);
  // This socket has no notifications, so only a failed receive could have put a code here. Empty
  // after Close means that stopping the receive was not passed to the callback as an error.
  EXPECT_TRUE(receiver.codes_.empty());
  sender.Close();
}

TEST(SocketLayer, CleanupClosesSocketsLeftOpenAndJoinsTheirThreads) {
  ASSERT_EQ(WinSockStartup(nullptr), ZKSOCK_OK);
  auto* left = new RecordingSocket;
  ASSERT_EQ(left->CreateWithNotify(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, ZKSOCK_EV_READ, ZKSOCK_NOTIFY_THREAD),
            ZKSOCK_OK);
  // The socket now has a notification thread and an overlapped receive at once, and the cleanup
  // has to end both.
  ASSERT_EQ(left->StartOverlappedReceive(left->receiveBuffer, sizeof left->receiveBuffer, 0), ZKSOCK_OK);
  EXPECT_EQ(GetOpenSocketCount(), 1);
  EXPECT_EQ(WinSockCleanup(), ZKSOCK_OK);
  EXPECT_EQ(GetOpenSocketCount(), 0);
  EXPECT_EQ(left->GetHandle(), INVALID_SOCKET);
  EXPECT_EQ(left->Close(), ZKSOCK_NOT_STARTED);
  // Must come after the cleanup: until its threads are joined, they may still call into the
  // object.
  delete left;
}

TEST_F(LayerTest, BurstsOfDatagramsAreAllDeliveredByBothThreads) {
  // Each datagram re-arms the read notification; none may be left waiting in the socket.
  RecordingSocket notified, overlapped;
  ASSERT_EQ(notified.CreateWithNotify(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, ZKSOCK_EV_READ, ZKSOCK_NOTIFY_THREAD),
            ZKSOCK_OK);
  ASSERT_EQ(notified.Bind(0, "127.0.0.1"), ZKSOCK_OK);
  ASSERT_EQ(overlapped.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0), ZKSOCK_OK);
  ASSERT_EQ(overlapped.Bind(0, "127.0.0.1"), ZKSOCK_OK);
  ASSERT_EQ(overlapped.StartOverlappedReceive(overlapped.receiveBuffer, sizeof overlapped.receiveBuffer, 0),
            ZKSOCK_OK);
  WinSock sender;
  ASSERT_EQ(sender.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0), ZKSOCK_OK);
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    std::uint32_t length = 1;
    ASSERT_EQ(sender.SendTo("x", &length, LocalPort(notified), "127.0.0.1", 0), ZKSOCK_OK);
    length = 1;
    ASSERT_EQ(sender.SendTo("y", &length, LocalPort(overlapped), "127.0.0.1", 0), ZKSOCK_OK);
  }
  // Each datagram is one byte long, so the length of data_ counts datagrams. A 'y' that reached
  // the wrong socket would show in the comparison below.
  EXPECT_TRUE(notified.WaitFor([&] { return notified.data_.size() >= kCount; }));
  EXPECT_TRUE(overlapped.WaitFor([&] { return overlapped.received_.size() >= kCount; }));
  EXPECT_EQ(notified.data_, std::string(kCount, 'x'));
  EXPECT_EQ(overlapped.received_.size(), static_cast<std::size_t>(kCount));
  notified.Close();
  overlapped.Close();
  sender.Close();
}

TEST_F(LayerTest, EventObjectsWakeBlockedWaitersAndKeepASetMadeWhileNobodyWaits) {
  void* library = Ws2LoadLibrary("ws2_32.dll");
  ASSERT_NE(library, nullptr);
  auto create = reinterpret_cast<PFN_WSACreateEvent>(Ws2GetProcAddress(library, "WSACreateEvent"));
  auto set = reinterpret_cast<PFN_WSASetEvent>(Ws2GetProcAddress(library, "WSASetEvent"));
  auto wait = reinterpret_cast<PFN_WSAWaitForMultipleEvents>(Ws2GetProcAddress(library, "WSAWaitForMultipleEvents"));
  auto close = reinterpret_cast<PFN_WSACloseEvent>(Ws2GetProcAddress(library, "WSACloseEvent"));
  ASSERT_TRUE(create && set && wait && close);
  WSAEVENT events[2] = {create(), create()};
  ASSERT_NE(events[0], WSA_INVALID_EVENT);
  ASSERT_NE(events[1], WSA_INVALID_EVENT);
  // The third argument, 0, asks for any one of the events instead of all, and a time-out of 0 only
  // looks without waiting.
  EXPECT_EQ(wait(2, events, 0, 0, 0), WSA_WAIT_TIMEOUT);
  // A set with no thread waiting: every later wait sees it, the event stays set.
  EXPECT_EQ(set(events[1]), 1);
  EXPECT_EQ(wait(2, events, 0, WSA_INFINITE, 0), WSA_WAIT_EVENT_0 + 1);
  EXPECT_EQ(wait(2, events, 0, 0, 0), WSA_WAIT_EVENT_0 + 1);
  // A thread blocked without a time-out wakes for a set made by another thread, each time.
  for (int round = 0; round < 20; ++round) {
    // Each round needs a fresh event, because one that has been set stays set and would let the
    // next waiter through at once.
    WSAEVENT first[1] = {create()};
    ASSERT_NE(first[0], WSA_INVALID_EVENT);
    std::thread waiter([&] { EXPECT_EQ(wait(1, first, 0, WSA_INFINITE, 0), WSA_WAIT_EVENT_0); });
    // Even rounds set the event right away, racing with the start of the waiter; odd rounds give
    // it a millisecond to block first. It has to wake in both orders.
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // asleep in poll or not yet
    EXPECT_EQ(set(first[0]), 1);
    waiter.join();
    close(first[0]);
  }
  close(events[0]);
  close(events[1]);
}
