#include "engine/fs/ntfs/ntfs_frs.h"

#include <cstring>

#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"

using namespace ntfs;

namespace {

// Windows never lets an attribute list grow past 256 KiB; a longer one is damage.
constexpr std::uint64_t kMaxAttributeList = 0x40000;

}  // namespace

NTFS_FRS::~NTFS_FRS() {
  if (flags_ & kOpen) Close();
}

std::uint16_t NTFS_FRS::SequenceNumber() const {
  return pool_[0].buffer ? RecordHeader(pool_[0].buffer)->sequenceNumber.Get() : std::uint16_t{0};
}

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
  if (flags_ & kOpen) Close();
  if (!volume || !volume->IsLoaded()) return ERR_NTFS_NOT_OPEN;
  const std::uint32_t kind = mode & 0x0F;
  // System records are built with their standard attributes by the writing side of the engine,
  // which this object does not carry yet.
  if (kind != FRS_MODE_NEW && kind != FRS_MODE_READ && kind != FRS_MODE_READ_IN_USE) return ERR_NTFS_BAD_MODE;
  volume_ = volume;
  record_ = record;
  flags_ = kOpen;
  if (mode & FRS_MODE_TOLERANT) flags_ |= kTolerant;
  std::int32_t handle = -1;
  ZKRESULT r = OpenFrsBuf(record, &handle);
  if (r == ZK_OK && kind == FRS_MODE_NEW) {
    // A new record: an empty header, nothing read; it is not in use until attributes are added.
    volume->InitFrsHeader(pool_[0].buffer, 0, record);
  } else if (r == ZK_OK) {
    r = volume->ReadFrs(record, pool_[0].buffer, kind == FRS_MODE_READ_IN_USE);
  }
  if (r == ZK_OK && kind != FRS_MODE_NEW) {
    const FILE_RECORD_HEADER* h = RecordHeader(pool_[0].buffer);
    if (std::memcmp(h->magic, "FILE", 4) == 0 && (h->flags & FRS_FLAG_IN_USE)) {
      flags_ |= kInUse | kRead;
      const std::uint8_t* list = nullptr;
      RECORD_CHECK check;
      check.frsSize = volume->GetFrsSize();
      r = CheckRecord(pool_[0].buffer, check, &list);
      if (r == ZK_OK && h->baseRecord != 0) {
        if (flags_ & kTolerant) flags_ |= kTolerant;
        else r = ERR_NTFS_EXTENSION_AS_BASE;
      }
      if (r == ZK_OK && list) r = LoadAttributeList(list);
    } else if (kind == FRS_MODE_READ_IN_USE) {
      r = ERR_NTFS_FRS_SIGNATURE;
    }
  }
  if (r == ZK_OK) r = volume->RegisterFrs(this);
  if (r != ZK_OK) {
    Close();
    return r;
  }
  registered_ = true;
  magic_ = kMagic;
  return ZK_OK;
}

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
  if (size == 0 || size > kMaxAttributeList) return ERR_NTFS_ATTRIBUTE_LIST_LENGTH;
  NTFS_ATTRIBUTE* list = nullptr;
  ZKRESULT r = OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_ATTRIBUTE_LIST, 0, nullptr, -1, &list);
  if (r != ZK_OK) return r;
  void* block = nullptr;
  if (zkGetMemory(static_cast<std::size_t>(size), &block) != ZK_OK) r = ERR_OUT_OF_MEMORY;
  if (r == ZK_OK) r = list->Read(0, block, static_cast<std::uint32_t>(size));
  if (r == ZK_OK) r = CheckAttributeList(static_cast<std::uint8_t*>(block), static_cast<std::uint32_t>(size));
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

ZKRESULT NTFS_FRS::Write() {
  if (magic_ != kMagic || !volume_) return ERR_NTFS_NOT_OPEN;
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

void NTFS_FRS::RecordBytesMoved(const std::uint8_t* from, const std::uint8_t* end, std::ptrdiff_t delta,
                                NTFS_ATTRIBUTE* except) {
  for (NTFS_ATTRIBUTE* a : attributes_)
    if (a && a != except) a->RecordBytesMoved(from, end, delta);
}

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
    std::memset(block, 0, volume_->GetFrsSize());
    pool_[i] = POOL_SLOT{static_cast<std::uint8_t*>(block), record, 1, 0};
    *handle = i;
    return ZK_OK;
  }
  DbgPrint("NTFS_FRS::OpenFrsBuf error out of buffers.\n");
  return ERR_NTFS_NOT_FOUND;
}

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

ZKRESULT NTFS_FRS::SetFrsBufDirty(std::int32_t handle, std::uint32_t value) {
  if (handle < 0 || handle >= static_cast<std::int32_t>(kPoolSlots)) return ERR_INVALID_PARAMETER;
  if (!pool_[handle].openCount) {
    DbgPrint("NTFS_FRS::SetFrsBufDirty error - buffer not open.\n");
    return ERR_INVALID_PARAMETER;
  }
  pool_[handle].changed = value;
  return ZK_OK;
}

std::uint8_t* NTFS_FRS::GetFrsBuf(std::int32_t handle) {
  if (handle < 0 || handle >= static_cast<std::int32_t>(kPoolSlots)) return nullptr;
  if (!pool_[handle].openCount) {
    DbgPrint("NTFS_FRS::GetFrsBuf error - buffer not open.\n");
    return nullptr;
  }
  return pool_[handle].buffer;
}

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
      check.baseRecord = record_;
      check.baseSequence = SequenceNumber();
      r = CheckRecord(pool_[h].buffer, check, nullptr);
    }
    if (r != ZK_OK) {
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
