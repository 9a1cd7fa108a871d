/*
 * Answers framed remote-disk requests on a stream descriptor from a host disk opened on an image
 * file. The constructor opens the disk and starts a thread, whose loop reads a header, then the
 * body that its type calls for, and passes the numbers to a serve function; a false return ends
 * the connection. A reply is written in full before the next request is taken, which keeps both
 * ends in step. The request count and the cancel flag are atomics, so a test can read them while
 * the thread runs.
 */
#include "tests/disk/remote_disk_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "disk/remote_disk.h"
#include "disk/sect_list.h"
#include "foundation/endian.h"

namespace zktest {

namespace {

// A stream may hand over a message in pieces, so this loops until size bytes are in. End of stream
// and an error both give false.
bool ReadFull(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error return; the signal would end
    // the whole test process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SendStatus(int fd, std::uint32_t type, std::uint32_t status) {
  REMOTE_STATUS_REPLY r;
  r.header.type = type;
  r.header.length = sizeof(r);
  r.status = status;
  return WriteFull(fd, &r, sizeof(r));
}

constexpr std::uint32_t kPeerReadFailure = 51;

}  // namespace

REMOTE_DISK_PEER::REMOTE_DISK_PEER(const std::string& imagePath, int fd, std::uint32_t partitionStart)
    : fd_(fd), partitionStart_(partitionStart) {
  DISK_MAP_ENTRY entry;
  entry.path = imagePath;
  entry.writable = true;
  std::uint32_t error = 0;
  std::string why;
  disk_ = HOST_DISK::Open(entry, "/", &error, &why);
  // The thread uses disk_, so it starts after the open. Without a thread nothing else would close
  // the descriptor, so the constructor does.
  if (disk_) thread_ = std::thread([this] { Serve(); });
  else ::close(fd_);
}

REMOTE_DISK_PEER::~REMOTE_DISK_PEER() {
  if (thread_.joinable()) {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
}

void REMOTE_DISK_PEER::Join() {
  if (thread_.joinable()) thread_.join();
}

void REMOTE_DISK_PEER::Serve() {
  for (;;) {
    REMOTE_DISK_MESSAGE header;
    if (!ReadFull(fd_, &header, sizeof(header))) break;
    ++requests_;
    bool going = false;
    if (header.type == REMOTE_MSG_READ || header.type == REMOTE_MSG_WRITE) {
      struct {
        zk::LeU16 id;
        zk::LeU32 first, count;
      } q;
      // The struct is filled straight from the wire, so it must have no padding: 2 + 4 + 4 bytes.
      static_assert(sizeof(q) == 10);
      if (!ReadFull(fd_, &q, sizeof(q))) break;
      going = header.type == REMOTE_MSG_READ ? ServeRead(q.first, q.count) : ServeWrite(q.first, q.count);
    } else if (header.type == REMOTE_MSG_TEST) {
      struct {
        zk::LeU16 id;
        zk::LeU32 first, count, limit;
      } q;
      static_assert(sizeof(q) == 14);
      if (!ReadFull(fd_, &q, sizeof(q))) break;
      going = ServeTest(q.first, q.count, q.limit);
    } else if (header.type == REMOTE_MSG_CANCEL) {
      cancelSeen_ = true;
      going = true;  // a cancel after the test ended
    }
    if (!going) break;
  }
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

bool REMOTE_DISK_PEER::ServeRead(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint8_t> data(std::size_t{count} * 512);
  // The disk is read before a reply goes out, so a failure can still be told by the status; no
  // data follows such a reply.
  if (disk_->Read(first, count, data.data()) != 0) return SendStatus(fd_, REMOTE_MSG_READ_REPLY, kPeerReadFailure);
  return SendStatus(fd_, REMOTE_MSG_READ_REPLY, 0) && WriteFull(fd_, data.data(), data.size());
}

bool REMOTE_DISK_PEER::ServeWrite(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint8_t> data(std::size_t{count} * 512);
  // The data is taken off the stream before the disk is tried, so a failed write still leaves the
  // next header in place.
  if (!ReadFull(fd_, data.data(), data.size())) return false;
  const std::uint32_t status = disk_->Write(first, count, data.data()) == 0 ? 0 : 49;
  return SendStatus(fd_, REMOTE_MSG_WRITE_REPLY, status);
}

bool REMOTE_DISK_PEER::CancelArrived() {
  pollfd p{fd_, POLLIN, 0};
  // With a zero timeout the sector test goes on at once when no cancel is waiting.
  if (::poll(&p, 1, 0) <= 0) return false;
  REMOTE_DISK_MESSAGE header;
  if (!ReadFull(fd_, &header, sizeof(header))) return false;
  if (header.type == REMOTE_MSG_CANCEL) cancelSeen_ = true;
  return header.type == REMOTE_MSG_CANCEL;
}

bool REMOTE_DISK_PEER::ServeTest(std::uint32_t first, std::uint32_t count, std::uint32_t limit) {
  std::vector<std::uint8_t> buffer(std::size_t{kTestChunkSectors} * 512);
  std::vector<zk::LeU32> bad;
  std::uint32_t status = 0;
  std::uint32_t shown = 0;
  auto progress = [&](std::uint32_t percent) {
    REMOTE_TEST_PROGRESS m;
    m.header.type = REMOTE_MSG_TEST_PROGRESS;
    m.header.length = sizeof(m);
    m.percent = percent;
    return WriteFull(fd_, &m, sizeof(m));
  };
  if (!progress(0)) return false;
  for (std::uint32_t done = 0; done < count && status == 0;) {
    const std::uint32_t chunk = std::min(count - done, kTestChunkSectors);
    const std::uint32_t at = first + done;
    if (disk_->Read(std::uint64_t{partitionStart_} + at, chunk, buffer.data()) != 0) {
      for (std::uint32_t i = 0; i < chunk && status == 0; ++i) {
        if (disk_->Read(std::uint64_t{partitionStart_} + at + i, 1, buffer.data()) == 0) continue;
        bad.push_back(at + i);
        if (limit) --limit;
        // With limit 3 the third bad sector brings it to 0 and ends the test, itself in the list;
        // limit 0 ends at the first bad sector.
        if (limit == 0) status = ERR_TOO_MANY_BAD_SECTORS;
      }
    }
    done += chunk;
    const auto percent = static_cast<std::uint32_t>(std::uint64_t{done} * 100 / count);
    // For 3000 sectors in chunks of 630 this sends 21, 42, 63, 84 and 100.
    if (percent > shown) {
      shown = percent;
      if (!progress(percent)) return false;
    }
    if (CancelArrived()) status = 7;
  }
  REMOTE_TEST_RESULT r;
  r.header.type = REMOTE_MSG_TEST_RESULT;
  r.header.length = static_cast<std::uint32_t>(sizeof(r) + bad.size() * 4);
  r.status = status;
  r.badCount = static_cast<std::uint32_t>(bad.size());
  return WriteFull(fd_, &r, sizeof(r)) && WriteFull(fd_, bad.data(), bad.size() * 4);
}

}  // namespace zktest
