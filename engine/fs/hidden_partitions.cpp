/*
 * Resolves paths that name a partition by disk and number, or by running number, and serves file
 * operations on what they name. Each operation parses the path, walks the disk list to the record
 * and strips the path down to the part inside the partition. From there FAT work runs on a volume
 * object made for that one call or handle, while NTFS opens, queries and listings go through the
 * engine's file functions. Directory listings are read completely before the first entry is handed
 * out, so an iterator needs no volume behind it. The only state kept between calls is the list of
 * volume names and the link into the extender chain.
 */
#include "engine/fs/hidden_partitions.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/fat/fat_dir_entry.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_names.h"
#include "foundation/code_page.h"
#include "foundation/file_access.h"
#include "foundation/file_object.h"

namespace {

// Reads a decimal number of at least one digit; false when there is none or it overflows.
bool ReadNumber(const char* p, std::size_t* at, std::uint32_t* out) {
  // The 64-bit sum makes overflow visible before it is cut: "4294967296" reaches 4294967296, one
  // above 0xFFFFFFFF, and is refused. The caller's offset and number change only on success.
  std::uint64_t value = 0;
  std::size_t i = *at;
  while (std::isdigit(static_cast<unsigned char>(p[i]))) {
    value = value * 10 + static_cast<unsigned>(p[i] - '0');
    if (value > 0xFFFFFFFFu) return false;
    ++i;
  }
  if (i == *at) return false;
  *at = i;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// Free space, the extended container and EPBR entries take no host number, so they neither match a
// disk path nor appear in the volume list.
bool CountedOnDisk(const PI* p) { return p->fsCode != FS_FREE && p->fsCode != FS_EXTENDED && p->fsCode != FS_EPBR; }

// The number the host's partitioning tools give a volume of the disk: 1-4 for an entry of the
// master boot record, 5 and up for the logical partitions in chain order; `logicals` counts the
// logical partitions met so far on the disk. 0 for a record that has no number.
std::uint32_t HostNumber(const PI* p, std::uint32_t* logicals) {
  if (!CountedOnDisk(p)) return 0;
  // The counter moves with each logical partition, so the caller must start it at 0 for every disk
  // and pass the records in order without skipping one. With two logicals already met, the next
  // gets 5 + 2 = 7.
  if (GetPiKind(p) == PI_KIND_LOGICAL) return 5 + (*logicals)++;
  return p->slot < 4 ? p->slot + 1u : 0;
}

// Stands in wherever a file time is asked for: the entries collected here carry no time of their
// own.
FILETIME Time1980() {
  FILETIME t;
  MakeFileTime(&t, 1980, 1, 1, 0, 0, 0, 0);
  return t;
}

// Callers may pass a null buffer or size 0 for a name they do not want, as GetAttributes does.
void CopyCut(char* buffer, std::uint32_t size, const std::string& text) {
  if (buffer && size) CopyCutName(buffer, size, text);
}

// The partition's own volume object for one call or one open file, beside any shared one.
std::unique_ptr<FAT_FILESYSTEM> PrivateVolume(PI* pi) {
  // NTFS partitions are reached through their shared volume; every other code is read as FAT.
  if (!pi || pi->fsCode == FS_NTFS) return nullptr;
  // The caller owns the volume, and it goes away with the pointer. Init has to succeed first; on
  // failure the half-made object is destroyed here and callers see only null.
  std::unique_ptr<FAT_FILESYSTEM> volume(new FAT_FILESYSTEM(pi));
  if (!volume || volume->Init() != ZK_OK) return nullptr;
  return volume;
}

// The path inside the partition without its leading backslash.
std::string Inside(const char* path, std::size_t rest) {
  // Only one backslash is taken from each end: "\docs\" becomes "docs", and "\" becomes empty,
  // which callers take as the root. The second test for empty is needed because the erase may have
  // removed the only character.
  std::string s = path + rest;
  if (!s.empty() && s[0] == '\\') s.erase(0, 1);
  if (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

// One open FAT file together with the volume it lives on. Size and position are tracked here, and
// the volume is told about them late: a seek waits for the next transfer, and a size that grew
// waits for Flush or the destructor.
class HIDPART_FILEHANDLE : public FILEHANDLE {
 public:
  explicit HIDPART_FILEHANDLE(std::unique_ptr<FAT_FILESYSTEM> volume) : volume_(std::move(volume)) {}
  ~HIDPART_FILEHANDLE() override {
    // A size still owed to the volume is stored before the flush. The file handle is deleted in
    // this body because volume_, a member, is destroyed right after it. Results are dropped here,
    // so a caller that must know whether the data was stored calls Flush first.
    if (file_) {
      if (grown_) volume_->SetFileSize(file_, size_);
      file_->Flush();
      delete file_;
    }
  }

  bool OpenExisting(const std::string& rest) {
    if (volume_->FileOpen(rest.c_str(), &file_, FAT_MASK_ANY) != ZK_OK || !file_) {
      file_ = nullptr;
      return false;
    }
    // A directory is refused with file_ still set; the destructor frees it when the caller
    // releases the handle.
    if (!file_->IsFile()) return false;
    file_->deferredUpdate = true;
    size_ = file_->GetSize();
    return true;
  }
  FAT_FILESYSTEM* Volume() { return volume_.get(); }

  std::uint64_t GetSize() override { return size_; }
  bool SetSize(std::uint64_t size) override {
    // Set before the attempt, so that the next transfer seeks again whether or not the size change
    // worked. After a cut below the current position, transfers fail until a position within the
    // file is set: at position 1000 with size 500, Place refuses.
    pending_ = true;
    if (!file_ || size > 0xFFFFFFFFu || volume_->SetFileSize(file_, static_cast<std::uint32_t>(size)) != ZK_OK)
      return false;
    size_ = static_cast<std::uint32_t>(size);
    grown_ = false;
    return true;
  }
  std::uint64_t GetPosition() override { return position_; }
  bool SetPosition(std::uint64_t position) override {
    if (position == position_) return true;
    position_ = position > 0xFFFFFFFFu ? 0x7FFFFFFF : static_cast<std::uint32_t>(position);
    // Nothing is sought yet, so a position past the end is accepted here and fails at the next
    // Read or Write.
    pending_ = true;
    return true;
  }
  bool Read(void* buffer, std::uint32_t size, std::uint32_t* count) override {
    if (count) *count = 0;
    if (!file_ || !Place()) return false;
    // Place has made sure that position_ is not above size_, so the subtraction cannot wrap. With
    // size_ 1000 and position_ 900, a request for 200 bytes gives 100; at the end of the file n is
    // 0 and the read succeeds with a count of 0.
    const std::uint32_t n = std::min<std::uint32_t>(size, size_ - position_);
    if (n && volume_->Read(file_, buffer, n) != ZK_OK) {
      pending_ = true;
      return false;
    }
    position_ += n;
    if (count) *count = n;
    return true;
  }
  bool Write(const void* buffer, std::uint32_t size, std::uint32_t* count) override {
    if (count) *count = 0;
    if (!file_ || !Place()) return false;
    if (size && volume_->WriteClusters(file_, buffer, size) != ZK_OK) {
      // After a failed transfer the volume's own place in the file is not relied on; the next call
      // seeks back to position_, which has not moved.
      pending_ = true;
      return false;
    }
    position_ += size;
    // Only the handle learns the new size here. Two writes of 600 bytes to an empty file bring
    // size_ to 1200, and a single SetFileSize(1200) follows at the flush.
    if (position_ > size_) {
      size_ = position_;
      grown_ = true;
    }
    if (count) *count = size;
    return true;
  }
  FILETIME GetFileTime() override { return FILETIME{}; }
  bool SetFileTime(const FILETIME&) override { return false; }
  bool Flush() override {
    if (!file_) return false;
    if (grown_) {
      // On failure grown_ stays set, so a later Flush or the destructor tries again. On success
      // the next transfer has to seek anew, because SetFileSize came in between.
      if (volume_->SetFileSize(file_, size_) != ZK_OK) return false;
      grown_ = false;
      pending_ = true;
    }
    return file_->Flush() == ZK_OK;
  }

 private:
  // Seeks when the position was set or an I/O failed.
  bool Place() {
    // Sequential transfers take this way out and cost no seek. It holds because each transfer that
    // succeeds moves position_ by the bytes it moved.
    if (!pending_) return true;
    // A position equal to size_ is allowed, which is what lets a write append.
    if (position_ > size_ || volume_->Seek(file_, position_) != ZK_OK) return false;
    pending_ = false;
    return true;
  }

  std::unique_ptr<FAT_FILESYSTEM> volume_;
  FAT_FILE_HANDLE* file_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t position_ = 0;
  // True while size_ is ahead of what SetFileSize was last given.
  bool grown_ = false;
  // True while the volume's place in the file may differ from position_.
  bool pending_ = false;
};

// A file of an NTFS partition through the engine's shared NTFS volume (its file object), so that
// no second volume object of the partition keeps bitmaps of its own.
class HIDPART_NTFS_FILEHANDLE : public FILEHANDLE {
 public:
  // Takes over the open file; the destructor closes it.
  explicit HIDPART_NTFS_FILEHANDLE(FILE_BASE* file) : file_(file) {}
  ~HIDPART_NTFS_FILEHANDLE() override { zkFileClose(file_, 0, nullptr); }

  // Opens an existing file for writing, else for reading where the partition cannot be locked;
  // with `create`, makes the file when it is missing and opens it for writing.
  static FILEHANDLE* Open(PI* pi, const std::string& inside, bool create) {
    // Inside removed the leading backslash, and the engine's file functions are given paths that
    // start at the root.
    const std::string path = "\\" + inside;
    FILE_BASE* file = nullptr;
    if (create) {
      if (zkFileOpen(&file, path.c_str(), FILE_CREATE_ALWAYS | FILE_ENGINE_IO, pi, 0, 0) != ZK_OK) return nullptr;
    } else if (zkFileOpen(&file, path.c_str(), FILE_READ_WRITE | FILE_ENGINE_IO, pi, 0, 0) != ZK_OK &&
               zkFileOpen(&file, path.c_str(), FILE_READ | FILE_ENGINE_IO, pi, 0, 0) != ZK_OK) {
      return nullptr;
    }
    return new HIDPART_NTFS_FILEHANDLE(file);
  }

  std::uint64_t GetSize() override {
    std::uint64_t size = 0;
    return zkFileGetSize(file_, &size) == ZK_OK ? size : 0;
  }
  bool SetSize(std::uint64_t size) override {
    // The range test comes before the cast, which would otherwise turn 0x100000000 into 0 and ask
    // for an empty file.
    return size <= 0xFFFFFFFFu && zkFileSetSize(file_, static_cast<std::uint32_t>(size), 0) == ZK_OK;
  }
  std::uint64_t GetPosition() override {
    std::uint64_t position = 0;
    return file_->GetPosition(&position) == ZK_OK ? position : 0;
  }
  bool SetPosition(std::uint64_t position) override {
    return position <= 0xFFFFFFFFu &&
           zkFileSeek(file_, static_cast<std::uint32_t>(position), 0, FILE_SEEK_START) == ZK_OK;
  }
  bool Read(void* buffer, std::uint32_t size, std::uint32_t* count) override {
    std::uint32_t n = 0;
    const ZKRESULT r = zkFileRead(file_, buffer, size, &n);
    if (count) *count = n;
    // Reaching the end is no failure: the caller gets true and a short count, as from the FAT
    // handle.
    return r == ZK_OK || r == ERR_FILE_END;
  }
  bool Write(const void* buffer, std::uint32_t size, std::uint32_t* count) override {
    std::uint32_t n = 0;
    const ZKRESULT r = zkFileWrite(file_, buffer, size, &n);
    if (count) *count = n;
    return r == ZK_OK;
  }
  FILETIME GetFileTime() override { return FILETIME{}; }
  bool SetFileTime(const FILETIME&) override { return false; }
  bool Flush() override { return true; }

 private:
  FILE_BASE* file_;
};

// What a listing keeps of an entry. Size and time are not collected, so the iterator reports 0 and
// the fixed 1980 date.
struct ENTRY {
  std::string name;
  std::uint32_t attributes;
};

// Walks a list it owns, so changes made to the directory after FindFirst do not show, and the
// volume that was read may already be gone.
class HIDPART_FILEITERATOR : public FILEITERATOR {
 public:
  explicit HIDPART_FILEITERATOR(std::vector<ENTRY> entries) : entries_(std::move(entries)) {}
  bool Next(char* name, std::uint32_t size, std::uint32_t* attributes, FILETIME* time,
            std::uint64_t* fileSize) override {
    if (index_ >= entries_.size()) return false;
    const ENTRY& e = entries_[index_++];
    CopyCut(name, size, e.name);
    if (attributes) *attributes = e.attributes;
    if (time) *time = Time1980();
    if (fileSize) *fileSize = 0;
    return true;
  }

 private:
  std::vector<ENTRY> entries_;
  std::size_t index_ = 0;
};

class HIDPART_FILESYSEXTENDER : public FILESYSEXTENDER {
 public:
  bool NormalizePath(char* path) override {
    // Only the form of the path is checked: the text is left unchanged, and the partition it names
    // need not exist.
    std::size_t rest = 0;
    std::uint32_t a = 0, b = 0;
    return HidPartParsePath(path, &rest, &a, &b) || HidPartParseNumber(path, &rest, &a);
  }
  FILEHANDLE* OpenStream(const char*, const char*) override { return nullptr; }
  FILEHANDLE* Open(const char* path) override { return OpenFile(path, false); }
  FILEHANDLE* OpenReadOnly(const char* path) override { return OpenFile(path, false); }
  FILEHANDLE* OpenRegular(const char* path) override { return OpenFile(path, false); }
  FILEHANDLE* Create(const char* path) override { return OpenFile(path, true); }

  bool GetFileInfo(const char* path, char* name, std::uint32_t size, std::uint32_t* attributes, FILETIME* time,
                   std::uint64_t* fileSize) override {
    std::size_t rest = 0;
    PI* pi = HidPartFindPi(path, &rest);
    if (!pi) return false;
    const std::string inside = Inside(path, rest);
    // The root has no directory entry to look up, so its answer is made up here.
    if (inside.empty()) {
      CopyCut(name, size, "\\");
      if (attributes) *attributes = FILE_ATTR_DIRECTORY;
      if (time) *time = Time1980();
      if (fileSize) *fileSize = 0;
      return true;
    }
    if (pi->fsCode == FS_NTFS) {
      std::uint32_t found = 0;
      if (zkFileGetAttributes(("\\" + inside).c_str(), &found, pi, 0x100) != ZK_OK) return false;
      const std::size_t slash = inside.rfind('\\');
      CopyCut(name, size, slash == std::string::npos ? inside : inside.substr(slash + 1));
      if (attributes) *attributes = found;
      if (time) *time = Time1980();
      if (fileSize) {
        *fileSize = 0;
        // The size is known only through an open file, so the file is opened just when the caller
        // asked for it. Directories, and files that cannot be opened, report 0.
        FILEHANDLE* h = (found & FILE_ATTR_DIRECTORY) ? nullptr : HIDPART_NTFS_FILEHANDLE::Open(pi, inside, false);
        if (h) {
          *fileSize = h->GetSize();
          h->Release();
        }
      }
      return true;
    }
    auto volume = PrivateVolume(pi);
    FAT_FILE_HANDLE* file = nullptr;
    if (!volume || volume->FileOpen(inside.c_str(), &file, FAT_MASK_ANY) != ZK_OK || !file) return false;
    // Declared after the volume, so the file handle is destroyed before the volume it came from,
    // on every way out.
    std::unique_ptr<FAT_FILE_HANDLE> owned(file);
    const std::size_t slash = inside.rfind('\\');
    // Only the last part of the path is the name: "docs\a.txt" gives "a.txt", and a path without a
    // backslash is the name itself.
    CopyCut(name, size, slash == std::string::npos ? inside : inside.substr(slash + 1));
    if (attributes) *attributes = file->GetAttributes() & FILE_ATTR_CARRIED;
    if (time) *time = Time1980();
    if (fileSize) *fileSize = file->IsFile() ? file->GetSize() : 0;
    return true;
  }
  bool GetAttributes(const char* path, std::uint32_t* attributes) override {
    return GetFileInfo(path, nullptr, 0, attributes, nullptr, nullptr);
  }
  bool SetAttributes(const char*, std::uint32_t) override { return false; }
  bool Rename(const char*, const char*) override { return false; }
  // A directory goes only when it is empty: the driver refuses one that still holds entries.
  bool Delete(const char* path) override {
    std::size_t rest = 0;
    PI* pi = HidPartFindPi(path, &rest);
    auto volume = PrivateVolume(pi);
    const std::string inside = Inside(path, rest);
    // An empty inner path means the root, which must not be passed on for deletion. PrivateVolume
    // gives null for an unknown partition and for NTFS, so both answer false.
    return volume && !inside.empty() && volume->FileDelete(inside.c_str(), FAT_MASK_ANY) == ZK_OK;
  }
  FILEITERATOR* FindFirst(const char* directory, char* name, std::uint32_t size, std::uint32_t* attributes,
                          FILETIME* time, std::uint64_t* fileSize) override {
    std::size_t rest = 0;
    PI* pi = HidPartFindPi(directory, &rest);
    if (pi && pi->fsCode == FS_NTFS) return FindFirstNtfs(pi, Inside(directory, rest), name, size, attributes, time, fileSize);
    auto volume = PrivateVolume(pi);
    if (!volume) return nullptr;
    std::uint32_t dir = 0;
    const std::string inside = Inside(directory, rest);
    if (!inside.empty()) {
      FAT_FILE_HANDLE* handle = nullptr;
      if (volume->FileOpen(inside.c_str(), &handle, FAT_MASK_DIRECTORY) != ZK_OK || !handle) return nullptr;
      dir = handle->GetStartCluster();
      delete handle;
      if (dir == 0 && volume->GetFatType() == 3) dir = volume->GetRootCluster();
    }
    // Everything is collected while the private volume is alive; it is destroyed on return, and
    // the iterator lives on without it.
    std::vector<ENTRY> entries;
    const ZKRESULT r = volume->ForEachEntry(dir, [&](const DIR_ENTRY_AT& at) {
      // The volume label is stored as a directory entry but is no file. Returning true goes on to
      // the next entry.
      if (at.entry->attributes & ATTR_VOLUME) return true;
      char text[2 * kMaxLongNameChars + 4] = {};
      if (at.longName) ConvertCodePageString(CP_SLOT_DOS, text, CP_SLOT_UTF16, at.longName, sizeof text - 2);
      else FormatEntryName(text, *at.entry);
      if (std::strcmp(text, ".") && std::strcmp(text, ".."))
        entries.push_back({text, static_cast<std::uint32_t>(at.entry->attributes & FILE_ATTR_CARRIED)});
      return true;
    });
    // An empty directory and a failed walk give the same null.
    if (r != ZK_OK || entries.empty()) return nullptr;
    auto* it = new HIDPART_FILEITERATOR(std::move(entries));
    if (!it) return nullptr;
    // The call itself delivers the first entry, so the iterator is returned already standing
    // before the second.
    if (!it->Next(name, size, attributes, time, fileSize)) {
      it->Release();
      return nullptr;
    }
    return it;
  }
  // Parents are not made.
  bool CreateDirectory(const char* path) override {
    std::size_t rest = 0;
    PI* pi = HidPartFindPi(path, &rest);
    auto volume = PrivateVolume(pi);
    const std::string inside = Inside(path, rest);
    return volume && !inside.empty() && volume->FileCreate(inside.c_str(), ATTR_DIRECTORY) == ZK_OK;
  }
  bool RemoveDirectory(const char*) override { return false; }
  bool GetFullPath(const char* path, char* buffer, std::uint32_t size) override {
    char canonical[140];
    if (!CanonicalizePath(path, canonical, sizeof canonical)) return false;
    CopyCut(buffer, size, canonical);
    return true;
  }
  std::uint32_t GetVolumeCount() override {
    // The list is built on the first call and kept, so later calls do not see partitions that
    // changed since. GetVolumeRoot reads the same names and therefore needs this call first.
    if (count_ >= 0) return static_cast<std::uint32_t>(count_);
    count_ = 0;
    names_.clear();
    std::size_t used = 0;
    DRIVE_INFO* d = nullptr;
    zkGetDiskListEx(&d, 0);
    for (std::uint32_t n = 1; d; d = d->next, ++n) {
      std::uint32_t logicals = 0;
      for (PI* p = d->firstPi; p; p = p->next) {
        // The number is taken before the Listed test, because unlisted logical partitions must
        // move the counter too. If the first logical is not listed and the second is, the second
        // is still part6, the number HidPartFindPi will look for.
        const std::uint32_t m = HostNumber(p, &logicals);
        if (m == 0 || !Listed(p)) continue;
        const std::string name = "\\\\.\\disk" + std::to_string(n) + ".part" + std::to_string(m);
        // The names with their terminators are held to 1024 characters in all. "\\.\disk1.part5"
        // takes 15 + 1 = 16, so 64 such names just fit. A name that does not fit is passed over,
        // and a shorter one after it may still get in.
        if (used + name.size() + 1 > 1024) continue;
        used += name.size() + 1;
        names_.push_back(name);
        ++count_;
      }
    }
    return static_cast<std::uint32_t>(count_);
  }
  bool GetVolumeRoot(std::uint32_t index, char* buffer, std::uint32_t size) override {
    // An index past the list gives an empty string and still true, so callers have to stop at
    // GetVolumeCount.
    CopyCut(buffer, size, index < names_.size() ? names_[index] : std::string());
    return true;
  }
  bool GetVolumeInformation(const char* path, char* label, std::uint32_t size) override {
    PI* pi = HidPartFindPi(path);
    if (!pi) return false;
    // The label comes from the partition record; no volume is opened, so this works for NTFS
    // partitions as well.
    CopyCut(label, size, pi->label);
    return true;
  }
  bool SetVolumeLabel(const char*, const char*) override { return false; }
  bool GetDriveFlags(const char*, std::uint32_t* flags) override {
    if (flags) *flags = 0;
    return true;
  }
  bool GetNetworkName(const char*, char*, std::uint32_t) override { return false; }
  bool GetAccessFlags(const char*, std::uint32_t* flags) override {
    if (flags) *flags = ACCESS_WRITABLE;
    return true;
  }
  // False when the partition or its volume cannot be read: no answer is not "no space".
  bool GetFreeSpace(const char* path, std::uint64_t* total, std::uint64_t* free) override {
    if (total) *total = 0;
    if (free) *free = 0;
    auto volume = PrivateVolume(HidPartFindPi(path));
    if (!volume) return false;
    // Widening before each product keeps large volumes right: 512 bytes times 64 sectors is 32768
    // per cluster, and 200000 clusters make 6553600000 bytes, more than 32 bits hold.
    const std::uint64_t cluster = std::uint64_t{volume->GetBytesPerSector()} * volume->GetSectorsPerCluster();
    if (total) *total = std::uint64_t{volume->GetClusterCount()} * cluster;
    if (free) *free = std::uint64_t{FatInfoCountFreeClusters(volume->GetFatInfo())} * cluster;
    return true;
  }
  void RefreshVolumes(const char*) override {}
  bool Replace(const char*, const char*) override { return false; }

 private:
  static bool Listed(const PI* p) {
    static const std::uint8_t kFatTypes[] = {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E, 0x11, 0x14, 0x16, 0x1B, 0x1C, 0x1E};
    bool type = std::memchr(kFatTypes, p->typeByte, sizeof kFatTypes) != nullptr;
    // The type byte 0x07 is shared by several file systems, so these two count only when the
    // record's file-system code says NTFS.
    if ((p->typeByte == 0x07 || p->typeByte == 0x17) && p->fsCode == FS_NTFS) type = true;
    // Partitions the system has mounted are left out of the list only; a path that names one still
    // resolves.
    return type && !(p->flags & PI_FLAG_OS_MOUNTED);
  }

  // The entries of an NTFS directory through the file object's search.
  static FILEITERATOR* FindFirstNtfs(PI* pi, const std::string& inside, char* name, std::uint32_t size,
                                     std::uint32_t* attributes, FILETIME* time, std::uint64_t* fileSize) {
    FILE_BASE* file = nullptr;
    // The root is opened just to obtain a file object bound to the partition, which then carries
    // the search.
    if (zkFileOpen(&file, "\\", FILE_INIT_ONLY | FILE_ENGINE_IO, pi, 0, 0) != ZK_OK) return nullptr;
    std::vector<ENTRY> entries;
    // The root gives "\*" and "docs" gives "\docs\*".
    const std::string pattern = (inside.empty() ? std::string() : "\\" + inside) + "\\*";
    FILE_FIND_RECORD record{};
    for (ZKRESULT r = file->FSFindFirst(pattern.c_str(), &record); r == ZK_OK; r = file->FSFindNext(&record))
      entries.push_back({record.longName, record.attributes & FILE_ATTR_CARRIED});
    file->FSFindClose();
    zkFileFree(file);
    if (entries.empty()) return nullptr;
    auto* it = new HIDPART_FILEITERATOR(std::move(entries));
    if (!it->Next(name, size, attributes, time, fileSize)) {
      it->Release();
      return nullptr;
    }
    return it;
  }

  FILEHANDLE* OpenFile(const char* path, bool create) {
    std::size_t rest = 0;
    PI* pi = HidPartFindPi(path, &rest);
    // NTFS files are reached (and made) through the shared volume.
    if (pi && pi->fsCode == FS_NTFS) {
      const std::string inside = Inside(path, rest);
      return inside.empty() ? nullptr : HIDPART_NTFS_FILEHANDLE::Open(pi, inside, create);
    }
    auto volume = PrivateVolume(pi);
    const std::string inside = Inside(path, rest);
    if (!volume || inside.empty()) return nullptr;
    if (create && volume->FileCreate(inside.c_str(), 0) != ZK_OK) return nullptr;
    // The handle now owns the volume and the local pointer is null, so the lines below reach the
    // volume through the handle.
    auto* handle = new HIDPART_FILEHANDLE(std::move(volume));
    if (!handle) return nullptr;
    if (!handle->OpenExisting(inside)) {
      // A file just created that cannot be opened is removed again, so a failed Create does not
      // leave it behind. This must come before Release, which ends the handle's use of the volume.
      if (create) handle->Volume()->FileDelete(inside.c_str(), FAT_MASK_ANY);
      handle->Release();
      return nullptr;
    }
    return handle;
  }

  // -1 means the volume list has not been built yet; 0 is a finished list without entries.
  int count_ = -1;
  std::vector<std::string> names_;
};

HIDPART_FILESYSEXTENDER g_extender;
bool g_linked = false;

}  // namespace

// "\\.\disk2.part5\docs" gives disk 1, partition 4 and rest 15, the offset of the backslash after
// the 5. The outputs are written only on success, and each may be null.
int HidPartParsePath(const char* path, std::size_t* rest, std::uint32_t* disk, std::uint32_t* partition) {
  if (!path || strncasecmp(path, "\\\\.\\disk", 8) != 0) return 0;
  std::size_t at = 8;
  std::uint32_t n = 0, m = 0;
  if (!ReadNumber(path, &at, &n) || strncasecmp(path + at, ".part", 5) != 0) return 0;
  at += 5;
  if (!ReadNumber(path, &at, &m)) return 0;
  // Without this test "part5x" would pass as partition 5 with "x" as its inner path.
  if (path[at] != '\0' && path[at] != '\\') return 0;
  // Zero is refused before the subtraction below, which would wrap it to 0xFFFFFFFF.
  if (n == 0 || m == 0) return 0;
  if (rest) *rest = at;
  if (disk) *disk = n - 1;
  if (partition) *partition = m - 1;
  return 1;
}

int HidPartParseNumber(const char* path, std::size_t* rest, std::uint32_t* number) {
  if (!path) return 0;
  std::size_t at = 0;
  std::uint32_t k = 0;
  // "12:\docs" gives number 12 and rest 3. A drive path such as "C:\docs" fails at the first
  // character, which is no digit.
  if (!ReadNumber(path, &at, &k) || path[at] != ':' || k == 0) return 0;
  if (rest) *rest = at + 1;
  if (number) *number = k;
  return 1;
}

PI* HidPartFindPi(const char* path, std::size_t* rest) {
  std::size_t at = 0;
  std::uint32_t n = 0, m = 0;
  DRIVE_INFO* d = nullptr;
  PI* found = nullptr;
  if (HidPartParsePath(path, &at, &n, &m)) {
    if (zkGetDiskListEx(&d, 0) != ZK_OK) return nullptr;
    // The disk index counts from 0, so n steps reach the disk; a number past the last disk leaves
    // d null and nothing is found.
    for (std::uint32_t i = 0; d && i < n; ++i) d = d->next;
    std::uint32_t logicals = 0;
    // Records without a host number answer 0 and cannot match, since m + 1 is at least 1.
    for (PI* p = d ? d->firstPi : nullptr; p && !found; p = p->next)
      if (HostNumber(p, &logicals) == m + 1) found = p;
  } else if (HidPartParseNumber(path, &at, &n)) {
    if (zkGetDiskListEx(&d, 0) != ZK_OK) return nullptr;
    // This count runs on across disks, unlike the logical counter, which starts anew on each disk.
    std::uint32_t counted = 0;
    for (; d && !found; d = d->next)
      for (PI* p = d->firstPi; p && !found; p = p->next)
        if (p->fsCode != FS_EPBR && ++counted == n) found = p;
  }
  // The offset is written only with a found partition; callers set theirs to 0 beforehand.
  if (found && rest) *rest = at;
  return found;
}

PI* HidPartGetPi(const char* path) { return HidPartFindPi(path, nullptr); }

void HidPartFreeTables() {}

FILESYSEXTENDER* GetHiddenPartitionExtender() { return &g_extender; }

void LinkHiddenPartitionExtender() {
  // Linking twice would make the extender its own successor, and a walk along the chain would
  // never end.
  if (g_linked) return;
  FILESYSEXTENDER* head = GetDefaultFileSysExtender();
  // The successor is read before the head is changed; the other way round the extender would be
  // given itself as the next one.
  g_extender.SetNextExtender(head->GetNextExtender());
  head->SetNextExtender(&g_extender);
  g_linked = true;
}

void UnlinkHiddenPartitionExtender() {
  if (!g_linked) return;
  // The predecessor is searched for from the head, because other extenders may have been linked in
  // between since.
  for (FILESYSEXTENDER* e = GetDefaultFileSysExtender(); e; e = e->GetNextExtender()) {
    if (e->GetNextExtender() == &g_extender) {
      e->SetNextExtender(g_extender.GetNextExtender());
      break;
    }
  }
  g_extender.SetNextExtender(nullptr);
  g_linked = false;
}
