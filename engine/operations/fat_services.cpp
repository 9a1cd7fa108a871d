#include "engine/operations/fat_services.h"

#include "disk/disk_upcalls.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "foundation/debug_log.h"

namespace {

FAT_SERVICES g_base;
FAT_SERVICES* g_services = &g_base;

ZKRESULT NotAvailable(const char* what) {
  DbgPrint("FAT_SERVICES::%s: FAT volumes are not available in this engine\n", what);
  return ERR_LAYER_NOT_AVAILABLE;
}

}  // namespace

ZKRESULT FAT_SERVICES::Format(FILESYSTEM* fs, std::uint8_t fsCode, const char* dosLabel, std::uint32_t scan,
                              FAT_FORMAT_OUTCOME* outcome, const FAT_FORMAT_OPTIONS* options) {
  auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  if (!fat) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = fat->Format(dosLabel, scan, fsCode, options)) return r;
  if (outcome) {
    outcome->clusters = fat->GetClusterCount();
    outcome->totalSectors = fat->GetTotalSectors();
    outcome->fat32 = fat->GetFatType() == FAT_TYPE_32;
  }
  return ZK_OK;
}
ZKRESULT FAT_SERVICES::SetVolumeLabel(FILESYSTEM* fs, const char* dosLabel) {
  auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  if (!fat) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = fat->InitIfNeeded()) return r;
  return fat->SetVolumeLabel(dosLabel);
}
ZKRESULT FAT_SERVICES::ReadDirectoryEntries(FILESYSTEM*, const char*, std::vector<FAT_RAW_DIR_ENTRY>*) {
  return NotAvailable("ReadDirectoryEntries");
}
ZKRESULT FAT_SERVICES::DeleteFile(FILESYSTEM*, const char*) { return NotAvailable("DeleteFile"); }

FAT_SERVICES* SetFatServices(FAT_SERVICES* services) {
  FAT_SERVICES* old = g_services == &g_base ? nullptr : g_services;
  g_services = services ? services : &g_base;
  return old;
}
FAT_SERVICES* GetFatServices() { return g_services; }
