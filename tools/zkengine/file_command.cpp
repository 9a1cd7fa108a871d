// zkengine file: files by the paths the engine gives partitions without a drive letter.
//
//   file cat PATH [HOSTFILE]     the file's contents to HOSTFILE or stdout
//   file put PATH [HOSTFILE]     HOSTFILE (or stdin) into the file, made when missing; the contents
//                                replace the file's
//   file ls PATH                 the names in a directory ('/' after a directory's name)
//   file volumes                 the partitions offered by path: FAT and NTFS partitions the host
//                                does not mount
//
// PATH is "\\.\diskN.partM\..." (disk N and its partition M, both from 1, free space and
// containers not counted) or "K:\..." (the K-th partition record over all disks).
#include <cstdio>
#include <string>
#include <vector>

#include "console_frame.h"
#include "disk/disk_codes.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/file_objects.h"
#include "engine/fs/hidden_partitions.h"
#include "foundation/file_access.h"
#include "foundation/file_object.h"
#include "subcommands.h"

namespace zkengine {

namespace {

constexpr std::uint32_t kChunk = 1 << 20;

bool IsPartitionPath(const std::string& path) {
  std::size_t rest = 0;
  std::uint32_t a = 0, b = 0;
  return HidPartParsePath(path.c_str(), &rest, &a, &b) || HidPartParseNumber(path.c_str(), &rest, &a);
}

ZKRESULT Cat(const std::string& path, const std::string& hostFile) {
  FILEHANDLE* h = FileSysOpenReadOnly(path.c_str());
  if (!h) {
    std::fprintf(stderr, "zkengine: %s cannot be opened (no such file, or the partition is no FAT partition)\n",
                 path.c_str());
    return ERR_FILE_NOT_FOUND;
  }
  FILE* out = hostFile.empty() ? stdout : std::fopen(hostFile.c_str(), "wb");
  ZKRESULT r = out ? ZK_OK : ERR_FILE_CREATE;
  std::vector<char> buffer(kChunk);
  for (std::uint32_t n = 0; r == ZK_OK;) {
    if (!h->Read(buffer.data(), kChunk, &n)) r = ERR_FILE_READ;
    else if (n == 0) break;
    else if (std::fwrite(buffer.data(), 1, n, out) != n) r = ERR_FILE_FULL;
  }
  if (out && out != stdout) std::fclose(out);
  h->Release();
  return r;
}

ZKRESULT Put(const std::string& path, const std::string& hostFile) {
  // Writes by partition path hold to the rule of every writing subcommand: a disk of which the host
  // uses any part is not changed.
  if (PI* pi = HidPartFindPi(path.c_str()); pi && HostUsesDisk(pi->disk)) {
    std::fprintf(stderr,
                 "zkengine: the host uses a partition of the disk that holds %s (mounted, swap or held); nothing was "
                 "written: unmount it first\n",
                 path.c_str());
    return ERR_LOCK_DENIED;
  }
  FILE* in = hostFile.empty() ? stdin : std::fopen(hostFile.c_str(), "rb");
  if (!in) {
    std::fprintf(stderr, "zkengine: %s cannot be read\n", hostFile.c_str());
    return ERR_FILE_NOT_FOUND;
  }
  FILEHANDLE* h = FileSysOpen(path.c_str());
  if (!h) h = FileSysCreate(path.c_str());
  ZKRESULT r = h ? ZK_OK : ERR_FILE_CREATE;
  std::vector<char> buffer(kChunk);
  std::uint64_t total = 0;
  while (r == ZK_OK) {
    const std::size_t n = std::fread(buffer.data(), 1, kChunk, in);
    std::uint32_t written = 0;
    if (n && !h->Write(buffer.data(), static_cast<std::uint32_t>(n), &written)) r = ERR_FILE_FULL;
    total += n;
    if (n < kChunk) break;
  }
  if (r == ZK_OK && !h->SetSize(total)) r = ERR_FILE_FULL;
  if (h) h->Release();
  if (in != stdin) std::fclose(in);
  if (r) std::fprintf(stderr, "zkengine: %s could not be written (the partition may be full or read-only)\n", path.c_str());
  return r;
}

// A directory that has no entries lists nothing and succeeds; a partition that does not exist,
// that holds no FAT or NTFS volume, or a path that is no directory there is said and fails.
ZKRESULT List(const std::string& path) {
  PI* pi = HidPartFindPi(path.c_str());
  if (!pi) {
    std::fprintf(stderr, "zkengine: %s names no partition (zkengine file volumes lists the ones it reaches)\n",
                 path.c_str());
    return ERR_INVALID_PARAMETER;
  }
  if (pi->fsCode != FS_FAT && pi->fsCode != FS_FAT32 && pi->fsCode != FS_NTFS) {
    std::fprintf(stderr,
                 "zkengine: the partition of %s holds no FAT or NTFS volume; file reaches only those "
                 "(zkengine list shows what it holds)\n",
                 path.c_str());
    return ERR_INVALID_PARAMETER;
  }
  char name[260];
  std::uint32_t attributes = 0;
  FILEITERATOR* it = FileSysFindFirst(path.c_str(), name, sizeof name, &attributes, nullptr, nullptr);
  if (!it) {
    std::uint32_t found = 0;
    if (FileSysGetAttributes(path.c_str(), &found) && (found & FILE_ATTR_DIRECTORY)) return ZK_OK;
    std::fprintf(stderr, "zkengine: %s is no directory on that partition\n", path.c_str());
    return ERR_FILE_NOT_FOUND;
  }
  do std::printf("%s%s\n", name, (attributes & FILE_ATTR_DIRECTORY) ? "/" : "");
  while (it->Next(name, sizeof name, &attributes, nullptr, nullptr));
  it->Release();
  return ZK_OK;
}

}  // namespace

std::string CheckFile(const std::vector<std::string>& args) {
  if (args.empty()) return "file needs cat, put, ls or volumes";
  const std::string& verb = args[0];
  if (verb == "volumes") return args.size() == 1 ? "" : "file volumes takes no further arguments";
  if (verb != "cat" && verb != "put" && verb != "ls") return "unknown file verb: " + verb;
  if (args.size() < 2 || args.size() > (verb == "ls" ? 2u : 3u)) return "file " + verb + " needs a PATH";
  if (!IsPartitionPath(args[1])) return args[1] + " is no partition path (\\\\.\\diskN.partM\\... or K:\\...)";
  return "";
}

ZKRESULT RunFile(const std::vector<std::string>& args) {
  InstallEngineFileAccess();
  const std::string hostFile = args.size() > 2 ? args[2] : std::string();
  if (args[0] == "cat") return Cat(args[1], hostFile);
  if (args[0] == "put") return Put(args[1], hostFile);
  if (args[0] == "ls") return List(args[1]);
  FILESYSEXTENDER* x = GetHiddenPartitionExtender();
  const std::uint32_t count = x->GetVolumeCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    char name[64];
    if (x->GetVolumeRoot(i, name, sizeof name)) std::printf("%s\n", name);
  }
  return ZK_OK;
}

}  // namespace zkengine
