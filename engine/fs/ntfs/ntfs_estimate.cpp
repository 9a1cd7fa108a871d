// ntfsEstimateFilesAndFreeSects: what the partition list shows of an NTFS volume, read from its
// bitmaps without checking it.
#include <algorithm>

#include "disk/pi.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_format.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"

using namespace ntfs;

// The result reflects opening and initializing the volume. If either fails, the outputs and the
// estimate in pi stay as the caller left them.
ZKRESULT ntfsEstimateFilesAndFreeSects(PI* pi, std::uint32_t* freeSectors, std::uint32_t* logFileSectors) {
  if (!pi || !freeSectors || !logFileSectors) return ERR_INVALID_PARAMETER;
  FILESYSTEM* fs = nullptr;
  ZKRESULT r = OpenFileSystem(pi, &fs, 0, FS_NTFS);
  auto* volume = dynamic_cast<NTFS_FILESYSTEM*>(fs);
  // The cast also gives null for a file system of another type, so a successful open without an
  // NTFS object still becomes an error.
  if (r == ZK_OK && !volume) r = ERR_OUT_OF_MEMORY;
  if (r == ZK_OK) r = volume->InitIfNeeded();
  if (r == ZK_OK) {
    const Bitmap* clusters = volume->GetVolumeBitmap();
    const Bitmap* records = volume->GetRecordBitmap();
    const std::uint32_t count = static_cast<std::uint32_t>(volume->GetClusterCount());
    // The guard on count keeps count - 1 from wrapping on zero. The product is 64-bit: 600,000,000
    // free clusters of 8 sectors make 4,800,000,000, which is then capped at 0xFFFFFFFF.
    const std::uint64_t free = count && clusters ? std::uint64_t{clusters->CountClear(0, count - 1, 0xFFFFFFFF)} *
                                                       volume->GetSectorsPerCluster()
                                                 : 0;
    *freeSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(free, 0xFFFFFFFF));
    const std::uint32_t recordCount = volume->GetRecordCount();
    pi->estimateWord = recordCount && records ? records->CountSet(0, recordCount - 1, 0xFFFFFFFF) : 0;
    NTFS_FRS* frs = nullptr;
    NTFS_ATTRIBUTE* data = nullptr;
    // Kept apart from r: a log file that cannot be opened is just reported to the debug log, and
    // *logFileSectors keeps its earlier value.
    const ZKRESULT log = volume->OpenFrsAttribute(FRS_LOG_FILE, ATTR_DATA, 0, nullptr, &frs, &data);
    if (log == ZK_OK) {
      *logFileSectors = static_cast<std::uint32_t>(data->GetValueSize() / kSectorSize);
      volume->CloseFrsAttribute(frs, data);
    } else {
      DbgPrint("ntfsEstimateFilesAndFreeSects: [ILOGF01] error %d\n", static_cast<int>(log));
    }
  }
  // Also reached when initialization failed, so an opened file system is still released.
  if (fs) CloseFileSystem(fs);
  return r;
}
