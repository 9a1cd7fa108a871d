/*
 * Implements a string held as UTF-16 in a UniData record that several strings can share, with one
 * narrow conversion cached beside it. Narrow input is converted on entry and its bytes become the
 * cache; GetNarrow converts again when a different slot is asked for. The in-place edits call
 * MakePrivate before they touch the text, so that other holders of the record are unaffected,
 * while the remaining changes build a new record and swap it in. A null string has no record and
 * differs from an empty one. Setters do nothing on a locked string.
 */
#include "foundation/zk_string.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/code_page.h"
#include "foundation/wide_text.h"

namespace {

constexpr short kDefaultSlot = CP_SLOT_WIN;

template <class T>
T* Allocate(std::size_t count) {
  void* p = nullptr;
  if (zkGetMemory(count * sizeof(T), &p) != ZK_OK) return nullptr;
  return static_cast<T*>(p);
}

// A new text record with room for capacity characters (the NUL included), holding "".
ZKString::UniData* NewData(std::uint64_t capacity) {
  // The capacity is 64 bits wide so that the sum of two 32-bit lengths plus the NUL cannot wrap
  // before it is checked here.
  if (capacity == 0 || capacity > 0x7FFFFFFF) return nullptr;
  auto* d = new ZKString::UniData;
  if (!d) return nullptr;
  d->text = Allocate<char16_t>(capacity);
  if (!d->text) {
    delete d;
    return nullptr;
  }
  d->text[0] = 0;
  d->capacity = static_cast<std::uint32_t>(capacity);
  return d;
}

// Joins two pieces into a new record of exactly the needed capacity, or returns null without
// memory. The sources are only read, so they may lie inside the record that the caller is about to
// replace.
ZKString::UniData* CopyData(const char16_t* a, std::uint32_t aLength, const char16_t* b, std::uint32_t bLength) {
  ZKString::UniData* d = NewData(std::uint64_t{aLength} + bLength + 1);
  if (!d) return nullptr;
  std::copy(a, a + aLength, d->text);
  std::copy(b, b + bLength, d->text + aLength);
  d->length = aLength + bLength;
  d->text[d->length] = 0;
  return d;
}

// A character is caseless when neither conversion changes it, as with a digit; Find can then
// compare it exactly.
bool IsCaseless(char16_t c) { return CpLowerCase(c) == c && CpConvertCase(c, 1) == c; }

// The UTF-16 text of narrow text in a slot, through the slot's table.
std::u16string WidenInSlot(std::string_view text, short slot) {
  std::string copy(text);
  // One UTF-16 unit per narrow byte is the upper bound used here, plus the NUL. The result is then
  // cut at its first NUL, since double-byte characters yield fewer units than bytes.
  std::u16string out(copy.size() + 1, u'\0');
  ConvertCodePageString(CP_SLOT_UTF16, out.data(), slot, copy.c_str(), static_cast<std::uint32_t>(2 * copy.size()));
  out.resize(zk::StrLen16(out.c_str()));
  return out;
}

// The reverse direction allows two bytes per UTF-16 unit and likewise cuts the result at the first
// NUL.
std::string NarrowInSlot(std::u16string_view text, short slot) {
  std::u16string copy(text);
  std::string out(2 * copy.size() + 1, '\0');
  ConvertCodePageString(slot, out.data(), CP_SLOT_UTF16, copy.c_str(), static_cast<std::uint32_t>(2 * copy.size()));
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The format arguments with every text of one kind replaced by its conversion into the other
// kind in slot 2 (kept alive in store); unchanged while slot 2 has no table.
template <class Text, class Convert>
std::vector<zk::FormatArg> ConvertTextArgs(std::span<const zk::FormatArg> args, zk::FormatArg::Kind kind,
                                           std::vector<Text>& store, Convert convert) {
  std::vector<zk::FormatArg> list(args.begin(), args.end());
  if (!GetCodePageTable(kDefaultSlot)) return list;
  // The returned arguments are views into the strings in store. Reserving up front prevents a
  // reallocation, which would move the strings and leave earlier views dangling. The caller must
  // keep store alive as long as the list.
  store.reserve(list.size());
  for (auto& a : list) {
    if (a.kind() != kind) continue;
    store.push_back(convert(a));
    a = zk::FormatArg(std::basic_string_view<typename Text::value_type>(store.back()));
  }
  return list;
}

}  // namespace

ZKString::UniData::~UniData() {
  if (text) zkFreeMemory(text);
}

// ---- Construction ----

ZKString::ZKString(const AnsiString& text) { SetNarrow(text.c_str(), kDefaultSlot); }

ZKString::ZKString(const ZKString& other) { *this = other; }

// With n of 0 or less the whole text is taken; otherwise at most n units, stopping at a NUL. The
// capacity follows n, not the length found: "ab" with n = 10 gets length 2 and capacity 11,
// leaving room for later writes. Without memory the string stays null.
ZKString::ZKString(const char16_t* text, int n) {
  if (!text) return;
  std::uint32_t length = 0;
  if (n <= 0) {
    length = static_cast<std::uint32_t>(zk::StrLen16(text));
  } else {
    while (length < static_cast<std::uint32_t>(n) && text[length]) ++length;
  }
  UniData* d = NewData(n <= 0 ? std::uint64_t{length} + 1 : std::uint64_t(n) + 1);
  if (!d) return;
  std::copy(text, text + length, d->text);
  d->text[length] = 0;
  d->length = length;
  text_.Reset(d, SmartPtr<UniData>::MODE_DELETE);
}

ZKString::ZKString(const char* text, int n, short slot) {
  if (slot != 0) slot_ = slot;
  if (n > 0 && text) {
    // The source need not be terminated within n bytes, so strnlen bounds the read and the
    // temporary supplies the NUL that SetNarrow relies on.
    const std::string first(text, strnlen(text, static_cast<std::size_t>(n)));
    SetNarrow(first.c_str(), slot_);
  } else {
    SetNarrow(text, slot_);
  }
}

ZKString::~ZKString() { DropCache(); }

// ---- State ----

bool ZKString::IsNull() const { return !Data() || !Data()->text; }

std::uint32_t ZKString::Length() const { return IsNull() ? 0 : Data()->length; }

bool ZKString::IsLocked() const {
  return text_.IsLocked() && (narrow_ || (Data() && Data()->length == 0xFFFFFFFF));
}

void ZKString::DropCache() const {
  if (narrow_) zkFreeMemory(narrow_);
  narrowSlot_ = 0;
}

bool ZKString::MakePrivate() {
  // A record with a single holder can be edited in place, so a copy is made only when the count is
  // 2 or more. On false the caller must leave the text alone, because it is still shared.
  if (IsNull() || text_.Count() < 2) return true;
  UniData* d = CopyData(Data()->text, Data()->length, nullptr, 0);
  if (!d) return false;
  return text_.Reset(d, SmartPtr<UniData>::MODE_DELETE);
}

void ZKString::SetNarrow(const char* text, short slot) {
  if (IsLocked()) return;
  if (text && text == narrow_) {
    const std::string copy(text);  // our own narrow copy is about to be dropped
    // The copy has a different address from the cache, so this second call does not come back to
    // this branch.
    SetNarrow(copy.c_str(), slot);
    return;
  }
  DropCache();
  if (slot == 0) slot = kDefaultSlot;
  // The old text is released before the new one is allocated, so running out of memory leaves a
  // null string, not the previous value.
  text_.Reset(nullptr);
  if (!text) return;
  const std::size_t bytes = std::strlen(text);
  const std::uint64_t capacity = std::uint64_t{bytes} + 1;
  char* cache = Allocate<char>(bytes + 1);
  UniData* d = NewData(capacity);
  if (!cache || !d) {
    if (cache) zkFreeMemory(cache);
    delete d;
    return;
  }
  std::memcpy(cache, text, bytes + 1);
  // An empty text has capacity 1 and already holds "" from NewData. For 5 bytes the capacity is 6
  // and the conversion may write 10 bytes, which are 5 units; the last unit is kept for the NUL.
  if (capacity >= 2) {
    ConvertCodePageString(CP_SLOT_UTF16, d->text, slot, text, static_cast<std::uint32_t>(capacity * 2 - 2));
    d->text[capacity - 1] = 0;
  }
  // The length is counted after the conversion because it can be below the byte count: two
  // double-byte characters are 4 bytes but 2 units, with capacity 5.
  d->length = static_cast<std::uint32_t>(zk::StrLen16(d->text));
  if (!text_.Reset(d, SmartPtr<UniData>::MODE_DELETE)) {
    zkFreeMemory(cache);
    return;
  }
  narrow_ = cache;
  narrowSlot_ = slot;
}

void ZKString::SetWide(const char16_t* text, std::uint32_t length) {
  if (IsLocked()) return;
  DropCache();
  if (!text) {
    text_.Reset(nullptr);
    return;
  }
  // The copy is made before the old record is released, so text may point into this string's own
  // record. If the copy fails, the string becomes null.
  UniData* d = CopyData(text, length, nullptr, 0);
  text_.Reset(d, SmartPtr<UniData>::MODE_DELETE);
}

// ---- Reading ----

const char16_t* ZKString::c_wstr() const { return IsNull() ? nullptr : Data()->text; }

// Returns the narrow text in the given slot, with 0 meaning the string's own slot. The string
// keeps ownership. Although const, the call can replace the cache, so a pointer obtained for one
// slot is not valid after a request for another.
const char* ZKString::GetNarrow(short slot) const {
  if (IsNull()) return narrow_;
  if (slot == 0) slot = slot_;
  if (narrow_ && narrowSlot_ == slot) return narrow_;
  DropCache();
  const std::size_t size = 2 * std::size_t{Data()->length};
  // Two bytes beyond the text: room for the terminator of any slot, UTF-16 included.
  char* cache = Allocate<char>(size + 2);
  if (!cache) return nullptr;
  ConvertCodePageString(slot, cache, CP_SLOT_UTF16, Data()->text, static_cast<std::uint32_t>(size));
  cache[size] = 0;
  cache[size + 1] = 0;
  narrow_ = cache;
  narrowSlot_ = slot;
  return narrow_;
}

AnsiString ZKString::ToAnsiString() const {
  if (IsNull()) return AnsiString();
  // This converts directly and bypasses the cache, so pointers handed out by GetNarrow stay valid.
  return NarrowInSlot({Data()->text, Data()->length}, kDefaultSlot);
}

char16_t ZKString::operator[](int index) const {
  // An index outside the text reads as 0, so a caller can scan up to the end without asking for
  // the length.
  if (index < 0 || static_cast<std::uint32_t>(index) >= Length()) return 0;
  return Data()->text[index];
}

// as_const selects the const operator[] above, so reading through the reference neither unshares
// nor lengthens the string.
ZKString::CharRef::operator char16_t() const { return std::as_const(s_)[index_]; }

ZKString::CharRef& ZKString::CharRef::operator=(char16_t c) {
  s_.WriteChar(index_, c);
  return *this;
}

// Writes one character and lengthens the string if the index lies at or beyond its end, filling
// the gap with spaces. Returns false, with the text unchanged, for a negative index, a null
// string, a locked string that has narrow text, or a failed allocation.
bool ZKString::WriteChar(int index, char16_t c) {
  if (index < 0 || IsNull() || (IsLocked() && narrow_)) return false;
  if (!MakePrivate()) return false;
  DropCache();
  UniData* d = Data();
  const auto i = static_cast<std::uint32_t>(index);
  if (i < d->capacity - 1) {
    // With length 3 and index 5, units 3 and 4 become spaces, the NUL goes to 6 and the length
    // becomes 6. The capacity test above guarantees room for that NUL.
    if (i >= d->length) {
      std::fill(d->text + d->length, d->text + i, u' ');
      d->text[i + 1] = 0;
      d->length = i + 1;
    }
  } else {
    // Grow to i + 2 rounded up past a step that grows with the string.
    const std::uint64_t need = std::uint64_t{i} + 2;
    const std::uint64_t step = need >= std::uint64_t{d->capacity} + 16 ? 128
                               : i >= 8190                               ? 4096
                               : i >= 1022                               ? 1024
                               : i >= 254                                ? 256
                                                                         : 64;
    // The result is always above need, even when need is a multiple of the step. With capacity 11,
    // index 10 needs 12 and gets 64; index 40 needs 42, which is at least 11 + 16, so the step is
    // 128 and so is the capacity.
    const std::uint64_t capacity = (need / step + 1) * step;
    if (capacity > 0x7FFFFFFF) return false;
    char16_t* text = Allocate<char16_t>(capacity);
    if (!text) return false;
    std::copy(d->text, d->text + d->length, text);
    std::fill(text + d->length, text + i, u' ');
    text[i + 1] = 0;
    // The old buffer is the source of the copy above, so it is freed only afterwards; a failed
    // allocation has already returned with the record intact.
    zkFreeMemory(d->text);
    d->text = text;
    d->capacity = static_cast<std::uint32_t>(capacity);
    d->length = i + 1;
  }
  d->text[i] = c;
  return true;
}

int ZKString::ToInt() const { return Length() == 0 ? 0 : zk::StrToInt16(Data()->text); }

ZKString ZKString::Mid(int start, int count) const {
  const std::uint32_t length = Length();
  if (start < 0) start = 0;
  if (count == 0 || length == 0 || static_cast<std::uint32_t>(start) >= length) return ZKString(u"");
  std::uint32_t n = length - static_cast<std::uint32_t>(start);
  // A negative count means up to the end. From "abcde", Mid(3, 10) takes min(2, 10) units and
  // gives "de", and Mid(1, -1) gives "bcde".
  if (count > 0) n = std::min(n, static_cast<std::uint32_t>(count));
  // n is at least 1 here. That matters because the constructor takes 0 as the whole remaining
  // text.
  return ZKString(Data()->text + start, static_cast<int>(n));
}

ZKString ZKString::Right(int n) const {
  const std::uint32_t length = Length();
  if (n <= 0 || length == 0) return ZKString(u"");
  // Asking for the full length or more returns a copy of the string itself, which can share the
  // record.
  if (static_cast<std::uint32_t>(n) >= length) return *this;
  return ZKString(Data()->text + (length - static_cast<std::uint32_t>(n)), n);
}

ZKString ZKString::ToLower() const {
  ZKString copy(*this);
  copy.MakeLower();
  return copy;
}

// Returns the index of the first match at or after start, or -1. A positive end is an exclusive
// limit on where a match may begin, not on where it finishes. An empty needle is never found,
// which also keeps ReplaceAll from looping on one.
int ZKString::Find(const char16_t* needle, int start, bool exact, int end) const {
  const std::uint32_t length = Length();
  if (!needle || !*needle || length == 0 || start < 0 || static_cast<std::uint32_t>(start) >= length) return -1;
  const std::size_t needleLength = zk::StrLen16(needle);
  if (length < needleLength) return -1;
  const std::u16string_view text(Data()->text, length);
  const std::u16string_view what(needle, needleLength);
  // Case cannot matter for a single caseless character, so the faster exact search gives the same
  // result.
  if (needleLength == 1 && IsCaseless(needle[0])) exact = true;
  std::size_t found = std::u16string_view::npos;
  if (exact) {
    found = text.find(what, static_cast<std::size_t>(start));
  } else {
    for (std::size_t at = static_cast<std::size_t>(start); at + needleLength <= length; ++at) {
      std::size_t k = 0;
      while (k < needleLength && CpLowerCase(text[at + k]) == CpLowerCase(what[k])) ++k;
      if (k == needleLength) {
        found = at;
        break;
      }
      // With end = 3 the positions 0, 1 and 2 are tried, and the scan stops after 2.
      if (end > 0 && at + 1 >= static_cast<std::size_t>(end)) break;
    }
  }
  if (found == std::u16string_view::npos) return -1;
  // The exact search above runs without regard to end, so a match that begins too late is rejected
  // here.
  if (end > 0 && found >= static_cast<std::size_t>(end)) return -1;
  return static_cast<int>(found);
}

bool ZKString::operator==(const ZKString& other) const {
  // Two null strings are equal, but a null string does not equal an empty one.
  if (IsNull() || other.IsNull()) return IsNull() == other.IsNull();
  return zk::StrCmp16(c_wstr(), other.c_wstr()) == 0;
}

bool ZKString::operator==(const AnsiString& other) const {
  if (IsNull()) return false;
  // The comparison is made on narrow bytes in the default slot, so this can convert again and
  // replace a cache held for another slot.
  const char* narrow = GetNarrow(kDefaultSlot);
  return narrow && std::strcmp(narrow, other.c_str()) == 0;
}

// ---- Writing ----

ZKString& ZKString::operator=(const ZKString& other) {
  if (&other == this || IsLocked()) return *this;
  // The record of a locked string is not shared. Its content is copied instead, from the narrow
  // text and its slot when there is one.
  if (other.IsLocked()) {
    if (other.narrow_) {
      const std::string copy(other.narrow_);  // SetNarrow drops our cache, never the other's
      SetNarrow(copy.c_str(), other.narrowSlot_);
    } else {
      SetWide(other.c_wstr(), other.Length());
    }
    return *this;
  }
  DropCache();
  text_.Assign(other.text_);
  return *this;
}

ZKString& ZKString::operator=(const char* text) {
  SetNarrow(text, kDefaultSlot);
  return *this;
}

ZKString& ZKString::operator=(const AnsiString& text) {
  SetNarrow(text.c_str(), kDefaultSlot);
  return *this;
}

void ZKString::Append(const char16_t* text, std::uint32_t length) {
  if (!text || length == 0 || IsLocked()) return;
  if (IsNull()) {
    SetWide(text, length);
    return;
  }
  // The joined record is complete before the old one is released, so appending a string to itself
  // works, and without memory the string keeps its old text. The capacity is exact, so each append
  // allocates again.
  UniData* d = CopyData(Data()->text, Data()->length, text, length);
  if (!d) return;
  DropCache();
  text_.Reset(d, SmartPtr<UniData>::MODE_DELETE);
}

ZKString& ZKString::operator+=(const char* text) {
  if (!text || !*text) return *this;
  // The narrow text is read in this string's own slot, which need not be the default one.
  const ZKString wide(text, 0, slot_);
  Append(wide.c_wstr(), wide.Length());
  return *this;
}

ZKString& ZKString::operator+=(const char16_t* text) {
  if (text) Append(text, static_cast<std::uint32_t>(zk::StrLen16(text)));
  return *this;
}

ZKString& ZKString::operator+=(const ZKString& other) {
  if (other.Length() == 0 || IsLocked()) return *this;
  // A null target takes over the other string by assignment, which can share its record and needs
  // no joining.
  if (IsNull()) return *this = other;
  Append(other.c_wstr(), other.Length());
  return *this;
}

ZKString operator+(const ZKString& s, const char* text) {
  ZKString result(s);
  result += text;
  return result;
}

void ZKString::TrimLeft() {
  if (Length() == 0 || !MakePrivate()) return;
  DropCache();
  UniData* d = Data();
  std::uint32_t skip = 0;
  while (skip < d->length && zk::IsSpace16(d->text[skip])) ++skip;
  if (skip == 0) return;
  // The copy includes the NUL and runs forward, which is correct for overlapping ranges when the
  // target comes first. For two spaces and "ab", skip is 2 and the length goes from 4 to 2.
  std::copy(d->text + skip, d->text + d->length + 1, d->text);
  d->length -= skip;
}

void ZKString::TrimRight() {
  if (Length() == 0 || !MakePrivate()) return;
  DropCache();
  UniData* d = Data();
  std::uint32_t keep = d->length;
  while (keep > 0 && zk::IsSpace16(d->text[keep - 1])) --keep;
  d->text[keep] = 0;
  d->length = keep;
}

void ZKString::MakeLower() {
  if (Length() == 0 || !MakePrivate()) return;
  DropCache();
  UniData* d = Data();
  // Each unit is mapped to exactly one unit, so length and capacity stay valid.
  for (std::uint32_t i = 0; i < d->length; ++i) d->text[i] = CpLowerCase(d->text[i]);
}

int ZKString::Replace(int index, int count, const ZKString& replacement) {
  // The new text is assembled apart from this string, so replacement may be this same string. On
  // "abcdef", index 2, count 3 and "X" give "ab" + "X" + "f", and the returned length is 4.
  ZKString result = Mid(0, index);
  result += replacement;
  result += Mid(index + count, -1);
  *this = result;
  return static_cast<int>(Length());
}

ZKString& ZKString::ReplaceAll(const ZKString& search, const ZKString& replacement, bool exact, int* count) {
  // One pass over the text: after each replacement the search goes on behind the replaced text,
  // which is where a search of the growing string from the end of the replacement would resume.
  int replaced = 0;
  const std::uint32_t searchLength = search.Length();
  int position = Find(search, 0, exact);
  if (position >= 0) {
    std::u16string result;
    std::uint32_t copied = 0;
    // Both views point into existing records and stay valid because nothing is written to this
    // string until SetWide, after the loop.
    const std::u16string_view text(Data()->text, Data()->length);
    const std::u16string_view with(replacement.IsNull() ? u"" : replacement.c_wstr(), replacement.Length());
    while (position >= 0) {
      // First comes the untouched stretch since the last match, then the replacement. In "aXbX"
      // with "X" replaced by "YY", copied goes from 0 to 2 to 4 and the result is "aYYbYY" with a
      // count of 2.
      result.append(text.substr(copied, static_cast<std::uint32_t>(position) - copied));
      result.append(with);
      copied = static_cast<std::uint32_t>(position) + searchLength;
      ++replaced;
      position = copied < text.size() ? Find(search, static_cast<int>(copied), exact) : -1;
    }
    result.append(text.substr(std::min<std::size_t>(copied, text.size())));
    SetWide(result.c_str(), static_cast<std::uint32_t>(result.size()));
  }
  if (count) *count = replaced;
  return *this;
}

void ZKString::FormatArgs(const char* format, std::span<const zk::FormatArg> args) {
  if (!format) {
    SetNarrow(nullptr, kDefaultSlot);
    return;
  }
  // Wide text arguments go into the narrow text in slot 2, as the rest of the text is.
  std::vector<std::string> narrowed;
  const auto list = ConvertTextArgs(args, zk::FormatArg::Kind::WideText, narrowed,
                                    [](const zk::FormatArg& a) { return NarrowInSlot(a.Wide(), kDefaultSlot); });
  // The formatted text is complete before SetNarrow changes anything, so an argument may refer to
  // this string's own text.
  const std::string text = zk::FormatV(format, list);
  SetNarrow(text.c_str(), kDefaultSlot);
}

void ZKString::FormatWideArgs(const char16_t* format, std::span<const zk::FormatArg> args) {
  if (!format) {
    SetWide(nullptr, 0);
    return;
  }
  std::vector<std::u16string> widened;
  // This mirrors FormatArgs: here the narrow arguments are widened from the default slot, and
  // widened must outlive the formatting because list points into it.
  const auto list = ConvertTextArgs(args, zk::FormatArg::Kind::NarrowText, widened,
                                    [](const zk::FormatArg& a) { return WidenInSlot(a.Narrow(), kDefaultSlot); });
  const std::u16string text = zk::FormatWideV(format, list);
  SetWide(text.c_str(), static_cast<std::uint32_t>(text.size()));
}

const char* ZKString::GetBuffer() {
  // Unsharing comes first, so the pointer returned belongs to a record that no other string holds.
  // Null means either a null string or a failed copy.
  if (!MakePrivate()) return nullptr;
  return c_str();
}

char16_t* ZKString::GetWideBuffer() {
  if (!MakePrivate()) return nullptr;
  return IsNull() ? nullptr : Data()->text;
}
