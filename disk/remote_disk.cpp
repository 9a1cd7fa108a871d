/*
 * Runs sector requests for another computer's disks over a connected, non-blocking socket and
 * keeps the records of such disks in the engine's disk list. A request checks that the link is
 * usable, then sends its message and receives the reply through an EXCHANGE with a deadline. A
 * failure inside the exchange marks the socket as broken, and later requests on it are refused
 * until ClearRemoteDisks destroys it. Replies are matched to requests by order alone, so only one
 * exchange may run on a socket at a time.
 */
#include "disk/remote_disk.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "disk/sect_list.h"
#include "foundation/debug_log.h"
#include "foundation/memory.h"
#include "foundation/progress.h"
#include "net/zksock.h"

namespace {

// The socket layer's handles are the system's descriptors.
bool PollSocket(ZKSock* socket, short events, std::uint32_t timeoutMs) {
  pollfd p{static_cast<int>(socket->GetHandle()), events, 0};
  // poll takes a signed int and waits without end on a negative one, so 0xFFFFFFFF must be capped
  // rather than turned into -1.
  const int ms = static_cast<int>(std::min<std::uint32_t>(timeoutMs, 0x7FFFFFFF));
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  // An error or hang-up on the socket counts as ready too; the next send or receive then brings
  // out the real result.
  return n > 0;
}

class SYSTEM_CLOCK : public REMOTE_DISK_CLOCK {
 public:
  std::uint64_t NowMs() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  bool WaitReadable(ZKSock* socket, std::uint32_t timeoutMs) override { return PollSocket(socket, POLLIN, timeoutMs); }
  bool WaitWritable(ZKSock* socket, std::uint32_t timeoutMs) override { return PollSocket(socket, POLLOUT, timeoutMs); }
};

// The mutex guards the clock pointer, the time-outs and the set of broken links. The set knows
// sockets only by address, so an entry has to go before its socket is destroyed.
struct REMOTE_STATE {
  std::mutex mutex;
  SYSTEM_CLOCK systemClock;
  REMOTE_DISK_CLOCK* clock = nullptr;
  REMOTE_DISK_TIMEOUTS timeouts;
  std::set<const ZKSock*> brokenLinks;
};

REMOTE_STATE& State() {
  static REMOTE_STATE s;
  return s;
}

// The lock covers only the choice of clock. An EXCHANGE keeps the returned reference, so a clock
// set by SetRemoteDiskClock must outlive the exchanges begun with it.
REMOTE_DISK_CLOCK& Clock() {
  REMOTE_STATE& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.clock ? *s.clock : s.systemClock;
}

bool IsBroken(const ZKSock* socket) {
  REMOTE_STATE& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.brokenLinks.count(socket) != 0;
}

void SetBroken(const ZKSock* socket, bool broken) {
  REMOTE_STATE& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (broken) s.brokenLinks.insert(socket);
  else s.brokenLinks.erase(socket);
}

// The largest piece handed to one socket call.
constexpr std::uint32_t kPiece = 1u << 20;

// One exchange with the peer: every send and receive ends by the exchange's deadline. Any failure
// leaves the stream at an unknown position and closes the link for further requests.
class EXCHANGE {
 public:
  EXCHANGE(ZKSock* socket, std::uint32_t timeoutMs)
      : socket_(socket), clock_(Clock()), timeoutMs_(timeoutMs), deadline_(clock_.NowMs() + timeoutMs) {}

  // The next stretch of waiting (between two test messages) gets a fresh time-out.
  void Restart() { deadline_ = clock_.NowMs() + timeoutMs_; }

  ZKRESULT Send(const void* data, std::uint64_t size) {
    return Move(const_cast<void*>(data), size, false);
  }
  ZKRESULT Receive(void* data, std::uint64_t size) { return Move(data, size, true); }

  // Bytes that have arrived and wait to be received.
  std::uint32_t Waiting() {
    std::uint32_t n = 0;
    return socket_->IoctlSocket(ZKSOCK_IOCTL_NREAD, &n) == ZKSOCK_OK ? n : 0;
  }

  ZKRESULT Fail(ZKRESULT code) {
    SetBroken(socket_, true);
    return code;
  }

 private:
  // Sends or receives all of `size` bytes in pieces, waiting whenever the socket is not ready.
  ZKRESULT Move(void* data, std::uint64_t size, bool receive) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
      // Before the call n is the size offered, afterwards the size really moved, which may be
      // smaller. A transfer of 3,000,000 bytes offers 1,048,576 first and, if the pieces go
      // through whole, 902,848 last.
      std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kPiece));
      ZKRESULT r = receive ? socket_->Recv(p, &n, 0) : socket_->Send(p, &n, 0);
      if (r == ZKSOCK_WOULD_BLOCK) {
        if (ZKRESULT w = Wait(receive)) return w;
        continue;
      }
      if (r != ZKSOCK_OK) return Fail(r);
      // A receive of nothing means that the peer closed the connection.
      if (n == 0) return Fail(receive ? ZKSOCK_RECV_SHORT : ZKSOCK_SEND_SHORT);
      p += n;
      size -= n;
    }
    return ZK_OK;
  }

  ZKRESULT Wait(bool read) {
    const std::uint64_t now = clock_.NowMs();
    if (now >= deadline_) {
      DbgPrint("remote disk: no answer from the peer within %lu ms\n", timeoutMs_);
      return Fail(ZKSOCK_TIMED_OUT);
    }
    // The deadline is fixed, so a wait gets only what is left: with 30000 ms allowed and 12000
    // gone, 18000.
    const auto left = static_cast<std::uint32_t>(std::min<std::uint64_t>(deadline_ - now, 0xFFFFFFFFu));
    // The result of the wait is not needed: if the socket is still not ready, the next call would
    // block again and Wait compares the clock with the deadline.
    if (read) clock_.WaitReadable(socket_, left);
    else clock_.WaitWritable(socket_, left);
    return ZK_OK;
  }

  ZKSock* socket_;
  REMOTE_DISK_CLOCK& clock_;
  std::uint32_t timeoutMs_;
  // Computed from clock_ and so has to stay below it: members are initialized in the order of
  // declaration.
  std::uint64_t deadline_;
};

REMOTE_DISK_MESSAGE Header(std::uint32_t type, std::uint32_t length) {
  REMOTE_DISK_MESSAGE h;
  h.type = type;
  h.length = length;
  return h;
}

REMOTE_TRANSFER_REQUEST TransferRequest(std::uint32_t type, std::uint32_t length, const DRIVE_INFO* disk,
                                        std::uint32_t first, std::uint32_t count) {
  REMOTE_TRANSFER_REQUEST q;
  q.header = Header(type, length);
  q.remoteDiskId = disk->remoteDiskId;
  q.firstSector = first;
  q.sectorCount = count;
  return q;
}

// The socket of a remote disk when it can take a request, else the code to answer.
ZKRESULT UsableSocket(const DRIVE_INFO* disk, ZKSock** socket) {
  *socket = disk ? disk->remoteSocket : nullptr;
  if (!*socket) return ZKSOCK_NOT_CONNECTED;
  if (IsBroken(*socket)) {
    DbgPrint("remote disk %u: the connection is out of step with the peer and takes no more requests\n",
             disk->diskNumber);
    return ZKSOCK_NOT_CONNECTED;
  }
  return ZK_OK;
}

// The bad-sector numbers of a test result: at most as many as the test may find, each inside the
// tested range; added to the list in order.
ZKRESULT TakeBadSectors(EXCHANGE& x, SECT_LIST* list, std::uint32_t n, std::uint32_t first, std::uint32_t count,
                        std::uint32_t limit) {
  // With a count of 100, a limit of 500 allows 100 numbers and a limit of 0 allows one. The cap
  // also bounds the memory taken below for a number that the peer chose.
  const std::uint32_t most = std::min(count, std::max<std::uint32_t>(limit, 1));
  if (n > most) {
    DbgPrint("TestSects: the peer reports %lu bad sectors, more than %lu\n", n, most);
    return x.Fail(ERR_REMOTE_BAD_TEST_MESSAGE);
  }
  if (n == 0) return ZK_OK;
  void* block = nullptr;
  // The sector numbers are still unread in the stream here, so running out of memory also ends the
  // use of the link.
  if (zkGetMemory(std::size_t{n} * sizeof(std::uint32_t), &block) != ZK_OK) return x.Fail(ERR_OUT_OF_MEMORY);
  auto* sectors = static_cast<zk::LeU32*>(block);
  ZKRESULT r = x.Receive(sectors, std::uint64_t{n} * sizeof(std::uint32_t));
  // Checks all numbers before the first is added, so a bad one leaves the list as it was.
  // Subtracting after s < first is ruled out avoids the overflow that first + count could have.
  for (std::uint32_t i = 0; r == ZK_OK && i < n; ++i) {
    const std::uint32_t s = sectors[i];
    if (s < first || s - first >= count) {
      DbgPrint("TestSects: the peer reports sector %lu outside the tested range\n", s);
      r = x.Fail(ERR_REMOTE_BAD_TEST_MESSAGE);
    }
  }
  for (std::uint32_t i = 0; r == ZK_OK && i < n; ++i) r = list->Add(sectors[i]);
  zkFreeMemory(block);
  return r;
}

}  // namespace

void SetRemoteDiskClock(REMOTE_DISK_CLOCK* clock) {
  REMOTE_STATE& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.clock = clock;
}

void SetRemoteDiskTimeouts(const REMOTE_DISK_TIMEOUTS& timeouts) {
  REMOTE_STATE& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.timeouts = timeouts;
}

REMOTE_DISK_TIMEOUTS GetRemoteDiskTimeouts() {
  REMOTE_STATE& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.timeouts;
}

ZKRESULT AttachRemoteDisk(ZKSock* socket, const REMOTE_DISK_DESCRIPTION& description, DRIVE_INFO** out) {
  if (!socket) return ERR_INVALID_PARAMETER;
  std::uint32_t nonBlocking = 1;
  // EXCHANGE can watch its deadline only if a socket call returns instead of blocking. On failure
  // no record exists yet and the socket still belongs to the caller.
  if (ZKRESULT r = socket->IoctlSocket(ZKSOCK_IOCTL_NBIO, &nonBlocking)) return r;
  auto* disk = new DRIVE_INFO;
  if (!disk) return ERR_OUT_OF_MEMORY;
  std::uint16_t number = 0;
  DRIVE_INFO** tail = &DiskListHead();
  // Finds the end of the list and the new number in one pass: one more than the highest, so disks
  // 0, 1 and 5 give 6 and an empty list gives 0.
  for (; *tail; tail = &(*tail)->next) number = std::max<std::uint16_t>(number, (*tail)->diskNumber + 1);
  disk->flags = DRIVE_FLAG_REMOTE | DRIVE_FLAG_EXT_BIOS;
  disk->diskNumber = number;
  disk->unit = 0xFFFFFFFF;  // no unit of the disk services
  disk->heads = disk->tableHeads = description.heads;
  disk->sectorsPerTrack = disk->tableSectorsPerTrack = description.sectorsPerTrack;
  const std::uint64_t perCylinder = std::uint64_t{description.heads} * description.sectorsPerTrack;
  disk->cylinders = disk->tableCylinders =
      perCylinder ? static_cast<std::uint32_t>(description.totalSectors / perCylinder) : 0;
  disk->totalSectors = disk->usableSectors = description.totalSectors;
  // Cylinder, head and sector addressing ends at 1024 cylinders. With 255 heads, 63 sectors per
  // track and 20,000,000 sectors, the disk has 1244 cylinders and the limit is 16,450,560 sectors.
  disk->chsLimitSectors =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(description.totalSectors, perCylinder * 1024));
  disk->remoteSocket = socket;
  disk->remoteDiskId = description.remoteDiskId;
  if (description.address) {
    std::strncpy(disk->remoteAddress, description.address, sizeof(disk->remoteAddress) - 1);
    disk->remoteAddress[sizeof(disk->remoteAddress) - 1] = 0;
  }
  *tail = disk;
  if (out) *out = disk;
  return ZK_OK;
}

ZKRESULT ClearRemoteDisks() {
  DRIVE_INFO* d = nullptr;
  zkGetDiskList(&d);
  while (d && !(d->flags & DRIVE_FLAG_REMOTE)) d = d->next;
  if (!d) return ZK_OK;
  // One call deals with one socket: disks of a second peer stay in the list until the next call.
  ZKSock* socket = d->remoteSocket;
  for (DRIVE_INFO* next = nullptr; d; d = next) {
    next = d->next;
    if (!(d->flags & DRIVE_FLAG_REMOTE) || d->remoteSocket != socket) continue;
    d->remoteSocket = nullptr;
    if (ZKRESULT r = RemoveDisk(d)) return r;
  }
  // Without this, a new socket placed at the same address would be refused as broken.
  SetBroken(socket, false);
  delete socket;
  return ZK_OK;
}

ZKRESULT RemoteDiskRead(DRIVE_INFO* disk, std::uint32_t first, void* buffer, std::uint32_t count) {
  ZKSock* socket = nullptr;
  if (ZKRESULT r = UsableSocket(disk, &socket)) return r;
  if (count == 0) return ZK_OK;
  EXCHANGE x(socket, GetRemoteDiskTimeouts().exchangeMs);
  const REMOTE_TRANSFER_REQUEST request =
      TransferRequest(REMOTE_MSG_READ, sizeof(REMOTE_TRANSFER_REQUEST), disk, first, count);
  if (ZKRESULT r = x.Send(&request, sizeof(request))) return r;
  REMOTE_STATUS_REPLY reply;
  if (ZKRESULT r = x.Receive(&reply, sizeof(reply))) return r;
  if (reply.header.type != REMOTE_MSG_READ_REPLY) {
    DbgPrint("phyRead: unexpected message(%d)\n", std::uint32_t{reply.header.type});
    return x.Fail(ERR_REMOTE_UNEXPECTED_REPLY);
  }
  // A refusal carries no sector data, so the stream is still in step and the link stays open for
  // further requests.
  if (reply.status != ZK_OK) return reply.status;
  // Widened to 64 bits first: 0x800000 sectors are 2^32 bytes, which would wrap to 0 in 32 bits.
  return x.Receive(buffer, std::uint64_t{count} * kSectorSize);
}

ZKRESULT RemoteDiskWrite(DRIVE_INFO* disk, std::uint32_t first, const void* buffer, std::uint32_t count) {
  ZKSock* socket = nullptr;
  if (ZKRESULT r = UsableSocket(disk, &socket)) return r;
  if (count == 0) return ZK_OK;
  EXCHANGE x(socket, GetRemoteDiskTimeouts().exchangeMs);
  const REMOTE_TRANSFER_REQUEST request = TransferRequest(REMOTE_MSG_WRITE, 0, disk, first, count);
  if (ZKRESULT r = x.Send(&request, sizeof(request))) return r;
  if (ZKRESULT r = x.Send(buffer, std::uint64_t{count} * kSectorSize)) return r;
  // The reply is awaited: a write counts as done only when the peer says so, and a late reply
  // must not be taken for the answer to the next request.
  REMOTE_STATUS_REPLY reply;
  if (ZKRESULT r = x.Receive(&reply, sizeof(reply))) return r;
  if (reply.header.type != REMOTE_MSG_WRITE_REPLY) {
    DbgPrint("phyWrite: unexpected message(%d)\n", std::uint32_t{reply.header.type});
    return x.Fail(ERR_REMOTE_UNEXPECTED_REPLY);
  }
  // With the only outstanding request answered, nothing more should arrive; extra bytes would be
  // read as the start of the next reply.
  if (std::uint32_t extra = x.Waiting()) {
    DbgPrint("phyWrite: unexpected data from remote(%d bytes)\n", extra);
    return x.Fail(ERR_REMOTE_UNEXPECTED_DATA);
  }
  return reply.status;
}

ZKRESULT RemoteDiskTest(DRIVE_INFO* disk, SECT_LIST* list, std::uint32_t first, std::uint32_t count,
                        std::uint32_t limit, PROGRESS* progress) {
  if (!list) return ERR_INVALID_PARAMETER;
  ZKSock* socket = nullptr;
  if (ZKRESULT r = UsableSocket(disk, &socket)) return r;
  EXCHANGE x(socket, GetRemoteDiskTimeouts().testMessageMs);
  REMOTE_TEST_REQUEST request;
  request.header = Header(REMOTE_MSG_TEST, sizeof(REMOTE_TEST_REQUEST));
  request.remoteDiskId = disk->remoteDiskId;
  request.firstSector = first;
  request.sectorCount = count;
  request.maxBadSectors = limit;
  if (ZKRESULT r = x.Send(&request, sizeof(request))) return r;

  bool cancelSent = false;
  for (;;) {
    // Each message gets the full time-out, so a long test can go on as long as the peer keeps
    // reporting.
    x.Restart();
    REMOTE_DISK_MESSAGE header;
    if (ZKRESULT r = x.Receive(&header, sizeof(header))) return r;
    if (header.type == REMOTE_MSG_TEST_PROGRESS) {
      zk::LeU32 percent;
      if (ZKRESULT r = x.Receive(&percent, sizeof(percent))) return r;
      if (percent > 100) {
        DbgPrint("TestSects: the peer reports %lu percent done\n", std::uint32_t{percent});
        return x.Fail(ERR_REMOTE_BAD_TEST_MESSAGE);
      }
      // Any result other than ZK_OK asks the peer to stop, but only once. The loop goes on,
      // because progress messages may still be under way and the peer's result has to be read.
      if (progress && progress->SetPercent(percent) != ZK_OK && !cancelSent) {
        const REMOTE_DISK_MESSAGE cancel = Header(REMOTE_MSG_CANCEL, sizeof(REMOTE_DISK_MESSAGE));
        if (ZKRESULT r = x.Send(&cancel, sizeof(cancel))) return r;
        cancelSent = true;
      }
      continue;
    }
    if (header.type == REMOTE_MSG_TEST_RESULT) {
      struct {
        zk::LeU32 status;
        zk::LeU32 badCount;
      } result;
      if (ZKRESULT r = x.Receive(&result, sizeof(result))) return r;
      // The numbers are taken before the status is looked at, so they leave the stream and reach
      // the list even when the test ended with an error.
      if (ZKRESULT r = TakeBadSectors(x, list, result.badCount, first, count, limit)) return r;
      if (result.status == ZK_OK && progress) progress->Done();
      return result.status;
    }
    DbgPrint("invalid message type (%d)\n", std::uint32_t{header.type});
    return x.Fail(ERR_REMOTE_BAD_TEST_MESSAGE);
  }
}
