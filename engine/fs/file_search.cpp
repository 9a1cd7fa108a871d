// Pattern searches over a volume's directory lister: FILESYSTEM::FileMatch and FileFind, and the
// search for a Windows NT system directory built on them. Directory paths, names and the stack of
// directories still to visit are growable: a deep or wide tree costs memory, never a buffer overrun.
#include "engine/fs/file_search.h"

#include <memory>
#include <new>
#include <vector>

#include "disk/disk_codes.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/debug_log.h"
#include "foundation/file_object.h"

namespace {

// Entries with this attribute bit are walked as directories; all others are treated as files.
constexpr std::uint32_t kAttrDirectory = 0x10;
constexpr ZKRESULT ERR_NO_MATCH = 504;

// Changes only a to z, so the length and every character offset stay as they were.
std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The root is the one directory here that ends in a backslash: "\" and "A" give "\A", while
// "\WINNT" and "A" give "\WINNT\A".
std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

// The settings of one walk. The pointers are borrowed, and a null result still visits the
// directories but collects nothing.
struct SEARCH {
  const char* who;          // "FileMatch" or "FileFind", for the trace lines
  FILESYSTEM* lister;
  std::uint32_t listFlags;  // flags handed to the lister
  bool caseBlind;           // FileFind: match names as listed, without regard to case
  std::uint8_t flags;
  DIRLIST* result;
};

// Splits "\dir\pattern" into the first directory and the name pattern.
ZKRESULT SplitPattern(const char* pattern, const char* emptyPattern, std::string* dir, std::string* names) {
  if (!pattern || pattern[0] != '\\') return ERR_PATH_NOT_FOUND;
  const std::string text(pattern);
  // The last backslash divides the two: "\WINNT\system32\*.dll" gives "\WINNT\system32" and
  // "*.DLL". With "\ntoskrnl.exe" it is at 0, so the directory becomes "\" and not an empty
  // string.
  const std::size_t last = text.rfind('\\');
  *names = UpperAscii(text.substr(last + 1));
  if (names->empty()) *names = emptyPattern;
  if (names->size() > kMaxNamePattern) return ERR_INVALID_PARAMETER;
  *dir = last == 0 ? std::string("\\") : text.substr(0, last);
  return ZK_OK;
}

// Visits directories with an explicit stack instead of recursion: list one, match its entries,
// push its subdirectories, pop the last pushed. The first error ends the whole walk, and matches
// added before it stay in the result, which is never cleared here.
ZKRESULT Walk(const SEARCH& s, std::string dir, const std::string& names) {
  std::vector<std::string> stack;
  ZKRESULT r = ZK_OK;
  try {
    for (;;) {
      // A fresh list for each directory, so its entry pointers die with the round; whatever must
      // last longer is copied by Join.
      auto list = std::make_unique<DIRLIST>();
      r = s.lister->ListDirectory(list.get(), dir.c_str(), s.listFlags);
      if (r != ZK_OK) {
        DbgPrint("\nError %d traversing directories at %s", r, dir.c_str());
        break;
      }
      if (s.caseBlind) DbgPrint("\nFileFind: Getting Files from %s", dir.c_str());
      for (std::uint32_t i = 0; i < list->GetCount() && r == ZK_OK; ++i) {
        const DIRLIST_ENTRY* e = list->Entry(i);
        const bool isDir = (e->attributes & kAttrDirectory) != 0;
        const bool dots = e->name == "." || e->name == "..";
        if (s.caseBlind) {
          // Directories are held to the name pattern here too, unlike in the FileMatch branch
          // below, and are reported only with SEARCH_LIST_DIRECTORIES.
          if (s.result && WildcardMatch(names.c_str(), e->name.c_str(), 0) == WILDCARD_MATCH &&
              (!isDir || (s.flags & SEARCH_LIST_DIRECTORIES)))
            r = s.result->AddEntry(Join(dir, e->name).c_str(), e->attributes, 0, 0, nullptr, nullptr, kDirListNoExtra);
          // Descent does not depend on the pattern, so "\ntoskrnl.exe" still reaches every folder.
          // Pushing "." would list the same directory again under a longer path, without end.
          if (r == ZK_OK && isDir && (s.flags & SEARCH_SUBDIRECTORIES) && !dots) {
            DbgPrint("\nFileFind: Push directory %s", dir.c_str());
            stack.push_back(Join(dir, e->name));
          }
          continue;
        }
        // FileMatch reports directories without testing the pattern, in their listed case; files
        // must match and are reported with upper-case names.
        if (isDir) {
          if (dots) continue;
          if (s.flags & SEARCH_SUBDIRECTORIES) stack.push_back(Join(dir, e->name));
          if ((s.flags & SEARCH_LIST_DIRECTORIES) && s.result)
            r = s.result->AddEntry(Join(dir, e->name).c_str(), e->attributes, 0, 0, nullptr, nullptr, kDirListNoExtra);
          continue;
        }
        const std::string upper = UpperAscii(e->name);
        if (s.result && WildcardMatch(names.c_str(), upper.c_str(), 1) == WILDCARD_MATCH)
          r = s.result->AddEntry(Join(dir, upper).c_str(), e->attributes, 0, 0, nullptr, nullptr, kDirListNoExtra);
      }
      if (r != ZK_OK) break;
      if (stack.empty()) {
        if (s.caseBlind) DbgPrint("\nFileFind: No more directories on stack");
        break;
      }
      // The string is moved out before pop_back destroys the element it came from.
      dir = std::move(stack.back());
      stack.pop_back();
      if (s.caseBlind) DbgPrint("\nFileFind: Pop directory %s", dir.c_str());
    }
  } catch (const std::bad_alloc&) {
    // The stack is declared outside the try block, so the directories left on it can still be
    // traced below.
    r = ERR_OUT_OF_MEMORY;
  }
  if (r == ZK_OK && s.caseBlind && s.result) {
    DbgPrint("\nFileFind: View List\n------------------------");
    for (std::uint32_t i = 0; i < s.result->GetCount(); ++i) DbgPrint("FileFind: %s\n", s.result->Entry(i)->name.c_str());
  }
  // A walk that succeeds ends with an empty stack, so these lines appear only after an error.
  for (const std::string& left : stack) DbgPrint("\n%s: Stack error, directory %s unprocessed", s.who, left.c_str());
  return r;
}

}  // namespace

// SEARCH_STANDARD only selects the trace text; whether the walk descends depends on
// SEARCH_SUBDIRECTORIES alone.
ZKRESULT FILESYSTEM::FileMatch(const char* pattern, std::uint8_t flags, DIRLIST* result) {
  DbgPrint("\nFileMatch : %s   %s", pattern ? pattern : "",
           (flags & SEARCH_STANDARD) ? "SEARCH_STANDARD" : "SEARCH_SUBDIRECTORIES");
  std::string dir, names;
  if (ZKRESULT r = SplitPattern(pattern, "*.*", &dir, &names)) return r;
  return Walk(SEARCH{"FileMatch", this, 0, false, flags, result}, dir, names);
}

ZKRESULT FileFind(PI*, FAT_FILESYSTEM* fat, FILESYSTEM* volume, std::uint8_t flags, const char* pattern,
                  DIRLIST* result) {
  DbgPrint("\nFileFind : %s   %s", pattern ? pattern : "",
           (flags & SEARCH_STANDARD) ? "SEARCH_STANDARD" : "SEARCH_SUBDIRECTORIES");
  // The FAT volume's ListDirectory is its own lister without an open handle.
  FILESYSTEM* lister = fat ? static_cast<FILESYSTEM*>(fat) : volume;
  if (!lister) return ERR_INVALID_PARAMETER;
  std::string dir, names;
  if (ZKRESULT r = SplitPattern(pattern, "*", &dir, &names)) return r;
  return Walk(SEARCH{"FileFind", lister, 2, true, flags, result}, dir, names);
}

namespace {

// Whether `root` holds an installation: its system32 folder has the kernel, and its config folder
// the registry hives the fix-ups edit. 0 when it does; the search's code, or 504 for a missing file.
ZKRESULT TestSystemRoot(PI* pi, FAT_FILESYSTEM* fat, FILESYSTEM* volume, const std::string& root) {
  const std::string config = root + "\\system32\\config\\";
  for (const std::string& path : {root + "\\system32\\ntoskrnl.exe", config + "sam", config + "software",
                                  config + "security", config + "system"}) {
    // A new list for each path, so the count below speaks of this one file. Without
    // SEARCH_LIST_DIRECTORIES a folder named "sam" does not count.
    DIRLIST found;
    if (ZKRESULT r = FileFind(pi, fat, volume, SEARCH_STANDARD, path.c_str(), &found)) return r;
    if (found.GetCount() == 0) return ERR_NO_MATCH;
  }
  return ZK_OK;
}

}  // namespace

ZKRESULT FindNtSystemRoot(PI* pi, FAT_FILESYSTEM* fat, FILESYSTEM* volume, std::string* systemRoot) {
  if (!systemRoot) return ERR_INVALID_PARAMETER;
  systemRoot->clear();
  ZKRESULT r = ZK_OK;
  // The first candidate that passes wins. A failure, even a lister error, only moves on to the
  // next name.
  for (const char* candidate : {"\\WINNT", "\\WINNT35", "\\Windows"}) {
    r = TestSystemRoot(pi, fat, volume, candidate);
    if (r == ZK_OK) {
      *systemRoot = candidate;
      return ZK_OK;
    }
  }
  // Elsewhere: wherever the kernel lies in a system32 folder.
  DIRLIST kernels;
  r = FileFind(pi, fat, volume, SEARCH_SUBDIRECTORIES, "\\ntoskrnl.exe", &kernels);
  if (r != ZK_OK) return r;
  // Stands when no kernel was found at all; otherwise the last kernel examined decides the answer.
  r = ERR_NO_MATCH;
  for (std::uint32_t i = 0; i < kernels.GetCount(); ++i) {
    const std::string path = UpperAscii(kernels.Entry(i)->name);
    // "\NT4\SYSTEM32\NTOSKRNL.EXE" is cut at 4, giving "\NT4". The path was put in upper case
    // first because FileFind keeps the listed case, so a root found this way is returned in upper
    // case.
    const std::size_t at = path.find("\\SYSTEM32");
    if (at == std::string::npos) {
      r = 1;
      continue;
    }
    r = TestSystemRoot(pi, fat, volume, path.substr(0, at));
    if (r == ZK_OK) {
      *systemRoot = path.substr(0, at);
      return ZK_OK;
    }
  }
  return r;
}

ZKRESULT FindNtSystemRootOfPartition(PI* pi, std::string* systemRoot) {
  if (!pi || !systemRoot) return ERR_INVALID_PARAMETER;
  systemRoot->clear();
  FILESYSTEM* fs = nullptr;
  ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0);
  if (r != ZK_OK) return r;
  // The volume's structures must be loaded before the search lists directories.
  r = fs->InitIfNeeded();
  if (r == ZK_OK) r = FindNtSystemRoot(pi, nullptr, fs, systemRoot);
  // Reached after a failed Init or search too, so the reference taken above is always given back.
  CloseFileSystem(fs);
  // A kernel in "\SYSTEM32" yields an empty root with ZK_OK, which counts as not found here. Init
  // and search errors also become ERR_NO_PARTITION_FILES; only a failed OpenFileSystem keeps its
  // own code.
  if (r != ZK_OK || systemRoot->empty()) {
    DbgPrint("FindNtSystemRoot: no Windows NT installation found (%lu)\n", r);
    systemRoot->clear();
    return ERR_NO_PARTITION_FILES;
  }
  return ZK_OK;
}
