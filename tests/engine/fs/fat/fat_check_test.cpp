// The FAT check and its repair over a table of damaged volumes (FAT12, FAT16 and FAT32). Each case
// starts from a volume that mkfs.fat made with its defaults in an sfdisk-default disk and mtools
// filled, breaks it in one way with the damage writer, and then: our check files the expected
// codes, fsck.fat -n reports damage of the same kind, and after our repair fsck.fat -n finds
// nothing, our check finds nothing and every file the damage did not touch reads back unchanged
// through mtools. Where the damage splits a file, its bytes are found again in the pieces the
// repair keeps (the file cut short, and the recovered files FSCKnnnn.REC in the root). No file
// comes out shorter than fsck.fat -a leaves it, on a copy of the same damaged volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_filesystem.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fat_image_editor.h"

namespace {

using zktest::FAT_IMAGE_EDITOR;
using zktest::RunCommand;

constexpr ZKRESULT kCopyDiffers = 2001, kSizeChain = 2003, kLost = 2005, kBadEntry = 2014, kLongName = 2019,
                   kFsInfo = 2023, kCrossLink = 501;

// Short paths of every file of the fixture.
const char kTakenBack[] = "taken back\n";

const std::vector<std::string> kFiles = {"KEEP1.BIN", "A.BIN",          "B.BIN",    "KEEP2.BIN",
                                         "D1/C.BIN",  "D1/LONGNA~1.TXT", "D1/D2/E.BIN"};

struct KIND {
  const char* name;
  std::uint64_t diskMiB;  // mkfs.fat's default type for a partition this size
  const char* type;       // partition type
};
const KIND kFat12{"FAT12", 8, "1"};
const KIND kFat16{"FAT16", 64, "6"};
const KIND kFat32{"FAT32", 528, "c"};

struct CORRUPTION {
  const char* what;
  bool fat32Only;
  // Breaks the volume; answers the files it damaged.
  std::function<std::set<std::string>(FAT_IMAGE_EDITOR&)> damage;
  std::vector<ZKRESULT> codes;  // each filed at least once, and nothing else
  const char* fsckSays;         // what fsck.fat -n reports, as a regex; null: fsck.fat sees no damage
  const char* takenBack = nullptr;  // a file the repair must make readable, holding kTakenBack
  // "FILE=PART+PART...": the file's bytes before the damage are the parts' bytes after the repair,
  // joined (recovered files count whole clusters, so the join is cut to the file's size).
  const char* keptAs = nullptr;
};

struct PARAM {
  KIND kind;
  CORRUPTION c;
};
void PrintTo(const PARAM& p, std::ostream* os) { *os << p.kind.name << ": " << p.c.what; }

class FatCheckTable : public FsDiskFixture, public ::testing::WithParamInterface<PARAM> {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mtype", "sfdisk", "md5sum"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  void TearDown() override {
    volume_.reset();
    FsDiskFixture::TearDown();
  }

  std::string Build(const KIND& kind) {
    const std::string image = PartitionedImage("disk.img", kind.diskMiB * 2048, std::string(",,") + kind.type + "\\n");
    EXPECT_FALSE(image.empty());
    std::ostringstream sh;
    sh << "set -e; export MTOOLS_SKIP_CHECK=1; " << zktest::kSbinPath << "; img=" << image << "; at=$img@@1M; d="
       << dir_.path() << "; mkfs.fat --offset 2048 $img " << (kind.diskMiB - 1) * 1024 << " >/dev/null; "
       << "mmd -i $at ::/D1 ::/D1/D2; "
       << "for f in KEEP1:5000 A:20000 B:12000 KEEP2:8193 C:7000 E:9000 L:300; do head -c ${f#*:} /dev/urandom > "
          "$d/${f%:*}; done; "
       << "mcopy -i $at $d/KEEP1 ::/KEEP1.BIN; mcopy -i $at $d/A ::/A.BIN; mcopy -i $at $d/B ::/B.BIN; "
       << "mcopy -i $at $d/KEEP2 ::/KEEP2.BIN; mcopy -i $at $d/C ::/D1/C.BIN; "
       << "mcopy -i $at $d/L '::/D1/Long name.txt'; mcopy -i $at $d/E ::/D1/D2/E.BIN 2>&1";
    int status = -1;
    const std::string out = RunCommand(sh.str(), &status);
    EXPECT_EQ(0, status) << out;
    return image;
  }

  std::string Hash(const std::string& image, const std::string& path) {
    int status = -1;
    const std::string out =
        RunCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + image + "@@1M ::/" + path + " 2>/dev/null | md5sum", &status);
    return out.substr(0, 32);
  }
  std::map<std::string, std::string> Hashes(const std::string& image) {
    std::map<std::string, std::string> out;
    for (const std::string& f : kFiles) out[f] = Hash(image, f);
    return out;
  }
  // The hash of the parts' bytes joined and cut to `size`.
  std::string JoinedHash(const std::string& image, const std::vector<std::string>& parts, std::size_t size) {
    std::string cat = "(";
    for (const std::string& part : parts) cat += "MTOOLS_SKIP_CHECK=1 mtype -i " + image + "@@1M ::/" + part + "; ";
    const std::string out = RunCommand(cat + ") 2>/dev/null | head -c " + std::to_string(size) + " | md5sum");
    return out.substr(0, 32);
  }

  // What fsck.fat -n reports on the partition, one finding a line (its banner, progress lines and
  // summary left out).
  std::string Fsck(const std::string& image) {
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=1M skip=1 conv=sparse status=none");
    const std::string out = RunCommand(zktest::kSbinPath + "; fsck.fat -n " + part + " 2>&1");
    std::istringstream in(out);
    std::string line, findings;
    static const std::regex noise(
        "^(fsck\\.fat [0-9.]+ .*|.*: [0-9]+ files, [0-9]+/[0-9]+ clusters|Leaving filesystem unchanged\\.|"
        "Checking we can access.*|Starting check/repair pass\\.|Checking for unused clusters\\.|"
        "Checking file.*|Reclaiming unconnected clusters\\.|Performing changes\\.|)$");
    while (std::getline(in, line))
      if (!std::regex_match(line, noise)) findings += line + "\n";
    return findings;
  }

  // Every file of the fixture as it reads through mtools ("at" is an mtools drive spec: the disk
  // image with its offset, or a partition image), written into `into` under its path with '/' as
  // '_'; a file that is not there is left out.
  void Extract(const std::string& at, const std::string& into) {
    RunCommand("mkdir -p " + into);
    for (const std::string& f : kFiles) {
      std::string flat = f;
      std::replace(flat.begin(), flat.end(), '/', '_');
      RunCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + at + " ::/" + f + " > " + into + "/" + flat + " 2>/dev/null || rm -f " +
                 into + "/" + flat);
    }
  }

  // What fsck.fat -a keeps of each file of the damaged volume (a copy of it is repaired), where
  // what it keeps is the file's own bytes from its start: the size kept.
  std::map<std::string, std::uint64_t> FsckKeeps(const std::string& image, const std::string& original) {
    const std::string part = dir_ / "fsck-a.img", kept = dir_ / "fsck-a";
    RunCommand("dd if=" + image + " of=" + part + " bs=1M skip=1 conv=sparse status=none; " + zktest::kSbinPath +
               "; fsck.fat -a " + part + " >/dev/null 2>&1");
    Extract(part, kept);
    std::map<std::string, std::uint64_t> out;
    for (const std::string& f : kFiles) {
      std::string flat = f;
      std::replace(flat.begin(), flat.end(), '/', '_');
      const std::string n = RunCommand("test -f " + kept + "/" + flat + " && stat -c %s " + kept + "/" + flat);
      if (n.empty() || std::stoull(n) == 0) continue;
      if (RunCommand("cmp -s -n " + n.substr(0, n.find('\n')) + " " + kept + "/" + flat + " " + original + "/" + flat +
                     " && echo same") == "same\n")
        out[f] = std::stoull(n);
    }
    return out;
  }

  FAT_FILESYSTEM* Volume(const std::string& image) {
    std::vector<PI*> parts = OpenPartitions(image);
    EXPECT_EQ(1u, parts.size());
    if (parts.empty()) return nullptr;
    volume_.reset(new FAT_FILESYSTEM(parts[0]));
    return volume_.get();
  }

  static std::multiset<ZKRESULT> Codes(const FAT_FILESYSTEM* v) {
    std::multiset<ZKRESULT> out;
    for (const auto& f : v->GetCheckFindings()) out.insert(f.code);
    return out;
  }
  static std::string Details(const FAT_FILESYSTEM* v) {
    std::string out;
    for (const auto& f : v->GetCheckFindings()) out += std::to_string(f.code) + ": " + f.detail + "\n";
    return out;
  }

  std::unique_ptr<FAT_FILESYSTEM> volume_;
};

TEST_P(FatCheckTable, FiledAsFsckSeesItAndRepaired) {
  const PARAM& p = GetParam();
  const std::string image = Build(p.kind);
  const auto before = Hashes(image);
  // The file a split keeps, and its parts.
  std::string keptFile;
  std::vector<std::string> keptParts;
  std::size_t keptSize = 0;
  if (p.c.keptAs) {
    const std::string spec = p.c.keptAs;
    keptFile = spec.substr(0, spec.find('='));
    std::istringstream parts(spec.substr(spec.find('=') + 1));
    for (std::string part; std::getline(parts, part, '+');) keptParts.push_back(part);
    keptSize = std::stoul(RunCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + image + "@@1M ::/" + keptFile + " | wc -c"));
    ASSERT_LT(0u, keptSize);
  }
  const std::string original = dir_ / "original";
  Extract(image + "@@1M", original);
  FAT_IMAGE_EDITOR editor(image, 2048 * 512);
  ASSERT_EQ(std::string(p.kind.name) == "FAT32", editor.Fat32());
  const std::set<std::string> damaged = p.c.damage(editor);
  const auto fsckKeeps = FsckKeeps(image, original);

  std::string fsckBefore = Fsck(image);
  // On FAT32 every damage that changes the number of used clusters also leaves the FSInfo count
  // behind; both tools say so.
  const bool fsInfoCase = std::find(p.c.codes.begin(), p.c.codes.end(), kFsInfo) != p.c.codes.end();
  if (editor.Fat32() && !fsInfoCase)
    fsckBefore = std::regex_replace(fsckBefore, std::regex("Free cluster summary wrong.*\n  Auto-correcting\\.\n"), "");
  if (p.c.fsckSays)
    EXPECT_TRUE(std::regex_search(fsckBefore, std::regex(p.c.fsckSays))) << fsckBefore;
  else
    EXPECT_EQ("", fsckBefore);

  FAT_FILESYSTEM* v = Volume(image);
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(ZK_OK, v->Check());
  // The check leaves the volume loaded as the disk holds it (damage and all), so that its caller
  // reads nothing again: the FAT in memory is the first copy on disk, entry for entry.
  EXPECT_TRUE(v->IsLoaded());
  {
    const std::uint32_t mask = editor.Fat12() ? 0xFFF : editor.Fat32() ? 0x0FFFFFFF : 0xFFFF;
    const std::uint32_t last = std::min<std::uint32_t>(v->GetLastCluster(), 4096);
    for (std::uint32_t c = 2; c <= last; ++c) ASSERT_EQ(editor.Fat(c), v->GetNextCluster(c) & mask) << "cluster " << c;
  }
  const auto codes = Codes(v);
  for (ZKRESULT code : p.c.codes) EXPECT_EQ(1u, std::min<std::size_t>(1, codes.count(code))) << code << "\n" << Details(v);
  for (ZKRESULT code : codes) {
    if (!(code == kFsInfo && editor.Fat32())) {
      EXPECT_NE(p.c.codes.end(), std::find(p.c.codes.begin(), p.c.codes.end(), code)) << Details(v);
    }
  }
  if (p.c.codes.empty()) return;

  std::uint32_t changes = 0;
  ASSERT_EQ(ZK_OK, v->RepairVolume(&changes));
  EXPECT_LT(0u, changes);
  EXPECT_EQ("", Fsck(image));
  ASSERT_EQ(ZK_OK, v->Check());
  EXPECT_EQ("", Details(v));
  const auto after = Hashes(image);
  for (const std::string& f : kFiles) {
    if (!damaged.count(f)) {
      EXPECT_EQ(before.at(f), after.at(f)) << f;
    }
  }
  // No file is lost or shorter than fsck.fat -a leaves it.
  const std::string ours = dir_ / "ours";
  Extract(image + "@@1M", ours);
  for (const auto& [f, n] : fsckKeeps) {
    std::string flat = f;
    std::replace(flat.begin(), flat.end(), '/', '_');
    EXPECT_EQ("same\n", RunCommand("cmp -s -n " + std::to_string(n) + " " + ours + "/" + flat + " " + original + "/" +
                                   flat + " && test $(stat -c %s " + ours + "/" + flat + ") -ge " + std::to_string(n) +
                                   " && echo same"))
        << f << ": fsck.fat -a keeps its first " << n << " bytes";
  }
  if (p.c.takenBack) {
    EXPECT_EQ(kTakenBack, RunCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + image + "@@1M ::/" + p.c.takenBack));
  }
  if (p.c.keptAs) {
    EXPECT_EQ(before.at(keptFile), JoinedHash(image, keptParts, keptSize))
        << p.c.keptAs << "\n" << RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + image + "@@1M ::/");
  }
}

std::vector<std::uint32_t> ChainOf(FAT_IMAGE_EDITOR& e, const std::string& path) {
  return e.Chain(e.Start(e.Find(path).e));
}

FAT_DIR_ENTRY FileEntry(const char* name11, std::uint8_t attributes, std::uint32_t start, std::uint32_t size,
                        bool fat32) {
  FAT_DIR_ENTRY e{};
  std::memcpy(e.name, name11, 11);
  e.attributes = attributes;
  SetEntryStartCluster(e, start, fat32);
  zk::StoreLE32(e.size, size);
  zk::StoreLE16(e.writeDate, 0x5A21);
  return e;
}

// Fills every free root entry but the last `leave` with empty files.
void FillRoot(FAT_IMAGE_EDITOR& e, std::size_t leave) {
  std::vector<FAT_IMAGE_EDITOR::ENTRY> free;
  for (const auto& s : e.Slots(0))
    if (EntryIsFree(s.e)) free.push_back(s);
  for (std::size_t n = 0; n + leave < free.size(); ++n) {
    char name[12];
    std::snprintf(name, sizeof name, "F%07uBIN", static_cast<unsigned>(n % 10000000));
    e.WriteAt(free[n].byte, FileEntry(name, ATTR_ARCHIVE, 0, 0, e.Fat32()));
  }
}

// A lost chain holding a copy of the file's clusters.
void LostCopyOf(FAT_IMAGE_EDITOR& e, const std::string& path) {
  std::uint32_t below = 0, next = e.EndOfChain();
  const auto chain = ChainOf(e, path);
  std::vector<std::uint32_t> copy;
  for (std::size_t i = 0; i < chain.size(); ++i) copy.push_back(below = e.FreeCluster(below));
  for (std::size_t i = chain.size(); i-- > 0;) {
    const auto bytes = zktest::ReadFileRange(e.Image(), e.ClusterByte(chain[i]), e.ClusterBytes());
    e.WriteCluster(copy[i], bytes.data(), bytes.size());
    e.SetFat(copy[i], next);
    next = copy[i];
  }
}

const std::vector<CORRUPTION> kCorruptions = {
    {"a clean volume", false, [](FAT_IMAGE_EDITOR&) { return std::set<std::string>{}; }, {}, nullptr},
    {"lost clusters", false,
     [](FAT_IMAGE_EDITOR& e) {
       const std::uint32_t x = e.FreeCluster(), y = e.FreeCluster(x);
       e.SetFat(y, e.EndOfChain());
       e.SetFat(x, y);
       return std::set<std::string>{};
     },
     {kLost}, "[Uu]nused|[Oo]rphan|[Ll]ost|[Rr]eclaim|[Ff]ree cluster"},
    {"cross-linked files", false,
     [](FAT_IMAGE_EDITOR& e) {
       const auto a = ChainOf(e, "A.BIN"), b = ChainOf(e, "B.BIN");
       e.SetFat(b[0], a[1]);
       return std::set<std::string>{"B.BIN"};
     },
     {kCrossLink, kSizeChain, kLost}, "[Cc]ross-linked|shar", nullptr, "B.BIN=B.BIN+FSCK0000.REC"},
    {"a chain longer than the file", false,
     [](FAT_IMAGE_EDITOR& e) {
       const auto a = ChainOf(e, "A.BIN");
       const std::uint32_t x = e.FreeCluster();
       e.SetFat(x, e.EndOfChain());
       e.SetFat(a.back(), x);
       return std::set<std::string>{};
     },
     {kSizeChain}, "cluster chain length|[Tt]runcat"},
    {"a chain shorter than the file", false,
     [](FAT_IMAGE_EDITOR& e) {
       auto a = e.Find("A.BIN");
       e.SetSize(a, EntrySize(a.e) + 2 * e.ClusterBytes());
       return std::set<std::string>{"A.BIN"};
     },
     {kSizeChain}, "cluster chain length|[Tt]runcat"},
    {"a free cluster inside a chain", false,
     [](FAT_IMAGE_EDITOR& e) {
       const auto a = ChainOf(e, "A.BIN");
       e.SetFat(a[1], 0);
       return std::set<std::string>{"A.BIN"};
     },
     {kSizeChain, kLost}, "free cluster", nullptr, "A.BIN=A.BIN+FSCK0000.REC"},
    // A directory of one cluster whose FAT entry is marked free: its own '.' and '..' show where it
    // starts, so the repair gives the cluster back, and with it everything below it.
    {"a directory's one cluster marked free", false,
     [](FAT_IMAGE_EDITOR& e) {
       e.SetFat(e.Start(e.Find("D1").e), 0);
       return std::set<std::string>{};
     },
     {kBadEntry, kLost}, "free cluster"},
    // A file whose every FAT entry is marked free: its size says how many clusters it has, and
    // they lie free behind its start, where mtools wrote them in one run.
    {"a file's whole chain marked free", false,
     [](FAT_IMAGE_EDITOR& e) {
       for (std::uint32_t c : ChainOf(e, "A.BIN")) e.SetFat(c, 0);
       return std::set<std::string>{};
     },
     {kSizeChain}, "free cluster"},
    // The same where another file's data lies behind the start: the start cluster stays the
    // file's, the rest of its chain is kept as a recovered file.
    {"a file's start cluster marked free", false,
     [](FAT_IMAGE_EDITOR& e) {
       e.SetFat(ChainOf(e, "A.BIN")[0], 0);
       return std::set<std::string>{"A.BIN"};
     },
     {kSizeChain, kLost}, "free cluster", nullptr, "A.BIN=A.BIN+FSCK0000.REC"},
    // A FAT32 root whose one cluster is full: it grows by a cluster for the recovered file.
    {"a lost chain and a full root", true,
     [](FAT_IMAGE_EDITOR& e) {
       FillRoot(e, 0);
       LostCopyOf(e, "KEEP2.BIN");
       return std::set<std::string>{};
     },
     {kLost}, "[Uu]nused|[Oo]rphan|[Ll]ost|[Rr]eclaim|[Ff]ree cluster", nullptr, "KEEP2.BIN=FSCK0000.REC"},
    // A FAT12/16 root with one free entry and two lost chains: that entry keeps both, one after the
    // other (a FAT32 root grows and keeps them apart).
    {"two lost chains and one free root entry", false,
     [](FAT_IMAGE_EDITOR& e) {
       FillRoot(e, 1);
       LostCopyOf(e, "A.BIN");  // copies are made from the top down: KEEP2's comes first
       LostCopyOf(e, "KEEP2.BIN");
       return std::set<std::string>{};
     },
     {kLost}, "[Uu]nused|[Oo]rphan|[Ll]ost|[Rr]eclaim|[Ff]ree cluster", nullptr, "KEEP2.BIN=FSCK0000.REC"},
    // With no free root entry at all, a FAT12/16 repair frees the lost chain, as fsck.fat does.
    {"a lost chain and no free root entry", false,
     [](FAT_IMAGE_EDITOR& e) {
       FillRoot(e, 0);
       LostCopyOf(e, "KEEP2.BIN");
       return std::set<std::string>{};
     },
     {kLost}, "[Uu]nused|[Oo]rphan|[Ll]ost|[Rr]eclaim|[Ff]ree cluster"},
    {"bad . and .. entries", false,
     [](FAT_IMAGE_EDITOR& e) {
       const std::uint32_t d2 = e.Start(e.Find("D1/D2").e);
       auto slots = e.Slots(d2);
       SetEntryStartCluster(slots[0].e, e.Start(e.Find("A.BIN").e), e.Fat32());
       e.Write(slots[0]);
       SetEntryStartCluster(slots[1].e, d2, e.Fat32());
       e.Write(slots[1]);
       return std::set<std::string>{};
     },
     {kBadEntry}, "'\\.\\.?' entry"},
    {"a directory loop", false,
     [](FAT_IMAGE_EDITOR& e) {
       const std::uint32_t d1 = e.Start(e.Find("D1").e), d2 = e.Start(e.Find("D1/D2").e);
       e.WriteAt(e.EndMarker(d2).byte, FileEntry("LOOP       ", ATTR_DIRECTORY, d1, 0, e.Fat32()));
       return std::set<std::string>{};
     },
     {kCrossLink}, "containing directory|loop"},
    {"an entry past the end marker, on freed clusters", false,
     [](FAT_IMAGE_EDITOR& e) {
       const std::uint32_t d1 = e.Start(e.Find("D1").e);
       e.WriteAt(e.EndMarker(d1).byte + 64, FileEntry("GHOST   BIN", ATTR_ARCHIVE, e.FreeCluster(), 100, e.Fat32()));
       return std::set<std::string>{};
     },
     {kBadEntry}, "GHOST|free cluster|[Ss]tart cluster"},
    // The other tools read entries behind the end marker as if the marker were not there: they see
    // no damage. The repair takes such a whole file back in.
    {"a whole file past the end marker", false,
     [](FAT_IMAGE_EDITOR& e) {
       const std::uint32_t d1 = e.Start(e.Find("D1").e), x = e.FreeCluster();
       e.SetFat(x, e.EndOfChain());
       e.WriteCluster(x, kTakenBack, sizeof kTakenBack - 1);
       e.WriteAt(e.EndMarker(d1).byte + 64,
                 FileEntry("GHOST   BIN", ATTR_ARCHIVE, x, sizeof kTakenBack - 1, e.Fat32()));
       return std::set<std::string>{};
     },
     {kBadEntry, kLost}, nullptr, "D1/GHOST.BIN"},
    // A first cluster belongs to the entry that names it. A chain that runs into it is cut there
    // (fsck.fat truncates the entry found second instead, here the one whose own cluster it is).
    {"a directory's chain running into a file's first cluster", false,
     [](FAT_IMAGE_EDITOR& e) {
       e.SetFat(e.Start(e.Find("D1/D2").e), e.Start(e.Find("D1/C.BIN").e));
       return std::set<std::string>{};
     },
     {kCrossLink}, "share clusters"},
    {"a file's chain running into another file's first cluster", false,
     [](FAT_IMAGE_EDITOR& e) {
       e.SetFat(ChainOf(e, "A.BIN")[0], e.Start(e.Find("B.BIN").e));
       return std::set<std::string>{"A.BIN"};
     },
     {kCrossLink, kSizeChain, kLost}, "share clusters", nullptr, "A.BIN=A.BIN+FSCK0000.REC"},
    // A subdirectory whose attribute byte reads as a volume label: its cluster still begins as the
    // directory, which the repair makes a directory again, with everything below it.
    {"a subdirectory entry with the volume-label attribute", false,
     [](FAT_IMAGE_EDITOR& e) {
       auto d2 = e.Find("D1/D2");
       d2.e.attributes = ATTR_VOLUME;
       e.Write(d2);
       return std::set<std::string>{};
     },
     {kBadEntry}, "cluster chain length"},
    // A label naming the clusters of a file, with the file's size: both tools keep it as the
    // file it was and see no damage; with no size, its chain goes to a recovered file.
    {"a file entry with the volume-label attribute", false,
     [](FAT_IMAGE_EDITOR& e) {
       auto f = e.Find("D1/C.BIN");
       f.e.attributes = ATTR_VOLUME;
       e.Write(f);
       return std::set<std::string>{"D1/C.BIN"};
     },
     {}, nullptr},
    {"a label entry naming clusters", false,
     [](FAT_IMAGE_EDITOR& e) {
       auto f = e.Find("D1/C.BIN");
       f.e.attributes = ATTR_VOLUME;
       e.SetSize(f, 0);
       return std::set<std::string>{"D1/C.BIN"};
     },
     {kSizeChain}, "cluster chain length", nullptr, "D1/C.BIN=FSCK0000.REC"},
    // The root's only subdirectory with a '.' naming cluster 0: a damaged entry, not a sign that
    // the boot sector puts the data area elsewhere.
    {"the only subdirectory's '.' naming cluster 0", false,
     [](FAT_IMAGE_EDITOR& e) {
       auto slots = e.Slots(e.Start(e.Find("D1").e));
       SetEntryStartCluster(slots[0].e, 0, e.Fat32());
       e.Write(slots[0]);
       return std::set<std::string>{};
     },
     {kBadEntry}, "'\\.'"},
    // Entries 2..1999 (2..999 on FAT32) all pointing at the one-cluster long-named file's own cluster: every chain
    // runs into it. The file keeps its cluster; the other chains are cut before it, and the clusters
    // left over are more than a FAT12/16 root holds as separate recovered files.
    {"every FAT entry from 2 on pointing at one file's cluster", false,
     [](FAT_IMAGE_EDITOR& e) {
       const std::uint32_t target = e.Start(e.Find("D1/LONGNA~1.TXT").e);
       // (fsck.fat -a needs minutes for the FAT32 form of 2,000 entries; 1,000 show the same.)
       const std::uint32_t last = std::min<std::uint32_t>(e.Fat32() ? 999 : 1999, e.Layout().clusters + 1);
       for (std::uint32_t c = 2; c <= last; ++c) e.SetFat(c, target);
       return std::set<std::string>{"KEEP1.BIN", "A.BIN", "B.BIN", "KEEP2.BIN", "D1/C.BIN", "D1/D2/E.BIN"};
     },
     {kCrossLink, kSizeChain, kLost}, "share clusters|cluster chain length"},
    {"FAT copies that differ", false,
     [](FAT_IMAGE_EDITOR& e) {
       e.SetFat(e.FreeCluster(), e.EndOfChain(), 1);
       return std::set<std::string>{};
     },
     {kCopyDiffers}, "FATs differ|differ"},
    {"a wrong FSInfo free count", true,
     [](FAT_IMAGE_EDITOR& e) {
       e.SetFsInfoFree(e.FsInfoFree() + 7);
       return std::set<std::string>{};
     },
     {kFsInfo}, "[Ff]ree cluster summary"},
    {"a stale long name", false,
     [](FAT_IMAGE_EDITOR& e) {
       const std::uint32_t d1 = e.Start(e.Find("D1").e);
       for (auto& s : e.Slots(d1))
         if (EntryIsLongName(s.e)) {
           reinterpret_cast<FAT_LFN_ENTRY&>(s.e).checksum ^= 0x5A;
           e.Write(s);
         }
       return std::set<std::string>{};
     },
     {kLongName}, "[Cc]hecksum"},
};

std::vector<PARAM> Params() {
  std::vector<PARAM> out;
  for (const KIND& k : {kFat12, kFat16, kFat32})
    for (const CORRUPTION& c : kCorruptions)
      if (!c.fat32Only || std::string(k.name) == "FAT32") out.push_back({k, c});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, FatCheckTable, ::testing::ValuesIn(Params()), [](const auto& info) {
  std::string n = std::string(info.param.kind.name) + "_" + info.param.c.what;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

}  // namespace

namespace {

// zkengine check on a damaged FAT16 disk: the problems and what a repair would do are printed,
// --no leaves them (exit 6), --yes repairs them (exit 0) and fsck.fat agrees.
class ZkengineCheck : public FatCheckTable {};

TEST_F(ZkengineCheck, PrintsRepairsOnYesAndSaysWhatIsLeft) {
  const std::string image = Build(kFat16);
  FAT_IMAGE_EDITOR editor(image, 2048 * 512);
  const std::uint32_t x = editor.FreeCluster();
  editor.SetFat(x, editor.EndOfChain());
  const std::string map = dir_ / "disks.map";
  RunCommand("printf '%s rw\\n' " + image + " > " + map);
  const std::string run = "ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine ";
  int status = -1;
  std::string out = RunCommand(run + "--no check 1:1 2>&1", &status);
  EXPECT_EQ(6, status) << out;
  EXPECT_NE(std::string::npos, out.find("problem 2005")) << out;
  EXPECT_NE(std::string::npos, out.find("#" + std::to_string(x))) << out;
  // Before it asks, the check says what a repair would do with the chain.
  EXPECT_NE(std::string::npos,
            out.find("keep the lost chain at cluster " + std::to_string(x) + " (1 cluster) as \\FSCK0000.REC"))
      << out;
  EXPECT_NE("", Fsck(image));
  out = RunCommand(run + "--yes check 1:1 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("no problems left")) << out;
  EXPECT_EQ("", Fsck(image));
  out = RunCommand(run + "check 1:1 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("no problems found")) << out;
  out = RunCommand(run + "check 1:9 2>&1", &status);
  EXPECT_NE(0, status) << out;
  out = RunCommand(run + "check nonsense 2>&1", &status);
  EXPECT_EQ(2, status) << out;
}


// An OS/2 extended-attribute file written by hand into the root of a FAT16 volume (no Debian tool
// makes one): a sound file passes; a damaged header, and a record whose size field claims more
// than a record can hold, are filed as a damaged attribute file. Run through zkengine, which loads
// the code pages that the name "EA DATA. SF" is looked up with.
TEST_F(ZkengineCheck, ExtendedAttributeFileIsCheckedWithinItsBounds) {
  struct EA_CASE {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&, std::uint32_t clusterBytes)> damage;
    const char* says;  // null: sound
  };
  const std::vector<EA_CASE> cases = {
      {"sound", [](std::vector<std::uint8_t>&, std::uint32_t) {}, nullptr},
      {"bad signature", [](std::vector<std::uint8_t>& f, std::uint32_t) { f[1] = 'X'; }, "EA Signature invalid"},
      {"record size beyond any record",
       [](std::vector<std::uint8_t>& f, std::uint32_t cb) { zk::StoreLE32(&f[cb + 26], 0x7FFFFFF0); }, "record"},
      {"header bases decreasing", [](std::vector<std::uint8_t>& f, std::uint32_t) { zk::StoreLE16(&f[34], 0); },
       "values decreased"},
  };
  for (const EA_CASE& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Build(kFat16);
    FAT_IMAGE_EDITOR e(image, 2048 * 512);
    const std::uint32_t cb = e.ClusterBytes();
    // Cluster 0 of the file: header and handle table; cluster 1: the record of handle 0.
    std::vector<std::uint8_t> file(2 * cb, 0);
    file[0] = 'E';
    file[1] = 'D';
    for (int g = 0; g < 240; ++g) zk::StoreLE16(&file[32 + 2 * g], 1);
    for (std::uint32_t h = 0; h < (cb - 512) / 2; ++h) zk::StoreLE16(&file[512 + 2 * h], 0xFFFF);
    zk::StoreLE16(&file[512], 0);  // handle 0 at cluster offset base 1 + 0
    std::uint8_t* rec = &file[cb];
    rec[0] = 'E';
    rec[1] = 'A';
    // One attribute: flags 0, name "N", an ASCII value of 2 bytes.
    const std::uint8_t attr[] = {0, 1, 6, 0, 'N', 0, 0xFD, 0xFF, 2, 0, 'o', 'k'};
    zk::StoreLE32(rec + 26, sizeof attr);
    std::memcpy(rec + 30, attr, sizeof attr);
    c.damage(file, cb);
    const std::uint32_t a = e.FreeCluster(), b = e.FreeCluster(a);
    e.SetFat(a, b);
    e.SetFat(b, e.EndOfChain());
    e.WriteCluster(a, file.data(), cb);
    e.WriteCluster(b, file.data() + cb, cb);
    e.WriteAt(e.EndMarker(0).byte, FileEntry("EA DATA  SF", ATTR_ARCHIVE | ATTR_HIDDEN | ATTR_SYSTEM, a, 2 * cb, false));
    const std::string map = dir_ / "disks.map";
    RunCommand("printf '%s\\n' " + image + " > " + map);
    int status = -1;
    const std::string out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine --no check 1:1 2>&1", &status);
    if (!c.says) {
      EXPECT_EQ(0, status) << out;
      continue;
    }
    EXPECT_EQ(6, status) << out;
    EXPECT_NE(std::string::npos, out.find("problem 2024")) << out;
    EXPECT_NE(std::string::npos, out.find(c.says)) << out;
  }
}

}  // namespace
