// The reboot manager: the partition changes that the running system has not seen yet. Changes
// that undo each other cancel out; what is left explains why the host should restart. This
// platform never restarts the host itself: a restart is reported to the caller, never performed.
#pragma once

#include <cstdint>

#include "foundation/memory.h"

// Kind bits of a change record.
inline constexpr std::uint32_t REBOOT_CHANGE_CREATED = 0x1;
inline constexpr std::uint32_t REBOOT_CHANGE_DELETED = 0x2;
inline constexpr std::uint32_t REBOOT_CHANGE_HIDDEN = 0x4;
inline constexpr std::uint32_t REBOOT_CHANGE_UNHIDDEN = 0x8;
inline constexpr std::uint32_t REBOOT_CHANGE_MOVED = 0x10;
inline constexpr std::uint32_t REBOOT_CHANGE_VOLSET = 0x20;
inline constexpr std::uint32_t REBOOT_CHANGE_UNSAFE = 0x100;

inline constexpr std::uint32_t kRebootReasonTextSize = 2048;

class REBOOT_MANAGER : public ENGINE_OBJECT {
 public:
  struct CHANGE : public ENGINE_OBJECT {
    std::uint32_t kind = 0;
    std::uint32_t disk = 0;
    std::uint32_t start = 0;
    std::uint32_t oldStart = 0;
    std::uint32_t key = 0;  // drive letter, or 0
    std::uint32_t value = 0;
    CHANGE* next = nullptr;
  };

  REBOOT_MANAGER() = default;
  ~REBOOT_MANAGER();
  REBOOT_MANAGER(const REBOOT_MANAGER&) = delete;
  REBOOT_MANAGER& operator=(const REBOOT_MANAGER&) = delete;

  void PartitionCreated(std::uint32_t disk, std::uint32_t start, std::uint32_t value);
  void PartitionDeleted(std::uint32_t disk, std::uint32_t start, std::uint32_t key, std::uint32_t value);
  void PartitionHidden(std::uint32_t disk, std::uint32_t start, std::uint32_t key, std::uint32_t value);
  void PartitionUnhidden(std::uint32_t disk, std::uint32_t start, std::uint32_t value);
  void PartitionMoved(std::uint32_t disk, std::uint32_t oldStart, std::uint32_t newStart, std::uint32_t key,
                      std::uint32_t value);
  void PartitionUnsafe(std::uint32_t disk, std::uint32_t start, std::uint32_t value);
  void VolSetChanged(std::uint32_t disk, std::uint32_t start, std::uint32_t value);

  bool IsPartitionChanged(std::uint32_t disk, std::uint32_t start) const;
  bool IsRebootNeeded() const { return head_ != nullptr; }
  bool CanReboot() const { return true; }
  // A new text of kRebootReasonTextSize bytes (zkFreeMemory), null when out of memory.
  char* GetReasonText() const;
  // Reports that the host must be restarted (unless the no-restart switch is set); the host is
  // never restarted from here.
  void Reboot();
  bool IsRebooting() const { return rebooting_ != 0; }
  void SetRebooting(bool on) { rebooting_ = on ? 1 : 0; }
  const CHANGE* First() const { return head_; }

 private:
  bool Append(std::uint32_t kind, std::uint32_t disk, std::uint32_t start, std::uint32_t oldStart, std::uint32_t key,
              std::uint32_t value);
  void Remove(CHANGE* c);
  CHANGE* FindMatch(std::uint32_t disk, std::uint32_t start, std::uint32_t bits) const;
  CHANGE* FindExact(std::uint32_t kind, std::uint32_t disk, std::uint32_t start, std::uint32_t key,
                    bool keyMatters) const;

  CHANGE* head_ = nullptr;
  std::uint32_t rebooting_ = 0;
};

// The engine's one reboot manager; made on first use and deleted by DeleteRebootManager.
REBOOT_MANAGER* GetRebootManager();
void DeleteRebootManager();
