// Sector writes held back until the caller decides to write them all (Flush) or none (Discard).
// Each entry keeps its own copy of the data, so the caller's buffer may change after Add.
#pragma once

#include <cstdint>

#include "foundation/memory.h"

class DRIVE_INFO;
class SECTOR_WRITE_QUEUE;

// The owner of a queue: the disk it writes to and the queue itself.
struct SECTOR_WRITER {
  DRIVE_INFO* disk = nullptr;
  SECTOR_WRITE_QUEUE* queue = nullptr;
};

struct SECTOR_WRITE : public ENGINE_OBJECT {
  std::uint32_t firstSector = 0;
  std::uint8_t* data = nullptr;  // count x 512 bytes, owned
  std::uint32_t count = 0;
  SECTOR_WRITE* next = nullptr;
  SECTOR_WRITE* previous = nullptr;
};

class SECTOR_WRITE_QUEUE : public ENGINE_OBJECT {
 public:
  // Makes an empty queue for owner->disk and stores it in owner->queue.
  static ZKRESULT Create(SECTOR_WRITER* owner);
  explicit SECTOR_WRITE_QUEUE(DRIVE_INFO* disk) : disk_(disk) {}
  ~SECTOR_WRITE_QUEUE() { Discard(); }
  SECTOR_WRITE_QUEUE(const SECTOR_WRITE_QUEUE&) = delete;
  SECTOR_WRITE_QUEUE& operator=(const SECTOR_WRITE_QUEUE&) = delete;

  // Appends a copy of count sectors; *index gets its position from 0. Nothing is queued on failure.
  ZKRESULT Add(std::uint32_t firstSector, const void* data, std::uint32_t count, std::uint32_t* index = nullptr);
  // Writes the entries in the order they were added. The first failing write stops the flush; its
  // entry is dropped, later entries stay queued, and its code is returned.
  ZKRESULT Flush();
  void Discard();
  std::uint32_t Count() const;

 private:
  void Unlink(SECTOR_WRITE* entry);

  SECTOR_WRITE* head_ = nullptr;
  SECTOR_WRITE* tail_ = nullptr;
  DRIVE_INFO* disk_ = nullptr;
  std::uint32_t entries_ = 0;  // kept so that Add needs no walk
};
