#include "disk/engine_texts.h"

#include <cstddef>

#include "foundation/msg_table.h"
#include "foundation/resource_file.h"

void EnsureEngineResources() {
  // Message 305 is one of the disk layer's own texts: when it is missing, nothing was loaded.
  if (theResourceFile.FindString(305) != nullptr) return;
  const void* data = nullptr;
  std::size_t size = 0;
  GetResourceFileImage(&data, &size);
  if (data) theResourceFile.LoadResourceStrings(data, size, false);
}

MSG_TABLE* DiskMessageTable() {
  EnsureEngineResources();
  if (theMsgTable) return theMsgTable;
  static MSG_TABLE* own = new MSG_TABLE;
  return own;
}
