// The directory-entry list and the name-pattern match.
#include "engine/fs/dirlist.h"

#include <cstring>
#include <new>

namespace {

// Keeps directory entries in a vector, hands them back by index, and matches names against
// patterns. Both add methods build a whole entry on the side, names copied first and the rest set
// by Fill, and only then pass it to Append, so a failed allocation leaves the list as it was. The
// readers check their arguments before they write to an out. The match works apart from the list:
// MatchFrom walks pattern and name together and goes to MatchStar at a '*', which calls MatchFrom
// back.
void CopyCut(char* out, std::uint32_t length, const std::string& text) {
  if (length == 0) return;
  const std::size_t n = std::min<std::size_t>(text.size(), length - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// Expects a freshly built entry: a null date or time is skipped, so the entry keeps what it held
// before.
void Fill(DIRLIST_ENTRY& e, std::uint32_t attributes, std::uint32_t sizeLow, std::uint32_t sizeHigh,
          const DIR_DATE* md, const DIR_TIME* mt, std::uint32_t extra, const DIR_DATE* cd, const DIR_TIME* ct,
          const DIR_DATE* ad, const DIR_TIME* at) {
  e.attributes = attributes;
  e.sizeLow = sizeLow;
  e.sizeHigh = sizeHigh;
  e.extra = extra;
  if (md) e.modifiedDate = *md;
  if (mt) e.modifiedTime = *mt;
  if (cd) e.createdDate = *cd;
  if (ct) e.createdTime = *ct;
  if (ad) e.accessedDate = *ad;
  if (at) e.accessedTime = *at;
}

template <class T>
void Give(T* out, const T& value) {
  if (out) *out = value;
}

}  // namespace

// The reserve comes before the push, so the push itself allocates nothing and running out of
// memory leaves the list unchanged. Growing moves the entries, so a pointer from Entry() must not
// be kept across an add.
ZKRESULT DIRLIST::Append(DIRLIST_ENTRY&& e) {
  try {
    // Room is made a block of entries at a time.
    if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.capacity() + kDirListGrowth);
    entries_.push_back(std::move(e));
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  return ZK_OK;
}

ZKRESULT DIRLIST::AddEntry(const char* name, std::uint32_t attributes, std::uint32_t sizeLow, std::uint32_t sizeHigh,
                           const DIR_DATE* md, const DIR_TIME* mt, std::uint32_t extra, const DIR_DATE* cd,
                           const DIR_TIME* ct, const DIR_DATE* ad, const DIR_TIME* at) {
  if (!name) return ERR_INVALID_PARAMETER;
  DIRLIST_ENTRY e;
  try {
    e.name = name;
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  Fill(e, attributes, sizeLow, sizeHigh, md, mt, extra, cd, ct, ad, at);
  return Append(std::move(e));
}

ZKRESULT DIRLIST::AddEntryLfn(const char* longName, const char* shortName, std::uint32_t attributes,
                              std::uint32_t sizeLow, std::uint32_t sizeHigh, const DIR_DATE* md, const DIR_TIME* mt,
                              std::uint32_t extra, const DIR_DATE* cd, const DIR_TIME* ct, const DIR_DATE* ad,
                              const DIR_TIME* at) {
  DIRLIST_ENTRY e;
  try {
    e.name = longName ? longName : "";
    e.shortName = shortName ? shortName : "";
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  // Set even when the short name is null, so GetEntryLfn accepts the entry and gives an empty
  // short name.
  e.hasShortName = true;
  Fill(e, attributes, sizeLow, sizeHigh, md, mt, extra, cd, ct, ad, at);
  return Append(std::move(e));
}

ZKRESULT DIRLIST::GetEntry(std::uint32_t index, char* name, std::uint32_t length, std::uint32_t* attributes,
                           std::uint32_t* sizeLow, std::uint32_t* sizeHigh, DIR_DATE* md, DIR_TIME* mt,
                           std::uint32_t* extra, DIR_DATE* cd, DIR_TIME* ct, DIR_DATE* ad, DIR_TIME* at) const {
  // A zero length is refused here because CopyCut would then write nothing, not even the closing
  // zero.
  if (!name || !attributes || length == 0) return ERR_INVALID_PARAMETER;
  if (index >= entries_.size()) return ERR_DIRLIST_INDEX;
  const DIRLIST_ENTRY& e = entries_[index];
  CopyCut(name, length, e.name);
  *attributes = e.attributes;
  Give(sizeLow, e.sizeLow);
  Give(sizeHigh, e.sizeHigh);
  Give(md, e.modifiedDate);
  Give(mt, e.modifiedTime);
  Give(extra, e.extra);
  Give(cd, e.createdDate);
  Give(ct, e.createdTime);
  Give(ad, e.accessedDate);
  Give(at, e.accessedTime);
  return ZK_OK;
}

ZKRESULT DIRLIST::GetEntryLfn(std::uint32_t index, char* longName, std::uint32_t longLength, char* shortName,
                              std::uint32_t shortLength, std::uint32_t* attributes, std::uint32_t* sizeLow,
                              std::uint32_t* sizeHigh, DIR_DATE* md, DIR_TIME* mt, std::uint32_t* extra,
                              DIR_DATE* cd, DIR_TIME* ct, DIR_DATE* ad, DIR_TIME* at) const {
  if (!longName || !shortName || !attributes || longLength == 0 || shortLength == 0) return ERR_INVALID_PARAMETER;
  if (index >= entries_.size() || !entries_[index].hasShortName) return ERR_DIRLIST_INDEX;
  const DIRLIST_ENTRY& e = entries_[index];
  CopyCut(shortName, shortLength, e.shortName);
  return GetEntry(index, longName, longLength, attributes, sizeLow, sizeHigh, md, mt, extra, cd, ct, ad, at);
}

// ---- WildcardMatch ----

namespace {

constexpr ZKRESULT kNameEnded = 2;
constexpr ZKRESULT kPatternEnded = 4;
constexpr ZKRESULT kDiffers = 5;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
// Any mode other than 1 ignores case, and only for a to z; other bytes must be equal.
bool Same(char a, char b, std::uint32_t mode) { return mode == 1 ? a == b : Upper(a) == Upper(b); }

ZKRESULT MatchFrom(const char* p, const char* n, std::uint32_t mode);

// At a '*': the following '*' and '?' are passed over ('?' takes one character), then every place
// where the next pattern character appears is tried.
ZKRESULT MatchStar(const char* p, const char* n, std::uint32_t mode) {
  for (; *p == '*' || *p == '?'; ++p) {
    if (*p == '?') {
      if (!*n) return kNameEnded;
      ++n;
    }
  }
  // A '*' at the end of the pattern takes whatever is left of the name, even nothing.
  if (!*p) return WILDCARD_MATCH;
  for (; *n; ++n) {
    if (!Same(*n, *p, mode)) continue;
    const ZKRESULT r = MatchFrom(p, n, mode);
    // A difference or leftover name may be cured by starting later: "*ab" on "aab" differs at the
    // first 'a' and matches from the second. A name that ran out ends the search, since a later
    // start leaves even less of it.
    if (r != kPatternEnded && r != kDiffers) return r;
  }
  // "*.*" on "README" ends here: the '.' must really appear in the name.
  return kNameEnded;
}

ZKRESULT MatchFrom(const char* p, const char* n, std::uint32_t mode) {
  for (;; ++p, ++n) {
    // Tested before the end of the name, so that both ending together counts as a match.
    if (!*p) return *n ? kPatternEnded : WILDCARD_MATCH;
    // A lone '*' left over may stand for nothing: "a*" matches "a", but "a*?" still wants a
    // character.
    if (!*n) return std::strcmp(p, "*") == 0 ? WILDCARD_MATCH : kNameEnded;
    if (*p == '*') return MatchStar(p + 1, n, mode);
    if (*p != '?' && !Same(*p, *n, mode)) return kDiffers;
  }
}

}  // namespace

// Compare the answer with WILDCARD_MATCH; the mismatch codes are nonzero too.
ZKRESULT WildcardMatch(const char* pattern, const char* name, std::uint32_t mode) {
  if (!pattern || !name) return ERR_INVALID_PARAMETER;
  return MatchFrom(pattern, name, mode);
}
