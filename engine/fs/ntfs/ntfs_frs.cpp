/*
 * Keeps one NTFS base file record in memory, with the extension records its attribute list leads
 * to, and edits it there. Open fills pool slot 0 by reading or building the record, then loads the
 * attribute list; the edit methods shift bytes inside that buffer. Open attribute handles and the
 * cached list point into the same buffer, so each shift must be passed on to them. Edits to the
 * base record reach the disk through Write, which Close calls when something changed, while a
 * rewritten extension record goes down at once. Lookups try the base record first and then the
 * list.
 */
#include "engine/fs/ntfs/ntfs_frs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "disk/disk_codes.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/ntfs_allocator.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_names.h"
#include "engine/fs/ntfs/ntfs_security_descriptor.h"
#include "engine/fs/ntfs/ntfs_times.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

using namespace ntfs;

namespace {

// Windows never lets an attribute list grow past 256 KiB; a longer one is damage.
constexpr std::uint64_t kMaxAttributeList = NTFS_FRS::kMaxListLength;

}  // namespace

// The result of this Close is dropped, so a caller that must know whether the last changes reached
// the disk calls Close itself first.
NTFS_FRS::~NTFS_FRS() {
  if (flags_ & kOpen) Close();
}

// Answers 0 while no base record buffer is held. OpenExtensionRecord passes the number on so that
// an extension record can be checked against its base.
std::uint16_t NTFS_FRS::SequenceNumber() const {
  return pool_[0].buffer ? RecordHeader(pool_[0].buffer)->sequenceNumber.Get() : std::uint16_t{0};
}

// Only forgets the pointers and frees nothing. Close releases the buffers, handles and list first;
// calling this on an open record would leak them.
void NTFS_FRS::Clear() {
  magic_ = 0;
  volume_ = nullptr;
  listAttribute_ = nullptr;
  listValue_ = nullptr;
  listLength_ = 0;
  record_ = 0;
  flags_ = 0;
  for (POOL_SLOT& s : pool_) s = POOL_SLOT{};
  for (NTFS_ATTRIBUTE*& a : attributes_) a = nullptr;
  useCount_ = 0;
  registered_ = false;
}

ZKRESULT NTFS_FRS::Open(NTFS_FILESYSTEM* volume, std::uint32_t record, std::uint32_t mode) {
  // Reusing an open object ends the earlier record first, which writes its pending changes; the
  // result of that write is not passed on.
  if (flags_ & kOpen) Close();
  if (!volume || !volume->IsLoaded()) return ERR_NTFS_NOT_OPEN;
  // The low four bits choose what is opened and the higher bits are flags, such as
  // FRS_MODE_TOLERANT. The range tests here and below rely on the numeric order of the mode
  // constants.
  const std::uint32_t kind = mode & 0x0F;
  if (kind < FRS_MODE_NEW || kind > FRS_MODE_READ_IN_USE) return ERR_NTFS_BAD_MODE;
  volume_ = volume;
  record_ = record;
  // kOpen goes up early because LoadAttributeList opens an attribute before this method has
  // finished, and OpenAttribute asks for kOpen alone. magic_ stays 0 until the end, so if a step
  // fails, Close frees everything without writing a half-made record.
  flags_ = kOpen;
  if (mode & FRS_MODE_TOLERANT) flags_ |= kTolerant;
  std::int32_t handle = -1;
  // The pool is empty at this point, so the base record lands in slot 0. The rest of the class
  // relies on that and uses pool_[0] directly; this open count is held until Close.
  ZKRESULT r = OpenFrsBuf(record, &handle);
  if (r == ZK_OK && kind == FRS_MODE_NEW) {
    // A new record: an empty header, nothing read; it is not in use until attributes are added.
    volume->InitFrsHeader(pool_[0].buffer, 0, record);
  } else if (r == ZK_OK && kind == FRS_MODE_SYSTEM) {
    magic_ = kMagic;  // the attribute builders below need an open record
    flags_ |= kInUse;
    r = BuildSystemRecord(record);
    magic_ = 0;
  } else if (r == ZK_OK) {
    r = volume->ReadFrs(record, pool_[0].buffer, kind == FRS_MODE_READ_IN_USE);
  }
  if (r == ZK_OK && kind >= FRS_MODE_READ) {
    const FILE_RECORD_HEADER* h = RecordHeader(pool_[0].buffer);
    // With FRS_MODE_READ a record without the signature or the in-use flag still opens, but
    // without kInUse, and the edit methods then answer ERR_NTFS_NOT_OPEN. FRS_MODE_READ_IN_USE
    // makes the same state an error.
    if (std::memcmp(h->magic, "FILE", 4) == 0 && (h->flags & FRS_FLAG_IN_USE)) {
      flags_ |= kInUse | kRead;
      const std::uint8_t* list = nullptr;
      RECORD_CHECK check;
      check.frsSize = volume->GetFrsSize();
      r = CheckRecord(pool_[0].buffer, check, &list);
      // A non-zero baseRecord says that this record belongs to another one. It opens as a base
      // record only in tolerant mode.
      if (r == ZK_OK && h->baseRecord != 0) {
        if (flags_ & kTolerant) flags_ |= kTolerant;
        else r = ERR_NTFS_EXTENSION_AS_BASE;
      }
      if (r == ZK_OK && list) r = LoadAttributeList(list);
    } else if (kind == FRS_MODE_READ_IN_USE) {
      r = ERR_NTFS_FRS_SIGNATURE;
    }
  }
  // Registration comes last, and registered_ is set only once it has worked, so that Close after
  // an earlier failure does not unregister something the volume was never given.
  if (r == ZK_OK) r = volume->RegisterFrs(this);
  if (r != ZK_OK) {
    Close();
    return r;
  }
  registered_ = true;
  magic_ = kMagic;
  return ZK_OK;
}

// Sets listValue_ in one of two ways. A resident list is used in place, so listValue_ points into
// the record buffer and must move with it; a non-resident list is a separate block that this
// object frees, marked by kOwnsList. Code that moves or drops the list must look at that flag.
ZKRESULT NTFS_FRS::LoadAttributeList(const std::uint8_t* listAttribute) {
  listAttribute_ = listAttribute;
  const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(listAttribute);
  if (!h->nonResident) {
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    if (ZKRESULT r = ResidentValue(listAttribute, &value, &length)) return r;
    if (AsResident(listAttribute)->valueOffset == 0) return ERR_NTFS_ATTRIBUTE_OFFSET;
    if (ZKRESULT r = CheckAttributeList(value, length)) return r;
    listValue_ = const_cast<std::uint8_t*>(value);
    listLength_ = length;
    flags_ |= kListLoaded;
    return ZK_OK;
  }
  // A non-resident list is read whole into a buffer of this object. Its runs always sit in the
  // base record, so the attribute opens before the list is known.
  const std::uint64_t size = AsNonResident(listAttribute)->dataSize;
  // The limit is tested before the size is narrowed to 32 bits and used for the allocation, so a
  // damaged 64-bit size can neither be cut short nor ask for a huge block.
  if (size == 0 || size > kMaxAttributeList) return ERR_NTFS_ATTRIBUTE_LIST_LENGTH;
  NTFS_ATTRIBUTE* list = nullptr;
  ZKRESULT r = OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_ATTRIBUTE_LIST, 0, nullptr, -1, &list);
  if (r != ZK_OK) return r;
  void* block = nullptr;
  if (zkGetMemory(static_cast<std::size_t>(size), &block) != ZK_OK) r = ERR_OUT_OF_MEMORY;
  if (r == ZK_OK) r = list->Read(0, block, static_cast<std::uint32_t>(size));
  if (r == ZK_OK) r = CheckAttributeList(static_cast<std::uint8_t*>(block), static_cast<std::uint32_t>(size));
  // The handle was needed for this one read and is closed on success and failure alike. The
  // members are set only after the content has passed its check.
  CloseAttribute(list);
  if (r != ZK_OK) {
    zkFreeMemory(block);
    return r;
  }
  listValue_ = static_cast<std::uint8_t*>(block);
  listLength_ = static_cast<std::uint32_t>(size);
  flags_ |= kListLoaded | kOwnsList;
  return ZK_OK;
}

// Stops at the first failure and leaves kChanged set, so a later Write or Close tries again. The
// changed mark of a slot is not consulted: each slot that is held goes to disk.
ZKRESULT NTFS_FRS::Write() {
  if (magic_ != kMagic || !volume_) return ERR_NTFS_NOT_OPEN;
  // Changed runs are flushed before the buffers are written, so that what a flush puts into a held
  // record goes down in the same pass.
  for (NTFS_ATTRIBUTE* a : attributes_)
    if (a && a->RunsChanged()) {
      if (ZKRESULT r = a->FlushRuns()) return r;
    }
  for (POOL_SLOT& slot : pool_) {
    if (!slot.openCount) continue;
    if (ZKRESULT r = volume_->WriteFrs(slot.record, slot.buffer)) return r;
    slot.changed = 0;
  }
  flags_ &= ~kChanged;
  return ZK_OK;
}

namespace {

// One row per system record, indexed by record number. A null name, as in records 11 to 15, means
// that no $FILE_NAME is added. A size of 0 is either worked out in BuildSystemRecord or really
// none.
struct SYSTEM_RECORD {
  const char16_t* name;
  std::uint8_t kind;  // 1 file with data, 2 no data, 3 an index
  std::uint32_t size;
};

// The system records as version 1.x volumes name them.
constexpr SYSTEM_RECORD kSystemRecordTable[16] = {
    {u"$MFT", 1, 0},          {u"$MFTMirr", 1, 0},  {u"$LogFile", 1, 1048576}, {u"$Volume", 2, 0},
    {u"$AttrDef", 1, 36000},  {u".", 3, 0},         {u"$Bitmap", 1, 0},         {u"$Boot", 1, 8192},
    {u"$BadClus", 1, 0},      {u"$Quota", 3, 0},    {u"$UpCase", 1, 131072},    {nullptr, 2, 0},
    {nullptr, 2, 0},          {nullptr, 2, 0},      {nullptr, 2, 0},            {nullptr, 2, 0},
};

// A null string counts as length 0.
std::uint32_t Length16(const char16_t* s) {
  std::uint32_t n = 0;
  while (s && s[n]) ++n;
  return n;
}

}  // namespace

// Lays down the header, then the standard information, the name and, before version 3, a security
// descriptor. No data or index attribute is made here; the sizes go into the name attribute only.
// It needs magic_ and kInUse set beforehand, because InsertAttribute refuses to work without them.
ZKRESULT NTFS_FRS::BuildSystemRecord(std::uint32_t n) {
  if (volume_->GetMajorVersion() > 2) {
    // New records take the volume's default security ids; none found leaves them at 0.
    const ZKRESULT r = volume_->FindDefaultSecurityIds();
    if (r != ZK_OK && r != ERR_NTFS_NO_SECURITY_IDS) return r;
  }
  const std::uint32_t frsSize = volume_->GetFrsSize();
  const std::uint32_t bpc = volume_->GetBytesPerCluster();
  // Record numbers past the table keep this entry: no name, and kind 3, which selects the
  // directory security id or descriptor kind 3.
  SYSTEM_RECORD entry{nullptr, 3, 0};
  std::uint64_t size = 0;
  if (n < kSystemRecords) {
    entry = kSystemRecordTable[n];
    if (n == FRS_MFT || n == FRS_MFT_MIRROR) size = std::uint64_t{volume_->GetRecordCount()} * frsSize;
    else if (n == FRS_BITMAP) size = Round64(static_cast<std::uint32_t>(volume_->GetClusterCount()));
    else size = entry.size;
  }
  // Sizes go up to whole clusters: with 4096-byte clusters the 36000 bytes of $AttrDef become 9
  // clusters, 36864 bytes. The sizes of $MFT and its mirror are taken as they are.
  const std::uint64_t rounded =
      n == FRS_MFT || n == FRS_MFT_MIRROR ? size : (size + bpc - 1) / bpc * bpc;
  volume_->InitFrsHeader(pool_[0].buffer, FRS_FLAG_IN_USE, n);
  const std::uint32_t securityId =
      entry.kind == 3 ? volume_->DefaultDirectorySecurityId() : volume_->DefaultFileSecurityId();
  // Hidden and system.
  constexpr std::uint32_t kSystemFile = 0x06;
  ZKRESULT r = AddStandardInformation(kSystemFile, securityId);
  if (r == ZK_OK && entry.name)
    r = AddFileName(FRS_ROOT, FRS_ROOT, Length16(entry.name), entry.name, 3, kSystemFile, size, rounded);
  // Volumes before version 3 carry the descriptor in the record itself. From version 3 on, the
  // security id stored by AddStandardInformation takes its place.
  if (r == ZK_OK && volume_->GetMajorVersion() < 3) r = AddSecurityDescriptor(entry.kind & 0x0F);
  return r;
}

// The value is 48 bytes before version 3 and 72 from version 3 on, when it also holds the security
// id at offset 52. The four times at offsets 0 to 24 all get the same moment, and fields not set
// here stay zero.
ZKRESULT NTFS_FRS::AddStandardInformation(std::uint32_t fileAttributes, std::uint32_t securityId) {
  std::uint8_t value[72] = {};
  const std::uint64_t now = GetCurrentFileTime();
  for (int i = 0; i < 4; ++i) zk::StoreLE64(value + 8 * i, now);
  zk::StoreLE32(value + 32, fileAttributes);
  const bool large = volume_->GetMajorVersion() >= 3;
  if (large) zk::StoreLE32(value + 52, securityId);
  return AddResidentAttribute(ATTR_STANDARD_INFORMATION, 0, nullptr, value, large ? 72 : 48);
}

ZKRESULT NTFS_FRS::AddFileName(std::uint32_t parent, std::uint16_t parentSequence, std::uint32_t nameLength,
                               const char16_t* name, std::uint8_t nameSpace, std::uint32_t fileAttributes,
                               std::uint64_t allocatedSize, std::uint64_t dataSize) {
  // This limit protects both the value buffer below, sized for 255 characters, and the one-byte
  // length field. The stored value is the fixed part plus two bytes per character, so "$MFT" adds
  // 8 bytes.
  if (nameLength == 0 || nameLength > 255) return ERR_INVALID_PARAMETER;
  std::uint8_t value[sizeof(FILE_NAME_VALUE) + 2 * 255] = {};
  auto* v = reinterpret_cast<FILE_NAME_VALUE*>(value);
  v->parentRecord = parent;
  v->parentSequence = parentSequence;
  const std::uint64_t now = GetCurrentFileTime();
  v->creationTime = now;
  v->modificationTime = now;
  v->recordChangeTime = now;
  v->accessTime = now;
  v->allocatedSize = allocatedSize;
  v->dataSize = dataSize;
  v->flags = fileAttributes;
  v->nameLength = static_cast<std::uint8_t>(nameLength);
  v->nameSpace = nameSpace;
  for (std::uint32_t i = 0; i < nameLength; ++i) zk::StoreLE16(value + sizeof(FILE_NAME_VALUE) + 2 * i, name[i]);
  return AddResidentAttribute(ATTR_FILE_NAME, 0, nullptr, value,
                              static_cast<std::uint32_t>(sizeof(FILE_NAME_VALUE)) + 2 * nameLength);
}

ZKRESULT NTFS_FRS::AddSecurityDescriptor(std::uint32_t kind) {
  std::uint8_t d[kMaxBuiltInDescriptor];
  const std::uint32_t length = BuildBuiltInSecurityDescriptor(kind, d);
  return AddResidentAttribute(ATTR_SECURITY_DESCRIPTOR, 0, nullptr, d, length);
}

// Opens a zeroed gap in the base record at the sorted place and fills in the common header only;
// the caller writes the rest. Open handles and the cached list are moved along, but other raw
// pointers at or behind the gap are stale afterwards. An attribute that does not fit is refused
// before anything changes.
ZKRESULT NTFS_FRS::InsertAttribute(std::uint32_t type, bool nonResident, std::uint32_t nameLength,
                                   const char16_t* name, std::uint32_t length, std::uint8_t** attribute) {
  *attribute = nullptr;
  if (magic_ != kMagic || !(flags_ & kInUse)) return ERR_NTFS_NOT_OPEN;
  // The length must cover the fixed header and the name and be a multiple of 8. A resident
  // attribute named $I30 needs at least 24 + 8 = 32 bytes.
  if (nameLength > 255 || length < (nonResident ? 64u : 24u) + 2 * nameLength || length % 8) return ERR_INVALID_PARAMETER;
  std::uint8_t* record = pool_[0].buffer;
  auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(record);
  const std::uint32_t frsSize = volume_->GetFrsSize();
  const std::uint32_t inUse = h->bytesInUse;
  // The sum is made in 64 bits so that a large length cannot wrap round and seem to fit.
  if (std::uint64_t{inUse} + length > frsSize) return ERR_NTFS_ATTRIBUTE_DATA;
  // The place: before the first attribute of a larger type, or of the same type with a larger name.
  const std::uint8_t* at = nullptr;
  ZKRESULT r = FirstAttribute(record, frsSize, &at);
  for (; r == ZK_OK; r = NextAttribute(record, frsSize, &at)) {
    const ATTRIBUTE_RECORD_HEADER* a = AttributeAt(at);
    // Stopping at the end marker puts an attribute of the largest type just before it, and the
    // marker moves up with the rest. An attribute equal in type and name goes behind those already
    // there.
    if (a->type == ATTR_END || a->type > type) break;
    if (a->type == type) {
      char16_t other[255];
      for (std::uint32_t i = 0; i < a->nameLength; ++i) other[i] = zk::LoadLE16(at + a->nameOffset + 2 * i);
      if (NtfsCompareNames(a->nameLength, other, nameLength, name) > 0) break;
    }
  }
  if (r != ZK_OK) return r;
  auto* place = const_cast<std::uint8_t*>(at);
  const std::uint32_t offset = static_cast<std::uint32_t>(place - record);
  // The old and new places overlap, hence memmove. The adjustments that follow compare against the
  // addresses from before the move, which is why they use the old inUse as the end of the range.
  std::memmove(place + length, place, inUse - offset);
  RecordBytesMoved(place, record + inUse, static_cast<std::ptrdiff_t>(length), nullptr);
  if (listAttribute_ >= place && listAttribute_ < record + inUse) {
    listAttribute_ += length;
    // An owned list value is a block outside the record and must not be shifted.
    if (!(flags_ & kOwnsList) && listValue_) listValue_ += length;
  }
  std::memset(place, 0, length);
  auto* a = reinterpret_cast<ATTRIBUTE_RECORD_HEADER*>(place);
  a->type = type;
  a->length = length;
  a->nonResident = nonResident ? 1 : 0;
  a->nameLength = static_cast<std::uint8_t>(nameLength);
  a->nameOffset = static_cast<std::uint16_t>(nonResident ? 64 : 24);
  a->id = h->nextAttributeId;
  h->nextAttributeId = static_cast<std::uint16_t>(h->nextAttributeId + 1);
  for (std::uint32_t i = 0; i < nameLength; ++i) zk::StoreLE16(place + a->nameOffset + 2 * i, name[i]);
  h->bytesInUse = inUse + length;
  pool_[0].changed = 1;
  flags_ |= kChanged;
  *attribute = place;
  return ZK_OK;
}

// The value starts after the name, padded to 8 bytes, and is padded itself. For a 4-character name
// and 5 bytes of value, valueOffset is 24 + 8 = 32 and the attribute takes 40 bytes, while
// valueLength keeps the exact 5. The value must not lie inside this record, because the insertion
// moves bytes before the copy is made.
ZKRESULT NTFS_FRS::AddResidentAttribute(std::uint32_t type, std::uint32_t nameLength, const char16_t* name,
                                        const void* value, std::uint32_t valueLength, std::uint8_t** out) {
  const std::uint32_t valueOffset = 24 + Round8(2 * nameLength);
  std::uint8_t* attribute = nullptr;
  if (ZKRESULT r = InsertAttribute(type, false, nameLength, name, valueOffset + Round8(valueLength), &attribute))
    return r;
  auto* res = reinterpret_cast<RESIDENT_ATTRIBUTE*>(attribute);
  res->valueLength = valueLength;
  res->valueOffset = static_cast<std::uint16_t>(valueOffset);
  if (valueLength) std::memcpy(attribute + valueOffset, value, valueLength);
  if (type == ATTR_INDEX_ROOT) {
    // A directory's file-name index makes the record a directory; any other index a view index.
    static constexpr char16_t kI30[] = u"$I30";
    const bool fileNames = NtfsCompareNames(nameLength, name, 4, kI30) == 0;
    auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(pool_[0].buffer);
    h->flags = static_cast<std::uint16_t>(h->flags | (fileNames ? FRS_FLAG_DIRECTORY : FRS_FLAG_VIEW_INDEX));
  }
  if (out) *out = attribute;
  return ZK_OK;
}

// Makes an attribute with no clusters. The 8 bytes behind the padded name are left zero by
// InsertAttribute and so read as an empty run list. Without a name, the pairs start at 64 and the
// attribute takes 72 bytes.
ZKRESULT NTFS_FRS::AddNonResidentAttribute(std::uint32_t type, std::uint32_t nameLength, const char16_t* name,
                                           std::uint8_t** out) {
  const std::uint32_t pairs = 64 + Round8(2 * nameLength);
  std::uint8_t* attribute = nullptr;
  if (ZKRESULT r = InsertAttribute(type, true, nameLength, name, pairs + 8, &attribute)) return r;
  auto* n = reinterpret_cast<NONRESIDENT_ATTRIBUTE*>(attribute);
  n->startingVcn = 0;
  n->lastVcn = ~std::uint64_t{0};  // no clusters
  n->mappingPairsOffset = static_cast<std::uint16_t>(pairs);
  if (out) *out = attribute;
  return ZK_OK;
}

// Works on the base record only and frees no clusters: a caller that drops a non-resident
// attribute must collect its runs beforehand, as RemoveAttributeList does. Handles open on the
// attribute are closed and deleted whatever their user count, so pointers to them held elsewhere
// become invalid.
ZKRESULT NTFS_FRS::RemoveAttribute(std::uint8_t* attribute) {
  if (magic_ != kMagic || !(flags_ & kInUse)) return ERR_NTFS_NOT_OPEN;
  std::uint8_t* record = pool_[0].buffer;
  auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(record);
  const std::uint32_t inUse = h->bytesInUse;
  if (attribute < record || attribute >= record + inUse) return ERR_INVALID_PARAMETER;
  const std::uint32_t length = AttributeAt(attribute)->length;
  if (AttributeAt(attribute)->type == ATTR_END || attribute + length > record + inUse) return ERR_NTFS_ATTRIBUTE_OFFSET;
  for (NTFS_ATTRIBUTE*& a : attributes_) {
    if (!a || !a->HeaderIs(attribute)) continue;
    NTFS_ATTRIBUTE* handle = a;
    a = nullptr;
    handle->Close();
    delete handle;
  }
  // Removing the list attribute also drops the cached list. Only an owned block is freed; a
  // resident value was part of the record buffer.
  if (listAttribute_ == attribute) {
    if (flags_ & kOwnsList) zkFreeMemory(listValue_);
    listAttribute_ = nullptr;
    listValue_ = nullptr;
    listLength_ = 0;
    flags_ &= ~(kListLoaded | kOwnsList);
  }
  std::uint8_t* after = attribute + length;
  std::memmove(attribute, after, record + inUse - after);
  // Clears the bytes left behind at the old end. With 400 bytes in use and 72 removed, bytes 328
  // to 399 become zero and bytesInUse becomes 328.
  std::memset(record + inUse - length, 0, length);
  RecordBytesMoved(after, record + inUse, -static_cast<std::ptrdiff_t>(length), nullptr);
  if (listAttribute_ >= after && listAttribute_ < record + inUse) {
    listAttribute_ -= length;
    if (!(flags_ & kOwnsList) && listValue_) listValue_ -= length;
  }
  h->bytesInUse = inUse - length;
  pool_[0].changed = 1;
  flags_ |= kChanged;
  return ZK_OK;
}

// On success the caller holds a pool handle and must give it back with CloseFrsBuf; the attribute
// pointer is good only while that buffer is held and its bytes are not moved. On failure the
// handle is -1 and nothing stays held.
ZKRESULT NTFS_FRS::FindFirstSegment(std::uint32_t type, std::int32_t nameLength, const char16_t* name,
                                    std::int32_t* handle, std::uint8_t** attribute) {
  *handle = -1;
  *attribute = nullptr;
  if (magic_ != kMagic || !(flags_ & kInUse)) return ERR_NTFS_NOT_OPEN;
  const std::uint32_t frsSize = volume_->GetFrsSize();
  std::int32_t h = -1;
  if (ZKRESULT r = OpenFrsBuf(record_, &h)) return r;
  const std::uint8_t* found = nullptr;
  ZKRESULT r = FindAttribute(pool_[h].buffer, frsSize, type, nameLength, name, -1, true, &found);
  if (r == ERR_NTFS_NO_ATTRIBUTE && (flags_ & kListLoaded)) {
    // Not in the base record: the list names the record of the segment at VCN 0.
    CloseFrsBuf(h);
    h = -1;
    const ATTRIBUTE_LIST_ENTRY* entry = nullptr;
    r = FindListEntry(listValue_, listLength_, type, nameLength, name, -1, 0, &entry);
    // An entry naming the base record cannot help, since that record was just searched in vain. A
    // non-zero high part is a record number beyond the 32 bits used here.
    if (r == ZK_OK && (entry->segmentNumber == record_ || entry->segmentHigh != 0)) r = ERR_NTFS_NO_ATTRIBUTE;
    const std::int32_t id = r == ZK_OK ? entry->id.Get() : -1;
    if (r == ZK_OK) r = OpenExtensionRecord(entry->segmentNumber, entry->segmentSequence, &h);
    // The id from the list entry picks the exact attribute, so the name need not be compared
    // again.
    if (r == ZK_OK) r = FindAttribute(pool_[h].buffer, frsSize, type, NAME_ANY, nullptr, id, true, &found);
  }
  if (r != ZK_OK) {
    if (h >= 0) CloseFrsBuf(h);
    return r;
  }
  *handle = h;
  *attribute = const_cast<std::uint8_t*>(found);
  return ZK_OK;
}

// The size the attribute will have with its name kept. With a 24-byte header and no name, a
// 10-byte value gives 24 + 16 = 40. The non-resident form ignores the value length and reserves 8
// bytes for an empty run list.
std::uint32_t NTFS_FRS::RewrittenLength(const std::uint8_t* old, std::uint32_t length, bool nonResident) {
  const std::uint32_t nameBytes = 2u * AttributeAt(old)->nameLength;
  return nonResident ? Round8(sizeof(NONRESIDENT_ATTRIBUTE) + nameBytes) + 8
                     : Round8(sizeof(RESIDENT_ATTRIBUTE) + nameBytes) + Round8(length);
}

// Answers whether RewriteResident would fit, without changing anything. In a 1024-byte record with
// 904 bytes in use, replacing a 96-byte attribute by a 200-byte one gives 1008 and fits; 224 bytes
// would give 1032 and is refused.
ZKRESULT NTFS_FRS::CanRewriteResident(std::uint32_t type, std::int32_t nameLength, const char16_t* name,
                                      std::uint32_t length, bool nonResident) {
  std::int32_t handle = -1;
  std::uint8_t* old = nullptr;
  if (ZKRESULT r = FindFirstSegment(type, nameLength, name, &handle, &old)) return r;
  const auto* h = RecordHeader(pool_[handle].buffer);
  ZKRESULT r = ZK_OK;
  if (AttributeAt(old)->nonResident) r = ERR_NTFS_NON_RESIDENT;
  else if (std::uint64_t{h->bytesInUse} - AttributeAt(old)->length + RewrittenLength(old, length, nonResident) >
           std::min(h->bytesAllocated.Get(), volume_->GetFrsSize()))
    r = ERR_NTFS_ATTRIBUTE_DATA;
  CloseFrsBuf(handle);
  return r;
}

// Replaces the value, or turns the attribute into a non-resident one without clusters, in which
// case value is not stored. Type, name, flags and id are kept, so a list entry that names the id
// still finds it. The value must not point into this record, because its bytes move before the
// copy.
ZKRESULT NTFS_FRS::RewriteResident(std::uint32_t type, std::int32_t nameLength, const char16_t* name,
                                   const void* value, std::uint32_t length, bool nonResident) {
  if (ZKRESULT r = CanRewriteResident(type, nameLength, name, length, nonResident)) return r;
  std::int32_t handle = -1;
  std::uint8_t* old = nullptr;
  if (ZKRESULT r = FindFirstSegment(type, nameLength, name, &handle, &old)) return r;
  // Handles open on the attribute let go of it: its header changes shape.
  for (NTFS_ATTRIBUTE*& a : attributes_) {
    if (!a || !a->HeaderIs(old)) continue;
    NTFS_ATTRIBUTE* open = a;
    a = nullptr;
    open->Close();
    delete open;
  }
  std::uint8_t* record = pool_[handle].buffer;
  auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(record);
  // The header, the resident flags and the name are saved now because the whole area is zeroed
  // before it is built again.
  const ATTRIBUTE_RECORD_HEADER head = *AttributeAt(old);
  const std::uint8_t residentFlags = reinterpret_cast<const RESIDENT_ATTRIBUTE*>(old)->residentFlags;
  std::vector<std::uint8_t> nameBytes(old + head.nameOffset, old + head.nameOffset + 2u * head.nameLength);
  const std::uint32_t oldLength = head.length;
  const std::uint32_t newLength = RewrittenLength(old, length, nonResident);
  const std::uint32_t inUse = h->bytesInUse;
  const auto delta = static_cast<std::ptrdiff_t>(newLength) - static_cast<std::ptrdiff_t>(oldLength);
  std::uint8_t* after = old + oldLength;
  // The bytes behind go to their new place before the attribute is cleared, or a growing attribute
  // would wipe its neighbour. When it shrinks, say from 96 to 40 bytes, the 56 bytes left at the
  // end are zeroed.
  std::memmove(after + delta, after, static_cast<std::size_t>(record + inUse - after));
  if (delta < 0) std::memset(record + inUse + delta, 0, static_cast<std::size_t>(-delta));
  RecordBytesMoved(after, record + inUse, delta, nullptr);
  // The list attribute sits in the base record, so a rewrite in an extension record cannot move
  // it.
  if (handle == 0 && listAttribute_ >= after && listAttribute_ < record + inUse) {
    listAttribute_ += delta;
    if (!(flags_ & kOwnsList) && listValue_) listValue_ += delta;
  }
  std::memset(old, 0, newLength);
  auto* a = reinterpret_cast<ATTRIBUTE_RECORD_HEADER*>(old);
  a->type = head.type;
  a->length = newLength;
  a->nonResident = nonResident ? 1 : 0;
  a->nameLength = head.nameLength;
  a->flags = head.flags;
  a->id = head.id;
  if (nonResident) {
    auto* n = reinterpret_cast<NONRESIDENT_ATTRIBUTE*>(old);
    n->nameOffset = static_cast<std::uint16_t>(sizeof(NONRESIDENT_ATTRIBUTE));
    n->startingVcn = 0;
    n->lastVcn = ~std::uint64_t{0};  // no clusters
    n->mappingPairsOffset = static_cast<std::uint16_t>(Round8(sizeof(NONRESIDENT_ATTRIBUTE) + nameBytes.size()));
  } else {
    auto* v = reinterpret_cast<RESIDENT_ATTRIBUTE*>(old);
    v->nameOffset = static_cast<std::uint16_t>(sizeof(RESIDENT_ATTRIBUTE));
    v->valueOffset = static_cast<std::uint16_t>(Round8(sizeof(RESIDENT_ATTRIBUTE) + nameBytes.size()));
    v->valueLength = length;
    v->residentFlags = residentFlags;
    if (length) std::memcpy(old + v->valueOffset, value, length);
  }
  if (!nameBytes.empty()) std::memcpy(old + a->nameOffset, nameBytes.data(), nameBytes.size());
  h->bytesInUse = static_cast<std::uint32_t>(inUse + delta);
  flags_ |= kChanged;
  ZKRESULT r = ZK_OK;
  if (handle == 0) {
    pool_[0].changed = 1;
  } else {
    // The extension record goes down now: its pool slot may be let go below.
    pool_[handle].changed = 1;
    r = volume_->WriteFrs(pool_[handle].record, record);
  }
  CloseFrsBuf(handle);
  return r;
}

// Gives the clusters holding a non-resident list, and an empty vector when there is no list or it
// is resident. It must run before the attribute is removed, since the runs are stored there.
ZKRESULT NTFS_FRS::ListClusters(std::vector<CLUSTER_RANGE>* runs) const {
  runs->clear();
  if (!listAttribute_ || !AttributeAt(listAttribute_)->nonResident) return ZK_OK;
  const NONRESIDENT_ATTRIBUTE* n = AsNonResident(listAttribute_);
  const std::uint32_t pairsAt = n->mappingPairsOffset;
  // The offset must leave at least one byte of pairs; otherwise the unsigned subtraction below
  // would give a huge length.
  if (pairsAt < sizeof(NONRESIDENT_ATTRIBUTE) || pairsAt >= n->length) return ERR_NTFS_ATTRIBUTE_OFFSET;
  const RUN_LIMITS limits{volume_->GetClusterCount(), volume_->GetClusterCount()};
  return DecodeMappingPairs(listAttribute_ + pairsAt, n->length - pairsAt, 0, limits, nullptr,
                            [runs](const DECODED_RUN& run) -> ZKRESULT {
                              if (IsHoleLcn(run.lcn)) return ERR_NTFS_ATTRIBUTE_LIST_LENGTH;  // a list has no holes
                              runs->push_back(CLUSTER_RANGE{run.lcn, run.length});
                              return ZK_OK;
                            });
}

// The most room a list of this length needs in the base record when it occupies a single run. For
// 10000 bytes, 4096-byte clusters and 1000000 clusters on the volume, the pairs take 1 + 1 + 3 + 1
// = 6 bytes, and 64 + 6 rounds up to 72.
std::uint32_t NTFS_FRS::NonResidentListRoom(std::uint32_t length) const {
  const std::uint32_t bpc = volume_->GetBytesPerCluster();
  if (bpc == 0) return kNonResidentListRoom;
  // Signed little-endian fields of the mapping pair: its length and the highest LCN it may start at.
  auto bytes = [](std::uint64_t v) {
    // The top bit of a field is its sign: 127 fits in one byte, but 128 needs two.
    std::uint32_t n = 1;
    while (n < 8 && v >= (std::uint64_t{1} << (8 * n - 1))) ++n;
    return n;
  };
  const std::uint64_t clusters = (std::uint64_t{length} + bpc - 1) / bpc;
  const std::uint64_t last = volume_->GetClusterCount() ? volume_->GetClusterCount() - 1 : 0;
  const std::uint32_t pairs = 1 + bytes(clusters) + bytes(last) + 1;  // header, length, LCN, end
  return std::min(Round8(static_cast<std::uint32_t>(sizeof(NONRESIDENT_ATTRIBUTE)) + pairs), kNonResidentListRoom);
}

// Stores the list in the base record if it fits there and in clusters if not. The base record
// itself is changed in memory only, so the caller still needs Write or Close.
ZKRESULT NTFS_FRS::ReplaceAttributeList(const std::uint8_t* value, std::uint32_t length) {
  if (magic_ != kMagic || !(flags_ & kInUse)) return ERR_NTFS_NOT_OPEN;
  if (length > kMaxAttributeList) return ERR_NTFS_ATTRIBUTE_LIST_LENGTH;
  if (ZKRESULT r = CheckAttributeList(value, length)) return r;
  // The value may lie inside the list attribute that goes first.
  std::vector<std::uint8_t> copy(value, value + length);
  std::vector<CLUSTER_RANGE> oldClusters;
  // Collected now because removing the old attribute destroys its run list, and these clusters are
  // released at the end.
  if (ZKRESULT r = ListClusters(&oldClusters)) return r;
  const std::uint32_t frsSize = volume_->GetFrsSize();
  const std::uint32_t inUse = RecordHeader(pool_[0].buffer)->bytesInUse;
  // The space taken once the old list is gone. With 600 bytes left in a 1024-byte record and a
  // 24-byte header, a list of 400 bytes just fits; one of 401 rounds up to 408 and goes to
  // clusters.
  const std::uint32_t without = inUse - (listAttribute_ ? AttributeAt(listAttribute_)->length.Get() : 0u);
  std::uint8_t* attribute = nullptr;
  if (std::uint64_t{without} + sizeof(RESIDENT_ATTRIBUTE) + Round8(length) <= frsSize) {
    // Resident: the value in the base record.
    if (listAttribute_) {
      if (ZKRESULT r = RemoveAttribute(const_cast<std::uint8_t*>(listAttribute_))) return r;
    }
    if (ZKRESULT r = AddResidentAttribute(ATTR_ATTRIBUTE_LIST, 0, nullptr, copy.data(), length, &attribute)) return r;
    if (ZKRESULT r = LoadAttributeList(attribute)) return r;
  } else {
    // Non-resident: the value goes to clusters of its own (new ones, written before the record
    // names them), its runs into the base record.
    const std::uint32_t bpc = volume_->GetBytesPerCluster();
    const std::uint32_t clusters = (length + bpc - 1) / bpc;
    // One run where the volume has one: its runs then fit any record with kNonResidentListRoom.
    std::vector<CLUSTER_RANGE> runs;
    if (volume_->AllocateClusterRuns(clusters, nullptr, true, &runs) != ZK_OK || runs.empty()) {
      runs.clear();
      if (ZKRESULT r = volume_->AllocateClusterRuns(clusters, nullptr, false, &runs)) return r;
    }
    std::vector<std::uint8_t> pairs;
    std::int64_t previous = 0;
    for (const CLUSTER_RANGE& run : runs) {
      std::uint32_t size = 0;
      // Each run stores its start relative to the one before. Runs at clusters 1000 and 900 are
      // encoded as 1000 and -100, which is why the difference is signed.
      const std::uint8_t* bytes = EncodeRunHeader(run.count, std::int64_t{run.first} - previous, false, &size);
      pairs.insert(pairs.end(), bytes, bytes + size);
      previous = run.first;
    }
    pairs.push_back(0);
    const std::uint32_t recordLength = Round8(static_cast<std::uint32_t>(sizeof(NONRESIDENT_ATTRIBUTE) + pairs.size()));
    // Tested before any cluster is written and before the old list is removed, so a refusal leaves
    // the record as it was.
    if (std::uint64_t{without} + recordLength > frsSize) {
      DbgPrint("NTFS_FRS: the attribute list of record %lu has %lu runs, more than its base record holds\n", record_,
               static_cast<std::uint32_t>(runs.size()));
      return ERR_NTFS_ATTRIBUTE_DATA;
    }
    // Whole clusters are written, with zeros behind the value. A list of 5000 bytes in 4096-byte
    // clusters takes 2 clusters, so lastVcn is 1, allocatedSize 8192 and dataSize 5000.
    std::vector<std::uint8_t> data(std::size_t{clusters} * bpc, 0);
    std::memcpy(data.data(), copy.data(), length);
    std::size_t done = 0;
    for (const CLUSTER_RANGE& run : runs) {
      if (ZKRESULT r = volume_->WriteClusters(run.first, run.count, data.data() + done)) return r;
      if (ZKRESULT r = volume_->SetClustersUsed(run.first, run.count, true)) return r;
      done += std::size_t{run.count} * bpc;
    }
    volume_->NoteClustersTakenWhileHeld(runs);
    // The cached copy is allocated while the old list is still in place, so running out of memory
    // here does not leave the record without one.
    void* block = nullptr;
    if (zkGetMemory(length, &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
    std::memcpy(block, copy.data(), length);
    if (listAttribute_) {
      if (ZKRESULT r = RemoveAttribute(const_cast<std::uint8_t*>(listAttribute_))) {
        zkFreeMemory(block);
        return r;
      }
    }
    if (ZKRESULT r = InsertAttribute(ATTR_ATTRIBUTE_LIST, true, 0, nullptr, recordLength, &attribute)) {
      zkFreeMemory(block);
      return r;
    }
    auto* n = reinterpret_cast<NONRESIDENT_ATTRIBUTE*>(attribute);
    n->startingVcn = 0;
    n->lastVcn = clusters - 1;
    n->mappingPairsOffset = static_cast<std::uint16_t>(sizeof(NONRESIDENT_ATTRIBUTE));
    n->allocatedSize = std::uint64_t{clusters} * bpc;
    n->dataSize = length;
    n->initializedSize = length;
    std::memcpy(attribute + sizeof(NONRESIDENT_ATTRIBUTE), pairs.data(), pairs.size());
    // The value is already at hand and checked, so the members are set directly instead of reading
    // the list back through LoadAttributeList.
    listAttribute_ = attribute;
    listValue_ = static_cast<std::uint8_t*>(block);
    listLength_ = length;
    flags_ |= kListLoaded | kOwnsList;
  }
  // The old list's clusters are free once the record no longer names them.
  return volume_->FreeClustersNamedByRecord(oldClusters);
}

// Only the list goes. Attributes in extension records are not brought back, and FindFirstSegment
// can no longer reach them, so they must be dealt with beforehand. Without a list this does
// nothing.
ZKRESULT NTFS_FRS::RemoveAttributeList() {
  if (magic_ != kMagic || !(flags_ & kInUse)) return ERR_NTFS_NOT_OPEN;
  if (!listAttribute_) return ZK_OK;
  std::vector<CLUSTER_RANGE> oldClusters;
  if (ZKRESULT r = ListClusters(&oldClusters)) return r;
  if (ZKRESULT r = RemoveAttribute(const_cast<std::uint8_t*>(listAttribute_))) return r;
  return volume_->FreeClustersNamedByRecord(oldClusters);
}

// The range is given in addresses from before the move, and delta may be negative. A handle passed
// as except is left out and keeps its pointers.
void NTFS_FRS::RecordBytesMoved(const std::uint8_t* from, const std::uint8_t* end, std::ptrdiff_t delta,
                                NTFS_ATTRIBUTE* except) {
  for (NTFS_ATTRIBUTE* a : attributes_)
    if (a && a != except) a->RecordBytesMoved(from, end, delta);
}

// Runs to the end whatever fails and returns the first error. Writing comes first, while handles
// and buffers still exist, then the handles close, and only then are the buffers freed. A record
// whose Open failed has no magic_ and is not written.
ZKRESULT NTFS_FRS::Close() {
  ZKRESULT first = ZK_OK;
  if ((flags_ & kChanged) && magic_ == kMagic) first = Write();
  for (NTFS_ATTRIBUTE*& a : attributes_) {
    if (!a) continue;
    NTFS_ATTRIBUTE* attribute = a;
    a = nullptr;
    const ZKRESULT r = attribute->Close();
    if (first == ZK_OK) first = r;
    delete attribute;
  }
  // The buffers go regardless of their open counts, so pool handles and buffer pointers still held
  // by callers end here.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(kPoolSlots); ++i) {
    if (pool_[i].buffer) zkFreeMemory(pool_[i].buffer);
    pool_[i] = POOL_SLOT{};
  }
  if (registered_ && volume_) volume_->UnregisterFrs(this);
  if (flags_ & kOwnsList) zkFreeMemory(listValue_);
  Clear();
  return first;
}

// ---- The buffer pool ----

ZKRESULT NTFS_FRS::OpenFrsBuf(std::uint32_t record, std::int32_t* handle) {
  // A record has at most one slot, so each opener works on the same bytes. The whole pool is
  // searched for it before a free slot is taken.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(kPoolSlots); ++i) {
    if (pool_[i].openCount && pool_[i].record == record) {
      ++pool_[i].openCount;
      *handle = i;
      return ZK_OK;
    }
  }
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(kPoolSlots); ++i) {
    if (pool_[i].openCount) continue;
    void* block = nullptr;
    if (zkGetMemory(volume_->GetFrsSize(), &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
    // A new buffer is zeroed but not read; filling it is up to the caller, who can tell a new slot
    // by its open count of 1.
    std::memset(block, 0, volume_->GetFrsSize());
    pool_[i] = POOL_SLOT{static_cast<std::uint8_t*>(block), record, 1, 0};
    *handle = i;
    return ZK_OK;
  }
  DbgPrint("NTFS_FRS::OpenFrsBuf error out of buffers.\n");
  return ERR_NTFS_NOT_FOUND;
}

// The last close frees the buffer without writing it, so changes to an extension record must be
// written before its handle is given back.
ZKRESULT NTFS_FRS::CloseFrsBuf(std::int32_t handle) {
  if (handle < 0 || handle >= static_cast<std::int32_t>(kPoolSlots)) {
    DbgPrint("NTFS_FRS::CloseFrsBuf error - invalid handle.\n");
    return ERR_NTFS_BAD_HANDLE;
  }
  POOL_SLOT& s = pool_[handle];
  if (!s.openCount) {
    DbgPrint("NTFS_FRS::CloseFrsBuf error - buffer not open.\n");
    return ERR_INVALID_PARAMETER;
  }
  if (--s.openCount == 0) {
    zkFreeMemory(s.buffer);
    s = POOL_SLOT{};
  }
  return ZK_OK;
}

// Only notes the value in the slot. It does not set kChanged, which is what makes Close call
// Write.
ZKRESULT NTFS_FRS::SetFrsBufDirty(std::int32_t handle, std::uint32_t value) {
  if (handle < 0 || handle >= static_cast<std::int32_t>(kPoolSlots)) return ERR_INVALID_PARAMETER;
  if (!pool_[handle].openCount) {
    DbgPrint("NTFS_FRS::SetFrsBufDirty error - buffer not open.\n");
    return ERR_INVALID_PARAMETER;
  }
  pool_[handle].changed = value;
  return ZK_OK;
}

// The pointer is good until the last CloseFrsBuf of the slot. A bad or unopened handle gives null.
std::uint8_t* NTFS_FRS::GetFrsBuf(std::int32_t handle) {
  if (handle < 0 || handle >= static_cast<std::int32_t>(kPoolSlots)) return nullptr;
  if (!pool_[handle].openCount) {
    DbgPrint("NTFS_FRS::GetFrsBuf error - buffer not open.\n");
    return nullptr;
  }
  return pool_[handle].buffer;
}

// The sequence number from the list entry must match the record's own; a difference means that the
// record has since been put to another use. On success the caller owes a CloseFrsBuf.
ZKRESULT NTFS_FRS::OpenExtensionRecord(std::uint32_t record, std::uint16_t sequence, std::int32_t* handle) {
  std::int32_t h = -1;
  if (ZKRESULT r = OpenFrsBuf(record, &h)) return r;
  if (pool_[h].openCount == 1) {
    // Newly taken: read and check it once; later openers share the checked buffer.
    ZKRESULT r = volume_->ReadFrs(record, pool_[h].buffer, true);
    if (r == ZK_OK && RecordHeader(pool_[h].buffer)->sequenceNumber != sequence) r = ERR_NTFS_EXTENSION_HEADER;
    if (r == ZK_OK) {
      RECORD_CHECK check;
      check.frsSize = volume_->GetFrsSize();
      check.extension = true;
      // The extension record must point back to this base record by number and sequence, so that
      // attributes of another file are not picked up.
      check.baseRecord = record_;
      check.baseSequence = SequenceNumber();
      r = CheckRecord(pool_[h].buffer, check, nullptr);
    }
    if (r != ZK_OK) {
      // Nobody else holds the new slot, so this frees it, and a buffer that failed its check
      // cannot be shared with a later opener.
      CloseFrsBuf(h);
      return r;
    }
  } else if (RecordHeader(pool_[h].buffer)->sequenceNumber != sequence) {
    CloseFrsBuf(h);
    return ERR_NTFS_EXTENSION_HEADER;
  }
  *handle = h;
  return ZK_OK;
}

// ---- Attributes ----

ZKRESULT NTFS_FRS::RegisterAttribute(NTFS_ATTRIBUTE* attribute) {
  // Takes the first free place in a table of fixed size. Being in it matters: RecordBytesMoved
  // reaches only handles listed here, and CloseAttribute refuses others.
  for (NTFS_ATTRIBUTE*& slot : attributes_) {
    if (!slot) {
      slot = attribute;
      return ZK_OK;
    }
  }
  return ERR_NTFS_NO_ATTRIBUTE_SLOT;
}

void NTFS_FRS::UnregisterAttribute(NTFS_ATTRIBUTE* attribute) {
  for (NTFS_ATTRIBUTE*& slot : attributes_)
    if (slot == attribute) slot = nullptr;
}

// Shares a handle already open on the same type, name and id, where a negative id matches any, and
// counts one more user. The mode is not compared, so a shared handle keeps the mode of its first
// opening. Each success needs its own CloseAttribute.
ZKRESULT NTFS_FRS::OpenAttribute(std::uint32_t mode, std::uint32_t type, std::int32_t nameLength, const char16_t* name,
                                 std::int32_t id, NTFS_ATTRIBUTE** out) {
  *out = nullptr;
  if (!(flags_ & kOpen)) return ERR_NTFS_NOT_OPEN;
  for (NTFS_ATTRIBUTE* a : attributes_) {
    if (a && a->Type() == type && a->NameEquals(nameLength, name) && (id < 0 || a->Id() == id)) {
      ++a->Users();
      *out = a;
      return ZK_OK;
    }
  }
  auto* attribute = new NTFS_ATTRIBUTE;
  if (!attribute) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = attribute->Open(this, mode, type, nameLength, name, id)) {
    delete attribute;
    return r;
  }
  attribute->Users() = 1;
  *out = attribute;
  return ZK_OK;
}

// Clears the caller's pointer even when other users remain or the final close fails. The handle is
// closed and deleted only when its last user leaves, so an error from that close reaches this last
// caller alone.
ZKRESULT NTFS_FRS::CloseAttribute(NTFS_ATTRIBUTE*& attribute) {
  NTFS_ATTRIBUTE* a = attribute;
  if (!a || !a->IsOpen() || a->Users() == 0) return ERR_INVALID_PARAMETER;
  bool registered = false;
  for (NTFS_ATTRIBUTE* slot : attributes_) registered |= slot == a;
  if (!registered) return ERR_INVALID_PARAMETER;
  attribute = nullptr;
  if (--a->Users() > 0) return ZK_OK;
  const ZKRESULT r = a->Close();
  delete a;
  return r;
}
