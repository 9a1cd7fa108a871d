#include "server/multicast/mc_session.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/debug_log.h"
#include "server/multicast/mc_clock.h"

namespace {

constexpr int kLoopWaitMs = 25;
constexpr int kXmitWaitMs = 12;
constexpr std::uint32_t kDiscoveryWaitMs = 1000;
constexpr std::uint32_t kTickMs = 500;
constexpr std::uint32_t kAdaptMs = 4000;
constexpr std::uint32_t kSendBuffer = 4 << 20;
// Clients ask for lost packets again in a steady stream of NAKs while a transfer runs: the session
// socket gathers them, so that the session loop wakes once per millisecond at most for them
// instead of once per NAK. A packet asked for again goes out a millisecond later at most.
constexpr std::uint32_t kGatherUs = 1000;
// How long the sequence of a packet sent again is kept, to tell a NAK sent before the packet
// arrived: in passes (of 64 packets), and at most this many packets.
constexpr std::uint32_t kResentKeptPasses = 1 << 14;
constexpr std::size_t kResentKept = 1 << 20;
// How long a stopped session still answers the clients that reported done, for their leave: long
// enough for one lost answer to be asked for again (a client asks again after MC_CLIENT_RESEND_MS).
constexpr std::uint32_t kLeaveWaitMs = 2 * MC_CLIENT_RESEND_MS + 500;
// How long the first request of a transfer waits for the requests of the other clients that a
// start broadcast set going.
constexpr std::uint32_t kStartGraceMs = 1000;
// How many times the end of a session is sent.
constexpr int kSessionEndRepeats = 3;
// The largest answer a client can receive: it reads at most MC_RECEIVE_MAX bytes per datagram.
constexpr std::size_t kMaxValuePayload = MC_RECEIVE_MAX - MC_HEADER_SIZE;

// The reports a client sends on its way out, each answered: idle, done and leave.
bool IsClosingReport(std::uint16_t type) {
  return type == MC_PKT_CLIENT_IDLE || type == MC_PKT_CLIENT_DONE || type == MC_PKT_LEAVE;
}

std::atomic<std::uint32_t> g_throttleBurst{0};
std::atomic<std::uint32_t> g_throttleDelay{0};

bool SameNameIgnoringCase(std::string_view a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Thread priority on this system is a per-thread nice value.
int RaisePriority(const char* failure) {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  int old = ::getpriority(PRIO_PROCESS, tid);
  if (::setpriority(PRIO_PROCESS, tid, old - 2) != 0) DbgPrint(failure, errno);
  return old;
}

// The operator's TTL (-1: the default 10), kept within what an IPv4 header holds.
std::uint32_t BaseTtl(int ttl) {
  if (ttl == -1) return 10;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ttl, 1, static_cast<std::int64_t>(MC_MAX_TTL)));
}

// Processor time of the whole process so far, user and system, in seconds.
double ProcessCpuSeconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

void RestorePriority(int old) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), old) != 0)
    DbgPrint("Error setting main thread priority: %d\n", errno);
}

}  // namespace

void SetThrottlePair(std::uint32_t burst, std::uint32_t delay) {
  g_throttleBurst.store(burst);
  g_throttleDelay.store(delay);
}

void GetThrottlePair(std::uint32_t* burst, std::uint32_t* delay) {
  *burst = g_throttleBurst.load();
  *delay = g_throttleDelay.load();
}

std::string FormatSessionStats(const MC_SESSION_STATS& stats) {
  const double rate = stats.sendSeconds > 0 ? static_cast<double>(stats.dataBytes) / stats.sendSeconds / 1e6 : 0;
  const double resent =
      stats.dataPackets ? 100.0 * static_cast<double>(stats.resentPackets) / static_cast<double>(stats.dataPackets) : 0;
  const double gb = static_cast<double>(stats.dataBytes) / 1e9;
  std::uint64_t naks = 0;
  std::string failed;
  for (const auto& c : stats.clients) {
    naks += c.naks;
    if (ClientFailed(c)) failed += (failed.empty() ? "" : " ") + c.address;
  }
  char line[320];
  std::snprintf(line, sizeof line,
                "Session: %llu bytes in %llu data packets, %.3f s, %.1f MB/s, %.2f %% resent, %llu NAKs, "
                "sender CPU %.3f s (%.3f s per GB)",
                static_cast<unsigned long long>(stats.dataBytes), static_cast<unsigned long long>(stats.dataPackets),
                stats.sendSeconds, rate, resent, static_cast<unsigned long long>(naks), stats.cpuSeconds,
                gb > 0 ? stats.cpuSeconds / gb : 0.0);
  std::string text = line;
  if (!failed.empty()) text += "; clients that did not finish: " + failed;
  return text;
}

std::string FormatClientStats(const MC_CLIENT_STATS& client) {
  const char* end = "";
  switch (client.end) {
    case MC_CLIENT_END::LOST:
      end = ", lost before it finished";
      break;
    case MC_CLIENT_END::LEFT_EARLY:
      end = ", left before it finished";
      break;
    case MC_CLIENT_END::UNFINISHED:
      end = ", had not finished when the session ended";
      break;
    default:
      break;
  }
  char line[200];
  std::snprintf(line, sizeof line, "Client %s: %u requests, %u NAKs asking again for %llu packets%s",
                client.address.c_str(), client.requests, client.naks,
                static_cast<unsigned long long>(client.nakPackets), end);
  return line;
}

MC_ADDRESS ChooseSessionGroup(std::uint32_t clock, const std::vector<DISCOVERY_ANSWER>& answers) {
  MC_ADDRESS g = FirstSessionGroup();
  g.address = (g.address & 0xFFFF0000u) | (clock & 0xFF7Eu);
  auto advanceTwice = [&] { g = NextGroupAddress(NextGroupAddress(g)); };
  if ((g.address & 0xFFFF) == 0) advanceTwice();
  for (std::size_t i = 0; i < answers.size();) {
    if (SameAddress(answers[i].group, g)) {
      advanceTwice();
      i = 0;
    } else {
      ++i;
    }
  }
  return g;
}

MC_SESSION::MC_SESSION(_MCSERVER* server) : m_server(server) {}

MC_SESSION::~MC_SESSION() {
  CloseSessionSockets();
  if (m_xmitThread.joinable()) {
    m_runDoneEvent.Set();
    m_xmitThread.join();
  }
}

std::string MC_SESSION::LastError() const {
  std::lock_guard lock(m_errorLock);
  return m_error;
}

void MC_SESSION::Fail(const std::string& why) {
  {
    std::lock_guard lock(m_errorLock);
    if (m_error.empty()) m_error = why;
  }
  m_failed.store(true);
}

std::size_t MC_SESSION::DiscoveryAnswerCount() const {
  std::lock_guard lock(m_answerLock);
  return m_answers.size();
}

// ---------------------------------------------------------------------------------------------
// Start and end of a run

int MC_SESSION::Run(const char* sessionName, const char* const* spanFiles, MCSERVERUI* ui, int ttl) {
  {
    std::lock_guard lock(m_errorLock);
    m_error.clear();
  }
  m_failed.store(false);
  const char* name = sessionName ? sessionName : "";
  DbgPrint("SessionName: %s, Filename: %s\n", name, spanFiles && spanFiles[0] ? spanFiles[0] : "");
  std::string why;
  m_set = OpenSpanFileSet(spanFiles, &why);
  if (!m_set) {
    Fail(why);
    return 0;
  }
  m_ui = ui;
  if (ui) ui->SetTotalBytes(m_set->total);
  m_baseTtl = BaseTtl(ttl);

  std::srand(static_cast<unsigned>(std::time(nullptr)));
  m_sessionId = static_cast<std::uint32_t>(std::rand()) & 0x7FFF;
  m_name.assign(name, std::min(std::strlen(name), MC_SESSION_NAME_KEPT));
  m_xmitEvent.Reset();
  m_runDoneEvent.Reset();
  const int oldPriority = RaisePriority("Error setting main thread priority: %d\n");

  int result = 0;
  if (OpenSessionSockets(ui)) {
    ResetRunState();
    if (m_pending.Init() != ZK_OK || m_retransmit.Init() != ZK_OK) {
      Fail("out of memory");
    } else {
      m_xmitThread = std::thread([this] { ServerState(); });
      Loop();
      m_runDoneEvent.Set();
      m_xmitThread.join();
      AnnounceSessionEnd();
      for (const auto& slot : m_slots)
        if (slot.state == CLIENT_SLOT_ACTIVE) KeepClientStats(slot, MC_CLIENT_END::UNFINISHED);
      {
        std::lock_guard lock(m_xmitLock);
        m_stats.cpuSeconds = ProcessCpuSeconds() - m_cpuAtStart;
      }
      DbgPrint("%s\n", FormatSessionStats(Stats()).c_str());
      result = m_failed.load() ? 0 : 1;
    }
    CloseSessionSockets();
  } else {
    Fail("the session sockets could not be opened");
  }
  RestorePriority(oldPriority);
  m_pending.Close();
  m_retransmit.Close();
  CloseSpanFileSet(m_set);
  m_set = nullptr;
  m_ui = nullptr;
  return result;
}

void MC_SESSION::ResetRunState() {
  m_transferActive.store(false);
  m_startHeld = false;
  {
    std::lock_guard lock(m_xmitLock);
    m_xmitState = m_prevState = XMIT;
    m_packetsInPass = 0;
    m_heldCount = 0;
    m_sequence = 0;
    m_repeat = 0;
    m_repeatLimit = 3;
    m_stats = MC_SESSION_STATS{};
    m_everSent.assign(m_set ? StreamPacketCount(m_set->total) : 0, false);
    m_blockCount = m_set ? (StreamPacketCount(m_set->total) + MC_BLOCK_PACKETS - 1) / MC_BLOCK_PACKETS : 0;
    m_blockSent = std::make_unique<std::atomic<std::uint32_t>[]>(m_blockCount);
    m_firstData = m_lastData = {};
    m_cpuAtStart = ProcessCpuSeconds();
  }
  m_pacer.Reset(GetMillisecondClock());
  {
    std::lock_guard lock(m_resendLock);
    m_resentIn.clear();
    m_resentOrder.clear();
  }
  m_pending.Clear();
  m_retransmit.Clear();
  for (auto& s : m_slots) s = CLIENT_SLOT{};
  m_joined.store(0);
  m_processing.store(0);
  m_lastProgress = m_prevProgress = m_prevRate = 0;
  m_direction = 0;
  m_lastAdapt = GetMillisecondClock();
  m_lastServing = m_lastAdapt;
  m_startGiven.store(false);
  m_lastStartValue.store(-1);
  m_queues.Clear();
  m_queues.TakeBadChecksumCount();
}

void MC_SESSION::BeginDetached(SpanFileSet* set, MCSERVERUI* ui, int ttl,
                               std::function<void(const void*, std::size_t)> sink) {
  m_set = set;
  m_ui = ui;
  m_sink = std::move(sink);
  m_baseTtl = BaseTtl(ttl);
  m_currentTtl = 1;
  m_group = FirstSessionGroup();
  m_failed.store(false);
  ResetRunState();
  m_pending.Init();
  m_retransmit.Init();
}

void MC_SESSION::EndDetached() {
  m_sink = nullptr;
  m_set = nullptr;
  m_ui = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Sockets and discovery

void MC_SESSION::Search(MCSERVERUI* ui) {
  {
    std::lock_guard lock(m_answerLock);
    m_answers.clear();
  }
  void* instance = ui ? ui->GetAppInstance() : nullptr;
  MSockObj* s = nullptr;
  if (!OpenMulticastSocket(&s, MC_DISCOVERY_PORT, DiscoveryGroup(), nullptr, instance)) return;
  SetMulticastTtl(s, m_baseTtl);
  StartAsyncReceive(s, m_discoveryBuffer, sizeof m_discoveryBuffer,
                    [this](MSockObj*, ZKRESULT code, std::uint32_t bytes) { OnDiscoveryAnswer(code, bytes); });
  alignas(8) std::uint8_t query[sizeof(MC_DISCOVERY_PACKET)];
  McBuildDiscoveryQuery(query, GetLocalAddressRecord());
  SendPacket(s, query, sizeof query);
  McSleep(kDiscoveryWaitMs);
  CloseMulticastSocket(s);
}

void MC_SESSION::OnDiscoveryAnswer(ZKRESULT code, std::uint32_t bytes) {
  if (code != ZKSOCK_OK) {
    DbgPrint("ServerResponseHandler: Error received %d\n", code);
    return;
  }
  if (bytes < sizeof(MC_DISCOVERY_PACKET)) return;
  const auto* d = reinterpret_cast<const MC_DISCOVERY_PACKET*>(m_discoveryBuffer);
  if (d->type != MC_DISCOVERY_ANSWER) return;
  DISCOVERY_ANSWER a{d->address, std::string(d->name, ::strnlen(d->name, sizeof d->name))};
  std::lock_guard lock(m_answerLock);
  if (m_answers.size() >= MC_MAX_DISCOVERY_ANSWERS) return;
  for (const auto& held : m_answers)
    if (held.name == a.name) return;
  m_answers.push_back(std::move(a));
}

void MC_SESSION::OnDiscoveryQuery(ZKRESULT code, std::uint32_t bytes) {
  if (code != ZKSOCK_OK) {
    DbgPrint("ServerCheckBroadcast: Error received %d\n", code);
    return;
  }
  if (!McIsDiscoveryQuery(m_discoveryBuffer, bytes)) return;
  std::size_t n = McBuildDiscoveryAnswer(m_discoveryBuffer, m_group, m_name, m_sessionId);
  SendPacket(m_discoverySocket, m_discoveryBuffer, static_cast<std::uint32_t>(n));
}

bool MC_SESSION::OpenSessionSockets(MCSERVERUI* ui) {
  m_currentTtl = 1;
  Search(ui);
  std::vector<DISCOVERY_ANSWER> answers;
  {
    std::lock_guard lock(m_answerLock);
    answers = m_answers;
  }
  m_group = ChooseSessionGroup(GetMillisecondClock(), answers);
  const std::string text = AddressToText(m_group);
  if (ui) ui->SetGroupAddress(text.c_str());
  DbgPrint("Starting Server on MCast IP: %s\n", text);

  void* instance = ui ? ui->GetAppInstance() : nullptr;
  if (!OpenMulticastSocket(&m_discoverySocket, MC_DISCOVERY_PORT, DiscoveryGroup(), nullptr, instance) ||
      !OpenMulticastSocket(&m_sessionSocket, MC_DATA_PORT, m_group,
                           [this](MSockObj*, const void* d, std::uint32_t n, std::uint32_t source) {
                             // The datagrams of one notification wake the session loop once.
                             if (d) m_queues.RoutePacket(d, n, source, false);
                             else m_queues.Signal();
                           },
                           instance)) {
    CloseSessionSockets();
    return false;
  }
  SetMulticastLoopback(m_sessionSocket, false);
  SetReceiveGathering(m_sessionSocket, kGatherUs);
  const std::uint32_t sendBuffer = kSendBuffer;
  m_sessionSocket->SetSockOpt(ZKSOCK_LEVEL_SOCKET, ZKSOCK_OPT_SNDBUF, &sendBuffer, sizeof sendBuffer);
  if (StartAsyncReceive(m_discoverySocket, m_discoveryBuffer, sizeof m_discoveryBuffer,
                        [this](MSockObj*, ZKRESULT code, std::uint32_t bytes) { OnDiscoveryQuery(code, bytes); }) !=
      ZKSOCK_OK) {
    CloseSessionSockets();
    return false;
  }
  SetMulticastTtl(m_discoverySocket, m_baseTtl);
  SetMulticastTtl(m_sessionSocket, m_currentTtl);
  m_socketsOpen.store(true);
  return true;
}

void MC_SESSION::CloseSessionSockets() {
  m_socketsOpen.store(false);
  if (m_sessionSocket) CloseMulticastSocket(m_sessionSocket);
  if (m_discoverySocket) CloseMulticastSocket(m_discoverySocket);
  m_sessionSocket = m_discoverySocket = nullptr;
}

void MC_SESSION::Send(const void* packet, std::size_t length) {
  if (m_sink) m_sink(packet, length);
  else if (m_sessionSocket) SendPacket(m_sessionSocket, packet, static_cast<std::uint32_t>(length));
}

void MC_SESSION::SendBatch(const WSABUF* packets, std::uint32_t count) {
  if (count == 0) return;
  if (m_sink) {
    for (std::uint32_t i = 0; i < count; ++i) m_sink(packets[i].buf, packets[i].len);
  } else if (m_sessionSocket) {
    SendPackets(m_sessionSocket, packets, count);
  }
  m_lastData = std::chrono::steady_clock::now();
}

void MC_SESSION::FlushHeldPackets() {
  const std::uint32_t count = m_heldCount;
  m_heldCount = 0;
  SendBatch(m_held, count);
}

MC_SESSION_STATS MC_SESSION::Stats() {
  std::lock_guard lock(m_xmitLock);
  MC_SESSION_STATS s = m_stats;
  if (s.dataPackets) s.sendSeconds = std::chrono::duration<double>(m_lastData - m_firstData).count();
  return s;
}

void MC_SESSION::CountDataPacket(std::uint64_t packet, std::uint32_t length) {
  if (m_stats.dataPackets == 0) m_firstData = std::chrono::steady_clock::now();
  ++m_stats.dataPackets;
  m_stats.dataBytes += length;
  if (packet < m_everSent.size()) {
    if (m_everSent[packet]) {
      ++m_stats.resentPackets;
      NoteResent(packet);
    } else {
      m_everSent[packet] = true;
      m_blockSent[packet / MC_BLOCK_PACKETS].store(m_sequence + 1, std::memory_order_relaxed);
    }
  }
}

void MC_SESSION::NoteResent(std::uint64_t packet) {
  std::lock_guard lock(m_resendLock);
  m_resentIn[packet] = m_sequence;
  m_resentOrder.emplace_back(m_sequence, packet);
  // Kept for kResentKeptPasses passes, and no more than kResentKept packets.
  while (!m_resentOrder.empty() && (m_sequence - m_resentOrder.front().first > kResentKeptPasses ||
                                    m_resentOrder.size() > kResentKept)) {
    const auto [sequence, oldest] = m_resentOrder.front();
    m_resentOrder.pop_front();
    const auto at = m_resentIn.find(oldest);
    if (at != m_resentIn.end() && at->second == sequence) m_resentIn.erase(at);
  }
}

void MC_SESSION::BroadcastStartInstance(std::uint32_t value, int times) {
  if (!m_socketsOpen.load() && !m_sink) return;
  // A new value set by the window starts the waiting clients: each owes a request from now on.
  if (times > 1 && m_lastStartValue.exchange(value) != static_cast<std::int64_t>(value)) {
    ++m_startCount;
    m_startTime.store(GetMillisecondClock());
    m_startGiven.store(true);
  }
  alignas(8) std::uint8_t packet[MC_HEADER_SIZE];
  std::size_t n = McBuildStartInstance(packet, value);
  for (int i = 0; i < times; ++i) Send(packet, n);
}

void MC_SESSION::AnnounceSessionEnd() {
  // Clients still waiting for the start, or for data that will not come now, stop at once. Sent a
  // few times: a lost datagram would leave a client to its own time limit.
  alignas(8) std::uint8_t packet[MC_HEADER_SIZE];
  const std::size_t n = McBuildSessionEnd(packet, m_sessionId);
  for (int i = 0; i < kSessionEndRepeats; ++i) Send(packet, n);
}

// ---------------------------------------------------------------------------------------------
// The session loop

void MC_SESSION::Loop() {
  const std::uint32_t start = GetMillisecondClock();
  std::uint32_t lastTick = 0;
  McEvent* events[3] = {&m_queues.Event(MC_PACKET_QUEUES::DATA), &m_queues.Event(MC_PACKET_QUEUES::ANNOUNCE),
                        &m_queues.Event(MC_PACKET_QUEUES::CONTROL)};
  auto* entry = reinterpret_cast<MC_QUEUED_PACKET*>(m_loopBuffer);
  bool stopping = false;
  std::uint32_t stopAt = 0;
  for (;;) {
    const std::uint32_t now = GetMillisecondClock();
    const std::uint32_t t = now - start;
    if (m_transferActive.load()) {
      if (t - lastTick > kTickMs) {
        ReportProgress(ProgressValue());
        if (m_ui) m_ui->OnTick();
        lastTick = t;
        if (m_ui) m_ui->SetElapsedSeconds(t / 1000);
      }
      if (now - m_lastAdapt >= kAdaptMs) AdaptBurst(now);
    } else {
      if (m_lastProgress != 0) ReportProgress(0);
      if (m_ui) {
        m_ui->OnTick();
        m_ui->SetElapsedSeconds(t / 1000);
      }
    }

    const int which = McWaitAny(events, 3, kLoopWaitMs);
    UpdateRows();
    ExpireSilentClients();
    if (m_queues.TakeBadChecksumCount() != 0) DbgPrint("Checksum error!\n");
    auto drain = [&](int index) {
      const auto ring = static_cast<MC_PACKET_QUEUES::RING>(index);
      // The event is reset before the ring is drained, so that a packet queued meanwhile sets it again.
      events[index]->Reset();
      while (m_queues.Take(ring, entry)) {
        if (ring == MC_PACKET_QUEUES::CONTROL) HandleControlPacket(*entry);
      }
    };
    if (which >= 0) drain(which);
    // Control packets are served on every pass: a stream of data or announcements from another
    // host on the group must not keep the clients' joins and reports waiting.
    if (which != MC_PACKET_QUEUES::CONTROL && events[MC_PACKET_QUEUES::CONTROL]->IsSet())
      drain(MC_PACKET_QUEUES::CONTROL);
    // The transfer ends once no client receives and nothing is left to send: packets asked
    // again by a client whose request went missing (it never showed as receiving) still go out.
    if (m_transferActive.load() && m_processing.load() == 0 && m_pending.Count() == 0 &&
        m_retransmit.Count() == 0) {
      m_transferActive.store(false);
      m_startHeld = false;
      m_xmitEvent.Reset();
    }
    ReleaseHeldStart();
    if (m_joined.load() == 0) RemoveAllClients();
    if (m_server && m_server->StopRequested()) {
      // A client that reported done says goodbye next: its leave is answered before the sockets
      // close, so that it does not ask again and again into a session that is gone.
      if (!stopping) {
        stopping = true;
        stopAt = GetMillisecondClock();
      }
      if (!LeaveOwed() || GetMillisecondClock() - stopAt >= kLeaveWaitMs) break;
    }
    if (m_failed.load()) break;
  }
}

bool MC_SESSION::LeaveOwed() const {
  int left = m_joined.load();
  for (const auto& slot : m_slots) {
    if (left <= 0) break;
    if (slot.state != CLIENT_SLOT_ACTIVE) continue;
    --left;
    if (slot.rowState == CLIENT_ROW_DONE) return true;
  }
  return false;
}

void MC_SESSION::KeepClientStats(const CLIENT_SLOT& slot, MC_CLIENT_END unfinished) {
  MC_CLIENT_END end = slot.finished ? MC_CLIENT_END::FINISHED
                      : slot.requests > 0 || unfinished == MC_CLIENT_END::LOST ? unfinished
                                                                               : MC_CLIENT_END::NO_TRANSFER;
  MC_CLIENT_STATS c{AddressToText(slot.address), slot.requests, slot.naks, slot.nakPackets, end};
  std::lock_guard lock(m_xmitLock);
  m_stats.clients.push_back(std::move(c));
}

void MC_SESSION::ReportLost(const CLIENT_SLOT& slot) {
  const std::string address = AddressToText(slot.address);
  DbgPrint("Client %s lost before it finished\n", address);
  if (m_ui) m_ui->ClientLost(slot.rowKey, address.c_str());
}

void MC_SESSION::RemoveAllClients() {
  if (m_lastProgress != 0) ReportProgress(0);
  for (auto& s : m_slots) {
    if (s.state == CLIENT_SLOT_ACTIVE) {
      KeepClientStats(s, MC_CLIENT_END::UNFINISHED);
      s.rowState = CLIENT_ROW_DONE;
      if (s.rowKey >= 0 && m_ui) m_ui->RemoveClient(s.rowKey);
    }
    s.state = CLIENT_SLOT_FREE;
  }
  if (m_ui) m_ui->SetBytesSent(0);
  m_transferActive.store(false);
  m_startHeld = false;
  m_xmitEvent.Reset();
  {
    std::lock_guard lock(m_xmitLock);
    FlushHeldPackets();
    m_xmitState = XMIT;
    m_packetsInPass = 0;
  }
  m_pending.Clear();
}

void MC_SESSION::ExpireSilentClients() {
  const std::uint32_t now = GetMillisecondClock();
  // A client that receives owes nothing while the transmitter still has packets to send.
  if (m_pending.Count() > 0 || m_retransmit.Count() > 0) m_lastServing = now;
  const bool started = m_startGiven.load();
  const std::uint32_t startTime = m_startTime.load();
  int left = m_joined.load();
  for (auto& slot : m_slots) {
    if (left <= 0) break;
    if (slot.state != CLIENT_SLOT_ACTIVE) continue;
    --left;
    std::uint32_t silence = now - slot.heardTime;
    if (slot.rowState != CLIENT_ROW_PROCESSING) {
      // Waiting for the start (listed or not) or done: it owes a request only after a start that
      // came since it last spoke.
      if (!started || static_cast<std::int32_t>(startTime - slot.heardTime) <= 0) continue;
      silence = now - startTime;
    }
    // Receiving owes nothing until everything asked for went out. That holds also for a client
    // that says nothing after a start: its request may have been lost while it takes in the
    // stream that the others asked for, losing nothing and so asking nothing again.
    silence = std::min(silence, now - m_lastServing);
    if (silence > MC_CLIENT_SILENCE_MS) ExpireClient(slot, silence);
  }
}

void MC_SESSION::ExpireClient(CLIENT_SLOT& slot, std::uint32_t silence) {
  DbgPrint("Client %s silent for %u ms: its slot is freed\n", AddressToText(slot.address), silence);
  if (slot.busy && m_busy.load() > 0) --m_busy;
  // Silent after a start or while receiving, and not done: it took part and is lost.
  if (!slot.finished) ReportLost(slot);
  KeepClientStats(slot, MC_CLIENT_END::LOST);
  --m_joined;
  slot.listed = false;
  UpdateRow(slot, CLIENT_ROW_DONE);
  slot.state = CLIENT_SLOT_FREE;
}

std::uint64_t MC_SESSION::ProgressValue() {
  std::int32_t n = m_pending.Count();
  std::uint64_t first = 0, last = 0;
  if (n > 0 && m_pending.GetAt(n - 1, &first, &last)) return first * MC_DATA_PAYLOAD;
  for (const auto& s : m_slots)
    if (s.state == CLIENT_SLOT_ACTIVE && !s.fullRequest) return m_set ? m_set->total : 0;
  return 0;
}

void MC_SESSION::ReportProgress(std::uint64_t value) {
  if (value == m_lastProgress) return;
  m_lastProgress = value;
  if (m_ui) m_ui->SetBytesSent(value);
}

void MC_SESSION::AdaptBurst(std::uint32_t now) {
  const std::uint64_t p = ProgressValue();
  const std::uint64_t d = p - m_prevProgress;
  const std::uint64_t rate = d / 4 / 10000 * 10000;
  if (rate != 0) {
    int burst = m_burst.load();
    switch (m_direction) {
      case 0:
        ++burst;
        m_direction = 1;
        break;
      case 1:
        if (m_prevRate < rate) {
          ++burst;
        } else {
          --burst;
          m_direction = -1;
          if (burst < 1) {
            burst = 1;
            m_direction = 0;
          }
        }
        break;
      default:
        if (m_prevRate < rate) {
          --burst;
          if (burst < 1) {
            burst = 1;
            m_direction = 0;
          }
        } else {
          ++burst;
          m_direction = 1;
        }
        break;
    }
    m_burst.store(burst);
  }
  m_prevRate = rate;
  m_prevProgress = p;
  m_lastAdapt = now;
}

void MC_SESSION::UpdateRow(CLIENT_SLOT& slot, int state) {
  if (slot.rowKey < 0 && slot.listed && m_ui) {
    slot.rowKey = m_ui->AddClient(AddressToText(slot.address).c_str());
    m_ui->SetClientState(slot.rowKey, state);
  }
  if (slot.rowKey >= 0 && !slot.listed) {
    if (m_ui) m_ui->RemoveClient(slot.rowKey);
    slot.rowKey = -1;
  }
  if (state == slot.rowState) return;
  if (state == CLIENT_ROW_PROCESSING) ++m_processing;
  if (slot.rowState == CLIENT_ROW_PROCESSING) --m_processing;
  slot.rowState = state;
  if (slot.rowKey >= 0 && m_ui) m_ui->SetClientState(slot.rowKey, state);
}

void MC_SESSION::UpdateRows() {
  int left = m_joined.load();
  for (auto& s : m_slots) {
    if (left <= 0) break;
    if (s.state != CLIENT_SLOT_ACTIVE) continue;
    --left;
    UpdateRow(s, s.rowState);
  }
}

// ---------------------------------------------------------------------------------------------
// Control packets

void MC_SESSION::SendFromLoop(MC_PACKET_HEADER* packet, std::size_t length) { Send(packet, length); }

void MC_SESSION::HandleControlPacket(MC_QUEUED_PACKET& packet) {
  switch (McCheckPacket(packet.datagram, packet.length)) {
    case MC_PACKET_OK:
      break;
    case MC_PACKET_BAD_CHECKSUM:
      DbgPrint("Checksum error!\n");
      return;
    default:
      return;
  }
  auto* h = reinterpret_cast<MC_PACKET_HEADER*>(packet.datagram);
  const std::uint16_t type = h->type;
  if (type == MC_PKT_JOIN) {
    OnJoin(h, packet.source);
    return;
  }
  if (!McIsClientControlType(type)) return;  // the server's own kinds, sent by someone else on the group
  // A client speaks only for the slot it joined, and only from the address it joined from.
  const std::uint32_t slot = h->slot;
  if (slot < MC_CLIENT_SLOTS && m_slots[slot].state != CLIENT_SLOT_ACTIVE && m_slots[slot].source == packet.source &&
      IsClosingReport(type)) {
    // The last holder of a freed slot repeats a report whose answer it missed (its leave, or a
    // report after its slot was given up): it is answered, and nothing changes, so that it can go.
    SendFromLoop(h, McMakeAck(h));
    return;
  }
  if (slot >= MC_CLIENT_SLOTS || m_slots[slot].state != CLIENT_SLOT_ACTIVE || m_slots[slot].source != packet.source) {
    DbgPrint("Control packet %u for slot %u from %s dropped\n", type, slot, AddressToDotted(packet.source));
    return;
  }
  const int s = static_cast<int>(slot);
  m_slots[s].heardTime = GetMillisecondClock();
  switch (type) {
    case MC_PKT_GET_VALUE:
      OnGetValue(h, s);
      break;
    case MC_PKT_EXTENT_REQUEST:
      OnExtentRequest(h, s);
      break;
    case MC_PKT_RETRANSMIT:
      OnRetransmit(h, s);
      break;
    default:
      OnStateReport(h, s);
      break;
  }
}

void MC_SESSION::OnJoin(MC_PACKET_HEADER* h, std::uint32_t source) {
  MC_ADDRESS address{};
  std::memcpy(&address, McPayload(h), std::min<std::size_t>(h->length, sizeof address));
  // A client joins for itself: the address it names is the one it sends from. Anything else
  // could take a slot in another computer's name or fill the table from one host. No answer goes
  // out, since an answer naming that address would reach the computer named.
  if (htonl(address.address) != source) {
    DbgPrint("Join for %s from %s dropped\n", AddressToText(address), AddressToDotted(source));
    return;
  }
  const std::uint64_t ttl = h->value;
  if (ttl > MC_MAX_TTL) {
    DbgPrint("Join from %s asking TTL %Lu refused\n", AddressToDotted(source), ttl);
    SendFromLoop(h, McMakeReply(h, MC_PKT_JOIN_ACK, MC_SLOT_NONE, h->value, h->length));
    return;
  }
  const std::uint32_t now = GetMillisecondClock();
  int found = -1;
  for (int i = 0; i < MC_CLIENT_SLOTS; ++i)
    if (m_slots[i].state == CLIENT_SLOT_ACTIVE && SameAddress(m_slots[i].address, address)) found = i;
  if (found < 0) {
    for (int i = 0; i < MC_CLIENT_SLOTS; ++i) {
      if (m_slots[i].state != CLIENT_SLOT_ACTIVE) {
        found = i;
        CLIENT_SLOT& c = m_slots[i];
        c = CLIENT_SLOT{};
        c.state = CLIENT_SLOT_ACTIVE;
        c.address = address;
        c.source = source;
        c.joinTime = now;
        ++m_joined;
        UpdateRow(c, CLIENT_ROW_WAITING);
        break;
      }
    }
  }
  if (found >= 0) m_slots[found].heardTime = now;
  // 0 asks for the operator's TTL; a larger need raises the TTL, never above the operator's.
  if (ttl == 0) m_currentTtl = m_baseTtl;
  else if (ttl > m_currentTtl.load())
    m_currentTtl = static_cast<std::uint32_t>(std::min<std::uint64_t>(ttl, m_baseTtl));
  if (m_sessionSocket) SetMulticastTtl(m_sessionSocket, m_currentTtl.load());
  const std::uint32_t slot = found < 0 ? MC_SLOT_NONE : static_cast<std::uint32_t>(found);
  SendFromLoop(h, McMakeReply(h, MC_PKT_JOIN_ACK, slot, h->value, h->length));
}

void MC_SESSION::OnGetValue(MC_PACKET_HEADER* h, int) {
  const std::string name(McValueName(h));
  const std::uint64_t clientSize = h->value;
  std::uint64_t value = h->value;
  std::string text;
  bool builtIn = true;
  if (SameNameIgnoringCase(name, "packetsize")) {
    text = "64";
  } else if (SameNameIgnoringCase(name, "filesize")) {
    text = std::to_string(m_set ? m_set->total : 0);
  } else if (SameNameIgnoringCase(name, "filename")) {
    text = "";
  } else if (SameNameIgnoringCase(name, "mcastip")) {
    text = AddressToText(m_group);
  } else {
    builtIn = false;
  }
  auto* payload = static_cast<std::uint8_t*>(McPayload(h));
  std::size_t length = 0;
  if (builtIn) {
    length = text.size() + 1;
    std::memcpy(payload, text.c_str(), length);
  } else {
    // The answer never grows past what the client said it can hold nor past one datagram.
    const std::size_t room = clientSize < kMaxValuePayload ? static_cast<std::size_t>(clientSize) : kMaxValuePayload;
    std::size_t stored = 0;
    if (m_server && m_server->LookupValue(name.c_str(), payload, room, &stored)) {
      value = 1;
      length = stored;
    } else if (!m_server) {
      value = 1;
    } else {
      value = 0;
      length = 0;
    }
  }
  const std::size_t n = McMakeReply(h, MC_PKT_VALUE, h->slot, value, static_cast<std::uint16_t>(length));
  SendFromLoop(h, n);
  if (SameNameIgnoringCase(name, "StartInstance") && length >= 4) BroadcastStartInstance(zk::LoadLE32(payload), 1);
}

std::uint64_t MC_SESSION::AddClientExtents(const MC_PACKET_HEADER* h, ExtentList& to) {
  std::size_t count = 0;
  const MC_EXTENT* e = McExtents(h, &count);
  const std::uint64_t packets = m_set ? StreamPacketCount(m_set->total) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t first = e[i].first;
    std::uint64_t last = e[i].last;
    // Only packets of the stream, and no reversed ranges.
    if (first == MC_EXTENT_EMPTY || first > last || first >= packets) continue;
    if (last >= packets) last = packets - 1;
    to.Add(first, last);
  }
  return count ? static_cast<std::uint64_t>(e[0].first) : MC_EXTENT_EMPTY;
}

void MC_SESSION::StartTransfer() {
  if (m_transferActive.load()) return;
  m_transferActive.store(true);
  m_burst.store(m_joined.load() <= 2 ? 5 : 2);
  // The clients a start broadcast set going ask for the stream one after the other, as each gets
  // to it. The transmitter waits for their requests (a short while at most): a packet sent before
  // a client's request would go out again for that client.
  m_startHeld = true;
  m_startHeldSince = GetMillisecondClock();
  ReleaseHeldStart();
}

bool MC_SESSION::StartRequestOwed() const {
  const std::uint32_t start = m_startCount.load();
  int left = m_joined.load();
  for (const auto& slot : m_slots) {
    if (left <= 0) break;
    if (slot.state != CLIENT_SLOT_ACTIVE) continue;
    --left;
    // Listed as waiting, and a start came since it last said so or asked for anything.
    if (slot.listed && slot.startSeen != start) return true;
  }
  return false;
}

void MC_SESSION::ReleaseHeldStart() {
  if (!m_startHeld || !m_transferActive.load()) return;
  if (GetMillisecondClock() - m_startHeldSince < kStartGraceMs && StartRequestOwed()) return;
  m_startHeld = false;
  m_xmitEvent.Set();
}

void MC_SESSION::OnExtentRequest(MC_PACKET_HEADER* h, int slot) {
  std::size_t count = 0;
  McExtents(h, &count);
  const std::uint64_t first = AddClientExtents(h, m_pending);
  if (count) m_slots[slot].fullRequest = first == 0;
  m_slots[slot].startSeen = m_startCount.load();
  ++m_slots[slot].requests;
  m_cache.Empty();
  UpdateRow(m_slots[slot], CLIENT_ROW_PROCESSING);
  StartTransfer();
}

void MC_SESSION::OnRetransmit(MC_PACKET_HEADER* h, int slot) {
  ++m_slots[slot].naks;
  std::size_t count = 0;
  const MC_EXTENT* e = McExtents(h, &count);
  const std::uint64_t streamPackets = m_set ? StreamPacketCount(m_set->total) : 0;
  const auto answered = static_cast<std::uint32_t>(static_cast<std::uint64_t>(h->value));
  // Only what the client lost for good is asked again. A NAK also names packets still pending
  // (an announcement lists only the first 64 extents of what is wanted, so a client answers a full
  // one with the rest of what it misses), and packets that went out after the announcement it
  // answers (a client behind the stream answers announcements that were sent before it saw the
  // packets); asking for those again would send them twice.
  m_nakLost.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t first = e[i].first;
    std::uint64_t last = e[i].last;
    if (first == MC_EXTENT_EMPTY || first > last || first >= streamPackets) continue;
    if (last >= streamPackets) last = streamPackets - 1;
    m_slots[slot].nakPackets += last - first + 1;
    m_nakGaps.clear();
    m_pending.AppendUncovered(first, last, m_nakGaps);
    for (const EXTENT& gap : m_nakGaps) CollectLost(gap.first, gap.last, answered);
  }
  for (const SEND_PACER::LOSS& lost : m_nakLost) m_retransmit.Add(lost.first, lost.last);
  m_pacer.OnLoss(m_nakLost.data(), m_nakLost.size(), m_sequence.load(), GetMillisecondClock());
  StartTransfer();
}

void MC_SESSION::CollectLost(std::uint64_t first, std::uint64_t last, std::uint32_t answered) {
  // Sent in the pass `pass` (1 + pass in `mark`, 0: never): on its way when that pass came at or
  // after the announcement answered.
  auto onItsWay = [answered](std::uint32_t mark) {
    return mark != 0 && static_cast<std::int32_t>((mark - 1) - answered) >= 0;
  };
  auto keep = [this](std::uint64_t a, std::uint64_t b, std::uint32_t pass) {
    if (!m_nakLost.empty() && m_nakLost.back().last + 1 == a && m_nakLost.back().sentIn == pass)
      m_nakLost.back().last = b;
    else
      m_nakLost.push_back(SEND_PACER::LOSS{a, b, pass});
  };
  // Packets never sent again keep the pass of their block's first sends; a block's packets first
  // go out within a pass or two.
  auto keepFirstSends = [&](std::uint64_t a, std::uint64_t b) {
    for (std::uint64_t p = a; p <= b;) {
      const std::uint64_t block = p / MC_BLOCK_PACKETS;
      const std::uint64_t upTo = std::min(b, block * MC_BLOCK_PACKETS + MC_BLOCK_PACKETS - 1);
      const std::uint32_t mark = block < m_blockCount ? m_blockSent[block].load(std::memory_order_relaxed) : 0;
      if (!onItsWay(mark)) keep(p, upTo, mark == 0 ? 0 : mark - 1);
      p = upTo + 1;
    }
  };
  std::lock_guard lock(m_resendLock);
  std::uint64_t from = first;
  for (auto r = m_resentIn.lower_bound(first); r != m_resentIn.end() && r->first <= last; ++r) {
    if (r->first > from) keepFirstSends(from, r->first - 1);
    if (!onItsWay(r->second + 1)) keep(r->first, r->first, r->second);
    from = r->first + 1;
  }
  if (from <= last) keepFirstSends(from, last);
}

void MC_SESSION::OnStateReport(MC_PACKET_HEADER* h, int index) {
  CLIENT_SLOT& slot = m_slots[index];
  const std::uint16_t type = h->type;
  auto lowerBusy = [&] {
    if (m_busy.load() > 0) --m_busy;
  };
  switch (type) {
    case MC_PKT_LEAVE:
      SendFromLoop(h, McMakeAck(h));
      if (!slot.finished && slot.requests > 0) ReportLost(slot);
      KeepClientStats(slot, MC_CLIENT_END::LEFT_EARLY);
      --m_joined;
      // The row update sees the change to done, so a client that leaves while processing no longer
      // counts as processing.
      slot.listed = false;
      UpdateRow(slot, CLIENT_ROW_DONE);
      slot.state = CLIENT_SLOT_FREE;
      break;
    case MC_PKT_CLIENT_BUSY:
      slot.busy = true;
      if (slot.rowState != CLIENT_ROW_PROCESSING) {
        ++m_busy;
        UpdateRow(slot, CLIENT_ROW_PROCESSING);
      }
      break;
    case MC_PKT_CLIENT_IDLE:
      SendFromLoop(h, McMakeAck(h));
      slot.busy = false;
      if (slot.fullRequest && slot.rowState != CLIENT_ROW_WAITING) {
        lowerBusy();
        UpdateRow(slot, CLIENT_ROW_WAITING);
      } else if (!slot.fullRequest && slot.rowState != CLIENT_ROW_DONE) {
        lowerBusy();
        slot.finished = true;
        UpdateRow(slot, CLIENT_ROW_DONE);
      }
      break;
    case MC_PKT_CLIENT_DONE:
      SendFromLoop(h, McMakeAck(h));
      slot.finished = true;
      slot.listed = false;
      UpdateRow(slot, CLIENT_ROW_DONE);
      break;
    case MC_PKT_CLIENT_WAITING:
      SendFromLoop(h, McMakeAck(h));
      slot.listed = true;
      slot.startSeen = m_startCount.load();
      UpdateRow(slot, CLIENT_ROW_WAITING);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// The transmitter

int MC_SESSION::ServerState() {
  if (m_work.Init() != ZK_OK) return ERR_OUT_OF_MEMORY;
  {
    std::lock_guard lock(m_xmitLock);
    m_sequence = 0;
    m_repeat = 0;
    m_repeatLimit = 3;
  }
  const int oldPriority = RaisePriority("Error setting Xmit thread priority: %d\n");
  McEvent* startEvents[2] = {&m_runDoneEvent, &m_xmitEvent};
  McEvent* stepEvents[3] = {&m_runDoneEvent, &m_pending.Event(), &m_retransmit.Event()};
  int result = 0;
  // Packets held for a pass go out before the thread waits for anything.
  auto wait = [this](McEvent* const* events, int count, int timeoutMs) {
    int which = McWaitAny(events, count, 0);
    if (which < 0) {
      {
        std::lock_guard lock(m_xmitLock);
        FlushHeldPackets();
      }
      which = McWaitAny(events, count, timeoutMs);
    }
    return which;
  };
  for (;;) {
    if (wait(startEvents, 2, -1) == 0) break;
    // With nothing pending the steps of the announcement cycle are spaced by the wait; packets
    // asked for again while clients are busy end the wait, so that they go out with the next
    // announcement instead of after a whole cycle of waits (the tail of a transfer with losses).
    if (wait(stepEvents, m_busy.load() != 0 ? 3 : 2, kXmitWaitMs) == 0) {
      DbgPrint("Server thread terminating normally\n");
      break;
    }
    TransmitStep();
  }
  {
    std::lock_guard lock(m_xmitLock);
    FlushHeldPackets();
  }
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), oldPriority);
  return result;
}

void MC_SESSION::TransmitStep() {
  std::lock_guard lock(m_xmitLock);
  switch (m_xmitState) {
    case XMIT:
      m_prevState = XMIT;
      SendDataPackets();
      break;
    case XTNTLIST:
      SendAnnouncement();
      break;
    case READAHEAD:
      m_cache.ReadAheadBlock(m_set);
      ++m_repeat;
      if (m_repeat >= m_repeatLimit) {
        m_xmitState = XMIT;
        m_repeat = 0;
        m_repeatLimit = 3;
      } else {
        m_xmitState = XTNTLIST;
      }
      m_prevState = READAHEAD;
      break;
    default:
      m_xmitState = XMIT;
      break;
  }
}

void MC_SESSION::SendDataPackets() {
  auto startAnnouncing = [this] {
    m_xmitState = XTNTLIST;
    ++m_sequence;
    m_packetsInPass = 0;
    m_repeat = 0;
    m_repeatLimit = 3;
  };
  std::uint64_t first = 0, last = 0;
  if (m_pending.Count() > 0 && m_pending.GetAt(0, &first, &last)) {
    if (m_packetsInPass >= MC_BLOCK_PACKETS) {
      startAnnouncing();
      return;
    }
    // A step takes up to a burst of packets from the front of the pending list, as ever; the steps
    // of one pass only hold their packets, which go to the network together (one system call for
    // a whole pass and its announcement), or earlier before a throttle pause and when nothing more
    // is pending. The order of the packets on the wire is that of the steps.
    const auto burst = static_cast<std::uint32_t>(std::max(1, m_burst.load()));
    std::uint32_t sent = 0;
    std::uint64_t stepBytes = 0;
    for (std::uint64_t n = first; sent < burst && m_packetsInPass + sent < MC_BLOCK_PACKETS && n <= last; ++n) {
      auto* h = reinterpret_cast<MC_PACKET_HEADER*>(m_batch[m_heldCount]);
      std::uint32_t length = 0;
      if (!m_cache.ReadPacketPayload(m_set, n, McPayload(h), &length)) {
        FlushHeldPackets();
        Fail("the span files could not be read at stream offset " + std::to_string(n * MC_DATA_PAYLOAD));
        DbgPrint("Span files unreadable at packet %Lu; the run stops\n", n);
        m_xmitEvent.Reset();
        return;
      }
      m_held[m_heldCount].buf = reinterpret_cast<char*>(h);
      m_held[m_heldCount].len = static_cast<std::uint32_t>(McBuildData(h, n, McPayload(h), length));
      stepBytes += m_held[m_heldCount].len;
      ++m_heldCount;
      CountDataPacket(n, length);
      ++sent;
      if (const std::uint32_t pause = ThrottlePauseDue()) {
        FlushHeldPackets();
        McSleep(pause);
      }
    }
    if (sent) m_pending.Remove(first, first + sent - 1);
    m_packetsInPass += sent;
    // The pace the clients' NAKs set.
    if (const std::uint32_t pause = m_pacer.Sent(stepBytes, GetMillisecondClock())) {
      FlushHeldPackets();
      McSleep(pause);
    }
    if (m_pending.Count() == 0) FlushHeldPackets();
  }
  if (m_pending.Count() == 0 && m_busy.load() != 0) startAnnouncing();
}

void MC_SESSION::SendAnnouncement() {
  if (m_prevState == XMIT) m_retransmit.MoveInto(m_pending);
  m_work.Assign(m_pending);
  m_work.AddAll(m_retransmit);
  EXTENT front[MC_MAX_EXTENTS];
  const std::int32_t n = m_work.CopyFront(front, MC_MAX_EXTENTS);
  MC_EXTENT wire[MC_MAX_EXTENTS];
  for (std::int32_t i = 0; i < n; ++i) {
    wire[i].first = front[i].first;
    wire[i].last = front[i].last;
  }
  const std::size_t length = McBuildExtentList(m_xmitBuffer, m_sequence, m_repeat, wire, static_cast<std::size_t>(n));
  if (m_heldCount > 0) {
    // The first announcement follows the pass's packets in the same call.
    m_held[m_heldCount].buf = reinterpret_cast<char*>(m_xmitBuffer);
    m_held[m_heldCount].len = static_cast<std::uint32_t>(length);
    ++m_heldCount;
    FlushHeldPackets();
  } else {
    Send(m_xmitBuffer, length);
  }
  m_prevState = XTNTLIST;
  m_xmitState = READAHEAD;
}

std::uint32_t MC_SESSION::ThrottlePauseDue() {
  std::uint32_t burst = 0, delay = 0;
  GetThrottlePair(&burst, &delay);
  if (burst == 0) return 0;
  if (m_throttleCountdown == 0) m_throttleCountdown = burst;
  if (--m_throttleCountdown == 0) return delay * 10;
  return 0;
}
