/*
 * Answers questions about the partitions of one image file through the interface that also serves
 * disks, and checks image names before they are opened. OpenImage validates the name and opens the
 * store with no partition current. SetCurrentPartition then makes one current, and the
 * per-partition getters read that one, giving zero, false or an empty label when there is none.
 * The totals walk the partitions by moving the same current partition, so they change what later
 * getters report.
 */
#include "server/ops/image_info.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "foundation/file_access.h"
#include "foundation/memory.h"
#include "imagestore/part_store.h"
#include "engine/operations/engine_services_interface.h"
#include "engine/operations/media_change_callback.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/partition_select.h"

namespace {

constexpr double kBytesPerMB = 1048576.0;
constexpr std::uint8_t kFsFreeSpace = 3;
constexpr std::uint32_t kPartFlagActive = 0x1;
constexpr std::uint32_t kPartFlagLogical = 0x4;
constexpr std::uint8_t kTypeHiddenBit = 0x10;
constexpr std::uint32_t kStoreMediaFlags = 0x6;
constexpr std::uint32_t kStoreFlag20 = 0x20;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Where the name after the last separator starts (0 without one); npos-free by construction.
std::size_t NameStart(std::string_view path) {
  // Scans backwards and answers the index just past the last separator: "C:\a\b.zki" gives 5, and
  // a path ending in a separator gives its own length.
  for (std::size_t i = path.size(); i > 0; --i)
    if (IsSeparator(path[i - 1])) return i;
  return 0;
}

bool HasSeparator(std::string_view path) { return NameStart(path) != 0; }

// Span files of an image end in '.' and three digits.
bool HasSpanExtension(std::string_view path) {
  // The length test must come first, because size() - 4 is unsigned and would wrap for a shorter
  // name. "a.001" passes; "a.01" does not.
  if (path.size() < 4 || path[path.size() - 4] != '.') return false;
  for (std::size_t i = path.size() - 3; i < path.size(); ++i)
    if (path[i] < '0' || path[i] > '9') return false;
  return true;
}

bool IsDirectory(const char* path) {
  std::uint32_t attributes = 0;
  return FileSysGetAttributes(path, &attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool OnRemovableMedia(const char* path) {
  std::uint32_t flags = 0;
  return FileSysGetDriveFlags(path, &flags) && (flags & DRIVE_FLAG_REMOVABLE);
}

// The product is formed in double, so large partitions do not overflow 32 bits: 512 bytes times
// 4194304 sectors gives 2048 MB.
double ToMB(double sectorSize, double count) { return sectorSize * count / kBytesPerMB; }

// Holds one reference to the open store in image_. partitionOpen_ is true only while image_ is set
// and one of its partitions is open; Open() tests both before a getter touches the store.
class _CFSImageInfo final : public CFSImageInfo, public ENGINE_OBJECT {
 public:
  _CFSImageInfo() = default;
  ~_CFSImageInfo() { Reset(); }

  CFSInfo* AddRef() override {
    refs_.Add();
    return this;
  }
  void Release() override {
    // The destructor closes the store through Reset; no member may be touched after the delete.
    if (refs_.Drop()) delete this;
  }

  // Closes the partition before giving up the store. path_ and description_ are kept on purpose:
  // SetCurrentPartition reopens the same file from path_ after a Reset.
  void Reset() override {
    if (!image_) return;
    if (partitionOpen_) image_->ClosePartition();
    partitionOpen_ = false;
    image_->Release();
    image_ = nullptr;
  }

  std::uint32_t GetDisk() override { return 0; }
  std::uint32_t GetDiskOfPartition(std::uint32_t) override { return 0; }
  const char* GetPath() override { return path_; }
  bool IsImage() override { return true; }
  std::uint32_t GetFirstPartition() override { return 1; }
  std::uint32_t GetLastPartition() override {
    const std::uint32_t count = GetPartitionCount(0, 0);
    // Partitions count from 1, so three partitions end at 3. With no image the answer is still 1,
    // which is why a loop over the range must check the count first.
    return count == 0 ? GetFirstPartition() : GetFirstPartition() + count - 1;
  }
  std::uint32_t GetPartitionCount(std::uint8_t, std::uint8_t) override {
    return image_ ? image_->GetPartitionCount() : 0;
  }

  ZKRESULT CheckRestoreTarget(std::uint32_t target, CPartitionSelect* selection, std::int32_t* resizeChoice,
                              bool interactive) override {
    PI* pi = nullptr;
    ZKRESULT r = FindPartitionByIndex(target, &pi);
    if (r != ZK_OK) return r;
    IMAGE_PARTITION_ENTRY* list = nullptr;
    r = BuildImagePartitionList(selection, &list);
    if (r == ZK_OK) {
      CFSInfo* source = selection ? selection->GetInfo() : nullptr;
      r = CheckRestoreSpace(pi, list, source ? source->GetPath() : nullptr, resizeChoice, interactive);
    }
    // Freed on both outcomes, also when building the list failed.
    FreeImagePartitionList(&list);
    return r;
  }

  double GetTotalMB(std::uint32_t) override {
    double total = 0;
    ForEachPartition([&] { total += GetSizeMB(); });
    return total;
  }
  std::uint32_t GetPrimaryCount() override {
    std::uint32_t count = 0;
    ForEachPartition([&] {
      if (!IsLogical() && GetFsType() != kFsFreeSpace) ++count;
    });
    return count;
  }
  ZKRESULT GetChsLimitMB(double* out) override {
    if (out) *out = 0.0;
    return ZK_OK;
  }

  ZKRESULT SetCurrentPartition(std::uint32_t n) override {
    // The flag falls together with the close, so any failure below leaves no partition current
    // instead of a stale one.
    if (partitionOpen_) {
      image_->ClosePartition();
      partitionOpen_ = false;
    }
    // With the image open this returns at once; after a Reset it opens the file again. In
    // name-only mode it succeeds with image_ still null, and the call answers ZK_OK with no
    // partition current.
    const ZKRESULT r = OpenImage(path_, nameOnly_);
    if (r != ZK_OK) return r;
    if (!image_) return ZK_OK;
    // Callers count from 1 and the store from 0, so 1 opens partition 0; a zero here would wrap to
    // 0xFFFFFFFF.
    if (n == 0) return ERR_IMAGE_NO_SUCH_PARTITION;
    const std::uint32_t opened = image_->OpenPartition(n - 1);
    partitionOpen_ = opened == 0;
    return opened;
  }

  char GetDriveLetter() override { return Open() ? static_cast<char>(image_->GetDriveLetter()) : 0; }
  char* GetLabel(char* buffer, std::size_t length) override {
    if (!buffer || length == 0) return buffer;
    // Emptied before the call and terminated after it, so the caller gets a valid string with or
    // without an open partition.
    buffer[0] = '\0';
    if (Open()) image_->GetPartLabel(buffer, static_cast<std::uint32_t>(std::min<std::size_t>(length, UINT32_MAX)));
    buffer[length - 1] = '\0';
    return buffer;
  }
  std::uint8_t GetFsType() override { return Open() ? static_cast<std::uint8_t>(image_->GetFileSystemType()) : 0; }
  std::uint8_t GetPartitionType() override {
    return Open() ? static_cast<std::uint8_t>(image_->GetPartitionType()) : 0;
  }
  double GetSizeMB() override { return Open() ? ToMB(image_->GetSectorSize(), image_->GetTotalSectors()) : 0.0; }
  double GetMinSizeMB() override {
    return Open() ? ToMB(image_->GetSectorSize(), image_->GetMinimumSectors()) : 0.0;
  }
  double GetMinRestoreMB() override {
    return Open() ? ToMB(image_->GetSectorSize(), GetImageMinSects(image_)) : 0.0;
  }
  double GetUsedExtentMB() override {
    if (!Open()) return 0.0;
    return ToMB(image_->GetSectorSize(), static_cast<double>(image_->GetSectorsPerBlock()) * image_->GetBitmapMark1());
  }
  double GetUsedMB() override {
    if (!Open()) return 0.0;
    return ToMB(image_->GetSectorSize(), static_cast<double>(image_->GetSectorsPerBlock()) * image_->GetUsedBlockCount());
  }
  double GetFreeMB() override { return Open() ? GetSizeMB() - GetUsedMB() : 0.0; }
  std::uint32_t GetClusterSizeKB() override {
    if (!Open()) return 0;
    // Multiplied in 64 bits and capped, so an oversized product becomes 0xFFFFFFFF instead of
    // wrapping to a small size. 512 times 8 gives 4096 bytes.
    const std::uint64_t bytes = std::uint64_t{image_->GetSectorSize()} * image_->GetFatParam1();
    return ClusterSizeToKB(static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX)));
  }
  // These flags belong to the whole image, so only the store has to be open, not a partition.
  std::uint32_t GetImageMediaFlags() override { return image_ ? image_->GetStoreFlags() & kStoreMediaFlags : 0; }
  std::uint32_t GetImageFlag20() override { return image_ ? image_->GetStoreFlags() & kStoreFlag20 : 0; }
  bool CanHide() override { return false; }
  bool CanSetActive() override { return false; }
  bool IsSendableFs() override { return Open() && IsImageableFsType(GetFsType()); }
  bool IsExtended() override { return false; }
  bool IsLogical() override { return Open() && (image_->GetPartFlags() & kPartFlagLogical) != 0; }
  bool IsActive() override { return Open() && (image_->GetPartFlags() & kPartFlagActive) != 0; }
  bool IsBootable() override { return false; }
  bool IsHidden() override { return Open() && (GetPartitionType() & kTypeHiddenBit) != 0; }
  bool IsNetWareMirrored() override { return false; }
  bool IsSpanned() override { return Open() && image_->GetSpanCount() > 1; }
  std::uint32_t GetVolumeValue() override { return 0; }
  double GetReservedMB() override { return 0.0; }

  ZKRESULT OpenImage(const char* path, bool nameOnly) override {
    if (!path) path = "";
    // path_ holds the completed name, so only that exact text matches. On a match the current
    // partition stays open and nameOnly is not looked at.
    if (image_ && std::strcmp(path, path_) == 0) return ZK_OK;
    // The name is taken before anything is cleared: it may be the stored path itself. A longer
    // name would be cut into the name of another file.
    char work[IMAGE_PATH_BUFFER] = {};
    const std::size_t length = std::strlen(path);
    const bool fits = length < sizeof(work);
    if (fits) std::memcpy(work, path, length + 1);
    Reset();
    path_[0] = '\0';
    description_[0] = '\0';
    nameOnly_ = nameOnly;
    if (!fits) return ERR_FILE_CANNOT_OPEN;
    ZKRESULT r = CheckImageFileName(work, sizeof(work));
    if (r != ZK_OK) return r;
    if (!nameOnly) r = OpenStore(work);
    // Stored even when OpenStore fails: GetPath then reports the name that was tried, and since
    // image_ is null the next call with it tries again. After a refused name path_ stays empty.
    std::memcpy(path_, work, sizeof(path_));
    return r;
  }
  PartStore* GetPartStore() override { return image_; }
  const char* GetDescription() override { return description_; }

 private:
  bool Open() const { return image_ && partitionOpen_; }

  // Makes each partition of the image current in turn and calls visit for those that open.
  template <typename Visit>
  void ForEachPartition(Visit visit) {
    // GetLastPartition answers 1 even without partitions, so the empty case must leave here. The
    // walk does not restore the earlier partition: afterwards the last one tried is current, or
    // none if it failed to open.
    if (GetPartitionCount(0, 0) == 0) return;
    for (std::uint32_t n = GetFirstPartition(); n <= GetLastPartition(); ++n)
      if (SetCurrentPartition(n) == ZK_OK && Open()) visit();
  }

  ZKRESULT OpenStore(const char* path) {
    int error = 0;
    PartStore* store = PartStoreOpenReadOnly(path, g_mediaChangeCallback, &error);
    if (!store) return error != 0 ? static_cast<ZKRESULT>(error) : ERR_IMAGE_CORRUPT;
    // An image without partitions is refused, so image_ set means at least one. The store is not
    // yet in image_, so Reset would not release it.
    if (store->GetPartitionCount() == 0) {
      store->Release();
      return ERR_IMAGE_CORRUPT;
    }
    store->GetDescription(description_, sizeof(description_));
    description_[sizeof(description_) - 1] = '\0';
    image_ = store;
    return ZK_OK;
  }

  OP_REFCOUNT refs_;
  // Remembered so that SetCurrentPartition reopens the image in the same mode.
  bool nameOnly_ = false;
  bool partitionOpen_ = false;
  char path_[IMAGE_PATH_BUFFER] = {};
  char description_[256] = {};
  PartStore* image_ = nullptr;
};

}  // namespace

ZKRESULT CheckImageFileName(char* path, std::size_t size) {
  if (!path || size < IMAGE_PATH_BUFFER) return ERR_FILE_CANNOT_OPEN;
  // '*' and '?' are never the second byte of a double-byte character (nor part of a UTF-8
  // sequence), so a byte search finds exactly the wildcards.
  if (path[0] == '\0' || std::strpbrk(path, "*?") != nullptr || IsDirectory(path)) return ERR_FILE_CANNOT_OPEN;
  char full[IMAGE_PATH_BUFFER];
  if (!FileSysGetFullPath(path, full, sizeof(full))) return ERR_FILE_CANNOT_OPEN;
  // From here the caller's buffer holds the full path, and it keeps it even when a later test
  // refuses the name.
  std::memcpy(path, full, std::strlen(full) + 1);
  std::string_view p(path);
  if (HasSpanExtension(p)) return ERR_IMAGE_NAME_RESERVED_EXT;
  const bool removable = OnRemovableMedia(path);
  // An existing file on a fixed drive is taken as it is, without adding an extension. Removable
  // media is not probed for the file.
  if (!removable && FileSysExists(path)) return ZK_OK;
  if (!HasSeparator(p)) return ZK_OK;
  const std::size_t nameStart = NameStart(p);
  // The search starts at the name, so a dot in a folder does not count: a new "C:\v1.2\disk" still
  // becomes "C:\v1.2\disk.ZKI".
  if (p.find('.', nameStart) == std::string_view::npos) {
    static constexpr char kExtension[] = ".ZKI";
    // sizeof counts the terminator, so the extension needs 5 bytes: 251 characters just fit in
    // 256, 252 are refused.
    if (p.size() + sizeof(kExtension) > IMAGE_PATH_BUFFER) return ERR_FILE_CANNOT_OPEN;
    std::memcpy(path + p.size(), kExtension, sizeof(kExtension));
    p = std::string_view(path);
  }
  if (removable) return ZK_OK;
  // The folder of the name, as "<folder>/.", must exist.
  const char kept[2] = {path[nameStart], path[nameStart + 1]};
  // "C:\img\a.zki" is tested as "C:\img\." in the same buffer. The name contains a dot by now, so
  // both overwritten bytes lie within the string and its terminator; they must be put back before
  // returning.
  path[nameStart] = '.';
  path[nameStart + 1] = '\0';
  const bool folder = IsDirectory(path);
  path[nameStart] = kept[0];
  path[nameStart + 1] = kept[1];
  return folder ? ZK_OK : ERR_FILE_CANNOT_OPEN;
}

CFSImageInfo* NewImageInfo(ZKRESULT* code) {
  auto* info = new _CFSImageInfo;
  if (code) *code = info ? ZK_OK : ERR_OUT_OF_MEMORY;
  return info;
}
