// The drive map: drive letters given to host folders, and the resolution of paths to host files.
//
// The map comes from ZK_DRIVES ("C=/srv/images;D=/mnt/usb") at first use. A path with a drive
// letter is resolved inside its folder: "." and ".." are taken lexically and stop at the folder,
// each name is looked up without regard to ASCII case (an exact match wins), and every open goes
// through the kernel's beneath-resolution so that neither an absolute part nor a symbolic link can
// lead out of the folder. Any other path is a host path, used as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace zk {

// Replaces the drive map (text in the form of ZK_DRIVES); the volume list is taken anew.
void SetDriveMap(std::string_view text);
// The host folder of a drive letter; nullopt when the letter is not mapped.
std::optional<std::string> DriveFolder(char letter);
// The mapped letters, in order.
std::vector<char> MappedDrives();
// A drive path: a letter and a colon first.
bool IsDrivePath(std::string_view path);

// A path resolved to the host. Opens go through OpenAt, which keeps drive paths inside their folder.
class HostPath {
 public:
  HostPath() = default;
  HostPath(HostPath&& other) noexcept;
  HostPath& operator=(HostPath&& other) noexcept;
  HostPath(const HostPath&) = delete;
  HostPath& operator=(const HostPath&) = delete;
  ~HostPath();

  // Resolves a path; nullopt (errno ENOENT) for a drive letter that is not mapped or a dots-only
  // name that means nothing.
  static std::optional<HostPath> Resolve(std::string_view path);

  bool IsDrive() const { return root_ >= 0; }
  // A drive's root folder itself.
  bool IsDriveRoot() const { return root_ >= 0 && rel_.empty(); }
  char Drive() const { return drive_; }
  // The name of the last component as the host spells it (empty for a drive root).
  std::string LeafName() const;

  // open(2) of the path, confined for drive paths. -1 with errno on failure.
  int OpenAt(int flags, mode_t mode = 0) const;
  // The folder that holds the path, opened O_PATH, and the last name in it. For a host path the
  // folder is AT_FDCWD and the name is the whole path. -1 when there is no such folder.
  int OpenParent(std::string* leaf) const;
  // stat(2), following a final symbolic link (confined for drive paths).
  bool Stat(struct stat* st) const;
  // The host path as text, for messages and for host paths.
  const std::string& Text() const { return rel_; }

 private:
  int root_ = -1;  // the drive's folder, O_PATH; -1 for a host path
  char drive_ = 0;
  std::string rel_;  // below root_ (no leading '/'), or the host path
};

// The mount point of the file system that holds a host path (made absolute first).
std::string MountPointOf(const std::string& path);
// An absolute host path with "." and ".." taken lexically.
std::string AbsoluteHostPath(std::string_view path);
// The names of a drive path after its letter and colon, with "." and ".." taken lexically and
// stopping at the drive's root; nullopt for a name of dots only beyond "..".
std::optional<std::vector<std::string>> SplitDrivePath(std::string_view path);
// A counter that changes whenever the drive map is replaced.
std::uint32_t DriveMapGeneration();

// open(2) of rel below dirfd, never leaving dirfd's folder (absolute parts, "..", symbolic links).
int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode);

}  // namespace zk
