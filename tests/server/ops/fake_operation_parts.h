// Stand-ins for the two objects an image operation owns, for the tests of the image operation: a
// disk operation that only keeps what it is told (its source selection is a real selection), and
// image information over a real image opened through the image store library, which records the
// calls a test checks the order of.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "imagestore/part_store.h"
#include "server/ops/op_interfaces.h"
#include "server/ops/partition_select.h"
#include "tests/server/ops/fake_info.h"

class FAKE_IMAGE_INFO final : public CFSImageInfo {
 public:
  CFSInfo* AddRef() override {
    ++refs;
    return this;
  }
  void Release() override { --refs; }
  void Reset() override {
    calls.push_back("Reset");
    if (store_) store_->Release();
    store_ = nullptr;
  }
  ZKRESULT OpenImage(const char* path, bool nameOnly) override {
    calls.push_back(std::string("OpenImage ") + path + (nameOnly ? " name" : ""));
    path_ = path;
    if (nameOnly) return 0;
    Reset();
    int error = 0;
    store_ = PartStoreOpenReadOnly(path, nullptr, &error);
    return store_ ? 0 : static_cast<ZKRESULT>(error ? error : 2);
  }
  PartStore* GetPartStore() override { return store_; }
  const char* GetDescription() override { return "image text"; }
  std::uint32_t GetDisk() override { return 0; }
  std::uint32_t GetDiskOfPartition(std::uint32_t) override { return 0; }
  const char* GetPath() override { return path_.c_str(); }
  bool IsImage() override { return true; }
  std::uint32_t GetFirstPartition() override { return 1; }
  std::uint32_t GetLastPartition() override { return store_ ? store_->GetPartitionCount() : 0; }
  std::uint32_t GetPartitionCount(std::uint8_t, std::uint8_t) override { return GetLastPartition(); }
  ZKRESULT CheckRestoreTarget(std::uint32_t, CPartitionSelect*, std::int32_t*, bool) override { return 0; }
  double GetTotalMB(std::uint32_t) override { return 0; }
  std::uint32_t GetPrimaryCount() override { return 0; }
  ZKRESULT GetChsLimitMB(double* out) override {
    *out = 0;
    return 0;
  }
  ZKRESULT SetCurrentPartition(std::uint32_t n) override { return n >= 1 && n <= GetLastPartition() ? 0 : 2; }
  char GetDriveLetter() override { return '*'; }
  char* GetLabel(char* buffer, std::size_t length) override {
    if (length) buffer[0] = '\0';
    return buffer;
  }
  std::uint8_t GetFsType() override { return 1; }
  std::uint8_t GetPartitionType() override { return 6; }
  double GetSizeMB() override { return 10; }
  double GetMinSizeMB() override { return 1; }
  double GetMinRestoreMB() override { return 1; }
  double GetUsedExtentMB() override { return 1; }
  double GetUsedMB() override { return 1; }
  double GetFreeMB() override { return 9; }
  std::uint32_t GetClusterSizeKB() override { return 4; }
  std::uint32_t GetImageMediaFlags() override { return 0; }
  std::uint32_t GetImageFlag20() override { return 0; }
  bool CanHide() override { return false; }
  bool CanSetActive() override { return false; }
  bool IsSendableFs() override { return true; }
  bool IsExtended() override { return false; }
  bool IsLogical() override { return false; }
  bool IsActive() override { return false; }
  bool IsBootable() override { return false; }
  bool IsHidden() override { return false; }
  bool IsNetWareMirrored() override { return false; }
  bool IsSpanned() override { return false; }
  std::uint32_t GetVolumeValue() override { return 0; }
  double GetReservedMB() override { return 0; }

  ~FAKE_IMAGE_INFO() {
    if (store_) store_->Release();
  }

  int refs = 1;
  std::vector<std::string> calls;

 private:
  std::string path_;
  PartStore* store_ = nullptr;
};

class FAKE_DISK_OPERATION final : public CFSDiskOperation {
 public:
  FAKE_DISK_OPERATION() : disks_({}), select_(CreatePartitionSelect(&disks_)) {}
  ~FAKE_DISK_OPERATION() { select_->Release(); }

  CFSDiskOperation* AddRef() override {
    ++refs;
    return this;
  }
  void Release() override { --refs; }
  std::uint32_t Reserved2() override { return 0; }
  std::uint32_t Reserved3() override { return 0; }
  ZKRESULT SetKind(std::uint32_t kind) override {
    kind_ = kind;
    return kind;
  }
  std::uint32_t GetKind() override { return kind_; }
  void SetOption(std::uint32_t bits) override { options_ |= bits; }
  void ClearOption(std::uint32_t bits) override { options_ &= ~bits; }
  bool IsOptionSet(std::uint32_t bits) override { return (options_ & bits) != 0; }
  std::uint32_t GetOptions() override { return options_; }
  void SetDefaults() override {
    kind_ = 0;
    options_ = (options_ & (16 | 512)) | 2;
    multicast_ = client_ = custom_ = false;
    server_ = nullptr;
    ui_ = nullptr;
  }
  ZKRESULT Run(JobStatus**) override { return kind_ >= 1 && kind_ <= 5 ? 88 : 956; }
  ZKRESULT SetSourceDisk(std::int32_t) override { return 0; }
  ZKRESULT CheckSourceDisk() override { return 0; }
  std::uint32_t GetSourceDisk() override { return 0; }
  ZKRESULT SelectByRule(std::uint32_t rule, std::uint8_t filter) override { return select_->SelectByRule(rule, filter); }
  ZKRESULT SelectPartition(std::uint32_t n) override { return select_->Select(n); }
  std::uint32_t GetSelectedCount() override { return select_->GetSelectedCount(); }
  std::uint32_t GetSelectedPartition() override { return select_->GetFirstSelected(); }
  CFSInfo* GetSourceInfo() override { return &disks_; }
  CPartitionSelect* GetPartitionSelect() override { return select_; }
  bool IsPartitionSelected(std::uint32_t n) override { return select_->IsSelected(n); }
  ZKRESULT ClearSelection(std::uint32_t rule, std::uint8_t filter) override { return select_->UnselectByRule(rule, filter); }
  void UnselectPartition(std::uint32_t n) override { select_->Unselect(n); }
  void SetSelectedSize(std::uint32_t n, double mb) override { select_->SetSelectedSize(n, mb); }
  double GetSelectedSize(std::uint32_t n) override { return select_->GetSelectedSize(n); }
  ZKRESULT SetTargetDisk(std::int32_t) override { return 0; }
  std::uint32_t GetTargetDisk() override { return 0; }
  ZKRESULT SelectTargetByRule(std::uint32_t, std::uint8_t) override { return 0; }
  ZKRESULT SelectTarget(std::uint32_t) override { return 0; }
  std::uint32_t GetTargetPartition() override { return 0; }
  ZKRESULT CheckTarget(bool) override { return 0; }
  CFSInfo* GetTargetInfo() override { return &disks_; }
  CPartitionSelect* GetTargetSelect() override { return select_; }
  void SetMulticast(bool on) override { multicast_ = on; }
  bool IsMulticast() override { return multicast_; }
  void SetMulticastClient(bool on) override { client_ = on; }
  bool IsMulticastClient() override { return client_; }
  void SetCustomClientMode(bool on) override { custom_ = on; }
  bool IsCustomClientMode() override { return custom_; }
  void SetFlagE(bool) override {}
  bool GetFlagE() override { return false; }
  void SetNoActivePrompt(bool) override {}
  bool IsNoActivePrompt() override { return false; }
  ZKRESULT SetTimeToLive(std::int32_t ttl) override {
    ttl_ = ttl;
    return 0;
  }
  std::int32_t GetTimeToLive() override { return ttl_; }
  ZKRESULT SetSessionPath(const char* name) override {
    session_ = std::string("\\\\.\\Lumetra\\") + name;
    return 0;
  }
  const char* GetSessionPath() override { return session_.c_str(); }
  ZKRESULT CheckSessionPath() override { return session_.empty() ? 1868 : 0; }
  void SetAddressTextA(const char*) override {}
  const char* GetAddressTextA() override { return ""; }
  void SetInterfaceAddressText(const char* text) override { iface_ = text; }
  const char* GetInterfaceAddressText() override { return iface_.c_str(); }
  void SetSecondAddressText(const char* text) override { second_ = text; }
  const char* GetSecondAddressText() override { return second_.c_str(); }
  void SetServer(MCSERVER* server) override { server_ = server; }
  MCSERVER* GetServer() override { return server_; }
  void SetServerUI(MCSERVERUI* ui) override { ui_ = ui; }
  MCSERVERUI* GetServerUI() override { return ui_; }
  ZKRESULT ReadRestoreProfile() override { return 956; }
  bool IsAnySizeChanged() override { return false; }
  void SetUserValue(std::uint32_t) override {}
  std::uint32_t GetUserValue() override { return 0; }

  int refs = 1;

 private:
  FakeInfo disks_;
  CPartitionSelect* select_;
  std::uint32_t kind_ = 0, options_ = 0;
  bool multicast_ = false, client_ = false, custom_ = false;
  std::int32_t ttl_ = -1;
  std::string session_, iface_ = "192.168.0.1", second_ = "192.168.0.254";
  MCSERVER* server_ = nullptr;
  MCSERVERUI* ui_ = nullptr;
};
