/*
 * Looks through the partitions of all disks for the memory image of a hibernated system and
 * reports the first one found. CheckForHibernate makes up to two passes: the first tests each FAT
 * or NTFS partition for a Windows 2000 image and reads the system directory named on each primary
 * FAT partition through ReadWinDirs. Directories on C: are checked at once on the same partition;
 * the others are collected, and the second pass tries them on every FAT partition, as the drive
 * letter alone does not say which one is meant.
 */
#include "disk/hibernation.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_switches.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"
#include "foundation/file_object.h"
#include "foundation/memory.h"

namespace {

constexpr std::uint32_t kOpenForReading = FILE_READ | FILE_FLAG_SHARED;
constexpr std::uint32_t kSignatureBytes = 512;
// Files shorter than this hold no value worth reading.
constexpr std::uint64_t kMinMsdosSysSize = 10;
constexpr std::size_t kMsdosSysPadding = 12;
// Directories beyond this number are not recorded, and so not searched for.
constexpr std::size_t kMaxRecordedPaths = 100;

bool IsFat(const PI* pi) { return pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32; }
bool IsPrimaryFat(const PI* pi) { return IsFat(pi) && !(pi->flags & PI_FLAG_LOGICAL); }

// The first 512 bytes of a file on the partition; false when it cannot be opened (*found false)
// or fewer bytes arrive.
bool ReadFirstSector(PI* pi, const char* path, std::uint8_t* sector, bool* found) {
  FILE_BASE* file = nullptr;
  *found = zkFileOpen(&file, path, kOpenForReading, pi, 0, 0) == ZK_OK;
  if (!*found) return false;
  // A file shorter than 512 bytes fails here with *found still true, which lets the callers log it
  // as present but without a signature.
  std::uint32_t got = 0;
  const bool whole = zkFileRead(file, sector, kSignatureBytes, &got) == ZK_OK && got == kSignatureBytes;
  zkFileClose(file, 0, nullptr);
  return whole;
}

bool HasWindows2000Image(PI* pi) {
  DbgPrint("CheckForHibernate(%c:) under W2K\n", pi->driveLetter);
  std::uint8_t sector[kSignatureBytes];
  bool found = false;
  const bool read = ReadFirstSector(pi, "\\hiberfil.sys", sector, &found);
  if (!found) {
    DbgPrint("%c:\\hiberfile.sys NOT found.\n", pi->driveLetter);
    return false;
  }
  DbgPrint("%c:\\hiberfile.sys found.\n", pi->driveLetter);
  // The buffer is uninitialized unless the read succeeded, so read has to be tested first. The
  // comparison is case-sensitive.
  if (read && std::memcmp(sector, "hibr", 4) == 0) {
    DbgPrint("Hibernate signature found (\"hibr\").\n");
    return true;
  }
  DbgPrint("Hibernate signature NOT found.\n");
  return false;
}

bool HasMillenniumImage(PI* pi, const std::string& path) {
  std::uint8_t sector[kSignatureBytes];
  bool found = false;
  const bool read = ReadFirstSector(pi, path.c_str(), sector, &found);
  if (!found) {
    DbgPrint("%s NOT found.\n", path);
    return false;
  }
  DbgPrint("%s found.\n", path);
  // This signature sits at bytes 4 to 7, not at the start of the file as in the Windows 2000
  // image.
  if (read && std::memcmp(sector + 4, "JSYP", 4) == 0) {
    DbgPrint("Hibernate signature found (\"JSYP\").\n");
    return true;
  }
  DbgPrint("Hibernate signature NOT found.\n");
  return false;
}

// Takes the value after a key at p: blanks and tabs, then letters, digits, ':' and '\'. A value
// too long for the buffer is not taken.
void TakeValue(const char* p, char* out) {
  while (*p == ' ' || *p == '\t') ++p;
  std::size_t n = 0;
  while (std::isalnum(static_cast<unsigned char>(p[n])) || p[n] == ':' || p[n] == '\\') ++n;
  // Leaves out as it was, so an earlier value survives an empty or oversized one. At most 259
  // characters fit beside the terminator. "C:\WINDOWS" before a line end gives 10, as the carriage
  // return stops the scan.
  if (n == 0 || n >= kWinDirSize) return;
  std::memcpy(out, p, n);
  out[n] = 0;
}

}  // namespace

ZKRESULT ReadWinDirs(PI* pi, char* winDir, char* winBootDir, char* hostWinBootDir) {
  // Done before any check, so the caller finds empty strings, not garbage, after every failure.
  for (char* out : {winDir, winBootDir, hostWinBootDir})
    if (out) out[0] = 0;
  if (!pi || !IsPrimaryFat(pi)) return ERR_INVALID_PARAMETER;
  FILE_BASE* file = nullptr;
  if (ZKRESULT r = zkFileOpen(&file, "\\msdos.sys", kOpenForReading, pi, 0, 0)) return r;
  std::uint64_t size = 0;
  ZKRESULT r = zkFileGetSize(file, &size);
  // A shorter file is no error: the result is ZK_OK with all values empty.
  if (r == ZK_OK && size >= kMinMsdosSysSize) {
    char* text = nullptr;
    // Keeps the size plus padding within the 32-bit allocation size; a wrapped sum would give a
    // buffer far smaller than the text.
    if (size > 0xFFFFFFFFu - kMsdosSysPadding) {
      r = ERR_INVALID_PARAMETER;
    } else if (zkGetMemory(static_cast<std::uint32_t>(size) + kMsdosSysPadding, reinterpret_cast<void**>(&text))) {
      r = ERR_OUT_OF_MEMORY;
    } else {
      std::uint32_t got = 0;
      if (zkFileRead(file, text, static_cast<std::uint32_t>(size), &got) != ZK_OK || got != size) {
        r = ERR_INVALID_PARAMETER;
      } else {
        // The zeros end TakeValue's scan when a value runs up to the very end of the file.
        std::memset(text + size, 0, kMsdosSysPadding);
        struct KEY {
          const char* name;
          char* out;
        };
        const KEY keys[] = {{"WinDir=", winDir}, {"WinBootDir=", winBootDir}, {"HostWinBootDir=", hostWinBootDir}};
        // Every position is tried and the scan goes on after a match, so the last usable value of
        // a key wins.
        for (std::size_t i = 0; i < size; ++i) {
          // A key counts only as a whole word: "HostWinBootDir=" is no "WinBootDir=".
          if (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1]))) continue;
          for (const KEY& k : keys) {
            const std::size_t length = std::strlen(k.name);
            // The length test keeps the comparison inside the text read from the file. Keys match
            // in any letter case, and those whose buffer is null are passed over.
            if (k.out && i + length <= size && strncasecmp(text + i, k.name, length) == 0) TakeValue(text + i + length, k.out);
          }
        }
      }
      zkFreeMemory(text);
    }
  }
  // Failures after the open set r instead of returning, so that the file is closed on every path.
  zkFileClose(file, 0, nullptr);
  return r;
}

ZKRESULT CheckForHibernate() {
  if (DiskSwitchIsSet(SW_IHF)) return ZK_OK;
  // Hibernation files of system directories that lie on another drive than C:, found later on
  // whichever FAT partition holds them.
  std::vector<std::string> elsewhere;
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  for (DRIVE_INFO* d = disk; d; d = d->next) {
    for (PI* pi = d->firstPi; pi; pi = pi->next) {
      // Tested before the primary check below, so logical FAT and NTFS partitions are covered too.
      if ((IsFat(pi) || pi->fsCode == FS_NTFS) && HasWindows2000Image(pi)) return ERR_HIBERNATED_2000;
      if (!IsPrimaryFat(pi)) continue;
      DbgPrint("CheckForHibernate(%c:) under Millennium primaries\n", pi->driveLetter);
      char winDir[kWinDirSize];
      // Two characters are needed because the drive part is skipped with winDir + 2; a shorter
      // value would put that past its terminator. "C:\WINDOWS" becomes "\WINDOWS\vmmhiber.w9x".
      if (ReadWinDirs(pi, winDir, nullptr, nullptr) != ZK_OK || std::strlen(winDir) < 2) continue;
      // The value without its drive part.
      const std::string path = std::string(winDir + 2) + "\\vmmhiber.w9x";
      if (winDir[0] == 'C' || winDir[0] == 'c') {
        if (HasMillenniumImage(pi, path)) return ERR_HIBERNATED_ME;
        continue;
      }
      bool known = false;
      // With the drive part gone, D:\WINDOWS and E:\Windows are the same path and need only one
      // search.
      for (const std::string& p : elsewhere) known = known || strcasecmp(p.c_str(), path.c_str()) == 0;
      if (!known && elsewhere.size() < kMaxRecordedPaths) elsewhere.push_back(path);
    }
  }
  if (elsewhere.empty()) return ZK_OK;
  for (DRIVE_INFO* d = disk; d; d = d->next) {
    for (PI* pi = d->firstPi; pi; pi = pi->next) {
      // Logical partitions count here, unlike in the first pass, since the directory may lie on
      // any FAT drive.
      if (!IsFat(pi)) continue;
      DbgPrint("CheckForHibernate(%c:) under Millennium when the WinDir is not on C:.\n", pi->driveLetter);
      for (const std::string& path : elsewhere)
        if (HasMillenniumImage(pi, path)) return ERR_HIBERNATED_ME;
    }
  }
  return ZK_OK;
}
