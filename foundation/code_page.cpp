// Code-page tables: parsing the "CODEPAGE_INFO" blobs, the slots, and the conversions.
#include "foundation/code_page.h"

#include <algorithm>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/endian.h"

namespace {

// Offsets of the table blob.
constexpr std::size_t kSizeOffset = 0;
// The table blob starts with its own total size, then the code page number. AddTableBlob reads
// this field before anything else is parsed, so it needs 8 bytes to be there.
constexpr std::size_t kCodePageOffset = 4;
// The copied part is 18 bytes: 4 for the largest character size, 2 for the default character and
// 12 for six lead-byte ranges. It ends at 26, where the count of single-byte entries begins.
constexpr std::size_t kCpInfoOffset = 8;
constexpr std::size_t kSingleCountOffset = 26;
// Each entry takes 4 bytes: the byte value and then its UTF-16 value, both 16-bit little-endian.
// The double-byte part follows the last entry directly, so its offset is 30 + 4 * n.
constexpr std::size_t kSinglesOffset = 30;
constexpr std::size_t kCellHeaderSize = 12;  // c, t, L

// Serves both as a UTF-16 character when decoding and as a single-byte code when encoding. The
// default character stored in a table is kept in info_, but the conversions here do not use it.
constexpr char16_t kDefaultChar = u'?';

// Rows 0xED and 0xEE of code page 932 hold a second copy of extension characters that rows
// 0xFA-0xFC also hold; text is written with the codes of the other rows, so those win.
bool IsCopyRow(std::uint32_t codePage, std::uint16_t code) {
  const unsigned lead = code >> 8;
  return codePage == 932 && (lead == 0xED || lead == 0xEE);
}

// Constructs no elements, so T must be a plain type. A count of 0 gives null just as a failed
// allocation does; a caller for which empty is valid has to test the count first, as AddTable
// does.
template <class T>
T* AllocArray(std::size_t count) {
  void* p = nullptr;
  if (count == 0 || zkGetMemory(count * sizeof(T), &p) != ZK_OK) return nullptr;
  return static_cast<T*>(p);
}

// Grows an engine-allocated array of pointers or records by copying; false when out of memory.
template <class T>
bool GrowArray(T*& array, std::uint32_t count, std::uint32_t& capacity) {
  // Room for one more entry is the only guarantee: a full array goes from 0 slots to 4, then 8,
  // then 16. When the allocation fails, the old array and its capacity stay as they were, so the
  // entries remain usable.
  if (count < capacity) return true;
  const std::uint32_t wanted = capacity ? capacity * 2 : 4;
  T* grown = AllocArray<T>(wanted);
  if (!grown) return false;
  if (array) {
    std::copy(array, array + count, grown);
    zkFreeMemory(array);
  }
  array = grown;
  capacity = wanted;
  return true;
}

// Folds only A to Z, which suffices for the resource names it compares. The sizes are compared
// first, so one index is in range for both strings.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The loaded tables of the process.
struct CodePageState {
  // The list and the mapper are owned here. The slots and the active pointer only borrow tables
  // from the list, and several slots may hold the same table.
  cpInfoList* list = nullptr;
  altFormMapper* altForms = nullptr;
  const cpInfo* slots[8] = {};
  int userSlot = CP_SLOT_WIN;
  const cpInfo* active = nullptr;
};
CodePageState g_cp;

// Null stands for every slot without a table: out of range, not filled, or UTF-16, which needs
// none. Callers take null as a normal case and fall back to ASCII rules or an empty result.
const cpInfo* TableOf(int slot) { return slot >= 0 && slot < 8 && slot != CP_SLOT_UTF16 ? g_cp.slots[slot] : nullptr; }

// The code of a UTF-16 character in a table, else the code of its alternate form, else -1.
int Encode(const cpInfo& table, char16_t u) {
  // The table's own code wins, and the alternate is tried once only: if the table lacks that too,
  // the result is -1 and no further alternate is looked up.
  int code = table.FromUnicode(u);
  char16_t alternate = 0;
  if (code < 0 && g_cp.altForms && g_cp.altForms->Lookup(u, &alternate)) code = table.FromUnicode(alternate);
  return code;
}

// Writes one UTF-16 character into byte text: its code, else its alternate form's, else "?".
// Followed by a NUL when it fits before size; exactly filling size, without one; otherwise nothing
// is written and the answer is false.
bool PutChar(const cpInfo& table, char16_t u, unsigned char* out, std::uint32_t& pos, std::uint32_t size) {
  int code = Encode(table, u);
  if (code < 0) code = kDefaultChar;
  const std::uint32_t n = code < 0x100 ? 1 : 2;
  // With size 5 and pos 3, a two-byte code fits and leaves pos at 5 with no NUL. With size 4 it is
  // refused whole, so a double-byte character is never split.
  if (pos + n > size) return false;
  if (n == 1) {
    out[pos] = static_cast<unsigned char>(code);
  } else {
    out[pos] = static_cast<unsigned char>(code >> 8);
    out[pos + 1] = static_cast<unsigned char>(code);
  }
  if (pos + n < size) out[pos + n] = 0;
  pos += n;
  return true;
}

}  // namespace

// ---- cpInfo ----

cpInfo::~cpInfo() {
  // ownedBlob_ is set only when the table was parsed with copy; otherwise blob_ points into the
  // caller's memory, which is not freed here.
  if (ownedBlob_) zkFreeMemory(ownedBlob_);
  if (reverse_) zkFreeMemory(reverse_);
}

cpInfo* cpInfo::Parse(std::span<const std::uint8_t> blob, bool copy) {
  cpInfo* table = new cpInfo;
  if (!table) return nullptr;
  // Build may stop halfway, with the blob copy or the reverse array already allocated. Deleting
  // the table lets the destructor free whatever was obtained.
  if (!table->Build(blob, copy)) {
    delete table;
    return nullptr;
  }
  return table;
}

bool cpInfo::Build(std::span<const std::uint8_t> blob, bool copy) {
  const std::uint64_t size = blob.size();
  // The least valid size is 34 bytes: the 30-byte head and a 4-byte cell count. This test has to
  // come before the fixed fields are read, and the stored size must equal the real one exactly.
  if (size < kSinglesOffset + 4 || zk::LoadLE32(blob.data() + kSizeOffset) != size) {
    DbgPrint("cpInfo::Parse: bad blob size\n");
    return false;
  }
  if (copy) {
    ownedBlob_ = AllocArray<std::uint8_t>(blob.size());
    if (!ownedBlob_) return false;
    std::memcpy(ownedBlob_, blob.data(), blob.size());
    blob_ = ownedBlob_;
  } else {
    // Without a copy the table keeps reading its entries and cells from the caller's buffer, also
    // after parsing, so that buffer must outlive the table.
    blob_ = blob.data();
  }
  codePage_ = zk::LoadLE32(blob_ + kCodePageOffset);
  info_.maxCharSize = zk::LoadLE32(blob_ + kCpInfoOffset);
  std::memcpy(info_.defaultChar, blob_ + kCpInfoOffset + 4, 2);
  std::memcpy(info_.leadByte, blob_ + kCpInfoOffset + 6, 12);

  // The count comes from the blob, so the sums are done in 64 bits: a huge count cannot wrap
  // around and pass the size test. For n = 256 the cell header is at 30 + 1024 = 1054.
  const std::uint64_t n = zk::LoadLE32(blob_ + kSingleCountOffset);
  const std::uint64_t cellHeader = kSinglesOffset + 4 * n;
  if (n > 256 || cellHeader + 4 > size) {
    DbgPrint("cpInfo::Parse: bad single-byte count %lu\n", static_cast<std::uint32_t>(n));
    return false;
  }
  singles_ = blob_ + kSinglesOffset;
  singleCount_ = static_cast<std::uint32_t>(n);
  int previous = -1;
  for (std::uint32_t i = 0; i < singleCount_; ++i) {
    const std::uint16_t b = zk::LoadLE16(singles_ + 4 * i);
    // Byte values must rise strictly, which also rules out duplicates. Starting previous at -1
    // lets byte 0 be the first entry.
    if (b > 0xFF || static_cast<int>(b) <= previous) {
      DbgPrint("cpInfo::Parse: single-byte entries out of order\n");
      return false;
    }
    previous = b;
    singleByByte_[b] = zk::LoadLE16(singles_ + 4 * i + 2);
    hasSingle_[b] = 1;
  }

  const std::uint64_t c = zk::LoadLE32(blob_ + cellHeader);
  // A table without double-byte characters ends right after the zero count; the t and L fields are
  // then absent and must not be read.
  if (c == 0) {
    if (size != cellHeader + 4) {
      DbgPrint("cpInfo::Parse: blob size does not match its tables\n");
      return false;
    }
  } else {
    if (cellHeader + kCellHeaderSize > size) return false;
    const std::uint64_t t = zk::LoadLE32(blob_ + cellHeader + 4);
    const std::uint64_t L = zk::LoadLE32(blob_ + cellHeader + 8);
    // t is the lowest trail byte and L the number of rows, each row running from t to 0xFF. For t
    // = 0x40 and L = 126, c must be 126 * 192 = 24192; with 256 single entries the blob is then
    // 1054 + 12 + 48384 = 49450 bytes. Keeping t at 0xFF or below makes the row width at least 1,
    // so FillReverse never divides by zero.
    if (t > 0xFF || L == 0 || L > 256 || c != L * (256 - t) || size != cellHeader + kCellHeaderSize + 2 * c) {
      DbgPrint("cpInfo::Parse: bad double-byte table\n");
      return false;
    }
    cellCount_ = static_cast<std::uint32_t>(c);
    firstTrail_ = static_cast<std::uint32_t>(t);
    leadCount_ = static_cast<std::uint32_t>(L);
    cells_ = blob_ + cellHeader + kCellHeaderSize;
  }

  // Lead bytes: every byte from the first range's low bound on that lies in a lead range.
  std::memset(leadIndex_, kNoLead, sizeof leadIndex_);
  const unsigned firstLow = info_.leadByte[0];
  for (unsigned b = firstLow; firstLow != 0 && b <= 0xFF && leadListCount_ < 128; ++b) {
    bool lead = false;
    for (int r = 0; r < 6 && info_.leadByte[2 * r] != 0; ++r)
      lead = lead || (b >= info_.leadByte[2 * r] && b <= info_.leadByte[2 * r + 1]);
    if (!lead) continue;
    // Lead bytes are numbered in ascending order, and that number is the row in the cell table.
    // With ranges 0x81-0x9F and 0xE0-0xFC, 0x81 gets row 0, 0x9F row 30 and 0xE0 row 31.
    // leadIndex_ serves decoding and leadList_ the way back.
    leadIndex_[b] = static_cast<std::uint8_t>(leadListCount_);
    leadList_[leadListCount_++] = static_cast<std::uint8_t>(b);
  }

  // The reverse table's room is taken now, so that a table that parses can always be used; it is
  // filled on first use.
  reverseCount_ = singleCount_ + cellCount_;
  // A table with neither single entries nor cells asks for 0 pairs, gets null and so fails to
  // parse.
  reverse_ = AllocArray<Pair>(reverseCount_);
  return reverse_ != nullptr;
}

// Reverse table: every entry and cell by UTF-16 value; of several codes for one character the
// single byte comes first, then the lowest code outside the copy rows.
void cpInfo::FillReverse() const {
  std::uint32_t k = 0;
  for (std::uint32_t i = 0; i < singleCount_; ++i)
    reverse_[k++] = {zk::LoadLE16(singles_ + 4 * i), zk::LoadLE16(singles_ + 4 * i + 2)};
  // This undoes the index sum in Cell. With a lowest trail byte of 0x40 the width is 192, so cell
  // 385 is row 2, trail 0x41; if row 2 belongs to lead byte 0x83, the code is 0x8341.
  const std::uint32_t width = 256 - firstTrail_;
  for (std::uint32_t i = 0; i < cellCount_; ++i) {
    const std::uint32_t row = i / width;
    const std::uint16_t code = row < leadListCount_
                                   ? static_cast<std::uint16_t>(leadList_[row] << 8 | (firstTrail_ + i % width))
                                   : static_cast<std::uint16_t>(kDefaultChar);
    reverse_[k++] = {code, zk::LoadLE16(cells_ + 2 * i)};
  }
  const std::uint32_t cp = codePage_;
  // The rank decides between codes of one character, and FromUnicode takes the first pair it
  // finds. Changing this order changes which bytes are written for characters that have several
  // codes.
  auto rank = [cp](std::uint16_t code) { return code < 0x100 ? 0 : IsCopyRow(cp, code) ? 2 : 1; };
  std::sort(reverse_, reverse_ + reverseCount_, [&](const Pair& a, const Pair& b) {
    if (a.unicode != b.unicode) return a.unicode < b.unicode;
    if (rank(a.code) != rank(b.code)) return rank(a.code) < rank(b.code);
    return a.code < b.code;
  });
}

const cpInfo::Pair* cpInfo::Reverse() const {
  // Tables are shared by every thread of the engine: the first to need the reverse table fills it.
  if (!reverseReady_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(reverseLock_);
    // Another thread may have filled the table while this one waited for the lock. Filling it
    // again would reorder the array while others search it.
    if (!reverseReady_.load(std::memory_order_relaxed)) {
      FillReverse();
      // Must follow the fill: the release store pairs with the acquire load above, so a thread
      // that sees the flag also sees the sorted pairs.
      reverseReady_.store(true, std::memory_order_release);
    }
  }
  return reverse_;
}

// The trail byte must not be below firstTrail_, which ToUnicode checks first, or the subtraction
// would wrap. Row 2 with trail 0x41 and a lowest trail byte of 0x40 gives index 2 * 192 + 1 = 385.
char16_t cpInfo::Cell(std::uint32_t leadPos, std::uint32_t trail) const {
  const std::uint64_t index = std::uint64_t{leadPos} * (256 - firstTrail_) + (trail - firstTrail_);
  // The lead ranges can name more lead bytes than the table has rows; characters in those rows
  // become "?".
  if (index >= cellCount_) return kDefaultChar;
  return zk::LoadLE16(cells_ + 2 * index);
}

// hasSingle_ is needed because an entry may itself map to 0, so the value alone does not show
// whether the byte has one.
char16_t cpInfo::Single(std::uint8_t b) const { return hasSingle_[b] ? singleByByte_[b] : kDefaultChar; }

// Text must end in NUL: after a lead byte the next byte is read as well, and the NUL is what stops
// that at the end of the text.
char16_t cpInfo::ToUnicode(const unsigned char* bytes, std::size_t* used) const {
  const std::uint8_t b = bytes[0];
  *used = 1;
  // Control characters are passed through unchanged, even if the table has an entry for them.
  if (b < 0x20) return b;
  if (IsLead(b)) {
    // A lead byte before the end of the text or before a byte that cannot trail stands alone.
    const std::uint8_t trail = bytes[1];
    // Only one byte counts as used here, so the caller next meets the NUL, or decodes the other
    // byte as a character of its own.
    if (trail == 0 || trail < firstTrail_) return kDefaultChar;
    *used = 2;
    return Cell(leadIndex_[b], trail);
  }
  return Single(b);
}

int cpInfo::FromUnicode(char16_t u) const {
  const Pair* begin = Reverse();
  const Pair* end = begin + reverseCount_;
  // The lower bound is the first of all pairs with this character, which the sort made the
  // preferred code. The first call on a table also pays for filling and sorting the pairs.
  const Pair* p = std::lower_bound(begin, end, u, [](const Pair& x, char16_t v) { return x.unicode < v; });
  return p != end && p->unicode == u ? p->code : -1;
}

// ---- cpInfoList ----

cpInfoList::~cpInfoList() {
  for (std::uint32_t i = 0; i < count_; ++i) delete tables_[i];
  if (tables_) zkFreeMemory(tables_);
}

cpInfo* cpInfoList::Find(std::uint32_t codePage) const {
  for (std::uint32_t i = 0; i < count_; ++i)
    if (tables_[i]->codePage() == codePage) return tables_[i];
  return nullptr;
}

// Takes ownership of the table in either case: on failure it is deleted here, so the caller must
// not touch it again.
bool cpInfoList::Add(cpInfo* table) {
  if (!GrowArray(tables_, count_, capacity_)) {
    delete table;
    return false;
  }
  tables_[count_++] = table;
  return true;
}

// ---- altFormMapper ----

altFormMapper::~altFormMapper() {
  for (std::uint32_t i = 0; i < count_; ++i) {
    zkFreeMemory(tables_[i].name);
    if (tables_[i].pairs) zkFreeMemory(tables_[i].pairs);
  }
  if (tables_) zkFreeMemory(tables_);
}

bool altFormMapper::AddTable(std::string_view name, std::span<const std::uint8_t> blob) {
  // Names are compared exactly, case included, and the first table of a name stays.
  for (std::uint32_t i = 0; i < count_; ++i)
    if (name == tables_[i].name) return false;
  std::uint32_t capacity = count_;  // the array always has exactly count_ slots
  if (!GrowArray(tables_, count_, capacity)) return false;
  // Each pair is 4 bytes; up to 3 odd bytes at the end of the blob are ignored.
  Table table{AllocArray<char>(name.size() + 1), nullptr, static_cast<std::uint32_t>(blob.size() / 4)};
  // count_ is raised only at the very end, so an entry that fails here or below never becomes
  // visible to Lookup or the destructor.
  if (!table.name) return false;
  std::memcpy(table.name, name.data(), name.size());
  table.name[name.size()] = 0;
  if (table.count) {
    table.pairs = AllocArray<std::uint32_t>(table.count);
    if (!table.pairs) {
      zkFreeMemory(table.name);
      return false;
    }
    for (std::uint32_t i = 0; i < table.count; ++i)
      table.pairs[i] = std::uint32_t{zk::LoadLE16(&blob[4 * i])} << 16 | zk::LoadLE16(&blob[4 * i + 2]);
    // The character sits in the upper 16 bits and its alternate in the lower, so sorting the plain
    // numbers sorts by character, as the binary search in Lookup needs.
    std::sort(table.pairs, table.pairs + table.count);
  }
  tables_[count_++] = table;
  return true;
}

// Tables are asked in the order they were added, and the first that knows the character answers.
// An empty table has a null range and is simply passed over.
bool altFormMapper::Lookup(char16_t u, char16_t* alternate) const {
  for (std::uint32_t i = 0; i < count_; ++i) {
    const Table& t = tables_[i];
    // With the lower half 0 this is the smallest value a pair for u can have, so the search lands
    // on its first pair; of several alternates the lowest is taken.
    const std::uint32_t key = std::uint32_t{u} << 16;
    const std::uint32_t* p = std::lower_bound(t.pairs, t.pairs + t.count, key);
    if (p != t.pairs + t.count && (*p >> 16) == u) {
      *alternate = static_cast<char16_t>(*p & 0xFFFF);
      return true;
    }
  }
  return false;
}

// ---- Loading ----

void FreeCodePages() {
  // Deleting the list frees each table once, however many slots share it. The reset afterwards
  // clears the borrowed slot and active pointers; any table pointer handed out earlier by
  // GetCodePageTable is dead from here on.
  delete g_cp.list;
  delete g_cp.altForms;
  g_cp = CodePageState{};
}

namespace {

bool AddTableBlob(std::string_view slotName, std::span<const std::uint8_t> data, bool copy) {
  if (data.size() < kCodePageOffset + 4) {
    DbgPrint("LoadCodePages: code-page blob too short\n");
    return false;
  }
  const std::uint32_t codePage = zk::LoadLE32(data.data() + kCodePageOffset);
  // A code page already in the list is reused and the new blob is not parsed, so one table can
  // serve several slots. ConvertCodePageString relies on this when it compares table pointers.
  cpInfo* table = g_cp.list->Find(codePage);
  if (!table) {
    table = cpInfo::Parse(data, copy);
    if (!table || !g_cp.list->Add(table)) return false;
  }
  static constexpr struct {
    std::string_view name;
    int slot;
  } kSlotNames[] = {{" CP_WIN", CP_SLOT_WIN}, {" CP_DOS", CP_SLOT_DOS}, {" CP_MAC", CP_SLOT_MAC},
                    {" CP_BIOS", CP_SLOT_BIOS}, {" CP_UNIX", CP_SLOT_UNIX}};
  // The names begin with a space because the caller cuts off only the group name. A table whose
  // name matches none of them stays in the list without a slot.
  for (const auto& s : kSlotNames)
    if (EqualNoCase(slotName, s.name)) g_cp.slots[s.slot] = table;
  return true;
}

// Only the Windows slot must be given. If its table has double-byte cells, it also stands in for a
// missing DOS table, but the BIOS table is then required. If it has none, DOS and BIOS stand in
// for each other and one of them is enough. The Mac and Unix slots may stay empty.
bool FillSlots() {
  const cpInfo*(&slot)[8] = g_cp.slots;
  if (!slot[CP_SLOT_WIN]) return false;
  const bool winHasCells = slot[CP_SLOT_WIN]->HasCells();
  if (!slot[CP_SLOT_DOS]) {
    slot[CP_SLOT_DOS] = winHasCells ? slot[CP_SLOT_WIN] : slot[CP_SLOT_BIOS];
    if (!slot[CP_SLOT_DOS]) return false;
  }
  if (!slot[CP_SLOT_BIOS]) {
    if (winHasCells) return false;
    slot[CP_SLOT_BIOS] = slot[CP_SLOT_DOS];
  }
  return true;
}

}  // namespace

// Replaces all tables, and a failure leaves none loaded, not the previous ones. The slots are read
// without a lock, so no other thread may use the tables while this runs.
bool LoadCodePageBlobs(std::span<const RESOURCE_BLOB> blobs, int userSlot, bool copy) {
  constexpr std::string_view kTableGroup = "CODEPAGE_INFO";
  constexpr std::string_view kAltGroup = "ALT_FORMS ";
  FreeCodePages();
  g_cp.list = new cpInfoList;
  bool ok = g_cp.list != nullptr;
  for (const auto& blob : blobs) {
    if (!ok) break;
    // The name must end after the group or go on with a space, so that a longer word with the same
    // start is not taken. "CODEPAGE_INFO CP_DOS" passes " CP_DOS" on.
    if (blob.name.size() >= kTableGroup.size() && EqualNoCase(blob.name.substr(0, kTableGroup.size()), kTableGroup) &&
        (blob.name.size() == kTableGroup.size() || blob.name[kTableGroup.size()] == ' ')) {
      ok = AddTableBlob(blob.name.substr(kTableGroup.size()), blob.data, copy);
    } else if (blob.name.size() >= kAltGroup.size() &&
               EqualNoCase(blob.name.substr(0, kAltGroup.size()), kAltGroup)) {
      // Alternate forms are optional: the mapper exists only if such a blob is present, and a
      // table that cannot be added is logged without failing the load. A code-page table that
      // cannot be added ends it.
      if (!g_cp.altForms) g_cp.altForms = new altFormMapper;
      if (!g_cp.altForms) ok = false;
      else if (!g_cp.altForms->AddTable(blob.name.substr(kAltGroup.size()), blob.data))
        DbgPrint("LoadCodePages: alternate forms %s not added\n", blob.name);
    }
  }
  if (ok && !FillSlots()) {
    DbgPrint("LoadCodePages: required code-page slot missing\n");
    ok = false;
  }
  if (ok) {
    g_cp.userSlot = userSlot;
    // The user slot must hold a table, so passing the UTF-16 slot or an empty one makes the whole
    // load fail.
    g_cp.active = TableOf(userSlot);
    ok = g_cp.active != nullptr;
  }
  if (!ok) FreeCodePages();
  return ok;
}

int GetUserCodePageSlot() { return g_cp.userSlot; }

std::uint32_t GetActiveCodePage() { return g_cp.active ? g_cp.active->codePage() : 0; }

const cpInfo* GetCodePageTable(int slot) { return TableOf(slot); }

// ---- Conversions ----

void* ConvertCodePageString(int targetSlot, void* target, int sourceSlot, const void* source, std::uint32_t size) {
  if (!target) return target;
  // The size is in bytes for every target, UTF-16 included. The target is cleared before the
  // source is read, so the two must not overlap.
  std::memset(target, 0, size);
  auto* out = static_cast<unsigned char*>(target);
  auto* out16 = static_cast<char16_t*>(target);
  if (!source) {
    if (targetSlot == CP_SLOT_UTF16) out16[0] = 0;
    else out[0] = 0;
    return target;
  }
  const auto* in = static_cast<const unsigned char*>(source);

  if (targetSlot == CP_SLOT_UTF16 && sourceSlot == CP_SLOT_UTF16) {
    const auto* in16 = static_cast<const char16_t*>(source);
    std::uint32_t i = 0;
    for (; i < size / 2 && in16[i]; ++i) out16[i] = in16[i];
    out16[i] = 0;
    return target;
  }

  if (targetSlot == CP_SLOT_UTF16) {
    const cpInfo* table = TableOf(sourceSlot);
    std::uint32_t i = 0;
    if (table) {
      // The limit is checked per UTF-16 unit while the source advances by one or two bytes.
      // Without a table for the source slot the result is the empty string.
      while ((i + 1) * 2 <= size && *in) {
        std::size_t used = 1;
        out16[i++] = table->ToUnicode(in, &used);
        in += used;
      }
    }
    out16[i] = 0;
    return target;
  }

  const cpInfo* to = TableOf(targetSlot);
  if (sourceSlot == CP_SLOT_UTF16) {
    // Bytes from UTF-16: stop at the first character that does not fit.
    const auto* in16 = static_cast<const char16_t*>(source);
    std::uint32_t pos = 0;
    if (to) {
      while (*in16 && pos < size && PutChar(*to, *in16, out, pos, size)) ++in16;
    }
    out[pos] = 0;
    return target;
  }

  const cpInfo* from = TableOf(sourceSlot);
  // Equal slots or a shared table mean the bytes can be copied as they are. This works even
  // without a table and keeps codes that a trip through UTF-16 would change, such as those in the
  // copy rows of code page 932 or bytes without an entry, which would become "?".
  if (targetSlot == sourceSlot || (to && to == from)) {
    std::uint32_t i = 0;
    for (; i < size && in[i]; ++i) out[i] = in[i];
    out[size] = 0;
    return target;
  }
  std::uint32_t pos = 0;
  if (to && from) {
    while (*in) {
      std::size_t used = 1;
      const char16_t u = from->ToUnicode(in, &used);
      // The source advances only after the character was written, so the text stops before the
      // first one that does not fit. A character the target lacks comes out as its alternate form
      // or "?".
      if (pos >= size || !PutChar(*to, u, out, pos, size)) break;
      in += used;
    }
  }
  out[pos] = 0;
  return target;
}

// Works in place, so the text must be writable and end in NUL; its length never changes. Without a
// table only a to z are changed.
void CpStrUpr(int slot, void* text) {
  if (!text) return;
  if (slot == CP_SLOT_UTF16) {
    for (auto* p = static_cast<char16_t*>(text); *p; ++p) *p = CpConvertCase(*p, 2);
    return;
  }
  auto* p = static_cast<unsigned char*>(text);
  const cpInfo* table = TableOf(slot);
  if (!table) {
    for (; *p; ++p) *p = static_cast<unsigned char>(AsciiUpper(static_cast<char>(*p)));
    return;
  }
  while (*p) {
    std::size_t used = 1;
    const char16_t u = table->ToUnicode(p, &used);
    const char16_t upper = CpConvertCase(u, 2);
    if (upper != u) {
      // The upper case replaces the character only where the table has it in the same number of
      // bytes; otherwise the character stays as it is.
      const int code = Encode(*table, upper);
      // A missing code counts as 0 bytes, which never equals used, since that is 1 or 2. Keeping
      // the length equal means the following characters need not move and the step by used stays
      // right.
      const std::size_t n = code < 0 ? 0 : code < 0x100 ? 1 : 2;
      if (n == used && n == 1) {
        p[0] = static_cast<unsigned char>(code);
      } else if (n == used && n == 2) {
        p[0] = static_cast<unsigned char>(code >> 8);
        p[1] = static_cast<unsigned char>(code);
      }
    }
    p += used;
  }
}

// Returns a difference whose sign gives the order, not just -1, 0 or 1. A null string sorts before
// any other, and two nulls are equal.
int CpStrNICmp(int slot, const void* a, const void* b, std::size_t count) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  if (slot == CP_SLOT_UTF16) {
    const auto* pa = static_cast<const char16_t*>(a);
    const auto* pb = static_cast<const char16_t*>(b);
    for (std::size_t i = 0; i < count; ++i) {
      const int ua = CpConvertCase(pa[i], 2);
      const int ub = CpConvertCase(pb[i], 2);
      if (!pa[i]) return -ub;
      if (!pb[i]) return ua;
      if (ua != ub) return ua - ub;
    }
    return 0;
  }
  const auto* pa = static_cast<const unsigned char*>(a);
  const auto* pb = static_cast<const unsigned char*>(b);
  const cpInfo* table = TableOf(slot);
  if (!table) {
    for (std::size_t i = 0; i < count; ++i) {
      // This path folds to lower case while the others fold to upper, which matters for characters
      // between "Z" and "a": "_" (0x5F) sorts before letters here but after them there.
      const int ca = static_cast<unsigned char>(AsciiLower(static_cast<char>(pa[i])));
      const int cb = static_cast<unsigned char>(AsciiLower(static_cast<char>(pb[i])));
      if (ca != cb || !ca) return ca - cb;
    }
    return 0;
  }
  // The count is in characters, so a double-byte character uses up one step, not two. Comparing
  // UTF-16 values makes different codes of the same character equal.
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t usedA = 1, usedB = 1;
    const int ua = *pa ? CpConvertCase(table->ToUnicode(pa, &usedA), 2) : 0;
    const int ub = *pb ? CpConvertCase(table->ToUnicode(pb, &usedB), 2) : 0;
    // The end of a string is tested on the byte itself, with 0 as its value. If both end together
    // the result is 0; otherwise the shorter string sorts first.
    if (!*pa) return -ub;
    if (!*pb) return ua;
    if (ua != ub) return ua - ub;
    pa += usedA;
    pb += usedB;
  }
  return 0;
}
