// Canonical paths and the path functions that hand them to the chain of extenders.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/drive_map.h"
#include "foundation/file_access.h"

namespace {

// Both separators count, since a source path may mix them; output is written with '\' only.
bool IsSep(char c) { return c == '/' || c == '\\'; }

// The end of a UNC root part that starts at `from`: the first '\', else the first '/', else the end.
std::size_t UncPartEnd(std::string_view s, std::size_t from) {
  // A '\' anywhere later wins over an earlier '/', so the part found can itself contain '/': in
  // "//srv/share\x" the first part is "srv/share".
  std::size_t end = s.find('\\', from);
  if (end == std::string_view::npos) end = s.find('/', from);
  return end == std::string_view::npos ? s.size() : end;
}

// Needed because a part from UncPartEnd can still hold '/'; copying it unchanged would leave mixed
// separators in the canonical root.
void AppendSlashed(std::string& out, std::string_view part) {
  for (char c : part) out += c == '/' ? '\\' : c;
}

// The extender that serves a path: the chain is asked in order after the default extender has
// rewritten the path; the default extender serves whatever no other one claims.
FILESYSEXTENDER* ChooseExtender(const char* path, char* buffer) {
  // The default extender heads the chain and is used without a null test, so it has to exist
  // before any path function runs.
  FILESYSEXTENDER* head = GetDefaultFileSysExtender();
  // Null tells Dispatch that no canonical form exists. CanonicalizePath has not touched the buffer
  // then, so it gets the raw path, or just a zero when that does not fit.
  if (!path || !CanonicalizePath(path, buffer, FILESYS_PATH_BUFFER)) {
    if (path && std::strlen(path) < FILESYS_PATH_BUFFER) {
      std::strcpy(buffer, path);
    } else {
      buffer[0] = '\0';
    }
    return nullptr;
  }
  // The result is ignored here: this call is made for its rewriting of the buffer, and the later
  // extenders are asked about the rewritten path. The first one to answer true wins, so their
  // order in the chain matters.
  head->NormalizePath(buffer);
  for (FILESYSEXTENDER* e = head->GetNextExtender(); e; e = e->GetNextExtender())
    if (e->NormalizePath(buffer)) return e;
  return head;
}

// Calls op(extender, path) with the resolved path; a path that cannot be canonicalised goes to the
// default extender unchanged.
template <class Op>
auto Dispatch(const char* path, Op op) {
  // The resolved path lives only in this frame, so an extender that needs it after op returns has
  // to copy it.
  char buffer[FILESYS_PATH_BUFFER];
  FILESYSEXTENDER* e = ChooseExtender(path, buffer);
  // A null path is replaced here, so op never receives a null pointer.
  if (!e) return op(GetDefaultFileSysExtender(), path ? path : "");
  return op(e, static_cast<const char*>(buffer));
}

}  // namespace

// Works in three steps: copy the root into out, collect the parts after it while resolving dots,
// then join them. "c:/a/./b/../d" gives root "C:\", parts a and d, and so "C:\a\d". The target is
// written only at the very end, so a refused path leaves it unchanged and source and target may be
// the same buffer.
bool CanonicalizePath(const char* source, char* target, std::size_t size) {
  if (!target || !source) return false;
  std::string_view src(source);
  // A length equal to size is refused too, because the closing zero needs a byte.
  if (src.size() >= size) return false;

  std::string out;
  std::size_t i = 0;
  // Dot parts are resolved only below a fixed root. In "C:..\x" or "..\x" they depend on a current
  // directory unknown here, so they stay as ordinary parts.
  bool dots = false;
  if (src.size() >= 2 && IsSep(src[0]) && IsSep(src[1])) {
    std::size_t serverEnd = UncPartEnd(src, 2);
    // Both a server and a share are required: "\\srv" stops here and "\\srv\" at the empty share
    // below.
    if (serverEnd == 2 || serverEnd >= src.size()) return false;
    std::size_t shareEnd = UncPartEnd(src, serverEnd + 1);
    if (shareEnd == serverEnd + 1) return false;
    out = "\\\\";
    AppendSlashed(out, src.substr(2, serverEnd - 2));
    out += '\\';
    AppendSlashed(out, src.substr(serverEnd + 1, shareEnd - serverEnd - 1));
    // The separator is added only when the source had one, so "\\srv\share" and "\\srv\share\"
    // stay distinct.
    if (shareEnd < src.size()) out += '\\';
    // Server and share are now in out and not in parts, so ".." cannot remove them:
    // "\\srv\share\..\x" becomes "\\srv\share\x".
    i = shareEnd;
    dots = true;
  } else if (src.size() >= 2 && src[1] == ':' &&
             ((src[0] >= 'a' && src[0] <= 'z') || (src[0] >= 'A' && src[0] <= 'Z'))) {
    // Only the drive letter changes case; the names after it keep theirs.
    out += static_cast<char>(src[0] >= 'a' ? src[0] - 'a' + 'A' : src[0]);
    out += ':';
    i = 2;
    // Without this separator the path is relative to the drive's current directory: "C:x" must not
    // turn into "C:\x".
    if (src.size() > 2 && IsSep(src[2])) {
      out += '\\';
      dots = true;
    }
  } else if (!src.empty() && IsSep(src[0])) {
    out = "\\";
    dots = true;
  }
  std::vector<std::string_view> parts;
  while (i < src.size()) {
    while (i < src.size() && IsSep(src[i])) ++i;
    std::size_t start = i;
    while (i < src.size() && !IsSep(src[i])) ++i;
    std::string_view part = src.substr(start, i - start);
    // Reached after trailing separators, which are dropped this way: "C:\a\" gives "C:\a".
    if (part.empty()) break;
    if (dots && part[0] == '.') {
      // Under a root, a part that starts with a dot must be dots only; "C:\.git" has no canonical
      // form, and Dispatch hands it unchanged to the default extender.
      if (part.find_first_not_of('.') != std::string_view::npos) return false;
      // "." stays here; each further dot goes up one level, never above the root.
      for (std::size_t up = 1; up < part.size() && !parts.empty(); ++up) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // The root already carries its own separator where it has one, so none goes before the first
  // part.
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (out.size() >= size) return false;
  std::memcpy(target, out.c_str(), out.size() + 1);
  return true;
}

// The lambda runs inside Dispatch, before this function returns, so it may capture the parameters
// by reference. The wrappers below do the same.
FILEHANDLE* FileSysOpenStream(const char* path, const char* stream) {
  return Dispatch(path, [&](FILESYSEXTENDER* e, const char* p) { return e->OpenStream(p, stream); });
}
FILEHANDLE* FileSysOpen(const char* path) {
  return Dispatch(path, [](FILESYSEXTENDER* e, const char* p) { return e->Open(p); });
}
FILEHANDLE* FileSysOpenReadOnly(const char* path) {
  return Dispatch(path, [](FILESYSEXTENDER* e, const char* p) { return e->OpenReadOnly(p); });
}
FILEHANDLE* FileSysOpenRegular(const char* path) {
  return Dispatch(path, [](FILESYSEXTENDER* e, const char* p) { return e->OpenRegular(p); });
}
FILEHANDLE* FileSysCreate(const char* path) {
  return Dispatch(path, [](FILESYSEXTENDER* e, const char* p) { return e->Create(p); });
}
bool FileSysGetFileInfo(const char* path, char* name, std::uint32_t size, std::uint32_t* attributes, FILETIME* time,
                        std::uint64_t* fileSize) {
  return Dispatch(path, [&](FILESYSEXTENDER* e, const char* p) {
    return e->GetFileInfo(p, name, size, attributes, time, fileSize);
  });
}
bool FileSysGetAttributes(const char* path, std::uint32_t* attributes) {
  return Dispatch(path, [&](FILESYSEXTENDER* e, const char* p) { return e->GetAttributes(p, attributes); });
}
// Any failure to get the attributes counts as absence.
bool FileSysExists(const char* path) {
  std::uint32_t attributes = 0;
  return FileSysGetAttributes(path, &attributes);
}
bool FileSysDelete(const char* path) {
  return Dispatch(path, [](FILESYSEXTENDER* e, const char* p) { return e->Delete(p); });
}
bool FileSysGetFullPath(const char* path, char* buffer, std::uint32_t size) {
  return Dispatch(path, [&](FILESYSEXTENDER* e, const char* p) { return e->GetFullPath(p, buffer, size); });
}
bool FileSysGetDriveFlags(const char* path, std::uint32_t* flags) {
  return Dispatch(path, [&](FILESYSEXTENDER* e, const char* p) { return e->GetDriveFlags(p, flags); });
}
bool FileSysGetNetworkName(const char* path, char* buffer, std::uint32_t size) {
  return Dispatch(path, [&](FILESYSEXTENDER* e, const char* p) { return e->GetNetworkName(p, buffer, size); });
}
bool FileSysGetFreeSpace(const char* path, std::uint64_t* total, std::uint64_t* free) {
  return Dispatch(path, [&](FILESYSEXTENDER* e, const char* p) { return e->GetFreeSpace(p, total, free); });
}
FILEITERATOR* FileSysFindFirst(const char* directory, char* name, std::uint32_t size, std::uint32_t* attributes,
                               FILETIME* time, std::uint64_t* fileSize) {
  return Dispatch(directory, [&](FILESYSEXTENDER* e, const char* p) {
    return e->FindFirst(p, name, size, attributes, time, fileSize);
  });
}
// The old path alone selects the extender. The new path is canonicalised and rewritten by the
// default extender, but the rest of the chain is not asked about it.
bool FileSysRename(const char* oldPath, const char* newPath) {
  char target[FILESYS_PATH_BUFFER];
  const char* to = CanonicalizePath(newPath, target, sizeof target) ? target : newPath;
  // Rewriting happens in place, so it is done only on the local buffer; a path that could not be
  // canonicalised goes on as the caller's own pointer.
  if (to == target) GetDefaultFileSysExtender()->NormalizePath(target);
  return Dispatch(oldPath, [&](FILESYSEXTENDER* e, const char* p) { return e->Rename(p, to); });
}
// As in FileSysRename, the first path picks the extender and the second is only prepared for it.
bool FileSysReplace(const char* source, const char* target) {
  char to[FILESYS_PATH_BUFFER];
  const char* t = CanonicalizePath(target, to, sizeof to) ? to : target;
  if (t == to) GetDefaultFileSysExtender()->NormalizePath(to);
  return Dispatch(source, [&](FILESYSEXTENDER* e, const char* p) { return e->Replace(p, t); });
}
bool FileSysCreateDirectory(const char* path) {
  return Dispatch(path, [](FILESYSEXTENDER* e, const char* p) { return e->CreateDirectory(p); });
}
bool FileSysRemoveDirectory(const char* path) {
  return Dispatch(path, [](FILESYSEXTENDER* e, const char* p) { return e->RemoveDirectory(p); });
}
bool FileSysSetAttributes(const char* path, std::uint32_t attributes) {
  return Dispatch(path, [&](FILESYSEXTENDER* e, const char* p) { return e->SetAttributes(p, attributes); });
}
bool FileSysGetAccessFlags(const char* path, std::uint32_t* flags) {
  return Dispatch(path, [&](FILESYSEXTENDER* e, const char* p) { return e->GetAccessFlags(p, flags); });
}

// Cuts the root from the full path: "\\srv\share\dir" gives "\\srv\share", "C:\x" gives "C:"
// without a separator, and other paths give their mount point. A network path returns 1 even when
// nothing is copied; the other kinds return 1 only when the buffer took the root.
int FileSysGetRootPath(const char* path, char* buffer, std::uint32_t size) {
  char full[FILESYS_PATH_BUFFER];
  if (!FileSysGetFullPath(path, full, sizeof full)) return 0;
  std::string root;
  int result = 0;
  std::string_view f(full);
  if (f.size() >= 2 && f[0] == '\\' && f[1] == '\\' && f != "\\\\.") {
    std::size_t serverEnd = f.find('\\', 2);
    std::size_t shareEnd = serverEnd == std::string_view::npos ? f.size() : f.find('\\', serverEnd + 1);
    root.assign(f.substr(0, shareEnd == std::string_view::npos ? f.size() : shareEnd));
    result = 1;
  } else if (f.size() >= 2 && f[1] == ':') {
    root.assign(f.substr(0, 2));
  } else {
    root = zk::MountPointOf(full);
  }
  // The strict comparison leaves room for the zero; a buffer that is too small stays unchanged.
  if (buffer && root.size() < size) {
    std::memcpy(buffer, root.c_str(), root.size() + 1);
    result = 1;
  }
  return result;
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end of a year and the month lengths
  // follow one formula. For 1601-01-01 y becomes 1600, era 4, yoe 0 and doy 306, which gives 4 *
  // 146097 + 306 - 719468 = -134774.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down and keep yoe
  // within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before each month counted from March: 0 for March, 31 for April,
  // 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool IsLeap(std::uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool MakeFileTime(FILETIME* out, std::uint32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                  std::uint32_t minute, std::uint32_t second, std::uint32_t milliseconds) {
  static constexpr std::uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!out) return false;
  *out = FILETIME{};
  // The month must be checked before it indexes kDays. The lower year limit keeps the day count
  // from going negative before its unsigned cast, and the whole year 30827 still fits below 2^63
  // units. On failure *out is already zero.
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 59 || milliseconds > 999)
    return false;
  if (day > kDays[month - 1] + ((month == 2 && IsLeap(year)) ? 1u : 0u)) return false;
  const std::int64_t days = DaysFromCivil(year, month, day) - DaysFromCivil(1601, 1, 1);
  // The ull factors keep the sum in 64 bits. 1970-01-01 is day 134774, or 11644473600000 ms, and
  // times 10000 that is exactly FILETIME_UNIX_EPOCH.
  const std::uint64_t ms =
      static_cast<std::uint64_t>(days) * 86400000ull + hour * 3600000ull + minute * 60000ull + second * 1000ull +
      milliseconds;
  *out = FileTimeFromValue(ms * 10000ull);
  return true;
}

void NoOperation() {}

FILETIME FileTimeFromTimespec(const struct timespec& ts) {
  // Nanoseconds below a full unit are cut off: 1 s and 250 ns become 10000002 units. The sum is
  // signed because times before 1970 have negative seconds.
  const std::int64_t units = static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  const std::int64_t value = units + static_cast<std::int64_t>(FILETIME_UNIX_EPOCH);
  return FileTimeFromValue(value < 0 ? 0 : static_cast<std::uint64_t>(value));
}

struct timespec TimespecFromFileTime(const FILETIME& ft) {
  std::uint64_t v = FileTimeValue(ft);
  struct timespec ts = {};
  // Without this test the unsigned subtraction below would wrap for earlier times.
  if (v <= FILETIME_UNIX_EPOCH) return ts;
  v -= FILETIME_UNIX_EPOCH;
  ts.tv_sec = static_cast<time_t>(v / 10000000);
  ts.tv_nsec = static_cast<long>((v % 10000000) * 100);
  return ts;
}
