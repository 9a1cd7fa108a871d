// Insertion into and deletion from directory indexes of volumes made by mkntfs: thousands of names
// in random order and mixed case go into one directory, growing its root into blocks, splitting
// leaves and inner nodes and growing the index bitmap past 64 blocks; deletions merge empty blocks
// and bring the root back into its record. A validator of our own checks the tree (collation
// order, every block reached once and marked in the bitmap, no marked block left unreached, leaves
// at one depth), and ntfsls, fls and ntfsfix read the same directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "engine/fs/ntfs/frs_record.h"
#include "platform/disk/disk_services.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_names.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/endian.h"
#include "foundation/file_object.h"
#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"
#include "tests/foundation/code_page_fixture.h"

using namespace ntfs;

namespace {

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string EntryName(const std::uint8_t* entry) {
  const std::uint8_t* key = entry + sizeof(INDEX_ENTRY);
  std::u16string out;
  for (std::uint32_t i = 0; i < key[64]; ++i) out += static_cast<char16_t>(zk::LoadLE16(key + 66 + 2 * i));
  return out;
}

// A file-name entry like `model` (same file, same times) under another name, POSIX name space.
std::vector<std::uint8_t> NamedEntry(const std::vector<std::uint8_t>& model, const std::string& name) {
  const std::uint32_t key = 66 + 2 * static_cast<std::uint32_t>(name.size());
  const std::uint32_t length = (sizeof(INDEX_ENTRY) + key + 7) & ~7u;
  std::vector<std::uint8_t> e(length, 0);
  std::copy(model.begin(), model.begin() + sizeof(INDEX_ENTRY) + 64, e.begin());
  zk::StoreLE16(e.data() + 8, static_cast<std::uint16_t>(length));
  zk::StoreLE16(e.data() + 10, static_cast<std::uint16_t>(key));
  zk::StoreLE16(e.data() + 12, 0);
  e[sizeof(INDEX_ENTRY) + 64] = static_cast<std::uint8_t>(name.size());
  e[sizeof(INDEX_ENTRY) + 65] = NAMESPACE_POSIX;
  for (std::size_t i = 0; i < name.size(); ++i) zk::StoreLE16(e.data() + sizeof(INDEX_ENTRY) + 66 + 2 * i, name[i]);
  return e;
}

// What the validator found.
struct TREE_REPORT {
  std::vector<std::u16string> names;  // in walk order
  std::set<std::uint64_t> blocks;     // VCNs reached
  std::set<std::uint32_t> leafDepths;
  std::string faults;
};

// Walks the tree itself, block by block, from the root in the record.
class TreeValidator {
 public:
  TreeValidator(NTFS_FRS* dir, NTFS_ATTRIBUTE* allocation, std::uint32_t blockSize, std::uint32_t bpc)
      : dir_(dir), allocation_(allocation), blockSize_(blockSize), unit_(blockSize < bpc ? 512 : bpc) {}

  TREE_REPORT Check(const std::uint8_t* rootValue, std::uint32_t rootLength, const std::vector<std::uint8_t>& bitmap) {
    const std::uint8_t* h = rootValue + 16;
    Node(h + zk::LoadLE32(h), rootValue + std::min<std::uint32_t>(16 + zk::LoadLE32(h + 4), rootLength), 0);
    for (std::size_t i = 1; i < report_.names.size(); ++i)
      if (Compare(report_.names[i - 1], report_.names[i]) >= 0) Fault("out of order at " + std::to_string(i));
    const std::uint64_t perBlock = blockSize_ / unit_;
    for (std::uint64_t bit = 0; bit < bitmap.size() * 8; ++bit) {
      const bool marked = bitmap[bit / 8] >> (bit % 8) & 1;
      if (marked != (report_.blocks.count(bit * perBlock) != 0)) Fault("bitmap bit " + std::to_string(bit));
    }
    for (std::uint64_t vcn : report_.blocks)
      if (vcn / perBlock >= bitmap.size() * 8) Fault("block past the bitmap");
    if (report_.leafDepths.size() != 1) Fault("leaves at different depths");
    return report_;
  }

 private:
  static int Compare(const std::u16string& a, const std::u16string& b) {
    if (int c = NtfsCompareNames(static_cast<std::uint32_t>(a.size()), a.data(), static_cast<std::uint32_t>(b.size()),
                                 b.data()))
      return c;
    return a.compare(b);
  }
  void Fault(const std::string& what) { report_.faults += what + "; "; }
  void Node(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t depth) {
    if (depth > 8) return Fault("too deep");
    bool sawSub = false, sawLeaf = false;
    while (p + 16 <= end) {
      const std::uint32_t length = zk::LoadLE16(p + 8);
      const std::uint16_t flags = zk::LoadLE16(p + 12);
      if (length < 16 || p + length > end) return Fault("entry past its node");
      if (flags & INDEX_ENTRY_NODE) {
        sawSub = true;
        Block(zk::LoadLE64(p + length - 8), depth + 1);
      } else {
        sawLeaf = true;
      }
      if (flags & INDEX_ENTRY_END) {
        if (sawSub && sawLeaf) Fault("node mixes entries with and without sub-nodes");
        if (!sawSub) report_.leafDepths.insert(depth);
        return;
      }
      report_.names.push_back(EntryName(p));
      p += length;
    }
    Fault("node without end entry");
  }
  void Block(std::uint64_t vcn, std::uint32_t depth) {
    if (!report_.blocks.insert(vcn).second) return Fault("block reached twice");
    std::vector<std::uint8_t> b(blockSize_);
    if (allocation_->ReadIndexBlock(vcn * unit_, blockSize_, b.data()) != ZK_OK) return Fault("unreadable block");
    if (zk::LoadLE64(b.data() + 16) != vcn) Fault("block names another VCN");
    const std::uint8_t* h = b.data() + 24;
    Node(h + zk::LoadLE32(h), b.data() + std::min<std::uint32_t>(24 + zk::LoadLE32(h + 4), blockSize_), depth);
  }

  NTFS_FRS* dir_;
  NTFS_ATTRIBUTE* allocation_;
  std::uint32_t blockSize_;
  std::uint32_t unit_;  // bytes a VCN counts: the cluster, or 512 for blocks smaller than a cluster
  TREE_REPORT report_;
};

class NtfsIndexInsert : public zktest::NtfsDiskFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  void SetUp() override { MakeIndexVolume(""); }
  // mkntfs's volume with the given options over an sfdisk-default partition, with one file "seed".
  void MakeIndexVolume(const std::string& mkntfsOptions) {
    MakeVolume({"mkntfs", "ntfscp", "ntfsls", "ntfsfix", "fls"},
               "truncate -s 32M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img; "
               "size=$(sfdisk -d disk.img | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'); "
               "truncate -s $((size * 512)) part.img; mkntfs -q -F -Q " + mkntfsOptions +
                   " -p 2048 -H 255 -S 63 part.img >/dev/null; "
               ": > seed; ntfscp -q part.img seed seed");
  }
  void TearDown() override {
    CloseDirectory();
    zktest::NtfsDiskFixture::TearDown();
  }
  void OpenDirectory(std::uint32_t record = FRS_ROOT) {
    ASSERT_EQ(ZK_OK, volume_->OpenFrs(record, FRS_MODE_READ_IN_USE, &dir_));
    ASSERT_EQ(ZK_OK, index_.Open(dir_, 0, kIndexNameI30Length, kIndexNameI30));
  }
  void CloseDirectory() {
    if (index_.IsOpen()) index_.Close();
    if (dir_) volume_->CloseFrs(dir_);
    dir_ = nullptr;
  }
  // Closes the volume, so that its writes reach the partition image the tools read.
  void Unload() {
    CloseDirectory();
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    volume_ = nullptr;
    zkLibClose();
    PlacePartitionBack();
  }
  TREE_REPORT Validate() {
    std::uint32_t rootLength = 0;
    NTFS_ATTRIBUTE* root = nullptr;
    NTFS_ATTRIBUTE* allocation = nullptr;
    NTFS_ATTRIBUTE* bitmap = nullptr;
    EXPECT_EQ(ZK_OK, dir_->OpenAttribute(ATTR_MODE_RESIDENT, ATTR_INDEX_ROOT, 4, kIndexNameI30, -1, &root));
    std::vector<std::uint8_t> bits;
    if (dir_->OpenAttribute(ATTR_MODE_EITHER, ATTR_BITMAP, 4, kIndexNameI30, -1, &bitmap) == ZK_OK) {
      if (bitmap->IsNonResident()) {
        bits.resize(bitmap->GetValueSize());
        EXPECT_EQ(ZK_OK, bitmap->Read(0, bits.data(), static_cast<std::uint32_t>(bits.size())));
      } else {
        std::uint32_t n = 0;
        const std::uint8_t* v = bitmap->GetResidentValue(&n);
        bits.assign(v, v + n);
      }
      dir_->CloseAttribute(bitmap);
    }
    if (dir_->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_INDEX_ALLOCATION, 4, kIndexNameI30, -1, &allocation) != ZK_OK)
      allocation = nullptr;
    const std::uint8_t* value = root->GetResidentValue(&rootLength);
    TreeValidator v(dir_, allocation, zk::LoadLE32(value + 8), volume_->GetBytesPerCluster());
    TREE_REPORT report = v.Check(value, rootLength, bits);
    if (allocation) dir_->CloseAttribute(allocation);
    dir_->CloseAttribute(root);
    return report;
  }

  // A new directory in the root, open, and an index entry of the root's file "seed" that names it
  // as parent: the model of the names a test puts in.
  void MakeDirectory(const char16_t* name, std::uint32_t* directory, std::vector<std::uint8_t>* model) {
    OpenDirectory();
    const std::u16string seed = U16("seed");
    const std::uint8_t* found = nullptr;
    ASSERT_EQ(ZK_OK, index_.FindEntry(4, seed.data(), &found));
    ASSERT_NE(nullptr, found);
    model->assign(found, found + zk::LoadLE16(found + 8));
    CloseDirectory();
    ASSERT_EQ(ZK_OK, volume_->CreateNew(name, 0x10, true, directory, nullptr));
    OpenDirectory(*directory);
    zk::StoreLE64(model->data() + sizeof(INDEX_ENTRY), *directory | std::uint64_t{dir_->SequenceNumber()} << 48);
  }

  // The instance number of the open directory's $INDEX_ROOT.
  std::uint32_t RootInstance() {
    const std::uint8_t* a = nullptr;
    if (FindAttribute(dir_->BaseRecord(), volume_->GetFrsSize(), ATTR_INDEX_ROOT, 4, kIndexNameI30, -1, true, &a) != ZK_OK)
      return ~0u;
    return AttributeAt(a)->id.Get();
  }

  NTFS_FRS* dir_ = nullptr;
  NTFS_INDEX index_;
};

std::vector<std::string> ToolNames(const std::string& listing, bool fls) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (fls) {
      // Entries of sub-directories (here only fls's own $OrphanFiles) start with '+'.
      if (line[0] == '+') continue;
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      line = line.substr(tab + 1);
    }
    if (!line.empty() && line != "." && line != ".." && line[0] != '$') out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(NtfsIndexInsert, ThousandsOfNamesGrowTheTreeThatTheToolsAndOurValidatorAccept) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  OpenDirectory();
  const std::u16string seed = U16("seed");
  const std::uint8_t* found = nullptr;
  ASSERT_EQ(ZK_OK, index_.FindEntry(4, seed.data(), &found));
  ASSERT_NE(nullptr, found);
  const std::vector<std::uint8_t> model(found, found + zk::LoadLE16(found + 8));

  // Names in random order and mixed case; some differ from another only in case.
  std::mt19937 random(69);
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    std::string n = "Name" + std::to_string(i * 7919 % 100003) + "_";
    for (int k = 0; k < 10; ++k) n += static_cast<char>((random() & 1 ? 'a' : 'A') + random() % 26);
    names.push_back(n);
  }
  names.push_back("NAME17_ABCDEFGHIJ");
  names.push_back("name17_abcdefghij");
  std::shuffle(names.begin(), names.end(), random);
  std::vector<std::string> expected(names);
  expected.push_back("seed");
  std::sort(expected.begin(), expected.end());

  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::vector<std::uint8_t> e = NamedEntry(model, names[i]);
    ASSERT_EQ(ZK_OK, index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << names[i];
    if (i % 1000 == 999) {
      const TREE_REPORT report = Validate();
      EXPECT_EQ("", report.faults) << "after " << i + 1;
    }
  }
  // A name already there (in another case only the exact name counts) and a malformed entry.
  std::vector<std::uint8_t> again = NamedEntry(model, names[5]);
  EXPECT_EQ(ERR_FILE_EXISTS, index_.InsertEntry(again.data(), static_cast<std::uint32_t>(again.size())));
  std::vector<std::uint8_t> bad = NamedEntry(model, "bad");
  bad[sizeof(INDEX_ENTRY) + 64] = 200;  // claims more name than its key holds
  EXPECT_EQ(ERR_NTFS_INDEX_NODE, index_.InsertEntry(bad.data(), static_cast<std::uint32_t>(bad.size())));

  const TREE_REPORT report = Validate();
  ASSERT_EQ("", report.faults);
  EXPECT_GT(report.blocks.size(), 64u);                  // the bitmap grew past its first 8 bytes
  EXPECT_GE(*report.leafDepths.begin(), 2u);             // inner blocks split too
  std::vector<std::string> ours;
  for (const std::u16string& n : report.names)
    if (n[0] != '$' && n != u".") ours.emplace_back(n.begin(), n.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(expected, ours);
  for (const std::string& n : {names[0], names[1500], names.back()}) {
    const std::u16string u = U16(n);
    found = nullptr;
    EXPECT_EQ(ZK_OK, index_.FindEntry(static_cast<std::uint32_t>(u.size()), u.data(), &found));
    EXPECT_NE(nullptr, found) << n;
  }

  // Half the names go again in another random order: the tree stays sound and shrinks.
  std::shuffle(names.begin(), names.end(), random);
  const std::size_t keep = names.size() / 2;
  for (std::size_t i = keep; i < names.size(); ++i) {
    const std::vector<std::uint8_t> e = NamedEntry(model, names[i]);
    ASSERT_EQ(ZK_OK, index_.DeleteEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << names[i];
    if (i % 500 == 0) EXPECT_EQ("", Validate().faults) << "after deleting " << names[i];
  }
  std::vector<std::uint8_t> gone = NamedEntry(model, names.back());
  EXPECT_EQ(ERR_NTFS_NAME_NOT_FOUND, index_.DeleteEntry(gone.data(), static_cast<std::uint32_t>(gone.size())));
  names.resize(keep);
  expected = names;
  expected.push_back("seed");
  std::sort(expected.begin(), expected.end());
  const TREE_REPORT half = Validate();
  EXPECT_EQ("", half.faults);
  ours.clear();
  for (const std::u16string& n : half.names)
    if (n[0] != '$' && n != u".") ours.emplace_back(n.begin(), n.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(expected, ours);

  Unload();
  int status = 0;
  const std::string fix = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << fix;
  EXPECT_EQ(expected, ToolNames(zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsls -a " + part_ + " 2>/dev/null"), false));
  EXPECT_EQ(expected, ToolNames(zktest::RunCommand("fls -r " + part_ + " 2>/dev/null"), true));
}

}  // namespace

// Names inserted and deleted in random order in a new directory, batch after batch: the tree stays
// sound after each batch and, emptied, ends as a root in the record with no block in use.
TEST_F(NtfsIndexInsert, RandomInsertsAndDeletesEndInARootOnlyIndex) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  OpenDirectory();
  const std::u16string seed = U16("seed");
  const std::uint8_t* found = nullptr;
  ASSERT_EQ(ZK_OK, index_.FindEntry(4, seed.data(), &found));
  ASSERT_NE(nullptr, found);
  const std::vector<std::uint8_t> model(found, found + zk::LoadLE16(found + 8));
  CloseDirectory();
  std::uint32_t directory = 0;
  ASSERT_EQ(ZK_OK, volume_->CreateNew(u"d", 0x10, true, &directory, nullptr));
  OpenDirectory(directory);
  std::mt19937 random(7);
  std::set<std::string> present;
  for (int batch = 0; batch < 4; ++batch) {
    for (int i = 0; i < 600; ++i) {
      std::string n = "n" + std::to_string(random() % 5000);
      const std::vector<std::uint8_t> e = NamedEntry(model, n);
      if (present.count(n) || random() % 3 == 0) {
        EXPECT_EQ(present.count(n) ? ZK_OK : ERR_NTFS_NAME_NOT_FOUND,
                  index_.DeleteEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << n;
        present.erase(n);
      } else {
        ASSERT_EQ(ZK_OK, index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << n;
        present.insert(n);
      }
    }
    const TREE_REPORT r = Validate();
    EXPECT_EQ("", r.faults) << "batch " << batch;
    EXPECT_EQ(present.size(), r.names.size());
    EXPECT_FALSE(r.blocks.empty());
  }
  std::vector<std::string> rest(present.begin(), present.end());
  std::shuffle(rest.begin(), rest.end(), random);
  for (const std::string& n : rest) {
    const std::vector<std::uint8_t> e = NamedEntry(model, n);
    ASSERT_EQ(ZK_OK, index_.DeleteEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << n;
  }
  const TREE_REPORT end = Validate();
  EXPECT_EQ("", end.faults);
  EXPECT_TRUE(end.blocks.empty());
  EXPECT_EQ((std::set<std::uint32_t>{0}), end.leafDepths);
  Unload();
  int status = 0;
  const std::string fix = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << fix;
  EXPECT_EQ((std::vector<std::string>{"d", "seed"}),
            ToolNames(zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsls -a " + part_ + " 2>/dev/null"), false));
  EXPECT_EQ(std::vector<std::string>{},
            ToolNames(zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsls -a -p /d " + part_ + " 2>&1"), false));
}

namespace {

// Batches of random changes to one directory: the first inserts a batch of names (the index grows
// past 64 blocks and three levels), each next one inserts and deletes at random, the last deletes
// every name left. After every batch our validator, ntfsls -a and fls read the same names, ntfsfix
// -n accepts the volume, and the emptied index is a root in the record with no block in use.
// ZK_NTFS_BATCH sets the batch size (default 1,600) and ZK_NTFS_MIXED_BATCHES the number of mixed
// batches (default 1): bench/ntfs_index_batches.sh runs batches of 5,000.
TEST_F(NtfsIndexInsert, BatchesOfRandomChangesKeepTheTreeAndTheToolsInStep) {
  if (!Ready()) return;
  const char* batchText = std::getenv("ZK_NTFS_BATCH");
  const char* mixedText = std::getenv("ZK_NTFS_MIXED_BATCHES");
  const int kBatch = batchText ? std::atoi(batchText) : 1600;
  const int mixedBatches = mixedText ? std::atoi(mixedText) : 1;
  ASSERT_EQ(ZK_OK, Load(true));
  OpenDirectory();
  const std::u16string seed = U16("seed");
  const std::uint8_t* found = nullptr;
  ASSERT_EQ(ZK_OK, index_.FindEntry(4, seed.data(), &found));
  ASSERT_NE(nullptr, found);
  const std::vector<std::uint8_t> seedModel(found, found + zk::LoadLE16(found + 8));
  CloseDirectory();
  std::uint32_t directory = 0;
  ASSERT_EQ(ZK_OK, volume_->CreateNew(u"batches", 0x10, true, &directory, nullptr));
  OpenDirectory(directory);
  // The names' parent is the new directory (fls skips entries that name another).
  std::vector<std::uint8_t> model = seedModel;
  zk::StoreLE64(model.data() + sizeof(INDEX_ENTRY), directory | std::uint64_t{dir_->SequenceNumber()} << 48);
  const std::uint32_t rootId = RootInstance();

  std::mt19937 random(5000);
  std::set<std::string> present;
  auto freshName = [&] {
    for (;;) {
      std::string n = "entry " + std::to_string(random() % 1000000) + " ";
      for (std::uint32_t k = 0, length = 1 + random() % 24; k < length; ++k)
        n += static_cast<char>((random() & 1 ? 'a' : 'A') + random() % 26);
      if (!present.count(n)) return n;
    }
  };
  auto insert = [&](const std::string& n) {
    const std::vector<std::uint8_t> e = NamedEntry(model, n);
    const ZKRESULT r = index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()));
    if (r == ZK_OK) present.insert(n);
    return r;
  };
  auto erase = [&](const std::string& n) {
    const std::vector<std::uint8_t> e = NamedEntry(model, n);
    const ZKRESULT r = index_.DeleteEntry(e.data(), static_cast<std::uint32_t>(e.size()));
    if (r == ZK_OK) present.erase(n);
    return r;
  };
  // Our validator on the open index, then the tools on the closed volume.
  auto check = [&](const std::string& batch) -> TREE_REPORT {
    const TREE_REPORT report = Validate();
    EXPECT_EQ("", report.faults) << batch;
    std::vector<std::string> ours;
    for (const std::u16string& n : report.names) ours.emplace_back(n.begin(), n.end());
    std::sort(ours.begin(), ours.end());
    const std::vector<std::string> expected(present.begin(), present.end());
    EXPECT_TRUE(expected == ours) << batch << ": " << ours.size() << " names, " << expected.size() << " expected";
    Unload();
    int status = 0;
    const std::string fix = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
    EXPECT_EQ(0, status) << batch << ": " << fix;
    EXPECT_TRUE(expected == ToolNames(zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsls -a -p /batches " + part_ +
                                                         " 2>/dev/null"),
                                      false))
        << batch << ": ntfsls";
    const std::vector<std::string> fls =
        ToolNames(zktest::RunCommand("fls -u " + part_ + " " + std::to_string(directory) + " 2>/dev/null"), true);
    if (expected != fls) zktest::RunCommand("cp " + part_ + " /tmp/w92i/fail.img");
    EXPECT_TRUE(expected == fls) << batch << ": fls lists " << fls.size() << " names"
                                 << (fls.empty() ? "" : ", first " + fls.front());
    EXPECT_EQ(ZK_OK, Load(true));
    OpenDirectory(directory);
    return report;
  };

  for (int i = 0; i < kBatch; ++i) ASSERT_EQ(ZK_OK, insert(freshName())) << i;
  const TREE_REPORT grown = check("inserts");
  EXPECT_GT(grown.blocks.size(), 64u);
  EXPECT_GE(*grown.leafDepths.begin(), 2u);

  for (int batch = 0; batch < mixedBatches; ++batch) {
    for (int i = 0; i < kBatch; ++i) {
      if (!present.empty() && random() % 2 == 0) {
        auto at = present.begin();
        std::advance(at, random() % present.size());
        const std::string n = *at;
        ASSERT_EQ(ZK_OK, erase(n)) << n;
      } else {
        ASSERT_EQ(ZK_OK, insert(freshName()));
      }
    }
    check("mixed batch " + std::to_string(batch + 1));
  }

  std::vector<std::string> rest(present.begin(), present.end());
  std::shuffle(rest.begin(), rest.end(), random);
  for (const std::string& n : rest) ASSERT_EQ(ZK_OK, erase(n)) << n;
  const TREE_REPORT end = check("deletes");
  EXPECT_TRUE(end.blocks.empty());
  EXPECT_EQ((std::set<std::uint32_t>{0}), end.leafDepths);
  // Thousands of rewrites of the root kept its instance number.
  EXPECT_EQ(rootId, RootInstance());
}

}  // namespace

namespace {

// A record whose second name cannot be indexed (the directory holds it already) takes its first
// name out of the index again: the caller frees the record, and no entry may name it then.
TEST_F(NtfsIndexInsert, ANameThatCannotBeIndexedTakesTheNamesBeforeItOut) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  std::uint32_t record = 0;
  ASSERT_EQ(ZK_OK, volume_->CreateNew(u"a long name.txt", 0x20, false, &record, nullptr));
  std::vector<std::uint8_t> entry;
  ASSERT_EQ(ZK_OK, volume_->LookupName(u"ALONGN~1.TXT", FRS_ROOT, &entry));
  // Both names leave the index; the long one alone is put back.
  ASSERT_EQ(ZK_OK, volume_->DeleteFrsFromIndexes(record));
  NTFS_FRS* file = nullptr;
  ASSERT_EQ(ZK_OK, volume_->OpenFrs(record, FRS_MODE_READ_IN_USE, &file));
  std::vector<std::uint8_t> longEntry;
  const std::uint8_t* a = nullptr;
  for (ZKRESULT w = FirstAttribute(file->BaseRecord(), volume_->GetFrsSize(), &a); w == ZK_OK;
       w = NextAttribute(file->BaseRecord(), volume_->GetFrsSize(), &a)) {
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    if (AttributeAt(a)->type != ATTR_FILE_NAME || ResidentValue(a, &value, &length) != ZK_OK) continue;
    if (value[65] != NAMESPACE_WIN32) continue;
    longEntry.assign((sizeof(INDEX_ENTRY) + length + 7) & ~std::size_t{7}, 0);
    zk::StoreLE64(longEntry.data(), record | std::uint64_t{file->SequenceNumber()} << 48);
    zk::StoreLE16(longEntry.data() + 8, static_cast<std::uint16_t>(longEntry.size()));
    zk::StoreLE16(longEntry.data() + 10, static_cast<std::uint16_t>(length));
    std::copy(value, value + length, longEntry.begin() + sizeof(INDEX_ENTRY));
  }
  EXPECT_EQ(0, RecordHeader(file->BaseRecord())->linkCount.Get());
  volume_->CloseFrs(file);
  ASSERT_FALSE(longEntry.empty());
  OpenDirectory();
  ASSERT_EQ(ZK_OK, index_.InsertEntry(longEntry.data(), static_cast<std::uint32_t>(longEntry.size())));
  CloseDirectory();

  EXPECT_EQ(ERR_FILE_EXISTS, volume_->AddFrsToIndex(record, FRS_ROOT));
  EXPECT_EQ(ERR_NTFS_NAME_NOT_FOUND, volume_->LookupName(u"ALONGN~1.TXT", FRS_ROOT, &entry));
  EXPECT_EQ(ZK_OK, volume_->LookupName(u"a long name.txt", FRS_ROOT, &entry));
  ASSERT_EQ(ZK_OK, volume_->OpenFrs(record, FRS_MODE_READ_IN_USE, &file));
  EXPECT_EQ(0, RecordHeader(file->BaseRecord())->linkCount.Get());  // no name of this call stays indexed
  volume_->CloseFrs(file);
  OpenDirectory();
  EXPECT_EQ("", Validate().faults);
}

}  // namespace

namespace {

// An insertion that fails in the middle of a split (the disk refuses the write of the second new
// block, or of the record that names the halves) leaves the old tree, and nothing in memory that
// the record's next write would carry to the disk: the index bitmap marks no block the tree does
// not reach, the new blocks' clusters are free again, and the same name goes in once the disk
// writes again.
TEST_F(NtfsIndexInsert, ASplitThatFailsHalfwayLeavesTheOldTree) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  std::uint32_t directory = 0;
  std::vector<std::uint8_t> model;
  ASSERT_NO_FATAL_FAILURE(MakeDirectory(u"split", &directory, &model));

  // Names go in while the disk takes one or two writes per insertion: a plain insertion needs one,
  // a split more (its two new blocks, then the record).
  std::vector<std::string> inserted;
  std::string failed;
  int splits = 0;
  for (int i = 0; i < 400 && splits < 3; ++i) {
    const std::string n = "a long name for the split test number " + std::to_string(i);
    const std::vector<std::uint8_t> e = NamedEntry(model, n);
    SetWriteBudget(1 + splits % 2);
    const ZKRESULT r = index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()));
    ClearDiskFaults();
    if (r == ZK_OK) {
      inserted.push_back(n);
      continue;
    }
    ++splits;
    failed = n;
    EXPECT_EQ("", Validate().faults) << n;  // in memory, the record is as before
    // The disk writes again: the same name goes in.
    ASSERT_EQ(ZK_OK, index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << n;
    inserted.push_back(n);
  }
  EXPECT_EQ(3, splits) << "no insertion needed a second write";
  const TREE_REPORT report = Validate();
  EXPECT_EQ("", report.faults);
  EXPECT_EQ(inserted.size(), report.names.size());
  Unload();
  int status = 0;
  const std::string walk = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << walk;
  std::sort(inserted.begin(), inserted.end());
  EXPECT_TRUE(inserted == ToolNames(zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsls -a -p /split " + part_ +
                                                        " 2>/dev/null"),
                                     false));
}

}  // namespace

namespace {

// A power cut at every write of an insertion that splits a block (clean, and with the write torn):
// the disk refuses every write from the cut on, the volume is dropped, and on the next load the
// tree is whole, our validator and ntfsls agree, and it holds every name inserted before, with the
// cut name only when its insertion was complete.
TEST_F(NtfsIndexInsert, ACutAtEveryWriteOfASplitLeavesAWholeTree) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  std::uint32_t directory = 0;
  std::vector<std::uint8_t> model;
  ASSERT_NO_FATAL_FAILURE(MakeDirectory(u"cut", &directory, &model));
  Unload();
  const std::string base = disk_.substr(0, disk_.rfind('/')) + "/base.img";
  std::filesystem::copy_file(disk_, base);
  auto name = [](int i) { return "a name long enough to fill blocks soon " + std::to_string(i * 7 % 101); };
  auto insert = [&](int i) {
    const std::vector<std::uint8_t> e = NamedEntry(model, name(i));
    return index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()));
  };

  // The first insertion after the root moved into a block that needs more than one write splits.
  ASSERT_EQ(ZK_OK, Load(true));
  OpenDirectory(directory);
  int split = -1;
  std::uint64_t writes = 0;
  for (int i = 0; i < 101 && split < 0; ++i) {
    const bool blocks = !Validate().blocks.empty();
    ClearDiskFaults();
    ASSERT_EQ(ZK_OK, insert(i)) << i;
    writes = WriteRequestCount();
    if (blocks && writes > 1) split = i;
  }
  ASSERT_GE(split, 0);
  CloseDirectory();

  for (const bool torn : {false, true}) {
    for (std::uint64_t k = 0; k < writes; ++k) {
      const std::string where = "cut after " + std::to_string(k) + " writes" + (torn ? " (torn)" : "");
      CloseDirectory();
      if (fs_) CloseFileSystem(fs_);
      fs_ = nullptr;
      zkLibClose();
      std::filesystem::copy_file(base, disk_, std::filesystem::copy_options::overwrite_existing);
      ASSERT_EQ(ZK_OK, Load(true));
      OpenDirectory(directory);
      for (int i = 0; i < split; ++i) ASSERT_EQ(ZK_OK, insert(i)) << where;
      SetWriteBudget(static_cast<std::int64_t>(k));
      SetTornWrite(torn);
      insert(split);
      // The power is gone: nothing more reaches the disk.
      CloseDirectory();
      CloseFileSystem(fs_);
      fs_ = nullptr;
      zkLibClose();
      ClearDiskFaults();
      ASSERT_EQ(ZK_OK, Load(true)) << where;
      OpenDirectory(directory);
      const TREE_REPORT report = Validate();
      std::set<std::string> expected;
      for (int i = 0; i < split; ++i) expected.insert(name(i));
      std::set<std::string> ours;
      for (const std::u16string& n : report.names) ours.emplace(n.begin(), n.end());
      ours.erase(name(split));  // present only when the insertion was whole
      EXPECT_TRUE(expected == ours) << where << ": " << ours.size() << " names of " << expected.size();
      // Blocks the cut left marked but unnamed are the only fault allowed: they are lost space.
      std::string faults = report.faults;
      for (std::size_t at; (at = faults.find("bitmap bit ")) != std::string::npos;)
        faults.erase(at, faults.find("; ", at) + 2 - at);
      EXPECT_EQ("", faults) << where;
    }
  }
}

}  // namespace

namespace {

// A power cut at every write of the deletion of a name an inner block holds (its predecessor moves
// up from a leaf): on the next load every other name is still there. A cut between the two writes
// may leave the predecessor twice, never nowhere. (A write torn in the middle of a block that is
// rewritten in place makes that block unreadable until the volume is checked: not cut here.)
TEST_F(NtfsIndexInsert, ACutAtEveryWriteOfADeletionLosesNoOtherName) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  std::uint32_t directory = 0;
  std::vector<std::uint8_t> model;
  ASSERT_NO_FATAL_FAILURE(MakeDirectory(u"cut", &directory, &model));
  std::set<std::string> names;
  for (int i = 0; i < 120; ++i) {
    const std::string n = "a name long enough to fill blocks soon " + std::to_string(i);
    const std::vector<std::uint8_t> e = NamedEntry(model, n);
    ASSERT_EQ(ZK_OK, index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size())));
    names.insert(n);
  }
  // The first name of the block under the root: it has a sub-node, whose last leaf name moves up
  // when it goes.
  std::string victim;
  {
    NTFS_ATTRIBUTE* root = nullptr;
    NTFS_ATTRIBUTE* allocation = nullptr;
    ASSERT_EQ(ZK_OK, dir_->OpenAttribute(ATTR_MODE_RESIDENT, ATTR_INDEX_ROOT, 4, kIndexNameI30, -1, &root));
    ASSERT_EQ(ZK_OK, dir_->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_INDEX_ALLOCATION, 4, kIndexNameI30, -1, &allocation));
    std::uint32_t length = 0;
    const std::uint8_t* value = root->GetResidentValue(&length);
    const std::uint32_t blockSize = zk::LoadLE32(value + 8);
    const std::uint8_t* first = value + 16 + zk::LoadLE32(value + 16);
    ASSERT_TRUE(zk::LoadLE16(first + 12) & INDEX_ENTRY_NODE);
    std::vector<std::uint8_t> block(blockSize);
    const std::uint64_t vcn = zk::LoadLE64(first + zk::LoadLE16(first + 8) - 8);
    ASSERT_EQ(ZK_OK, allocation->ReadIndexBlock(vcn * volume_->GetBytesPerCluster(), blockSize, block.data()));
    const std::uint8_t* inner = block.data() + 24 + zk::LoadLE32(block.data() + 24);
    if ((zk::LoadLE16(inner + 12) & INDEX_ENTRY_NODE) && !(zk::LoadLE16(inner + 12) & INDEX_ENTRY_END)) {
      const std::u16string n = EntryName(inner);
      victim.assign(n.begin(), n.end());
    }
    dir_->CloseAttribute(allocation);
    dir_->CloseAttribute(root);
  }
  ASSERT_FALSE(victim.empty());
  const std::vector<std::uint8_t> gone = NamedEntry(model, victim);
  Unload();
  const std::string base = disk_.substr(0, disk_.rfind('/')) + "/base.img";
  std::filesystem::copy_file(disk_, base);

  ASSERT_EQ(ZK_OK, Load(true));
  OpenDirectory(directory);
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, index_.DeleteEntry(gone.data(), static_cast<std::uint32_t>(gone.size())));
  const std::uint64_t writes = WriteRequestCount();
  ASSERT_GE(writes, 2u);
  names.erase(victim);
  {
    for (std::uint64_t k = 0; k < writes; ++k) {
      const std::string where = "cut after " + std::to_string(k) + " writes";
      CloseDirectory();
      if (fs_) CloseFileSystem(fs_);
      fs_ = nullptr;
      zkLibClose();
      std::filesystem::copy_file(base, disk_, std::filesystem::copy_options::overwrite_existing);
      ASSERT_EQ(ZK_OK, Load(true));
      OpenDirectory(directory);
      SetWriteBudget(static_cast<std::int64_t>(k));
      index_.DeleteEntry(gone.data(), static_cast<std::uint32_t>(gone.size()));
      CloseDirectory();
      CloseFileSystem(fs_);
      fs_ = nullptr;
      zkLibClose();
      ClearDiskFaults();
      ASSERT_EQ(ZK_OK, Load(true)) << where;
      OpenDirectory(directory);
      const TREE_REPORT report = Validate();
      std::set<std::string> ours;
      for (const std::u16string& n : report.names) ours.emplace(n.begin(), n.end());
      ours.erase(victim);
      EXPECT_TRUE(names == ours) << where << ": " << ours.size() << " names of " << names.size();
    }
  }
}

}  // namespace

namespace {

// A power cut at every write of a deletion that empties a block (it merges with its neighbour, or
// shares out again with it): ntfs-3g still finds every other name down the tree.
TEST_F(NtfsIndexInsert, ACutAtEveryWriteOfAMergeLosesNoOtherName) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  std::uint32_t directory = 0;
  std::vector<std::uint8_t> model;
  ASSERT_NO_FATAL_FAILURE(MakeDirectory(u"merge", &directory, &model));
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) names.push_back("a name long enough to fill blocks soon " + std::to_string(1000 + i));
  for (const std::string& n : names) {
    const std::vector<std::uint8_t> e = NamedEntry(model, n);
    ASSERT_EQ(ZK_OK, index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size())));
  }
  Unload();
  const std::string base = disk_.substr(0, disk_.rfind('/')) + "/base.img";
  std::filesystem::copy_file(disk_, base);
  auto erase = [&](std::size_t i) {
    const std::vector<std::uint8_t> e = NamedEntry(model, names[i]);
    return index_.DeleteEntry(e.data(), static_cast<std::uint32_t>(e.size()));
  };
  // Names go in order from the front until a deletion writes more than the leaf and the record.
  ASSERT_EQ(ZK_OK, Load(true));
  OpenDirectory(directory);
  std::size_t merge = names.size();
  std::uint64_t writes = 0;
  for (std::size_t i = 0; i < names.size() && merge == names.size(); ++i) {
    ClearDiskFaults();
    ASSERT_EQ(ZK_OK, erase(i));
    writes = WriteRequestCount();
    if (writes > 2) merge = i;
  }
  ASSERT_LT(merge, names.size());
  for (std::uint64_t k = 0; k < writes; ++k) {
    const std::string where = "cut after " + std::to_string(k) + " writes";
    CloseDirectory();
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    zkLibClose();
    std::filesystem::copy_file(base, disk_, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(ZK_OK, Load(true));
    OpenDirectory(directory);
    for (std::size_t i = 0; i < merge; ++i) ASSERT_EQ(ZK_OK, erase(i)) << where;
    SetWriteBudget(static_cast<std::int64_t>(k));
    erase(merge);
    CloseDirectory();
    CloseFileSystem(fs_);
    fs_ = nullptr;
    zkLibClose();
    ClearDiskFaults();
    // ntfs-3g looks each name up down the tree, as Windows does.
    PlacePartitionBack();
    std::string script;
    for (std::size_t i = merge + 1; i < names.size(); ++i)
      script += "ntfsinfo -F '/merge/" + names[i] + "' " + part_ + " >/dev/null 2>&1 && echo found;";
    const std::string out = zktest::RunCommand(zktest::kNtfsSbinPath + "sh -c \"" + script + "\"");
    std::size_t foundNames = 0;
    for (std::size_t at = 0; (at = out.find("found", at)) != std::string::npos; ++at) ++foundNames;
    EXPECT_EQ(names.size() - merge - 1, foundNames) << where;
  }
}

}  // namespace

namespace {

// The index edits on volumes of each cluster size mkntfs makes, all with 4 KiB index blocks: 512 B
// and 4 KiB clusters hold whole blocks; 8, 16 and 64 KiB clusters hold several blocks each, whose
// VCNs count 512-byte units. Long names fill blocks fast, so a few hundred grow the index past 64
// blocks and three levels; a mixed batch of inserts and deletes follows, then every name goes.
// After each batch our validator, ntfsls -a, fls and ntfsfix -n read the same names, and at the end
// ntfsresize's walk accounts for every cluster. ZK_NTFS_CLUSTER_BATCH sets the batch (default 500).
// Names this long also make predecessors that do not fit the node of the name they replace.
class NtfsIndexClusters : public NtfsIndexInsert, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override { MakeIndexVolume("-c " + std::to_string(GetParam())); }
};

TEST_P(NtfsIndexClusters, RandomInsertsAndDeletesKeepTheTreeAndTheToolsInStep) {
  if (!Ready()) return;
  const char* batchText = std::getenv("ZK_NTFS_CLUSTER_BATCH");
  const int kBatch = batchText ? std::atoi(batchText) : 500;
  ASSERT_EQ(ZK_OK, Load(true));
  ASSERT_EQ(GetParam(), volume_->GetBytesPerCluster());
  std::uint32_t directory = 0;
  std::vector<std::uint8_t> model;
  ASSERT_NO_FATAL_FAILURE(MakeDirectory(u"d", &directory, &model));

  std::mt19937 random(GetParam());
  std::map<std::string, std::string> present;  // by the name in upper case
  auto freshName = [&] {
    for (;;) {
      std::string n = "entry " + std::to_string(random() % 1000000) + " ";
      for (std::uint32_t k = 0, length = 80 + random() % 120; k < length; ++k)
        n += static_cast<char>((random() & 1 ? 'a' : 'A') + random() % 26);
      std::string upper = n;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!present.count(upper)) return std::make_pair(upper, n);
    }
  };
  auto edit = [&](const std::string& n, bool insert) {
    const std::vector<std::uint8_t> e = NamedEntry(model, n);
    return insert ? index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()))
                  : index_.DeleteEntry(e.data(), static_cast<std::uint32_t>(e.size()));
  };
  auto check = [&](const std::string& batch) -> TREE_REPORT {
    const TREE_REPORT report = Validate();
    EXPECT_EQ("", report.faults) << batch;
    std::vector<std::string> expected, ours;
    for (const auto& [upper, n] : present) expected.push_back(n);
    std::sort(expected.begin(), expected.end());
    for (const std::u16string& n : report.names) ours.emplace_back(n.begin(), n.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_TRUE(expected == ours) << batch << ": " << ours.size() << " names, " << expected.size() << " expected";
    Unload();
    int status = 0;
    const std::string fix = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
    EXPECT_EQ(0, status) << batch << ": " << fix;
    EXPECT_TRUE(expected ==
                ToolNames(zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsls -a -p /d " + part_ + " 2>/dev/null"), false))
        << batch << ": ntfsls";
    // fls reads one index block per cluster (the names of the others it finds through their own
    // records, which these entries share): it judges the blocks where a block is whole clusters.
    if (GetParam() <= 4096) {
      const std::vector<std::string> fls =
          ToolNames(zktest::RunCommand("fls -u " + part_ + " " + std::to_string(directory) + " 2>/dev/null"), true);
      EXPECT_TRUE(expected == fls) << batch << ": fls lists " << fls.size() << " of " << expected.size();
    }
    EXPECT_EQ(ZK_OK, Load(true));
    OpenDirectory(directory);
    return report;
  };

  for (int i = 0; i < kBatch; ++i) {
    const auto [upper, n] = freshName();
    ASSERT_EQ(ZK_OK, edit(n, true)) << i;
    present[upper] = n;
  }
  const TREE_REPORT grown = check("inserts");
  EXPECT_GT(grown.blocks.size(), 64u);  // the index bitmap grew past its first 8 bytes
  EXPECT_GE(*grown.leafDepths.begin(), 2u);
  EXPECT_EQ(ERR_FILE_EXISTS, edit(present.begin()->second, true));

  for (int i = 0; i < kBatch; ++i) {
    if (!present.empty() && random() % 2 == 0) {
      auto at = present.begin();
      std::advance(at, random() % present.size());
      ASSERT_EQ(ZK_OK, edit(at->second, false)) << at->second;
      present.erase(at);
    } else {
      const auto [upper, n] = freshName();
      ASSERT_EQ(ZK_OK, edit(n, true)) << n;
      present[upper] = n;
    }
  }
  check("mixed batch");

  std::vector<std::string> rest;
  for (const auto& [upper, n] : present) rest.push_back(n);
  std::shuffle(rest.begin(), rest.end(), random);
  for (const std::string& n : rest) ASSERT_EQ(ZK_OK, edit(n, false)) << n;
  present.clear();
  EXPECT_EQ(ERR_NTFS_NAME_NOT_FOUND, edit(rest.front(), false));
  const TREE_REPORT end = check("deletes");
  EXPECT_TRUE(end.blocks.empty());
  EXPECT_EQ((std::set<std::uint32_t>{0}), end.leafDepths);
  Unload();
  int status = 0;
  const std::string walk = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << walk;
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsIndexClusters, ::testing::Values(512u, 4096u, 8192u, 16384u, 65536u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) { return std::to_string(info.param); });

}  // namespace

namespace {

// A directory the Linux driver made: 600 files with long names, each holding its own number. With
// `crowd`, the directory's record is first filled with resident named streams, so that the driver
// moves the index root into an extension record.
class NtfsIndexDriverDirectory : public NtfsIndexInsert {
 protected:
  void MakeDriverDirectory(bool crowd) {
    MakeVolume({"mkntfs", "ntfs-3g", "ntfsls", "ntfsfix", "ntfsresize", "ntfsinfo", "ntfscat", "python3"},
               std::string("truncate -s 32M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img; "
                           "size=$(sfdisk -d disk.img | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'); "
                           "truncate -s $((size * 512)) part.img; mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null; "
                           "mkdir mnt; if ntfs-3g part.img mnt; then python3 -c \""
                           "import os\n"
                           "os.mkdir('mnt/d')\n") +
                   (crowd ? "for i in range(3): os.setxattr('mnt/d', 'user.s%d' % i, b'x' * 200)\n" : "") +
                   "for i in range(600): open('mnt/d/%04d' % i + 'y' * 200, 'w').write(str(i))\n"
                   "\"; umount mnt; else touch nofuse; fi");
    if (Ready() && std::filesystem::exists(std::filesystem::path(disk_).parent_path() / "nofuse"))
      GTEST_SKIP() << "the ntfs-3g driver cannot mount here";
  }
  static std::string DriverName(int i) {
    char number[8];
    std::snprintf(number, sizeof number, "%04d", i);
    return number + std::string(200, 'y');
  }
  std::uint32_t OpenD() {
    std::vector<std::uint8_t> entry;
    EXPECT_EQ(ZK_OK, volume_->LookupName(u"d", FRS_ROOT, &entry));
    const auto directory = static_cast<std::uint32_t>(zk::LoadLE64(entry.data()));
    OpenDirectory(directory);
    return directory;
  }
  // An index entry of one of the driver's files: the model of the names a test puts in.
  std::vector<std::uint8_t> Model() {
    const std::u16string first = U16(DriverName(0));
    const std::uint8_t* found = nullptr;
    EXPECT_EQ(ZK_OK, index_.FindEntry(static_cast<std::uint32_t>(first.size()), first.data(), &found));
    return found ? std::vector<std::uint8_t>(found, found + zk::LoadLE16(found + 8)) : std::vector<std::uint8_t>{};
  }
  // Random insertions of new names and deletions of new and driver names, then every name left
  // but the driver's files that `keep` holds; our validator after every 500 edits. `present`
  // holds the names in the directory, before and after.
  void EditAtRandom(const std::vector<std::uint8_t>& model, std::set<std::string>* present, int inserts,
                    const std::set<std::string>& keep, std::uint32_t seed) {
    std::mt19937 random(seed);
    int edits = 0;
    auto validate = [&](const char* when) {
      const TREE_REPORT report = Validate();
      EXPECT_EQ("", report.faults) << when << " after " << edits << " edits";
    };
    for (int i = 0; i < inserts; ++i) {
      const std::string n = std::to_string(random() % 100000) + " new " + std::string(150, 'z');
      if (!present->count(n)) {
        const std::vector<std::uint8_t> e = NamedEntry(model, n);
        ASSERT_EQ(ZK_OK, index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << n;
        present->insert(n);
      }
      if (random() % 3 == 0) {
        auto at = present->begin();
        std::advance(at, random() % present->size());
        if (!keep.count(*at)) {
          const std::vector<std::uint8_t> e = NamedEntry(model, *at);
          ASSERT_EQ(ZK_OK, index_.DeleteEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << *at;
          present->erase(at);
        }
      }
      if (++edits % 500 == 0) validate("mixed");
    }
    validate("inserts");
    std::vector<std::string> order;
    for (const std::string& n : *present)
      if (!keep.count(n)) order.push_back(n);
    std::shuffle(order.begin(), order.end(), random);
    for (const std::string& n : order) {
      const std::vector<std::uint8_t> e = NamedEntry(model, n);
      ASSERT_EQ(ZK_OK, index_.DeleteEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << n;
      present->erase(n);
      if (++edits % 500 == 0) validate("deletes");
    }
    validate("deletes");
  }
  // What the tools make of the volume once closed: ntfsfix -n and ntfsresize -i -f accept it,
  // ntfsls and an ntfs-3g mount list exactly `present`, the kept files read back with ntfscat, and
  // the directory holds one $INDEX_ROOT.
  void JudgeWithTools(std::uint32_t directory, const std::set<std::string>& present, const std::set<std::string>& keep) {
    Unload();
    int status = 0;
    std::string out = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    out = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    const std::vector<std::string> listed =
        ToolNames(zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsls -a -p /d " + part_ + " 2>/dev/null"), false);
    std::vector<std::string> missing, extra;
    std::set_difference(present.begin(), present.end(), listed.begin(), listed.end(), std::back_inserter(missing));
    std::set_difference(listed.begin(), listed.end(), present.begin(), present.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty() && extra.empty()) << missing.size() << " missing, first "
                                                  << (missing.empty() ? "" : missing[0]) << "; " << extra.size() << " extra";
    for (const std::string& n : keep) {
      const int number = std::atoi(n.c_str());
      EXPECT_EQ(std::to_string(number), zktest::RunCommand(zktest::kNtfsSbinPath + "ntfscat " + part_ + " '/d/" + n +
                                                           "' 2>/dev/null"))
          << n;
    }
    const std::string dump = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsinfo -v -i " + std::to_string(directory) +
                                                " " + part_ + " 2>/dev/null | grep -c 'Dumping attribute .INDEX_ROOT'");
    EXPECT_EQ("1\n", dump);
    const std::string mnt = (std::filesystem::path(disk_).parent_path() / "mnt").string();
    const std::string mounted = zktest::RunCommand("ntfs-3g -o ro " + part_ + " " + mnt + " 2>&1 && ls -a " + mnt +
                                                   "/d | grep -v '^\\.\\.\\?$'; umount " + mnt + " 2>/dev/null");
    std::set<std::string> seen;
    std::istringstream lines(mounted);
    for (std::string line; std::getline(lines, line);) seen.insert(line);
    EXPECT_TRUE(seen == present) << "ntfs-3g lists " << seen.size() << " of " << present.size() << ": "
                                 << mounted.substr(0, 300);
  }
};

// The root the driver moved into an extension record takes and gives up names there, grows a
// level when it outgrows that record, and takes its only block back when every new name is gone.
class NtfsIndexRootElsewhere : public NtfsIndexDriverDirectory {
 protected:
  void SetUp() override { MakeDriverDirectory(true); }
};

TEST_F(NtfsIndexRootElsewhere, RandomEditsRewriteTheRootInItsExtensionRecord) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t directory = OpenD();
  const std::uint8_t* a = nullptr;
  ASSERT_EQ(ERR_NTFS_NO_ATTRIBUTE,
            FindAttribute(dir_->BaseRecord(), volume_->GetFrsSize(), ATTR_INDEX_ROOT, 4, kIndexNameI30, -1, true, &a))
      << "the driver kept the root in the base record";
  const std::vector<std::uint8_t> model = Model();
  ASSERT_FALSE(model.empty());
  const std::size_t depthBefore = *Validate().leafDepths.rbegin();
  std::set<std::string> present, keep;
  for (int i = 0; i < 600; ++i) present.insert(DriverName(i));
  keep.insert(DriverName(299));
  // Inserts until the root has outgrown its record and gone down into a block, then every name
  // but the kept one goes.
  {
    std::mt19937 random(92);
    std::size_t depth = depthBefore;
    for (int i = 0; i < 8000 && depth == depthBefore; ++i) {
      const std::string n = std::to_string(random() % 100000) + " new " + std::string(220, 'z');
      if (present.count(n)) continue;
      const std::vector<std::uint8_t> e = NamedEntry(model, n);
      ASSERT_EQ(ZK_OK, index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << n;
      present.insert(n);
      if (i % 200 == 199) {
        const TREE_REPORT report = Validate();
        ASSERT_EQ("", report.faults) << i;
        depth = *report.leafDepths.rbegin();
      }
    }
    EXPECT_GT(depth, depthBefore) << "the root never outgrew its extension record";
  }
  EditAtRandom(model, &present, 800, keep, 7);
  EXPECT_EQ(keep, present);
  EXPECT_EQ((std::set<std::uint32_t>{0}), Validate().leafDepths) << "the root did not take its last names back";
  ASSERT_EQ(ERR_NTFS_NO_ATTRIBUTE,
            FindAttribute(dir_->BaseRecord(), volume_->GetFrsSize(), ATTR_INDEX_ROOT, 4, kIndexNameI30, -1, true, &a))
      << "a second root in the base record";
  JudgeWithTools(directory, present, keep);
}

// A directory whose index $BITMAP is held in clusters: the driver's resident bitmap is rewritten
// as a non-resident one (a cluster of its own), which the Linux tools read as they read their own.
class NtfsIndexBitmapInClusters : public NtfsIndexDriverDirectory {
 protected:
  void SetUp() override {
    MakeDriverDirectory(false);
    if (!Ready()) return;
    ASSERT_EQ(ZK_OK, Load(true));
    directory_ = OpenD();
    CloseDirectory();
    ASSERT_TRUE(zktest::MoveIndexBitmapIntoClusters(volume_, directory_));
    Unload();
    int status = 0;
    const std::string fix = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
    ASSERT_EQ(0, status) << "the rewritten bitmap: " << fix;
    const std::string info = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsinfo -v -i " + std::to_string(directory_) +
                                                " " + part_ + " 2>/dev/null | grep -A3 'Dumping attribute .BITMAP' | grep -c 'Resident:.*No'");
    ASSERT_EQ("1\n", info) << "ntfsinfo sees no bitmap in clusters";
    ASSERT_EQ(ZK_OK, Load(true));
  }
  std::uint32_t directory_ = 0;
};

TEST_F(NtfsIndexBitmapInClusters, RandomEditsGrowAndClearTheBitmapInItsCluster) {
  if (!Ready()) return;
  ASSERT_EQ(directory_, OpenD());
  const std::vector<std::uint8_t> model = Model();
  ASSERT_FALSE(model.empty());
  NTFS_ATTRIBUTE* bitmap = nullptr;
  ASSERT_EQ(ZK_OK, dir_->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_BITMAP, 4, kIndexNameI30, -1, &bitmap));
  const std::uint64_t sizeBefore = bitmap->GetValueSize();
  dir_->CloseAttribute(bitmap);
  std::set<std::string> present, keep;
  for (int i = 0; i < 600; ++i) present.insert(DriverName(i));
  for (int i = 0; i < 600; i += 37) keep.insert(DriverName(i));
  EditAtRandom(model, &present, 2500, keep, 11);
  EXPECT_EQ(keep, present);
  ASSERT_EQ(ZK_OK, dir_->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_BITMAP, 4, kIndexNameI30, -1, &bitmap));
  EXPECT_GT(bitmap->GetValueSize(), sizeBefore) << "the bitmap never grew";
  EXPECT_EQ(0u, bitmap->GetValueSize() % 8);
  EXPECT_GE(bitmap->GetAllocatedSize(), bitmap->GetValueSize());
  EXPECT_EQ(bitmap->GetValueSize(), bitmap->GetInitializedSize());
  dir_->CloseAttribute(bitmap);
  JudgeWithTools(directory_, present, keep);
}


// A directory the driver gave an attribute list (its root went into an extension record), whose
// base record a resident named stream added there then fills: the resident index $BITMAP has no
// room to grow in it. It moves into an extension record of its own, named by the list, and grows there
// after; the named streams keep their values.
class NtfsIndexBitmapInFullRecord : public NtfsIndexDriverDirectory {
 protected:
  void SetUp() override { MakeDriverDirectory(true); }
  // The value size of the directory's $BITMAP.
  std::uint64_t BitmapSize() {
    NTFS_ATTRIBUTE* b = nullptr;
    EXPECT_EQ(ZK_OK, dir_->OpenAttribute(ATTR_MODE_EITHER, ATTR_BITMAP, 4, kIndexNameI30, -1, &b));
    const std::uint64_t size = b ? b->GetValueSize() : 0;
    if (b) dir_->CloseAttribute(b);
    return size;
  }
  // Whether the driver reads the directory's stream `name` as `length` bytes 'v'.
  bool DriverReadsStream(const std::string& name, std::uint32_t length) {
    const std::string mnt = (std::filesystem::path(disk_).parent_path() / "mnt").string();
    return zktest::RunCommand("ntfs-3g -o ro " + part_ + " " + mnt + " 2>&1 && python3 -c \"import os; print(os.getxattr('" +
                              mnt + "/d', 'user." + name + "') == b'v' * " + std::to_string(length) + ")\"; umount " +
                              mnt + " 2>/dev/null") == "True\n";
  }
  // Where the directory's $BITMAP lies: 'b' in the base record, 'e' in an extension record.
  char BitmapPlace() {
    const std::uint8_t* a = nullptr;
    return FindAttribute(dir_->BaseRecord(), volume_->GetFrsSize(), ATTR_BITMAP, 4, kIndexNameI30, -1, true, &a) == ZK_OK
               ? 'b'
               : 'e';
  }
};

TEST_F(NtfsIndexBitmapInFullRecord, TheBitmapMovesOutOfItsFullRecordAndGrowsInItsExtensionRecord) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t directory = OpenD();
  std::uint32_t listLength = 0;
  ASSERT_NE(nullptr, dir_->AttributeList(&listLength)) << "the driver gave the directory no attribute list";
  ASSERT_EQ('b', BitmapPlace());
  NTFS_ATTRIBUTE* bitmap = nullptr;
  ASSERT_EQ(ZK_OK, dir_->OpenAttribute(ATTR_MODE_EITHER, ATTR_BITMAP, 4, kIndexNameI30, -1, &bitmap));
  ASSERT_FALSE(bitmap->IsNonResident());
  const std::uint64_t sizeBefore = bitmap->GetValueSize();
  dir_->CloseAttribute(bitmap);
  // A resident named stream joins the base record (and the list), then grows until fewer than 8
  // bytes are left there.
  const std::u16string streamName = u"zz";
  std::uint8_t* added = nullptr;
  ASSERT_EQ(ZK_OK, dir_->AddResidentAttribute(ATTR_DATA, 2, streamName.data(), nullptr, 0, &added));
  const std::uint16_t id = AttributeAt(added)->id.Get();
  {
    const std::uint8_t* list = dir_->AttributeList(&listLength);
    std::vector<std::uint8_t> entry(32, 0);
    zk::StoreLE32(entry.data(), ATTR_DATA);
    zk::StoreLE16(entry.data() + 4, 32);
    entry[6] = 2;
    entry[7] = 26;
    zk::StoreLE32(entry.data() + 16, directory);
    zk::StoreLE16(entry.data() + 22, dir_->SequenceNumber());
    zk::StoreLE16(entry.data() + 24, id);
    zk::StoreLE16(entry.data() + 26, u'z');
    zk::StoreLE16(entry.data() + 28, u'z');
    std::vector<std::uint8_t> grownList;
    bool placed = false;
    for (std::uint32_t at = 0; at < listLength;) {
      const std::uint32_t length = zk::LoadLE16(list + at + 4);
      if (!placed && zk::LoadLE32(list + at) > ATTR_DATA) {
        grownList.insert(grownList.end(), entry.begin(), entry.end());
        placed = true;
      }
      grownList.insert(grownList.end(), list + at, list + at + length);
      at += length;
    }
    if (!placed) grownList.insert(grownList.end(), entry.begin(), entry.end());
    ASSERT_EQ(ZK_OK, dir_->ReplaceAttributeList(grownList.data(), static_cast<std::uint32_t>(grownList.size())));
  }
  const auto* rh = RecordHeader(dir_->BaseRecord());
  std::uint32_t grown = 0;
  // The stream takes what room the base record has left (the index's run list may have gone to
  // extension records and left more).
  auto fill = [&] {
    grown += (rh->bytesAllocated.Get() - rh->bytesInUse.Get()) & ~7u;
    const std::vector<std::uint8_t> value(grown, 'v');
    ASSERT_EQ(ZK_OK, dir_->RewriteResident(ATTR_DATA, 2, streamName.data(), value.data(), grown, false));
    ASSERT_LT(rh->bytesAllocated.Get() - rh->bytesInUse.Get(), 8u);
    ASSERT_EQ(ZK_OK, dir_->Write());
  };
  fill();

  const std::vector<std::uint8_t> model = Model();
  ASSERT_FALSE(model.empty());
  std::set<std::string> present, keep;
  for (int i = 0; i < 600; ++i) present.insert(DriverName(i));
  for (int i = 0; i < 600; i += 41) keep.insert(DriverName(i));
  // New names until the bitmap has left the base record (the record filled again before each
  // batch), then until it has grown again in its extension record.
  std::mt19937 random(23);
  auto insert = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(random() % 1000000) + " new " + std::string(150, 'z');
      if (present.count(n)) continue;
      const std::vector<std::uint8_t> e = NamedEntry(model, n);
      ASSERT_EQ(ZK_OK, index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << n;
      present.insert(n);
    }
  };
  for (int batch = 0; batch < 12 && BitmapPlace() == 'b'; ++batch) {
    insert(200);
    if (BitmapPlace() == 'b') fill();
  }
  ASSERT_EQ('e', BitmapPlace()) << "the bitmap stayed in its full record";
  EXPECT_EQ("", Validate().faults);
  const std::uint64_t movedSize = BitmapSize();
  EXPECT_GT(movedSize, sizeBefore);
  for (int batch = 0; batch < 12 && BitmapSize() == movedSize; ++batch) insert(200);
  EXPECT_GT(BitmapSize(), movedSize) << "the bitmap did not grow in its extension record";
  EXPECT_EQ("", Validate().faults);
  // Some names go again, the driver's among them.
  std::vector<std::string> gone;
  for (const std::string& n : present)
    if (!keep.count(n) && random() % 4 == 0) gone.push_back(n);
  for (const std::string& n : gone) {
    const std::vector<std::uint8_t> e = NamedEntry(model, n);
    ASSERT_EQ(ZK_OK, index_.DeleteEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << n;
    present.erase(n);
  }
  EXPECT_EQ("", Validate().faults);
  JudgeWithTools(directory, present, keep);
  // The grown stream reads back whole through the driver.
  EXPECT_TRUE(DriverReadsStream("zz", grown));
}


// The same without an attribute list: the directory's base record, filled by a resident named
// stream, cannot hold even the list that would name a bitmap moved out of it. The stream moves to
// an extension record of its own first; then the bitmap grows, in the base record or in a record
// of its own. The stream keeps its value.
class NtfsIndexBitmapInFullRecordWithoutList : public NtfsIndexBitmapInFullRecord {
 protected:
  void SetUp() override { MakeDriverDirectory(false); }
};

TEST_F(NtfsIndexBitmapInFullRecordWithoutList, TheStreamMovesOutFirstAndTheBitmapGrows) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t directory = OpenD();
  std::uint32_t listLength = 0;
  ASSERT_EQ(nullptr, dir_->AttributeList(&listLength)) << "the driver gave the directory an attribute list";
  ASSERT_EQ('b', BitmapPlace());
  const std::u16string streamName = u"zz";
  ASSERT_EQ(ZK_OK, dir_->AddResidentAttribute(ATTR_DATA, 2, streamName.data(), nullptr, 0));
  const auto* rh = RecordHeader(dir_->BaseRecord());
  const std::uint32_t grown = (rh->bytesAllocated.Get() - rh->bytesInUse.Get()) & ~7u;
  const std::vector<std::uint8_t> value(grown, 'v');
  ASSERT_EQ(ZK_OK, dir_->RewriteResident(ATTR_DATA, 2, streamName.data(), value.data(), grown, false));
  ASSERT_LT(rh->bytesAllocated.Get() - rh->bytesInUse.Get(), 8u);
  ASSERT_EQ(ZK_OK, dir_->Write());
  const std::uint64_t sizeBefore = BitmapSize();
  const std::vector<std::uint8_t> model = Model();
  ASSERT_FALSE(model.empty());
  std::set<std::string> present, keep;
  for (int i = 0; i < 600; ++i) present.insert(DriverName(i));
  for (int i = 0; i < 600; i += 53) keep.insert(DriverName(i));
  std::mt19937 random(31);
  for (int i = 0; i < 4000 && BitmapSize() == sizeBefore; ++i) {
    const std::string n = std::to_string(random() % 1000000) + " new " + std::string(150, 'z');
    if (present.count(n)) continue;
    const std::vector<std::uint8_t> e = NamedEntry(model, n);
    ASSERT_EQ(ZK_OK, index_.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()))) << n;
    present.insert(n);
  }
  EXPECT_GT(BitmapSize(), sizeBefore) << "the bitmap never grew";
  ASSERT_NE(nullptr, dir_->AttributeList(&listLength)) << "the stream stayed in the base record";
  const std::uint8_t* a = nullptr;
  EXPECT_EQ(ERR_NTFS_NO_ATTRIBUTE,
            FindAttribute(dir_->BaseRecord(), volume_->GetFrsSize(), ATTR_DATA, 2, streamName.data(), -1, true, &a));
  EXPECT_EQ("", Validate().faults);
  JudgeWithTools(directory, present, keep);
  EXPECT_TRUE(DriverReadsStream("zz", grown));
}

}  // namespace
