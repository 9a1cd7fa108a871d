// Remote disks over a stream connection: reads, writes and bad-sector tests against a peer that
// serves an image file, and a peer that answers out of turn, too much or not at all.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "disk/remote_disk.h"
#include "disk/sect_list.h"
#include "foundation/progress.h"
#include "net/zksock.h"
#include "tests/disk/remote_disk_peer.h"
#include "tests/support/image_file.h"

namespace {

// A clock that moves only when the engine waits: a wait for data that is not there uses up the
// whole time it was given, at once.
class FAKE_REMOTE_CLOCK : public REMOTE_DISK_CLOCK {
 public:
  std::uint64_t NowMs() override { return now; }
  bool WaitReadable(ZKSock* s, std::uint32_t ms) override { return Wait(s, POLLIN, ms); }
  bool WaitWritable(ZKSock* s, std::uint32_t ms) override { return Wait(s, POLLOUT, ms); }
  std::uint64_t now = 1000;

 private:
  // Polls the real socket with a zero timeout, so scripted bytes and a closed peer are noticed at
  // no cost in fake time.
  bool Wait(ZKSock* s, short events, std::uint32_t ms) {
    pollfd p{static_cast<int>(s->GetHandle()), events, 0};
    if (::poll(&p, 1, 0) > 0) return true;
    now += ms;
    return false;
  }
};

// Joins the engine to the test by a socket pair: fds[0] becomes the engine's socket, fds[1] stays
// here as the peer's end. A test either scripts replies on that end and looks at what was sent, or
// gives it to a serving peer with StartPeer; after that the scripting helpers have no descriptor
// to work on.
class RemoteDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ZKSOCK_OK, WinSockStartup(nullptr));
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    peerFd_ = fds[1];
    auto* socket = new WinSock;
    socket->SetHandle(static_cast<SOCKET>(fds[0]));
    REMOTE_DISK_DESCRIPTION d;
    // The id shows up as the bytes 7, 0 right after the header in the requests that the layout
    // tests compare.
    d.remoteDiskId = 7;
    d.totalSectors = kSectors;
    d.address = "192.0.2.1";
    ASSERT_EQ(ZK_OK, AttachRemoteDisk(socket, d, &disk_));
    image_ = dir_ / "remote.img";
    zktest::MakeImage(image_, kSectors);
  }
  void TearDown() override {
    // The disks are cleared before the peer is destroyed, because the peer's destructor waits for
    // its thread.
    EXPECT_EQ(ZK_OK, ClearRemoteDisks());
    peer_.reset();
    if (peerFd_ >= 0) ::close(peerFd_);
    // The clock and the timeouts outlast a test, and clock_ is a member of this fixture, so both
    // are put back before it goes away.
    SetRemoteDiskClock(nullptr);
    SetRemoteDiskTimeouts(REMOTE_DISK_TIMEOUTS{});
    WinSockCleanup();
  }
  // A peer on its own thread serves the image from now on.
  void StartPeer(std::uint32_t partitionStart = 0) {
    peer_ = std::make_unique<zktest::REMOTE_DISK_PEER>(image_, peerFd_, partitionStart);
    // The peer closes the descriptor from here on; -1 keeps TearDown from closing it a second
    // time.
    peerFd_ = -1;
    ASSERT_TRUE(peer_->ok());
  }
  // Scripted replies: bytes the peer "sent" before the engine asks.
  template <class T>
  void Script(const T& message) {
    // The engine's calls run on the test's own thread, so a reply can't be written while a call
    // waits; it has to lie in the socket buffer beforehand.
    ASSERT_EQ(static_cast<ssize_t>(sizeof(T)), ::write(peerFd_, &message, sizeof(T)));
  }
  void ScriptBytes(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(peerFd_, bytes.data(), bytes.size()));
  }
  void ScriptWords(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::size_t i = 0;
    // Messages travel as little-endian words: 12 becomes the bytes 12, 0, 0, 0.
    for (std::uint32_t w : words) zk::StoreLE32(&bytes[4 * i++], w);
    ScriptBytes(bytes);
  }
  // What the engine sent so far.
  std::vector<std::uint8_t> Sent() {
    std::vector<std::uint8_t> all;
    std::uint8_t chunk[4096];
    for (;;) {
      pollfd p{peerFd_, POLLIN, 0};
      // Polling first keeps the read from blocking when nothing is left. What is read is gone from
      // the socket, so the next call returns newer bytes alone.
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(peerFd_, chunk, sizeof chunk);
      if (n <= 0) break;
      all.insert(all.end(), chunk, chunk + n);
    }
    return all;
  }
  void UseFakeClock() { SetRemoteDiskClock(&clock_); }

  static constexpr std::uint32_t kSectors = 4096;
  zktest::TempDir dir_;
  std::string image_;
  DRIVE_INFO* disk_ = nullptr;
  int peerFd_ = -1;
  std::unique_ptr<zktest::REMOTE_DISK_PEER> peer_;
  FAKE_REMOTE_CLOCK clock_;
};

REMOTE_STATUS_REPLY Reply(std::uint32_t type, std::uint32_t status) {
  REMOTE_STATUS_REPLY r;
  r.header.type = type;
  r.header.length = sizeof(r);
  r.status = status;
  return r;
}

// ---- Against a peer that serves an image ----

TEST_F(RemoteDisk, ReadsAndWritesReachThePeersImage) {
  StartPeer();
  std::vector<std::uint8_t> buffer(20 * 512);
  ASSERT_EQ(ZK_OK, phyRead(disk_, 100, buffer.data(), 20));
  EXPECT_EQ(zktest::PatternSectors(100, 20), buffer);

  std::vector<std::uint8_t> data(3 * 512, 0xA5);
  // 4093 + 3 = 4096, so the write ends on the last sector of the disk.
  ASSERT_EQ(ZK_OK, phyWrite(disk_, 4093, data.data(), 3));
  EXPECT_EQ(data, zktest::ReadFileRange(image_, 4093 * 512, data.size()));
  // One request after the other, each answered before the next: the stream stays in step.
  ASSERT_EQ(ZK_OK, phyRead(disk_, 4092, buffer.data(), 4));
  // The read starts one sector before the written range: sector 4092 must still hold the pattern,
  // and the three after it the new data.
  EXPECT_EQ(zktest::PatternSectors(4092, 1), std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 512));
  EXPECT_EQ(data, std::vector<std::uint8_t>(buffer.begin() + 512, buffer.begin() + 4 * 512));
}

TEST_F(RemoteDisk, PeerReadFailureLeavesTheBufferAsItWasAndReadsAsReadFault) {
  StartPeer();
  peer_->disk().AddFault(300, true, false);
  std::vector<std::uint8_t> buffer(4 * 512, 0x5A);
  // Sector 300 is the third of the four asked for. The peer then answers with a status and no
  // data, so not even the good sectors 298 and 299 reach the buffer.
  EXPECT_EQ(ERR_READ_FAULT, phyRead(disk_, 298, buffer.data(), 4));
  EXPECT_EQ(std::vector<std::uint8_t>(4 * 512, 0x5A), buffer);
  // The connection is still in step: the next read succeeds.
  EXPECT_EQ(ZK_OK, phyRead(disk_, 301, buffer.data(), 4));
}

TEST_F(RemoteDisk, BadSectorTestThroughThePeerFindsExactlyTheFailingSectors) {
  constexpr std::uint32_t kStart = 64;
  StartPeer(kStart);
  // Partition-relative bad sectors around the 630-sector chunk edges.
  const std::vector<std::uint32_t> bad = {0, 629, 630, 1259, 2999};
  // Faults are set at absolute sectors, 64 to 3063, while the list must come back relative to the
  // partition. Sectors 0 and 629 bound the first chunk, 630 and 1259 the second, and 2999 ends the
  // last, shorter one.
  for (std::uint32_t s : bad) peer_->disk().AddFault(kStart + s, true, false);
  BAD_SECT_LIST list;
  // The peer knows the partition start from StartPeer and not from the request, so both sides must
  // be given the same kStart.
  SECTOR_TEST_RANGE range{disk_, kStart, 3000};
  EXPECT_EQ(ZK_OK, list.TestSects(range, 0, 3000, 0, 100));
  EXPECT_EQ(bad, std::vector<std::uint32_t>(list.GetSectors(), list.GetSectors() + list.GetCount()));

  // The limit stops the peer's test as it stops a local one.
  BAD_SECT_LIST limited;
  EXPECT_EQ(ERR_TOO_MANY_BAD_SECTORS, limited.TestSects(range, 0, 3000, 0, 3));
  // The peer stops at its third find, sector 630. The sectors found up to the limit are kept
  // although the test ends with an error.
  EXPECT_EQ(3u, limited.GetCount());
}

// ---- Replies as the exchanges expect them ----

TEST_F(RemoteDisk, RequestsCarryTheirFixedLayouts) {
  Script(Reply(REMOTE_MSG_READ_REPLY, 51));
  std::uint8_t sector[512];
  // The four bytes of the sector number differ, so the expected 4, 3, 2, 1 proves the byte order.
  // Status 51 lets the read end without sector data behind the reply.
  EXPECT_EQ(ERR_READ_FAULT, phyRead(disk_, 0x01020304, sector, 1));
  Script(Reply(REMOTE_MSG_WRITE_REPLY, 0));
  std::vector<std::uint8_t> data(512, 0x11);
  EXPECT_EQ(ZK_OK, phyWrite(disk_, 9, data.data(), 1));
  const std::vector<std::uint8_t> sent = Sent();
  const std::vector<std::uint8_t> read = {3, 0, 0, 0, 18, 0, 0, 0, 7, 0, 4, 3, 2, 1, 1, 0, 0, 0};
  // Both requests take 18 bytes: type, length, 16-bit id, first sector, count. The write request
  // carries 0 in its length field, and its 512 data bytes follow at offset 18 + 18 = 36.
  const std::vector<std::uint8_t> write = {5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 9, 0, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(read.size() + write.size() + 512, sent.size());
  EXPECT_TRUE(std::equal(read.begin(), read.end(), sent.begin()));
  EXPECT_TRUE(std::equal(write.begin(), write.end(), sent.begin() + 18));
  EXPECT_EQ(data, std::vector<std::uint8_t>(sent.begin() + 36, sent.end()));
}

TEST_F(RemoteDisk, TestFollowsProgressAndAddsTheReportedSectors) {
  for (std::uint32_t p : {0u, 50u, 100u}) ScriptWords({REMOTE_MSG_TEST_PROGRESS, 12, p});
  // Six words make the length of 24: type, length, status 0, a count of 2, then sectors 17 and 40,
  // both inside the tested range 10 to 59.
  ScriptWords({REMOTE_MSG_TEST_RESULT, 24, 0, 2, 17, 40});
  BAD_SECT_LIST list;
  EXPECT_EQ(ZK_OK, list.TestSects({disk_, 0, 100}, 10, 50, 0, 0 + 5));
  ASSERT_EQ(2u, list.GetCount());
  EXPECT_EQ(17u, list.GetSector(0));
  EXPECT_EQ(40u, list.GetSector(1));
  const std::vector<std::uint8_t> sent = Sent();
  // The 22 bytes are type 7, length 22, id 7, first sector 10, count 50 and limit 5.
  const std::vector<std::uint8_t> request = {7, 0, 0, 0, 22, 0, 0, 0, 7, 0, 10, 0, 0, 0, 50, 0, 0, 0, 5, 0, 0, 0};
  EXPECT_EQ(request, sent);

  // A result with no sectors and status 0 ends the test with nothing added; a status passes through.
  ScriptWords({REMOTE_MSG_TEST_RESULT, 16, 0, 0});
  EXPECT_EQ(ZK_OK, list.TestSects({disk_, 0, 100}, 0, 10, 0, 1));
  ScriptWords({REMOTE_MSG_TEST_RESULT, 16, 45, 0});
  EXPECT_EQ(45u, list.TestSects({disk_, 0, 100}, 0, 10, 0, 1));
  // The two sectors come from the first test: later tests on the same list add to it and do not
  // empty it.
  EXPECT_EQ(2u, list.GetCount());
}

// A user interface that cancels at its first report.
class CANCELLING_INFO : public PROGRESS_INFO {
 public:
  std::uint32_t Callback(std::uint32_t kind, std::uint32_t, std::uintptr_t, std::uint32_t, std::uint32_t) override {
    // The answer is the same at each changed report, so the test can tell that the engine sends
    // its cancel once.
    return kind == PROGRESS_KIND_CHANGED ? PROGRESS_ANSWER_CANCEL : PROGRESS_ANSWER_CONTINUE;
  }
};

TEST_F(RemoteDisk, CancelledProgressSendsOneCancelAndWaitsForTheResult) {
  CANCELLING_INFO info;
  info.levelsShown = 1;
  theProgressInfo = &info;
  // The second progress message is already behind the first when the cancel goes out, so the
  // engine has to read past it to reach the result.
  for (std::uint32_t p : {10u, 20u}) ScriptWords({REMOTE_MSG_TEST_PROGRESS, 12, p});
  ScriptWords({REMOTE_MSG_TEST_RESULT, 16, ERR_USER_CANCELLED, 0});
  BAD_SECT_LIST list;
  EXPECT_EQ(ERR_USER_CANCELLED, list.TestSects({disk_, 0, 5000}, 0, 5000, 0, 10));
  // The global points at a local object, so it is cleared before info goes out of scope.
  theProgressInfo = nullptr;
  const std::vector<std::uint8_t> sent = Sent();
  const std::vector<std::uint8_t> cancel = {10, 0, 0, 0, 8, 0, 0, 0};
  // The test request takes 22 bytes and a cancel is a bare 8-byte header; a second cancel would
  // make the total 38.
  ASSERT_EQ(22u + 8u, sent.size());
  EXPECT_EQ(cancel, std::vector<std::uint8_t>(sent.begin() + 22, sent.end()));
}

// ---- A peer that cannot be trusted ----

TEST_F(RemoteDisk, ReadRefusesAReplyOutOfPlaceAndTheConnectionTakesNoMoreRequests) {
  Script(Reply(REMOTE_MSG_WRITE_REPLY, 0));  // a late write reply where a read reply belongs
  std::vector<std::uint8_t> buffer(512, 0x77);
  EXPECT_EQ(ERR_REMOTE_UNEXPECTED_REPLY, phyRead(disk_, 5, buffer.data(), 1));
  EXPECT_EQ(std::vector<std::uint8_t>(512, 0x77), buffer);
  // Drops the first read request, so that the check at the end sees later bytes alone.
  Sent();
  // A fitting reply lies ready this time, so the error below comes from the state of the
  // connection and not from a missing answer.
  Script(Reply(REMOTE_MSG_READ_REPLY, 0));
  EXPECT_EQ(ZKSOCK_NOT_CONNECTED, phyRead(disk_, 5, buffer.data(), 1));
  EXPECT_TRUE(Sent().empty());  // nothing more was sent
}

TEST_F(RemoteDisk, ShortAndSilentRepliesAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> reply;  // then the peer closes (close) or stays silent
    bool close;
    bool write;
    ZKRESULT expected;
  };
  const std::vector<std::uint8_t> okRead = {4, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> shortData = okRead;
  // A good 12-byte reply with 300 of the 512 data bytes that a one-sector read needs.
  shortData.resize(okRead.size() + 300, 0xEE);
  const Case cases[] = {
      {"half a read reply, then closed", {4, 0, 0, 0, 12, 0}, true, false, ZKSOCK_RECV_SHORT},
      {"read data cut short, then closed", shortData, true, false, ZKSOCK_RECV_SHORT},
      {"read data cut short, then silent", shortData, false, false, ZKSOCK_TIMED_OUT},
      {"no read reply at all", {}, false, false, ZKSOCK_TIMED_OUT},
      {"no write reply at all", {}, false, true, ZKSOCK_TIMED_OUT},
      {"write reply of the wrong type", okRead, false, true, ERR_REMOTE_UNEXPECTED_REPLY},
      {"write reply with more bytes behind it", {6, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 1, 2}, false, true,
       ERR_REMOTE_UNEXPECTED_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed exchange leaves the connection unusable, so each case builds a new socket pair and
    // disk; the first round replaces what the framework's own SetUp made.
    TearDown();
    SetUp();
    UseFakeClock();
    REMOTE_DISK_TIMEOUTS t;
    t.exchangeMs = 5000;
    SetRemoteDiskTimeouts(t);
    // clock_ lives on through TearDown and SetUp with the time that earlier cases used up, so the
    // start is noted anew.
    const std::uint64_t before = clock_.now;
    if (!c.reply.empty()) ScriptBytes(c.reply);
    // Shutting down one direction ends the stream for the engine's reads, while the peer's end
    // stays open to take the request.
    if (c.close) {
      ::shutdown(peerFd_, SHUT_WR);
    }
    std::vector<std::uint8_t> buffer(512);
    const ZKRESULT r = c.write ? phyWrite(disk_, 1, buffer.data(), 1) : phyRead(disk_, 1, buffer.data(), 1);
    EXPECT_EQ(c.expected, r);
    if (c.expected == ZKSOCK_TIMED_OUT) {
      // The wait must use up the exchange's 5000 ms exactly. The 300 bytes that do arrive in the
      // cut-short case take no fake time.
      EXPECT_EQ(before + 5000, clock_.now);
    }
    EXPECT_EQ(ZKSOCK_NOT_CONNECTED, phyRead(disk_, 1, buffer.data(), 1));
  }
}

TEST_F(RemoteDisk, TestRefusesResultsThatOverstepTheRequest) {
  struct Case {
    const char* what;
    // The words are type and length, then status, count and sectors for a result (8), or the
    // percent for a progress message (9). 0xFFFFFFFF sectors of 4 bytes don't fit in a 32-bit
    // size, and 10 + 50 = 60 is the first sector past the range.
    std::vector<std::uint32_t> words;
    ZKRESULT expected;
  };
  // The test asks for sectors 10 to 59 with at most 5 bad sectors.
  const Case cases[] = {
      {"more sectors than the limit", {8, 16, 1035, 6, 10, 11, 12, 13, 14, 15}, ERR_REMOTE_BAD_TEST_MESSAGE},
      {"a count that would overflow", {8, 16, 0, 0xFFFFFFFF}, ERR_REMOTE_BAD_TEST_MESSAGE},
      {"a sector below the range", {8, 16, 0, 1, 9}, ERR_REMOTE_BAD_TEST_MESSAGE},
      {"a sector past the range", {8, 16, 0, 2, 12, 60}, ERR_REMOTE_BAD_TEST_MESSAGE},
      {"a percent above 100", {9, 12, 250}, ERR_REMOTE_BAD_TEST_MESSAGE},
      {"an unknown message", {99, 8}, ERR_REMOTE_BAD_TEST_MESSAGE},
      {"a read reply in a test", {4, 12, 0}, ERR_REMOTE_BAD_TEST_MESSAGE},
      {"sector numbers cut short", {8, 16, 0, 3, 12}, ZKSOCK_TIMED_OUT},
      {"silence after progress", {9, 12, 40}, ZKSOCK_TIMED_OUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // The silent cases end in a timeout; the fake clock spares the test the real wait.
    UseFakeClock();
    std::vector<std::uint8_t> bytes(c.words.size() * 4);
    for (std::size_t i = 0; i < c.words.size(); ++i) zk::StoreLE32(&bytes[4 * i], c.words[i]);
    ScriptBytes(bytes);
    BAD_SECT_LIST list;
    EXPECT_EQ(c.expected, list.TestSects({disk_, 0, 100}, 10, 50, 0, 5));
    // Sector 12 is valid in the lists that go on to 60 or are cut short, yet it isn't added: a
    // refused result leaves nothing behind, not even its good part.
    EXPECT_EQ(0u, list.GetCount());
  }
}

TEST_F(RemoteDisk, ClearRemoteDisksDetachesOnlyTheDisksOfTheFirstSocket) {
  auto* other = new WinSock;
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  other->SetHandle(static_cast<SOCKET>(fds[0]));
  REMOTE_DISK_DESCRIPTION d;
  DRIVE_INFO *second = nullptr, *third = nullptr;
  // This disk shares the socket of the fixture's disk, while the third gets a socket of its own.
  ASSERT_EQ(ZK_OK, AttachRemoteDisk(disk_->remoteSocket, d, &second));
  ASSERT_EQ(ZK_OK, AttachRemoteDisk(other, d, &third));
  EXPECT_EQ(1u, second->diskNumber);
  EXPECT_EQ(ZK_OK, ClearRemoteDisks());
  DRIVE_INFO* head = nullptr;
  zkGetDiskList(&head);
  // The first clearing took disk_ and second off the list together, so third must now be its head
  // and its end.
  ASSERT_EQ(third, head);
  EXPECT_EQ(nullptr, head->next);
  ::close(fds[1]);
  // TearDown clears the other socket's disk.
}

}  // namespace

namespace {

// The same exchanges over loopback TCP, with a transfer larger than one socket call moves.
TEST(RemoteDiskTcp, ReadsAndTestsOverALoopbackConnection) {
  ASSERT_EQ(ZKSOCK_OK, WinSockStartup(nullptr));
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the system picks a free one; getsockname below tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(listener, 1));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length));

  auto* socket = new WinSock;
  ASSERT_EQ(ZKSOCK_OK, socket->Create(ZKSOCK_FAMILY_INET, ZKSOCK_STREAM, 0));
  // Connecting before accept works on one thread because the listening socket's queue completes
  // the connection.
  ASSERT_EQ(ZKSOCK_OK, socket->Connect(ntohs(a.sin_port), "127.0.0.1"));
  const int accepted = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(accepted, 0);

  zktest::TempDir dir;
  const std::string image = dir / "tcp.img";
  zktest::MakeImage(image, 8192);
  {
    zktest::REMOTE_DISK_PEER peer(image, accepted);
    ASSERT_TRUE(peer.ok());
    // Sector 5000 lies outside the read of 1000 to 3999 but inside the test of the whole disk.
    peer.disk().AddFault(5000, true, false);
    REMOTE_DISK_DESCRIPTION d;
    d.totalSectors = 8192;
    DRIVE_INFO* disk = nullptr;
    ASSERT_EQ(ZK_OK, AttachRemoteDisk(socket, d, &disk));

    // 3000 sectors are 1,536,000 bytes, which pass through the socket in several pieces.
    std::vector<std::uint8_t> buffer(3000 * 512);
    ASSERT_EQ(ZK_OK, phyRead(disk, 1000, buffer.data(), 3000));
    EXPECT_EQ(zktest::PatternSectors(1000, 3000), buffer);
    BAD_SECT_LIST list;
    EXPECT_EQ(ZK_OK, list.TestSects({disk, 0, 8192}, 0, 8192, 0, 10));
    ASSERT_EQ(1u, list.GetCount());
    EXPECT_EQ(5000u, list.GetSector(0));
    // Clearing comes before Join: the peer's thread ends when its connection does, and Join would
    // otherwise wait for it without end.
    EXPECT_EQ(ZK_OK, ClearRemoteDisks());
    peer.Join();
  }
  WinSockCleanup();
}

}  // namespace
