// The operation and information interfaces the windows work through, and their factories.
// Every factory answers a new object holding one reference, or null; the reason for a null goes
// through the optional code argument (ZK_OK on success). A factory that fails part way releases
// what it had made before answering null.
#pragma once

#include <cstdint>

#include "disk/disk_codes.h"
#include "foundation/result_codes.h"
#include "engine/operations/op_object.h"

class CPartitionSelect;
class JobStatus;
class MCSERVER;
class MCSERVERUI;
class PartStore;

// Answer of a factory whose object kind is not built into this program.
inline constexpr ZKRESULT ERR_OP_NOT_AVAILABLE = ERR_UNSUPPORTED_REQUEST;

// A whole-partition operation on the machine's own disks, and everything an image operation
// shares with it: kind, option word, source and target sides, flags, multicast settings.
class CFSDiskOperation {
 public:
  virtual CFSDiskOperation* AddRef() = 0;
  virtual void Release() = 0;
  virtual std::uint32_t Reserved2() = 0;
  virtual std::uint32_t Reserved3() = 0;
  virtual ZKRESULT SetKind(std::uint32_t kind) = 0;
  virtual std::uint32_t GetKind() = 0;
  virtual void SetOption(std::uint32_t bits) = 0;
  virtual void ClearOption(std::uint32_t bits) = 0;
  virtual bool IsOptionSet(std::uint32_t bits) = 0;
  virtual std::uint32_t GetOptions() = 0;
  virtual void SetDefaults() = 0;
  virtual ZKRESULT Run(JobStatus** status) = 0;
  virtual ZKRESULT SetSourceDisk(std::int32_t disk) = 0;
  virtual ZKRESULT CheckSourceDisk() = 0;
  virtual std::uint32_t GetSourceDisk() = 0;
  virtual ZKRESULT SelectByRule(std::uint32_t rule, std::uint8_t filter) = 0;
  virtual ZKRESULT SelectPartition(std::uint32_t n) = 0;
  virtual std::uint32_t GetSelectedCount() = 0;
  virtual std::uint32_t GetSelectedPartition() = 0;
  virtual CFSInfo* GetSourceInfo() = 0;
  virtual CPartitionSelect* GetPartitionSelect() = 0;
  virtual bool IsPartitionSelected(std::uint32_t n) = 0;
  virtual ZKRESULT ClearSelection(std::uint32_t rule, std::uint8_t filter) = 0;
  virtual void UnselectPartition(std::uint32_t n) = 0;
  virtual void SetSelectedSize(std::uint32_t n, double mb) = 0;
  virtual double GetSelectedSize(std::uint32_t n) = 0;
  virtual ZKRESULT SetTargetDisk(std::int32_t disk) = 0;
  virtual std::uint32_t GetTargetDisk() = 0;
  virtual ZKRESULT SelectTargetByRule(std::uint32_t rule, std::uint8_t filter) = 0;
  virtual ZKRESULT SelectTarget(std::uint32_t n) = 0;
  virtual std::uint32_t GetTargetPartition() = 0;
  virtual ZKRESULT CheckTarget(bool quiet) = 0;
  virtual CFSInfo* GetTargetInfo() = 0;
  virtual CPartitionSelect* GetTargetSelect() = 0;
  virtual void SetMulticast(bool on) = 0;
  virtual bool IsMulticast() = 0;
  virtual void SetMulticastClient(bool on) = 0;
  virtual bool IsMulticastClient() = 0;
  virtual void SetCustomClientMode(bool on) = 0;
  virtual bool IsCustomClientMode() = 0;
  virtual void SetFlagE(bool on) = 0;
  virtual bool GetFlagE() = 0;
  virtual void SetNoActivePrompt(bool on) = 0;
  virtual bool IsNoActivePrompt() = 0;
  virtual ZKRESULT SetTimeToLive(std::int32_t ttl) = 0;
  virtual std::int32_t GetTimeToLive() = 0;
  virtual ZKRESULT SetSessionPath(const char* name) = 0;
  virtual const char* GetSessionPath() = 0;
  virtual ZKRESULT CheckSessionPath() = 0;
  virtual void SetAddressTextA(const char* text) = 0;
  virtual const char* GetAddressTextA() = 0;
  virtual void SetInterfaceAddressText(const char* text) = 0;
  virtual const char* GetInterfaceAddressText() = 0;
  virtual void SetSecondAddressText(const char* text) = 0;
  virtual const char* GetSecondAddressText() = 0;
  virtual void SetServer(MCSERVER* server) = 0;
  virtual MCSERVER* GetServer() = 0;
  virtual void SetServerUI(MCSERVERUI* ui) = 0;
  virtual MCSERVERUI* GetServerUI() = 0;
  virtual ZKRESULT ReadRestoreProfile() = 0;
  virtual bool IsAnySizeChanged() = 0;
  virtual void SetUserValue(std::uint32_t value) = 0;
  virtual std::uint32_t GetUserValue() = 0;

 protected:
  CFSDiskOperation() = default;
  CFSDiskOperation(const CFSDiskOperation&) = delete;
  CFSDiskOperation& operator=(const CFSDiskOperation&) = delete;
  ~CFSDiskOperation() = default;
};

// Creating, restoring and multicast-sending an image file; the disk operation's operations come
// first with the same meaning.
class CFSImageOperation : public CFSDiskOperation {
 public:
  virtual void SetCompressionLevel(std::uint32_t level) = 0;
  virtual std::uint32_t GetCompressionLevel() = 0;
  virtual void SetPasswordEnabled(bool on) = 0;
  virtual bool IsPasswordEnabled() = 0;
  virtual void SetSplitEnabled(bool on) = 0;
  virtual bool IsSplitEnabled() = 0;
  virtual void SetSplitSize(std::uint32_t bytes) = 0;
  virtual std::uint32_t GetSplitSize() = 0;
  virtual ZKRESULT SetImageFile(const char* path) = 0;
  virtual const char* GetImageFile() = 0;
  virtual ZKRESULT LoadImageInfo() = 0;
  virtual void SetDescription(const char* text) = 0;
  virtual const char* GetDescription() = 0;
  virtual void SetPassword(const char* text) = 0;
  virtual const char* GetPassword() = 0;
  virtual ZKRESULT EstimateImageSize() = 0;
  virtual double GetEstimateMB() = 0;
  virtual double GetEstimateMB60() = 0;
  virtual double GetEstimateMB50() = 0;
  virtual std::uint32_t GetVolumeCount() = 0;
  virtual std::uint32_t GetVolumeCount60() = 0;
  virtual std::uint32_t GetVolumeCount50() = 0;

 protected:
  CFSImageOperation() = default;
  ~CFSImageOperation() = default;
};

// The partitions inside one image file.
class CFSImageInfo : public CFSInfo {
 public:
  virtual ZKRESULT OpenImage(const char* path, bool nameOnly) = 0;
  // The open image (no reference added), or null.
  virtual PartStore* GetPartStore() = 0;
  virtual const char* GetDescription() = 0;

 protected:
  CFSImageInfo() = default;
  ~CFSImageInfo() = default;
};

// The machine's disks and partitions: one disk, or all disks for disk 0.
class CFSDiskInfo : public CFSInfo {
 public:
  virtual ZKRESULT SetDisk(std::int32_t n) = 0;
  virtual bool IsVolume() = 0;
  virtual bool IsDomainController() = 0;

 protected:
  CFSDiskInfo() = default;
  ~CFSDiskInfo() = default;
};

CFSImageOperation* CreateImageOperation(ZKRESULT* code = nullptr);
CFSDiskOperation* CreateDiskOperation(ZKRESULT* code = nullptr);
// No image open.
CFSImageInfo* CreateImageInfo(ZKRESULT* code = nullptr);
// Over all disks.
CFSDiskInfo* CreateDiskInfo(ZKRESULT* code = nullptr);
// Disk information that also lists the network volumes when that feature is on.
CFSDiskInfo* CreateVolSetListInfo(ZKRESULT* code = nullptr);
