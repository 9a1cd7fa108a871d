// Path rules, wildcard names and the provider the library's operations go through.
#include "imagestore/file_layer.h"

#include <unistd.h>

#include <cctype>
#include <vector>

namespace zk::imagestore {
namespace {

// Null while the built-in provider is in use. The pointer is not owned, so whoever sets it must
// keep the object alive until it is replaced.
FileSystemProvider* g_provider = nullptr;

// The lead byte alone gives the length: 0xC3 means 2, 0xE2 means 3, and a stray continuation byte
// counts as 1. The result is cut at the end of the text, so a truncated sequence never reaches
// past it. The index must be below the size.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(n, s.size() - i);
}

// Case is folded for single bytes only. Longer sequences must be identical, so an accented capital
// does not match its small letter. The casts matter because toupper is undefined for negative char
// values.
bool SameCharacter(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() == 1)
    return std::toupper(static_cast<unsigned char>(a[0])) == std::toupper(static_cast<unsigned char>(b[0]));
  return a == b;
}

// Works without recursion by remembering only the latest "*". For "*ab" against "aab", the "b"
// fails on the second "a", the star takes the first "a", and the retry matches.
bool MatchFrom(std::string_view p, std::string_view n) {
  std::size_t pi = 0, ni = 0;
  std::size_t starP = std::string_view::npos, starN = 0;
  while (ni < n.size()) {
    // Tested before the literal comparison, so a "*" in the pattern is always a wildcard. It
    // starts by matching nothing; the name position stays put.
    if (pi < p.size() && p[pi] == '*') {
      starP = ++pi;
      starN = ni;
      continue;
    }
    const std::size_t nl = Utf8Length(n, ni);
    if (pi < p.size()) {
      const std::size_t pl = Utf8Length(p, pi);
      // The two positions advance by their own lengths, as "?" is one byte but may stand for a
      // character of several.
      if ((p[pi] == '?' && pl == 1) || SameCharacter(p.substr(pi, pl), n.substr(ni, nl))) {
        pi += pl;
        ni += nl;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    // Backtrack: the last "*" takes one more character.
    starN += Utf8Length(n, starN);
    // starN grows with every retry, so the loop ends even when nothing matches.
    ni = starN;
    pi = starP;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The name is used up here, so only stars may be left over: "a*" matches "a", but "a?" does not.
  return pi == p.size();
}

// Runs an operation on the canonical path. When the path is refused, the operation is not called
// and the answer is the empty value of its result type, false or null, so callers cannot tell a
// bad path from a failed operation.
template <class F>
auto WithPath(std::string_view path, F&& f) -> decltype(f(std::string())) {
  std::string normalized;
  // The order matters: the provider's device rules see a path that is already normalised, and are
  // not asked when that step fails.
  if (!NormalizePath(path, &normalized) || !GetFileSystemProvider().NormalizeDevicePath(&normalized))
    return decltype(f(std::string()))();
  return f(normalized);
}

}  // namespace

FileSystemProvider& GetFileSystemProvider() {
  // Made on the first call, even when a replacement is already set, and kept until the program
  // ends.
  static std::unique_ptr<FileSystemProvider> posix = NewPosixProvider();
  return g_provider ? *g_provider : *posix;
}

// Null brings the built-in provider back. The answer is null when that one was in use, so passing
// the answer in again restores the earlier state.
FileSystemProvider* SetFileSystemProvider(FileSystemProvider* provider) {
  FileSystemProvider* old = g_provider;
  g_provider = provider;
  return old;
}

// For example, "/a//./b/../c/" becomes "/a/c", while the relative "./a/../b" stays as it is. An
// empty path succeeds and gives an empty string. On failure the output is left untouched.
bool NormalizePath(std::string_view path, std::string* normalized) {
  // The limit applies to the text as given, so a path with many repeated slashes can fail although
  // its short form would fit.
  if (path.size() > kMaxPathLength) return false;
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) {
      if (absolute && part == ".") {
      } else if (absolute && part == "..") {
        // Purely textual: symbolic links are not looked up. At the root there is nothing to
        // remove, so "/../a" gives "/a".
        if (!parts.empty()) parts.pop_back();
      } else {
        parts.push_back(part);
      }
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // Built apart from the output because the parts are views into the caller's text, which may be
  // the output string itself.
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  *normalized = std::move(out);
  return true;
}

bool MatchWildcard(std::string_view pattern, std::string_view name) {
  if (MatchFrom(pattern, name)) return true;
  // This lets "*.*" match "readme", which is tried again as "readme.". A pattern without a dot
  // gets no second try, since the added dot could not help it.
  if (name.find('.') == std::string_view::npos && pattern.find('.') != std::string_view::npos)
    return MatchFrom(pattern, std::string(name) + ".");
  return false;
}

void* FsGetMediaHandler(std::string_view path, std::string_view name) {
  return WithPath(path, [&](const std::string& p) { return GetFileSystemProvider().GetMediaHandler(p, name); });
}
FileObject* FsOpenReadWrite(std::string_view path) {
  return WithPath(path, [](const std::string& p) { return GetFileSystemProvider().OpenReadWrite(p); });
}
FileObject* FsOpenRead(std::string_view path) {
  return WithPath(path, [](const std::string& p) { return GetFileSystemProvider().OpenRead(p); });
}
FileObject* FsCreateNew(std::string_view path) {
  return WithPath(path, [](const std::string& p) { return GetFileSystemProvider().CreateNew(p); });
}
// The output is not written when the path is refused; the same holds for the other queries below.
bool FsGetInfo(std::string_view path, FileInfo* info) {
  return WithPath(path, [&](const std::string& p) { return GetFileSystemProvider().GetInfo(p, info); });
}
bool FsGetAttributes(std::string_view path, std::uint32_t* attributes) {
  return WithPath(path, [&](const std::string& p) { return GetFileSystemProvider().GetAttributes(p, attributes); });
}
bool FsSetAttributes(std::string_view path, std::uint32_t attributes) {
  return WithPath(path, [&](const std::string& p) { return GetFileSystemProvider().SetAttributes(p, attributes); });
}
// Both paths must pass before the provider is called, so a bad target leaves the source untouched.
bool FsMove(std::string_view from, std::string_view to) {
  return WithPath(from, [&](const std::string& f) {
    return WithPath(to, [&](const std::string& t) { return GetFileSystemProvider().Move(f, t); });
  });
}
bool FsDelete(std::string_view path) {
  return WithPath(path, [](const std::string& p) { return GetFileSystemProvider().Delete(p); });
}
FindObject* FsFindFirst(std::string_view folder, FileInfo* info) {
  return WithPath(folder, [&](const std::string& p) { return GetFileSystemProvider().FindFirst(p, info); });
}
bool FsCreateFolder(std::string_view path) {
  return WithPath(path, [](const std::string& p) { return GetFileSystemProvider().CreateFolder(p); });
}
bool FsRemoveFolder(std::string_view path) {
  return WithPath(path, [](const std::string& p) { return GetFileSystemProvider().RemoveFolder(p); });
}
bool FsGetFullPath(std::string_view path, std::string* full) {
  return WithPath(path, [&](const std::string& p) { return GetFileSystemProvider().GetFullPath(p, full); });
}
std::uint32_t FsGetDriveCount() { return GetFileSystemProvider().GetDriveCount(); }
bool FsGetDriveName(std::uint32_t index, std::string* name) { return GetFileSystemProvider().GetDriveName(index, name); }
bool FsGetVolumeLabel(std::string_view path, std::string* label) {
  return WithPath(path, [&](const std::string& p) { return GetFileSystemProvider().GetVolumeLabel(p, label); });
}
bool FsSetVolumeLabel(std::string_view path, const std::string& label) {
  return WithPath(path, [&](const std::string& p) { return GetFileSystemProvider().SetVolumeLabel(p, label); });
}
bool FsGetDriveKind(std::string_view path, std::uint32_t* flags) {
  return WithPath(path, [&](const std::string& p) { return GetFileSystemProvider().GetDriveKind(p, flags); });
}
bool FsGetNetworkName(std::string_view path, std::string* name) {
  return WithPath(path, [&](const std::string& p) { return GetFileSystemProvider().GetNetworkName(p, name); });
}
bool FsGetMediaStatus(std::string_view path, std::uint32_t* flags) {
  return WithPath(path, [&](const std::string& p) { return GetFileSystemProvider().GetMediaStatus(p, flags); });
}
bool FsGetFreeSpace(std::string_view path, std::uint64_t* total, std::uint64_t* free) {
  return WithPath(path, [&](const std::string& p) { return GetFileSystemProvider().GetFreeSpace(p, total, free); });
}
// A refused path is skipped without any sign to the caller.
void FsFlushDrive(std::string_view path) {
  std::string normalized;
  if (NormalizePath(path, &normalized) && GetFileSystemProvider().NormalizeDevicePath(&normalized))
    GetFileSystemProvider().FlushDrive(normalized);
}

}  // namespace zk::imagestore
