#include "engine/operations/windows_fixups.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "engine/operations/registry_hive.h"
#include "foundation/date_time.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/file_object.h"

namespace {

// A drive-letter value under MountedDevices: the disk signature and the partition's byte offset.
struct MOUNTED_DEVICE {
  zk::LeU32 signature;
  zk::LeU64 offset;
};
static_assert(sizeof(MOUNTED_DEVICE) == 12);

constexpr std::uint32_t kMbrSignatureOffset = 440;
constexpr char kDriveLetterValues[] = "MountedDevices/\\DosDevices\\?:";
constexpr char kServerRoleValue[] = "/Policy/PolSrvRo/.";
// Longest data the probes read of the values they look at.
constexpr std::uint32_t kProductTypeBuffer = 40;
constexpr std::uint32_t kServerRoleBuffer = 24;

bool HoldsWindowsHives(const PI* pi) {
  return pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32 || pi->fsCode == FS_NTFS;
}

// The system directory is found by opening the partition's volume and searching its directory
// tree; until the file systems' directory search is linked into the engine's operations (it then
// installs its finder), no installation can be found, and the probes say so.
ZKRESULT FindSystemRootUnavailable(PI* pi, std::string* systemRoot) {
  systemRoot->clear();
  DbgPrint("FindNtSystemRoot: the directory search of the file systems is not available (partition at %lu)\n",
           pi->startSector);
  return ERR_NO_PARTITION_FILES;
}

NT_SYSTEM_ROOT_FINDER g_findSystemRoot = &FindSystemRootUnavailable;

// Runs `change` over every drive-letter value of 12 bytes in the hive; it answers whether the
// value was changed. A hive that cannot be opened or walked is left alone.
template <class CHANGE>
void FixMountedDevices(PI* pi, const char* hivePath, CHANGE change) {
  if (ZKRESULT r = ntregOpenKey(pi, hivePath, 1, true, nullptr)) {
    DbgPrint("FixMountedDevices: %s not opened (%lu)\n", hivePath, r);
    return;
  }
  NTREG_KEY* key = nullptr;
  ZKRESULT r = ntRegOpenPath(kDriveLetterValues, true, &key);
  for (; r == ZK_OK; r = ntregOpenNextKey(key)) {
    if (ntregGetValueType(key) != REG_TYPE_BINARY || ntregGetValueLength(key) != sizeof(MOUNTED_DEVICE)) continue;
    MOUNTED_DEVICE value;
    if ((r = ntregReadValue(key, &value, sizeof value)) != ZK_OK) break;
    if (!change(&value)) continue;
    if ((r = ntregWriteValue(key, &value, sizeof value)) != ZK_OK) break;
  }
  if (r != ERR_HIVE_NOT_FOUND) DbgPrint("FixMountedDevices: %s: error %lu\n", hivePath, r);
  if (key) ntregCloseKey(key);
  ntregCloseHive();
}

// Reads the value at the path of the open hive into the buffer; *length is its data length.
ZKRESULT ReadHiveValue(const char* path, void* buffer, std::uint32_t size, std::uint32_t* length) {
  NTREG_KEY* key = nullptr;
  if (ZKRESULT r = ntRegOpenPath(path, false, &key)) return r;
  *length = ntregGetValueLength(key);
  const ZKRESULT r = ntregReadValue(key, buffer, size);
  ntregCloseKey(key);
  return r;
}

// Whether the UTF-16 text (up to its first NUL or its end) is "LanmanNT".
bool IsLanmanNt(const std::uint8_t* data, std::uint32_t length) {
  static constexpr char kDomainControllerProduct[] = "LanmanNT";
  constexpr std::uint32_t chars = sizeof kDomainControllerProduct - 1;
  if (length < 2 * chars) return false;
  for (std::uint32_t i = 0; i < chars; ++i)
    if (zk::LoadLE16(data + 2 * i) != static_cast<std::uint8_t>(kDomainControllerProduct[i])) return false;
  return length < 2 * chars + 2 || zk::LoadLE16(data + 2 * chars) == 0;
}

// Whether SYSTEM names the installation a domain controller (errors: no).
bool SystemHiveNamesLanmanNt(PI* pi, const std::string& systemRoot) {
  const std::string hive = systemRoot + "\\system32\\config\\system";
  if (ZKRESULT r = ntregOpenKey(pi, hive.c_str(), 1, false, nullptr)) {
    DbgPrint("CheckDomainController: %s not opened (%lu)\n", hive, r);
    return false;
  }
  bool lanmanNt = false;
  std::uint8_t current[4];
  std::uint32_t length = 0;
  if (ReadHiveValue("/Select/Current", current, sizeof current, &length) == ZK_OK && length == 4) {
    char path[80];
    std::snprintf(path, sizeof path, "/ControlSet%03u/Control/ProductOptions/ProductType",
                  static_cast<unsigned>(zk::LoadLE32(current)));
    std::uint8_t product[kProductTypeBuffer];
    if (ReadHiveValue(path, product, sizeof product, &length) == ZK_OK) lanmanNt = IsLanmanNt(product, length);
  }
  ntregCloseHive();
  return lanmanNt;
}

ZKRESULT FindSystemRoot(PI* pi, std::string* systemRoot) {
  const ZKRESULT r = g_findSystemRoot(pi, systemRoot);
  if (r) DbgPrint("no system directory on the partition: error %lu\n", r);
  return r;
}

bool SignatureOfAnotherDisk(std::uint32_t signature, const DRIVE_INFO* disk) {
  for (const DRIVE_INFO* d = DiskListHead(); d; d = d->next)
    if (d != disk && d->GetNtSignature() == signature) return true;
  return false;
}

}  // namespace

void SetNtSystemRootFinder(NT_SYSTEM_ROOT_FINDER finder) {
  g_findSystemRoot = finder ? finder : &FindSystemRootUnavailable;
}

ZKRESULT FixW2KStickyDriveLetters(PI* pi, std::uint32_t oldSignature, std::uint32_t oldStart,
                                  std::uint32_t newSignature, std::uint32_t newStart) {
  if (!pi) return ERR_INVALID_PARAMETER;
  DbgPrint("\nFixW2KStickyDriveLetters (%08lx:%lu -> %08lx:%lu)\n", oldSignature, oldStart, newSignature, newStart);
  if (!HoldsWindowsHives(pi)) return ZK_OK;
  const std::uint64_t oldOffset = std::uint64_t{oldStart} * kSectorSize;
  const std::uint64_t newOffset = std::uint64_t{newStart} * kSectorSize;
  auto change = [&](MOUNTED_DEVICE* value) {
    if (value->signature != oldSignature || value->offset != oldOffset) return false;
    value->signature = newSignature;
    value->offset = newOffset;
    return true;
  };
  FixMountedDevices(pi, "\\WINNT\\SYSTEM32\\CONFIG\\system", change);
  FixMountedDevices(pi, "\\WINNT\\SYSTEM32\\CONFIG\\system.alt", change);
  return ZK_OK;
}

ZKRESULT FixW2KStickyDriveLettersBySignature(PI* pi, std::uint32_t signature, std::uint32_t newStart) {
  if (!pi) return ERR_INVALID_PARAMETER;
  DbgPrint("\nFixW2KStickyDriveLettersBySignature (%08lx -> %lu)\n", signature, newStart);
  if (!HoldsWindowsHives(pi)) return ZK_OK;
  const std::uint64_t newOffset = std::uint64_t{newStart} * kSectorSize;
  auto change = [&](MOUNTED_DEVICE* value) {
    if (value->signature != signature) return false;
    value->offset = newOffset;
    return true;
  };
  FixMountedDevices(pi, "\\WINNT\\system32\\config\\system", change);
  FixMountedDevices(pi, "\\WINNT\\system32\\config\\system.alt", change);
  return ZK_OK;
}

ZKRESULT CreateNtMbrDiskSignature(DRIVE_INFO* disk) {
  if (!disk) return ERR_INVALID_PARAMETER;
  DbgPrint("\nntWriteMbrDiskSignature ...");
  // Two disks of one signature confuse Windows, and 0 means "none": draw again (each draw differs).
  std::uint32_t signature = GenerateSerialNumber();
  for (int tries = 0; (signature == 0 || signature == disk->GetNtSignature() ||
                       SignatureOfAnotherDisk(signature, disk)) && tries < 1000;
       ++tries)
    signature = GenerateSerialNumber();
  std::array<std::uint8_t, kSectorSize> mbr;
  if (ZKRESULT r = phyRead(disk, 0, mbr.data(), 1)) {
    DbgPrint("\nCreateNtMbrDiskSignature: Error %lu reading the mbr.\n", r);
    return r;
  }
  zk::StoreLE32(mbr.data() + kMbrSignatureOffset, signature);
  if (ZKRESULT r = phyWrite(disk, 0, mbr.data(), 1)) {
    DbgPrint("\nCreateNtMbrDiskSignature: Error %lu writing the mbr.\n", r);
    return r;
  }
  disk->SetNtSignature(signature);
  return ZK_OK;
}

ZKRESULT CheckDomainController(PI* pi, std::uint32_t* isController) {
  if (!pi || !isController) return ERR_INVALID_PARAMETER;
  *isController = 0;
  if (!HoldsWindowsHives(pi)) return ZK_OK;
  std::string systemRoot;
  if (ZKRESULT r = FindSystemRoot(pi, &systemRoot)) return r;
  if (systemRoot.empty() || !SystemHiveNamesLanmanNt(pi, systemRoot)) return ZK_OK;

  const std::string hive = systemRoot + "\\system32\\config\\security";
  if (ZKRESULT r = ntregOpenKey(pi, hive.c_str(), 1, false, nullptr)) {
    DbgPrint("CheckDomainController: %s not opened (%lu)\n", hive, r);
    return ZK_OK;
  }
  std::uint8_t role[kServerRoleBuffer];
  std::uint32_t length = 0;
  const ZKRESULT r = ReadHiveValue(kServerRoleValue, role, sizeof role, &length);
  if (r == ZK_OK && length >= 4 && zk::LoadLE32(role) == kServerRolePrimary) *isController = 1;
  ntregCloseHive();
  // A role longer than the buffer is no primary's: only the code of finding the value counts.
  return r == ERR_HIVE_BEYOND_WINDOW ? ZK_OK : r;
}

ZKRESULT ConvertPdcToBdc(PI* pi) {
  if (!pi) return ERR_INVALID_PARAMETER;
  DbgPrint("\nConvertPdcToBdc ...\n");
  if (!HoldsWindowsHives(pi)) return ZK_OK;
  std::string systemRoot;
  if (ZKRESULT r = FindSystemRoot(pi, &systemRoot)) return r;
  if (systemRoot.empty()) return ZK_OK;
  const std::string hive = systemRoot + "\\system32\\config\\security";
  if (ZKRESULT r = ntregOpenKey(pi, hive.c_str(), 1, true, nullptr)) {
    DbgPrint("ConvertPdcToBdc: %s not opened (%lu)\n", hive, r);
    return ZK_OK;
  }
  NTREG_KEY* key = nullptr;
  ZKRESULT r = ntRegOpenPath(kServerRoleValue, false, &key);
  if (r == ZK_OK) {
    std::uint8_t backup[4];
    zk::StoreLE32(backup, kServerRoleBackup);
    r = ntregWriteValue(key, backup, sizeof backup);
    ntregCloseKey(key);
  }
  ntregCloseHive();
  return r;
}
