// Arbitrary bytes as a registry hive file: the lookups the Windows fix-ups make, with every value
// found read and written back, stay inside the file, and a write lands only where the value's data
// lies (inside the hive data, never in the base block).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/operations/registry_hive.h"

namespace {

class MEMORY_HIVE_FILE : public HIVE_FILE {
 public:
  MEMORY_HIVE_FILE(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  ZKRESULT ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* got) override {
    *got = 0;
    if (offset >= bytes_.size()) return ZK_OK;
    *got = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, bytes_.size() - offset));
    std::memcpy(buffer, bytes_.data() + offset, *got);
    return ZK_OK;
  }
  ZKRESULT WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size) override {
    if (offset < kHiveBinsStart || offset > bytes_.size() || size > bytes_.size() - offset) std::abort();
    std::memcpy(bytes_.data() + offset, buffer, size);
    return ZK_OK;
  }
  std::uint64_t Size() override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

void ReadAndWriteBack(NTREG_KEY* key) {
  std::uint8_t buffer[64];
  if (ntregReadValue(key, buffer, sizeof buffer) == ZK_OK) ntregWriteValue(key, buffer, ntregGetValueLength(key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char name[kHiveNameBuffer];
  if (ntregOpenHive(std::make_unique<MEMORY_HIVE_FILE>(data, size), 2, true, name) != ZK_OK) return 0;
  NTREG_KEY* key = nullptr;
  for (ZKRESULT r = ntRegOpenPath("MountedDevices/\\DosDevices\\?:", true, &key); r == ZK_OK; r = ntregOpenNextKey(key))
    ReadAndWriteBack(key);
  if (key) ntregCloseKey(key);
  for (const char* path : {"/Select/Current", "ControlSet001/Control/ProductOptions/ProductType",
                           "/Policy/PolSrvRo/.", "Many/K0000/V", "Values/V1022"}) {
    if (ntRegOpenK(path, false, false, &key) == ZK_OK) ReadAndWriteBack(key);
    if (key) ntregCloseKey(key);
    key = nullptr;
  }
  ntregCloseHive();
  return 0;
}
