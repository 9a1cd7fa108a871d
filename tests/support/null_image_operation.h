// An image operation that does nothing, for tests whose stand-ins need only a few of its calls:
// every call answers 0, false, null or an empty text, and the stand-ins override what they use.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"
#include "engine/operations/op_interfaces.h"

namespace zktest {

// The calls an image operation adds to a disk operation, each doing nothing, over any base that
// provides the rest (an image operation of its own, or the engine's shared disk operation).
template <class Base>
class NULL_IMAGE_METHODS : public Base {
 public:
  using Base::Base;

  void SetCompressionLevel(std::uint32_t) override {}
  std::uint32_t GetCompressionLevel() override { return 0; }
  void SetPasswordEnabled(bool) override {}
  bool IsPasswordEnabled() override { return false; }
  void SetSplitEnabled(bool) override {}
  bool IsSplitEnabled() override { return false; }
  void SetSplitSize(std::uint32_t) override {}
  std::uint32_t GetSplitSize() override { return 0; }
  // Succeeds for whatever path is given, null included, because the pointer is never read.
  // GetImageFile still answers an empty text afterwards.
  ZKRESULT SetImageFile(const char*) override { return ZK_OK; }
  // The text is a string literal: it is not null, outlives the object, and must not be written to
  // or freed by the caller.
  const char* GetImageFile() override { return ""; }
  ZKRESULT LoadImageInfo() override { return ZK_OK; }
  void SetDescription(const char*) override {}
  const char* GetDescription() override { return ""; }
  void SetPassword(const char*) override {}
  const char* GetPassword() override { return ""; }
  // Reports success but computes nothing, so the size and volume getters below stay at 0. A test
  // of size-dependent code has to override those getters, not just this call.
  ZKRESULT EstimateImageSize() override { return ZK_OK; }
  double GetEstimateMB() override { return 0; }
  double GetEstimateMB60() override { return 0; }
  double GetEstimateMB50() override { return 0; }
  std::uint32_t GetVolumeCount() override { return 0; }
  std::uint32_t GetVolumeCount60() override { return 0; }
  std::uint32_t GetVolumeCount50() override { return 0; }
};

// A whole image operation doing nothing. It counts its references in `refs` and never deletes
// itself: the test owns it.
class NULL_IMAGE_OPERATION : public NULL_IMAGE_METHODS<CFSImageOperation> {
 public:
  // Hands back this same object, typed as the disk operation base, so both pointers share the one
  // count. The count is a plain int without locking, so concurrent AddRef and Release calls would
  // race.
  CFSDiskOperation* AddRef() override {
    ++refs;
    return this;
  }
  // Reaching 0 triggers nothing, and one Release too many shows as a negative count instead of a
  // destroyed object, so a test can still read `refs` afterwards.
  void Release() override { --refs; }
  std::uint32_t Reserved2() override { return 0; }
  std::uint32_t Reserved3() override { return 0; }
  ZKRESULT SetKind(std::uint32_t) override { return ZK_OK; }
  std::uint32_t GetKind() override { return 0; }
  void SetOption(std::uint32_t) override {}
  void ClearOption(std::uint32_t) override {}
  bool IsOptionSet(std::uint32_t) override { return false; }
  std::uint32_t GetOptions() override { return 0; }
  void SetDefaults() override {}
  // Answers ZK_OK without writing through the JobStatus pointer, so a caller that reads its job
  // pointer afterwards must have set it beforehand.
  ZKRESULT Run(JobStatus**) override { return ZK_OK; }
  ZKRESULT SetSourceDisk(std::int32_t) override { return ZK_OK; }
  ZKRESULT CheckSourceDisk() override { return ZK_OK; }
  std::uint32_t GetSourceDisk() override { return 0; }
  ZKRESULT SelectByRule(std::uint32_t, std::uint8_t) override { return ZK_OK; }
  // A successful selection leaves no trace: after SelectPartition(2), GetSelectedCount is still 0
  // and IsPartitionSelected(2) is still false.
  ZKRESULT SelectPartition(std::uint32_t) override { return ZK_OK; }
  std::uint32_t GetSelectedCount() override { return 0; }
  std::uint32_t GetSelectedPartition() override { return 0; }
  CFSInfo* GetSourceInfo() override { return nullptr; }
  CPartitionSelect* GetPartitionSelect() override { return nullptr; }
  bool IsPartitionSelected(std::uint32_t) override { return false; }
  ZKRESULT ClearSelection(std::uint32_t, std::uint8_t) override { return ZK_OK; }
  void UnselectPartition(std::uint32_t) override {}
  void SetSelectedSize(std::uint32_t, double) override {}
  double GetSelectedSize(std::uint32_t) override { return 0; }
  // Takes any number, negative ones included, and GetTargetDisk goes on answering 0.
  ZKRESULT SetTargetDisk(std::int32_t) override { return ZK_OK; }
  std::uint32_t GetTargetDisk() override { return 0; }
  ZKRESULT SelectTargetByRule(std::uint32_t, std::uint8_t) override { return ZK_OK; }
  ZKRESULT SelectTarget(std::uint32_t) override { return ZK_OK; }
  std::uint32_t GetTargetPartition() override { return 0; }
  ZKRESULT CheckTarget(bool) override { return ZK_OK; }
  CFSInfo* GetTargetInfo() override { return nullptr; }
  CPartitionSelect* GetTargetSelect() override { return nullptr; }
  void SetMulticast(bool) override {}
  bool IsMulticast() override { return false; }
  void SetMulticastClient(bool) override {}
  bool IsMulticastClient() override { return false; }
  void SetCustomClientMode(bool) override {}
  bool IsCustomClientMode() override { return false; }
  void SetFlagE(bool) override {}
  bool GetFlagE() override { return false; }
  void SetNoActivePrompt(bool) override {}
  bool IsNoActivePrompt() override { return false; }
  ZKRESULT SetTimeToLive(std::int32_t) override { return ZK_OK; }
  std::int32_t GetTimeToLive() override { return 0; }
  ZKRESULT SetSessionPath(const char*) override { return ZK_OK; }
  const char* GetSessionPath() override { return ""; }
  ZKRESULT CheckSessionPath() override { return ZK_OK; }
  void SetAddressTextA(const char*) override {}
  const char* GetAddressTextA() override { return ""; }
  void SetInterfaceAddressText(const char*) override {}
  const char* GetInterfaceAddressText() override { return ""; }
  void SetSecondAddressText(const char*) override {}
  const char* GetSecondAddressText() override { return ""; }
  // The pointer is neither kept nor given a reference, so the server's lifetime is unaffected and
  // GetServer still answers null.
  void SetServer(MCSERVER*) override {}
  MCSERVER* GetServer() override { return nullptr; }
  void SetServerUI(MCSERVERUI*) override {}
  MCSERVERUI* GetServerUI() override { return nullptr; }
  ZKRESULT ReadRestoreProfile() override { return ZK_OK; }
  bool IsAnySizeChanged() override { return false; }
  void SetUserValue(std::uint32_t) override {}
  std::uint32_t GetUserValue() override { return 0; }

  // Starts at 1 for the reference the creator holds, so balanced use ends where it began: AddRef
  // makes it 2 and the matching Release brings it back to 1. It is public so a test can check this
  // balance.
  int refs = 1;
};

}  // namespace zktest
