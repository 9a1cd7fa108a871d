// What the operation and information objects have in common: result codes, operation kinds, the
// information interface through which selections and windows treat images and disks alike, and
// the reference counting of every object (made with one reference, destroyed by the last Release).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/result_codes.h"

// Answer of Run for a kind the object does not run, so that an outer object may run it.
inline constexpr ZKRESULT ERR_NOT_HANDLED = 956;
// A partition number outside the information object's range.
inline constexpr ZKRESULT ERR_UNKNOWN_FILE_SYSTEM = 101;
inline constexpr ZKRESULT ERR_BAD_DRIVE_NUMBER = 1838;
// A partition number that no disk holds.
inline constexpr ZKRESULT ERR_PARTITION_NOT_FOUND = 2;
// The selected partitions do not fit into the target.
inline constexpr ZKRESULT ERR_NO_SPACE_FOR_PARTITIONS = 982;

// Operation kinds.
inline constexpr std::uint32_t OP_DISK_COPY = 1;
inline constexpr std::uint32_t OP_DELETE = 2;
inline constexpr std::uint32_t OP_HIDE = 3;
inline constexpr std::uint32_t OP_SET_ACTIVE = 4;
inline constexpr std::uint32_t OP_CREATE_EXTENDED = 5;
inline constexpr std::uint32_t OP_CREATE_IMAGE = 100;
inline constexpr std::uint32_t OP_RESTORE_IMAGE = 101;
inline constexpr std::uint32_t OP_MULTICAST_SEND = 102;

class CPartitionSelect;

// Asks the user to confirm with OK and Cancel through the user-interface object, with the caption
// of a user-interface text; Cancel answers ERR_USER_CANCELLED, anything else 0.
ZKRESULT AskConfirmation(std::uint32_t captionId, const std::u16string& text);

// The questions an operation or a selection asks about the partitions of an image or of the
// disks. Numbers run from GetFirstPartition to GetLastPartition; queries of the current partition
// answer 0, 0.0, false or an empty text when there is none. Sizes are MB as doubles.
class CFSInfo {
 public:
  virtual CFSInfo* AddRef() = 0;
  virtual void Release() = 0;
  virtual void Reset() = 0;
  virtual std::uint32_t GetDisk() = 0;
  virtual std::uint32_t GetDiskOfPartition(std::uint32_t n) = 0;
  virtual const char* GetPath() = 0;
  virtual bool IsImage() = 0;
  virtual std::uint32_t GetFirstPartition() = 0;
  virtual std::uint32_t GetLastPartition() = 0;
  virtual std::uint32_t GetPartitionCount(std::uint8_t includeExtended, std::uint8_t includeFree) = 0;
  virtual ZKRESULT CheckRestoreTarget(std::uint32_t target, CPartitionSelect* selection, std::int32_t* resizeChoice,
                                      bool interactive) = 0;
  virtual double GetTotalMB(std::uint32_t flag) = 0;
  virtual std::uint32_t GetPrimaryCount() = 0;
  virtual ZKRESULT GetChsLimitMB(double* out) = 0;
  virtual ZKRESULT SetCurrentPartition(std::uint32_t n) = 0;
  virtual char GetDriveLetter() = 0;
  virtual char* GetLabel(char* buffer, std::size_t length) = 0;
  virtual std::uint8_t GetFsType() = 0;
  virtual std::uint8_t GetPartitionType() = 0;
  virtual double GetSizeMB() = 0;
  virtual double GetMinSizeMB() = 0;
  virtual double GetMinRestoreMB() = 0;
  virtual double GetUsedExtentMB() = 0;
  virtual double GetUsedMB() = 0;
  virtual double GetFreeMB() = 0;
  virtual std::uint32_t GetClusterSizeKB() = 0;
  virtual std::uint32_t GetImageMediaFlags() = 0;
  virtual std::uint32_t GetImageFlag20() = 0;
  virtual bool CanHide() = 0;
  virtual bool CanSetActive() = 0;
  virtual bool IsSendableFs() = 0;
  virtual bool IsExtended() = 0;
  virtual bool IsLogical() = 0;
  virtual bool IsActive() = 0;
  virtual bool IsBootable() = 0;
  virtual bool IsHidden() = 0;
  virtual bool IsNetWareMirrored() = 0;
  virtual bool IsSpanned() = 0;
  virtual std::uint32_t GetVolumeValue() = 0;
  virtual double GetReservedMB() = 0;

 protected:
  CFSInfo() = default;
  CFSInfo(const CFSInfo&) = delete;
  CFSInfo& operator=(const CFSInfo&) = delete;
  ~CFSInfo() = default;
};

// The reference count of an implementation object: 1 when made; the Release that takes it from
// 1 destroys the object.
class OP_REFCOUNT {
 public:
  void Add() { ++refs_; }
  // True when the caller must destroy the object now.
  bool Drop() { return --refs_ == 0; }
  std::uint32_t Count() const { return refs_; }

 private:
  std::uint32_t refs_ = 1;
};
