// LoadCodePages over a whole resource file image needs the resource file's reader, which walks its
// blob directory and hands the blobs to LoadCodePageBlobs. Until that reader is linked in, loading
// from an image fails and says why.
#include "foundation/code_page.h"
#include "foundation/debug_log.h"

bool LoadCodePages(const void* image, std::uint32_t length, int userSlot) {
  (void)image;
  (void)length;
  (void)userSlot;
  DbgPrint("LoadCodePages: no resource file reader in this build\n");
  return false;
}
