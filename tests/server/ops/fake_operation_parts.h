// Stand-ins for the information objects an image operation owns, for its tests: disk sides that
// see no disk, and image information over a real image opened through the image store library,
// which records the calls a test checks the order of.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "imagestore/part_store.h"
#include "server/ops/op_interfaces.h"

// Information that sees no partition; the stand-ins below answer what they are about.
template <typename Interface>
class FAKE_EMPTY_INFO : public Interface {
 public:
  // The count is kept for tests to read and does not control lifetime: Release deletes nothing, so
  // whoever created the object still has to end it.
  CFSInfo* AddRef() override {
    ++refs;
    return this;
  }
  void Release() override { --refs; }
  void Reset() override {}
  std::uint32_t GetDisk() override { return 0; }
  std::uint32_t GetDiskOfPartition(std::uint32_t) override { return 0; }
  const char* GetPath() override { return ""; }
  bool IsImage() override { return false; }
  std::uint32_t GetFirstPartition() override { return 1; }
  // Last 0 below first 1 is an empty range, so a loop from first to last does not run.
  // SetCurrentPartition agrees by failing for every number.
  std::uint32_t GetLastPartition() override { return 0; }
  std::uint32_t GetPartitionCount(std::uint8_t, std::uint8_t) override { return 0; }
  ZKRESULT CheckRestoreTarget(std::uint32_t, CPartitionSelect*, std::int32_t*, bool) override { return 0; }
  double GetTotalMB(std::uint32_t) override { return 0; }
  std::uint32_t GetPrimaryCount() override { return 0; }
  ZKRESULT GetChsLimitMB(double* out) override {
    *out = 0;
    return 0;
  }
  ZKRESULT SetCurrentPartition(std::uint32_t) override { return 2; }
  char GetDriveLetter() override { return '*'; }
  // A buffer of length 0 is left untouched; otherwise one terminator makes the label empty.
  char* GetLabel(char* buffer, std::size_t length) override {
    if (length) buffer[0] = '\0';
    return buffer;
  }
  std::uint8_t GetFsType() override { return 1; }
  std::uint8_t GetPartitionType() override { return 6; }
  // The fixed sizes fit together: 1 MB used and 9 MB free make up the 10 MB.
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

  // Starts at the creator's own reference, so it is back at 1 once each AddRef has been matched by
  // a Release.
  int refs = 1;
};

class FAKE_DISK_INFO final : public FAKE_EMPTY_INFO<CFSDiskInfo> {
 public:
  ZKRESULT SetDisk(std::int32_t n) override { return n == 0 ? 0 : 1838; }
  bool IsVolume() override { return false; }
  bool IsDomainController() override { return false; }
};

class FAKE_IMAGE_INFO final : public FAKE_EMPTY_INFO<CFSImageInfo> {
 public:
  // Clearing `store_` after the release keeps a second Reset, or the destructor, from releasing
  // the same store twice. `path_` stays, so GetPath still answers after a Reset.
  void Reset() override {
    calls.push_back("Reset");
    if (store_) store_->Release();
    store_ = nullptr;
  }
  // A full open of a.zki records "OpenImage a.zki" and then "Reset", since it closes the earlier
  // store through Reset. A name-only call records "OpenImage a.zki name" and returns before that,
  // so a store that is already open stays open. The path must not be null, as it is appended to a
  // string.
  ZKRESULT OpenImage(const char* path, bool nameOnly) override {
    calls.push_back(std::string("OpenImage ") + path + (nameOnly ? " name" : ""));
    path_ = path;
    if (nameOnly) return 0;
    Reset();
    int error = 0;
    store_ = PartStoreOpenReadOnly(path, nullptr, &error);
    // A failed open that left `error` at 0 would look like success, so it is reported as 2.
    return store_ ? 0 : static_cast<ZKRESULT>(error ? error : 2);
  }
  PartStore* GetPartStore() override { return store_; }
  const char* GetDescription() override { return "image text"; }
  const char* GetPath() override { return path_.c_str(); }
  bool IsImage() override { return true; }
  // Without an open store the last partition is 0, which makes the range empty and lets
  // SetCurrentPartition refuse every number.
  std::uint32_t GetLastPartition() override { return store_ ? store_->GetPartitionCount() : 0; }
  std::uint32_t GetPartitionCount(std::uint8_t, std::uint8_t) override { return GetLastPartition(); }
  // Checks the range but remembers no selection: the size and label getters keep their fixed
  // answers whichever partition was chosen.
  ZKRESULT SetCurrentPartition(std::uint32_t n) override { return n >= 1 && n <= GetLastPartition() ? 0 : 2; }

  // Release just counts, so the store reference is given back here if no Reset did it before.
  ~FAKE_IMAGE_INFO() {
    if (store_) store_->Release();
  }

  // Holds the calls in the order they came, including the Reset that a full OpenImage makes
  // itself.
  std::vector<std::string> calls;

 private:
  std::string path_;
  PartStore* store_ = nullptr;
};
