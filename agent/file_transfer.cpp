/*
 * Moves one document or file per TCP connection, each on its own worker thread. SendDocument and
 * ReceiveFile build a JOB on the caller's thread, open its listener and pass it to Start; the
 * worker then runs SendReceive, which accepts the console, moves the bytes and ends in Finish.
 * Each job has an eventfd that wakes its worker out of any poll, used by the destructor and, for
 * documents, by StatusArrived. The worker list, the running count, the document lock flag and the
 * current document event are shared between threads and guarded by m_lock.
 */
#include "agent/file_transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "agent/agent_log.h"
#include "agent/agent_session.h"
#include "agent/console_message.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNK_SIZE = 64 * 1024;

// Resets the descriptor to -1, so closing it again on a later clean-up path does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void Signal(int event) {
  if (event < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event, &one, sizeof one);
}

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because poll takes a negative time-out as waiting for ever.
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for `events` or the transfer event is signalled: 1 ready, 0 time-out,
// -1 signalled (the event is consumed).
int WaitFor(int fd, short events, int event, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{event, POLLIN, 0}, {fd, events, 0}};
    int rc = ::poll(fds, 2, MsLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return 0;
    // The event is looked at first, so a signal wins even when the descriptor is ready at the same
    // moment.
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(event, &count, sizeof count);
      return -1;
    }
    // Any returned flag counts as ready, errors and hang-ups included; the caller's next accept,
    // send or recv then reports what happened.
    if (fds[1].revents) return 1;
  }
}

}  // namespace

// Looks the line up by kind (row) and status (column). Kind 2 with status 1 picks "Volume info
// file not received properly." and level 1 + 1 = 2, so a higher status is logged as more severe.
bool TransferStatusLine(long kind, long status, std::string* line, int* level) {
  static const char* const kLines[3][3] = {
      {"Invscan info updated.", "Invscan info file not received properly.",
       "Failed to receive invscan info file in server."},
      {"Volume info updated.", "Volume info file not received properly.", "Failed to receive volume info file in server."},
      {"File received properly.", "File not received properly.", "Failed to receive file in server."},
  };
  if (kind < 1 || kind > 3) {
    *line = "Unknown file type specified";
    *level = LOG_WARNING;
    return false;
  }
  if (status < 0 || status > 2) {
    *line = "Unknown status specified";
    *level = LOG_WARNING;
    return false;
  }
  *line = kLines[kind - 1][status];
  *level = static_cast<int>(status) + 1;
  return true;
}

std::string TransferFileName(const std::string& consolePath) {
  // Both separators count whatever the platform: "C:\boot\a.bin" and "x/a.bin" both give "a.bin",
  // while "x/" leaves nothing and is refused below.
  const std::size_t cut = consolePath.find_last_of("/\\");
  std::string name = cut == std::string::npos ? consolePath : consolePath.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return {};
  return name;
}

// Everything one transfer owns. The thread that creates it fills it in; after Start it belongs to
// the worker alone, which frees it. Descriptors start at -1, so Finish can clean up a job that got
// only part of the way.
struct FILE_TRANSFER_SERVICE::JOB {
  int mode = 0;
  long long size = 0;  // bytes to move; a document's closing NUL included
  long messageType = 0;
  long id = 0;
  std::string name;    // mode 100: the file's name in the boot folder
  std::string buffer;  // mode 101: the document and its NUL
  // Not owned, and used by Answer from the worker thread, so the session has to outlive the
  // transfer.
  AgentSession* session = nullptr;
  std::string consoleAddress;
  bool holdsLock = false;

  int event = -1;
  int listener = -1;
  int connection = -1;
  int folder = -1;
  int file = -1;
  std::string tempName;
  long long moved = 0;
  bool complete = false;
  // Shared with the WORKER entry because it is set after the JOB itself has been freed.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);

  void Answer(long type, long value) const {
    session->SendCommand(id, ComposeMessage(id, type, value), true);
  }
};

FILE_TRANSFER_SERVICE::FILE_TRANSFER_SERVICE(AGENT_LOG& log, std::string bootFolder, std::string bindAddress,
                                             std::uint16_t port, TRANSFER_TIMING timing)
    : m_log(log),
      m_bootFolder(std::move(bootFolder)),
      m_bindAddress(std::move(bindAddress)),
      m_port(port),
      m_timing(timing) {}

// Signals the workers under the lock, then joins them after letting it go: each one needs m_lock
// to finish, so joining while holding it would deadlock. m_stopping catches a worker that has not
// yet reached its first wait.
FILE_TRANSFER_SERVICE::~FILE_TRANSFER_SERVICE() {
  std::list<WORKER> workers;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
    for (auto& w : m_workers) Signal(w.event);
    workers.swap(m_workers);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

// The document lock is a flag under m_lock rather than a mutex, since the caller's thread takes it
// and the worker's thread usually gives it back in Finish. False means that the time-out passed
// with the flag still held.
bool FILE_TRANSFER_SERVICE::AcquireDocumentLock(int timeoutMs) {
  std::unique_lock<std::mutex> hold(m_lock);
  if (!m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return !m_documentLockHeld; }))
    return false;
  m_documentLockHeld = true;
  return true;
}

void FILE_TRANSFER_SERVICE::ReleaseDocumentLock() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_documentLockHeld = false;
  // Wakes everyone, because WaitIdle waits on the same condition variable for a different
  // condition.
  m_changed.notify_all();
}

int FILE_TRANSFER_SERVICE::Running() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_running;
}

bool FILE_TRANSFER_SERVICE::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return m_running == 0; });
}

void FILE_TRANSFER_SERVICE::StatusArrived(int clientType) {
  if (clientType != TRANSFER_MARKER) return;
  std::lock_guard<std::mutex> hold(m_lock);
  // With no document running the event is -1 and Signal does nothing. Holding m_lock keeps Finish
  // from closing the descriptor in the middle of this.
  Signal(m_documentEvent);
}

void FILE_TRANSFER_SERVICE::Reap() {
  std::list<WORKER> finished;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto it = m_workers.begin(); it != m_workers.end();) {
      // Taken before the splice, which moves the node, and with it the iterator, into the other
      // list.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), m_workers, it);
      it = next;
    }
  }
  // Joined outside the lock; the threads have already set done as their last step, so this hardly
  // waits.
  for (auto& w : finished) w.thread.join();
}

void FILE_TRANSFER_SERVICE::SendDocument(AgentSession& session, long messageType, std::string text) {
  const bool system = messageType == MSG_SYSTEM_INFO_READY;
  const long id = session.CurrentId();
  // Blocks the caller while another document is running, up to documentLockMs.
  if (!AcquireDocumentLock(m_timing.documentLockMs)) {
    m_log.AgentLog(system ? "InvScan: WAIT FAILURE" : "VolumeInfo: WAIT FAILURE", LOG_INFORMATION);
    session.SendCommand(id, ComposeMessage(id, messageType, 0), true);
    return;
  }
  auto job = std::make_unique<JOB>();
  job->mode = TRANSFER_SEND_BUFFER;
  job->messageType = messageType;
  job->id = id;
  job->session = &session;
  job->consoleAddress = session.ConsoleAddress();
  job->buffer = std::move(text);
  // The closing NUL is sent and counted: a text of "abc" is announced and moved as 4 bytes.
  job->buffer.push_back('\0');
  job->size = static_cast<long long>(job->buffer.size());
  job->holdsLock = true;
  // The listener waits before the console hears of the transfer, so its connection finds it.
  if (!Listen(*job)) {
    CloseFd(job->event);
    session.SendCommand(id, ComposeMessage(id, messageType, 0), true);
    ReleaseDocumentLock();
    return;
  }
  // Copied now because the job is moved into Start, and the worker may have freed it by the time
  // the size is announced.
  const long long size = job->size;
  {
    // Published before the worker starts. Done afterwards, a worker that ended quickly would
    // already have cleared the field, and a closed descriptor would be stored in it.
    std::lock_guard<std::mutex> hold(m_lock);
    m_documentEvent = job->event;
  }
  Start(std::move(job));
  session.SendCommand(id, ComposeMessage(id, messageType, static_cast<long>(size)), true);
  if (system) {
    m_log.Printf(LOG_INFORMATION, "System Info REQUEST been sent for %ld", static_cast<long>(session.ClientType()));
  } else {
    m_log.AgentLog("Volume Info Successfully sent", LOG_INFORMATION);
  }
}

bool FILE_TRANSFER_SERVICE::ReceiveFile(AgentSession& session, const std::string& consolePath, long long size) {
  auto job = std::make_unique<JOB>();
  job->mode = TRANSFER_RECEIVE_FILE;
  job->messageType = MSG_FILE_REQUEST;
  job->id = session.CurrentId();
  job->session = &session;
  job->consoleAddress = session.ConsoleAddress();
  job->size = size;
  job->name = TransferFileName(consolePath);
  m_log.Printf(LOG_INFORMATION, "Received the request for file %s", consolePath.c_str());
  // The file and the listener are ready before the request is answered by a connection.
  if (!PrepareFile(*job)) {
    CloseFd(job->event);
    // Run on the caller's thread, as no worker exists: it closes what was opened and removes the
    // temporary file if there is one.
    Finish(*job);
    return true;
  }
  // Without its listener the console would connect to nothing: the request is answered as one
  // that could not start.
  if (!Listen(*job)) {
    CloseFd(job->event);
    Finish(*job);
    return false;
  }
  Start(std::move(job));
  return true;
}

void FILE_TRANSFER_SERVICE::Start(std::unique_ptr<JOB> job) {
  // Must come before the lock below, since Reap takes the same non-recursive mutex.
  Reap();
  std::lock_guard<std::mutex> hold(m_lock);
  ++m_running;
  JOB* raw = job.release();
  WORKER w;
  w.done = raw->done;
  w.event = raw->event;
  // The thread starts while m_lock is held, so its Finish cannot search m_workers until the entry
  // has been added. The worker frees the job, then lowers the count and wakes waiters, and sets
  // done last, so Reap joins only threads with nothing left to do.
  w.thread = std::thread([this, raw] {
    std::unique_ptr<JOB> owned(raw);
    auto done = owned->done;
    SendReceive(*owned);
    owned.reset();
    {
      std::lock_guard<std::mutex> hold(m_lock);
      --m_running;
      m_changed.notify_all();
    }
    done->store(true);
  });
  m_workers.push_back(std::move(w));
}

bool FILE_TRANSFER_SERVICE::PrepareFile(JOB& job) {
  if (::mkdir(m_bootFolder.c_str(), 0755) != 0 && errno != EEXIST) {
    m_log.AgentLog("Unable to create the boot directory", LOG_ERROR);
    return false;
  }
  // Accepts sizes from 1 to TRANSFER_MAX_FILE_SIZE; an empty file is refused along with a name
  // that TransferFileName rejected.
  if (job.size <= 0 || job.size > TRANSFER_MAX_FILE_SIZE || job.name.empty()) {
    m_log.AgentLog("Unable to initialize.", LOG_ERROR);
    return false;
  }
  // Later steps work relative to this descriptor, so creating, renaming and removing all act on
  // the same directory even if its path changes meanwhile. O_NOFOLLOW refuses a folder that is
  // itself a symbolic link.
  job.folder = ::open(m_bootFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (job.folder < 0) {
    m_log.Printf(LOG_ERROR, "Error while opening file : %s error : %s", m_bootFolder.c_str(), std::strerror(errno));
    return false;
  }
  std::random_device random;
  for (int attempt = 0; attempt < 16 && job.file < 0; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", random());
    // For "a.bin" and the random value 0x1a2b this gives ".a.bin.00001a2b.part".
    job.tempName = "." + job.name + "." + suffix + ".part";
    // O_EXCL never opens an existing file: a name already taken leads to another suffix, up to 16
    // tries, and any other error ends the loop.
    job.file = ::openat(job.folder, job.tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (job.file < 0 && errno != EEXIST) break;
  }
  if (job.file < 0) {
    m_log.Printf(LOG_ERROR, "Error while opening file : %s error : %s", job.name.c_str(), std::strerror(errno));
    // Nothing was created, so Finish must not find a name to unlink; it could be someone else's
    // file.
    job.tempName.clear();
    m_log.AgentLog("Unable to initialize.", LOG_ERROR);
    return false;
  }
  return true;
}

bool FILE_TRANSFER_SERVICE::Listen(JOB& job) {
  // Non-blocking, so neither signalling the event nor reading it can hang the thread that does it.
  job.event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (job.event < 0) {
    m_log.AgentLog("Unable to create the handle", LOG_ERROR);
    return false;
  }
  job.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (job.listener < 0) {
    m_log.AgentLog("Unable to create socket for file transfer", LOG_ERROR);
    m_log.Printf(LOG_INFORMATION, "WinSock::Create failed: %d", errno);
    m_log.AgentLog("Unable to start listener", LOG_ERROR);
    return false;
  }
  // Lets the port be bound again while connections of an earlier transfer linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(job.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(m_port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // An address that does not parse falls back to all interfaces instead of failing the transfer.
  if (!m_bindAddress.empty() && ::inet_pton(AF_INET, m_bindAddress.c_str(), &local.sin_addr) != 1) {
    local.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (::bind(job.listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    m_log.AgentLog("Unable to create socket for file transfer", LOG_ERROR);
    m_log.Printf(LOG_INFORMATION, "WinSock::Create failed: %d", errno);
    m_log.AgentLog("Unable to start listener", LOG_ERROR);
    CloseFd(job.listener);
    return false;
  }
  if (::listen(job.listener, 1) != 0) {
    m_log.AgentLog("Unable to start listener for file transfer", LOG_ERROR);
    m_log.AgentLog("Unable to start listener", LOG_ERROR);
    CloseFd(job.listener);
    return false;
  }
  return true;
}

// Waits two rounds of acceptMs, 20 s + 20 s by default, repeating the announcement between them.
// Only when both run out is acceptGivenUp called; a signalled event or a failed accept returns
// false without it.
bool FILE_TRANSFER_SERVICE::Accept(JOB& job) {
  for (int round = 0; round < 2; ++round) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_timing.acceptMs);
    for (;;) {
      int ready = WaitFor(job.listener, POLLIN, job.event, deadline);
      if (ready < 0) return false;
      if (ready == 0) break;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = ::accept4(job.listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        m_log.AgentLog("Accept failed", LOG_ERROR);
        return false;
      }
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      // Compared as text, so consoleAddress has to be in the dotted form that inet_ntop writes. A
      // stranger is closed and the wait goes on with the same deadline, so such connections do not
      // lengthen the round.
      if (job.consoleAddress != text) {
        m_log.RateLimited("foreign transfer", LOG_WARNING,
                          std::string("File transfer connection from ") + text + " refused: it is not the console");
        ::close(fd);
        continue;
      }
      job.connection = fd;
      // One connection per transfer: the port is free again before the transfer is answered, so
      // the console's next request finds it.
      CloseFd(job.listener);
      return true;
    }
    m_log.AgentLog("SendReceive: WAIT FAILURE waiting for Accept", LOG_INFORMATION);
    if (round == 0) job.Answer(job.messageType, static_cast<long>(job.size));
  }
  if (acceptGivenUp) acceptGivenUp();
  return false;
}

void FILE_TRANSFER_SERVICE::MoveBytes(JOB& job) {
  // Set once for the whole transfer, not renewed for each chunk.
  const auto deadline = Clock::now() + std::chrono::milliseconds(m_timing.dataMs);
  const bool sending = job.mode == TRANSFER_SEND_BUFFER;
  std::vector<char> chunk(sending ? 0 : CHUNK_SIZE);
  while (!job.complete) {
    int ready = WaitFor(job.connection, sending ? POLLOUT : POLLIN, job.event, deadline);
    if (ready < 0) return;  // ended from outside: the console's status or the agent's stop
    if (ready == 0) {
      m_log.AgentLog(sending ? "SendReceive: WAIT FAILURE waiting for OnSend"
                             : "SendReceive: WAIT FAILURE waiting for OnReceive",
                     LOG_INFORMATION);
      return;
    }
    if (sending) {
      // MSG_DONTWAIT keeps the waiting in WaitFor, where the event is seen; MSG_NOSIGNAL turns a
      // closed peer into an error instead of a SIGPIPE, which by default ends the process. A
      // partial send just advances moved.
      ssize_t n = ::send(job.connection, job.buffer.data() + job.moved, static_cast<std::size_t>(job.size - job.moved),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        m_log.Printf(LOG_ERROR, "CFileSock::OnSend: Send FAILED: %d", errno);
        return;
      }
      job.moved += n;
    } else {
      // Never asks for more than was announced: of 100000 bytes, after a full 65536 at most 34464
      // are still read, and anything beyond stays in the socket.
      const std::size_t want = static_cast<std::size_t>(std::min<long long>(CHUNK_SIZE, job.size - job.moved));
      ssize_t n = ::recv(job.connection, chunk.data(), want, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        m_log.Printf(LOG_ERROR, "Error while writing file :%s", job.name.c_str());
        return;
      }
      if (n == 0) return;  // the console closed before the whole size arrived
      // write may take only part of the chunk, so it is repeated until the chunk is on file; moved
      // counts it only then.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(job.file, chunk.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          m_log.Printf(LOG_ERROR, "Error while writing file :%s, error : %s", job.name.c_str(), std::strerror(errno));
          return;
        }
        done += w;
      }
      job.moved += n;
    }
    if (job.moved >= job.size) job.complete = true;
  }
}

void FILE_TRANSFER_SERVICE::SendReceive(JOB& job) {
  bool stopping;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    stopping = m_stopping;
  }
  // An exception leaving the thread function would terminate the process; caught here, it still
  // lets Finish release the descriptors and the document lock.
  try {
    if (!stopping && Accept(job)) {
      MoveBytes(job);
      if (job.mode == TRANSFER_RECEIVE_FILE) {
        // Order matters: the data is flushed before the rename, so the final name never refers to
        // bytes not yet on disk. An incomplete file stops at the first test and the old one stays.
        bool kept = job.complete && ::fsync(job.file) == 0 &&
                    ::renameat(job.folder, job.tempName.c_str(), job.folder, job.name.c_str()) == 0;
        if (kept) {
          // The temporary name is gone after the rename; clearing it keeps Finish from unlinking.
          // The folder is flushed next so that the rename itself lasts.
          job.tempName.clear();
          ::fsync(job.folder);
        } else if (job.complete) {
          m_log.Printf(LOG_ERROR, "Error while writing file :%s, error : %s", job.name.c_str(), std::strerror(errno));
        }
        job.Answer(kept ? RESULT_SUCCESS : RESULT_FAILURE, kept ? 0 : 1);
      }
    }
  } catch (...) {
    m_log.AgentLog("SendReceive: FAILED TO CATCH UNKNOWN EXCEPTION", LOG_INFORMATION);
  }
  Finish(job);
}

void FILE_TRANSFER_SERVICE::Finish(JOB& job) {
  if (job.connection >= 0) ::shutdown(job.connection, SHUT_WR);
  CloseFd(job.connection);
  CloseFd(job.listener);
  CloseFd(job.file);
  // Needs the folder descriptor, so it comes before that is closed. A name still set here means
  // that the file was not kept.
  if (!job.tempName.empty() && job.folder >= 0) ::unlinkat(job.folder, job.tempName.c_str(), 0);
  CloseFd(job.folder);
  {
    // Every shared copy of the event is withdrawn under the lock before the descriptor is closed;
    // otherwise a later Signal could write to an unrelated descriptor that was given the same
    // number.
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_documentEvent == job.event) m_documentEvent = -1;
    for (auto& w : m_workers) {
      if (w.event == job.event) w.event = -1;
    }
  }
  CloseFd(job.event);
  // Released after the listener is closed, so the next document transfer does not meet this one's
  // port still in use.
  if (job.holdsLock) {
    job.holdsLock = false;
    ReleaseDocumentLock();
  }
  if (job.mode == TRANSFER_RECEIVE_FILE || job.mode == TRANSFER_SEND_BUFFER) {
    m_log.AgentLog("Leaving SendReceive ..", LOG_INFORMATION);
  }
}
