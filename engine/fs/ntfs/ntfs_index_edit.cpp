// Insertion into and deletion from an NTFS index B-tree: the path from the root to a leaf is read
// into memory and changed there. On insertion nodes that overflow split upwards and the root grows a
// level when it no longer fits its record; on deletion empty blocks merge with a neighbour and the
// root takes back the entries of its only block.
#include <algorithm>
#include <cstring>
#include <vector>

#include "disk/disk_codes.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_names.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/file_object.h"

using namespace ntfs;

namespace {

constexpr std::uint64_t kNoChild = ~std::uint64_t{0};
constexpr std::uint8_t kLargeIndex = 0x01;  // INDEX_HEADER flags: the node has sub-nodes

// One entry of a node in memory: its bytes up to (not including) a sub-node VCN.
struct MEMORY_ENTRY {
  std::vector<std::uint8_t> bytes;
  std::uint64_t child = kNoChild;
  bool IsEnd() const { return (zk::LoadLE16(bytes.data() + 12) & INDEX_ENTRY_END) != 0; }
};

struct MEMORY_NODE {
  std::vector<MEMORY_ENTRY> entries;  // the end entry last
  std::vector<std::uint8_t> block;    // the block as read (fix-ups removed); empty for the root
  std::uint64_t vcn = 0;
  bool IsLeaf() const { return entries.back().child == kNoChild; }
  std::uint32_t Bytes() const {
    std::uint32_t n = 0;
    for (const MEMORY_ENTRY& e : entries) n += static_cast<std::uint32_t>(e.bytes.size()) + (IsLeaf() ? 0 : 8);
    return n;
  }
};

MEMORY_ENTRY EndEntry(std::uint64_t child) {
  MEMORY_ENTRY e;
  e.bytes.assign(sizeof(INDEX_ENTRY), 0);
  zk::StoreLE16(e.bytes.data() + 8, sizeof(INDEX_ENTRY));
  zk::StoreLE16(e.bytes.data() + 12, INDEX_ENTRY_END);
  e.child = child;
  return e;
}

// Reads the entries in [p, end): each copied by its own length, never past the node.
ZKRESULT ParseEntries(const std::uint8_t* p, const std::uint8_t* end, MEMORY_NODE* node) {
  node->entries.clear();
  while (p + sizeof(INDEX_ENTRY) <= end) {
    const auto* e = reinterpret_cast<const INDEX_ENTRY*>(p);
    const std::uint32_t length = e->length.Get();
    const std::uint16_t flags = e->flags.Get();
    const bool sub = (flags & INDEX_ENTRY_NODE) != 0;
    const std::uint32_t least = sub ? sizeof(INDEX_ENTRY) + 8 : sizeof(INDEX_ENTRY);
    if (length < least || length % 8 || length > static_cast<std::size_t>(end - p)) return ERR_NTFS_INDEX_NODE;
    const std::uint32_t body = sub ? length - 8 : length;
    if (!(flags & INDEX_ENTRY_END) && sizeof(INDEX_ENTRY) + e->keyLength.Get() > body) return ERR_NTFS_INDEX_NODE;
    MEMORY_ENTRY m;
    m.bytes.assign(p, p + body);
    m.child = sub ? zk::LoadLE64(p + length - 8) : kNoChild;
    node->entries.push_back(std::move(m));
    // Every entry of a node has a sub-node or none has.
    if (node->entries.size() > 1 && (node->entries.front().child == kNoChild) != !sub) return ERR_NTFS_INDEX_NODE;
    if (flags & INDEX_ENTRY_END) return ZK_OK;
    p += length;
  }
  return ERR_NTFS_INDEX_NODE;
}

// The node's entries as stored: lengths, flags and sub-node VCNs set.
void SerializeEntries(const MEMORY_NODE& node, std::uint8_t* out) {
  const bool leaf = node.IsLeaf();
  for (const MEMORY_ENTRY& e : node.entries) {
    const std::uint32_t length = static_cast<std::uint32_t>(e.bytes.size()) + (leaf ? 0 : 8);
    std::memcpy(out, e.bytes.data(), e.bytes.size());
    zk::StoreLE16(out + 8, static_cast<std::uint16_t>(length));
    std::uint16_t flags = zk::LoadLE16(out + 12) & INDEX_ENTRY_END;
    if (!leaf) {
      flags |= INDEX_ENTRY_NODE;
      zk::StoreLE64(out + length - 8, e.child);
    }
    zk::StoreLE16(out + 12, flags);
    out += length;
  }
}

std::uint32_t AlignUp8(std::uint32_t n) { return (n + 7) & ~7u; }

}  // namespace

// Keys compare by the index's collation: file names in upper case, then exactly (a DOS name and a
// long name equal apart from case both exist); security ids as numbers; security hashes by hash,
// then by id.
static int CompareKeys(std::uint32_t collation, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const std::uint32_t aKey = zk::LoadLE16(a.data() + 10), bKey = zk::LoadLE16(b.data() + 10);
  const std::uint8_t* ka = a.data() + sizeof(INDEX_ENTRY);
  const std::uint8_t* kb = b.data() + sizeof(INDEX_ENTRY);
  switch (collation) {
    case COLLATION_FILE_NAME: {
      // Names that claim more than their key holds are cut at the key's end.
      const std::uint32_t na = std::min<std::uint32_t>(ka[64], aKey < 66 ? 0 : (aKey - 66) / 2);
      const std::uint32_t nb = std::min<std::uint32_t>(kb[64], bKey < 66 ? 0 : (bKey - 66) / 2);
      char16_t sa[kMaxNameLength + 1], sb[kMaxNameLength + 1];
      for (std::uint32_t i = 0; i < na; ++i) sa[i] = zk::LoadLE16(ka + sizeof(FILE_NAME_VALUE) + 2 * i);
      for (std::uint32_t i = 0; i < nb; ++i) sb[i] = zk::LoadLE16(kb + sizeof(FILE_NAME_VALUE) + 2 * i);
      if (int c = NtfsCompareNames(na, sa, nb, sb)) return c;
      for (std::uint32_t i = 0; i < std::min(na, nb); ++i)
        if (sa[i] != sb[i]) return sa[i] < sb[i] ? -1 : 1;
      return na == nb ? 0 : (na < nb ? -1 : 1);
    }
    case COLLATION_ULONG: {
      const std::uint32_t x = aKey >= 4 ? zk::LoadLE32(ka) : 0, y = bKey >= 4 ? zk::LoadLE32(kb) : 0;
      return x == y ? 0 : (x < y ? -1 : 1);
    }
    default: {  // COLLATION_SECURITY_HASH
      for (std::uint32_t at : {0u, 4u}) {
        const std::uint32_t x = aKey >= at + 4 ? zk::LoadLE32(ka + at) : 0;
        const std::uint32_t y = bKey >= at + 4 ? zk::LoadLE32(kb + at) : 0;
        if (x != y) return x < y ? -1 : 1;
      }
      return 0;
    }
  }
}

// The work of one insertion on an open index.
struct NTFS_INDEX::TREE_EDIT {
  NTFS_INDEX& index;
  std::uint32_t bytesPerCluster = 0;
  // The pool buffer of the extension record that holds $INDEX_ROOT when the file's list keeps it
  // out of the base record; -1 when the root is in the base record.
  std::int32_t rootRecord = -1;
  // Blocks freed while the bitmap is written apart from the root (a non-resident bitmap, or a root
  // in an extension record) are cleared only after the write that stops naming them.
  bool bitmapApart = false;
  bool recordWritten = false;  // the record reached the disk: the edit is done

  // Key length of the entry must fit the given bytes.
  static bool ValidEntry(const std::uint8_t* entry, std::uint32_t length, std::uint32_t collation) {
    if (length < sizeof(INDEX_ENTRY) + 4 || length % 8 || length > 0xFFF0) return false;
    const std::uint32_t key = zk::LoadLE16(entry + 10);
    if (key == 0 || sizeof(INDEX_ENTRY) + key > length) return false;
    if (collation == COLLATION_FILE_NAME) {
      if (key < sizeof(FILE_NAME_VALUE)) return false;
      const std::uint32_t n = entry[sizeof(INDEX_ENTRY) + 64];
      if (n == 0 || sizeof(FILE_NAME_VALUE) + 2 * n > key) return false;
    }
    return true;
  }

  ZKRESULT ReadRoot(MEMORY_NODE* node) {
    std::uint32_t length = 0;
    const std::uint8_t* value = index.root_->GetResidentValue(&length);
    if (!value || length < sizeof(INDEX_ROOT_VALUE) + sizeof(INDEX_HEADER)) return ERR_NTFS_INDEX_NODE;
    const auto* h = reinterpret_cast<const INDEX_HEADER*>(value + sizeof(INDEX_ROOT_VALUE));
    const std::uint64_t first = sizeof(INDEX_ROOT_VALUE) + std::uint64_t{h->entriesOffset.Get()};
    const std::uint64_t end = std::min<std::uint64_t>(sizeof(INDEX_ROOT_VALUE) + h->indexLength.Get(), length);
    if (first > end) return ERR_NTFS_INDEX_NODE;
    return ParseEntries(value + first, value + end, node);
  }

  ZKRESULT ReadBlock(std::uint64_t vcn, MEMORY_NODE* node) {
    if (!index.allocation_) return ERR_NTFS_NO_INDEX_ALLOCATION;
    node->vcn = vcn;
    node->block.assign(index.blockSize_, 0);
    if (ZKRESULT r = index.allocation_->ReadIndexBlock(index.BlockOffset(vcn), index.blockSize_, node->block.data()))
      return r;
    if (zk::LoadLE64(node->block.data() + 16) != vcn) return ERR_NTFS_INDEX_NODE;
    const auto* h = reinterpret_cast<const INDEX_HEADER*>(node->block.data() + sizeof(INDEX_BLOCK_HEADER));
    const std::uint64_t first = sizeof(INDEX_BLOCK_HEADER) + std::uint64_t{h->entriesOffset.Get()};
    const std::uint64_t end =
        std::min<std::uint64_t>(sizeof(INDEX_BLOCK_HEADER) + h->indexLength.Get(), index.blockSize_);
    if (first > end) return ERR_NTFS_INDEX_NODE;
    return ParseEntries(node->block.data() + first, node->block.data() + end, node);
  }

  std::uint32_t BlockEntriesOffset(const MEMORY_NODE& node) const {
    return zk::LoadLE32(node.block.data() + sizeof(INDEX_BLOCK_HEADER));
  }
  std::uint32_t BlockCapacity(const MEMORY_NODE& node) const {
    return index.blockSize_ - sizeof(INDEX_BLOCK_HEADER) - BlockEntriesOffset(node);
  }

  // A fresh block image: header, update sequence array, an INDEX_HEADER without entries.
  void NewBlockImage(std::uint64_t vcn, MEMORY_NODE* node) const {
    node->vcn = vcn;
    node->block.assign(index.blockSize_, 0);
    std::uint8_t* b = node->block.data();
    std::memcpy(b, "INDX", 4);
    const std::uint16_t usaOffset = 40;
    const std::uint16_t usaCount = static_cast<std::uint16_t>(index.blockSize_ / kSectorSize + 1);
    zk::StoreLE16(b + 4, usaOffset);
    zk::StoreLE16(b + 6, usaCount);
    zk::StoreLE64(b + 16, vcn);
    zk::StoreLE16(b + usaOffset, 1);
    const std::uint32_t entries = AlignUp8(usaOffset + 2u * usaCount) - sizeof(INDEX_BLOCK_HEADER);
    zk::StoreLE32(b + sizeof(INDEX_BLOCK_HEADER), entries);
    zk::StoreLE32(b + sizeof(INDEX_BLOCK_HEADER) + 8, index.blockSize_ - sizeof(INDEX_BLOCK_HEADER));
  }

  ZKRESULT WriteBlock(MEMORY_NODE& node) {
    std::uint8_t* b = node.block.data();
    const std::uint32_t entriesOffset = BlockEntriesOffset(node);
    const std::uint32_t bytes = node.Bytes();
    if (bytes > BlockCapacity(node)) return ERR_NTFS_INDEX_NODE;
    std::uint8_t* first = b + sizeof(INDEX_BLOCK_HEADER) + entriesOffset;
    std::memset(first, 0, b + index.blockSize_ - first);
    SerializeEntries(node, first);
    auto* h = reinterpret_cast<INDEX_HEADER*>(b + sizeof(INDEX_BLOCK_HEADER));
    h->indexLength = entriesOffset + bytes;
    h->allocatedSize = index.blockSize_ - sizeof(INDEX_BLOCK_HEADER);
    h->flags = node.IsLeaf() ? 0 : kLargeIndex;
    return index.allocation_->WriteIndexBlock(index.BlockOffset(node.vcn), index.blockSize_, b);
  }

  // The $BITMAP of the index as bytes, resident or not.
  ZKRESULT ReadBitmap(std::vector<std::uint8_t>* bits) {
    bits->clear();
    NTFS_ATTRIBUTE* bitmap = nullptr;
    ZKRESULT r = index.OpenBitmap(&bitmap);
    if (r == ERR_NTFS_NO_ATTRIBUTE) return ZK_OK;
    if (r) return r;
    if (!bitmap->IsNonResident()) {
      std::uint32_t length = 0;
      const std::uint8_t* value = bitmap->GetResidentValue(&length);
      if (value) bits->assign(value, value + length);
    } else {
      // A bit a block: more bytes than the blocks $INDEX_ALLOCATION can hold (with the 8-byte
      // rounding) is damage, not a size to read.
      const std::uint64_t size = bitmap->GetValueSize();
      const std::uint64_t blocks = index.allocation_ ? index.allocation_->GetAllocatedSize() / index.blockSize_ : 0;
      if (size > AlignUp8(static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks / 8 + 1, 1u << 24))) + 8)
        r = ERR_NTFS_INDEX_NODE;
      else {
        bits->resize(size);
        r = size ? bitmap->Read(0, bits->data(), static_cast<std::uint32_t>(size)) : ZK_OK;
      }
    }
    index.file_->CloseAttribute(bitmap);
    return r;
  }

  // Puts the bitmap's new bytes in place. A resident $BITMAP is rewritten in the record; one held
  // in clusters is written there at once (growing by a cluster when its bytes outgrow them, its
  // sizes changed in the record), so a bit that marks a block reaches the disk before anything
  // names the block, and a bit is cleared only after nothing does (callers see to it).
  ZKRESULT StoreBitmap(const std::vector<std::uint8_t>& bits) {
    NTFS_ATTRIBUTE* bitmap = nullptr;
    ZKRESULT r = index.OpenBitmap(&bitmap);
    if (r == ERR_NTFS_NO_ATTRIBUTE || (r == ZK_OK && !bitmap->IsNonResident())) {
      if (bitmap) index.file_->CloseAttribute(bitmap);
      return ReplaceResident(ATTR_BITMAP, bits);
    }
    if (r) return r;
    const std::uint64_t size = bits.size();
    const std::uint64_t allocated = bitmap->GetAllocatedSize();
    if (size > allocated)
      r = bitmap->AddClusts(static_cast<std::uint32_t>((size - allocated + bytesPerCluster - 1) / bytesPerCluster));
    if (r == ZK_OK && size != bitmap->GetValueSize())
      r = bitmap->SetSizes(size, ~std::uint64_t{0}, std::min(size, bitmap->GetInitializedSize()), false);
    if (r == ZK_OK) r = bitmap->Write(0, bits.data(), static_cast<std::uint32_t>(size));
    index.file_->CloseAttribute(bitmap);
    return r;
  }

  // Puts a resident attribute of the index's name in place of the one there (if any).
  ZKRESULT ReplaceResident(std::uint32_t type, const std::vector<std::uint8_t>& value) {
    NTFS_FRS* file = index.file_;
    std::uint8_t* record = file->BaseRecord();
    const std::uint32_t frsSize = file->Volume()->GetFrsSize();
    const std::int32_t nameLength = static_cast<std::int32_t>(index.name_.size() - 1);
    const std::uint8_t* old = nullptr;
    ZKRESULT r = FindAttribute(record, frsSize, type, nameLength, index.name_.data(), -1, true, &old);
    if (r != ZK_OK && r != ERR_NTFS_NO_ATTRIBUTE) return r;
    // An attribute that the file's list puts in an extension record (a root or bitmap moved out of
    // a full record) is rewritten there, never beside it in the base record (a second one would
    // name the index twice). A bitmap that outgrows that record moves to a record of its own.
    std::uint32_t listLength = 0;
    const std::uint8_t* list = file->AttributeList(&listLength);
    const ATTRIBUTE_LIST_ENTRY* elsewhere = nullptr;
    const auto size = static_cast<std::uint32_t>(value.size());
    if (!old && list && FindListEntry(list, listLength, type, nameLength, index.name_.data(), -1, 0, &elsewhere) == ZK_OK) {
      if (type == ATTR_INDEX_ROOT && rootRecord >= 0) return RewriteRootElsewhere(value);
      if (type == ATTR_INDEX_ROOT && index.root_) index.file_->CloseAttribute(index.root_);
      r = file->RewriteResident(type, nameLength, index.name_.data(), value.data(), size, false);
      if (r == ERR_NTFS_ATTRIBUTE_DATA && type == ATTR_BITMAP)
        r = file->MoveResidentOut(type, nameLength, index.name_.data(), value.data(), size);
      if (r == ZK_OK) recordWritten = true;  // the extension record is down already
      return r;
    }
    const auto* h = RecordHeader(record);
    const std::uint32_t oldLength = old ? AttributeAt(old)->length.Get() : 0;
    const std::uint32_t newLength =
        AlignUp8(sizeof(RESIDENT_ATTRIBUTE) + 2u * nameLength) + AlignUp8(static_cast<std::uint32_t>(value.size()));
    if (h->bytesInUse - oldLength + newLength > h->bytesAllocated) {
      // A full base record: the bitmap, which grows with the index, goes to an extension record.
      if (type != ATTR_BITMAP) return ERR_NTFS_ATTRIBUTE_DATA;
      r = file->MoveResidentOut(type, nameLength, index.name_.data(), value.data(), size);
      if (r == ZK_OK) {
        recordWritten = true;  // the records are down with the new list
        bitmapApart = true;    // from now on its bits are written apart from the base record
      }
      return r;
    }
    const std::uint16_t oldId = old ? AttributeAt(old)->id.Get() : 0;
    if (old) {
      if (type == ATTR_INDEX_ROOT && index.root_) index.file_->CloseAttribute(index.root_);
      if ((r = file->RemoveAttribute(const_cast<std::uint8_t*>(old)))) return r;
    }
    std::uint8_t* added = nullptr;
    if ((r = file->AddResidentAttribute(type, nameLength, index.name_.data(), value.data(),
                                        static_cast<std::uint32_t>(value.size()), &added)))
      return r;
    // The new value takes the place of the old one, instance number and all: a directory rewritten
    // tens of thousands of times never runs its record's instance numbers round.
    if (old) {
      auto* header = reinterpret_cast<FILE_RECORD_HEADER*>(file->BaseRecord());
      reinterpret_cast<ATTRIBUTE_RECORD_HEADER*>(added)->id = oldId;
      header->nextAttributeId = static_cast<std::uint16_t>(header->nextAttributeId.Get() - 1);
    }
    return ZK_OK;
  }

  // The root kept in an extension record is rewritten there, in place: the attributes after it in
  // that record move by the change in length; its instance number, and so the list entry that
  // names it, stay as they are.
  ZKRESULT RewriteRootElsewhere(const std::vector<std::uint8_t>& value) {
    NTFS_FRS* file = index.file_;
    std::uint8_t* record = file->GetFrsBuf(rootRecord);
    if (!record) return ERR_NTFS_NOT_OPEN;
    const std::int32_t nameLength = static_cast<std::int32_t>(index.name_.size() - 1);
    const std::uint8_t* found = nullptr;
    if (FindAttribute(record, file->Volume()->GetFrsSize(), ATTR_INDEX_ROOT, nameLength, index.name_.data(), -1, true,
                      &found) != ZK_OK)
      return ERR_NTFS_INDEX_NODE;
    auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(record);
    auto* attribute = reinterpret_cast<RESIDENT_ATTRIBUTE*>(const_cast<std::uint8_t*>(found));
    const std::uint32_t inUse = h->bytesInUse;
    const std::uint32_t oldLength = attribute->length.Get();
    const std::uint32_t valueOffset = attribute->valueOffset.Get();
    if (attribute->nonResident || valueOffset < sizeof(RESIDENT_ATTRIBUTE) + 2u * nameLength || valueOffset > oldLength ||
        found + oldLength > record + inUse)
      return ERR_NTFS_INDEX_NODE;
    const std::uint32_t newLength = AlignUp8(valueOffset + static_cast<std::uint32_t>(value.size()));
    if (inUse - oldLength + newLength > h->bytesAllocated) return ERR_NTFS_ATTRIBUTE_DATA;
    if (index.root_) file->CloseAttribute(index.root_);
    std::uint8_t* at = reinterpret_cast<std::uint8_t*>(attribute);
    std::uint8_t* after = at + oldLength;
    std::uint8_t* end = record + inUse;
    const std::ptrdiff_t delta = static_cast<std::ptrdiff_t>(newLength) - static_cast<std::ptrdiff_t>(oldLength);
    std::memmove(after + delta, after, static_cast<std::size_t>(end - after));
    if (delta < 0) std::memset(end + delta, 0, static_cast<std::size_t>(-delta));
    file->RecordBytesMoved(after, end, delta, nullptr);
    attribute->length = newLength;
    attribute->valueLength = static_cast<std::uint32_t>(value.size());
    std::memcpy(at + valueOffset, value.data(), value.size());
    std::memset(at + valueOffset + value.size(), 0, newLength - valueOffset - value.size());
    h->bytesInUse = static_cast<std::uint32_t>(inUse + delta);
    file->SetFrsBufDirty(rootRecord, 1);
    file->MarkChanged();
    return ZK_OK;
  }

  // The node's entries as stored, to tell whether an edit changed them.
  static std::vector<std::uint8_t> Image(const MEMORY_NODE& node) {
    std::vector<std::uint8_t> bytes(node.Bytes());
    SerializeEntries(node, bytes.data());
    return bytes;
  }

  // Room for the root's entries in the base record, as it stands, with room left over for the
  // index's run list and bitmap to grow.
  static constexpr std::uint32_t kRecordReserve = 128;
  // A root in an extension record has that record to itself and its neighbours there: it may
  // fill it (the run list and bitmap stay in the base record).
  bool RootFits(const MEMORY_NODE& root) {
    std::uint32_t length = 0;
    index.root_->GetResidentValue(&length);
    const bool elsewhere = rootRecord >= 0;
    const auto* h = RecordHeader(elsewhere ? index.file_->GetFrsBuf(rootRecord) : index.file_->BaseRecord());
    const std::uint32_t want = sizeof(INDEX_ROOT_VALUE) + sizeof(INDEX_HEADER) + root.Bytes();
    return h->bytesInUse + AlignUp8(want) + (elsewhere ? 0 : kRecordReserve) <= h->bytesAllocated + AlignUp8(length);
  }

  ZKRESULT WriteRoot(const MEMORY_NODE& root) {
    std::uint32_t length = 0;
    const std::uint8_t* old = index.root_->GetResidentValue(&length);
    std::vector<std::uint8_t> value(sizeof(INDEX_ROOT_VALUE) + sizeof(INDEX_HEADER) + root.Bytes(), 0);
    std::memcpy(value.data(), old, sizeof(INDEX_ROOT_VALUE));
    auto* h = reinterpret_cast<INDEX_HEADER*>(value.data() + sizeof(INDEX_ROOT_VALUE));
    h->entriesOffset = sizeof(INDEX_HEADER);
    h->indexLength = sizeof(INDEX_HEADER) + root.Bytes();
    h->allocatedSize = sizeof(INDEX_HEADER) + root.Bytes();
    h->flags = root.IsLeaf() ? 0 : kLargeIndex;
    SerializeEntries(root, value.data() + sizeof(INDEX_ROOT_VALUE) + sizeof(INDEX_HEADER));
    if (ZKRESULT r = ReplaceResident(ATTR_INDEX_ROOT, value)) return r;
    const std::int32_t nameLength = static_cast<std::int32_t>(index.name_.size() - 1);
    return index.file_->OpenAttribute(ATTR_MODE_RESIDENT, ATTR_INDEX_ROOT, nameLength, index.name_.data(), -1,
                                      &index.root_);
  }

  // A free block of the index: the first clear bit of $BITMAP, else a block added at the end of
  // $INDEX_ALLOCATION (both made with the first block). The bitmap grows by 8 bytes at a time.
  ZKRESULT AllocateBlock(std::uint64_t* vcn) {
    NTFS_FRS* file = index.file_;
    const std::int32_t nameLength = static_cast<std::int32_t>(index.name_.size() - 1);
    if (!index.allocation_) {
      if (ZKRESULT r = file->AddNonResidentAttribute(ATTR_INDEX_ALLOCATION, nameLength, index.name_.data())) return r;
      if (ZKRESULT r = file->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_INDEX_ALLOCATION, nameLength,
                                           index.name_.data(), -1, &index.allocation_))
        return r;
    }
    std::vector<std::uint8_t> bits;
    if (ZKRESULT r = ReadBitmap(&bits)) return r;
    const std::uint64_t blocks = index.allocation_->GetValueSize() / index.blockSize_;
    std::uint64_t k = 0;
    while (k < blocks && k / 8 < bits.size() && (bits[k / 8] >> (k % 8) & 1)) ++k;
    if (k >= blocks) {
      k = blocks;
      const std::uint64_t size = (blocks + 1) * index.blockSize_;
      // Blocks smaller than a cluster share it: a cluster is added only when the last one is full.
      if (size > index.allocation_->GetAllocatedSize()) {
        const std::uint32_t clusters = std::max(1u, index.blockSize_ / bytesPerCluster);
        if (ZKRESULT r = index.allocation_->AddClusts(clusters)) return r;
      }
      if (ZKRESULT r = index.allocation_->SetSizes(size, ~std::uint64_t{0}, size, false)) return r;
    }
    if (k / 8 >= bits.size() || bits.empty()) bits.resize(std::max<std::size_t>(8, AlignUp8(static_cast<std::uint32_t>(k / 8 + 1))), 0);
    bits[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
    if (ZKRESULT r = StoreBitmap(bits)) return r;
    *vcn = k * index.blockSize_ / index.VcnUnit();
    return ZK_OK;
  }


  // Splits the entries of a node that overflows a block: those before the middle entry go to one
  // new block, those after it to another, both written. The middle entry comes back naming the
  // lower block; *upperVcn names the upper one.
  ZKRESULT SplitBlock(std::vector<MEMORY_ENTRY>& entries, MEMORY_ENTRY* middle, std::uint64_t* upperVcn) {
    MEMORY_NODE node;
    node.entries = std::move(entries);
    // Each half keeps at least one key, however unequal the keys' lengths: an empty block would
    // be a leaf without keys or a node with one sub-node.
    if (node.entries.size() < 4) return ERR_NTFS_INDEX_NODE;
    const std::uint32_t total = node.Bytes();
    const bool leaf = node.IsLeaf();
    std::size_t m = 0;
    std::uint32_t sum = 0;
    while (m + 3 < node.entries.size() && sum + node.entries[m].bytes.size() + (leaf ? 0 : 8) <= total / 2)
      sum += static_cast<std::uint32_t>(node.entries[m++].bytes.size()) + (leaf ? 0 : 8);
    m = std::max<std::size_t>(m, 1);
    std::uint64_t lowerVcn = 0;
    if (ZKRESULT r = AllocateBlock(&lowerVcn)) return r;
    if (ZKRESULT r = AllocateBlock(upperVcn)) return r;
    MEMORY_NODE lower, upper;
    NewBlockImage(lowerVcn, &lower);
    NewBlockImage(*upperVcn, &upper);
    lower.entries.assign(std::make_move_iterator(node.entries.begin()),
                         std::make_move_iterator(node.entries.begin() + static_cast<std::ptrdiff_t>(m)));
    *middle = std::move(node.entries[m]);
    lower.entries.push_back(EndEntry(middle->child));
    upper.entries.assign(std::make_move_iterator(node.entries.begin() + static_cast<std::ptrdiff_t>(m) + 1),
                         std::make_move_iterator(node.entries.end()));
    if (ZKRESULT r = WriteBlock(lower)) return r;
    if (ZKRESULT r = WriteBlock(upper)) return r;
    middle->child = lowerVcn;
    return ZK_OK;
  }

  // A root that outgrows its record moves into a block of its own; an end entry pointing at it
  // stays in the record. The record shrinks first, so that it has room for $INDEX_ALLOCATION and
  // $BITMAP; it reaches the disk only after the block.
  ZKRESULT MoveRootIfFull(MEMORY_NODE& root) {
    if (RootFits(root)) return ZK_OK;
    MEMORY_NODE moved;
    moved.entries = std::move(root.entries);
    root.entries.assign(1, EndEntry(0));
    if (ZKRESULT r = WriteRoot(root)) return r;
    std::uint64_t vcn = 0;
    ZKRESULT r = AllocateBlock(&vcn);
    if (r == ZK_OK) {
      NewBlockImage(vcn, &moved);
      r = moved.Bytes() > BlockCapacity(moved) ? ERR_NTFS_INDEX_NODE : WriteBlock(moved);
    }
    if (r != ZK_OK) {
      // The record keeps its old root in memory, whatever it has written.
      root.entries = std::move(moved.entries);
      WriteRoot(root);
      return r;
    }
    root.entries.assign(1, EndEntry(vcn));
    return ZK_OK;
  }

  std::vector<std::uint64_t> freed{};  // blocks freed by this edit, emptied once nothing names them

  ZKRESULT FreeBlock(std::uint64_t vcn) {
    freed.push_back(vcn);
    std::vector<std::uint8_t> bits;
    if (ZKRESULT r = ReadBitmap(&bits)) return r;
    const std::uint64_t k = index.BlockOffset(vcn) / index.blockSize_;
    if (k / 8 >= bits.size()) return ERR_NTFS_INDEX_NODE;
    bits[k / 8] &= static_cast<std::uint8_t>(~(1u << (k % 8)));
    return StoreBitmap(bits);
  }

  // The node at path[level] (a block) has no entry left but its end entry: it merges with a
  // neighbour through the parent's entry between them. The merged node splits again around its
  // middle when it does not fit one block. Then the parent is looked at in turn.
  ZKRESULT MendEmpty(std::vector<MEMORY_NODE>& path, std::vector<std::size_t>& at, std::size_t level) {
    MEMORY_NODE& parent = path[level - 1];
    const std::size_t j = at[level - 1];  // parent entry whose sub-node is the empty one
    const bool hasRight = j + 1 < parent.entries.size();
    // The separator sits between left and right: left is entry s's sub-node, right entry s+1's.
    const std::size_t s = hasRight ? j : j - 1;
    if (!hasRight && j == 0) {
      // The parent names this node alone (its last key went up or merged away): the node gives way
      // to its only sub-node, or, an empty leaf, leaves the parent an empty leaf, looked at in turn.
      MEMORY_NODE& empty = path[level];
      if (empty.IsLeaf()) parent.entries.assign(1, EndEntry(kNoChild));
      else parent.entries[0].child = empty.entries[0].child;
      released.push_back(empty.vcn);
      return ZK_OK;
    }
    MEMORY_NODE other;
    const std::uint64_t otherVcn = parent.entries[hasRight ? j + 1 : j - 1].child;
    if (ZKRESULT r = ReadBlock(otherVcn, &other)) return r;
    MEMORY_NODE& empty = path[level];
    MEMORY_NODE& left = hasRight ? empty : other;
    MEMORY_NODE& right = hasRight ? other : empty;
    // merged = left's entries, the separator over left's last sub-node, right's entries.
    std::vector<MEMORY_ENTRY> merged(std::make_move_iterator(left.entries.begin()),
                                     std::make_move_iterator(left.entries.end() - 1));
    MEMORY_ENTRY separator = std::move(parent.entries[s]);
    separator.child = left.entries.back().child;
    merged.push_back(std::move(separator));
    for (MEMORY_ENTRY& e : right.entries) merged.push_back(std::move(e));
    right.entries = std::move(merged);
    // The result goes to new blocks; both old ones stay as they were until the parent's write names
    // the new ones, and are freed after it.
    MEMORY_NODE fresh;
    NewBlockImage(0, &fresh);
    if (right.Bytes() <= BlockCapacity(fresh)) {
      // One block holds both.
      std::uint64_t vcn = 0;
      if (ZKRESULT r = AllocateBlock(&vcn)) return r;
      newBlocks = true;
      MEMORY_NODE both;
      NewBlockImage(vcn, &both);
      both.entries = std::move(right.entries);
      if (ZKRESULT r = WriteBlock(both)) return r;
      parent.entries.erase(parent.entries.begin() + static_cast<std::ptrdiff_t>(s));
      parent.entries[s].child = vcn;
    } else {
      // Shared out again: the lower half to one block, the middle entry up as separator, the rest
      // to another.
      MEMORY_ENTRY middle;
      std::uint64_t upperVcn = 0;
      if (ZKRESULT r = SplitBlock(right.entries, &middle, &upperVcn)) return r;
      newBlocks = true;
      parent.entries[s] = std::move(middle);
      parent.entries[s + 1].child = upperVcn;
    }
    released.push_back(left.vcn);
    released.push_back(right.vcn);
    return ZK_OK;
  }

  bool newBlocks = false;                 // blocks taken that the record does not mark on disk yet
  std::vector<std::uint64_t> released{};  // blocks replaced, freed once nothing names them

  // `leafOnly`: the key is looked for in a leaf only; an equal key met above it leads down into its
  // sub-node (the second step of a deletion whose predecessor went up through splits).
  ZKRESULT Delete(const std::uint8_t* entryBytes, std::uint32_t length, bool leafOnly = false) {
    std::vector<std::uint8_t> key(entryBytes, entryBytes + length);
    std::vector<MEMORY_NODE> path(1);
    std::vector<std::size_t> at;
    if (ZKRESULT r = ReadRoot(&path[0])) return r;
    const std::vector<std::uint8_t> rootBefore = Image(path[0]);
    std::size_t foundLevel = ~std::size_t{0};
    for (;;) {
      MEMORY_NODE& node = path.back();
      std::size_t i = 0;
      int c = 1;
      for (; i + 1 < node.entries.size(); ++i) {
        c = CompareKeys(index.collation_, key, node.entries[i].bytes);
        if (c <= 0) break;
      }
      at.push_back(i);
      if (c == 0 && i + 1 < node.entries.size() && (!leafOnly || node.IsLeaf())) {
        foundLevel = path.size() - 1;
        break;
      }
      if (node.IsLeaf()) return ERR_NTFS_NAME_NOT_FOUND;
      if (path.size() > kMaxDepth) return ERR_NTFS_INDEX_NODE;
      MEMORY_NODE child;
      if (ZKRESULT r = ReadBlock(node.entries[i].child, &child)) return r;
      path.push_back(std::move(child));
    }
    MEMORY_NODE& holder = path[foundLevel];
    if (holder.IsLeaf()) {
      holder.entries.erase(holder.entries.begin() + static_cast<std::ptrdiff_t>(at[foundLevel]));
    } else {
      // The predecessor: the last entry of the rightmost leaf below the found entry's sub-node.
      std::uint64_t vcn = holder.entries[at[foundLevel]].child;
      for (;;) {
        MEMORY_NODE child;
        if (ZKRESULT r = ReadBlock(vcn, &child)) return r;
        if (path.size() > kMaxDepth) return ERR_NTFS_INDEX_NODE;
        at.push_back(child.entries.size() - 1);
        path.push_back(std::move(child));
        if (path.back().IsLeaf()) break;
        vcn = path.back().entries.back().child;
      }
      MEMORY_NODE& leaf = path.back();
      if (leaf.entries.size() < 2) return ERR_NTFS_INDEX_NODE;  // an empty leaf has no predecessor
      {
        // A predecessor longer than the key whose place it takes may not fit that node: it goes in
        // there through the insertion's splits first, written whole, and only then does its leaf
        // give it up, as a deletion of its own. A cut in between leaves it twice, never nowhere.
        MEMORY_NODE& holding = path[foundLevel];
        MEMORY_ENTRY copy = leaf.entries[leaf.entries.size() - 2];
        copy.child = holding.entries[at[foundLevel]].child;
        MEMORY_ENTRY removed = std::move(holding.entries[at[foundLevel]]);
        holding.entries[at[foundLevel]] = copy;
        const bool fits = foundLevel == 0 ? RootFits(holding) : holding.Bytes() <= BlockCapacity(holding);
        if (!fits) {
          std::vector<std::uint8_t> moved = copy.bytes;
          zk::StoreLE16(moved.data() + 8, static_cast<std::uint16_t>(moved.size()));
          zk::StoreLE16(moved.data() + 12, 0);
          if (ZKRESULT r = Grow(path, at, foundLevel, nullptr)) return r;
          // The blocks the splits replaced were blanked already; the next step may take them again.
          freed.clear();
          return Delete(moved.data(), static_cast<std::uint32_t>(moved.size()), true);
        }
        holding.entries[at[foundLevel]] = std::move(removed);
      }
      MEMORY_ENTRY predecessor = std::move(leaf.entries[leaf.entries.size() - 2]);
      leaf.entries.erase(leaf.entries.end() - 2);
      at.back() = leaf.entries.size() - 1;
      predecessor.child = path[foundLevel].entries[at[foundLevel]].child;
      path[foundLevel].entries[at[foundLevel]] = std::move(predecessor);
      // The predecessor reaches its new place before the leaf gives it up: a cut in between leaves
      // the name twice, never nowhere.
      MEMORY_NODE& holding = path[foundLevel];
      if (foundLevel == 0) {
        if (RootFits(holding)) {
          if (ZKRESULT r = WriteRoot(holding)) return r;
          if (ZKRESULT r = index.file_->Write()) return r;
          recordWritten = true;
        }
      } else if (holding.Bytes() <= BlockCapacity(holding)) {
        if (ZKRESULT r = WriteBlock(holding)) return r;
      }
    }
    // Upwards from the deepest node: an empty block merges; every changed block is written
    // before its parent.
    for (std::size_t level = path.size(); level-- > 1;) {
      MEMORY_NODE& node = path[level];
      if (node.entries.size() > 1 && node.Bytes() > BlockCapacity(node)) {
        // A separator from below, longer than the one it replaced, overflowed the node: it splits
        // as on insertion, the middle entry going up.
        MEMORY_ENTRY middle;
        std::uint64_t upperVcn = 0;
        if (ZKRESULT r = SplitBlock(node.entries, &middle, &upperVcn)) return r;
        newBlocks = true;
        released.push_back(node.vcn);
        MEMORY_NODE& parent = path[level - 1];
        parent.entries[at[level - 1]].child = upperVcn;
        parent.entries.insert(parent.entries.begin() + static_cast<std::ptrdiff_t>(at[level - 1]), std::move(middle));
        continue;
      }
      if (node.entries.size() > 1) {
        // New blocks below are marked in use on disk before the block that names them is written.
        const bool names = newBlocks;
        if (newBlocks) {
          if (ZKRESULT r = index.file_->Write()) return r;
          newBlocks = false;
        }
        if (ZKRESULT r = WriteBlock(node)) return r;
        if (names) recordWritten = true;  // the tree on disk names the new blocks now
        continue;
      }
      if (ZKRESULT r = MendEmpty(path, at, level)) return r;
    }
    // A root that took a key from below may outgrow its record: it moves into a block, taken before
    // the replaced blocks are given back (they are blanked at the end).
    MEMORY_NODE& root = path[0];
    if (ZKRESULT r = MoveRootIfFull(root)) return r;
    std::vector<std::uint64_t> later;  // cleared in the bitmap after the record's write
    for (std::uint64_t vcn : released) {
      if (bitmapApart) later.push_back(vcn);
      else if (ZKRESULT r = FreeBlock(vcn)) return r;
    }
    // A root left with one block and no entries takes that block's entries back when they fit.
    if (root.entries.size() == 1 && !root.IsLeaf()) {
      MEMORY_NODE only;
      if (ZKRESULT r = ReadBlock(root.entries[0].child, &only)) return r;
      MEMORY_NODE candidate;
      candidate.entries = only.entries;
      if (RootFits(candidate)) {
        root.entries = std::move(candidate.entries);
        if (bitmapApart) later.push_back(only.vcn);
        else if (ZKRESULT r = FreeBlock(only.vcn)) return r;
      }
    }
    if (Image(root) != rootBefore)
      if (ZKRESULT r = WriteRoot(root)) return r;
    if (ZKRESULT r = index.file_->Write()) return r;
    recordWritten = true;
    if (!later.empty()) {
      // The deletion is done; a failure here only leaves blocks marked in use that nothing names.
      ZKRESULT r = ZK_OK;
      for (std::uint64_t vcn : later)
        if (r == ZK_OK) r = FreeBlock(vcn);
      if (r == ZK_OK) r = index.file_->Write();
      if (r) {
        DbgPrint("NTFS_INDEX: [Warning] index blocks a deletion let go of stay in use. zkRet == %lu\n", r);
        freed.clear();
      }
    }
    // Freed blocks keep no stale entries for tools that read unused blocks.
    // The deletion is done once the record is written; a blank that fails only leaves stale bytes
    // in a block nothing names.
    for (std::uint64_t vcn : freed) {
      MEMORY_NODE blank;
      NewBlockImage(vcn, &blank);
      blank.entries.push_back(EndEntry(kNoChild));
      if (ZKRESULT r = WriteBlock(blank)) DbgPrint("NTFS_INDEX: [Warning] a freed index block was not blanked. zkRet == %lu\n", r);
    }
    return ZK_OK;
  }

  ZKRESULT Insert(const std::uint8_t* entryBytes, std::uint32_t length) {
    MEMORY_ENTRY entry;
    entry.bytes.assign(entryBytes, entryBytes + length);
    zk::StoreLE16(entry.bytes.data() + 8, static_cast<std::uint16_t>(length));
    zk::StoreLE16(entry.bytes.data() + 12, 0);

    // The path from the root: each node and the position of the entry whose sub-node comes next.
    std::vector<MEMORY_NODE> path(1);
    std::vector<std::size_t> at;
    if (ZKRESULT r = ReadRoot(&path[0])) return r;
    for (;;) {
      MEMORY_NODE& node = path.back();
      std::size_t i = 0;
      for (; i + 1 < node.entries.size(); ++i) {
        const int c = CompareKeys(index.collation_, entry.bytes, node.entries[i].bytes);
        if (c == 0) return ERR_FILE_EXISTS;
        if (c < 0) break;
      }
      at.push_back(i);
      if (node.IsLeaf()) break;
      if (path.size() > kMaxDepth) return ERR_NTFS_INDEX_NODE;
      MEMORY_NODE child;
      if (ZKRESULT r = ReadBlock(node.entries[i].child, &child)) return r;
      path.push_back(std::move(child));
    }
    return Grow(path, at, path.size() - 1, &entry);
  }

  // Puts `pending` (when given) into path[top] at its place, then goes upwards while nodes
  // overflow; without `pending` path[top] was changed already.
  ZKRESULT Grow(std::vector<MEMORY_NODE>& path, const std::vector<std::size_t>& at, std::size_t top,
                MEMORY_ENTRY* first) {
    // Into the leaf, then upwards while nodes overflow. A node that splits is copied: both halves go
    // to new blocks, and the node stays as it was until the one write that names the halves (its
    // parent block, or the record for the root) replaces it; so a failure or a cut before that
    // write leaves the old tree whole. The record marks the new blocks in use before that write,
    // and gives the replaced blocks back after it.
    MEMORY_ENTRY pending;
    bool havePending = first != nullptr;
    if (first) pending = std::move(*first);
    std::vector<std::uint64_t> replaced;
    for (std::size_t level = top + 1; level-- > 0;) {
      MEMORY_NODE& node = path[level];
      if (havePending)
        node.entries.insert(node.entries.begin() + static_cast<std::ptrdiff_t>(at[level]), std::move(pending));
      havePending = true;
      if (level == 0) break;
      if (node.Bytes() <= BlockCapacity(node)) {
        if (replaced.empty()) return WriteBlock(node);
        if (ZKRESULT r = index.file_->Write()) return r;
        if (ZKRESULT r = WriteBlock(node)) return r;
        recordWritten = true;
        ReleaseReplaced(replaced);
        return ZK_OK;
      }
      std::uint64_t upperVcn = 0;
      if (ZKRESULT r = SplitBlock(node.entries, &pending, &upperVcn)) return r;
      replaced.push_back(node.vcn);
      // In the parent the entry that named the node names the upper half; the middle entry, put
      // before it, the lower half.
      path[level - 1].entries[at[level - 1]].child = upperVcn;
    }
    MEMORY_NODE& root = path[0];
    if (ZKRESULT r = MoveRootIfFull(root)) return r;
    if (ZKRESULT r = WriteRoot(root)) return r;
    if (ZKRESULT r = index.file_->Write()) return r;
    recordWritten = true;
    ReleaseReplaced(replaced);
    return ZK_OK;
  }

  // Blocks that split nodes were copied out of, once nothing names them: clear in the bitmap and
  // emptied. The insertion is done by then; a failure here only leaves a block marked in use.
  void ReleaseReplaced(const std::vector<std::uint64_t>& replaced) {
    if (replaced.empty()) return;
    ZKRESULT r = ZK_OK;
    for (std::uint64_t vcn : replaced)
      if (r == ZK_OK) r = FreeBlock(vcn);
    if (r == ZK_OK) r = index.file_->Write();
    for (std::uint64_t vcn : replaced) {
      if (r != ZK_OK) break;
      MEMORY_NODE blank;
      NewBlockImage(vcn, &blank);
      blank.entries.push_back(EndEntry(kNoChild));
      r = WriteBlock(blank);
    }
    if (r) DbgPrint("NTFS_INDEX: [Warning] index blocks replaced by a split stay in use. zkRet == %lu\n", r);
  }
};

ZKRESULT NTFS_INDEX::EditOrUndo(bool insert, const std::uint8_t* entry, std::uint32_t length) {
  const std::uint32_t bpc = GetClusterSize();
  NTFS_FILESYSTEM* volume = GetFileSystem();
  // What the record and the index's clusters were, for a failure before the record is written.
  // Runs grown in memory are put into the record first, so that the copy holds them.
  // A file with an attribute list is put back the same way while the list stays as it was (no
  // attribute moved between its records).
  auto listNow = [this] {
    std::uint32_t length = 0;
    const std::uint8_t* list = file_->AttributeList(&length);
    return list ? std::vector<std::uint8_t>(list, list + length) : std::vector<std::uint8_t>{};
  };
  const std::vector<std::uint8_t> listBefore = listNow();
  const bool undoable = (!allocation_ || allocation_->FlushRuns() == ZK_OK) && listNow() == listBefore;
  std::vector<std::uint8_t> saved;
  if (undoable) saved.assign(file_->BaseRecord(), file_->BaseRecord() + volume->GetFrsSize());
  std::uint64_t clusters = 0;
  if (allocation_) {
    std::uint32_t count = 0;
    const NTFS_RUN* runs = allocation_->Runs(&count);
    if (count) clusters = std::uint64_t{runs[count - 1].vcn} + runs[count - 1].length;
    clusters = std::max<std::uint64_t>(clusters, allocation_->GetAllocatedSize() / bpc);
  }
  TREE_EDIT edit{*this, bpc};
  // A root that the list keeps in an extension record: that record is held for the whole edit (its
  // changes live in the held buffer until the record is written) and copied for an undo.
  const std::int32_t nameLength = static_cast<std::int32_t>(name_.size() - 1);
  const std::uint8_t* rootInBase = nullptr;
  const ATTRIBUTE_LIST_ENTRY* rootEntry = nullptr;
  if (FindAttribute(file_->BaseRecord(), volume->GetFrsSize(), ATTR_INDEX_ROOT, nameLength, name_.data(), -1, true,
                    &rootInBase) == ERR_NTFS_NO_ATTRIBUTE &&
      !listBefore.empty() &&
      FindListEntry(listBefore.data(), static_cast<std::uint32_t>(listBefore.size()), ATTR_INDEX_ROOT, nameLength,
                    name_.data(), -1, 0, &rootEntry) == ZK_OK) {
    if (ZKRESULT r = file_->OpenExtensionRecord(rootEntry->segmentNumber.Get(), rootEntry->segmentSequence.Get(),
                                                &edit.rootRecord))
      return r;
  }
  std::vector<std::uint8_t> rootSaved;
  if (edit.rootRecord >= 0) {
    const std::uint8_t* held = file_->GetFrsBuf(edit.rootRecord);
    rootSaved.assign(held, held + volume->GetFrsSize());
  }
  // A bitmap in clusters: its bytes and clusters, for an undo.
  std::vector<std::uint8_t> bitsSaved;
  std::uint64_t bitmapClusters = 0;
  bool bitmapNonResident = false;
  {
    NTFS_ATTRIBUTE* bitmap = nullptr;
    if (OpenBitmap(&bitmap) == ZK_OK) {
      bitmapNonResident = bitmap->IsNonResident();
      if (bitmapNonResident) {
        bitmapClusters = bitmap->GetAllocatedSize() / bpc;
        edit.ReadBitmap(&bitsSaved);
      }
      file_->CloseAttribute(bitmap);
    }
  }
  // A bitmap that the list keeps in an extension record is written apart from the base record too.
  const std::uint8_t* bitmapInBase = nullptr;
  const ATTRIBUTE_LIST_ENTRY* bitmapEntry = nullptr;
  const bool bitmapElsewhere =
      FindAttribute(file_->BaseRecord(), volume->GetFrsSize(), ATTR_BITMAP, nameLength, name_.data(), -1, true,
                    &bitmapInBase) == ERR_NTFS_NO_ATTRIBUTE &&
      !listBefore.empty() &&
      FindListEntry(listBefore.data(), static_cast<std::uint32_t>(listBefore.size()), ATTR_BITMAP, nameLength,
                    name_.data(), -1, 0, &bitmapEntry) == ZK_OK;
  edit.bitmapApart = bitmapNonResident || edit.rootRecord >= 0 || bitmapElsewhere;
  const ZKRESULT r = insert ? edit.Insert(entry, length) : edit.Delete(entry, length);
  const auto letGo = [&] {
    if (edit.rootRecord >= 0) file_->CloseFrsBuf(edit.rootRecord);
  };
  if (r == ZK_OK || !undoable || edit.recordWritten || listNow() != listBefore) {
    letGo();
    return r;
  }
  // A failed edit leaves nothing in memory that a later write of the record would carry to the
  // disk: clusters it added to the index go back to the volume, the record is what it was.
  DropCachedBlock();
  if (allocation_) {
    const ZKRESULT t = allocation_->Truncate(static_cast<std::uint32_t>(clusters));
    if (t != ZK_OK && t != ERR_NTFS_NOT_FOUND) DbgPrint("NTFS_INDEX: [Warning] clusters of a failed edit stay used. zkRet == %lu\n", t);
    file_->CloseAttribute(allocation_);
  }
  if (bitmapNonResident) {
    NTFS_ATTRIBUTE* bitmap = nullptr;
    if (OpenBitmap(&bitmap) == ZK_OK) {
      const ZKRESULT t = bitmap->IsNonResident() ? bitmap->Truncate(static_cast<std::uint32_t>(bitmapClusters)) : ZK_OK;
      if (t != ZK_OK && t != ERR_NTFS_NOT_FOUND) DbgPrint("NTFS_INDEX: [Warning] clusters of a failed edit stay used. zkRet == %lu\n", t);
      file_->CloseAttribute(bitmap);
    }
  }
  if (root_) file_->CloseAttribute(root_);
  std::memcpy(file_->BaseRecord(), saved.data(), saved.size());
  if (edit.rootRecord >= 0) {
    std::memcpy(file_->GetFrsBuf(edit.rootRecord), rootSaved.data(), rootSaved.size());
    file_->SetFrsBufDirty(edit.rootRecord, 1);
  }
  // The record may have reached the disk with the edit's new blocks: it is written again as it was.
  file_->MarkChanged();
  if (file_->OpenAttribute(ATTR_MODE_RESIDENT, ATTR_INDEX_ROOT, nameLength, name_.data(), -1, &root_) != ZK_OK) {
    root_ = nullptr;
    flags_ &= ~kOpen;
  }
  if (file_->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_INDEX_ALLOCATION, nameLength, name_.data(), -1, &allocation_) !=
      ZK_OK)
    allocation_ = nullptr;
  // Bits the edit set on disk in a bitmap held in clusters are put back as they were.
  if (bitmapNonResident) {
    NTFS_ATTRIBUTE* bitmap = nullptr;
    if (OpenBitmap(&bitmap) == ZK_OK) {
      if (bitmap->IsNonResident() && bitmap->GetValueSize() == bitsSaved.size() && !bitsSaved.empty())
        if (ZKRESULT t = bitmap->Write(0, bitsSaved.data(), static_cast<std::uint32_t>(bitsSaved.size())))
          DbgPrint("NTFS_INDEX: [Warning] the index bitmap of a failed edit was not put back. zkRet == %lu\n", t);
      file_->CloseAttribute(bitmap);
    }
  }
  letGo();
  return r;
}

ZKRESULT NTFS_INDEX::OpenBitmap(NTFS_ATTRIBUTE** bitmap) const {
  return file_->OpenAttribute(ATTR_MODE_EITHER, ATTR_BITMAP, static_cast<std::int32_t>(name_.size() - 1), name_.data(), -1,
                              bitmap);
}

ZKRESULT NTFS_INDEX::CheckEditable() const {
  if (!(flags_ & kOpen)) return ERR_NTFS_NOT_OPEN;
  if (collation_ != COLLATION_FILE_NAME && collation_ != COLLATION_ULONG && collation_ != COLLATION_SECURITY_HASH)
    return ERR_UNSUPPORTED_REQUEST;
  // A block is whole clusters, or a part of one that several blocks share.
  const std::uint32_t bpc = GetClusterSize();
  if (bpc == 0 || blockSize_ == 0 || (blockSize_ >= bpc ? blockSize_ % bpc : bpc % blockSize_)) return ERR_UNSUPPORTED_REQUEST;
  return ZK_OK;
}

ZKRESULT NTFS_INDEX::InsertEntry(const std::uint8_t* entry, std::uint32_t length) {
  if (!(flags_ & kOpen)) return ERR_NTFS_NOT_OPEN;
  if (!entry || !TREE_EDIT::ValidEntry(entry, length, collation_)) return ERR_NTFS_INDEX_NODE;
  if (ZKRESULT r = CheckEditable()) return r;
  DropCachedBlock();
  return EditOrUndo(true, entry, length);
}

ZKRESULT NTFS_INDEX::DeleteEntry(const std::uint8_t* entry, std::uint32_t length) {
  if (!(flags_ & kOpen)) return ERR_NTFS_NOT_OPEN;
  if (!entry || !TREE_EDIT::ValidEntry(entry, length, collation_)) return ERR_NTFS_INDEX_NODE;
  if (ZKRESULT r = CheckEditable()) return r;
  DropCachedBlock();
  return EditOrUndo(false, entry, length);
}
