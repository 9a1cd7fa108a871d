/*
 * Carries out FAT operations on a general volume object by casting it to FAT_FILESYSTEM and
 * refusing any other kind with ERR_INVALID_PARAMETER. The label, directory and delete calls first
 * load the volume through InitIfNeeded, and the two that take a path widen it from DOS bytes to
 * UTF-16. Callers get here through one shared pointer, which starts at the built-in base object
 * and can be swapped.
 */
#include "engine/operations/fat_services.h"

#include <cstring>
#include <memory>
#include <string>

#include "disk/disk_upcalls.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"

namespace {

FAT_SERVICES g_base;
FAT_SERVICES* g_services = &g_base;

// A path whose names are bytes of the DOS code page, as directory entries hold them.
std::u16string FromDos(const char* path) {
  // The byte limit leaves out the last unit, so the zero fill keeps a terminator there: a 3-byte
  // path gets 5 units and a limit of 8 bytes.
  std::u16string out(std::strlen(path) + 2, u'\0');
  ConvertCodePageString(CP_SLOT_UTF16, out.data(), CP_SLOT_DOS, path,
                        static_cast<std::uint32_t>((out.size() - 1) * sizeof(char16_t)));
  out.resize(std::char_traits<char16_t>::length(out.c_str()));
  return out;
}

}  // namespace

ZKRESULT FAT_SERVICES::Format(FILESYSTEM* fs, std::uint8_t fsCode, const char* dosLabel, std::uint32_t scan,
                              FAT_FORMAT_OUTCOME* outcome, const FAT_FORMAT_OPTIONS* options) {
  auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  if (!fat) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = fat->Format(dosLabel, scan, fsCode, options)) return r;
  // Filled only after a successful format; on failure the caller's record stays untouched.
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
ZKRESULT FAT_SERVICES::ReadDirectoryEntries(FILESYSTEM* fs, const char* path, std::vector<FAT_RAW_DIR_ENTRY>* entries) {
  auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  if (!fat || !path || !entries) return ERR_INVALID_PARAMETER;
  entries->clear();
  if (ZKRESULT r = fat->InitIfNeeded()) return r;
  const std::u16string wide = FromDos(path);
  FAT_FILE_HANDLE* raw = nullptr;
  if (ZKRESULT r = fat->wFileOpen(wide.c_str(), &raw, FAT_MASK_DIRECTORY)) return r;
  // Owns the handle from here, so each return below frees it.
  const std::unique_ptr<FAT_FILE_HANDLE> dir(raw);
  // The directory's clusters along its chain, up to the end mark; a chain longer than the volume
  // has clusters is a loop and ends there.
  const std::uint32_t perCluster = fat->GetEntriesPerCluster();
  std::uint8_t* buffer = fat->GetClusterBuffer();
  std::uint32_t c = dir->GetStartCluster();
  for (std::uint32_t steps = 0; c >= 2 && c <= fat->GetLastCluster() && steps < fat->GetClusterCount(); ++steps) {
    // A failed read leaves the entries gathered so far in the caller's list.
    if (ZKRESULT r = fat->ReadCluster(c, buffer)) return r;
    for (std::uint32_t i = 0; i < perCluster; ++i) {
      FAT_RAW_DIR_ENTRY e;
      std::memcpy(e.data(), buffer + std::size_t{i} * e.size(), e.size());
      // A zero first byte is the end mark; deleted entries start with 0xE5 and are kept.
      if (e[0] == 0) return ZK_OK;
      entries->push_back(e);
    }
    c = fat->GetNextCluster(c);
  }
  return ZK_OK;
}

ZKRESULT FAT_SERVICES::DeleteFile(FILESYSTEM* fs, const char* path) {
  auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  if (!fat || !path) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = fat->InitIfNeeded()) return r;
  const std::u16string wide = FromDos(path);
  return fat->wFileDelete(wide.c_str(), FAT_MASK_ANY);
}

FAT_SERVICES* SetFatServices(FAT_SERVICES* services) {
  // The base is answered as null, so the result can be passed back later to restore what was
  // installed.
  FAT_SERVICES* old = g_services == &g_base ? nullptr : g_services;
  g_services = services ? services : &g_base;
  return old;
}
FAT_SERVICES* GetFatServices() { return g_services; }
