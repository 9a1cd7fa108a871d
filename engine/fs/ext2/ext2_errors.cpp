// The map from library error codes to engine codes, and the filing of ext2 findings.
#include "engine/fs/ext2/ext2_errors.h"

#include "foundation/error_mgr.h"

namespace {

// Turns the library's return values into engine codes and passes ext2 findings to the engine's
// shared error manager. The mapping keeps no state: a value below this base comes back unchanged,
// and one at or above it goes through a switch. The three filing functions add the ext2 kind and
// hand back the manager's answer, so the caller decides from it whether to go on.
constexpr errcode_t kLibraryBase = 0x7F2BB700;

}  // namespace

// Success needs no case of its own: 0 lies below the base and comes back as 0, so callers can wrap
// a library call directly in this one. Mapping twice does no harm either: 0x7F2BB74C gives 504,
// and 504 stays 504.
ZKRESULT ext2MapError(errcode_t code) {
  if (code < kLibraryBase) return static_cast<ZKRESULT>(code);
  switch (code) {
    case 0x7F2BB707: case 0x7F2BB708: case 0x7F2BB709: case 0x7F2BB70A: case 0x7F2BB70B:
    case 0x7F2BB70C: case 0x7F2BB70D: case 0x7F2BB70E: case 0x7F2BB70F:
      return ERR_EXT2_BAD_STRUCTURE_MAGIC;
    case 0x7F2BB713: return ERR_EXT2_BAD_SUPER_MAGIC;
    case 0x7F2BB714: case 0x7F2BB743: case 0x7F2BB744: return ERR_EXT2_UNSUPPORTED;
    case 0x7F2BB715: return ERR_EXT2_READ_ONLY;
    case 0x7F2BB716: case 0x7F2BB71C: case 0x7F2BB71E: case 0x7F2BB720: case 0x7F2BB721: return ERR_EXT2_READ;
    case 0x7F2BB717: case 0x7F2BB71B: case 0x7F2BB71D: case 0x7F2BB71F: return ERR_EXT2_WRITE;
    case 0x7F2BB718: case 0x7F2BB719: case 0x7F2BB71A: return ERR_EXT2_BAD_DESCRIPTOR;
    case 0x7F2BB722: return ERR_EXT2_BLOCK_SIZE;
    case 0x7F2BB723: return ERR_EXT2_BAD_DIRECTORY;
    case 0x7F2BB726: return ERR_EXT2_DIRECTORY_FULL;
    case 0x7F2BB729: case 0x7F2BB730: case 0x7F2BB731: case 0x7F2BB732: return ERR_EXT2_BAD_INODE_NUMBER;
    case 0x7F2BB72A: case 0x7F2BB72D: case 0x7F2BB72E: case 0x7F2BB72F: return ERR_EXT2_BAD_BLOCK_NUMBER;
    case 0x7F2BB72C: return ERR_EXT2_TOO_SMALL;
    case 0x7F2BB735: case 0x7F2BB736: case 0x7F2BB737: return ERR_EXT2_BAD_INDIRECT;
    case 0x7F2BB73B: return ERR_EXT2_NO_INODE_TABLE;
    case 0x7F2BB73C: return ERR_EXT2_CORRUPT_SUPER;
    case 0x7F2BB740: return ERR_EXT2_SYMLINK_LOOP;
    case 0x7F2BB746: return ERR_OUT_OF_MEMORY;
    case 0x7F2BB747: return ERR_INVALID_PARAMETER;
    case 0x7F2BB748: return ERR_EXT2_BLOCK_ALLOC;
    case 0x7F2BB749: return ERR_EXT2_INODE_ALLOC;
    case 0x7F2BB74A: return ERR_EXT2_NOT_DIRECTORY;
    case 0x7F2BB74C: return ERR_EXT2_FILE_NOT_FOUND;
    case 0x7F2BB74D: return ERR_EXT2_FILE_READ_ONLY;
    case 0x7F2BB74E: return ERR_EXT2_DIR_BLOCK_NOT_FOUND;
    case 0x7F2BB74F: return ERR_EXT2_DIR_EXISTS;
    case 0x7F2BB750: return ERR_EXT2_NOT_IMPLEMENTED;
    case 0x7F2BB751: return ERR_USER_CANCELLED;
    // Codes at or above the base that have no case end here, 0x7F2BB710 for one, so they reach
    // callers as 1100 and not raw.
    default: return ERR_EXT2_LIBRARY;
  }
}

ZKRESULT ext2ReportError(std::uint32_t fixable, std::uint32_t code, std::uint32_t severity) {
  return LogFixableError(theErrorMgr, fixable, EXT2_ERROR_KIND, code, severity, nullptr);
}

ZKRESULT ext2ReportError1(std::uint32_t fixable, std::uint32_t code, std::uint32_t severity, std::uint32_t value) {
  return LogFixableError1(theErrorMgr, fixable, EXT2_ERROR_KIND, code, severity, value, nullptr);
}

ZKRESULT ext2ReportError2(std::uint32_t fixable, std::uint32_t code, std::uint32_t severity, std::uint32_t value1,
                          std::uint32_t value2) {
  return LogFixableError2(theErrorMgr, fixable, EXT2_ERROR_KIND, code, severity, value1, value2, nullptr);
}
