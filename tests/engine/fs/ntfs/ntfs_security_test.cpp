// Security of new files. The inheritance of descriptors on byte buffers (what a file and what a
// directory take from each kind of parent ACE, damaged descriptors refused), and on volumes made by
// mkntfs: files and directories made through zkengine ntfs share the descriptors their directories
// pass on through $Secure, and hundreds of descriptors added directly grow "$SII" and "$SDH" into
// index blocks and "$SDS" past its first 256 KiB block; ntfssecaudit, ntfsinfo, ntfsfix and fls
// judge the volume.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_security.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/endian.h"
#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"

using namespace ntfs;

namespace {

// The volume as zkengine names it: disk and partition.
const std::string kVolume = "1:1";

using Sid = std::vector<std::uint8_t>;
// SID bytes: revision 1, the count of sub-authorities, a six-byte big-endian authority, then
// little-endian 32-bit sub-authorities. In kAdmins the last four bytes 0x20, 2, 0, 0 read as 0x220
// = 544. Two sub-authorities make 16 bytes, one makes 12, and tests below rely on both lengths.
const Sid kAdmins = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};  // S-1-5-32-544
const Sid kUsers = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 2, 0, 0};   // S-1-5-32-545
const Sid kSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};                 // S-1-5-18
const Sid kCreatorOwner = {1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0};            // S-1-3-0
const Sid kCreatorGroup = {1, 1, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0};            // S-1-3-1

// One access control entry in decoded form, used both to build ACLs and to compare what came out.
// Equality covers the flags too, so a test also notices a wrong inheritance bit.
struct ACE {
  std::uint8_t type, flags;
  std::uint32_t mask;
  Sid sid;
  bool operator==(const ACE& o) const { return type == o.type && flags == o.flags && mask == o.mask && sid == o.sid; }
};

// Lets gtest print the entries of a failed comparison. The SID must not be empty, since its last
// byte is shown to tell the well-known SIDs apart.
std::ostream& operator<<(std::ostream& out, const ACE& a) {
  return out << "{type " << int(a.type) << " flags 0x" << std::hex << int(a.flags) << " mask 0x" << a.mask << std::dec
             << " sid " << a.sid.size() << " bytes, last " << int(a.sid.back()) << "}";
}

// Builds an ACL: an 8-byte header (revision 2, total size at 2, ACE count at 4) and the packed
// ACEs. Size and count are stored at the end, when the length is known; no ACEs give a valid
// 8-byte ACL.
std::vector<std::uint8_t> Acl(const std::vector<ACE>& aces) {
  std::vector<std::uint8_t> acl(8, 0);
  acl[0] = 2;
  for (const ACE& a : aces) {
    const std::size_t at = acl.size();
    acl.resize(at + 8);
    acl[at] = a.type;
    acl[at + 1] = a.flags;
    // An ACE's size covers its 4-byte header, the mask and the SID: 8 + 16 = 24 for kUsers, 8 + 12
    // = 20 for kSystem. Readers step from one ACE to the next by this number.
    zk::StoreLE16(&acl[at + 2], static_cast<std::uint16_t>(8 + a.sid.size()));
    zk::StoreLE32(&acl[at + 4], a.mask);
    acl.insert(acl.end(), a.sid.begin(), a.sid.end());
  }
  zk::StoreLE16(&acl[2], static_cast<std::uint16_t>(acl.size()));
  zk::StoreLE16(&acl[4], static_cast<std::uint16_t>(aces.size()));
  return acl;
}

// A self-relative descriptor: header, DACL, SACL (when given), owner SYSTEM, group Administrators.
std::vector<std::uint8_t> Descriptor(const std::vector<ACE>& dacl, const std::vector<ACE>* sacl = nullptr,
                                     std::uint16_t extraControl = 0) {
  // The 20-byte header holds the control word at 2 and the offsets of owner at 4, group at 8, SACL
  // at 12 and DACL at 16. Each part's offset is taken from the buffer's length just before the
  // part is appended.
  std::vector<std::uint8_t> d(20, 0);
  d[0] = 1;
  std::uint16_t control = SE_SELF_RELATIVE | SE_DACL_PRESENT | extraControl;
  // The DACL follows the header directly, so its offset is fixed. The patch offsets in
  // DamagedDescriptorsAreRefused depend on that.
  zk::StoreLE32(&d[16], 20);
  const std::vector<std::uint8_t> a = Acl(dacl);
  d.insert(d.end(), a.begin(), a.end());
  // Without a SACL the offset at 12 stays 0 and the present bit stays clear, which together mean
  // that there is none.
  if (sacl) {
    control |= SE_SACL_PRESENT;
    zk::StoreLE32(&d[12], static_cast<std::uint32_t>(d.size()));
    const std::vector<std::uint8_t> s = Acl(*sacl);
    d.insert(d.end(), s.begin(), s.end());
  }
  zk::StoreLE32(&d[4], static_cast<std::uint32_t>(d.size()));
  d.insert(d.end(), kSystem.begin(), kSystem.end());
  zk::StoreLE32(&d[8], static_cast<std::uint32_t>(d.size()));
  d.insert(d.end(), kAdmins.begin(), kAdmins.end());
  // Stored last, because the SACL branch may have added its bit to the control word.
  zk::StoreLE16(&d[2], control);
  return d;
}

// Decodes the ACL whose offset is stored at `field`: 12 for the SACL, 16 for the DACL. An offset
// of 0 gives an empty list. Sizes and counts are taken from the bytes without bounds checks, so
// the descriptor has to be well formed.
std::vector<ACE> AcesOf(const std::vector<std::uint8_t>& d, std::uint32_t field) {
  std::vector<ACE> out;
  const std::uint32_t at = zk::LoadLE32(&d[field]);
  if (!at) return out;
  std::uint32_t p = at + 8;
  for (std::uint32_t i = 0, n = zk::LoadLE16(&d[at + 4]); i < n; ++i) {
    const std::uint32_t size = zk::LoadLE16(&d[p + 2]);
    out.push_back({d[p], d[p + 1], zk::LoadLE32(&d[p + 4]), Sid(d.begin() + p + 8, d.begin() + p + size)});
    p += size;
  }
  return out;
}

// In the flags, 0x01 passes an ACE to files, 0x02 to directories, 0x04 stops it after one level,
// 0x08 makes it inherit-only and 0x10 marks it as inherited. So 0x0B is inherit-only for both
// kinds, and 0x1B is the same ACE once inherited. Generic rights or a creator SID need two ACEs on
// a directory: a resolved one for its own use and the unresolved one for its children.
TEST(NtfsSecurityInherit, FilesAndDirectoriesTakeWhatEachParentAceGivesTheirKind) {
  constexpr std::uint32_t kGenericAll = 0x10000000, kGenericRead = 0x80000000, kFull = 0x1F01FF, kRead = 0x1200A9;
  struct Case {
    const char* what;
    ACE parent;
    std::vector<ACE> file, directory;
  } cases[] = {
      {"inherit-only generic: mapped for use, kept generic for the directory's children",
       {0, 0x0B, kGenericAll, kAdmins},
       {{0, 0x10, kFull, kAdmins}},
       {{0, 0x10, kFull, kAdmins}, {0, 0x1B, kGenericAll, kAdmins}}},
      {"generic read and execute maps to read",
       {0, 0x0B, kGenericRead | 0x20000000, kUsers},
       {{0, 0x10, kRead, kUsers}},
       {{0, 0x10, kRead, kUsers}, {0, 0x1B, kGenericRead | 0x20000000, kUsers}}},
      {"specific rights for both kinds: one ACE on a directory",
       {0, 0x03, kRead, kUsers},
       {{0, 0x10, kRead, kUsers}},
       {{0, 0x13, kRead, kUsers}}},
      {"containers only", {1, 0x02, kFull, kUsers}, {}, {{1, 0x12, kFull, kUsers}}},
      {"files only: a directory passes it on without using it",
       {0, 0x01, kRead, kUsers},
       {{0, 0x10, kRead, kUsers}},
       {{0, 0x19, kRead, kUsers}}},
      {"no propagation: children use it, grandchildren do not get it",
       {0, 0x07, kRead, kUsers},
       {{0, 0x10, kRead, kUsers}},
       {{0, 0x10, kRead, kUsers}}},
      {"files only, no propagation: nothing for a directory", {0, 0x05, kRead, kUsers}, {{0, 0x10, kRead, kUsers}}, {}},
      {"the parent's own ACE", {0, 0x00, kFull, kUsers}, {}, {}},
      {"creator owner becomes the owner",
       {0, 0x0B, kGenericAll, kCreatorOwner},
       {{0, 0x10, kFull, kSystem}},
       {{0, 0x10, kFull, kSystem}, {0, 0x1B, kGenericAll, kCreatorOwner}}},
      {"creator group becomes the group, even with specific rights",
       {0, 0x03, kRead, kCreatorGroup},
       {{0, 0x10, kRead, kAdmins}},
       {{0, 0x10, kRead, kAdmins}, {0, 0x1B, kRead, kCreatorGroup}}},
  };
  // Thanks to this ACE something is inherited even where the case's own ACE gives nothing, as with
  // flags 0x00; otherwise the check that `inherited` is true could not hold for the whole table.
  const ACE kept = {0, 0x03, kFull, kSystem};  // every case's DACL also passes this on
  for (const Case& c : cases) {
    // The parent carries the auto-inherited bit, and the child's control word is compared with
    // exactly that bit, the DACL bit and the self-relative bit.
    const std::vector<std::uint8_t> parent = Descriptor({c.parent, kept}, nullptr, SE_DACL_AUTO_INHERITED);
    for (const bool directory : {false, true}) {
      std::vector<ACE> expected = directory ? c.directory : c.file;
      // The ACE kept by each parent comes second in its DACL, so it is expected last. Its flags
      // 0x03 become 0x10 on a file, which has no children, and 0x13 on a directory, which passes
      // it on.
      expected.push_back({0, static_cast<std::uint8_t>(directory ? 0x13 : 0x10), kFull, kSystem});
      std::vector<std::uint8_t> child;
      bool inherited = false;
      ASSERT_EQ(ZK_OK, InheritSecurityDescriptor(parent.data(), static_cast<std::uint32_t>(parent.size()), directory,
                                                 &child, &inherited))
          << c.what;
      ASSERT_TRUE(inherited) << c.what;
      // Checked before AcesOf walks the child, which relies on a well-formed descriptor.
      ASSERT_EQ(ZK_OK, CheckSecurityDescriptor(child.data(), static_cast<std::uint32_t>(child.size()))) << c.what;
      EXPECT_EQ(expected, AcesOf(child, 16)) << c.what << (directory ? " (directory)" : " (file)");
      EXPECT_EQ(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED, zk::LoadLE16(&child[2])) << c.what;
      EXPECT_EQ(0u, zk::LoadLE32(&child[12])) << c.what;
      // Owner and group are those of the parent, found through the offsets at 4 and 8. The lengths
      // 12 and 16 are the sizes of kSystem and kAdmins.
      EXPECT_EQ(kSystem, Sid(child.begin() + zk::LoadLE32(&child[4]), child.begin() + zk::LoadLE32(&child[4]) + 12));
      EXPECT_EQ(kAdmins, Sid(child.begin() + zk::LoadLE32(&child[8]), child.begin() + zk::LoadLE32(&child[8]) + 16));
    }
  }
}

TEST(NtfsSecurityInherit, AuditEntriesKeepTheirFlagsAndNothingInheritableGivesNothing) {
  // Type 2 is an audit ACE, with 0x40 for successful and 0x80 for failed access. For a file 0x43
  // loses its inheritance bits and gains 0x10, which gives 0x50. The second entry has no
  // inheritance bits and must not appear in the child.
  const std::vector<ACE> sacl = {{2, 0x43, 0x1F01FF, kUsers}, {2, 0x80, 0x1F01FF, kAdmins}};
  const std::vector<std::uint8_t> parent = Descriptor({{0, 0x03, 0x1200A9, kUsers}}, &sacl);
  std::vector<std::uint8_t> child;
  bool inherited = false;
  ASSERT_EQ(ZK_OK, InheritSecurityDescriptor(parent.data(), static_cast<std::uint32_t>(parent.size()), false, &child,
                                             &inherited));
  ASSERT_TRUE(inherited);
  EXPECT_EQ((std::vector<ACE>{{2, 0x50, 0x1F01FF, kUsers}}), AcesOf(child, 12));
  EXPECT_TRUE(zk::LoadLE16(&child[2]) & SE_SACL_PRESENT);

  // Only the parent's own ACEs, or no DACL at all: nothing is passed on.
  for (const std::vector<std::uint8_t>& d :
       {Descriptor({{0, 0x00, 0x1F01FF, kUsers}}, &sacl), Descriptor({}, nullptr)}) {
    // The junk in `child` shows that the call itself empties it. The first descriptor's SACL does
    // hold an inheritable entry, yet nothing is passed on, so an inheritable SACL alone is not
    // enough. The second has a DACL with zero ACEs.
    child.assign(3, 1);
    ASSERT_EQ(ZK_OK, InheritSecurityDescriptor(d.data(), static_cast<std::uint32_t>(d.size()), true, &child, &inherited));
    EXPECT_FALSE(inherited);
    EXPECT_TRUE(child.empty());
  }
}

TEST(NtfsSecurityInherit, DamagedDescriptorsAreRefused) {
  // Layout behind the patch offsets: header 0 to 19, ACL header at 20 (size at 22, count at 24),
  // first ACE at 28 with its size at 30, second ACE at 52, owner at 76, group at 88, end at 104.
  // The ACL is 8 + 24 + 24 = 56 bytes long.
  const std::vector<std::uint8_t> good = Descriptor({{0, 0x03, 0x1200A9, kUsers}, {0, 0x0B, 0x10000000, kAdmins}});
  ASSERT_EQ(ZK_OK, CheckSecurityDescriptor(good.data(), static_cast<std::uint32_t>(good.size())));
  struct Case {
    const char* what;
    std::size_t at;   // byte to patch
    int width;        // 1, 2 or 4
    std::uint32_t value;
  } cases[] = {
      {"revision 0", 0, 1, 0},
      {"not self-relative", 2, 2, SE_DACL_PRESENT},
      {"owner past the end", 4, 4, 0xFFFF},
      {"group SID cut by the end", 8, 4, static_cast<std::uint32_t>(good.size() - 8)},
      {"DACL past the end", 16, 4, static_cast<std::uint32_t>(good.size())},
      {"ACL size past the end", 22, 2, 0x4000},
      {"more ACEs than the ACL holds", 24, 2, 3},
      {"ACE of size 0", 30, 2, 0},
      {"ACE past its ACL", 30, 2, 0x200},
  };
  for (const Case& c : cases) {
    // Each case patches a fresh copy, so a refusal is due to that one change.
    std::vector<std::uint8_t> d = good;
    if (c.width == 1) d[c.at] = static_cast<std::uint8_t>(c.value);
    if (c.width == 2) zk::StoreLE16(&d[c.at], static_cast<std::uint16_t>(c.value));
    if (c.width == 4) zk::StoreLE32(&d[c.at], c.value);
    EXPECT_EQ(ERR_NTFS_ATTRIBUTE_DATA, CheckSecurityDescriptor(d.data(), static_cast<std::uint32_t>(d.size()))) << c.what;
    std::vector<std::uint8_t> child;
    // Starts as true so that the check below proves the refusing call clears it.
    bool inherited = true;
    EXPECT_EQ(ERR_NTFS_ATTRIBUTE_DATA,
              InheritSecurityDescriptor(d.data(), static_cast<std::uint32_t>(d.size()), true, &child, &inherited))
        << c.what;
    EXPECT_FALSE(inherited) << c.what;
  }
  // One byte less than the 20-byte header, although the bytes themselves are those of the good
  // descriptor.
  EXPECT_EQ(ERR_NTFS_ATTRIBUTE_DATA, CheckSecurityDescriptor(good.data(), 19));
}

// Works on a volume from two sides. Zk runs the zkengine command line against the disk image,
// while Tool runs the NTFS tools on the partition's own image and first calls PlacePartitionBack
// so that they see what was written to the disk. Some tests also use the volume in this process
// through Load.
class NtfsSecurity : public zktest::NtfsDiskFixture {
 protected:
  void SetUp() override {
    // sfdisk makes one type 7 partition over the whole disk, and part.img gets its size: sectors
    // from the dump times 512. mkntfs is told the start sector (2048) and the geometry because a
    // plain image file cannot supply them.
    MakeVolume({"mkntfs", "ntfsinfo", "ntfsfix", "ntfscat", "ntfssecaudit", "ntfsresize", "fls"},
               "truncate -s 32M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img; "
               "size=$(sfdisk -d disk.img | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'); "
               "truncate -s $((size * 512)) part.img; mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null; "
               "printf 'hello' > hello");
    if (!Ready()) return;
    // The map gives zkengine the image as a writable disk. Zk passes its path in ZK_DISKMAP, so no
    // real disk is involved.
    zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  }
  // Returns only the command's status; its output is dropped. Callers expect 0.
  int Zk(const std::string& args) {
    int status = 0;
    zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine ntfs " + args +
                           " 2>&1",
                       &status);
    return status;
  }
  // Returns the output as text and not the exit status, so callers search it for phrases.
  std::string Tool(const std::string& command) {
    PlacePartitionBack();
    return zktest::RunCommand(zktest::kNtfsSbinPath + command + " 2>&1");
  }
  // Reads the id from ntfsinfo's output; 12 is the length of "Security ID:". If the line is absent
  // the result is -1, which fails the callers' checks for at least 258.
  long SecurityId(const std::string& path) {
    const std::string info = Tool("ntfsinfo -F '" + path + "' " + part_);
    const auto at = info.find("Security ID:");
    return at == std::string::npos ? -1 : std::atol(info.c_str() + at + 12);
  }
  // The descriptor of a file as ntfssecaudit dumps it, checked to be under the security id.
  std::vector<std::uint8_t> AuditedDescriptor(const std::string& path, long id) {
    std::istringstream in(Tool("ntfssecaudit -v " + part_ + " '" + path + "'"));
    std::vector<std::uint8_t> out;
    // The key is printed in hexadecimal: id 258 is looked for as 0x102.
    char key[32];
    std::snprintf(key, sizeof key, "Security key : 0x%lx", id);
    bool keyed = false;
    for (std::string line; std::getline(in, line);) {
      keyed |= line.find(key) != std::string::npos;
      std::istringstream words(line);
      std::string offset, word;
      // Only dump lines begin with a word of exactly six lowercase hex digits, the offset. Other
      // lines of the report are skipped.
      if (!(words >> offset) || offset.size() != 6 || offset.find_first_not_of("0123456789abcdef") != std::string::npos)
        continue;
      // The words after the offset are split into pairs of digits, one byte each, so the grouping
      // of the dump does not matter: "0100" gives 1 and 0.
      while (words >> word)
        for (std::size_t i = 0; i + 2 <= word.size(); i += 2)
          out.push_back(static_cast<std::uint8_t>(std::stoul(word.substr(i, 2), nullptr, 16)));
    }
    EXPECT_TRUE(keyed) << path;
    return out;
  }
  // ntfssecaudit -a: the $SII and $SDH entry counts, and whether its lists agree.
  void ExpectAuditAgrees(std::size_t descriptors) {
    // `descriptors` is the total on the volume, including the two mkntfs made. The searched texts
    // contain the exact counts, so a descriptor added twice fails here as well as a lost one.
    const std::string audit = Tool("ntfssecaudit -a " + part_);
    const std::string n = std::to_string(descriptors);
    EXPECT_NE(std::string::npos, audit.find(n + " valid and 0 deleted entries in $SDS-1")) << audit;
    EXPECT_NE(std::string::npos, audit.find("0 errors in $SDS-1")) << audit;
    EXPECT_NE(std::string::npos, audit.find(n + " valid entries in $SII\n0 errors in $SII")) << audit;
    EXPECT_NE(std::string::npos, audit.find(n + " valid entries in $SDH\n0 errors in $SDH")) << audit;
    EXPECT_NE(std::string::npos, audit.find("All keys are present in all lists")) << audit;
    // Both copies of every descriptor are the same bytes.
    const std::string sds = Tool("ntfscat -i 9 -a 0x80 -n '$SDS' " + part_);
    // "$SDS" alternates between a block and its mirror, hence the step of two blocks. The last
    // mirror may be shorter than a block, and n2 limits the comparison to the bytes it has.
    for (std::size_t block = 0; block + kSdsBlock < sds.size(); block += 2 * kSdsBlock) {
      const std::size_t n2 = std::min<std::size_t>(kSdsBlock, sds.size() - block - kSdsBlock);
      EXPECT_EQ(0, sds.compare(block, n2, sds, block + kSdsBlock, n2)) << "block at " << block;
    }
  }
};

TEST_F(NtfsSecurity, HashesAreThoseMkntfsStored) {
  if (!Ready()) return;
  const std::string sds = Tool("ntfscat -i 9 -a 0x80 -n '$SDS' " + part_);
  int seen = 0;
  // An entry has a 20-byte header (hash at 0, length at 16) before its descriptor, and entries
  // start on 16-byte boundaries: one of 120 bytes at 0 puts the next at 128. The walk stays in the
  // first block, as the mirror would repeat the same entries.
  for (std::size_t at = 0; at + 20 <= kSdsBlock && at + 20 <= sds.size(); at = (at + 15) & ~std::size_t{15}) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(sds.data() + at);
    const std::uint32_t length = zk::LoadLE32(p + 16);
    // A zero length marks the unused rest of the block; without this stop the walk would not
    // advance.
    if (length == 0) break;
    // The stored length includes the header, so the hash covers length - 20 bytes. The expected
    // value comes from mkntfs and not from the code under test.
    EXPECT_EQ(zk::LoadLE32(p), SecurityDescriptorHash(p + 20, length - 20)) << "entry at " << at;
    ++seen;
    at += length;
  }
  EXPECT_EQ(2, seen);
}

TEST_F(NtfsSecurity, NewFilesShareTheDescriptorTheirDirectoryPassesOn) {
  if (!Ready()) return;
  // Parents come before their children, since each new file or directory takes its descriptor from
  // a directory that already exists.
  ASSERT_EQ(0, Zk("mkdir " + kVolume + " /Docs"));
  for (const char* f : {"/Docs/a.txt", "/Docs/b.txt", "/top.txt"})
    ASSERT_EQ(0, Zk("put " + kVolume + " " + std::string(f) + " " + dir_.path() + "/hello")) << f;
  ASSERT_EQ(0, Zk("mkdir " + kVolume + " /Docs/Sub"));
  ASSERT_EQ(0, Zk("put " + kVolume + " /Docs/Sub/c.txt " + dir_.path() + "/hello"));

  // mkntfs made ids 256 and 257; the root's children take two new ones (files, directories), and
  // their own children the same two again: the descriptors are found by hash, not added twice.
  const long files = SecurityId("/top.txt"), directories = SecurityId("/Docs");
  EXPECT_GE(files, 258);
  EXPECT_GE(directories, 258);
  EXPECT_NE(files, directories);
  for (const char* f : {"/Docs/a.txt", "/Docs/b.txt", "/Docs/Sub/c.txt"}) EXPECT_EQ(files, SecurityId(f)) << f;
  EXPECT_EQ(directories, SecurityId("/Docs/Sub"));
  // Six files and directories were made, but only two descriptors were added to the two of mkntfs.
  ExpectAuditAgrees(4);

  // The root's inheritable ACEs, made the file's own with their rights mapped, as ntfssecaudit
  // reads the file's descriptor from $Secure.
  const std::vector<std::uint8_t> descriptor = AuditedDescriptor("/Docs/a.txt", files);
  ASSERT_GE(descriptor.size(), 20u);
  // The flags are 0x10 alone because a file has nothing to pass on. S-1-5-11, the SID written out
  // here, is Authenticated Users.
  EXPECT_EQ((std::vector<ACE>{{0, 0x10, 0x1F01FF, kAdmins},
                              {0, 0x10, 0x1F01FF, kSystem},
                              {0, 0x10, 0x1301BF, {1, 1, 0, 0, 0, 0, 0, 5, 11, 0, 0, 0}},
                              {0, 0x10, 0x1200A9, kUsers}}),
            AcesOf(descriptor, 16));
  const std::string file = Tool("ntfsinfo -F /Docs/a.txt " + part_);
  // The file refers to its descriptor by id in $STANDARD_INFORMATION, so it must have no
  // descriptor attribute of its own.
  EXPECT_EQ(std::string::npos, file.find("$SECURITY_DESCRIPTOR")) << file;
  EXPECT_NE(std::string::npos, Tool("ntfsfix -n " + part_).find("processed successfully"));
  EXPECT_NE(std::string::npos, Tool("fls -r " + part_).find("c.txt"));
  EXPECT_EQ("hello", Tool("ntfscat " + part_ + " /Docs/Sub/c.txt"));
}

TEST_F(NtfsSecurity, HundredsOfDescriptorsGrowTheSecureIndexesAndStream) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  // Distinct descriptors; every tenth one large, so that "$SDS" passes its first block.
  std::vector<std::vector<std::uint8_t>> descriptors;
  for (std::uint32_t i = 0; i < 400; ++i) {
    // The mask grows with i, which makes each descriptor, and so the expected id, unique. A small
    // one is 20 + 32 + 12 + 16 = 80 bytes; 200 more ACEs of 24 bytes make a large one 4880.
    std::vector<ACE> aces = {{0, 0x03, 0x1200A9 + i, kUsers}};
    if (i % 10 == 0)
      for (std::uint32_t k = 0; k < 200; ++k) aces.push_back({1, 0x03, k, kAdmins});
    descriptors.push_back(Descriptor(aces));
  }
  std::vector<std::uint32_t> ids;
  for (const auto& d : descriptors) {
    std::uint32_t id = 0;
    ASSERT_EQ(ZK_OK, volume_->SecurityIdFor(d, &id));
    ids.push_back(id);
  }
  // Ids continue without gaps after the 256 and 257 of mkntfs, so the 400 descriptors get 258 to
  // 657 in the order they were added.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(258 + i, ids[i]);
  // A fresh load finds every one through "$SDH" and reads it back through "$SII".
  ASSERT_EQ(ZK_OK, Load(true));
  // The step of 37 samples 11 descriptors, from 0 to 370; the first and the last are large ones.
  // Getting the old id back means that the descriptor was found and not added again.
  for (std::size_t i = 0; i < ids.size(); i += 37) {
    std::uint32_t id = 0;
    ASSERT_EQ(ZK_OK, volume_->SecurityIdFor(descriptors[i], &id));
    EXPECT_EQ(ids[i], id);
  }
  // The volume is closed before the tools look at it, and the pointers are cleared so that nothing
  // uses it after that.
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  volume_ = nullptr;
  zkLibClose();

  // 400 added here and 2 from mkntfs; the lookups after the second load must not have changed the
  // total.
  ExpectAuditAgrees(402);
  const std::string secure = Tool("ntfsinfo -i 9 " + part_);
  std::size_t allocations = 0;
  // Counts the index allocations of record 9. One each for "$SII" and "$SDH" shows that both
  // outgrew their root in the record. Stepping `at` forward keeps find from returning the same
  // match again.
  for (std::size_t at = 0; (at = secure.find("$INDEX_ALLOCATION", at)) != std::string::npos; ++at) ++allocations;
  EXPECT_EQ(2u, allocations) << secure;
  EXPECT_NE(std::string::npos, Tool("ntfsfix -n " + part_).find("processed successfully"));
  // Every cluster "$SDS" took is accounted for.
  const std::string resize = Tool("ntfsresize -i -f " + part_ + "; echo rc=$?");
  EXPECT_NE(std::string::npos, resize.find("rc=0")) << resize;
}


// The default security ids are those of the descriptors the Linux driver stored for the file and
// the directory it made (with permissions on: one descriptor that passes nothing on, one that
// does), as ntfsinfo and ntfssecaudit show them; a volume whose $Secure holds only the format's
// descriptors has none.
TEST_F(NtfsSecurity, DefaultSecurityIdsAreFoundInTheSecureIndex) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(false));
  // Only the descriptors of mkntfs are there so far, so the search reports that there are no ids
  // and the file's default stays 0.
  EXPECT_EQ(ERR_NTFS_NO_SECURITY_IDS, volume_->FindDefaultSecurityIds());
  EXPECT_EQ(0u, volume_->DefaultFileSecurityId());
  if (!zktest::HaveTool("ntfs-3g")) GTEST_SKIP() << "ntfs-3g is missing";
  PlacePartitionBack();
  const std::string mnt = dir_.path() + "/mnt";
  int status = 0;
  // umount follows a semicolon and runs even if touch or mkdir failed, so the volume is not left
  // mounted. The status is that of umount, which fails when nothing was mounted, and that leads to
  // the skip.
  zktest::RunCommand("mkdir -p " + mnt + " && " + zktest::kNtfsSbinPath + "ntfs-3g -o permissions " + part_ + " " + mnt +
                         " 2>&1 && touch " + mnt + "/f && mkdir " + mnt + "/d; umount " + mnt,
                     &status);
  if (status != 0) GTEST_SKIP() << "the ntfs-3g driver cannot mount here (no FUSE)";
  // The driver wrote to the partition's image, so its changes go to the disk first. SecurityId
  // calls PlacePartitionBack through Tool, and Load below reads the disk.
  PlacePartition();
  const long file = SecurityId("/f"), directory = SecurityId("/d");
  ASSERT_GE(file, 258);
  ASSERT_GE(directory, 258);
  ASSERT_EQ(ZK_OK, Load(false));
  ASSERT_EQ(ZK_OK, volume_->FindDefaultSecurityIds());
  EXPECT_EQ(static_cast<std::uint32_t>(file), volume_->DefaultFileSecurityId());
  EXPECT_EQ(static_cast<std::uint32_t>(directory), volume_->DefaultDirectorySecurityId());
  // ntfssecaudit names the same keys for the driver's file and directory.
  if (zktest::HaveTool("ntfssecaudit")) {
    // AuditedDescriptor also checks that the report names this key; a result that is not empty
    // shows that a descriptor was dumped.
    EXPECT_FALSE(AuditedDescriptor("/f", volume_->DefaultFileSecurityId()).empty());
    EXPECT_FALSE(AuditedDescriptor("/d", volume_->DefaultDirectorySecurityId()).empty());
  }
  // A system record built afresh names them: a file's ($AttrDef) and a directory's (record 9).
  for (const auto& [record, id] : {std::pair<std::uint32_t, long>{4, file}, {9, directory}}) {
    // Each record gets a fresh load, and FindDefaultSecurityIds is not called after it.
    ASSERT_EQ(ZK_OK, Load(false));
    ASSERT_EQ(ZK_OK, volume_->OpenFrs(record, FRS_MODE_SYSTEM, &frs_));
    const std::uint8_t* a = nullptr;
    ASSERT_EQ(ZK_OK, ntfs::FindAttribute(frs_->BaseRecord(), volume_->GetFrsSize(), ntfs::ATTR_STANDARD_INFORMATION, 0,
                                         nullptr, -1, false, &a));
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(ZK_OK, ntfs::ResidentValue(a, &value, &length));
    // 72 bytes is the NTFS 3.x form of $STANDARD_INFORMATION, which has the security id at 52. The
    // older 48-byte form has no such field, so the length is checked before the id is read.
    ASSERT_EQ(72u, length);
    EXPECT_EQ(static_cast<std::uint32_t>(id), zk::LoadLE32(value + 52)) << "record " << record;
    volume_->CloseFrs(frs_);  // the disk is read-only: nothing is written
  }
}

}  // namespace
