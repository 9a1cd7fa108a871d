// The disk operation: kinds 1 to 5 (disk copy, delete, hide, set active, create an extended
// partition) over the machine's disks, and the settings an image operation shares with it (kind,
// option word, source and target sides, flags, multicast session path, addresses, TTL, server).
//
// DiskOperationImpl<Interface> implements every operation of CFSDiskOperation over an interface
// that derives from it: DiskOperation is the one for CFSDiskOperation itself, and an image
// operation derives from DiskOperationImpl<CFSImageOperation>, adds its own operations and
// overrides those it changes, calling DiskOperationImpl<CFSImageOperation>::Op for the shared
// behaviour. Both instantiations are compiled in disk_operation.cpp.
//
// Calls from one shared operation to another (SetDefaults to SetKind, SelectTarget to CheckTarget,
// ...) are qualified and never reach a derived class's override: the shared part behaves the same
// in every operation object that carries it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/memory.h"
#include "foundation/result_codes.h"
#include "engine/operations/op_interfaces.h"
#include "engine/operations/op_object.h"
#include "engine/operations/partition_select.h"

struct PI;

// Option bits of the option word; the word goes unchanged to the engine jobs.
inline constexpr std::uint32_t OPT_CHECK_FS = 0x2;
inline constexpr std::uint32_t OPT_CHECK_BAD_SECTORS = 0x4;
inline constexpr std::uint32_t OPT_COPY_FLAG_8 = 0x8;
inline constexpr std::uint32_t OPT_AUTO_RESIZE = 0x10;
inline constexpr std::uint32_t OPT_ALL_SECTORS = 0x40;
inline constexpr std::uint32_t OPT_COPY_FLAG_128 = 0x80;
inline constexpr std::uint32_t OPT_VERIFY = 0x100;
inline constexpr std::uint32_t OPT_REMOVABLE_IMAGE = 0x200;
inline constexpr std::uint32_t OPT_CBS_RAV = 0x400;
inline constexpr std::uint32_t OPT_HIDE_AFTER_RESTORE = 0x2000;
inline constexpr std::uint32_t OPT_VERIFY_IMAGE = 0x4000;

inline constexpr ZKRESULT ERR_NO_PARTITION_SELECTED = 1822;
inline constexpr ZKRESULT ERR_MCAST_NO_SESSION_NAME = 1868;
inline constexpr ZKRESULT ERR_DRIVE_NO_PARTITIONS = 1871;
inline constexpr ZKRESULT ERR_TARGET_IS_SOURCE = 1872;

// Every session path starts with this prefix, then a backslash and the session name.
inline constexpr const char kSessionPathPrefix[] = "\\\\.\\Lumetra";

template <typename Interface>
class DiskOperationImpl : public Interface, public ENGINE_OBJECT {
 public:
  CFSDiskOperation* AddRef() override;
  void Release() override;
  std::uint32_t Reserved2() override { return 0; }
  std::uint32_t Reserved3() override { return 0; }
  ZKRESULT SetKind(std::uint32_t kind) override;
  std::uint32_t GetKind() override { return kind_; }
  void SetOption(std::uint32_t bits) override { options_ |= bits; }
  void ClearOption(std::uint32_t bits) override { options_ &= ~bits; }
  bool IsOptionSet(std::uint32_t bits) override { return (options_ & bits) != 0; }
  std::uint32_t GetOptions() override { return options_; }
  void SetDefaults() override;
  ZKRESULT Run(JobStatus** status) override;
  ZKRESULT SetSourceDisk(std::int32_t disk) override;
  ZKRESULT CheckSourceDisk() override {
    return sourceInfo_->GetPartitionCount(0, 0) == 0 ? ERR_DRIVE_NO_PARTITIONS : ZK_OK;
  }
  std::uint32_t GetSourceDisk() override { return sourceInfo_->GetDisk(); }
  ZKRESULT SelectByRule(std::uint32_t rule, std::uint8_t filter) override {
    return sourceSelect_->SelectByRule(rule, filter);
  }
  ZKRESULT SelectPartition(std::uint32_t n) override { return sourceSelect_->Select(n); }
  std::uint32_t GetSelectedCount() override { return sourceSelect_->GetSelectedCount(); }
  std::uint32_t GetSelectedPartition() override { return sourceSelect_->GetFirstSelected(); }
  CFSInfo* GetSourceInfo() override { return sourceInfo_; }
  CPartitionSelect* GetPartitionSelect() override { return sourceSelect_; }
  bool IsPartitionSelected(std::uint32_t n) override { return sourceSelect_->IsSelected(n); }
  ZKRESULT ClearSelection(std::uint32_t rule, std::uint8_t filter) override {
    return sourceSelect_->UnselectByRule(rule, filter);
  }
  void UnselectPartition(std::uint32_t n) override { sourceSelect_->Unselect(n); }
  void SetSelectedSize(std::uint32_t n, double mb) override { sourceSelect_->SetSelectedSize(n, mb); }
  double GetSelectedSize(std::uint32_t n) override { return sourceSelect_->GetSelectedSize(n); }
  ZKRESULT SetTargetDisk(std::int32_t disk) override { return targetInfo_->SetDisk(disk); }
  std::uint32_t GetTargetDisk() override { return targetInfo_->GetDisk(); }
  ZKRESULT SelectTargetByRule(std::uint32_t rule, std::uint8_t filter) override {
    return targetSelect_->SelectByRule(rule, filter);
  }
  ZKRESULT SelectTarget(std::uint32_t n) override;
  std::uint32_t GetTargetPartition() override { return targetSelect_->GetFirstSelected(); }
  ZKRESULT CheckTarget(bool quiet) override;
  CFSInfo* GetTargetInfo() override { return targetInfo_; }
  CPartitionSelect* GetTargetSelect() override { return targetSelect_; }
  void SetMulticast(bool on) override { multicast_ = on; }
  bool IsMulticast() override { return multicast_; }
  void SetMulticastClient(bool on) override { multicastClient_ = on; }
  bool IsMulticastClient() override { return multicastClient_; }
  void SetCustomClientMode(bool on) override { customClientMode_ = on; }
  bool IsCustomClientMode() override { return customClientMode_; }
  void SetFlagE(bool on) override { flagE_ = on; }
  bool GetFlagE() override { return flagE_; }
  void SetNoActivePrompt(bool on) override { noActivePrompt_ = on; }
  bool IsNoActivePrompt() override { return noActivePrompt_; }
  ZKRESULT SetTimeToLive(std::int32_t ttl) override;
  std::int32_t GetTimeToLive() override { return timeToLive_; }
  ZKRESULT SetSessionPath(const char* name) override;
  const char* GetSessionPath() override { return sessionPath_; }
  ZKRESULT CheckSessionPath() override { return sessionPath_[0] == '\0' ? ERR_MCAST_NO_SESSION_NAME : ZK_OK; }
  void SetAddressTextA(const char* text) override { CopyText(addressTextA_, text); }
  const char* GetAddressTextA() override { return addressTextA_; }
  void SetInterfaceAddressText(const char* text) override { CopyText(interfaceAddressText_, text); }
  const char* GetInterfaceAddressText() override { return interfaceAddressText_; }
  void SetSecondAddressText(const char* text) override { CopyText(secondAddressText_, text); }
  const char* GetSecondAddressText() override { return secondAddressText_; }
  void SetServer(MCSERVER* server) override { server_ = server; }
  MCSERVER* GetServer() override { return server_; }
  void SetServerUI(MCSERVERUI* ui) override { serverUi_ = ui; }
  MCSERVERUI* GetServerUI() override { return serverUi_; }
  ZKRESULT ReadRestoreProfile() override { return ERR_NOT_HANDLED; }
  bool IsAnySizeChanged() override { return sourceSelect_->IsAnySizeChanged(); }
  void SetUserValue(std::uint32_t value) override { userValue_ = value; }
  std::uint32_t GetUserValue() override { return userValue_; }

  // ZK_OK when the object was made whole; otherwise the reason (the information objects or the
  // selections could not be made) and the object must only be released. A factory checks it.
  ZKRESULT ConstructionResult() const { return constructed_; }

 protected:
  // The source and target sides come from CreateVolSetListInfo.
  DiskOperationImpl();
  // Over the given information objects; the object takes over one reference of each (a null
  // one leaves the object unmade, see ConstructionResult).
  DiskOperationImpl(CFSDiskInfo* sourceInfo, CFSDiskInfo* targetInfo);
  // Releases both selections, then both information objects.
  virtual ~DiskOperationImpl();

  // The partition record of the first selected source partition.
  ZKRESULT SelectedRecord(PI** record);
  // The runs of kinds 2 to 5.
  ZKRESULT RunDelete();
  ZKRESULT RunHide();
  ZKRESULT RunSetActive();
  ZKRESULT RunCreateExtended();

  OP_REFCOUNT refs_;
  ZKRESULT constructed_ = ZK_OK;
  std::uint32_t kind_ = 0;
  CFSDiskInfo* sourceInfo_ = nullptr;
  CFSDiskInfo* targetInfo_ = nullptr;
  CPartitionSelect* sourceSelect_ = nullptr;
  CPartitionSelect* targetSelect_ = nullptr;
  bool multicast_ = false;
  bool multicastClient_ = false;
  bool customClientMode_ = false;
  bool flagE_ = false;
  bool noActivePrompt_ = false;
  std::int32_t timeToLive_ = -1;
  char sessionPath_[256] = {};
  char addressTextA_[25] = {};
  char interfaceAddressText_[25] = {};
  char secondAddressText_[25] = {};
  MCSERVER* server_ = nullptr;
  MCSERVERUI* serverUi_ = nullptr;
  std::uint32_t options_ = 0;
  std::uint32_t userValue_ = 0;

 private:
  // Copies at most N - 1 characters of text (null counts as empty) and ends the copy.
  template <std::size_t N>
  static void CopyText(char (&out)[N], const char* text) {
    std::size_t n = 0;
    if (text)
      for (; n + 1 < N && text[n]; ++n) out[n] = text[n];
    out[n] = '\0';
  }
  void Construct(CFSDiskInfo* sourceInfo, CFSDiskInfo* targetInfo);
};

extern template class DiskOperationImpl<CFSDiskOperation>;
extern template class DiskOperationImpl<CFSImageOperation>;

// The disk operation that CreateDiskOperation answers.
class DiskOperation final : public DiskOperationImpl<CFSDiskOperation> {
 public:
  DiskOperation() = default;
  DiskOperation(CFSDiskInfo* sourceInfo, CFSDiskInfo* targetInfo)
      : DiskOperationImpl<CFSDiskOperation>(sourceInfo, targetInfo) {}

 private:
  ~DiskOperation() override = default;
};
