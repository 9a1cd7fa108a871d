// A client of a multicast session, for tests and benchmarks: finds the session by name (or takes
// its group), joins, reads the stream's size, waits for the start, requests the whole stream,
// stores it into a file, asks again for what it missed when the server announces what is still to
// come, reports its states and leaves. It can drop a share of the data packets on purpose, and
// play a slow computer that asks for the stream only a while after the start or says goodbye only a
// while after it reported done.
//
//   mcclient_test --iface ADDR (--session NAME | --group ADDR) --out FILE
//                 [--drop PERCENT] [--seed N] [--timeout SECONDS] [--ttl N] [--start-delay MS]
//                 [--leave-delay MS]
//
// Prints "JOINED <slot>", "SIZE <bytes>", "WAITING", "STARTED", then "DONE <bytes> <seconds> <MB/s>
// <requests> <closing seconds>" and exits 0 when the copy is complete; exits 1 on failure, and 2 with
// "session ended by the server" when the server says its session is over before the copy is whole.
// The closing seconds run from its done report to the answer to its leave, less the leave delay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "server/multicast/extent_list.h"
#include "server/multicast/mc_packet.h"
#include "tests/tools/group_socket.h"
#include "tests/tools/nak_extents.h"

namespace {

// Set once the output file was opened (and so truncated).
bool g_outputOpened = false;


constexpr int kTries = 8;
constexpr int kAnswerWaitMs = 1000;
constexpr int kSilenceMs = 1000;
constexpr int kBatch = 64;
constexpr useconds_t kNapUs = 500;
// A starting server answers searches only after its own search: ask often until it does, for as
// long as kSearchMs.
constexpr int kSearchRetryMs = 50;
constexpr int kSearchMs = 32000;

struct Options {
  std::string iface, session, group, out;
  double drop = 0;
  unsigned seed = 1;
  int timeout = 600;
  unsigned ttl = 0;
  int startDelayMs = 0;
  int leaveDelayMs = 0;
};

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class Client {
 public:
  explicit Client(const Options& o) : o_(o), rng_(o.seed) {}
  int Run();

 private:
  bool FindSession();
  void SendTo(const void* p, std::size_t n);
  // Sends a control packet and waits for its answer, handling whatever else arrives meanwhile.
  bool Ask(std::uint16_t type, std::uint64_t value, const void* payload, std::size_t length, std::uint16_t answer,
           std::uint64_t answerValue, std::vector<std::uint8_t>* reply = nullptr);
  // Handles one received packet; answers true when it is the awaited answer.
  bool Handle(const std::uint8_t* p, std::size_t n, std::uint16_t answer, std::uint64_t answerValue,
              std::vector<std::uint8_t>* reply);
  int Receive(int timeoutMs, std::uint16_t answer = 0, std::uint64_t answerValue = 0,
              std::vector<std::uint8_t>* reply = nullptr);
  bool GetValue(const char* name, std::vector<std::uint8_t>* value);
  void OnData(const MC_PACKET_HEADER* h);
  void OnAnnouncement(const MC_PACKET_HEADER* h);
  void RequestMissing();
  int Steps();

  Options o_;
  std::mt19937 rng_;
  in_addr iface_{}, group_{};
  int fd_ = -1;
  sockaddr_in to_{};
  std::uint32_t slot_ = MC_SLOT_NONE;
  MC_ADDRESS self_{};
  std::uint64_t size_ = 0, packets_ = 0;
  std::uint8_t* map_ = nullptr;
  ExtentList missing_;
  std::vector<EXTENT> mine_, cover_;
  bool receiving_ = false;
  bool started_ = false;
  bool ended_ = false;                  // the server said its session is over
  std::int64_t sessionId_ = -1;         // from the session's discovery answer (-1: group given)
  std::int64_t startValue_ = -1, lastStart_ = -1;
  long long requests_ = 0;
  int lastBatch_ = 0;  // datagrams the last read took
  Clock::time_point lastTraffic_ = Clock::now();
};

bool Client::FindSession() {
  if (!o_.group.empty()) return ::inet_aton(o_.group.c_str(), &group_) != 0;
  in_addr discovery{};
  ::inet_aton("224.47.0.1", &discovery);
  int fd = zktest::OpenGroupSocket(iface_, discovery, MC_DISCOVERY_PORT, true);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(MC_DISCOVERY_PORT);
  to.sin_addr = discovery;
  alignas(8) std::uint8_t query[sizeof(MC_DISCOVERY_PACKET)];
  McBuildDiscoveryQuery(query, self_);
  bool found = false;
  for (int attempt = 0; attempt < kSearchMs / kSearchRetryMs && !found; ++attempt) {
    ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto sent = Clock::now();
    while (!found && MsSince(sent) < kSearchRetryMs) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kSearchRetryMs - MsSince(sent))) <= 0) continue;
      alignas(8) std::uint8_t buffer[2048];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < static_cast<ssize_t>(sizeof(MC_DISCOVERY_PACKET))) continue;
      const auto* d = reinterpret_cast<const MC_DISCOVERY_PACKET*>(buffer);
      if (d->type != MC_DISCOVERY_ANSWER) continue;
      if (std::string(d->name, ::strnlen(d->name, sizeof d->name)) != o_.session) continue;
      group_.s_addr = htonl(d->address.address);
      sessionId_ = d->sessionId;
      found = true;
    }
  }
  ::close(fd);
  return found;
}

void Client::SendTo(const void* p, std::size_t n) {
  ::sendto(fd_, p, n, 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
}

void Client::OnData(const MC_PACKET_HEADER* h) {
  lastTraffic_ = Clock::now();
  if (!receiving_) return;
  const std::uint64_t n = h->value;
  if (n >= packets_) return;
  if (o_.drop > 0 && std::uniform_real_distribution<double>(0, 100)(rng_) < o_.drop) return;
  const std::uint64_t at = n * MC_DATA_PAYLOAD;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(MC_DATA_PAYLOAD, size_ - at));
  if (h->length != want) return;
  std::memcpy(map_ + at, McPayload(h), want);
  missing_.Remove(n, n);
}

void Client::OnAnnouncement(const MC_PACKET_HEADER* h) {
  lastTraffic_ = Clock::now();
  if (!receiving_ || missing_.Count() == 0) return;
  std::size_t count = 0;
  const MC_EXTENT* announced = McExtents(h, &count);
  // A full announcement says nothing about what lies past its end: only as many of our own
  // extents are considered.
  const std::int32_t consider = count == MC_MAX_EXTENTS ? static_cast<std::int32_t>(MC_MAX_EXTENTS) : 4096;
  // The buffers are kept from one announcement to the next: a client that misses much gets
  // thousands of announcements.
  if (mine_.size() < static_cast<std::size_t>(consider)) mine_.resize(static_cast<std::size_t>(consider));
  const std::int32_t n = missing_.CopyFront(mine_.data(), consider);
  EXTENT front[MC_MAX_EXTENTS];
  const auto m = static_cast<std::int32_t>(
      zktest::MissingNotAnnounced(mine_.data(), static_cast<std::size_t>(n), announced, count, front, MC_MAX_EXTENTS,
                                  &cover_));
  if (m == 0) return;
  alignas(8) std::uint8_t packet[MC_PACKET_BUFFER];
  auto* e = static_cast<MC_EXTENT*>(McPayload(reinterpret_cast<MC_PACKET_HEADER*>(packet)));
  for (std::int32_t i = 0; i < m; ++i) {
    e[i].first = front[i].first;
    e[i].last = front[i].last;
  }
  SendTo(packet, McFinishPacket(reinterpret_cast<MC_PACKET_HEADER*>(packet), MC_PKT_RETRANSMIT, slot_, h->slot,
                                static_cast<std::uint16_t>(m * sizeof(MC_EXTENT))));
  ++requests_;
}

void Client::RequestMissing() {
  EXTENT front[MC_MAX_EXTENTS];
  const std::int32_t m = missing_.CopyFront(front, MC_MAX_EXTENTS);
  if (m == 0) return;
  alignas(8) std::uint8_t packet[MC_PACKET_BUFFER];
  auto* h = reinterpret_cast<MC_PACKET_HEADER*>(packet);
  auto* e = static_cast<MC_EXTENT*>(McPayload(h));
  for (std::int32_t i = 0; i < m; ++i) {
    e[i].first = front[i].first;
    e[i].last = front[i].last;
  }
  SendTo(packet, McFinishPacket(h, MC_PKT_EXTENT_REQUEST, slot_, 0, static_cast<std::uint16_t>(m * sizeof(MC_EXTENT))));
  ++requests_;
  lastTraffic_ = Clock::now();
}

bool Client::Handle(const std::uint8_t* p, std::size_t n, std::uint16_t answer, std::uint64_t answerValue,
                    std::vector<std::uint8_t>* reply) {
  if (McCheckPacket(p, n) != MC_PACKET_OK) return false;
  const auto* h = reinterpret_cast<const MC_PACKET_HEADER*>(p);
  switch (static_cast<std::uint16_t>(h->type)) {
    case MC_PKT_DATA:
      OnData(h);
      return false;
    case MC_PKT_EXTENT_LIST:
      OnAnnouncement(h);
      return false;
    case MC_PKT_START_INSTANCE:
      lastStart_ = h->slot;
      if (startValue_ >= 0 && lastStart_ > startValue_) started_ = true;
      return false;
    case MC_PKT_SESSION_END:
      if (sessionId_ < 0 || h->value == static_cast<std::uint64_t>(sessionId_)) ended_ = true;
      return false;
    case MC_PKT_JOIN_ACK: {
      if (answer != MC_PKT_JOIN_ACK || h->length < 4) return false;
      const auto* a = static_cast<const MC_ADDRESS*>(McPayload(h));
      if (a->address != self_.address) return false;
      slot_ = h->slot;
      return true;
    }
    default:
      break;
  }
  if (h->type != answer || h->slot != slot_) return false;
  if (answer == MC_PKT_ACK && h->value != answerValue) return false;
  if (reply) {
    const auto* b = static_cast<const std::uint8_t*>(McPayload(h));
    reply->assign(b, b + h->length);
    reply->push_back(h->value != 0);
  }
  return true;
}

int Client::Receive(int timeoutMs, std::uint16_t answer, std::uint64_t answerValue, std::vector<std::uint8_t>* reply) {
  static std::uint8_t buffers[kBatch][MC_PACKET_BUFFER];
  static iovec iov[kBatch];
  static mmsghdr msgs[kBatch];
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return 0;
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {buffers[i], MC_PACKET_BUFFER};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
  lastBatch_ = got;
  int result = 0;
  for (int i = 0; i < got; ++i)
    if (Handle(buffers[i], msgs[i].msg_len, answer, answerValue, reply)) result = 1;
  return result;
}

bool Client::Ask(std::uint16_t type, std::uint64_t value, const void* payload, std::size_t length,
                 std::uint16_t answer, std::uint64_t answerValue, std::vector<std::uint8_t>* reply) {
  alignas(8) std::uint8_t packet[MC_PACKET_BUFFER];
  auto* h = reinterpret_cast<MC_PACKET_HEADER*>(packet);
  if (length) std::memcpy(McPayload(h), payload, length);
  const std::size_t n = McFinishPacket(h, type, slot_, value, static_cast<std::uint16_t>(length));
  for (int attempt = 0; attempt < kTries; ++attempt) {
    SendTo(packet, n);
    auto sent = Clock::now();
    while (MsSince(sent) < kAnswerWaitMs) {
      if (Receive(static_cast<int>(kAnswerWaitMs - MsSince(sent)), answer, answerValue, reply)) return true;
      if (ended_) return false;
    }
  }
  return false;
}

bool Client::GetValue(const char* name, std::vector<std::uint8_t>* value) {
  return Ask(MC_PKT_GET_VALUE, 512, name, std::strlen(name) + 1, MC_PKT_VALUE, 0, value);
}

int Client::Run() {
  const int result = Steps();
  if (result != 0 && ended_) {
    std::fprintf(stderr, "session ended by the server\n");
    return 2;
  }
  return result;
}

int Client::Steps() {
  if (::inet_aton(o_.iface.c_str(), &iface_) == 0) {
    std::fprintf(stderr, "bad interface address %s\n", o_.iface.c_str());
    return 1;
  }
  self_.address = ntohl(iface_.s_addr);
  if (!FindSession()) {
    std::fprintf(stderr, "session not found\n");
    return 1;
  }
  fd_ = zktest::OpenGroupSocket(iface_, group_, MC_DATA_PORT, true);
  if (fd_ < 0) {
    std::perror("session socket");
    return 1;
  }
  to_.sin_family = AF_INET;
  to_.sin_port = htons(MC_DATA_PORT);
  to_.sin_addr = group_;
  missing_.Init();

  slot_ = MC_SLOT_NONE;
  if (!Ask(MC_PKT_JOIN, o_.ttl, &self_, sizeof self_, MC_PKT_JOIN_ACK, 0) || slot_ == MC_SLOT_NONE) {
    std::fprintf(stderr, "join failed\n");
    return 1;
  }
  std::printf("JOINED %u\n", slot_);
  std::fflush(stdout);
  std::vector<std::uint8_t> v;
  if (!GetValue("filesize", &v) || v.size() < 2) {
    std::fprintf(stderr, "no filesize\n");
    return 1;
  }
  size_ = std::strtoull(reinterpret_cast<const char*>(v.data()), nullptr, 10);
  packets_ = (size_ + MC_DATA_PAYLOAD - 1) / MC_DATA_PAYLOAD;
  std::printf("SIZE %llu\n", static_cast<unsigned long long>(size_));
  std::fflush(stdout);

  int out = ::open(o_.out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  g_outputOpened = out >= 0;
  if (out < 0 || ::ftruncate(out, static_cast<off_t>(size_)) != 0) {
    std::perror(o_.out.c_str());
    return 1;
  }
  if (size_) {
    void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
    if (m == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    map_ = static_cast<std::uint8_t*>(m);
  }

  // The start: a "StartInstance" above the one seen now.
  startValue_ = 0;
  if (GetValue("StartInstance", &v) && v.size() == 5) startValue_ = zk::LoadLE32(v.data());
  if (lastStart_ > startValue_) started_ = true;
  if (!Ask(MC_PKT_CLIENT_WAITING, 0, nullptr, 0, MC_PKT_ACK, MC_PKT_CLIENT_WAITING)) {
    std::fprintf(stderr, "no answer to waiting\n");
    return 1;
  }
  std::printf("WAITING\n");
  std::fflush(stdout);
  const auto begun = Clock::now();
  auto polled = Clock::now();
  while (!started_) {
    if (ended_) return 1;
    if (MsSince(begun) > o_.timeout * 1000LL) {
      std::fprintf(stderr, "no start\n");
      return 1;
    }
    Receive(100);
    if (!started_ && MsSince(polled) > kAnswerWaitMs) {
      // A lost start broadcast: ask for the value again.
      polled = Clock::now();
      if (GetValue("StartInstance", &v) && v.size() == 5 && zk::LoadLE32(v.data()) > startValue_) started_ = true;
    }
  }
  std::printf("STARTED\n");
  std::fflush(stdout);
  // What arrives meanwhile waits in the socket buffer and is stored once the client begins.
  if (o_.startDelayMs > 0) ::usleep(static_cast<useconds_t>(o_.startDelayMs) * 1000);

  const auto t0 = Clock::now();
  if (packets_) missing_.Add(0, packets_ - 1);
  receiving_ = true;
  // Busy first, so that the server keeps announcing while this client still misses packets.
  alignas(8) std::uint8_t packet[MC_PACKET_BUFFER];
  auto* h = reinterpret_cast<MC_PACKET_HEADER*>(packet);
  SendTo(packet, McFinishPacket(h, MC_PKT_CLIENT_BUSY, slot_, 0, 0));
  if (packets_) {
    auto* e = static_cast<MC_EXTENT*>(McPayload(h));
    e[0].first = 0;
    e[0].last = packets_ - 1;
    SendTo(packet, McFinishPacket(h, MC_PKT_EXTENT_REQUEST, slot_, 0, sizeof(MC_EXTENT)));
    ++requests_;
  }
  lastTraffic_ = Clock::now();
  while (missing_.Count() > 0) {
    if (ended_) return 1;
    if (MsSince(t0) > o_.timeout * 1000LL) {
      std::fprintf(stderr, "time limit: %d extents still missing\n", missing_.Count());
      return 1;
    }
    Receive(100);
    if (missing_.Count() > 0 && MsSince(lastTraffic_) > kSilenceMs) RequestMissing();
    // The socket was drained: let the stream fill it a little rather than be woken by every
    // datagram (the receive buffer holds far more than a nap's worth).
    if (lastBatch_ > 0 && lastBatch_ < kBatch) ::usleep(kNapUs);
  }
  receiving_ = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (map_) {
    ::msync(map_, size_, MS_SYNC);
    ::munmap(map_, size_);
  }
  ::close(out);

  bool idle = Ask(MC_PKT_CLIENT_IDLE, 0, nullptr, 0, MC_PKT_ACK, MC_PKT_CLIENT_IDLE);
  const auto doneAt = Clock::now();
  bool done = Ask(MC_PKT_CLIENT_DONE, 0, nullptr, 0, MC_PKT_ACK, MC_PKT_CLIENT_DONE);
  if (o_.leaveDelayMs > 0) ::usleep(static_cast<useconds_t>(o_.leaveDelayMs) * 1000);
  bool left = Ask(MC_PKT_LEAVE, 0, nullptr, 0, MC_PKT_ACK, MC_PKT_LEAVE);
  const double closing = std::chrono::duration<double>(Clock::now() - doneAt).count() - o_.leaveDelayMs / 1000.0;
  if (!idle || !done || !left) std::fprintf(stderr, "a state report went unanswered\n");
  std::printf("DONE %llu %.3f %.1f %lld %.3f\n", static_cast<unsigned long long>(size_), seconds,
              seconds > 0 ? size_ / seconds / 1e6 : 0.0, requests_, closing);
  std::fflush(stdout);
  ::close(fd_);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--iface") o.iface = v;
    else if (k == "--session") o.session = v;
    else if (k == "--group") o.group = v;
    else if (k == "--out") o.out = v;
    else if (k == "--drop") o.drop = std::atof(v.c_str());
    else if (k == "--seed") o.seed = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (k == "--timeout") o.timeout = std::atoi(v.c_str());
    else if (k == "--ttl") o.ttl = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (k == "--start-delay") o.startDelayMs = std::atoi(v.c_str());
    else if (k == "--leave-delay") o.leaveDelayMs = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 1;
    }
  }
  if (o.iface.empty() || o.out.empty() || (o.session.empty() && o.group.empty())) {
    std::fprintf(stderr, "usage: mcclient_test --iface ADDR (--session NAME | --group ADDR) --out FILE "
                         "[--drop PERCENT] [--seed N] [--timeout SECONDS] [--ttl N] [--start-delay MS] "
                         "[--leave-delay MS]\n");
    return 1;
  }
  const int result = Client(o).Run();
  // A copy that did not arrive whole is not left behind to be taken for one.
  if (result != 0 && g_outputOpened) ::unlink(o.out.c_str());
  return result;
}
