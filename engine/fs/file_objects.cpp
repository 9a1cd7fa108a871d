/*
 * Gives the engine file access to partitions by path: a file object that works through the
 * engine's own FAT driver, and the router callbacks that tell whether the host serves a partition
 * or which engine object to make for it. The FAT object mounts its volume on demand: an open file
 * and a running search each take a mount and give it back when closed, while other calls run
 * inside Mounted or Opened, which mount or open just for the call if nothing is open yet. A handle
 * is flushed and deleted before its mount is given back. InstallEngineFileAccess puts the router
 * in place and RemoveEngineFileAccess takes it out.
 */
#include "engine/fs/file_objects.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/pi.h"
#include "engine/fs/fat/fat_dir_entry.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_names.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/volume_mount.h"
#include "engine/fs/hidden_partitions.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/drive_map.h"

namespace {

// Marks that no search is running; any other value of findIndex_ means the search holds a mount.
constexpr std::uint32_t kNoFind = 0xFFFFFFFF;

// One entry of a running search.
struct FOUND {
  std::string longName;
  std::string shortName;
  std::uint32_t attributes = 0;
  std::uint64_t created = 0, modified = 0, accessed = 0, size = 0;
};

class ZKFAT_FILE : public FILE_BASE {
 public:
  // FSFindClose gives back the search's mount and CloseHandle flushes while the volume is still
  // there; the loop then gives back whatever mounts are left.
  ~ZKFAT_FILE() override {
    FSFindClose();
    CloseHandle();
    while (mount_.IsMounted()) ExitFileSystem();
  }

  // Streams are refused before anything is set. The partition record is required because
  // InitFileSystem casts pi_ to PI* and mounts from it.
  ZKRESULT Init(const char* path, std::uint32_t mode, void* pi, int namedStream) override {
    if (namedStream) return ERR_INVALID_PARAMETER;
    typeTag_ = FILE_TYPE_FAT;
    if (!pi) return ERR_INVALID_PARAMETER;
    return FILE_BASE::Init(path, mode, pi, namedStream);
  }

  ZKRESULT InitFileSystem() override { return mount_.Mount(static_cast<PI*>(pi_), "ZKFAT_FILE"); }

  ZKRESULT ExitFileSystem() override { return mount_.Unmount(); }

  ZKRESULT Open() override {
    if (mode_ & FILE_FLAG_PRIVATE) return ERR_INVALID_PARAMETER;
    if (ZKRESULT r = InitFileSystem()) return r;
    const ZKRESULT r = OpenMounted();
    // OpenMounted can fail before or after it has a handle. CloseHandle does nothing without one,
    // and the mount taken above is given back in both cases, so a failed Open leaves nothing for
    // Close to do.
    if (r) {
      CloseHandle();
      ExitFileSystem();
    }
    return r;
  }

  ZKRESULT Close(std::uint32_t, void**) override {
    if (!file_) return ZK_OK;
    // The unmount runs even if the flush fails, and the flush error is the one returned, since it
    // concerns the file's data.
    const ZKRESULT r = CloseHandle();
    const ZKRESULT exit = ExitFileSystem();
    return r ? r : exit;
  }

  ZKRESULT Delete() override {
    return Mounted([&]() -> ZKRESULT {
      std::uint32_t attributes = 0;
      // GetAttributes opens and closes the entry on its own; the mount held by Mounted keeps the
      // volume up for the FileDelete below. A directory is reported as such even on a volume that
      // cannot be written.
      if (ZKRESULT r = GetAttributes(&attributes)) return r;
      if (attributes & FILE_ATTR_DIRECTORY) return ERR_IS_A_DIRECTORY;
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      const ZKRESULT r = Volume()->FileDelete(VolumePath(fullPath_).c_str(), FAT_MASK_ANY);
      if (r) DbgPrint("ZKFAT_FILE::Delete: ERROR! FileDelete failed. zkRet == %d\n", r);
      return r;
    });
  }

  // A read across the end is cut and returns ERR_FILE_END with a valid count. In a file of 1,000
  // bytes, 200 bytes asked at 900 give 100 bytes and ERR_FILE_END, while 100 bytes asked there
  // give ZK_OK. At 1,000 the driver is not called and the count is 0. Callers must therefore look
  // at the count even when the result is not ZK_OK.
  ZKRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* count) override {
    if (!file_ || !buffer || !count) return ERR_INVALID_PARAMETER;
    *count = 0;
    const std::uint32_t length = file_->GetSize();
    const std::uint32_t at = file_->position;
    ZKRESULT first = ZK_OK;
    if (at > length) {
      first = ERR_FILE_IO;
    } else if (std::uint64_t{at} + size > length) {
      size = length - at;
      first = ERR_FILE_END;
    }
    ZKRESULT second = ZK_OK;
    if (first != ERR_FILE_IO && size > 0) {
      if (Volume()->Read(file_, buffer, size) != ZK_OK) second = ERR_FILE_READ;
      else *count = size;
    }
    // A driver failure outranks ERR_FILE_END, so a cut read that also failed is not taken for a
    // plain end of file.
    const ZKRESULT r = second ? second : first;
    if (r && r != ERR_FILE_END) {
      DbgPrint("ZKFAT_FILE::Read [Error] Result1 = %lu, Result2 = %lu reading from file %s.\n", first, second, fullPath_);
      DbgPrint("   ulReadSize:  %lu\n   (ULONG)TempReadSize:  %lu\n", size, *count);
      *count = 0;
    }
    return r;
  }

  ZKRESULT Write(const void* buffer, std::uint32_t size, std::uint32_t* count) override {
    // The writable state is set only by OpenMounted, so a file that Opened opens for one call
    // cannot be written through here.
    if (!file_ || !buffer || !count || !(state_ & FILE_STATE_WRITABLE)) return ERR_INVALID_PARAMETER;
    *count = 0;
    const ZKRESULT r = Volume()->Write(file_, buffer, size);
    // A full volume is a failed write, whatever the driver called it.
    if (r) return ERR_FILE_FULL;
    *count = size;
    position_ = file_->position;
    return ZK_OK;
  }

  // The offset is unsigned and added in 64 bits, so it only moves forward and cannot wrap. At
  // position 400 of 1,000 bytes, 100 from the current position gives 600 short of nothing past the
  // end, that is 500; from the end only 0 is accepted. A target past the end is refused, so
  // seeking never grows a file.
  ZKRESULT Seek(std::uint32_t low, std::uint32_t high, std::uint32_t origin) override {
    if (!file_) return ERR_INVALID_PARAMETER;
    std::uint64_t target = 0;
    if (origin == FILE_SEEK_START) target = low;
    else if (origin == FILE_SEEK_CURRENT) target = std::uint64_t{file_->position} + low;
    else if (origin == FILE_SEEK_END) target = std::uint64_t{file_->GetSize()} + low;
    else return ERR_INVALID_PARAMETER;
    if (high) return ERR_FILE_IO;
    if (target > file_->GetSize() || target > 0xFFFFFFFFu) return ERR_FILE_IO;
    if (ZKRESULT r = Volume()->Seek(file_, static_cast<std::uint32_t>(target))) return r;
    position_ = target;
    return ZK_OK;
  }

  ZKRESULT GetPosition(std::uint64_t* out) override {
    // The handle's position is the one that counts; position_ is a copy that Read does not update.
    if (!file_ || !out) return ERR_INVALID_PARAMETER;
    *out = file_->position;
    return ZK_OK;
  }

  ZKRESULT Size(std::uint64_t* out) override {
    if (!file_ || !out) return ERR_INVALID_PARAMETER;
    *out = file_->GetSize();
    return ZK_OK;
  }

  ZKRESULT SetSize(std::uint32_t low, std::uint32_t high) override {
    if (!file_ || high) return ERR_INVALID_PARAMETER;
    if (!(state_ & FILE_STATE_WRITABLE)) return ERR_ACCESS_DENIED;
    // Callers see one code for a full volume, ERR_FILE_FULL, from both Write and SetSize; other
    // driver errors pass through here unchanged.
    if (ZKRESULT r = Volume()->SetFileSize(file_, low)) return r == ERR_FAT_DISK_FULL ? ERR_FILE_FULL : r;
    // A cut can leave the position past the end: it moves to the new end.
    if (file_->position > low) Volume()->Seek(file_, low);
    return ZK_OK;
  }

  ZKRESULT GetAttributes(std::uint32_t* out) override {
    if (!out) return ERR_INVALID_PARAMETER;
    // The root has no directory entry to open, so its attributes are fixed. The volume is still
    // mounted, so that a volume that cannot be mounted gives an error here too.
    if (IsRoot()) {
      return Mounted([&] {
        *out = FILE_ATTR_DIRECTORY | FILE_ATTR_SYSTEM;
        return ZK_OK;
      });
    }
    return Opened([&] {
      *out = file_->GetAttributes() & FILE_ATTR_CARRIED;
      return ZK_OK;
    });
  }

  ZKRESULT SetAttributes(std::uint32_t attributes) override {
    // Opened opens the file for reading only, so the right to write is checked on the mount. For
    // the root it returns ERR_IS_A_DIRECTORY, as there is no entry to change.
    return Opened([&]() -> ZKRESULT {
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      // The directory bit stays what the entry is.
      const std::uint8_t kept = file_->GetAttributes() & FILE_ATTR_DIRECTORY;
      return file_->SetAttributes(static_cast<std::uint8_t>((attributes & 0x27) | kept));
    });
  }

  ZKRESULT GetDateTime(std::uint64_t* created, std::uint64_t* accessed, std::uint64_t* modified,
                       std::uint64_t* fourth) override {
    if (!created || !accessed || !modified) return ERR_INVALID_PARAMETER;
    return Opened([&] {
      // The times start at zero and are converted even if GetTimes fails, so the caller's
      // variables are set whenever the entry could be opened.
      FILETIME c{}, a{}, m{};
      std::uint32_t extra = 0;
      const ZKRESULT r = file_->GetTimes(&c, &a, &m, &extra);
      *created = FileTimeValue(c);
      *accessed = FileTimeValue(a);
      *modified = FileTimeValue(m);
      if (fourth) *fourth = 0;
      return r;
    });
  }

  ZKRESULT SetDateTime(std::uint64_t created, std::uint64_t accessed, std::uint64_t modified) override {
    return Opened([&]() -> ZKRESULT {
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      return file_->SetTimes(FileTimeFromValue(created), FileTimeFromValue(accessed), FileTimeFromValue(modified));
    });
  }

  ZKRESULT GetShortName(char* out) override {
    if (!out) return ERR_INVALID_PARAMETER;
    return Mounted([&] {
      const ZKRESULT r = Volume()->GetSFNForLFN(VolumePath(fullPath_).c_str(), out);
      if (r) DbgPrint("ZKFAT_FILE::GetShortName: ERROR! GetSFNForLFN failed. zkRet == %d\n", r);
      return r;
    });
  }

  ZKRESULT SetShortName(const char* name) override {
    if (!name) return ERR_INVALID_PARAMETER;
    return Mounted([&]() -> ZKRESULT {
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      const ZKRESULT r = Volume()->SetSFNForLFN(VolumePath(fullPath_).c_str(), name);
      if (r) DbgPrint("ZKFAT_FILE::SetShortName: ERROR! SetSFNForLFN failed. zkRet == %d\n", r);
      return r;
    });
  }

  ZKRESULT Rename(const char* newPath, const char* newShort, char* outShort) override {
    if (!newPath) return ERR_INVALID_PARAMETER;
    return Mounted([&]() -> ZKRESULT {
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      // VolumePath drops any drive letter, so the target lies on this volume whatever letter
      // newPath names.
      const std::string target = VolumePath(newPath);
      ZKRESULT r = Volume()->FileRename(VolumePath(fullPath_).c_str(), target.c_str(), FAT_MASK_ANY);
      if (r) {
        DbgPrint("ZKFAT_FILE::Rename: ERROR! FileRename failed. zkRet == %d\n", r);
        return r;
      }
      // The file already has its new name here. A failure in this step or the next returns an
      // error but does not rename it back.
      if (newShort && (r = Volume()->SetSFNForLFN(target.c_str(), newShort))) {
        DbgPrint("ZKFAT_FILE::Rename: ERROR! SetSFNForLFN failed. zkRet == %d\n", r);
        return r;
      }
      if (outShort && (r = Volume()->GetSFNForLFN(target.c_str(), outShort)))
        DbgPrint("ZKFAT_FILE::Rename: ERROR! GetSFNForLFN failed. zkRet == %d\n", r);
      return r;
    });
  }

  ZKRESULT IsDirectory() override {
    if (IsRoot()) return ZK_OK;
    const ZKRESULT r = Opened([&] { return file_->IsDirectory() ? ZK_OK : ERR_NOT_A_DIRECTORY; });
    // ZK_OK means yes and ERR_NOT_A_DIRECTORY means no; a path that does not exist becomes
    // ERR_INVALID_PATH, so that it is not mistaken for a file.
    return r == ERR_FILE_NOT_FOUND || r == ERR_FILE_NO_PATH ? ERR_INVALID_PATH : r;
  }

  ZKRESULT CreateDir() override {
    return Mounted([&]() -> ZKRESULT {
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      const std::string path = VolumePath(fullPath_);
      const ZKRESULT r = Volume()->FileCreate(path.c_str(), ATTR_DIRECTORY);
      if (r) DbgPrint("ZKFAT_FILE::CreateDir: ERROR! MkDir failed making %s. zkRet == %d\n", path, r);
      return r;
    });
  }

  ZKRESULT RemoveDir() override {
    return Mounted([&]() -> ZKRESULT {
      std::uint32_t attributes = 0;
      if (ZKRESULT r = GetAttributes(&attributes)) return r;
      if (!(attributes & FILE_ATTR_DIRECTORY)) return ERR_NOT_A_DIRECTORY;
      // The root passes the directory test above, because GetAttributes gives it the directory
      // attribute, and has to be turned away on its own.
      if (IsRoot()) return ERR_ACCESS_DENIED;
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      // The driver refuses a directory that still holds entries (ERR_DIRECTORY_NOT_EMPTY).
      const ZKRESULT r = Volume()->FileDelete(VolumePath(fullPath_).c_str(), FAT_MASK_DIRECTORY);
      if (r) DbgPrint("ZKFAT_FILE::RemoveDir: ERROR! RmDir failed. zkRet == %d\n", r);
      return r;
    });
  }

  ZKRESULT FSFindFirst(const char* pattern, FILE_FIND_RECORD* record) override {
    if (!pattern || !record) return ERR_INVALID_PARAMETER;
    ClearFindRecord(record);
    // A search still running is ended first; otherwise its mount would stay taken when findIndex_
    // is set anew.
    FSFindClose();
    if (ZKRESULT r = InitFileSystem()) return r;
    const ZKRESULT r = StartFind(pattern, record);
    if (r) {
      // StartFind may have collected entries before it failed. FSFindClose would do nothing, as
      // findIndex_ still says that no search runs, so the list and the mount are given up here.
      found_.clear();
      findIndex_ = kNoFind;
      ExitFileSystem();
    }
    return r;
  }

  ZKRESULT FSFindNext(FILE_FIND_RECORD* record) override {
    if (!record) return ERR_INVALID_PARAMETER;
    ClearFindRecord(record);
    if (findIndex_ == kNoFind || findIndex_ == 0) return ERR_INVALID_PARAMETER;
    // The search runs over the list that StartFind collected, so later changes to the directory do
    // not show. At its end the mount stays taken until FSFindClose.
    if (findIndex_ >= found_.size()) return ERR_NO_MORE_ENTRIES;
    Fill(found_[findIndex_++], record);
    return ZK_OK;
  }

  void FSFindClose() override {
    if (findIndex_ == kNoFind) return;
    found_.clear();
    findIndex_ = kNoFind;
    ExitFileSystem();
  }

 private:
  // The volume-relative form of a path: after its ':' and without one leading backslash.
  static std::string VolumePath(const std::string& path) {
    // "C:\DIR\A.TXT" becomes "DIR\A.TXT", and "C:\" becomes an empty string, which stands for the
    // root throughout this class.
    const std::size_t colon = path.find(':');
    std::string rest = colon == std::string::npos ? path : path.substr(colon + 1);
    if (!rest.empty() && rest[0] == '\\') rest.erase(0, 1);
    return rest;
  }
  bool IsRoot() const { return VolumePath(fullPath_).empty(); }
  bool CanWrite() const { return mount_.CanWrite(); }
  FAT_FILESYSTEM* Volume() const { return mount_.Volume(); }

  ZKRESULT OpenMounted() {
    const std::string path = VolumePath(fullPath_);
    // The low seven bits of the mode select the operation; bits above them do not affect the
    // choice.
    const std::uint32_t op = mode_ & 0x7F;
    auto traceCreate = [&](ZKRESULT r) {
      DbgPrint("ZKFAT_FILE::Open: ERROR! FileCreate failed. Flag == 0x%X, zkRet == %d\n", mode_, r);
      return r;
    };
    if (op != FILE_READ && op != FILE_READ_WRITE && op != FILE_APPEND && op != FILE_OPEN_APPEND &&
        op != FILE_CREATE_NEW && op != FILE_CREATE_ALWAYS) {
      DbgPrint("Unsupported open mode: 0x%lX\n", mode_);
      return ERR_INVALID_PARAMETER;
    }
    if (op != FILE_READ && !CanWrite()) return ERR_ACCESS_DENIED;
    // Opened depends on this code: it tries again with OpenEntry on ERR_IS_A_DIRECTORY, but not
    // for the root.
    if (path.empty()) return ERR_IS_A_DIRECTORY;
    if (op == FILE_OPEN_APPEND || op == FILE_CREATE_NEW || op == FILE_CREATE_ALWAYS) {
      const ZKRESULT r = Volume()->FileCreate(path.c_str(), ATTR_ARCHIVE);
      // An entry that exists already ends the open only for FILE_CREATE_NEW. FILE_APPEND never
      // comes here, so a missing file is reported by FileOpen below.
      if (r == ERR_FILE_EXISTS && op == FILE_CREATE_NEW) return r;
      if (r && r != ERR_FILE_EXISTS) return traceCreate(r);
    }
    if (ZKRESULT r = Volume()->FileOpen(path.c_str(), &file_, FAT_MASK_ANY)) {
      file_ = nullptr;
      return r;
    }
    if (file_->IsDirectory()) {
      CloseHandle();
      return ERR_IS_A_DIRECTORY;
    }
    state_ |= op == FILE_READ ? FILE_STATE_READABLE : FILE_STATE_READABLE | FILE_STATE_WRITABLE;
    position_ = 0;
    // Seek works on file_, so the handle must be in place by now. If it fails, the handle is
    // closed here and Open gives back the mount.
    if (op == FILE_APPEND || op == FILE_OPEN_APPEND) {
      if (ZKRESULT r = Seek(0, 0, FILE_SEEK_END)) {
        CloseHandle();
        return r;
      }
    }
    return ZK_OK;
  }

  ZKRESULT CloseHandle() {
    if (!file_) return ZK_OK;
    // The handle is deleted even if the flush fails, so a second call does nothing and the error
    // is reported once. The volume must still be mounted.
    const ZKRESULT r = file_->Flush();
    delete file_;
    file_ = nullptr;
    state_ &= ~(FILE_STATE_READABLE | FILE_STATE_WRITABLE);
    return r;
  }

  // Runs work with the volume mounted, mounting it for the call when needed.
  template <class Work>
  ZKRESULT Mounted(Work work) {
    // An open file or a running search already holds a mount; the work then uses it and leaves it
    // in place. Otherwise the mount lasts for this call, and an error of the work outranks one of
    // the unmount.
    if (Volume()) return work();
    if (ZKRESULT r = InitFileSystem()) return r;
    const ZKRESULT r = work();
    const ZKRESULT exit = ExitFileSystem();
    return r ? r : exit;
  }

  // Runs work with the file open, opening it for reading for the call when needed.
  template <class Work>
  ZKRESULT Opened(Work work) {
    if (file_) return work();
    // The object's own mode could create a file or need a writable volume, which a mere query must
    // not do. It is put back before the work runs, whether or not the open succeeded.
    const std::uint32_t mode = mode_;
    mode_ = FILE_READ;
    ZKRESULT r = Open();
    mode_ = mode;
    // A directory opens too: its entry is what attribute and time calls want.
    if (r == ERR_IS_A_DIRECTORY && !IsRoot()) r = OpenEntry();
    if (r) return r;
    r = work();
    const ZKRESULT closed = Close(0, nullptr);
    return r ? r : closed;
  }

  // Opens the entry of the path whatever it is (file or directory), mounted for the call.
  ZKRESULT OpenEntry() {
    if (ZKRESULT r = InitFileSystem()) return r;
    if (ZKRESULT r = Volume()->FileOpen(VolumePath(fullPath_).c_str(), &file_, FAT_MASK_ANY)) {
      file_ = nullptr;
      ExitFileSystem();
      return r;
    }
    return ZK_OK;
  }

  ZKRESULT StartFind(const char* pattern, FILE_FIND_RECORD* record) {
    std::string text = pattern;
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) text.erase(0, colon + 1);
    if (text.size() > 499) return ERR_INVALID_PATH;
    const std::size_t slash = text.rfind('\\');
    // A backslash is required: "C:\*.TXT" is accepted, "C:*.TXT" is not.
    if (slash == std::string::npos) return ERR_INVALID_PARAMETER;
    std::string directory = text.substr(0, slash + 1);
    std::string name = text.substr(slash + 1);
    // The closing backslash goes, except where it is the whole directory: "\DIR\" becomes "\DIR",
    // while "\" stays and means the root.
    if (directory.size() > 1) directory.pop_back();
    const std::size_t star = name.find("*.*");
    // "*.*" is shortened to "*" so that names without a dot match too; "A*.*" becomes "A*" in the
    // same way.
    if (star != std::string::npos) name.erase(star + 1, 2);
    if (name.empty()) name = "*";

    std::uint32_t dir = 0;
    const std::string relative = VolumePath(directory);
    if (!relative.empty()) {
      FAT_FILE_HANDLE* handle = nullptr;
      if (ZKRESULT r = Volume()->FileOpen(relative.c_str(), &handle, FAT_MASK_DIRECTORY)) return r;
      dir = handle->GetStartCluster();
      delete handle;
      // An entry may name the root by start cluster 0, as the ".." of a first-level directory
      // does. On FAT32 (type 3) the root is a cluster chain, so its real first cluster is put in.
      if (dir == 0 && Volume()->GetFatType() == 3) dir = Volume()->GetRootCluster();
    }
    // This handle is not opened on any file; it is given each entry in turn so that GetTimes can
    // convert the entry's times.
    FAT_FILE_HANDLE probe(Volume());
    // The callback returns true for skipped entries as well, so the walk goes through the whole
    // directory and every match is collected before the first is returned.
    const ZKRESULT r = Volume()->ForEachEntry(dir, [&](const DIR_ENTRY_AT& at) {
      const FAT_DIR_ENTRY& e = *at.entry;
      if (e.attributes & ATTR_VOLUME) return true;
      FOUND f;
      char shortText[16] = {};
      FormatEntryName(shortText, e);
      f.shortName = shortText;
      if (at.longName) {
        // Each UTF-16 unit can take two bytes in a double-byte DOS code page, so the buffer has
        // room for twice the longest name.
        char oem[2 * kMaxLongNameChars + 4] = {};
        ConvertCodePageString(CP_SLOT_DOS, oem, CP_SLOT_UTF16, at.longName, sizeof oem - 2);
        f.longName = oem;
      } else {
        f.longName = f.shortName;
      }
      // Without the dot entries, a caller that goes into each directory found does not come back
      // to the same directory or its parent.
      if (f.shortName == "." || f.shortName == ".." || f.longName == "." || f.longName == "..") return true;
      if (!NamePatternMatches(name.c_str(), f.longName.c_str()) && !NamePatternMatches(name.c_str(), f.shortName.c_str()))
        return true;
      f.attributes = e.attributes & FILE_ATTR_CARRIED;
      f.size = EntryIsDirectory(e) ? 0 : EntrySize(e);
      probe.SetEntry(e, dir, at.cluster, at.sector, at.index, true);
      FILETIME c{}, a{}, m{};
      std::uint32_t extra = 0;
      probe.GetTimes(&c, &a, &m, &extra);
      f.created = FileTimeValue(c);
      f.accessed = FileTimeValue(a);
      f.modified = FileTimeValue(m);
      found_.push_back(std::move(f));
      return true;
    });
    if (r) {
      DbgPrint("ZKFAT_FILE::FSFindFirst() - Call to GetDirList() failed - zkRet = %d\n", r);
      return r;
    }
    // No match counts as a failure, so FSFindFirst gives back the mount and the caller has no
    // search to close.
    if (found_.empty()) return ERR_NO_MORE_ENTRIES;
    Fill(found_[0], record);
    // Entry 0 has just been handed out, so FSFindNext goes on with entry 1.
    findIndex_ = 1;
    return ZK_OK;
  }

  static void Fill(const FOUND& f, FILE_FIND_RECORD* record) {
    CopyCutName(record->longName, sizeof record->longName, f.longName);
    CopyCutName(record->shortName, sizeof record->shortName, f.shortName);
    record->attributes = f.attributes;
    record->size = f.size;
    record->created = f.created;
    record->modified = f.modified;
    record->accessed = f.accessed;
  }

  VOLUME_MOUNT<FAT_FILESYSTEM> mount_;
  // Owned by this object: FileOpen fills it in and CloseHandle deletes it. Null means that no file
  // is open.
  FAT_FILE_HANDLE* file_ = nullptr;
  std::vector<FOUND> found_;
  std::uint32_t findIndex_ = kNoFind;
};

// ---- The router ----

char DriveLetterOf(void* pi) { return static_cast<PI*>(pi)->driveLetter; }

// The host serves a partition's files where it mounts the partition under a letter that the
// drive map gives a folder, and the record has not been changed since.
bool HostServes(void* pi, std::uint32_t) {
  const PI* p = static_cast<PI*>(pi);
  // All four conditions must hold. A quarantined record is not served by the host even if the
  // system has the partition mounted and the letter has a folder.
  return p->driveLetter != '*' && (p->flags & PI_FLAG_OS_MOUNTED) && !(p->flags & PI_FLAG_QUARANTINED) &&
         zk::DriveFolder(p->driveLetter).has_value();
}

// Chooses by the file system code in the partition record, which must not be null. The output is
// null on every error; on success the object still needs its Init before use.
ZKRESULT MakeEngineFile(void* pi, int namedStream, FILE_BASE** out) {
  *out = nullptr;
  const PI* p = static_cast<PI*>(pi);
  switch (p->fsCode) {
    case FS_FAT:
    case FS_FAT32:
      if (namedStream) return ERR_INVALID_PARAMETER;
      *out = NewFatFileObject();
      return *out ? ZK_OK : ERR_OUT_OF_MEMORY;
    case FS_NTFS:
      // Named streams are not reachable on NTFS: the object refuses them at Init.
      *out = NewNtfsFileObject();
      return *out ? ZK_OK : ERR_OUT_OF_MEMORY;
    case FS_EXT2:
      DbgPrint("InitFileAccess: [Error] - EXT2 file I/O library not implemented\n");
      return ERR_NOT_POSSIBLE;
    default:
      return ERR_NO_FILE_IO;
  }
}

void* PartitionOfLetter(char letter) { return FindPiByDriveLetter(letter); }

bool g_installed = false;

}  // namespace

FILE_BASE* NewFatFileObject() { return new ZKFAT_FILE; }

void InstallEngineFileAccess() {
  // Makes a repeated install harmless: the router is not set again and the extender is not linked
  // twice.
  if (g_installed) return;
  FILE_ACCESS_ROUTER router;
  router.driveLetter = DriveLetterOf;
  router.hostServes = HostServes;
  router.makeFile = MakeEngineFile;
  router.partitionOfLetter = PartitionOfLetter;
  SetFileAccessRouter(&router);
  LinkHiddenPartitionExtender();
  g_installed = true;
}

void RemoveEngineFileAccess() {
  // Does nothing unless an install came before, so each unlink matches one link. Clearing the flag
  // lets a later install work again.
  if (!g_installed) return;
  SetFileAccessRouter(nullptr);
  UnlinkHiddenPartitionExtender();
  g_installed = false;
}
