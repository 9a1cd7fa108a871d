// The image operation: creating an image file from disk partitions, restoring one, and sending
// one to a multicast session. It carries the disk operation's shared part and overrides the
// operations an image kind changes; the shared part's own calls stay within the shared part.
#pragma once

#include <cstdint>

#include "server/ops/disk_operation.h"
#include "engine/operations/engine_services_interface.h"
#include "engine/operations/protected_partitions.h"
#include "engine/operations/op_interfaces.h"

inline constexpr ZKRESULT ERR_IMAGE_NO_ROOM = 1809;
inline constexpr ZKRESULT ERR_IMAGE_ON_SOURCE_PARTITION = 1856;
inline constexpr ZKRESULT ERR_MCAST_NO_RESPONSE = 1862;
inline constexpr ZKRESULT ERR_TARGET_HOLDS_IMAGE = 1873;

// The split size of a new image unless switch MFS gives one.
inline constexpr std::uint32_t DEFAULT_SPLIT_SIZE = 670000000;

// Kinds whose source is an image file, and the image kinds.
inline bool IsImageSourceKind(std::uint32_t kind) { return kind == OP_RESTORE_IMAGE || kind == OP_MULTICAST_SEND; }
inline bool IsImageKind(std::uint32_t kind) { return kind >= OP_CREATE_IMAGE && kind <= OP_MULTICAST_SEND; }

class _CFSImageOperation final : public DiskOperationImpl<CFSImageOperation> {
 public:
  // The disk sides come from CreateVolSetListInfo; the object takes over one reference of the
  // image information. A factory checks ConstructionResult.
  explicit _CFSImageOperation(CFSImageInfo* imageInfo);

  ZKRESULT SetKind(std::uint32_t kind) override;
  void SetDefaults() override;
  ZKRESULT Run(JobStatus** status) override;
  CFSInfo* GetSourceInfo() override;
  ZKRESULT CheckTarget(bool quiet) override;
  void SetMulticast(bool on) override;
  void SetMulticastClient(bool on) override;
  ZKRESULT SetSessionPath(const char* name) override;
  ZKRESULT ReadRestoreProfile() override;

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
  bool NameOnlyOpen() { return !IsImageSourceKind(kind_); }
  ~_CFSImageOperation() override;

  using Shared = DiskOperationImpl<CFSImageOperation>;

  std::uint32_t compressionLevel_ = 0;
  bool passwordEnabled_ = false;
  bool splitEnabled_ = false;
  std::uint32_t splitSize_ = DEFAULT_SPLIT_SIZE;
  char description_[256] = {};
  // The password in the engine's code page: up to 64 characters (the most an image keeps) of up to
  // 4 bytes each, and the end.
  char password_[4 * 64 + 1] = {};
  char imageFile_[256] = {};
  CFSImageInfo* imageInfo_ = nullptr;
  IMAGE_SPACE_ESTIMATE estimate_;
};

// The compression level of a new image for the edition's "CompressionLevel" text: "2" gives 4,
// "1" gives 2, anything else 0.
std::uint32_t CompressionLevelOf(const char* setting);
