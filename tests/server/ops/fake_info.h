// An information object over a fixed table of partitions, for the selection and row tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "engine/operations/op_object.h"
#include "tests/support/null_info.h"

// Holds one row of the table that FakeInfo answers from. A test builds the rows,
// SetCurrentPartition picks one by number, and the getters read that row until the next
// SetCurrentPartition call. The default letter '*' is also what FakeInfo answers when no row is
// selected.
struct FAKE_PARTITION {
  FAKE_PARTITION(std::uint8_t fs_ = 1, double size = 100, char letter_ = '*', std::string label_ = "",
                 bool logical_ = false, double used = 0)
      : fs(fs_), sizeMB(size), letter(letter_), label(std::move(label_)), logical(logical_), usedMB(used) {}
  std::uint8_t fs;
  double sizeMB;
  char letter;
  std::string label;
  bool logical;
  double usedMB;
};

// Partitions numbered from `first` over the table; what the table does not hold answers as
// nothing. A SetCurrentPartition of `failAt` fails.
class FakeInfo final : public zktest::NULL_INFO {
 public:
  explicit FakeInfo(std::vector<FAKE_PARTITION> parts, std::uint32_t first = 1) : parts_(std::move(parts)), first_(first) {}

  std::uint32_t GetDiskOfPartition(std::uint32_t) override { return 1; }
  const char* GetPath() override { return nullptr; }
  std::uint32_t GetFirstPartition() override { return first_; }
  // With three rows and `first` 5 this gives 5 + 3 - 1 = 7. An empty table answers `first_` rather
  // than one less, so a loop from first to last still runs once and meets the failure of
  // SetCurrentPartition.
  std::uint32_t GetLastPartition() override {
    return parts_.empty() ? first_ : first_ + static_cast<std::uint32_t>(parts_.size()) - 1;
  }
  std::uint32_t GetPartitionCount(std::uint8_t, std::uint8_t) override { return static_cast<std::uint32_t>(parts_.size()); }
  ZKRESULT SetCurrentPartition(std::uint32_t n) override {
    ++setCalls;
    // The test against `first_` comes first, because the unsigned subtraction would wrap for
    // smaller numbers. A failure drops the earlier selection, so the getters fall back to their
    // empty answers.
    if (n < first_ || n - first_ >= parts_.size() || n == failAt) {
      current_ = nullptr;
      return 2;
    }
    current_ = &parts_[n - first_];
    return 0;
  }
  char GetDriveLetter() override { return current_ ? current_->letter : '*'; }
  char* GetLabel(char* buffer, std::size_t length) override {
    std::strncpy(buffer, current_ ? current_->label.c_str() : "", length);
    if (length) buffer[length - 1] = '\0';
    return buffer;
  }
  std::uint8_t GetFsType() override { return current_ ? current_->fs : 0; }
  double GetSizeMB() override { return current_ ? current_->sizeMB : 0; }
  double GetUsedMB() override { return current_ ? current_->usedMB : 0; }
  double GetFreeMB() override { return current_ ? current_->sizeMB - current_->usedMB : 0; }
  bool IsLogical() override { return current_ && current_->logical; }

  int setCalls = 0;
  // With numbering from 1, the default 0 matches no row, so nothing extra fails.
  std::uint32_t failAt = 0;

 private:
  std::vector<FAKE_PARTITION> parts_;
  std::uint32_t first_;
  // Points into `parts_`, which is not resized after construction.
  FAKE_PARTITION* current_ = nullptr;
};
