// Helpers shared by the partition entry points' sources (not for other callers).
#pragma once

#include <cstdint>

#include "foundation/msg_table.h"
#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

namespace enops {

inline constexpr std::uint32_t MSG_WARNING_CAPTION = 604;

// The engine message text of the id (code page 932), "" before the engine's globals exist.
const char* MessageText(std::uint32_t id);
// A question of the engine's message table under the warning caption; the bridge's answer.
std::uint32_t Ask(std::uint32_t textId, std::uint32_t flags);
// Engine mode 0: the engine asks before destructive steps.
bool Interactive();
// Not logical, on the first disk: changes there end with the leftover-file clean-up.
bool IsPrimaryOfFirstDisk(const PI* pi);

// A check stopped by a finding it cannot go past answers that finding's code, not a cancel.
ZKRESULT CheckStopReason(ZKRESULT r);

std::uint8_t HiddenOf(std::uint8_t type);   // 0 when the type has no hidden form
std::uint8_t VisibleOf(std::uint8_t type);  // 0 when the type is no hidden form

// The whole disk locked against the host while its tables change (locks nest); refused while the
// host mounts or holds any of it, and then nothing may be written.
class DISK_LOCK {
 public:
  explicit DISK_LOCK(DRIVE_INFO* disk);
  ~DISK_LOCK();
  DISK_LOCK(const DISK_LOCK&) = delete;
  DISK_LOCK& operator=(const DISK_LOCK&) = delete;
  ZKRESULT Result() const { return result_; }

 private:
  DRIVE_INFO* disk_;
  ZKRESULT result_;
};

}  // namespace enops
