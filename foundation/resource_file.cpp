/*
 * Turns a resource file image into two sorted tables, texts by id and blobs by name, and answers
 * lookups by binary search. A load empties the object, then Check walks the image and fills a
 * Layout; the tables are built from that Layout without testing bounds again, but blob aliases are
 * judged only while building. Code-page blobs pass through a hook shared by all ResourceFile
 * objects, so it must be set before the load. The free functions at the end work on
 * theResourceFile.
 */
#include "foundation/resource_file.h"

#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/resource_format.h"

namespace {

using zk::LoadLE32;
namespace rf = zk::resfile;

// ResourceFile objects alive in the process. theResourceFile is one of them, so the release hook
// cannot run while that object exists.
int g_liveObjects = 0;
CODEPAGE_BLOB_HOOK g_codePageHook = nullptr;
void* g_codePageContext = nullptr;
RESOURCE_RELEASE_HOOK g_releaseHook = nullptr;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool MagicMatches(const std::uint8_t* p) {
  for (std::size_t i = 0; i < rf::kMagicSize; ++i)
    if (Lower(static_cast<char>(p[i])) != Lower(rf::kMagic[i])) return false;
  return true;
}

// An alias field (0 or below) names entry -value; answers that index, or count when out of range.
std::size_t AliasTarget(std::int32_t value, std::size_t count) {
  // Widened before negating, since the lowest 32-bit value has no positive 32-bit counterpart.
  // With a count of 3, -2 gives index 2 and -3 gives 3, meaning out of range.
  std::int64_t target = -static_cast<std::int64_t>(value);
  return target < static_cast<std::int64_t>(count) ? static_cast<std::size_t>(target) : count;
}

bool IsCodePageGroup(std::string_view name) {
  // The size test comes first so that the character after the group can be read. "ALT_FORMS X"
  // matches; a bare "ALT_FORMS" does not.
  auto inGroup = [&](std::string_view group) {
    return name.size() > group.size() && name.compare(0, group.size(), group) == 0 && name[group.size()] == ' ';
  };
  return inGroup(rf::kGroupCodePage) || inGroup(rf::kGroupAltForms);
}

// Where the parts of a checked file lie.
struct Layout {
  std::size_t stringCount = 0;
  std::size_t indexStart = 0;
  std::size_t blobCount = 0;
  std::size_t blobEntriesStart = 0;
  std::size_t stringDataStart = 0;
  std::size_t stringDataSize = 0;
  std::size_t blobDataStart = 0;
  std::size_t blobDataSize = 0;
};

// Checks everything that the tables will be built from, so that building cannot read outside.
RESOURCE_FAULT Check(const std::uint8_t* p, std::size_t length, Layout& out) {
  if (p == nullptr || length <= rf::kMagicSize + 4 || length < sizeof(rf::FileHeader)) return RESOURCE_FAULT::TOO_SHORT;
  if (!MagicMatches(p)) return RESOURCE_FAULT::BAD_MAGIC;
  const auto* h = reinterpret_cast<const rf::FileHeader*>(p);
  if (h->version != rf::kVersion) return RESOURCE_FAULT::BAD_VERSION;
  if (h->totalLength != length) return RESOURCE_FAULT::LENGTH_MISMATCH;

  Layout l;
  l.stringCount = h->stringCount;
  l.indexStart = sizeof(rf::FileHeader);
  // Summed in 64 bits: with a 32-bit size_t, a count of 0x20000000 would wrap to an index of no
  // bytes and pass the next test.
  std::uint64_t indexEnd = l.indexStart + 8ull * l.stringCount;
  if (indexEnd + 4 > length) return RESOURCE_FAULT::INDEX_OUTSIDE;
  l.blobCount = LoadLE32(p + indexEnd);
  l.blobEntriesStart = static_cast<std::size_t>(indexEnd) + 4;

  // String index: ascending ids, aliases to entries that hold their own text.
  std::uint64_t textBytes = 0;
  for (std::size_t i = 0; i < l.stringCount; ++i) {
    const std::uint8_t* e = p + l.indexStart + 8 * i;
    // Equal ids are refused too, because FindString's binary search needs a strict order.
    if (i > 0 && LoadLE32(e) <= LoadLE32(e - 8)) return RESOURCE_FAULT::IDS_NOT_ASCENDING;
    auto len = static_cast<std::int32_t>(LoadLE32(e + 4));
    if (len > 0) {
      textBytes += static_cast<std::uint64_t>(len) + 1;
      continue;
    }
    std::size_t target = AliasTarget(len, l.stringCount);
    // The target must have a positive length, so chains are refused. Entry 0 with length 0 names
    // itself and fails as well.
    if (target == l.stringCount || target == i ||
        static_cast<std::int32_t>(LoadLE32(p + l.indexStart + 8 * target + 4)) <= 0)
      return RESOURCE_FAULT::BAD_STRING_ALIAS;
  }

  // Blob entries: terminated names in ascending byte order, each followed by its size.
  std::size_t pos = l.blobEntriesStart;
  std::uint64_t blobBytes = 0;
  const char* previous = nullptr;
  for (std::size_t i = 0; i < l.blobCount; ++i) {
    if (pos >= length) return RESOURCE_FAULT::BLOB_ENTRY_OUTSIDE;
    // The search stops at the end of the image, so the later strcmp and strlen meet a NUL inside
    // it.
    const void* nul = std::memchr(p + pos, 0, length - pos);
    if (nul == nullptr) return RESOURCE_FAULT::BLOB_ENTRY_OUTSIDE;
    const char* name = reinterpret_cast<const char*>(p + pos);
    pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) + 1;
    if (length - pos < 4) return RESOURCE_FAULT::BLOB_ENTRY_OUTSIDE;
    // strcmp orders bytes as unsigned characters, the order FindBlob searches in; a repeated name
    // is refused as well.
    if (previous != nullptr && std::strcmp(previous, name) >= 0) return RESOURCE_FAULT::BLOB_NAMES_NOT_ASCENDING;
    previous = name;
    auto size = static_cast<std::int32_t>(LoadLE32(p + pos));
    pos += 4;
    // Aliases occupy no blob data, so they add nothing. Whether their targets exist is tested
    // later, in LoadResourceStrings.
    if (size > 0) blobBytes += static_cast<std::uint64_t>(size);
  }
  l.stringDataStart = pos;
  l.stringDataSize = h->stringDataSize;
  if (l.stringDataSize > length - pos) return RESOURCE_FAULT::STRING_DATA_OUTSIDE;
  if (textBytes != l.stringDataSize) return RESOURCE_FAULT::STRING_SIZE_MISMATCH;
  l.blobDataStart = l.stringDataStart + l.stringDataSize;
  l.blobDataSize = length - l.blobDataStart;
  // The sum must match exactly, so each blob lies inside the image and no bytes follow the last
  // one.
  if (blobBytes != l.blobDataSize) return RESOURCE_FAULT::BLOB_DATA_OUTSIDE;

  // Every text ends in its NUL where its length says.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < l.stringCount; ++i) {
    auto len = static_cast<std::int32_t>(LoadLE32(p + l.indexStart + 8 * i + 4));
    if (len <= 0) continue;
    offset += static_cast<std::size_t>(len);
    // With lengths 5 and 3 the NULs must stand at offsets 5 and 9, and S is 10. The sum test above
    // keeps offset below S.
    if (p[l.stringDataStart + offset] != 0) return RESOURCE_FAULT::TEXT_UNTERMINATED;
    ++offset;
  }
  out = l;
  return RESOURCE_FAULT::NONE;
}

}  // namespace

const char* DescribeResourceFault(RESOURCE_FAULT fault) {
  switch (fault) {
    case RESOURCE_FAULT::NONE: return "no fault";
    case RESOURCE_FAULT::TOO_SHORT: return "file too short";
    case RESOURCE_FAULT::BAD_MAGIC: return "not a resource file (bad magic)";
    case RESOURCE_FAULT::BAD_VERSION: return "unknown version";
    case RESOURCE_FAULT::LENGTH_MISMATCH: return "total length differs from the file's length";
    case RESOURCE_FAULT::INDEX_OUTSIDE: return "string index or blob count outside the file";
    case RESOURCE_FAULT::IDS_NOT_ASCENDING: return "string ids not ascending";
    case RESOURCE_FAULT::BAD_STRING_ALIAS: return "bad string alias";
    case RESOURCE_FAULT::STRING_DATA_OUTSIDE: return "string data outside the file";
    case RESOURCE_FAULT::STRING_SIZE_MISMATCH: return "string lengths do not add up to the string data size";
    case RESOURCE_FAULT::TEXT_UNTERMINATED: return "text without its terminating NUL";
    case RESOURCE_FAULT::BLOB_ENTRY_OUTSIDE: return "blob entry outside the file";
    case RESOURCE_FAULT::BLOB_NAMES_NOT_ASCENDING: return "blob names not ascending";
    case RESOURCE_FAULT::BAD_BLOB_ALIAS: return "bad blob alias";
    case RESOURCE_FAULT::BLOB_DATA_OUTSIDE: return "blob sizes do not match the blob data";
    case RESOURCE_FAULT::BLOB_REFUSED: return "code-page blob refused";
    case RESOURCE_FAULT::OUT_OF_MEMORY: return "out of memory";
  }
  return "unknown fault";
}

ResourceFile theResourceFile;

ResourceFile::ResourceFile() { ++g_liveObjects; }

// The hook runs after Clear, so it must not read texts or blobs that this object had copied.
ResourceFile::~ResourceFile() {
  Clear();
  if (--g_liveObjects == 0 && g_releaseHook != nullptr) g_releaseHook();
}

// Takes effect at the next load; blobs of a file already loaded are not sent again.
void ResourceFile::SetCodePageBlobHook(CODEPAGE_BLOB_HOOK hook, void* context) {
  g_codePageHook = hook;
  g_codePageContext = context;
}

void ResourceFile::SetReleaseHook(RESOURCE_RELEASE_HOOK hook) { g_releaseHook = hook; }

// Names are freed first because they are reached through blobs_, and blobCount_ sets how many. The
// fault, mode and user slot stay as they are.
void ResourceFile::Clear() {
  for (std::size_t i = 0; i < blobCount_; ++i) zkFreeMemory(blobs_[i].name);
  if (strings_) zkFreeMemory(strings_);
  if (blobs_) zkFreeMemory(blobs_);
  if (ownedStrings_) zkFreeMemory(ownedStrings_);
  if (ownedBlobs_) zkFreeMemory(ownedBlobs_);
  stringCount_ = 0;
  blobCount_ = 0;
  copied_ = false;
}

// Memory obtained before a failure must already hang on a member, or Clear cannot find it.
bool ResourceFile::Fail(RESOURCE_FAULT fault) {
  Clear();
  fault_ = fault;
  DbgPrint("ResourceFile::LoadResourceStrings() - %s\n", DescribeResourceFault(fault));
  return false;
}

bool ResourceFile::LoadResourceStrings(const void* data, std::size_t length, bool copy) {
  // The old tables go before the new file is checked, so pointers from FindString or FindBlob must
  // not be kept across a load, even one that fails.
  Clear();
  const auto* p = static_cast<const std::uint8_t*>(data);
  Layout l;
  RESOURCE_FAULT fault = Check(p, length, l);
  if (fault != RESOURCE_FAULT::NONE) return Fail(fault);
  fault_ = RESOURCE_FAULT::NONE;
  copied_ = copy;

  const char* stringData = reinterpret_cast<const char*>(p + l.stringDataStart);
  const std::uint8_t* blobData = p + l.blobDataStart;
  // Only the two data areas are copied. Redirecting the base pointers lets the same offsets serve
  // both the image and the copy.
  if (copy) {
    if (l.stringDataSize > 0) {
      if (zkGetMemory(l.stringDataSize, reinterpret_cast<void**>(&ownedStrings_)) != ZK_OK)
        return Fail(RESOURCE_FAULT::OUT_OF_MEMORY);
      std::memcpy(ownedStrings_, stringData, l.stringDataSize);
      stringData = ownedStrings_;
    }
    if (l.blobDataSize > 0) {
      if (zkGetMemory(l.blobDataSize, reinterpret_cast<void**>(&ownedBlobs_)) != ZK_OK)
        return Fail(RESOURCE_FAULT::OUT_OF_MEMORY);
      std::memcpy(ownedBlobs_, blobData, l.blobDataSize);
      blobData = ownedBlobs_;
    }
  }

  // String table: texts follow each other in index order; aliases share their target's text.
  if (l.stringCount > 0) {
    if (zkGetMemory(l.stringCount * sizeof(STRING_ENTRY), reinterpret_cast<void**>(&strings_)) != ZK_OK)
      return Fail(RESOURCE_FAULT::OUT_OF_MEMORY);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < l.stringCount; ++i) {
      const std::uint8_t* e = p + l.indexStart + 8 * i;
      auto len = static_cast<std::int32_t>(LoadLE32(e + 4));
      strings_[i].id = LoadLE32(e);
      strings_[i].text = nullptr;
      if (len > 0) {
        // Lengths 5, 0, 3 put the texts at offsets 0 and 6; the middle entry is an alias of entry
        // 0 and takes no space.
        strings_[i].text = stringData + offset;
        offset += static_cast<std::size_t>(len) + 1;
      }
    }
    // A second pass, since an alias may name a later entry. Check has refused chains, so one
    // lookup is enough.
    for (std::size_t i = 0; i < l.stringCount; ++i) {
      auto len = static_cast<std::int32_t>(LoadLE32(p + l.indexStart + 8 * i + 4));
      if (len <= 0) strings_[i].text = strings_[AliasTarget(len, l.stringCount)].text;
    }
    stringCount_ = l.stringCount;
  }

  // Blob directory, in two passes so that an alias may name a later entry.
  if (l.blobCount > 0) {
    BLOB_ENTRY* all = nullptr;
    if (zkGetMemory(l.blobCount * sizeof(BLOB_ENTRY), reinterpret_cast<void**>(&all)) != ZK_OK)
      return Fail(RESOURCE_FAULT::OUT_OF_MEMORY);
    // Zeroed so that names not yet made are null if the loop fails halfway.
    std::memset(all, 0, l.blobCount * sizeof(BLOB_ENTRY));
    blobs_ = all;
    std::size_t pos = l.blobEntriesStart;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < l.blobCount; ++i) {
      const char* name = reinterpret_cast<const char*>(p + pos);
      std::size_t nameLength = std::strlen(name);
      pos += nameLength + 1;
      auto size = static_cast<std::int32_t>(LoadLE32(p + pos));
      pos += 4;
      if (zkGetMemory(nameLength + 1, reinterpret_cast<void**>(&all[i].name)) != ZK_OK) {
        blobCount_ = l.blobCount;  // so that Clear frees the names made so far
        return Fail(RESOURCE_FAULT::OUT_OF_MEMORY);
      }
      std::memcpy(all[i].name, name, nameLength + 1);
      all[i].size = size;
      if (size > 0) {
        all[i].data = blobData + offset;
        offset += static_cast<std::size_t>(size);
      }
    }
    blobCount_ = l.blobCount;
    // An alias must name another entry that holds its own data.
    for (std::size_t i = 0; i < l.blobCount; ++i) {
      // All aliases are judged before one is resolved, because resolving overwrites the size. With
      // entry 1 naming 0 and entry 2 naming 1, resolving at once would make entry 1 look like a
      // real blob and let the chain through.
      if (all[i].size > 0) continue;
      std::size_t t = AliasTarget(all[i].size, l.blobCount);
      if (t == l.blobCount || t == i || all[t].size <= 0) return Fail(RESOURCE_FAULT::BAD_BLOB_ALIAS);
    }
    for (std::size_t i = 0; i < l.blobCount; ++i) {
      if (all[i].size > 0) continue;
      const BLOB_ENTRY& target = all[AliasTarget(all[i].size, l.blobCount)];
      all[i].data = target.data;
      // From here on each size is positive, which GetBlob's sign convention relies on.
      all[i].size = target.size;
    }
    // Code-page blobs go to their loader; a copied directory keeps only the others.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < l.blobCount; ++i) {
      // Entries come in name order, so "ALT_FORMS" blobs reach the hook before "CODEPAGE_INFO"
      // ones.
      bool codePage = IsCodePageGroup(all[i].name);
      if (codePage && g_codePageHook != nullptr &&
          !g_codePageHook(g_codePageContext, all[i].name, all[i].data, static_cast<std::uint32_t>(all[i].size)))
        return Fail(RESOURCE_FAULT::BLOB_REFUSED);
      // Only the name is freed here; the blob's bytes stay in ownedBlobs_ until Clear.
      if (codePage && copy) {
        zkFreeMemory(all[i].name);
        continue;
      }
      // Moves entries down without changing their order, which FindBlob's binary search needs.
      all[kept++] = all[i];
    }
    blobCount_ = kept;
  }
  return true;
}

const char* ResourceFile::FindString(std::uint32_t id) const {
  std::size_t lo = 0, hi = stringCount_;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (strings_[mid].id == id) return strings_[mid].text;
    if (strings_[mid].id < id) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

// The key "GROUP NAME" is compared in place instead of being joined in a buffer. The result points
// into the directory and ends with the next Clear or load.
const ResourceFile::BLOB_ENTRY* ResourceFile::FindBlob(std::string_view group, std::string_view name) const {
  // Names compare byte by byte as unsigned characters, the order the file keeps them in.
  auto compare = [&](const char* entry) {
    std::size_t n = std::strlen(entry);
    // For "MBR" and "X" the key has 5 characters: positions 0 to 2 come from the group, 3 is the
    // blank and 4 is the name's first.
    std::size_t keyLength = group.size() + 1 + name.size();
    std::size_t common = n < keyLength ? n : keyLength;
    for (std::size_t k = 0; k < common; ++k) {
      unsigned char key = k < group.size()    ? static_cast<unsigned char>(group[k])
                          : k == group.size() ? ' '
                                              : static_cast<unsigned char>(name[k - group.size() - 1]);
      unsigned char e = static_cast<unsigned char>(entry[k]);
      if (e != key) return e < key ? -1 : 1;
    }
    return n == keyLength ? 0 : (n < keyLength ? -1 : 1);
  };
  std::size_t lo = 0, hi = blobCount_;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = compare(blobs_[mid].name);
    if (c == 0) return &blobs_[mid];
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

std::int32_t ResourceFile::GetBlob(const char* name, const char* group, void* buffer, std::uint32_t size) const {
  if (name == nullptr || group == nullptr) return 0;
  // The argument order turns round here: GetBlob takes the name first, FindBlob the group.
  const BLOB_ENTRY* blob = FindBlob(group, name);
  if (blob == nullptr) return 0;
  if (buffer == nullptr || size < static_cast<std::uint32_t>(blob->size)) return -blob->size;
  std::memcpy(buffer, blob->data, static_cast<std::size_t>(blob->size));
  return blob->size;
}

bool LoadResourceStrings(const void* data, std::size_t length, bool copy) {
  return theResourceFile.LoadResourceStrings(data, length, copy);
}

std::int32_t GetResourceBlob(const char* name, const char* group, void* buffer, std::uint32_t size) {
  return theResourceFile.GetBlob(name, group, buffer, size);
}

// The mode is kept in theResourceFile but is no part of the loaded file: Clear and loads leave it
// alone.
std::uint32_t GetEngineMode() { return theResourceFile.GetMode(); }
void SetEngineMode(std::uint32_t mode) { theResourceFile.SetMode(mode); }
