// A partition information object that knows nothing, for tests whose stand-ins answer only a few
// questions: every call answers 0, false or an empty text, and the stand-ins override what they use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/result_codes.h"
#include "engine/operations/op_object.h"

namespace zktest {

// The questions of an information object over Base (CFSInfo or one of its kinds), each answered
// with nothing; the stand-in keeps its own references.
template <class Base>
class NULL_INFO_METHODS : public Base {
 public:
  void Reset() override {}
  std::uint32_t GetDisk() override { return 0; }
  std::uint32_t GetDiskOfPartition(std::uint32_t) override { return 0; }
  const char* GetPath() override { return ""; }
  bool IsImage() override { return false; }
  std::uint32_t GetFirstPartition() override { return 0; }
  std::uint32_t GetLastPartition() override { return 0; }
  std::uint32_t GetPartitionCount(std::uint8_t, std::uint8_t) override { return 0; }
  ZKRESULT CheckRestoreTarget(std::uint32_t, CPartitionSelect*, std::int32_t*, bool) override { return ZK_OK; }
  double GetTotalMB(std::uint32_t) override { return 0; }
  std::uint32_t GetPrimaryCount() override { return 0; }
  ZKRESULT GetChsLimitMB(double* out) override {
    if (out != nullptr) *out = 0;
    return ZK_OK;
  }
  ZKRESULT SetCurrentPartition(std::uint32_t) override { return ZK_OK; }
  char GetDriveLetter() override { return 0; }
  char* GetLabel(char* buffer, std::size_t length) override {
    if (length != 0) buffer[0] = '\0';
    return buffer;
  }
  std::uint8_t GetFsType() override { return 0; }
  std::uint8_t GetPartitionType() override { return 0; }
  double GetSizeMB() override { return 0; }
  double GetMinSizeMB() override { return 0; }
  double GetMinRestoreMB() override { return 0; }
  double GetUsedExtentMB() override { return 0; }
  double GetUsedMB() override { return 0; }
  double GetFreeMB() override { return 0; }
  std::uint32_t GetClusterSizeKB() override { return 0; }
  std::uint32_t GetImageMediaFlags() override { return 0; }
  std::uint32_t GetImageFlag20() override { return 0; }
  bool CanHide() override { return false; }
  bool CanSetActive() override { return false; }
  bool IsSendableFs() override { return false; }
  bool IsExtended() override { return false; }
  bool IsLogical() override { return false; }
  bool IsActive() override { return false; }
  bool IsBootable() override { return false; }
  bool IsHidden() override { return false; }
  bool IsNetWareMirrored() override { return false; }
  bool IsSpanned() override { return false; }
  std::uint32_t GetVolumeValue() override { return 0; }
  double GetReservedMB() override { return 0; }
};

// A whole information object knowing nothing. It counts its references in `refs` and never
// deletes itself: the test owns it.
class NULL_INFO : public NULL_INFO_METHODS<CFSInfo> {
 public:
  CFSInfo* AddRef() override {
    ++refs;
    return this;
  }
  void Release() override { --refs; }

  int refs = 1;
};

}  // namespace zktest
