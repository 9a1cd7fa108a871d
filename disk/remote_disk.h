// Disks of another computer, reached over a stream socket: the messages that carry their sectors
// and the exchanges that the engine runs with the peer.
//
// The peer is not trusted. Every exchange has a time-out; every type, count and percent it sends
// is checked before it is used; a write waits for its reply before the next request goes out.
// After a time-out, a socket error or a message out of place the position in the stream is
// unknown, so the socket takes no further requests until its disks are detached.
//
// Nothing here opens a connection or attaches a disk by itself: a caller that holds a connected
// socket attaches the disks explicitly (AttachRemoteDisk).
#pragma once

#include <cstdint>

#include "foundation/endian.h"
#include "foundation/result_codes.h"

class DRIVE_INFO;
class PROGRESS;
class SECT_LIST;
class ZKSock;

inline constexpr std::uint32_t REMOTE_MSG_READ = 3;
inline constexpr std::uint32_t REMOTE_MSG_READ_REPLY = 4;
inline constexpr std::uint32_t REMOTE_MSG_WRITE = 5;
inline constexpr std::uint32_t REMOTE_MSG_WRITE_REPLY = 6;
inline constexpr std::uint32_t REMOTE_MSG_TEST = 7;
inline constexpr std::uint32_t REMOTE_MSG_TEST_RESULT = 8;
inline constexpr std::uint32_t REMOTE_MSG_TEST_PROGRESS = 9;
inline constexpr std::uint32_t REMOTE_MSG_CANCEL = 10;

inline constexpr ZKRESULT ERR_REMOTE_UNEXPECTED_DATA = 49;   // bytes waiting after a write reply
inline constexpr ZKRESULT ERR_REMOTE_UNEXPECTED_REPLY = 200;  // a reply of the wrong type
inline constexpr ZKRESULT ERR_REMOTE_BAD_TEST_MESSAGE = 1478;  // a test message out of place or out of bounds

// Every message begins with this header. All words are little-endian, without gaps.
struct REMOTE_DISK_MESSAGE {
  zk::LeU32 type;
  zk::LeU32 length;  // as the engine sends it: the message size, 0 for a write request
};
static_assert(sizeof(REMOTE_DISK_MESSAGE) == 8);

// Read (type 3) and write (type 5) requests; a write request is followed by count x 512 bytes.
struct REMOTE_TRANSFER_REQUEST {
  REMOTE_DISK_MESSAGE header;
  zk::LeU16 remoteDiskId;
  zk::LeU32 firstSector;  // absolute
  zk::LeU32 sectorCount;
};
static_assert(sizeof(REMOTE_TRANSFER_REQUEST) == 18);

// Read reply (type 4, followed by the data when the status is 0) and write reply (type 6).
struct REMOTE_STATUS_REPLY {
  REMOTE_DISK_MESSAGE header;
  zk::LeU32 status;
};
static_assert(sizeof(REMOTE_STATUS_REPLY) == 12);

// Bad-sector test request (type 7): the range relative to the partition, and the most bad
// sectors to find.
struct REMOTE_TEST_REQUEST {
  REMOTE_DISK_MESSAGE header;
  zk::LeU16 remoteDiskId;
  zk::LeU32 firstSector;
  zk::LeU32 sectorCount;
  zk::LeU32 maxBadSectors;
};
static_assert(sizeof(REMOTE_TEST_REQUEST) == 22);

// Test result (type 8), followed by badCount 32-bit sector numbers.
struct REMOTE_TEST_RESULT {
  REMOTE_DISK_MESSAGE header;
  zk::LeU32 status;
  zk::LeU32 badCount;
};
static_assert(sizeof(REMOTE_TEST_RESULT) == 16);

// Test progress (type 9).
struct REMOTE_TEST_PROGRESS {
  REMOTE_DISK_MESSAGE header;
  zk::LeU32 percent;
};
static_assert(sizeof(REMOTE_TEST_PROGRESS) == 12);

// How the exchanges wait for the peer. The default uses the system's monotonic clock and waits on
// the socket's descriptor; tests put a clock of their own.
class REMOTE_DISK_CLOCK {
 public:
  virtual ~REMOTE_DISK_CLOCK() = default;
  virtual std::uint64_t NowMs() = 0;
  // Wait at most timeoutMs until the socket can be read (or written); true when it can.
  virtual bool WaitReadable(ZKSock* socket, std::uint32_t timeoutMs) = 0;
  virtual bool WaitWritable(ZKSock* socket, std::uint32_t timeoutMs) = 0;
};
// Null returns to the default.
void SetRemoteDiskClock(REMOTE_DISK_CLOCK* clock);

struct REMOTE_DISK_TIMEOUTS {
  std::uint32_t exchangeMs = 30000;      // a read or write, from request to the end of the reply
  std::uint32_t testMessageMs = 600000;  // between two messages of a bad-sector test
};
void SetRemoteDiskTimeouts(const REMOTE_DISK_TIMEOUTS& timeouts);
REMOTE_DISK_TIMEOUTS GetRemoteDiskTimeouts();

// What a caller knows of a disk it attaches: the peer's id for it and its geometry.
struct REMOTE_DISK_DESCRIPTION {
  std::uint16_t remoteDiskId = 0;
  std::uint32_t totalSectors = 0;
  std::uint16_t heads = 255;
  std::uint16_t sectorsPerTrack = 63;
  const char* address = nullptr;  // dotted text for display, or null
};

// Appends a record for a disk of the peer behind the connected socket to the disk list (the
// socket is made non-blocking and belongs to the disk records from now on; ClearRemoteDisks
// destroys it).
ZKRESULT AttachRemoteDisk(ZKSock* socket, const REMOTE_DISK_DESCRIPTION& description, DRIVE_INFO** disk);
// Detaches and destroys every remote disk that shares the first remote disk's socket, then the socket.
ZKRESULT ClearRemoteDisks();

// Sector transfer of a remote disk (phyRead and phyWrite come here for such a disk).
ZKRESULT RemoteDiskRead(DRIVE_INFO* disk, std::uint32_t first, void* buffer, std::uint32_t count);
ZKRESULT RemoteDiskWrite(DRIVE_INFO* disk, std::uint32_t first, const void* buffer, std::uint32_t count);
// The bad-sector test run by the peer: adds the bad sectors it reports (relative to the
// partition, within first..first + count - 1) to the list.
ZKRESULT RemoteDiskTest(DRIVE_INFO* disk, SECT_LIST* list, std::uint32_t first, std::uint32_t count,
                        std::uint32_t limit, PROGRESS* progress);
