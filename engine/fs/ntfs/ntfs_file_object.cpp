// ZKNTFS_FILE: the file object (type tag 4) through which engine code that works with paths reads
// and writes files on an NTFS partition. It mounts the partition's shared NTFS volume
// (OpenFileSystem) and holds the partition's volume lock while any mount lasts; where the lock is
// refused the volume is mounted for reading only and every operation that would write answers
// ERR_ACCESS_DENIED. Files and directories are made, deleted and renamed through the volume's
// CreateNew, DeletePath and MovePath, each one change under the lock this object holds. A file
// opened for writing is one change from its open (a create included) to its close: its writes are
// made as one step that a power cut cannot split, as those of any other change.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/pi.h"
#include "engine/fs/dirlist.h"
#include "engine/fs/file_objects.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/volume_mount.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_file_handle.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_times.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"
#include "foundation/file_object.h"

namespace {

constexpr std::uint32_t kNoFind = 0xFFFFFFFF;
// Also the "nothing to cut" value of cutTo_.
constexpr std::uint32_t kRecordUnknown = 0xFFFFFFFF;
// Open-mode flag: the file ends where the last write or seek left it when it is closed.
constexpr std::uint32_t FILE_FLAG_CUT_AT_CLOSE = 0x20000;

// One directory entry copied out of a listing, so that a running search no longer needs the list.
// The times count 100-nanosecond steps from 1601.
struct FOUND {
  std::string longName;
  std::string shortName;
  std::uint32_t attributes = 0;
  std::uint64_t created = 0, modified = 0, accessed = 0, size = 0;
};

// Turns a listing's local date and time into 100-nanosecond steps since 1601. The year counts from
// 1980 and tm_year from 1900, hence the 80: year 44 gives 124, which is 2024. The -1 lets mktime
// work out daylight saving itself, and 11644473600 is the number of seconds from 1601 to 1970. One
// hundredth of a second is 100000 steps. A date that mktime cannot convert gives 0.
std::uint64_t DirListTime(const DIR_DATE& date, const DIR_TIME& time) {
  std::tm t{};
  t.tm_year = date.year + 80;
  t.tm_mon = date.month - 1;
  t.tm_mday = date.day;
  t.tm_hour = time.hour;
  t.tm_min = time.minute;
  t.tm_sec = time.second;
  t.tm_isdst = -1;
  const std::time_t local = std::mktime(&t);
  if (local == static_cast<std::time_t>(-1)) return 0;
  return (static_cast<std::uint64_t>(local) + 11644473600ull) * 10000000ull + std::uint64_t{time.hundredths} * 100000;
}

// Each user of the volume takes a mount of its own: an open file from Open to Close, a search from
// FSFindFirst to FSFindClose, and a single operation through Mounted when nothing else holds one.
// The record found for the path stays cached until the last of these mounts goes or the path's
// record changes.
class ZKNTFS_FILE : public FILE_BASE {
 public:
  // The search and the file are closed while the volume is still mounted, because CloseHandle
  // works on it. The loop then gives back the mounts that are left.
  ~ZKNTFS_FILE() override {
    FSFindClose();
    CloseHandle();
    while (mount_.IsMounted()) ExitFileSystem();
  }

  ZKRESULT Init(const char* path, std::uint32_t mode, void* pi, int namedStream) override {
    if (namedStream) return ERR_NOT_POSSIBLE;
    typeTag_ = FILE_TYPE_NTFS;
    if (!pi) return ERR_INVALID_PARAMETER;
    return FILE_BASE::Init(path, mode, pi, 0);
  }

  ZKRESULT InitFileSystem() override {
    const ZKRESULT r = mount_.Mount(static_cast<PI*>(pi_), "ZKNTFS_FILE");
    if (r) ForgetRecord();
    return r;
  }

  // The last unmount forgets the record found on the volume.
  ZKRESULT ExitFileSystem() override {
    // Unmounting can leave the volume mounted for another user, such as a search beside an open
    // file, so the cached record is dropped just when the state really changes.
    const bool wasMounted = mount_.IsMounted();
    const ZKRESULT r = mount_.Unmount();
    if (wasMounted && !mount_.IsMounted()) ForgetRecord();
    return r;
  }

  // On success the mount taken here stays until Close. On failure CloseHandle has to run before
  // the unmount. It may already have run inside OpenMounted, and then finds nothing left to do.
  ZKRESULT Open() override {
    if (mode_ & FILE_FLAG_PRIVATE) return ERR_INVALID_PARAMETER;
    if (ZKRESULT r = InitFileSystem()) return r;
    const ZKRESULT r = OpenMounted();
    if (r) {
      CloseHandle();
      ExitFileSystem();
    }
    return r;
  }

  // Without an open file there is no mount of the file's to give back, so the call ends early and
  // a running search keeps its own. The unmount happens even when closing failed, and the closing
  // error, reported as ERR_FILE_WRITE_BACK, goes before the unmount's.
  ZKRESULT Close(std::uint32_t, void**) override {
    if (!file_) return ZK_OK;
    const ZKRESULT r = CloseHandle();
    const ZKRESULT exit = ExitFileSystem();
    return r ? ERR_FILE_WRITE_BACK : exit;
  }

  // A read across the end is cut short and answers ERR_FILE_END with the bytes it got: at position
  // 90 of a 100-byte file, a request for 20 reads 10. Exactly at the end it gives a count of 0
  // with the same code, and past the end ERR_FILE_IO. The sum is made in 64 bits so that a large
  // size cannot wrap round.
  ZKRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* count) override {
    if (!file_ || !buffer || !count) return ERR_INVALID_PARAMETER;
    *count = 0;
    const std::uint32_t length = Volume()->GetFileSize(file_);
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
    // A failure of the volume outranks the end of the file. ERR_FILE_END is a normal outcome here,
    // so it is not logged and keeps its count.
    const ZKRESULT r = second ? second : first;
    if (r && r != ERR_FILE_END) {
      DbgPrint("ZKNTFS_FILE::Read [Error] Result1 = %lu, Result2 = %lu reading from file %s.\n", first, second,
               fullPath_.c_str());
      DbgPrint("   ulReadSize:  %lu\n   (ULONG)TempReadSize:  %lu\n", size, *count);
      *count = 0;
    }
    position_ = file_->position;
    return r;
  }

  ZKRESULT Write(const void* buffer, std::uint32_t size, std::uint32_t* count) override {
    if (!file_ || !buffer || !count || !(state_ & FILE_STATE_WRITABLE)) return ERR_INVALID_PARAMETER;
    *count = 0;
    // The change has to be marked unfinished before the file's data is touched, so the order of
    // the two calls matters. Either failure is reported as ERR_FILE_FULL with a count of 0.
    if (MarkUnfinished() != ZK_OK || Volume()->Write(file_, buffer, size) != ZK_OK) return ERR_FILE_FULL;
    *count = size;
    position_ = file_->position;
    return ZK_OK;
  }

  ZKRESULT Seek(std::uint32_t low, std::uint32_t high, std::uint32_t origin) override {
    if (!file_) return ERR_INVALID_PARAMETER;
    const std::uint32_t size = Volume()->GetFileSize(file_);
    std::uint64_t target = 0;
    if (origin == FILE_SEEK_START) target = low;
    else if (origin == FILE_SEEK_CURRENT) target = std::uint64_t{file_->position} + low;
    else if (origin == FILE_SEEK_END) target = std::uint64_t{size} + low;
    else return ERR_INVALID_PARAMETER;
    // low is unsigned, so this method moves forward from the chosen origin. From the end, any
    // offset above 0 is past the size and refused. The sum is kept in 64 bits: position 10 plus
    // 0xFFFFFFFF gives 0x100000009, which is refused instead of wrapping to 9.
    if (high || target > 0xFFFFFFFFu || (origin == FILE_SEEK_END && target > size)) return ERR_FILE_IO;
    if (ZKRESULT r = Volume()->Seek(file_, static_cast<std::uint32_t>(target))) return r;
    position_ = target;
    return ZK_OK;
  }

  ZKRESULT GetPosition(std::uint64_t* out) override {
    if (!file_ || !out) return ERR_INVALID_PARAMETER;
    *out = file_->position;
    return ZK_OK;
  }

  ZKRESULT Size(std::uint64_t* out) override {
    if (!file_ || !out) return ERR_INVALID_PARAMETER;
    *out = Volume()->GetFileSize(file_);
    return ZK_OK;
  }

  ZKRESULT SetSize(std::uint32_t low, std::uint32_t high) override {
    if (!file_ || high) return ERR_INVALID_PARAMETER;
    if (!(state_ & FILE_STATE_WRITABLE)) return ERR_ACCESS_DENIED;
    const std::uint32_t size = Volume()->GetFileSize(file_);
    if (low != size)
      if (ZKRESULT r = MarkUnfinished()) return r;
    if (low > size) {
      // Growing: a write of zeros at the new end raises data and initialized sizes.
      const std::uint32_t position = file_->position;
      const std::uint8_t zero = 0;
      // Growing from 100 to 300 bytes seeks to 299 and writes one byte there. low is at least 1
      // here, as it is above the old size, so low - 1 cannot wrap. The caller's position is put
      // back whether or not the write worked.
      ZKRESULT r = Volume()->Seek(file_, low - 1);
      if (r == ZK_OK) r = Volume()->Write(file_, &zero, 1);
      Volume()->Seek(file_, position);
      return r ? ERR_FILE_FULL : ZK_OK;
    }
    if (ZKRESULT r = Volume()->SetFileSize(file_, low)) return r;
    // The clusters past the new end go back to the volume when the file is closed.
    if (file_->position > low) Volume()->Seek(file_, low);
    // CloseHandle compares this with the size at closing and cuts only if they still agree.
    cutTo_ = low;
    return ZK_OK;
  }

  ZKRESULT GetAttributes(std::uint32_t* out) override {
    if (!out) return ERR_INVALID_PARAMETER;
    return Mounted([&]() -> ZKRESULT {
      // The root has a fixed answer and needs no record lookup, but it is given under a mount, so
      // a partition that does not mount still reports its error.
      if (IsRoot()) {
        *out = FILE_ATTR_DIRECTORY | FILE_ATTR_SYSTEM;
        return ZK_OK;
      }
      if (ZKRESULT r = Resolve()) return r;
      std::uint32_t attributes = 0;
      if (ZKRESULT r = Volume()->GetAttributes(record_, &attributes)) return r;
      *out = ntfs::NtfsAttrToEngineAttr(attributes) & FILE_ATTR_CARRIED;
      return ZK_OK;
    });
  }

  ZKRESULT SetAttributes(std::uint32_t attributes) override {
    return Mounted([&]() -> ZKRESULT {
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      if (ZKRESULT r = Resolve()) return r;
      bool directory = false;
      if (ZKRESULT r = Volume()->IsDirectory(record_, &directory)) return r;
      // The directory bit stays what the record is.
      std::uint32_t word = ntfs::EngineAttrToNtfsAttr(static_cast<std::uint8_t>(attributes & 0x27));
      if (directory) word |= ntfs::NTFS_ATTR_DIRECTORY_INDEX;
      return Volume()->SetAttributes(record_, word, file_ == nullptr);
    });
  }

  ZKRESULT GetDateTime(std::uint64_t* created, std::uint64_t* accessed, std::uint64_t* modified,
                       std::uint64_t* fourth) override {
    if (!created || !accessed || !modified) return ERR_INVALID_PARAMETER;
    return Mounted([&]() -> ZKRESULT {
      if (ZKRESULT r = Resolve()) return r;
      std::uint64_t changed = 0;
      const ZKRESULT r = Volume()->GetDateTime(record_, created, accessed, modified, &changed);
      // The fourth time is optional for the caller, so it is read into a local that starts at 0.
      if (fourth) *fourth = changed;
      return r;
    });
  }

  ZKRESULT SetDateTime(std::uint64_t created, std::uint64_t accessed, std::uint64_t modified) override {
    return Mounted([&]() -> ZKRESULT {
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      if (ZKRESULT r = Resolve()) return r;
      // The caller supplies three times; the volume's fourth is passed as kKeepTime.
      return Volume()->SetDateTime(record_, created, accessed, modified, NTFS_FILESYSTEM::kKeepTime, file_ == nullptr);
    });
  }

  ZKRESULT GetShortName(char* out) override {
    if (!out) return ERR_INVALID_PARAMETER;
    // 13 is the room for a full 8.3 name: 8 characters, the dot, 3 more and the closing zero. The
    // caller's buffer has to be that large.
    return Mounted([&] { return Volume()->GetShortName(VolumePath(fullPath_).c_str(), 13, out); });
  }

  ZKRESULT SetShortName(const char*) override { return ZK_OK; }

  // The answer lies in the result code: ZK_OK for a directory, ERR_NOT_A_DIRECTORY for a file. The
  // root is answered without a mount.
  ZKRESULT IsDirectory() override {
    if (IsRoot()) return ZK_OK;
    const ZKRESULT r = Mounted([&]() -> ZKRESULT {
      if (ZKRESULT e = Resolve()) return e;
      bool directory = false;
      if (ZKRESULT e = Volume()->IsDirectory(record_, &directory)) return e;
      return directory ? ZK_OK : ERR_NOT_A_DIRECTORY;
    });
    return r == ERR_FILE_NOT_FOUND || r == ERR_FILE_NO_PATH ? ERR_INVALID_PATH : r;
  }

  ZKRESULT IsAvailable() override { return 1; }

  ZKRESULT Delete() override {
    return Mounted([&]() -> ZKRESULT {
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      if (IsRoot()) return ERR_IS_A_DIRECTORY;
      if (ZKRESULT r = Resolve()) return r;
      bool directory = false;
      if (ZKRESULT r = Volume()->IsDirectory(record_, &directory)) return r;
      // Remove takes files and empty directories alike, so the kind of the record has to be
      // checked before it. RemoveDir makes the opposite check.
      if (directory) return ERR_IS_A_DIRECTORY;
      return Remove("ZKNTFS_FILE::Delete: [Error] DeleteFile failed. zkRet == %d\n");
    });
  }

  ZKRESULT CreateDir() override {
    return Mounted([&]() -> ZKRESULT {
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      const ZKRESULT r = Create(true);
      if (r) DbgPrint("ZKNTFS_FILE::CreateDir: [Error] CreateDirectory failed. zkRet == %d\n", r);
      return r;
    });
  }

  ZKRESULT RemoveDir() override {
    return Mounted([&]() -> ZKRESULT {
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      if (IsRoot()) return ERR_ACCESS_DENIED;
      if (ZKRESULT r = Resolve()) return r;
      bool directory = false;
      if (ZKRESULT r = Volume()->IsDirectory(record_, &directory)) return r;
      if (!directory) return ERR_NOT_A_DIRECTORY;
      // The volume refuses a directory that still holds a name (ERR_DIRECTORY_NOT_EMPTY).
      return Remove("ZKNTFS_FILE::RemoveDir: [Error] RmDir failed. zkRet == %d\n");
    });
  }

  // A new path without a directory renames the file in its own directory; a given 8.3 name is
  // taken where it is valid and free.
  ZKRESULT Rename(const char* newPath, const char* wantedShortName, char* shortName) override {
    if (!newPath) return ERR_INVALID_PARAMETER;
    return Mounted([&]() -> ZKRESULT {
      if (!CanWrite()) return ERR_ACCESS_DENIED;
      if (IsRoot()) return ERR_INVALID_PATH;
      std::string to = VolumePath(newPath);
      if (to.size() > 1 && to[0] == '\\') to.erase(0, 1);
      if (to.empty() || to == "\\") return ERR_INVALID_PATH;
      // A bare name is put behind the directory of the present path: renaming C:\docs\a.txt to
      // b.txt takes "\docs\" from the old path and gives "\docs\b.txt".
      if (to.find('\\') == std::string::npos) {
        const std::string from = VolumePath(fullPath_);
        to = from.substr(0, from.rfind('\\') + 1) + to;
      }
      std::u16string source, target, wanted;
      ZKRESULT r = Volume()->NormalizePathA(VolumePath(fullPath_).c_str(), &source);
      if (r == ZK_OK) r = Volume()->NormalizePathA(to.c_str(), &target);
      // A wanted 8.3 name that is no valid name is left out (one is made).
      if (r == ZK_OK && wantedShortName && *wantedShortName && std::strchr(wantedShortName, '\\') == nullptr &&
          Volume()->NormalizePathA(wantedShortName, &wanted) != ZK_OK)
        wanted.clear();
      // wanted is empty when no 8.3 name was given, when it held a backslash or when it did not
      // normalize. It then goes down as null and the choice is left to MovePath.
      if (r == ZK_OK) r = Volume()->MovePath(source.c_str(), target.c_str(), wanted.empty() ? nullptr : wanted.c_str());
      if (r) {
        DbgPrint("ZKNTFS_FILE::Rename: [Error] RenameFile failed. zkRet == %d\n", r);
        return r;
      }
      // The cached parent is the directory the file had before the move.
      ForgetRecord();
      if (shortName) {
        // The rename is already done at this point, so an error from here on does not mean that
        // the file kept its old name.
        r = Volume()->GetShortName(to.c_str(), 13, shortName);
        if (r) DbgPrint("ZKNTFS_FILE::Rename: [Error] GetShortName failed. zkRet == %d\n", r);
      }
      return r;
    });
  }

  ZKRESULT FSFindFirst(const char* pattern, FILE_FIND_RECORD* record) override {
    if (!pattern || !record) return ERR_INVALID_PARAMETER;
    ClearFindRecord(record);
    // An earlier search is ended first, or its mount would never be given back.
    FSFindClose();
    if (ZKRESULT r = InitFileSystem()) return r;
    const ZKRESULT r = StartFind(pattern, record);
    // FSFindClose cannot clean up here: findIndex_ is still kNoFind, so it would return early and
    // leave the mount taken above in place.
    if (r) {
      found_.clear();
      findIndex_ = kNoFind;
      ExitFileSystem();
    }
    return r;
  }

  ZKRESULT FSFindNext(FILE_FIND_RECORD* record) override {
    if (!record) return ERR_INVALID_PARAMETER;
    ClearFindRecord(record);
    // findIndex_ is the next entry to hand out and is at least 1 in a running search, since
    // FSFindFirst delivers entry 0. Reaching the end does not end the search; its mount stays
    // until FSFindClose.
    if (findIndex_ == kNoFind || findIndex_ == 0) return ERR_INVALID_PARAMETER;
    if (findIndex_ >= found_.size()) return ERR_NO_MORE_ENTRIES;
    Fill(found_[findIndex_++], record);
    return ZK_OK;
  }

  void FSFindClose() override {
    // No search means no mount to give back. Without this test a second call would take away the
    // mount of an open file.
    if (findIndex_ == kNoFind) return;
    found_.clear();
    findIndex_ = kNoFind;
    ExitFileSystem();
  }

 private:
  // The volume-relative form of a path: after a drive prefix, with its leading backslash (the
  // volume's resolver refuses any other ':').
  static std::string VolumePath(const std::string& path) {
    std::string rest = path;
    // "C:\docs\a.txt" becomes "\docs\a.txt", and both "C:" and an empty path become "\", the form
    // IsRoot compares with.
    if (rest.size() >= 2 && rest[1] == ':') rest.erase(0, 2);
    if (rest.empty()) rest = "\\";
    return rest;
  }
  bool IsRoot() const { return VolumePath(fullPath_) == "\\"; }
  void ForgetRecord() { record_ = parent_ = kRecordUnknown; }
  bool CanWrite() const { return mount_.CanWrite(); }
  NTFS_FILESYSTEM* Volume() const { return mount_.Volume(); }

  // Makes the file or directory the path names (attributes 0), and keeps its record.
  ZKRESULT Create(bool directory) {
    if (IsRoot()) return ERR_FILE_EXISTS;
    std::u16string path;
    if (ZKRESULT r = Volume()->NormalizePathA(VolumePath(fullPath_).c_str(), &path)) return r;
    // The old numbers go first, so a failed create does not leave the record of an earlier lookup
    // behind.
    ForgetRecord();
    return Volume()->CreateNew(path.c_str(), 0, directory, &record_, &parent_);
  }

  // Deletes the file or empty directory the path names.
  ZKRESULT Remove(const char* failure) {
    std::u16string path;
    ZKRESULT r = Volume()->NormalizePathA(VolumePath(fullPath_).c_str(), &path);
    if (r == ZK_OK) r = Volume()->DeletePath(path.c_str());
    // failure is used as the format string, so it has to hold exactly one conversion, for the
    // result code.
    if (r) DbgPrint(failure, r);
    ForgetRecord();
    return r;
  }

  // The record and parent of the path, found once per mount.
  ZKRESULT Resolve() {
    // A known record skips the lookup, so code that creates, deletes or renames the path has to
    // call ForgetRecord.
    if (record_ != kRecordUnknown) return ZK_OK;
    return Volume()->FindFileA(VolumePath(fullPath_).c_str(), &record_, &parent_);
  }

  // A file opened for writing is one change of the volume until it is closed: begun here (which
  // writes nothing), marked unfinished before its first write (the create's, or the file's own).
  ZKRESULT OpenMounted() {
    // The low seven bits choose the operation and the higher ones are flags. A writing mode on a
    // read-only mount goes straight on, to be refused in OpenMountedIn before a change is begun.
    const std::uint32_t op = mode_ & 0x7F;
    if (op == FILE_READ || !CanWrite()) return OpenMountedIn();
    if (ZKRESULT r = Volume()->BeginChange(&change_)) return r;
    // Set before the open is tried, so that CloseHandle ends the change even when the open fails
    // with no file handle.
    changing_ = true;
    const ZKRESULT r = OpenMountedIn();
    if (r == ZK_OK) return ZK_OK;
    CloseHandle();
    return r;
  }

  ZKRESULT MarkUnfinished() { return changing_ ? Volume()->MarkChangeUnfinished(&change_) : ZK_OK; }

  ZKRESULT OpenMountedIn() {
    const std::uint32_t op = mode_ & 0x7F;
    if (op != FILE_READ && op != FILE_READ_WRITE && op != FILE_APPEND && op != FILE_OPEN_APPEND &&
        op != FILE_CREATE_NEW && op != FILE_CREATE_ALWAYS) {
      DbgPrint("Unsupported open mode: 0x%lX\n", mode_);
      return ERR_INVALID_PARAMETER;
    }
    if (op != FILE_READ && !CanWrite()) return ERR_ACCESS_DENIED;
    if (IsRoot()) return ERR_IS_A_DIRECTORY;
    ZKRESULT r = Resolve();
    // These three modes make a missing file; the other modes return the lookup's error further
    // down. Just FILE_CREATE_NEW refuses a file that exists. After a successful Create, record_
    // names the new file, so both cases share the steps below.
    if (op == FILE_OPEN_APPEND || op == FILE_CREATE_NEW || op == FILE_CREATE_ALWAYS) {
      if (r == ZK_OK && op == FILE_CREATE_NEW) {
        DbgPrint("ZKNTFS_FILE::Open: [Error] FindFile found existing file. Flag == 0x%X, zkRet == %d\n", mode_,
                 ERR_FILE_EXISTS);
        return ERR_FILE_EXISTS;
      }
      if (r == ERR_NTFS_NAME_NOT_FOUND) {
        r = Create(false);
        if (r) DbgPrint("ZKNTFS_FILE::Open: [Error] CreateFile failed. Flag == 0x%X, zkRet == %d\n", mode_, r);
      } else if (r) {
        DbgPrint("ZKNTFS_FILE::Open: [Error] FindFile failed. Flag == 0x%X, zkRet == %d\n", mode_, r);
      }
    }
    if (r) return r;
    bool directory = false;
    if ((r = Volume()->IsDirectory(record_, &directory))) return r;
    if (directory) return ERR_IS_A_DIRECTORY;
    // file_ is what CloseHandle goes by, so it is set back to null when there is no handle to
    // close.
    if ((r = Volume()->OpenFile2(record_, &file_))) {
      file_ = nullptr;
      return r;
    }
    if (op == FILE_READ) file_->flags |= NTFS_FILE_HANDLE::kReadOnly;
    if (mode_ & FILE_FLAG_CUT_AT_CLOSE) file_->flags |= NTFS_FILE_HANDLE::kCutAtClose;
    state_ |= op == FILE_READ ? FILE_STATE_READABLE : FILE_STATE_READABLE | FILE_STATE_WRITABLE;
    position_ = 0;
    cutTo_ = kRecordUnknown;
    if (op == FILE_APPEND || op == FILE_OPEN_APPEND) {
      // Appending starts at the end, which needs file_ in place already. If the seek fails,
      // CloseHandle undoes the open and also ends the change, so the call that follows in
      // OpenMounted has no effect.
      if ((r = Seek(0, 0, FILE_SEEK_END))) {
        CloseHandle();
        return r;
      }
    }
    return ZK_OK;
  }

  // Closes the file and ends the change of a file opened for writing (its step goes down whole).
  ZKRESULT CloseHandle() {
    // The file is closed before the change ends, so that what closing writes still belongs to the
    // change, and EndChange is given the closing result. file_ and changing_ are cleared on the
    // way, which makes a second call harmless.
    ZKRESULT r = ZK_OK;
    if (file_) {
      // A file cut by SetSize gives back its clusters past the new end.
      if (cutTo_ != kRecordUnknown && Volume()->GetFileSize(file_) == cutTo_) {
        Volume()->Seek(file_, cutTo_);
        file_->flags |= NTFS_FILE_HANDLE::kCutAtClose;
      }
      r = Volume()->CloseFile(file_);
      if (r) DbgPrint("ZKNTFS_FILE::Close: CloseFile failed. zkRet == %d\n", r);
      file_ = nullptr;
      state_ &= ~(FILE_STATE_READABLE | FILE_STATE_WRITABLE);
    }
    if (changing_) {
      changing_ = false;
      r = Volume()->EndChange(&change_, r);
      if (r) DbgPrint("ZKNTFS_FILE::Close: the change of %s ended with zkRet == %d\n", fullPath_.c_str(), r);
    }
    return r;
  }

  // Runs one operation with the volume mounted. If a file or search already holds a mount, that
  // one is used and left alone; otherwise one is taken for this call, and the record cache goes
  // with it at the end. An error of the work goes before one of the unmount.
  template <class Work>
  ZKRESULT Mounted(Work work) {
    if (Volume()) return work();
    if (ZKRESULT r = InitFileSystem()) return r;
    const ZKRESULT r = work();
    const ZKRESULT exit = ExitFileSystem();
    return r ? r : exit;
  }

  ZKRESULT StartFind(const char* pattern, FILE_FIND_RECORD* record) {
    std::string text = VolumePath(pattern);
    if (text.size() > 499) return ERR_INVALID_PATH;
    const std::size_t slash = text.rfind('\\');
    // Without a backslash the pattern names no directory to list.
    if (slash == std::string::npos) return ERR_INVALID_PARAMETER;
    // "C:\docs\*.txt" is split into the directory "\docs\" and the name "*.txt". The directory
    // then loses its closing backslash, except for the root, which is nothing else.
    std::string directory = text.substr(0, slash + 1);
    std::string name = text.substr(slash + 1);
    if (directory.size() > 1) directory.pop_back();
    const std::size_t star = name.find("*.*");
    // "*.*" is reduced to "*" so that it also finds names without a dot; "a*.*" becomes "a*" in
    // the same way.
    if (star != std::string::npos) name.erase(star + 1, 2);
    if (name.empty()) name = "*";
    DIRLIST list;
    list.SetWantDetails(1);
    if (ZKRESULT r = Volume()->GetDirList(&list, directory.c_str(), 0xFFFFFFFF)) {
      DbgPrint("ZKNTFS_FILE::FSFindFirst() - Call to GetDirList() failed - zkRet = %d\n", r);
      return r;
    }
    for (std::uint32_t i = 0; i < list.GetCount(); ++i) {
      char longName[800] = {}, shortName[40] = {};
      std::uint32_t attributes = 0, low = 0, high = 0;
      DIR_DATE cd, md, ad;
      DIR_TIME ct, mt, at;
      std::uint32_t extra = 0;
      // If the call with both names fails, the plain one is used, which has no buffer for an 8.3
      // name.
      if (list.GetEntryLfn(i, longName, sizeof longName, shortName, sizeof shortName, &attributes, &low, &high, &md, &mt,
                           &extra, &cd, &ct, &ad, &at) != ZK_OK)
        list.GetEntry(i, longName, sizeof longName, &attributes, &low, &high, &md, &mt, &extra, &cd, &ct, &ad, &at);
      FOUND f;
      f.longName = longName;
      f.shortName = shortName;
      if (f.longName == "." || f.longName == "..") continue;
      // Either name may match. An empty 8.3 name is left out of the test, since a pattern such as
      // "*" could match it.
      if (!NamePatternMatches(name.c_str(), f.longName.c_str()) &&
          (f.shortName.empty() || !NamePatternMatches(name.c_str(), f.shortName.c_str())))
        continue;
      f.attributes = attributes & FILE_ATTR_CARRIED;
      // The listing gives the size in two halves: high 1 and low 0 make 4 GiB.
      f.size = (std::uint64_t{high} << 32) | low;
      f.created = DirListTime(cd, ct);
      f.modified = DirListTime(md, mt);
      f.accessed = DirListTime(ad, at);
      found_.push_back(std::move(f));
    }
    if (found_.empty()) return ERR_NO_MORE_ENTRIES;
    // The first match is handed out at once, so the next one is entry 1. The list ends with this
    // method; found_ holds copies.
    Fill(found_[0], record);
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

  VOLUME_MOUNT<NTFS_FILESYSTEM> mount_;
  // Not null exactly while a file is open. Nearly all data methods refuse to work without it.
  NTFS_FILE_HANDLE* file_ = nullptr;
  std::uint32_t record_ = kRecordUnknown;
  std::uint32_t parent_ = kRecordUnknown;
  // The size from the last SetSize that did not grow the file, or kRecordUnknown.
  std::uint32_t cutTo_ = kRecordUnknown;
  NTFS_FILESYSTEM::CHANGE change_;  // of a file opened for writing, while changing_
  bool changing_ = false;
  std::vector<FOUND> found_;
  // The next entry of found_ to return. Any value but kNoFind also means that the search holds a
  // mount.
  std::uint32_t findIndex_ = kNoFind;
};

}  // namespace

// The caller owns the new object and has to give it a path, mode and partition through Init before
// opening it.
FILE_BASE* NewNtfsFileObject() { return new ZKNTFS_FILE; }
