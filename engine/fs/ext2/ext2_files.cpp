// Directory listings, file extents and the small file interface of ext2 volumes.
#include <cstring>

#include "disk/disk_codes.h"
#include "engine/fs/ext2/ext2_errors.h"
#include "engine/fs/dirlist.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "foundation/date_time.h"
#include "foundation/debug_log.h"

namespace {

// Lists directories, reads and writes files through handles, and reports where a file's blocks
// lie, all over the volume's one library handle. Paths are resolved from the root by a shared
// lookup. A listing runs a library iteration whose callback reads each entry's inode and hands the
// result on, with this context carrying the engine code back out. A file handle must be opened
// first and closed last, since closing writes out what the library still buffers.
struct LIST_CONTEXT {
  ext2_filsys fs;
  const std::function<ZKRESULT(const EXT2_DIR_ENTRY&)>* entry;
  ZKRESULT result = ZK_OK;
};

int ListOne(ext2_dir_entry* dirent, int /*offset*/, int /*blocksize*/, char* /*buf*/, void* priv) {
  auto* c = static_cast<LIST_CONTEXT*>(priv);
  const unsigned nameLength = ext2fs_dirent_name_len(dirent);
  unsigned int recordLength = 0;
  // The test for 8, the bytes before the name, must come before the subtraction, which is
  // unsigned: a length of 4 would wrap to a huge number and let any name pass. A record of 12
  // holds a name of up to 4 bytes, so a name length of 5 is refused.
  if (ext2fs_get_rec_len(c->fs, dirent, &recordLength) != 0 || recordLength < 8 || recordLength - 8 < nameLength) {
    c->result = ERR_EXT2_ENTRY_TOO_LONG;
    return DIRENT_ABORT;
  }
  EXT2_DIR_ENTRY e;
  // The name on disk has no terminating zero, so its length must be given.
  e.name.assign(dirent->name, nameLength);
  e.inode = dirent->inode;
  ext2_inode inode;
  if (errcode_t r = ext2fs_read_inode(c->fs, dirent->inode, &inode)) {
    c->result = ext2MapError(r);
    return DIRENT_ABORT;
  }
  e.attributes = ext2InodeAttributes(&inode);
  e.size = EXT2_I_SIZE(&inode);
  e.mtime = inode.i_mtime;
  e.ctime = inode.i_ctime;
  e.atime = inode.i_atime;
  // Any nonzero answer from the receiver ends the listing and becomes its result.
  c->result = (*c->entry)(e);
  return c->result ? DIRENT_ABORT : 0;
}

}  // namespace

// With follow false a link in the last place of the path is returned itself; links earlier in the
// path are still resolved.
ZKRESULT EXT2_FILESYSTEM::LookUp(const char* path, bool follow, ext2_ino_t* inode) {
  const std::string p = ext2LibraryPath(path);
  const errcode_t r = follow ? ext2fs_namei_follow(fs_, EXT2_ROOT_INO, EXT2_ROOT_INO, p.c_str(), inode)
                             : ext2fs_namei(fs_, EXT2_ROOT_INO, EXT2_ROOT_INO, p.c_str(), inode);
  return ext2MapError(r);
}

ZKRESULT EXT2_FILESYSTEM::ListEntries(const char* path, const std::function<ZKRESULT(const EXT2_DIR_ENTRY&)>& entry) {
  if (!IsOpen()) return ERR_EXT2_NOT_OPEN;
  ext2_ino_t dir = 0;
  if (ZKRESULT r = LookUp(path, false, &dir)) return r;
  LIST_CONTEXT c{fs_, &entry};
  // With flags 0 the library skips unused entries, so the callback gets no inode number 0; "." and
  // ".." are passed on.
  const errcode_t r = ext2fs_dir_iterate(fs_, dir, 0, nullptr, ListOne, &c);
  // An abort by the callback looks like success to the library, so the context's code is looked at
  // first.
  return c.result ? c.result : ext2MapError(r);
}

ZKRESULT EXT2_FILESYSTEM::ListDirectory(DIRLIST* list, const char* path, std::uint32_t) {
  if (!list || !path) return ERR_INVALID_PARAMETER;
  return ListEntries(path, [list](const EXT2_DIR_ENTRY& e) -> ZKRESULT {
    if (!list->WantDetails())
      return list->AddEntry(e.name.c_str(), e.attributes, 0, 0, nullptr, nullptr, kDirListNoExtra);
    // The three times as the list keeps them (modified, then the inode change, then access); a
    // time the conversion refuses keeps the list's default.
    DIR_DATE dates[3];
    DIR_TIME times[3];
    const std::uint32_t seconds[3] = {e.mtime, e.ctime, e.atime};
    for (int i = 0; i < 3; ++i) {
      DOS_DATE_RECORD d{};
      DOS_TIME_RECORD t{};
      // Both conversions must succeed before either record is touched, so a date never stands
      // without its time.
      if (UnixTimeToDosDate(seconds[i], &d) != ZK_OK || UnixTimeToDosTime(seconds[i], &t) != ZK_OK) continue;
      if (d.year > 127) continue;  // before 1980 or after 2107: outside what a DOS date holds
      dates[i].day = d.day;
      dates[i].month = d.month;
      dates[i].year = d.year;
      times[i].hour = t.hour;
      times[i].minute = t.minute;
      times[i].second = t.second;
    }
    // The size goes over as low and high halves: 5 GiB, 0x140000000, gives 0x40000000 and 1.
    return list->AddEntry(e.name.c_str(), e.attributes, static_cast<std::uint32_t>(e.size),
                          static_cast<std::uint32_t>(e.size >> 32), &dates[0], &times[0],
                          kDirListNoExtra, &dates[1], &times[1], &dates[2], &times[2]);
  });
}

ZKRESULT EXT2_FILESYSTEM::OpenFile(const char* path, EXT2_FILE_HANDLE** handle) {
  if (!path || !handle) return ERR_INVALID_PARAMETER;
  *handle = nullptr;
  if (!IsOpen()) return ERR_EXT2_NOT_OPEN;
  ext2_ino_t ino = 0;
  if (ZKRESULT r = LookUp(path, true, &ino)) return r;
  // A link on the volume may name anything: only a regular file is opened.
  ext2_inode inode;
  if (errcode_t r = ext2fs_read_inode(fs_, ino, &inode)) return ext2MapError(r);
  if (!LINUX_S_ISREG(inode.i_mode)) return ERR_EXT2_FILE_NOT_FOUND;
  auto* h = new EXT2_FILE_HANDLE;
  if (!h) return ERR_OUT_OF_MEMORY;
  // The library refuses this write flag on a volume opened read-only, so even a caller that only
  // reads needs a writable one.
  if (errcode_t r = ext2fs_file_open(fs_, ino, EXT2_FILE_WRITE, &h->file)) {
    delete h;
    return ext2MapError(r);
  }
  *handle = h;
  return ZK_OK;
}

// The handle is gone whatever the answer; an error means that the last buffered data may not have
// reached the volume.
ZKRESULT EXT2_FILESYSTEM::CloseFile(EXT2_FILE_HANDLE* handle) {
  if (!handle) return ZK_OK;
  const errcode_t r = ext2fs_file_close(handle->file);
  delete handle;
  return ext2MapError(r);
}

ZKRESULT EXT2_FILESYSTEM::Seek(EXT2_FILE_HANDLE* handle, std::uint64_t offset) {
  if (!handle) return ZK_OK;
  return ext2MapError(ext2fs_file_llseek(handle->file, offset, EXT2_SEEK_SET, nullptr));
}

// Reaching the end of the file is no error: fewer bytes arrive with ZK_OK, so callers must go by
// bytesRead.
ZKRESULT EXT2_FILESYSTEM::Read(EXT2_FILE_HANDLE* handle, void* buffer, std::uint32_t bytes, std::uint32_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if (!handle || !buffer) return ZK_OK;
  unsigned int got = 0;
  const errcode_t r = ext2fs_file_read(handle->file, buffer, bytes, &got);
  if (bytesRead) *bytesRead = got;
  return ext2MapError(r);
}

ZKRESULT EXT2_FILESYSTEM::Write(EXT2_FILE_HANDLE* handle, const void* buffer, std::uint32_t bytes) {
  if (!handle || !buffer) return ZK_OK;
  unsigned int written = 0;
  if (errcode_t r = ext2fs_file_write(handle->file, buffer, bytes, &written)) return ext2MapError(r);
  return written < bytes ? ERR_EXT2_WRITE_SHORT : ZK_OK;
}

std::uint64_t EXT2_FILESYSTEM::GetFileSize(EXT2_FILE_HANDLE* handle) {
  if (!handle) return 0;
  __u64 size = 0;
  ext2fs_file_get_lsize(handle->file, &size);
  return size;
}

// Shrinking frees the blocks past the new end; growing changes the size and leaves a hole.
ZKRESULT EXT2_FILESYSTEM::SetFileSize(EXT2_FILE_HANDLE* handle, std::uint64_t size) {
  if (!handle) return ZK_OK;
  return ext2MapError(ext2fs_file_set_size2(handle->file, size));
}

// Gives one node per block, neighbours not merged, and the caller owns the list. Null stands for
// an empty file as well as for a failure. Filling holes makes this a call that can change the
// volume.
FILE_EXTENT* EXT2_FILESYSTEM::GetFileExtents(const char* path) {
  EXT2_FILE_HANDLE* file = nullptr;
  if (OpenFile(path, &file) != ZK_OK) return nullptr;
  const std::uint64_t size = GetFileSize(file);
  // Rounds up to whole blocks: 5000 bytes in blocks of 4096 give 2, and 0 bytes give 0.
  const std::uint64_t blocks = (size + fs_->blocksize - 1) / fs_->blocksize;
  const ext2_ino_t ino = ext2fs_file_get_inode_num(file->file);
  // This inode belongs to the file object, so the file must stay open until the loop is done.
  ext2_inode* inode = ext2fs_file_get_inode(file->file);
  FILE_EXTENT* head = nullptr;
  FILE_EXTENT* tail = nullptr;
  bool failed = false;
  for (std::uint64_t lblk = 0; lblk < blocks && !failed; ++lblk) {
    // The physical block of each logical block; a hole gets a block (the file's own inode copy
    // is updated, so the file object never writes a stale one back).
    blk64_t physical = 0;
    if (ext2fs_bmap2(fs_, ino, inode, nullptr, BMAP_ALLOC, lblk, nullptr, &physical) != 0 || physical == 0) {
      failed = true;
      break;
    }
    auto* node = new FILE_EXTENT;
    if (!node) {
      failed = true;
      break;
    }
    // With 8 sectors to a block, block 1000 starts at sector 8000 of the volume.
    node->startSector = static_cast<std::uint32_t>(physical * sectorsPerBlock_);
    node->sectorCount = sectorsPerBlock_;
    DbgPrint("\r\nt->ulStartSector = %lu", node->startSector);
    DbgPrint("\r\nt->ulNumSectors = %lu", node->sectorCount);
    node->previous = tail;
    (tail ? tail->next : head) = node;
    tail = node;
  }
  CloseFile(file);
  if (failed) {
    // A partial list would pass for a shorter file, so it is freed whole; blocks already given to
    // holes stay allocated.
    while (head) {
      FILE_EXTENT* next = head->next;
      delete head;
      head = next;
    }
  }
  return head;
}
