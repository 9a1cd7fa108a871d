// One run of the multicast server: discovery and the choice of a free group, the client table,
// the session loop on the caller's thread and the transmitter on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/multicast/extent_list.h"
#include "server/multicast/mc_address.h"
#include "server/multicast/mc_event.h"
#include "server/multicast/mc_server.h"
#include "server/multicast/msockobj.h"
#include "server/multicast/packet_queues.h"
#include "server/multicast/send_pacer.h"
#include "server/multicast/span_file_set.h"

inline constexpr int MC_CLIENT_SLOTS = 1000;
inline constexpr int CLIENT_SLOT_FREE = 2;
inline constexpr int CLIENT_SLOT_ACTIVE = 3;
inline constexpr std::size_t MC_MAX_DISCOVERY_ANSWERS = 20;
inline constexpr std::size_t MC_SESSION_NAME_KEPT = 79;
// A client asks at most MC_CLIENT_TRIES times, MC_CLIENT_RESEND_MS apart, before it gives up. A
// client that owes the server a packet and stays silent for two such rounds is gone: its slot is
// freed. Silence counts only while the client owes something (see ExpireSilentClients).
inline constexpr std::uint32_t MC_CLIENT_TRIES = 8;
inline constexpr std::uint32_t MC_CLIENT_RESEND_MS = 1000;
inline constexpr std::uint32_t MC_CLIENT_SILENCE_MS = 2 * MC_CLIENT_TRIES * MC_CLIENT_RESEND_MS;

// Transmit states.
inline constexpr int XMIT = 1;
inline constexpr int XTNTLIST = 3;
inline constexpr int READAHEAD = 5;

struct CLIENT_SLOT {
  int state = CLIENT_SLOT_FREE;
  bool busy = false;
  MC_ADDRESS address{};
  std::int32_t rowKey = -1;
  int rowState = 0;
  bool fullRequest = false;
  bool listed = false;
  std::uint32_t joinTime = 0;
  std::uint32_t heardTime = 0;  // the last packet accepted from the client
  std::uint32_t source = 0;  // where the join came from (network order); later packets must too
  std::uint32_t startSeen = 0;  // the start broadcast in effect when it last reported waiting or asked
  // What the client asked for since it joined: requests, and packets asked for again (NAKs).
  std::uint32_t requests = 0;
  std::uint32_t naks = 0;
  std::uint64_t nakPackets = 0;
  bool finished = false;  // it reported done
};

// What the transmitter did in the last run: the data packets it handed to the network, how many
// of them carried a packet it had sent before, their payload bytes, the time from the first data
// packet to the last, and the processor time the process spent during the run.
// Per client: the requests and the packets asked for again (NAKs) between its join and its
// leave (or the end of the run), and how its part ended.
enum class MC_CLIENT_END {
  FINISHED,     // it reported done
  LOST,         // it took part and fell silent before it finished
  LEFT_EARLY,   // it took part and said goodbye before it finished
  UNFINISHED,   // it took part and was still receiving when the run ended
  NO_TRANSFER,  // it never asked for anything
};
struct MC_CLIENT_STATS {
  std::string address;
  std::uint32_t requests = 0;
  std::uint32_t naks = 0;
  std::uint64_t nakPackets = 0;
  MC_CLIENT_END end = MC_CLIENT_END::NO_TRANSFER;
};
// Whether the client took part in the transfer and did not get the whole of it.
inline bool ClientFailed(const MC_CLIENT_STATS& c) {
  return c.end == MC_CLIENT_END::LOST || c.end == MC_CLIENT_END::LEFT_EARLY || c.end == MC_CLIENT_END::UNFINISHED;
}
struct MC_SESSION_STATS {
  std::uint64_t dataPackets = 0;
  std::uint64_t resentPackets = 0;
  std::uint64_t dataBytes = 0;
  double sendSeconds = 0;
  double cpuSeconds = 0;
  std::vector<MC_CLIENT_STATS> clients;  // in the order they left
};
// One line for the operator: rate (MB = 10^6 bytes), resent share, NAKs and processor time, and
// the clients that failed, by address.
std::string FormatSessionStats(const MC_SESSION_STATS& stats);
// One line per client: its address, requests and NAKs, and how it ended when that was no finish.
std::string FormatClientStats(const MC_CLIENT_STATS& client);

struct DISCOVERY_ANSWER {
  MC_ADDRESS group;
  std::string name;
};

// The group a starting server takes: 224.47.x.y from the clock, moved on past every group that a
// running server announced.
MC_ADDRESS ChooseSessionGroup(std::uint32_t clock, const std::vector<DISCOVERY_ANSWER>& answers);

class MC_SESSION {
 public:
  explicit MC_SESSION(_MCSERVER* server);
  ~MC_SESSION();
  MC_SESSION(const MC_SESSION&) = delete;
  MC_SESSION& operator=(const MC_SESSION&) = delete;
  bool IsAllocated() const { return m_queues.IsAllocated() && m_cache.IsAllocated(); }

  int Run(const char* sessionName, const char* const* spanFiles, MCSERVERUI* ui, int ttl);
  // The "StartInstance" broadcast, four times, while the session sockets are open.
  void BroadcastStartInstance(std::uint32_t value, int times);
  std::string LastError() const;

  // Diagnostics for tests and the driver.
  MC_ADDRESS Group() const { return m_group; }
  std::size_t DiscoveryAnswerCount() const;
  int JoinedCount() const { return m_joined.load(); }
  int ProcessingCount() const { return m_processing.load(); }
  std::uint32_t SessionTtl() const { return m_currentTtl.load(); }
  const CLIENT_SLOT& Slot(int i) const { return m_slots[i]; }
  ExtentList& Pending() { return m_pending; }
  ExtentList& Retransmit() { return m_retransmit; }
  READ_CACHE& Cache() { return m_cache; }

  // Without sockets: the client table, lists and stream of a run whose packets go to `sink`; the
  // control handling and the transmitter's steps can then be driven one by one.
  void BeginDetached(SpanFileSet* set, MCSERVERUI* ui, int ttl, std::function<void(const void*, std::size_t)> sink);
  void EndDetached();
  void HandleControlPacket(MC_QUEUED_PACKET& packet);
  void TransmitStep();
  // Frees the slot of every client that has owed the server a packet for MC_CLIENT_SILENCE_MS
  // without sending one, as if it had left. The session loop calls it on every pass.
  void ExpireSilentClients();
  int TransmitState() const { return m_xmitState; }
  // The figures of the last run (or of the detached run so far).
  MC_SESSION_STATS Stats();
  void SetBurst(int burst) { m_burst.store(burst); }
  SEND_PACER& Pacer() { return m_pacer; }

 private:
  bool OpenSessionSockets(MCSERVERUI* ui);
  void CloseSessionSockets();
  void Search(MCSERVERUI* ui);
  void OnDiscoveryAnswer(ZKRESULT code, std::uint32_t bytes);
  void OnDiscoveryQuery(ZKRESULT code, std::uint32_t bytes);
  void ResetRunState();
  void Loop();
  void Send(const void* packet, std::size_t length);
  // Tells the clients on the group that the session has ended.
  void AnnounceSessionEnd();
  // Hands data packets to the network in one go.
  void SendBatch(const WSABUF* packets, std::uint32_t count);
  // Hands the packets held for the pass to the network (under the transmit lock).
  void FlushHeldPackets();
  void SendFromLoop(MC_PACKET_HEADER* packet, std::size_t length);

  // Control packets.
  void OnJoin(MC_PACKET_HEADER* h, std::uint32_t source);
  void OnGetValue(MC_PACKET_HEADER* h, int slot);
  void OnExtentRequest(MC_PACKET_HEADER* h, int slot);
  void OnRetransmit(MC_PACKET_HEADER* h, int slot);
  void OnStateReport(MC_PACKET_HEADER* h, int slot);
  // Adds the packet's extents, cut to the stream, to a list; answers the first extent's first
  // number (MC_EXTENT_EMPTY when there is none).
  std::uint64_t AddClientExtents(const MC_PACKET_HEADER* h, ExtentList& to);
  void StartTransfer();
  // Whether a client that waited for a start has not asked for anything since it came.
  bool StartRequestOwed() const;
  // Lets the transmitter go once no client owes its first request, or the wait for them is over.
  void ReleaseHeldStart();
  void UpdateRow(CLIENT_SLOT& slot, int state);
  void UpdateRows();
  void RemoveAllClients();
  // Whether a client that reported done has not left yet.
  bool LeaveOwed() const;
  // Keeps the figures of a client whose slot is about to be freed, with how its part ended.
  void KeepClientStats(const CLIENT_SLOT& slot, MC_CLIENT_END unfinished);
  // Tells the window about a client that took part and is gone before it finished.
  void ReportLost(const CLIENT_SLOT& slot);
  void ExpireClient(CLIENT_SLOT& slot, std::uint32_t silence);
  std::uint64_t ProgressValue();
  void ReportProgress(std::uint64_t value);
  void AdaptBurst(std::uint32_t now);

  // Transmitter.
  int ServerState();
  void SendDataPackets();
  void SendAnnouncement();
  // The pause (ms) due after the data packet just queued, 0 when none is.
  std::uint32_t ThrottlePauseDue();
  void CountDataPacket(std::uint64_t packet, std::uint32_t length);
  // Notes the pass in which a packet went out again (under the transmit lock).
  void NoteResent(std::uint64_t packet);
  // The parts of a NAK's range [first, last] that are lost for good: neither still pending nor
  // sent after the announcement `answered` (and so on their way), with the pass that last sent
  // each part; appended to m_nakLost.
  void CollectLost(std::uint64_t first, std::uint64_t last, std::uint32_t answered);
  void Fail(const std::string& why);

  _MCSERVER* m_server;
  MC_PACKET_QUEUES m_queues;
  READ_CACHE m_cache;
  alignas(8) std::uint8_t m_loopBuffer[MC_PACKET_BUFFER] = {};
  alignas(8) std::uint8_t m_xmitBuffer[MC_PACKET_BUFFER] = {};
  // The data packets of the pass so far (under the transmit lock): the steps of a pass add their
  // packets, and the pass goes to the network in one call together with the announcement that
  // follows it; before that only ahead of a throttle pause, when nothing more is pending and
  // before the thread would wait.
  alignas(8) std::uint8_t m_batch[MC_BLOCK_PACKETS][MC_PACKET_BUFFER] = {};
  WSABUF m_held[MC_BLOCK_PACKETS + 1] = {};
  std::uint32_t m_heldCount = 0;
  alignas(8) std::uint8_t m_discoveryBuffer[8192] = {};

  SpanFileSet* m_set = nullptr;
  MCSERVERUI* m_ui = nullptr;
  std::string m_name;
  std::uint32_t m_sessionId = 0;
  MC_ADDRESS m_group{};
  std::uint32_t m_baseTtl = 10;  // the operator's maximum: no client raises the TTL above it
  std::atomic<std::uint32_t> m_currentTtl{1};
  std::function<void(const void*, std::size_t)> m_sink;

  MSockObj* m_discoverySocket = nullptr;
  MSockObj* m_sessionSocket = nullptr;
  std::atomic<bool> m_socketsOpen{false};
  mutable std::mutex m_answerLock;
  std::vector<DISCOVERY_ANSWER> m_answers;

  CLIENT_SLOT m_slots[MC_CLIENT_SLOTS];
  std::atomic<int> m_joined{0};
  std::atomic<int> m_busy{0};  // kept from one run to the next
  std::atomic<int> m_processing{0};
  std::atomic<bool> m_transferActive{false};
  // The transfer is active but the transmitter waits for the requests of the clients just started
  // (session loop only).
  bool m_startHeld = false;
  std::uint32_t m_startHeldSince = 0;
  // Client time-outs: when the transmitter last had packets to send, and when a new
  // "StartInstance" was last broadcast (clients that wait for it owe a request from then on).
  std::uint32_t m_lastServing = 0;
  std::atomic<std::uint32_t> m_startTime{0};
  std::atomic<bool> m_startGiven{false};
  std::atomic<std::int64_t> m_lastStartValue{-1};
  std::atomic<std::uint32_t> m_startCount{0};  // new start values broadcast so far

  ExtentList m_pending;
  ExtentList m_retransmit;
  ExtentList m_work;
  McEvent m_xmitEvent;
  McEvent m_runDoneEvent;
  std::thread m_xmitThread;

  // Transmit state, under the transmit lock.
  std::mutex m_xmitLock;
  int m_xmitState = XMIT;
  int m_prevState = XMIT;
  std::uint32_t m_packetsInPass = 0;
  std::atomic<std::uint32_t> m_sequence{0};  // read by the loop for the pace
  std::uint32_t m_repeat = 0;
  std::uint32_t m_repeatLimit = 3;
  std::atomic<int> m_burst{2};  // kept from one run to the next
  std::uint32_t m_throttleCountdown = 0;
  SEND_PACER m_pacer;
  // The packets sent again lately, with the announcement sequence of the pass that carried them,
  // and the same in the order they went out, for forgetting the oldest.
  std::mutex m_resendLock;
  std::map<std::uint64_t, std::uint32_t> m_resentIn;
  std::deque<std::pair<std::uint32_t, std::uint64_t>> m_resentOrder;
  // Run figures, under the transmit lock.
  MC_SESSION_STATS m_stats;
  std::vector<bool> m_everSent;  // per stream packet
  // Per block of the stream: 1 + the sequence of the last pass that sent a packet of the block for
  // the first time (0: none yet). Written by the transmitter, read by the loop for NAKs.
  std::unique_ptr<std::atomic<std::uint32_t>[]> m_blockSent;
  std::uint64_t m_blockCount = 0;
  // The loop's scratch for NAKs: parts no longer pending, and the parts asked again for good.
  std::vector<EXTENT> m_nakGaps;
  std::vector<SEND_PACER::LOSS> m_nakLost;
  std::chrono::steady_clock::time_point m_firstData{}, m_lastData{};
  double m_cpuAtStart = 0;

  // Progress and burst adaptation (session loop only).
  std::uint64_t m_lastProgress = 0;
  std::uint64_t m_prevProgress = 0;
  std::uint64_t m_prevRate = 0;
  int m_direction = 0;
  std::uint32_t m_lastAdapt = 0;

  std::atomic<bool> m_failed{false};
  mutable std::mutex m_errorLock;
  std::string m_error;
};
