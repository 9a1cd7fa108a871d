// The pattern search over a volume's directory lister. It fills a directory list, which the engine
// does not carry yet: until it does, every search fails clearly instead of finding nothing.
#include "disk/disk_codes.h"
#include "engine/fs/filesystem.h"
#include "foundation/debug_log.h"

ZKRESULT FILESYSTEM::FileMatch(const char* pattern, std::uint8_t flags, DIRLIST*) {
  DbgPrint("\nFileMatch : %s   %s", pattern ? pattern : "", (flags & SEARCH_STANDARD) ? "SEARCH_STANDARD" : "SEARCH_SUBDIRECTORIES");
  DbgPrint("\nFileMatch: directory lists are not supported by the engine");
  return ERR_UNSUPPORTED_REQUEST;
}
