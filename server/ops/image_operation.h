// The image operation: creating an image file from disk partitions, restoring one, and sending
// one to a multicast session. The disk operation's operations are answered by an inner disk
// operation the object owns, except those an image kind changes.
#pragma once

#include <cstdint>

#include "foundation/memory.h"
#include "server/ops/image_engine.h"
#include "server/ops/protected_partitions.h"
#include "server/ops/op_interfaces.h"

inline constexpr ZKRESULT ERR_IMAGE_NO_ROOM = 1809;
inline constexpr ZKRESULT ERR_NO_PARTITION_SELECTED = 1822;
inline constexpr ZKRESULT ERR_IMAGE_ON_SOURCE_PARTITION = 1856;
inline constexpr ZKRESULT ERR_MCAST_NO_RESPONSE = 1862;
inline constexpr ZKRESULT ERR_TARGET_HOLDS_IMAGE = 1873;

inline constexpr std::uint32_t OPT_AUTO_RESIZE = 16;
inline constexpr std::uint32_t OPT_REMOVABLE_IMAGE = 512;

// The split size of a new image unless switch MFS gives one.
inline constexpr std::uint32_t DEFAULT_SPLIT_SIZE = 670000000;

// Kinds whose source is an image file, and the image kinds.
inline bool IsImageSourceKind(std::uint32_t kind) { return kind == OP_RESTORE_IMAGE || kind == OP_MULTICAST_SEND; }
inline bool IsImageKind(std::uint32_t kind) { return kind >= OP_CREATE_IMAGE && kind <= OP_MULTICAST_SEND; }

class _CFSImageOperation final : public CFSImageOperation, public ENGINE_OBJECT {
 public:
  // Takes over one reference of each; both must be non-null.
  _CFSImageOperation(CFSImageInfo* imageInfo, CFSDiskOperation* inner);
  ~_CFSImageOperation();

  CFSDiskOperation* AddRef() override;
  void Release() override;
  ZKRESULT SetKind(std::uint32_t kind) override;
  void SetDefaults() override;
  ZKRESULT Run(JobStatus** status) override;
  CFSInfo* GetSourceInfo() override;
  ZKRESULT CheckTarget(bool quiet) override;
  void SetMulticast(bool on) override;
  void SetMulticastClient(bool on) override;
  ZKRESULT SetSessionPath(const char* name) override;
  ZKRESULT ReadRestoreProfile() override;

  std::uint32_t Reserved2() override { return inner_->Reserved2(); }
  std::uint32_t Reserved3() override { return inner_->Reserved3(); }
  std::uint32_t GetKind() override { return inner_->GetKind(); }
  void SetOption(std::uint32_t bits) override { inner_->SetOption(bits); }
  void ClearOption(std::uint32_t bits) override { inner_->ClearOption(bits); }
  bool IsOptionSet(std::uint32_t bits) override { return inner_->IsOptionSet(bits); }
  std::uint32_t GetOptions() override { return inner_->GetOptions(); }
  ZKRESULT SetSourceDisk(std::int32_t disk) override { return inner_->SetSourceDisk(disk); }
  ZKRESULT CheckSourceDisk() override { return inner_->CheckSourceDisk(); }
  std::uint32_t GetSourceDisk() override { return inner_->GetSourceDisk(); }
  ZKRESULT SelectByRule(std::uint32_t rule, std::uint8_t filter) override { return inner_->SelectByRule(rule, filter); }
  ZKRESULT SelectPartition(std::uint32_t n) override { return inner_->SelectPartition(n); }
  std::uint32_t GetSelectedCount() override { return inner_->GetSelectedCount(); }
  std::uint32_t GetSelectedPartition() override { return inner_->GetSelectedPartition(); }
  CPartitionSelect* GetPartitionSelect() override { return inner_->GetPartitionSelect(); }
  bool IsPartitionSelected(std::uint32_t n) override { return inner_->IsPartitionSelected(n); }
  ZKRESULT ClearSelection(std::uint32_t rule, std::uint8_t filter) override { return inner_->ClearSelection(rule, filter); }
  void UnselectPartition(std::uint32_t n) override { inner_->UnselectPartition(n); }
  void SetSelectedSize(std::uint32_t n, double mb) override { inner_->SetSelectedSize(n, mb); }
  double GetSelectedSize(std::uint32_t n) override { return inner_->GetSelectedSize(n); }
  ZKRESULT SetTargetDisk(std::int32_t disk) override { return inner_->SetTargetDisk(disk); }
  std::uint32_t GetTargetDisk() override { return inner_->GetTargetDisk(); }
  ZKRESULT SelectTargetByRule(std::uint32_t rule, std::uint8_t filter) override { return inner_->SelectTargetByRule(rule, filter); }
  ZKRESULT SelectTarget(std::uint32_t n) override { return inner_->SelectTarget(n); }
  std::uint32_t GetTargetPartition() override { return inner_->GetTargetPartition(); }
  CFSInfo* GetTargetInfo() override { return inner_->GetTargetInfo(); }
  CPartitionSelect* GetTargetSelect() override { return inner_->GetTargetSelect(); }
  bool IsMulticast() override { return inner_->IsMulticast(); }
  bool IsMulticastClient() override { return inner_->IsMulticastClient(); }
  void SetCustomClientMode(bool on) override { inner_->SetCustomClientMode(on); }
  bool IsCustomClientMode() override { return inner_->IsCustomClientMode(); }
  void SetFlagE(bool on) override { inner_->SetFlagE(on); }
  bool GetFlagE() override { return inner_->GetFlagE(); }
  void SetNoActivePrompt(bool on) override { inner_->SetNoActivePrompt(on); }
  bool IsNoActivePrompt() override { return inner_->IsNoActivePrompt(); }
  ZKRESULT SetTimeToLive(std::int32_t ttl) override { return inner_->SetTimeToLive(ttl); }
  std::int32_t GetTimeToLive() override { return inner_->GetTimeToLive(); }
  const char* GetSessionPath() override { return inner_->GetSessionPath(); }
  ZKRESULT CheckSessionPath() override { return inner_->CheckSessionPath(); }
  void SetAddressTextA(const char* text) override { inner_->SetAddressTextA(text); }
  const char* GetAddressTextA() override { return inner_->GetAddressTextA(); }
  void SetInterfaceAddressText(const char* text) override { inner_->SetInterfaceAddressText(text); }
  const char* GetInterfaceAddressText() override { return inner_->GetInterfaceAddressText(); }
  void SetSecondAddressText(const char* text) override { inner_->SetSecondAddressText(text); }
  const char* GetSecondAddressText() override { return inner_->GetSecondAddressText(); }
  void SetServer(MCSERVER* server) override { inner_->SetServer(server); }
  MCSERVER* GetServer() override { return inner_->GetServer(); }
  void SetServerUI(MCSERVERUI* ui) override { inner_->SetServerUI(ui); }
  MCSERVERUI* GetServerUI() override { return inner_->GetServerUI(); }
  bool IsAnySizeChanged() override { return inner_->IsAnySizeChanged(); }
  void SetUserValue(std::uint32_t value) override { inner_->SetUserValue(value); }
  std::uint32_t GetUserValue() override { return inner_->GetUserValue(); }

  void SetCompressionLevel(std::uint32_t level) override { compressionLevel_ = level; }
  std::uint32_t GetCompressionLevel() override { return compressionLevel_; }
  void SetPasswordEnabled(bool on) override { passwordEnabled_ = on; }
  bool IsPasswordEnabled() override { return passwordEnabled_; }
  void SetSplitEnabled(bool on) override { splitEnabled_ = on; }
  bool IsSplitEnabled() override { return splitEnabled_; }
  void SetSplitSize(std::uint32_t bytes) override { splitSize_ = bytes; }
  std::uint32_t GetSplitSize() override { return splitSize_; }
  ZKRESULT SetImageFile(const char* path) override;
  const char* GetImageFile() override { return imageFile_; }
  ZKRESULT LoadImageInfo() override;
  void SetDescription(const char* text) override;
  const char* GetDescription() override;
  void SetPassword(const char* text) override;
  const char* GetPassword() override { return password_; }
  ZKRESULT EstimateImageSize() override;
  double GetEstimateMB() override { return estimate_.mb; }
  double GetEstimateMB60() override { return estimate_.mb60; }
  double GetEstimateMB50() override { return estimate_.mb50; }
  std::uint32_t GetVolumeCount() override { return estimate_.volumes; }
  std::uint32_t GetVolumeCount60() override { return estimate_.volumes60; }
  std::uint32_t GetVolumeCount50() override { return estimate_.volumes50; }

 private:
  ZKRESULT RunImageCreate(JobStatus** status);
  ZKRESULT RunImageRestore(JobStatus** status);
  ZKRESULT RunMulticastSend();
  ZKRESULT PrepareProtectedTarget(PI** target);
  bool NameOnlyOpen() { return !IsImageSourceKind(GetKind()); }

  CFSDiskOperation* inner_;
  OP_REFCOUNT refs_;
  std::uint32_t compressionLevel_ = 0;
  bool passwordEnabled_ = false;
  bool splitEnabled_ = false;
  std::uint32_t splitSize_ = DEFAULT_SPLIT_SIZE;
  char description_[256] = {};
  char password_[20] = {};
  char imageFile_[256] = {};
  CFSImageInfo* imageInfo_;
  IMAGE_SPACE_ESTIMATE estimate_;
};

// The compression level of a new image for the edition's "CompressionLevel" text: "2" gives 4,
// "1" gives 2, anything else 0.
std::uint32_t CompressionLevelOf(const char* setting);
