// Files and documents over TCP between a session and a console played by the test on the
// loopback: the console's messages go in through the session's serving path, its TCP side is a
// plain socket of the test, and the answers the session sends are recorded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_session.h"
#include "agent/file_transfer.h"
#include "agent_fixture.h"
#include "recording_session.h"

namespace {

using zkagent_test::AgentTest;
using zkagent_test::RECORDING_SESSION;
using zkagent_test::TEST_OWNER;
namespace fs = std::filesystem;

// Drives the transfer service through a recording session: a test hands over a console message,
// connects a plain socket to the service's port, moves the bytes, and compares the recorded
// answers, the boot folder and the log with what it expects. The fixture gives each test its own
// service and session, and the owner carries the pointer through which the session reaches the
// service. Tests that inspect the boot folder first wait until the service is idle. The status
// lines at the end are checked without any socket.
constexpr const char* kConsole = "127.0.0.1";

// A port nobody listens on now.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address asks for port 0, so the kernel picks an unused port at the bind and
  // getsockname reads back which one. The socket is closed before the return because the service
  // has to bind that port itself.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The console's side of the connection, from the given source address.
int ConnectAsConsole(std::uint16_t port, const char* from = kConsole) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, kConsole, &to.sin_addr);
  // There is no second attempt: callers connect right after the request was served, so the
  // listener has to be up by the time that call returns.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the first count bytes, which may be fewer than bytes holds but never more. One send may
// take only a part, hence the loop, and MSG_NOSIGNAL turns a peer that has closed into a false
// result instead of a SIGPIPE that ends the test program.
bool SendAll(int fd, const std::string& bytes, std::size_t count) {
  for (std::size_t done = 0; done < count;) {
    ssize_t n = ::send(fd, bytes.data() + done, count - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes or an error occurs; both end the loop and the bytes received so far
// are returned. Appending by length keeps embedded NULs.
std::string ReadAll(int fd) {
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  return got;
}

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// expected contents.
std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileTransfer : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // Only the path is set here; the folder is not created, and tests that need something in it
    // beforehand make it themselves.
    boot = dir / "boot";
    port = FreePort();
    MakeService({5000, 3000, 3000});
  }
  void TearDown() override {
    // The session goes before the service, since it reaches the service through a raw pointer held
    // by the owner.
    session.reset();
    service.reset();
    AgentTest::TearDown();
  }
  // A test may call this again to replace the fixture's timing. The old pair is taken down session
  // first, and the owner gets the new service's address before the new session is built.
  void MakeService(TRANSFER_TIMING timing) {
    session.reset();
    service.reset();
    service = std::make_unique<FILE_TRANSFER_SERVICE>(log, boot.string(), kConsole, port, timing);
    owner.transfers = service.get();
    session = std::make_unique<RECORDING_SESSION>(owner, log, CLIENT_TYPE_DEPLOY, kConsole, kConsole);
  }
  // The length counts the terminating NUL, as in the datagrams the session serves.
  void Console(const std::string& text) { session->ServeDatagram(text.c_str(), text.size() + 1, kConsole); }
  // Names in the boot folder other than `keep`.
  std::vector<std::string> Leftovers(const std::string& keep) {
    std::vector<std::string> names;
    // Iterating over a folder that does not exist would throw, so a missing folder counts as
    // having no leftovers.
    if (!fs::exists(boot)) return names;
    for (auto& e : fs::directory_iterator(boot)) {
      if (e.path().filename() != keep) names.push_back(e.path().filename().string());
    }
    return names;
  }

  fs::path boot;
  std::uint16_t port = 0;
  // Declared before the session, so it is destroyed after the session that uses it.
  TEST_OWNER owner;
  std::unique_ptr<FILE_TRANSFER_SERVICE> service;
  std::unique_ptr<RECORDING_SESSION> session;
};

TEST_F(FileTransfer, ALargeFileArrivesWholeInTheBootFolderWhateverFoldersThePathNames) {
  // 100 MiB is a multiple of 8, so the loop fills every byte. The fixed seed gives the same
  // contents in each run, and random data makes a lost or misplaced block show up in the
  // comparison.
  std::string bytes(100u << 20, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t v = random();
    std::memcpy(&bytes[i], &v, 8);
  }
  const fs::path source = dir / "source.img";
  std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  // The console's path climbs out of every folder; only its last name counts.
  Console("<5|40|C:\\zk\\..\\..\\etc/../image.img|" + std::to_string(bytes.size()) + ">");
  int fd = ConnectAsConsole(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, bytes, bytes.size()));
  // The prefix matches a success (20) as well as a failure (21), so a failed transfer shows up at
  // once as a wrong answer instead of as a time-out.
  EXPECT_EQ("<5|20|0>", session->WaitFor("<5|2"));
  ::close(fd);
  ASSERT_TRUE(service->WaitIdle(10000));
  const std::string cmp = "cmp -s '" + source.string() + "' '" + (boot / "image.img").string() + "'";
  EXPECT_EQ(0, std::system(cmp.c_str()));
  EXPECT_TRUE(Leftovers("image.img").empty());
  EXPECT_NE(std::string::npos, LogText().find("Received the request for file C:\\zk"));
}

TEST_F(FileTransfer, AFailedReceptionKeepsTheOldFileAndLeavesNoTemporaryFile) {
  fs::create_directories(boot);
  std::ofstream(boot / "kept.bin") << "old contents";
  const std::string bytes(200000, 'n');

  struct CASE {
    const char* name;
    std::size_t sent;  // bytes the console sends before it closes or stalls
    bool close;
  } cases[] = {
      {"closed mid-transfer", 100000, true},
      {"closed before any byte", 0, true},
      {"stalls past the time-out", 1000, false},
  };
  // Each case gets its own id (10, 11, 12), because WaitFor searches the whole record and would
  // otherwise find the answer of an earlier case.
  long id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console("<" + std::to_string(id) + "|40|kept.bin|200000>");
    int fd = ConnectAsConsole(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, bytes, c.sent));
    if (c.close) ::close(fd);
    EXPECT_EQ("<" + std::to_string(id) + "|21|1>", session->WaitFor("<" + std::to_string(id) + "|2"));
    // In the stalled case the socket stays open until the answer has come, so only the service's
    // time-out can end the reception; closing sooner would repeat the first case.
    if (!c.close) ::close(fd);
    ASSERT_TRUE(service->WaitIdle(10000));
    EXPECT_EQ("old contents", FileText(boot / "kept.bin"));
    EXPECT_TRUE(Leftovers("kept.bin").empty());
    ++id;
  }
}

TEST_F(FileTransfer, ALinkPlantedAtTheDestinationIsReplacedNotFollowed) {
  fs::create_directories(boot);
  // The target lies outside the boot folder. Writing through the link would turn its "precious"
  // into "hello".
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, boot / "new.bin");

  Console("<7|40|new.bin|5>");
  int fd = ConnectAsConsole(port);
  ASSERT_GE(fd, 0);
  // More than the announced size: the rest is not written.
  ASSERT_TRUE(SendAll(fd, "hello, and more", 15));
  EXPECT_EQ("<7|20|0>", session->WaitFor("<7|2"));
  ::close(fd);
  ASSERT_TRUE(service->WaitIdle(10000));
  EXPECT_EQ("precious", FileText(victim));
  EXPECT_FALSE(fs::is_symlink(boot / "new.bin"));
  EXPECT_EQ("hello", FileText(boot / "new.bin"));
}

TEST_F(FileTransfer, RequestsThatCannotBeServedAnswerAsTheConsoleExpects) {
  // The size 2147483648 is 2^31, one more than a signed 32-bit number holds. The paths ending in
  // ".." and "/" leave no usable file name.
  struct CASE {
    std::string request;
    std::vector<std::string> answers;
    const char* logged;
  } cases[] = {
      // Setup refuses: only the acknowledgement goes out.
      {"<20|40|zero.bin|0>", {"<20|1>"}, "Unable to initialize."},
      {"<21|40|huge.bin|2147483648>", {"<21|1>"}, "Unable to initialize."},
      {"<22|40|C:\\boot\\..|10>", {"<22|1>"}, "Unable to initialize."},
      {"<23|40|dir/|10>", {"<23|1>"}, "Unable to initialize."},
      // Too few fields: refused at once.
      {"<24|40|only-a-path>", {"<24|1>", "<24|41|3|2>"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Only messages after this point belong to the request. They are compared as a whole list, so
    // an additional answer fails the case too.
    const std::size_t before = session->Sent().size();
    Console(c.request);
    ASSERT_TRUE(service->WaitIdle(5000));
    auto sent = session->Sent();
    EXPECT_EQ(c.answers, std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()));
    if (c.logged) {
      EXPECT_NE(std::string::npos, LogText().find(c.logged));
    }
    EXPECT_TRUE(Leftovers("").empty());
  }
}

TEST_F(FileTransfer, RequestsBackToBackAllArrive) {
  // The console asks for the next file as soon as the last one is answered.
  long id = 0;
  for (int i = 0; i < 300; ++i) {
    // Ids run from 1 to 90 and then start again, so request 90 carries id 1 just as request 0 did.
    if (id == 90) {
      Console("<91|2>");  // a hello: the next message is new whatever its id
      id = 0;
    }
    ++id;
    SCOPED_TRACE(i);
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string bytes = "contents of file " + std::to_string(i);
    // Because ids repeat, the search for the answer must start here; from the beginning it would
    // find the one given to an earlier file with the same id.
    const std::size_t before = session->Sent().size();
    Console("<" + std::to_string(id) + "|40|" + name + "|" + std::to_string(bytes.size()) + ">");
    int fd = ConnectAsConsole(port);
    ASSERT_GE(fd, 0) << "no listener for request " << i;
    ASSERT_TRUE(SendAll(fd, bytes, bytes.size()));
    ASSERT_EQ("<" + std::to_string(id) + "|20|0>", session->WaitFor("<" + std::to_string(id) + "|2", 10000, before));
    ::close(fd);
  }
  ASSERT_TRUE(service->WaitIdle(10000));
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ("contents of file " + std::to_string(i), FileText(boot / ("f" + std::to_string(i) + ".bin"))) << i;
  }
}

TEST_F(FileTransfer, ARequestWhoseListenerCannotStartIsAnsweredAsFailed) {
  // Something else holds the port.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, kConsole, &a.sin_addr);
  ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(holder, 1));
  Console("<60|40|blocked.bin|10>");
  ASSERT_TRUE(service->WaitIdle(5000));
  // The request is acknowledged before the listener fails, so the refusal follows as a second
  // message, the same one that a request with too few fields gets.
  EXPECT_EQ((std::vector<std::string>{"<60|1>", "<60|41|3|2>"}), session->Sent());
  EXPECT_NE(std::string::npos, LogText().find("Unable to start listener"));
  EXPECT_TRUE(Leftovers("").empty());
  ::close(holder);
}

TEST_F(FileTransfer, OnlyTheConsoleAddressMayConnect) {
  Console("<30|40|only.bin|3>");
  int stranger = ConnectAsConsole(port, "127.0.0.9");
  // The connect itself succeeds, because the kernel completes the handshake before the service can
  // look at the peer's address; the refusal shows in the log.
  ASSERT_GE(stranger, 0);
  // The result is ignored, since the service may already have closed this connection. Had these
  // bytes been accepted, the file would hold "bad" instead of "abc".
  SendAll(stranger, "bad", 3);
  int fd = ConnectAsConsole(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "abc", 3));
  EXPECT_EQ("<30|20|0>", session->WaitFor("<30|2"));
  ::close(fd);
  ::close(stranger);
  ASSERT_TRUE(service->WaitIdle(10000));
  EXPECT_EQ("abc", FileText(boot / "only.bin"));
  EXPECT_NE(std::string::npos, LogText().find("from 127.0.0.9 refused"));
}

TEST_F(FileTransfer, ADocumentGoesOutWithItsNulAndHoldsTheLockUntilItEnds) {
  MakeService({300, 3000, 3000});
  Console("<40|8>");
  // The announcement carries the id of the console message served just before, and a size that
  // counts the NUL: 26 characters and 1 make 27.
  session->SendDocument(MSG_SYSTEM_INFO_READY, "<zksystem>&amp;</zksystem>");
  EXPECT_EQ("<40|32|27>", session->WaitFor("<40|32|"));

  // A second document while the first waits for its console: the lock is not free in time.
  Console("<41|8>");
  session->SendDocument(MSG_VOLINFO_READY, "<v/>");
  EXPECT_EQ("<41|33|0>", session->WaitFor("<41|33|"));
  EXPECT_NE(std::string::npos, LogText().find("VolumeInfo: WAIT FAILURE"));

  int fd = ConnectAsConsole(port);
  ASSERT_GE(fd, 0);
  // The length is given explicitly because a string built from the literal alone would stop at the
  // NUL and have 26 characters.
  EXPECT_EQ(std::string("<zksystem>&amp;</zksystem>\0", 27), ReadAll(fd));
  ::close(fd);
  ASSERT_TRUE(service->WaitIdle(5000));

  // Once the transfer ended, the next document gets the lock.
  Console("<42|8>");
  session->SendDocument(MSG_VOLINFO_READY, "<v/>");
  EXPECT_EQ("<42|33|5>", session->WaitFor("<42|33|"));
}

TEST_F(FileTransfer, AConsoleThatNeverConnectsHearsTheAnnouncementTwice) {
  MakeService({1000, 200, 1000});
  // The storage monitor's cycle starts again when the console never connects.
  std::atomic<int> givenUp{0};
  // Set before the document is sent, so the hook is in place when the wait for the console begins.
  // The counter is atomic because the hook may run on a thread other than the test's.
  service->acceptGivenUp = [&givenUp] { ++givenUp; };
  Console("<50|8>");
  session->SendDocument(MSG_SYSTEM_INFO_READY, "<x/>");
  ASSERT_TRUE(service->WaitIdle(5000));
  int announced = 0;
  // Counts exact matches only; the 5 is the four characters of the document and its NUL.
  for (auto& s : session->Sent()) announced += s == "<50|32|5>";
  EXPECT_EQ(2, announced);
  EXPECT_EQ(1, givenUp.load());
  EXPECT_NE(std::string::npos, LogText().find("SendReceive: WAIT FAILURE waiting for Accept"));
  EXPECT_NE(std::string::npos, LogText().find("Leaving SendReceive .."));
}

TEST(TransferStatus, EachKindAndStatusHasItsLineAndLevel) {
  struct CASE {
    long kind, status;
    const char* line;
    int level;
  } cases[] = {
      {1, 0, "Invscan info updated.", LOG_INFORMATION},
      {1, 1, "Invscan info file not received properly.", LOG_WARNING},
      {2, 2, "Failed to receive volume info file in server.", LOG_ERROR},
      {3, 0, "File received properly.", LOG_INFORMATION},
      {3, 7, "Unknown status specified", LOG_WARNING},
      {4, 0, "Unknown file type specified", LOG_WARNING},
  };
  for (const auto& c : cases) {
    // Fresh for each pair, so a result left over from the previous pair cannot pass.
    std::string line;
    int level = 0;
    TransferStatusLine(c.kind, c.status, &line, &level);
    EXPECT_EQ(c.line, line) << c.kind << "/" << c.status;
    EXPECT_EQ(c.level, level) << c.kind << "/" << c.status;
  }
}

}  // namespace
