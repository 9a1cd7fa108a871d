// NTFS_FRS: one open file: its base file record and the extension records that its attribute list
// names, kept in a pool of 16 record buffers, with up to 12 open attribute handles. Objects are
// shared through the volume's registry (NTFS_FILESYSTEM::OpenFrs / CloseFrs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/fs/ntfs/ntfs_allocator.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "foundation/memory.h"
#include "foundation/result_codes.h"

class NTFS_FILESYSTEM;
class NTFS_ATTRIBUTE;

class NTFS_FRS : public ENGINE_OBJECT {
 public:
  static constexpr std::uint32_t kPoolSlots = 16;
  static constexpr std::uint32_t kAttributeSlots = 12;
  static constexpr std::uint32_t kMagic = 0x5F535246;  // "FRS_"

  // Flags.
  static constexpr std::uint32_t kOpen = 0x01;
  static constexpr std::uint32_t kInUse = 0x02;
  static constexpr std::uint32_t kRead = 0x04;
  static constexpr std::uint32_t kChanged = 0x08;
  static constexpr std::uint32_t kTolerant = 0x10;
  static constexpr std::uint32_t kListLoaded = 0x20;
  static constexpr std::uint32_t kOwnsList = 0x40;
  // Bytes of a non-resident list attribute whose value lies in one run of clusters, at most.
  static constexpr std::uint32_t kNonResidentListRoom = 80;
  // The longest attribute list value read or written.
  static constexpr std::uint32_t kMaxListLength = 0x40000;

  NTFS_FRS() = default;
  ~NTFS_FRS();
  NTFS_FRS(const NTFS_FRS&) = delete;
  NTFS_FRS& operator=(const NTFS_FRS&) = delete;

  // Opens record n (FRS_MODE_READ or FRS_MODE_READ_IN_USE, with FRS_MODE_TOLERANT) and registers
  // it with the volume. ERR_NTFS_BAD_MODE for a mode this object does not carry.
  ZKRESULT Open(NTFS_FILESYSTEM* volume, std::uint32_t record, std::uint32_t mode);
  // Writes a changed file, closes the attribute handles, the pool buffers and the list, and leaves
  // the registry; the first failure is answered.
  ZKRESULT Close();
  // Writes every held record buffer (changed or not) and clears the changed marks.
  ZKRESULT Write();
  // The standard attributes of a new record: $STANDARD_INFORMATION (72 bytes with a security id on
  // volumes of version 3 and later, else 48), a $FILE_NAME, and a $SECURITY_DESCRIPTOR of one of
  // the built-in kinds (version 1.x volumes keep descriptors in their records).
  ZKRESULT AddStandardInformation(std::uint32_t fileAttributes, std::uint32_t securityId);
  ZKRESULT AddFileName(std::uint32_t parent, std::uint16_t parentSequence, std::uint32_t nameLength,
                       const char16_t* name, std::uint8_t nameSpace, std::uint32_t fileAttributes,
                       std::uint64_t allocatedSize, std::uint64_t dataSize);
  ZKRESULT AddSecurityDescriptor(std::uint32_t kind);

  // ---- Attribute records of the base record ----
  // Makes room for a new attribute record of `length` bytes in its place in type and name order and
  // fills its header (type, form, name, the record's next id); the rest is zeroed. ERR_NTFS_NOT_OPEN
  // for a record not in use, ERR_NTFS_ATTRIBUTE_DATA when the record has no room.
  ZKRESULT InsertAttribute(std::uint32_t type, bool nonResident, std::uint32_t nameLength, const char16_t* name,
                           std::uint32_t length, std::uint8_t** attribute);
  // A resident attribute holding the value; a non-resident one without clusters.
  ZKRESULT AddResidentAttribute(std::uint32_t type, std::uint32_t nameLength, const char16_t* name,
                                const void* value, std::uint32_t valueLength, std::uint8_t** attribute = nullptr);
  ZKRESULT AddNonResidentAttribute(std::uint32_t type, std::uint32_t nameLength, const char16_t* name,
                                   std::uint8_t** attribute = nullptr);
  // Takes the attribute record out of the base record (closing its open handle first; a
  // non-resident attribute's clusters stay as they are: the caller frees them).
  ZKRESULT RemoveAttribute(std::uint8_t* attribute);
  // Rewrites the first segment of an attribute in the record that holds it (the base record, or
  // the extension record the attribute list names), keeping its type, name and instance number so
  // that a list entry naming it stays true: as a resident value of `length` bytes, or (with
  // nonResident) as a non-resident attribute without clusters. Handles open on it are closed; the
  // attributes after it move. ERR_NTFS_ATTRIBUTE_DATA when that record has no room, and
  // ERR_NTFS_NON_RESIDENT for an attribute that is non-resident already: the record is then
  // unchanged. An extension record is written at once; the base record when the file is.
  ZKRESULT RewriteResident(std::uint32_t type, std::int32_t nameLength, const char16_t* name, const void* value,
                           std::uint32_t length, bool nonResident);
  // A resident attribute (in the base record, in an extension record, or not there yet) put with
  // the value into a new extension record of its own, named by the attribute list (made when the
  // file has none): what a full record does to let an attribute grow. The new record goes down
  // first, then the base record with the new list, then the record the attribute left (freed when
  // nothing else is left in it). A base record too full for the list first lets its largest
  // movable resident attribute go the same way, where that leaves room. ERR_NTFS_ATTRIBUTE_DATA, with nothing
  // changed, when the base record cannot hold the new list even so; ERR_NTFS_NON_RESIDENT for a
  // non-resident one.
  // Defined beside the list builders of the run-list spreading (ntfs_attribute.cpp).
  ZKRESULT MoveResidentOut(std::uint32_t type, std::int32_t nameLength, const char16_t* name, const void* value,
                           std::uint32_t length);
  // The longest resident attribute in the base record other than `except` that may live in an
  // extension record (not $STANDARD_INFORMATION, the list, a $FILE_NAME, the volume's name and
  // information or an index root), or null.
  const std::uint8_t* LargestMovableResident(const std::uint8_t* except) const;
  // Whether RewriteResident would find room (nothing changes).
  ZKRESULT CanRewriteResident(std::uint32_t type, std::int32_t nameLength, const char16_t* name, std::uint32_t length,
                              bool nonResident);

  // Puts a new attribute list value into the base record in place of the one there, and loads it:
  // resident while the record has room for it, else non-resident in clusters of its own (new ones,
  // written at once; the old list's clusters are freed). ERR_NTFS_ATTRIBUTE_DATA when even the
  // non-resident form does not fit the record, ERR_NTFS_VOLUME_FULL without clusters for it; the
  // record is then as it was.
  ZKRESULT ReplaceAttributeList(const std::uint8_t* value, std::uint32_t length);
  // Bytes of the list attribute ReplaceAttributeList makes non-resident for a value of `length`
  // bytes in one run of clusters anywhere on this volume (at most kNonResidentListRoom).
  std::uint32_t NonResidentListRoom(std::uint32_t length) const;
  // Takes the attribute list out of the base record, freeing a non-resident list's clusters.
  ZKRESULT RemoveAttributeList();
  // The clusters of a non-resident list (none for a resident one or none at all).
  ZKRESULT ListClusters(std::vector<ntfs::CLUSTER_RANGE>* runs) const;
  // The list attribute record in the base record, or null.
  const std::uint8_t* AttributeListRecord() const { return (flags_ & kListLoaded) ? listAttribute_ : nullptr; }

  // Bytes [from, end) of a pool buffer moved by delta: the headers of the open handles there follow
  // (`except` already did).
  void RecordBytesMoved(const std::uint8_t* from, const std::uint8_t* end, std::ptrdiff_t delta,
                        NTFS_ATTRIBUTE* except);
  // Marks the file changed: Close writes it.
  void MarkChanged() { flags_ |= kChanged; }

  // ---- The buffer pool ----
  ZKRESULT OpenFrsBuf(std::uint32_t record, std::int32_t* handle);
  ZKRESULT CloseFrsBuf(std::int32_t handle);
  ZKRESULT SetFrsBufDirty(std::int32_t handle, std::uint32_t value);
  std::uint8_t* GetFrsBuf(std::int32_t handle);
  // Opens an extension record of this file in the pool, read and checked: it must be in use, name
  // this base record and carry `sequence` (ERR_NTFS_EXTENSION_HEADER otherwise).
  ZKRESULT OpenExtensionRecord(std::uint32_t record, std::uint16_t sequence, std::int32_t* handle);

  // ---- Attributes ----
  // A shared or new handle of the attribute (mode bit 0: non-resident; mode 3: either form).
  ZKRESULT OpenAttribute(std::uint32_t mode, std::uint32_t type, std::int32_t nameLength, const char16_t* name,
                         std::int32_t id, NTFS_ATTRIBUTE** out);
  ZKRESULT CloseAttribute(NTFS_ATTRIBUTE*& attribute);
  ZKRESULT RegisterAttribute(NTFS_ATTRIBUTE* attribute);
  void UnregisterAttribute(NTFS_ATTRIBUTE* attribute);

  // The attribute list (after Open): its entries and length; null when the file has none.
  const std::uint8_t* AttributeList(std::uint32_t* length) const {
    if (length) *length = listLength_;
    return (flags_ & kListLoaded) ? listValue_ : nullptr;
  }

  NTFS_FILESYSTEM* Volume() const { return volume_; }
  std::uint32_t RecordNumber() const { return record_; }
  std::uint32_t Flags() const { return flags_; }
  bool IsOpen() const { return magic_ == kMagic; }
  std::uint8_t* BaseRecord() { return pool_[0].buffer; }
  std::uint16_t SequenceNumber() const;
  std::uint32_t& UseCount() { return useCount_; }

 private:
  struct POOL_SLOT {
    std::uint8_t* buffer = nullptr;
    std::uint32_t record = 0;
    std::uint32_t openCount = 0;
    std::uint32_t changed = 0;
  };

  ZKRESULT LoadAttributeList(const std::uint8_t* listAttribute);
  // The pool slot and record bytes of an attribute's first segment (base record or extension
  // record); the caller closes the slot.
  ZKRESULT FindFirstSegment(std::uint32_t type, std::int32_t nameLength, const char16_t* name, std::int32_t* handle,
                            std::uint8_t** attribute);
  // The length of the attribute record RewriteResident makes of `old`.
  static std::uint32_t RewrittenLength(const std::uint8_t* old, std::uint32_t length, bool nonResident);
  // Record n (below 16 one of the volume's own files) as the volume builds it: in use, with its
  // standard attributes and, for records below 16, its name in the root directory.
  ZKRESULT BuildSystemRecord(std::uint32_t n);
  void Clear();

  std::uint32_t magic_ = 0;
  NTFS_FILESYSTEM* volume_ = nullptr;
  const std::uint8_t* listAttribute_ = nullptr;
  std::uint8_t* listValue_ = nullptr;
  std::uint32_t listLength_ = 0;
  std::uint32_t record_ = 0;
  std::uint32_t flags_ = 0;
  POOL_SLOT pool_[kPoolSlots];
  NTFS_ATTRIBUTE* attributes_[kAttributeSlots] = {};
  std::uint32_t useCount_ = 0;
  bool registered_ = false;
};
