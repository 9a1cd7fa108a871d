// Replacing a small file's contents through a new inode, so that the file is never cut in place.
#include <ctime>
#include <string>

#include "engine/fs/ext2/ext2_errors.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "foundation/debug_log.h"

namespace {

// Gives a regular file new contents by writing them to a fresh inode and then pointing the file's
// directory entry at it. Until the entry is switched, errors are gathered in one result, and a
// single block gives the new inode and its blocks back. The switch runs as a directory iteration,
// with this context telling the callback which entry to change and reporting whether it was found.
// Only after that does the old inode lose a link, and its blocks if that was the last one.
struct SWITCH_CONTEXT {
  const std::string* name;
  ext2_ino_t oldInode;
  ext2_ino_t newInode;
  bool switched = false;
};

int SwitchEntry(ext2_dir_entry* dirent, int, int, char*, void* priv) {
  auto* c = static_cast<SWITCH_CONTEXT*>(priv);
  const unsigned length = ext2fs_dirent_name_len(dirent);
  // Both number and name must match, since a directory can hold several names for one inode.
  if (dirent->inode != c->oldInode || length != c->name->size() || c->name->compare(0, length, dirent->name, length))
    return 0;
  dirent->inode = c->newInode;
  c->switched = true;
  // The changed flag has the iteration write the block back; the abort flag ends it at the first
  // match.
  return DIRENT_CHANGED | DIRENT_ABORT;
}

}  // namespace

ZKRESULT EXT2_FILESYSTEM::ReplaceFile(const char* path, const void* data, std::uint32_t size) {
  // Null data is accepted with size 0, which leaves the file empty.
  if (!path || (!data && size)) return ERR_INVALID_PARAMETER;
  if (!IsOpen()) return ERR_EXT2_NOT_OPEN;
  const std::string p = ext2LibraryPath(path);
  const std::size_t slash = p.find_last_of('/');
  // "/a" gives parent "/" and name "a"; "b/c" gives "b" and "c".
  const std::string parentPath = slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty()) return ERR_EXT2_FILE_NOT_FOUND;

  ext2_ino_t parent = 0, oldIno = 0;
  if (ZKRESULT r = LookUp(parentPath.c_str(), true, &parent)) return r;
  if (errcode_t r = ext2fs_lookup(fs_, parent, name.c_str(), static_cast<int>(name.size()), nullptr, &oldIno))
    return ext2MapError(r);
  ext2_inode old;
  if (errcode_t r = ext2fs_read_inode(fs_, oldIno, &old)) return ext2MapError(r);
  if (LINUX_S_ISLNK(old.i_mode)) return ERR_EXT2_NOT_IMPLEMENTED;
  if (!LINUX_S_ISREG(old.i_mode)) return ERR_EXT2_FILE_NOT_FOUND;

  // Allocation needs both bitmaps in memory.
  if (errcode_t r = ext2fs_read_bitmaps(fs_)) return ext2MapError(r);
  // The new inode, with the old one's identity.
  ext2_ino_t newIno = 0;
  if (errcode_t r = ext2fs_new_inode(fs_, parent, old.i_mode, nullptr, &newIno)) return ext2MapError(r);
  // ext2fs_new_inode only finds a free number; this marks it used and adjusts the counts.
  ext2fs_inode_alloc_stats2(fs_, newIno, +1, 0);
  ext2_inode fresh{};
  fresh.i_mode = old.i_mode;
  fresh.i_uid = old.i_uid;
  fresh.i_gid = old.i_gid;
  fresh.osd2.linux2.l_i_uid_high = old.osd2.linux2.l_i_uid_high;
  fresh.osd2.linux2.l_i_gid_high = old.osd2.linux2.l_i_gid_high;
  // The block area of the new inode starts zeroed, which is no valid extent header, so the flag
  // must not be carried over.
  fresh.i_flags = old.i_flags & ~EXT4_EXTENTS_FL;
  fresh.i_links_count = 1;
  fresh.i_atime = fresh.i_ctime = fresh.i_mtime = static_cast<__u32>(std::time(nullptr));
  ZKRESULT result = ext2MapError(ext2fs_write_new_inode(fs_, newIno, &fresh));
  if (result == ZK_OK) {
    ext2_file_t file = nullptr;
    result = ext2MapError(ext2fs_file_open(fs_, newIno, EXT2_FILE_WRITE, &file));
    if (result == ZK_OK) {
      unsigned int written = 0;
      if (size) result = ext2MapError(ext2fs_file_write(file, data, size, &written));
      if (result == ZK_OK && written < size) result = ERR_EXT2_WRITE_SHORT;
      // The file is closed even after a failed write, and the first error is the one kept.
      const ZKRESULT closed = ext2MapError(ext2fs_file_close(file));
      if (result == ZK_OK) result = closed;
    }
  }
  // Everything the new inode holds reaches the disk before the entry names it.
  if (result == ZK_OK) result = ext2MapError(ext2fs_flush(fs_));
  if (result == ZK_OK) {
    SWITCH_CONTEXT c{&name, oldIno, newIno};
    result = ext2MapError(ext2fs_dir_iterate(fs_, parent, 0, nullptr, SwitchEntry, &c));
    if (result == ZK_OK && !c.switched) result = ERR_EXT2_FILE_NOT_FOUND;
  }
  if (result) {
    // The entry still names the old file: give the new inode back.
    ext2_inode undo;
    if (ext2fs_read_inode(fs_, newIno, &undo) == 0) {
      ext2fs_punch(fs_, newIno, &undo, nullptr, 0, ~0ULL);
      undo.i_links_count = 0;
      undo.i_dtime = fresh.i_mtime;
      ext2fs_write_inode(fs_, newIno, &undo);
    }
    ext2fs_inode_alloc_stats2(fs_, newIno, -1, 0);
    DbgPrint("EXT2_FILESYSTEM::ReplaceFile: %s kept its old contents (zkRet == %lu)\n", p, result);
    return result;
  }
  // The old inode loses the name; with no other link it is released.
  if (errcode_t r = ext2fs_read_inode(fs_, oldIno, &old)) return ext2MapError(r);
  if (old.i_links_count > 0) --old.i_links_count;
  // Other hard links keep the old contents: a count of 2 drops to 1 and the inode is only written
  // back.
  if (old.i_links_count == 0) {
    if (errcode_t r = ext2fs_punch(fs_, oldIno, &old, nullptr, 0, ~0ULL)) return ext2MapError(r);
    old.i_dtime = fresh.i_mtime;
    if (errcode_t r = ext2fs_write_inode(fs_, oldIno, &old)) return ext2MapError(r);
    ext2fs_inode_alloc_stats2(fs_, oldIno, -1, 0);
  } else if (errcode_t r = ext2fs_write_inode(fs_, oldIno, &old)) {
    return ext2MapError(r);
  }
  return ext2MapError(ext2fs_flush(fs_));
}
