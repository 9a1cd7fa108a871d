// Security of new files. A new file or directory takes the descriptor its parent directory passes
// on (the inheritable ACEs of the parent's DACL and SACL made into the child's). On volumes of
// version 3 and later the descriptor lives in $Secure: an entry with the same bytes is found
// through the "$SDH" hash index and shared, else the descriptor is added to "$SDS" (both copies)
// and indexed in "$SII" and "$SDH"; the file's $STANDARD_INFORMATION names its security id. Older
// volumes keep the descriptor in the file's own $SECURITY_DESCRIPTOR.
#include "engine/fs/ntfs/ntfs_security.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

namespace ntfs {

namespace {

constexpr std::uint32_t kHeaderLength = 20;  // revision, control, four offsets
constexpr std::uint32_t kAclHeader = 8;
constexpr std::uint8_t kCreatorOwner[12] = {1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0};  // S-1-3-0
constexpr std::uint8_t kCreatorGroup[12] = {1, 1, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0};  // S-1-3-1
constexpr std::uint32_t kGenericRights = 0xF0000000;

// Generic rights as the file rights they stand for.
std::uint32_t MapGenericRights(std::uint32_t mask) {
  std::uint32_t out = mask & ~kGenericRights;
  if (mask & 0x80000000) out |= 0x120089;  // read
  if (mask & 0x40000000) out |= 0x120116;  // write
  if (mask & 0x20000000) out |= 0x1200A0;  // execute
  if (mask & 0x10000000) out |= 0x1F01FF;  // all
  return out;
}

// The length of the SID at `at`, or 0 when it does not fit the buffer.
std::uint32_t SidLength(const std::uint8_t* d, std::uint32_t length, std::uint32_t at) {
  if (at < kHeaderLength || at > length || length - at < 8) return 0;
  const std::uint32_t n = 8 + 4u * d[at + 1];
  return d[at] == 1 && n <= length - at ? n : 0;
}

// The ACL at `at` checked: its size inside the buffer, every ACE inside the ACL.
bool AclFits(const std::uint8_t* d, std::uint32_t length, std::uint32_t at) {
  if (at < kHeaderLength || at > length || length - at < kAclHeader) return false;
  const std::uint32_t size = zk::LoadLE16(d + at + 2);
  if (size < kAclHeader || size > length - at) return false;
  std::uint32_t p = kAclHeader;
  for (std::uint32_t i = 0, n = zk::LoadLE16(d + at + 4); i < n; ++i) {
    if (size - p < 8) return false;
    const std::uint32_t aceSize = zk::LoadLE16(d + at + p + 2);
    if (aceSize < 8 || aceSize > size - p) return false;
    p += aceSize;
  }
  return true;
}

struct SOURCE {
  const std::uint8_t* d;
  std::uint32_t owner, ownerLength, group, groupLength;
};

// Adds the ACEs of the ACL at `at` that a child of that kind inherits.
void InheritAcl(const SOURCE& s, std::uint32_t at, bool directory, std::vector<std::uint8_t>* out,
                std::uint32_t* count) {
  const std::uint8_t* acl = s.d + at;
  std::uint32_t p = kAclHeader;
  auto push = [&](const std::uint8_t* ace, std::uint32_t aceSize, std::uint8_t flags, std::uint32_t mask,
                  const std::uint8_t* sid, std::uint32_t sidLength) {
    const std::size_t start = out->size();
    if (sid) {
      out->resize(start + 8 + sidLength);
      std::memcpy(out->data() + start + 8, sid, sidLength);
    } else {
      out->insert(out->end(), ace, ace + aceSize);
    }
    std::uint8_t* a = out->data() + start;
    a[0] = ace[0];
    a[1] = flags;
    zk::StoreLE16(a + 2, static_cast<std::uint16_t>(out->size() - start));
    zk::StoreLE32(a + 4, mask);
    ++*count;
  };
  for (std::uint32_t i = 0, n = zk::LoadLE16(acl + 4); i < n; ++i) {
    const std::uint8_t* ace = acl + p;
    const std::uint32_t aceSize = zk::LoadLE16(ace + 2);
    p += aceSize;
    const std::uint8_t f = ace[1];
    const bool applies = directory ? (f & ACE_CONTAINER_INHERIT) != 0 : (f & ACE_OBJECT_INHERIT) != 0;
    const bool propagates = directory && !(f & ACE_NO_PROPAGATE_INHERIT) && (f & (ACE_OBJECT_INHERIT | ACE_CONTAINER_INHERIT));
    if (!applies && !propagates) continue;
    const std::uint8_t audit = f & ACE_AUDIT_FLAGS;
    const std::uint8_t inheritFlags = f & (ACE_OBJECT_INHERIT | ACE_CONTAINER_INHERIT);
    const std::uint32_t mask = zk::LoadLE32(ace + 4);
    // Allowed, denied, audit and alarm ACEs carry their SID right after the mask.
    const bool plain = ace[0] <= 3 && aceSize >= 20;
    const std::uint8_t* substitute = nullptr;
    std::uint32_t substituteLength = 0;
    if (plain && aceSize >= 8 + sizeof kCreatorOwner) {
      if (std::memcmp(ace + 8, kCreatorOwner, sizeof kCreatorOwner) == 0 && s.ownerLength) {
        substitute = s.d + s.owner;
        substituteLength = s.ownerLength;
      } else if (std::memcmp(ace + 8, kCreatorGroup, sizeof kCreatorGroup) == 0 && s.groupLength) {
        substitute = s.d + s.group;
        substituteLength = s.groupLength;
      }
    }
    if (applies) {
      if (propagates && !substitute && !(mask & kGenericRights)) {
        // One ACE serves the directory itself and its children.
        push(ace, aceSize, inheritFlags | ACE_INHERITED | audit, mask, nullptr, 0);
        continue;
      }
      push(ace, aceSize, ACE_INHERITED | audit, MapGenericRights(mask), substitute, substituteLength);
    }
    if (propagates) push(ace, aceSize, inheritFlags | ACE_INHERIT_ONLY | ACE_INHERITED | audit, mask, nullptr, 0);
  }
}

}  // namespace

std::uint32_t SecurityDescriptorHash(const std::uint8_t* descriptor, std::uint32_t length) {
  std::uint32_t hash = 0;
  for (std::uint32_t i = 0; i + 4 <= length; i += 4) hash = ((hash << 3) | (hash >> 29)) + zk::LoadLE32(descriptor + i);
  return hash;
}

ZKRESULT CheckSecurityDescriptor(const std::uint8_t* d, std::uint32_t length) {
  if (!d || length < kHeaderLength || length > kMaxSecurityDescriptor || d[0] != 1) return ERR_NTFS_ATTRIBUTE_DATA;
  const std::uint16_t control = zk::LoadLE16(d + 2);
  if (!(control & SE_SELF_RELATIVE)) return ERR_NTFS_ATTRIBUTE_DATA;
  for (std::uint32_t field : {4u, 8u}) {
    const std::uint32_t at = zk::LoadLE32(d + field);
    if (at && !SidLength(d, length, at)) return ERR_NTFS_ATTRIBUTE_DATA;
  }
  const std::uint32_t sacl = zk::LoadLE32(d + 12), dacl = zk::LoadLE32(d + 16);
  if ((control & SE_SACL_PRESENT) && sacl && !AclFits(d, length, sacl)) return ERR_NTFS_ATTRIBUTE_DATA;
  if ((control & SE_DACL_PRESENT) && dacl && !AclFits(d, length, dacl)) return ERR_NTFS_ATTRIBUTE_DATA;
  return ZK_OK;
}

ZKRESULT InheritSecurityDescriptor(const std::uint8_t* parent, std::uint32_t length, bool directory,
                                   std::vector<std::uint8_t>* child, bool* inherited) {
  child->clear();
  *inherited = false;
  if (ZKRESULT r = CheckSecurityDescriptor(parent, length)) return r;
  const std::uint16_t control = zk::LoadLE16(parent + 2);
  SOURCE s{parent, zk::LoadLE32(parent + 4), 0, zk::LoadLE32(parent + 8), 0};
  if (s.owner) s.ownerLength = SidLength(parent, length, s.owner);
  if (s.group) s.groupLength = SidLength(parent, length, s.group);
  const std::uint32_t sacl = zk::LoadLE32(parent + 12), dacl = zk::LoadLE32(parent + 16);
  // A missing or null DACL passes nothing on.
  if (!(control & SE_DACL_PRESENT) || !dacl) return ZK_OK;

  std::vector<std::uint8_t> daclAces, saclAces;
  std::uint32_t daclCount = 0, saclCount = 0;
  InheritAcl(s, dacl, directory, &daclAces, &daclCount);
  if (daclCount == 0) return ZK_OK;
  if ((control & SE_SACL_PRESENT) && sacl) InheritAcl(s, sacl, directory, &saclAces, &saclCount);

  // Header, SACL, DACL, owner, group.
  std::vector<std::uint8_t>& out = *child;
  out.assign(kHeaderLength, 0);
  out[0] = 1;
  std::uint16_t childControl = SE_SELF_RELATIVE | SE_DACL_PRESENT | (control & (SE_DACL_AUTO_INHERITED | SE_SACL_AUTO_INHERITED));
  auto appendAcl = [&](std::uint32_t source, const std::vector<std::uint8_t>& aces, std::uint32_t count) {
    const std::uint32_t at = static_cast<std::uint32_t>(out.size());
    out.resize(at + kAclHeader);
    out[at] = parent[source];  // the parent's ACL revision (object ACEs need 4)
    zk::StoreLE16(out.data() + at + 2, static_cast<std::uint16_t>(kAclHeader + aces.size()));
    zk::StoreLE16(out.data() + at + 4, static_cast<std::uint16_t>(count));
    out.insert(out.end(), aces.begin(), aces.end());
    return at;
  };
  if (saclCount) {
    childControl |= SE_SACL_PRESENT;
    zk::StoreLE32(out.data() + 12, appendAcl(sacl, saclAces, saclCount));
  } else {
    childControl &= static_cast<std::uint16_t>(~SE_SACL_AUTO_INHERITED);
  }
  zk::StoreLE32(out.data() + 16, appendAcl(dacl, daclAces, daclCount));
  if (s.ownerLength) {
    zk::StoreLE32(out.data() + 4, static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), parent + s.owner, parent + s.owner + s.ownerLength);
  }
  if (s.groupLength) {
    zk::StoreLE32(out.data() + 8, static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), parent + s.group, parent + s.group + s.groupLength);
  }
  zk::StoreLE16(out.data() + 2, childControl);
  if (out.size() > kMaxSecurityDescriptor) {
    out.clear();
    return ERR_NTFS_ATTRIBUTE_DATA;
  }
  *inherited = true;
  return ZK_OK;
}

}  // namespace ntfs

using namespace ntfs;

namespace {

constexpr std::uint32_t kSecureRecord = 9;
constexpr char16_t kSds[] = u"$SDS";
constexpr char16_t kSii[] = u"$SII";
constexpr char16_t kSdh[] = u"$SDH";
constexpr std::int32_t kStreamNameLength = 4;
constexpr std::uint32_t kSiiEntryLength = 40;
constexpr std::uint32_t kSdhEntryLength = 48;
// Ends a walk early; never leaves this file.
constexpr ZKRESULT kWalkStop = 0xFFFFFFF0;

// The SDS header a view-index entry of $Secure carries as its data.
bool EntryData(const std::uint8_t* entry, SDS_ENTRY_HEADER* out) {
  const std::uint32_t offset = zk::LoadLE16(entry), length = zk::LoadLE16(entry + 2);
  const std::uint32_t entryLength = zk::LoadLE16(entry + 8);
  if (length < sizeof(SDS_ENTRY_HEADER) || offset + sizeof(SDS_ENTRY_HEADER) > entryLength) return false;
  std::memcpy(out, entry + offset, sizeof *out);
  return true;
}

// One descriptor of "$SDS" by its header, checked against the header stored before it.
ZKRESULT ReadSdsDescriptor(NTFS_ATTRIBUTE* sds, const SDS_ENTRY_HEADER& where, std::vector<std::uint8_t>* out) {
  const std::uint32_t length = where.length.Get();
  if (length <= sizeof(SDS_ENTRY_HEADER) || length > sizeof(SDS_ENTRY_HEADER) + kMaxSecurityDescriptor)
    return ERR_NTFS_ATTRIBUTE_DATA;
  const std::uint64_t offset = where.offset.Get();
  if (offset > sds->GetValueSize() || sds->GetValueSize() - offset < length) return ERR_NTFS_ATTRIBUTE_DATA;
  std::vector<std::uint8_t> bytes(length);
  if (ZKRESULT r = sds->Read(offset, bytes.data(), length)) return r;
  SDS_ENTRY_HEADER stored;
  std::memcpy(&stored, bytes.data(), sizeof stored);
  if (stored.securityId.Get() != where.securityId.Get() || stored.length.Get() != length) return ERR_NTFS_ATTRIBUTE_DATA;
  out->assign(bytes.begin() + sizeof(SDS_ENTRY_HEADER), bytes.end());
  return ZK_OK;
}

std::vector<std::uint8_t> ViewEntry(std::uint32_t entryLength, std::uint32_t keyLength, const SDS_ENTRY_HEADER& data) {
  std::vector<std::uint8_t> e(entryLength, 0);
  const std::uint32_t dataOffset = 16 + keyLength;
  zk::StoreLE16(e.data(), static_cast<std::uint16_t>(dataOffset));
  zk::StoreLE16(e.data() + 2, sizeof(SDS_ENTRY_HEADER));
  zk::StoreLE16(e.data() + 8, static_cast<std::uint16_t>(entryLength));
  zk::StoreLE16(e.data() + 10, static_cast<std::uint16_t>(keyLength));
  std::memcpy(e.data() + dataOffset, &data, sizeof data);
  return e;
}

}  // namespace

// The $Secure record with one of its parts open; everything closed in reverse order.
struct NTFS_FILESYSTEM::SECURE_FILE {
  explicit SECURE_FILE(NTFS_FILESYSTEM* v) : volume(v) {}
  SECURE_FILE(const SECURE_FILE&) = delete;
  SECURE_FILE& operator=(const SECURE_FILE&) = delete;
  NTFS_FILESYSTEM* volume;
  NTFS_FRS* file = nullptr;
  NTFS_ATTRIBUTE* sds = nullptr;
  NTFS_INDEX index;
  ZKRESULT Open() { return volume->OpenFrs(kSecureRecord, FRS_MODE_READ_IN_USE, &file); }
  ZKRESULT OpenSds() { return file->OpenAttribute(ATTR_MODE_EITHER, ATTR_DATA, kStreamNameLength, kSds, -1, &sds); }
  ZKRESULT CloseSds() { return sds ? file->CloseAttribute(sds) : ZK_OK; }
  ZKRESULT OpenIndex(const char16_t* name) { return index.Open(file, 0, kStreamNameLength, name); }
  ZKRESULT CloseIndex() { return index.IsOpen() ? index.Close() : ZK_OK; }
  ~SECURE_FILE() {
    CloseIndex();
    CloseSds();
    if (file) volume->CloseFrs(file);
  }
};

ZKRESULT NTFS_FILESYSTEM::ReadSecurityDescriptor(std::uint32_t record, std::vector<std::uint8_t>* descriptor,
                                                 std::uint32_t* securityId) {
  descriptor->clear();
  *securityId = 0;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* attribute = nullptr;
  if (GetMajorVersion() >= 3) {
    if (ZKRESULT r = OpenFrsAttribute(record, ATTR_STANDARD_INFORMATION, 0, nullptr, &frs, &attribute)) return r;
    std::uint32_t length = 0;
    const std::uint8_t* value = attribute->GetResidentValue(&length);
    if (value && length >= 72) *securityId = zk::LoadLE32(value + 52);
    if (ZKRESULT r = CloseFrsAttribute(frs, attribute)) return r;
  }
  if (*securityId != 0) {
    SECURE_FILE secure(this);
    ZKRESULT r = secure.Open();
    if (r == ZK_OK) r = secure.OpenIndex(kSii);
    const std::uint8_t* entry = nullptr;
    if (r == ZK_OK) r = secure.index.FindEntry(4, securityId, &entry);
    SDS_ENTRY_HEADER where;
    if (r == ZK_OK && (!entry || !EntryData(entry, &where) || where.securityId.Get() != *securityId))
      r = ERR_NTFS_ATTRIBUTE_DATA;
    if (r == ZK_OK) r = secure.OpenSds();
    if (r == ZK_OK) r = ReadSdsDescriptor(secure.sds, where, descriptor);
    if (r == ZK_OK) r = CheckSecurityDescriptor(descriptor->data(), static_cast<std::uint32_t>(descriptor->size()));
    if (r) descriptor->clear();
    return r;
  }
  // A descriptor of the record's own, resident or not.
  const ZKRESULT r = OpenFrsAttribute(record, ATTR_SECURITY_DESCRIPTOR, 0, nullptr, &frs, &attribute);
  if (r == ERR_NTFS_NO_ATTRIBUTE) return ZK_OK;
  if (r) return r;
  const std::uint64_t size = attribute->GetValueSize();
  ZKRESULT read = size > kMaxSecurityDescriptor ? ERR_NTFS_ATTRIBUTE_DATA : ZK_OK;
  if (read == ZK_OK) {
    descriptor->resize(static_cast<std::size_t>(size));
    read = attribute->Read(0, descriptor->data(), static_cast<std::uint32_t>(size));
  }
  if (read == ZK_OK) read = CheckSecurityDescriptor(descriptor->data(), static_cast<std::uint32_t>(size));
  if (read) descriptor->clear();
  const ZKRESULT closed = CloseFrsAttribute(frs, attribute);
  return read ? read : closed;
}

ZKRESULT NTFS_FILESYSTEM::SecurityIdFor(const std::vector<std::uint8_t>& descriptor, std::uint32_t* id) {
  *id = 0;
  for (const auto& [bytes, known] : securityCache_)
    if (bytes == descriptor) {
      *id = known;
      return ZK_OK;
    }
  const std::uint32_t length = static_cast<std::uint32_t>(descriptor.size());
  const std::uint32_t hash = SecurityDescriptorHash(descriptor.data(), length);
  SECURE_FILE secure(this);
  if (ZKRESULT r = secure.Open()) return r;
  if (ZKRESULT r = secure.OpenSds()) return r;

  // Entries with the same hash, from $SDH: hash order, so the walk stops past the hash.
  struct MATCHES {
    std::uint32_t hash;
    std::vector<SDS_ENTRY_HEADER> found;
  } matches{hash, {}};
  if (ZKRESULT r = secure.OpenIndex(kSdh)) return r;
  ZKRESULT r = secure.index.Walk(
      [](const std::uint8_t* entry, void* user) -> ZKRESULT {
        auto* m = static_cast<MATCHES*>(user);
        if (zk::LoadLE16(entry + 10) < 8) return ZK_OK;
        const std::uint32_t h = zk::LoadLE32(entry + 16);
        if (h > m->hash) return kWalkStop;
        SDS_ENTRY_HEADER data;
        if (h == m->hash && EntryData(entry, &data)) m->found.push_back(data);
        return ZK_OK;
      },
      nullptr, &matches);
  if (r != ZK_OK && r != kWalkStop) return r;
  secure.CloseIndex();
  for (const SDS_ENTRY_HEADER& candidate : matches.found) {
    std::vector<std::uint8_t> stored;
    if (ReadSdsDescriptor(secure.sds, candidate, &stored) == ZK_OK && stored == descriptor) {
      *id = candidate.securityId.Get();
      break;
    }
  }

  if (*id == 0) {
    // A new entry: the next security id, placed after the last descriptor of "$SDS".
    struct LAST {
      std::uint32_t id = kFirstSecurityId - 1;
      std::uint64_t end = 0;
    } last;
    if ((r = secure.OpenIndex(kSii))) return r;
    r = secure.index.Walk(
        [](const std::uint8_t* entry, void* user) -> ZKRESULT {
          auto* l = static_cast<LAST*>(user);
          SDS_ENTRY_HEADER data;
          if (zk::LoadLE16(entry + 10) < 4 || !EntryData(entry, &data)) return ZK_OK;
          l->id = std::max(l->id, zk::LoadLE32(entry + 16));
          l->end = std::max(l->end, data.offset.Get() + data.length.Get());
          return ZK_OK;
        },
        nullptr, &last);
    if (r) return r;
    secure.CloseIndex();
    if (last.id == 0xFFFFFFFF) return ERR_NTFS_ATTRIBUTE_DATA;
    const std::uint32_t entryLength = static_cast<std::uint32_t>(sizeof(SDS_ENTRY_HEADER)) + length;
    std::uint64_t offset = (last.end + kSdsAlign - 1) / kSdsAlign * kSdsAlign;
    if (offset % (2 * kSdsBlock) + entryLength > kSdsBlock) offset = (offset / (2 * kSdsBlock) + 1) * (2 * kSdsBlock);
    SDS_ENTRY_HEADER header;
    header.hash = hash;
    header.securityId = last.id + 1;
    header.offset = offset;
    header.length = entryLength;
    std::vector<std::uint8_t> bytes(entryLength);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, descriptor.data(), length);

    // Both copies first, beyond every entry that is indexed: a cut before the indexes leaves only
    // bytes nothing names.
    if (!secure.sds->IsNonResident()) {
      // A resident $SDS goes to clusters first (its value written there), where it can grow by
      // whole 256 KiB blocks; it stays in its record and keeps its instance number.
      std::uint32_t valueLength = 0;
      const std::uint8_t* value = secure.sds->GetResidentValue(&valueLength);
      if (!value) return ERR_NTFS_ATTRIBUTE_DATA;
      const std::vector<std::uint8_t> old(value, value + valueLength);
      secure.sds = nullptr;  // the handle goes with the attribute record
      if ((r = secure.file->RewriteResident(ATTR_DATA, kStreamNameLength, kSds, nullptr, 0, true))) return r;
      r = secure.OpenSds();
      const std::uint32_t bpc = GetBytesPerCluster();
      const std::uint32_t clusters = std::max(1u, static_cast<std::uint32_t>((valueLength + bpc - 1) / bpc));
      bool added = false;
      if (r == ZK_OK) r = secure.sds->AddClusts(clusters);
      if (r == ZK_OK) {
        added = true;
        MarkVolumeBitmapChanged();
        r = secure.sds->SetSizes(valueLength, std::uint64_t{clusters} * bpc, 0, true);
      }
      if (r == ZK_OK && valueLength) r = secure.sds->Write(0, old.data(), valueLength);
      if (r != ZK_OK) {
        // The descriptors stay where they were: the record gets its resident value back.
        if (secure.sds) {
          if (added) secure.sds->Truncate(0);
          secure.sds->RunsWritten();
          secure.CloseSds();
        }
        if (secure.file->RewriteResident(ATTR_DATA, kStreamNameLength, kSds, old.data(), valueLength, false) != ZK_OK)
          DbgPrint("NTFS_FILESYSTEM: [Error] the resident $SDS was not put back\n");
        return r;
      }
    }
    NTFS_ATTRIBUTE* sds = secure.sds;
    const std::uint64_t end = offset + kSdsBlock + entryLength;
    std::uint64_t allocated = sds->GetAllocatedSize();
    if (allocated < end) {
      const std::uint32_t bpc = GetBytesPerCluster();
      const auto more = static_cast<std::uint32_t>((end - allocated + bpc - 1) / bpc);
      if ((r = sds->AddClusts(more))) return r;
      MarkVolumeBitmapChanged();
      allocated += std::uint64_t{more} * bpc;
    }
    if (sds->GetValueSize() < end || sds->GetAllocatedSize() < allocated)
      if ((r = sds->SetSizes(std::max(end, sds->GetValueSize()), allocated, sds->GetInitializedSize(), false))) return r;
    if ((r = sds->Write(offset, bytes.data(), entryLength))) return r;
    if ((r = sds->Write(offset + kSdsBlock, bytes.data(), entryLength))) return r;
    if ((r = secure.CloseSds())) return r;
    if ((r = secure.file->Write())) return r;
    if (stateFlags_ & kStateVolumeBitmapChanged) {
      if ((r = WriteVolumeBitmap())) return r;
    }

    // Then the indexes: by id, then by hash. A failed hash entry takes the id entry out again.
    std::vector<std::uint8_t> siiEntry = ViewEntry(kSiiEntryLength, 4, header);
    zk::StoreLE32(siiEntry.data() + 16, header.securityId.Get());
    std::vector<std::uint8_t> sdh = ViewEntry(kSdhEntryLength, 8, header);
    zk::StoreLE32(sdh.data() + 16, hash);
    zk::StoreLE32(sdh.data() + 20, header.securityId.Get());
    const std::uint8_t padding[4] = {'I', 0, 'I', 0};  // the padding Windows writes
    std::memcpy(sdh.data() + 44, padding, sizeof padding);
    if ((r = secure.OpenIndex(kSii))) return r;
    if ((r = secure.index.InsertEntry(siiEntry.data(), kSiiEntryLength))) return r;
    secure.CloseIndex();
    if ((r = secure.OpenIndex(kSdh)) == ZK_OK) r = secure.index.InsertEntry(sdh.data(), kSdhEntryLength);
    secure.CloseIndex();
    if (r) {
      DbgPrint("SecurityIdFor: [Error] indexing security id %lu by hash failed. zkRet == %lu\n",
               header.securityId.Get(), r);
      if (secure.OpenIndex(kSii) == ZK_OK) secure.index.DeleteEntry(siiEntry.data(), kSiiEntryLength);
      return r;
    }
    if (stateFlags_ & kStateVolumeBitmapChanged) {
      if ((r = WriteVolumeBitmap())) return r;
    }
    *id = header.securityId.Get();
  }
  if (securityCache_.size() >= kSecurityCacheSize) securityCache_.erase(securityCache_.begin());
  securityCache_.emplace_back(descriptor, *id);
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::ParentSecurity(std::uint32_t parent, bool directory, std::uint32_t* securityId,
                                         std::vector<std::uint8_t>* descriptor) {
  *securityId = 0;
  descriptor->clear();
  std::vector<std::uint8_t> own;
  std::uint32_t parentId = 0;
  ZKRESULT r = ReadSecurityDescriptor(parent, &own, &parentId);
  if (r == ERR_NTFS_ATTRIBUTE_DATA) {
    // A damaged descriptor passes nothing on: the new file gets the format's default.
    DbgPrint("ParentSecurity: [Warning] the descriptor of directory %lu is damaged\n", parent);
    return ZK_OK;
  }
  if (r) return r;
  if (own.empty()) {
    *securityId = parentId;
    return ZK_OK;
  }
  std::vector<std::uint8_t> child;
  bool inherited = false;
  if ((r = InheritSecurityDescriptor(own.data(), static_cast<std::uint32_t>(own.size()), directory, &child, &inherited)))
    return r;
  // A directory that passes nothing on lends its own descriptor.
  if (!inherited) {
    if (parentId != 0) {
      *securityId = parentId;
      return ZK_OK;
    }
    child = std::move(own);
  }
  if (GetMajorVersion() >= 3) return SecurityIdFor(child, securityId);
  *descriptor = std::move(child);
  return ZK_OK;
}

namespace {

// The first security ids after the built-in ones that $Secure keeps: the last descriptor met that
// passes ACEs on (an inheritance flag on one of its ACEs) serves new directories, the last one
// that does not serves new files.
struct SECURITY_SCAN {
  NTFS_ATTRIBUTE* sds;
  std::uint32_t fileId = 0;
  std::uint32_t directoryId = 0;
};

constexpr std::uint32_t kFirstScannedId = 258;
constexpr std::uint16_t kDaclPresent = 0x0004;
constexpr std::uint8_t kInheritFlags = 0x01 | 0x02 | 0x08;  // object, container, inherit only

ZKRESULT SecurityIdScan(const std::uint8_t* entry, void* user) {
  auto* scan = static_cast<SECURITY_SCAN*>(user);
  SDS_ENTRY_HEADER where;
  if (zk::LoadLE16(entry + 10) < 4 || !EntryData(entry, &where)) return ZK_OK;
  const std::uint32_t id = zk::LoadLE32(entry + 16);
  if (id < kFirstScannedId || where.securityId.Get() != id) return ZK_OK;
  std::vector<std::uint8_t> d;
  // A descriptor that does not read or check whole is passed over.
  if (ReadSdsDescriptor(scan->sds, where, &d) != ZK_OK ||
      CheckSecurityDescriptor(d.data(), static_cast<std::uint32_t>(d.size())) != ZK_OK)
    return ZK_OK;
  const auto length = static_cast<std::uint32_t>(d.size());
  const std::uint32_t dacl = zk::LoadLE32(d.data() + 16);
  if (!(zk::LoadLE16(d.data() + 2) & kDaclPresent) || dacl == 0 || !AclFits(d.data(), length, dacl)) return ZK_OK;
  bool inherits = false;
  for (std::uint32_t i = 0, p = kAclHeader, n = zk::LoadLE16(d.data() + dacl + 4); i < n; ++i) {
    inherits |= (d[dacl + p + 1] & kInheritFlags) != 0;
    p += zk::LoadLE16(d.data() + dacl + p + 2);
  }
  (inherits ? scan->directoryId : scan->fileId) = id;
  return scan->fileId && scan->directoryId ? kWalkStop : ZK_OK;
}

}  // namespace

ZKRESULT NTFS_FILESYSTEM::FindDefaultSecurityIds() {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (GetMajorVersion() < 3) return ERR_INVALID_PARAMETER;
  if (defaultFileSecurityId_ && defaultDirectorySecurityId_) return ZK_OK;
  SECURE_FILE secure(this);
  ZKRESULT r = secure.Open();
  if (r == ZK_OK) r = secure.OpenSds();
  if (r == ZK_OK) r = secure.OpenIndex(kSii);
  SECURITY_SCAN scan{secure.sds};
  if (r == ZK_OK) r = secure.index.Walk(SecurityIdScan, nullptr, &scan);
  if (r == kWalkStop) r = ZK_OK;
  if (r != ZK_OK) {
    // A $Secure that does not read whole gives no ids: new records then carry none.
    DbgPrint("NTFS_FILESYSTEM::FindDefaultSecurityIds: $Secure does not read whole (%lu)\n", r);
    return ERR_NTFS_NO_SECURITY_IDS;
  }
  if (!scan.fileId || !scan.directoryId) {
    DbgPrint("NTFS_FILESYSTEM::FindDefaultSecurityIds: $Secure holds no default id for %s\n",
             scan.fileId ? "directories" : "files");
    return ERR_NTFS_NO_SECURITY_IDS;
  }
  defaultFileSecurityId_ = scan.fileId;
  defaultDirectorySecurityId_ = scan.directoryId;
  return ZK_OK;
}
