// Files and documents over TCP: the console connects to the agent's port 58085 after the agent
// announces a transfer, and the bytes flow on a connection of their own. Documents (system and
// volume information) go to the console; files come from it into the agent's "boot" folder.
//
// Each transfer runs on a worker thread. The worker listens, waits for the console's connection
// (20 s, then the announcement again and 20 s more), moves the bytes (up to 60 s) and, for a
// received file, answers how it went. Document transfers are kept apart by the document lock,
// which only the transfer holding it releases.
//
// A received file never overwrites its destination in place: the bytes go to a new temporary file
// in the boot folder, at most the announced size, and only a complete file is flushed and renamed
// over the destination. A failed transfer leaves the old file and no temporary file. Only the last
// name of the console's path counts, so a received file always lands in the boot folder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class AGENT_LOG;
class AgentSession;

inline constexpr std::uint16_t FILE_TRANSFER_PORT = 58085;
inline constexpr int TRANSFER_RECEIVE_FILE = 100;
inline constexpr int TRANSFER_SEND_BUFFER = 101;
// The largest file the console can announce: its sizes are 32-bit signed numbers.
inline constexpr long long TRANSFER_MAX_FILE_SIZE = 0x7FFFFFFFLL;
// The client type whose transfer-status messages end a running document transfer.
inline constexpr int TRANSFER_MARKER = 2;

struct TRANSFER_TIMING {
  int documentLockMs = 60000;
  int acceptMs = 20000;
  int dataMs = 60000;
};

// The console's transfer-status message (type 41): the log line and level for a kind and status.
// False for an unknown kind or status (the line then says which).
bool TransferStatusLine(long kind, long status, std::string* line, int* level);

// A received file's name in the boot folder: the last piece of the console's path after '/' or
// '\'. Empty when that piece cannot name a file there ("", ".", "..").
std::string TransferFileName(const std::string& consolePath);

class FILE_TRANSFER_SERVICE {
 public:
  // bootFolder: where received files go (made when missing). bindAddress: the local address the
  // listener binds to; empty for any. port: 58085 but for tests.
  FILE_TRANSFER_SERVICE(AGENT_LOG& log, std::string bootFolder, std::string bindAddress,
                        std::uint16_t port = FILE_TRANSFER_PORT, TRANSFER_TIMING timing = {});
  // Ends every running transfer and waits for its worker.
  ~FILE_TRANSFER_SERVICE();

  // Sends a document (message type 32 or 33) to the console of the session: the session's
  // current message is answered [id, type, size] once the listener waits, [id, type, 0] when the
  // transfer cannot start.
  void SendDocument(AgentSession& session, long messageType, std::string text);
  // Receives a file for the session's current message (type 40); false when no worker started
  // because the listener could not be had (the caller answers the failure). A file that cannot
  // be prepared ends the request with only its log lines.
  bool ReceiveFile(AgentSession& session, const std::string& consolePath, long long size);
  // A transfer-status message arrived on a session of the client type.
  void StatusArrived(int clientType);

  // Called by a worker whose console did not connect in either wait (the storage monitor's
  // reporting cycle then starts again). Set before the first transfer.
  std::function<void()> acceptGivenUp;

  // How many transfers are running (for tests and the stop).
  int Running();
  // Waits until no transfer runs; false after the time-out.
  bool WaitIdle(int timeoutMs);

 private:
  struct JOB;
  bool AcquireDocumentLock(int timeoutMs);
  void ReleaseDocumentLock();
  void Start(std::unique_ptr<JOB> job);
  void SendReceive(JOB& job);
  bool Listen(JOB& job);
  bool Accept(JOB& job);
  bool PrepareFile(JOB& job);
  void MoveBytes(JOB& job);
  void Finish(JOB& job);
  void Reap();

  AGENT_LOG& m_log;
  const std::string m_bootFolder;
  const std::string m_bindAddress;
  const std::uint16_t m_port;
  const TRANSFER_TIMING m_timing;

  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_documentLockHeld = false;
  bool m_stopping = false;
  int m_running = 0;
  struct WORKER {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    int event;  // the job's transfer event, while the worker runs
  };
  std::list<WORKER> m_workers;
  int m_documentEvent = -1;  // the transfer event of the running document transfer
};
