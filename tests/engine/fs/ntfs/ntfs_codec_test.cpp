// The NTFS codecs on byte buffers: size rule, fix-ups, mapping pairs, names and paths, run lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/fs/ntfs/cluster_run_list.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "engine/fs/ntfs/ntfs_names.h"
#include "engine/fs/ntfs/ntfs_sizes.h"
#include "engine/fs/ntfs/ntfs_times.h"
#include "engine/fs/ntfs/update_sequence.h"
#include "foundation/endian.h"

using namespace ntfs;

namespace {

// A code below zero is a power of two: 0xF6 is -10, so 2^10 = 1024 bytes whatever the cluster
// size. A positive code counts clusters at 4096 bytes per cluster (2 gives 8192) but 512-byte
// units at 8192 bytes per cluster (2 gives 1024). The extreme code 0x80, -128, must yield 0 rather
// than an impossible shift.
TEST(NtfsSizeRule, CodesCountBytesClustersOrSectorUnits) {
  struct Case {
    std::uint8_t code;
    std::uint32_t cluster;
    std::uint32_t bytes;
  } cases[] = {{0xF6, 512, 1024}, {0xF6, 65536, 1024}, {1, 4096, 4096}, {1, 8192, 512},
               {2, 8192, 1024},   {2, 4096, 8192},     {0xF4, 4096, 4096}, {0x80, 4096, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(c.bytes, NtfsBlockSize(static_cast<std::int8_t>(c.code), c.cluster)) << int(c.code) << " " << c.cluster;
}

// A protected block of `sectors` strides with its array at `offset`, every byte patterned.
std::vector<std::uint8_t> Block(std::uint32_t sectors, const char* magic, std::uint16_t offset, std::uint16_t usn) {
  std::vector<std::uint8_t> b(sectors * 512);
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats. Each 512-byte
  // stride therefore ends in 0xF5 0xFC, which differs from the sequence numbers the tests use, so
  // a stride end left unstamped or unrestored shows up.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Exactly four bytes are copied, so a magic without a terminating zero will do.
  std::memcpy(b.data(), magic, 4);
  zk::StoreLE16(&b[4], offset);
  // The array holds the number itself and then one saved word per stride: 8 strides give a count
  // of 9, or 18 bytes. Only the number is set here; the saved words stay patterned until
  // ApplyUpdateSequence fills them.
  zk::StoreLE16(&b[6], static_cast<std::uint16_t>(sectors + 1));
  zk::StoreLE16(&b[offset], usn);
  return b;
}

TEST(NtfsFixups, ApplyThenRemoveRestoresTheBlockWithTheNextNumber) {
  // The second value checks the wrap: 0xFFFF is followed by 0, and zero is accepted as a number
  // like the others.
  for (std::uint16_t usn : {std::uint16_t{7}, std::uint16_t{0xFFFF}}) {
    auto b = Block(8, "INDX", 40, usn);
    const auto original = b;
    ApplyUpdateSequence(b.data(), &b[40], 8);
    const std::uint16_t next = static_cast<std::uint16_t>(usn + 1);
    EXPECT_EQ(next, zk::LoadLE16(&b[40]));
    // The last two bytes of a stride sit at 510 within it, so the stamps lie at 510, 1022 and so
    // on up to 4094.
    for (int s = 0; s < 8; ++s) EXPECT_EQ(next, zk::LoadLE16(&b[s * 512 + 510]));
    static constexpr PROTECTED_BLOCK_RULE kIndx{{'I', 'N', 'D', 'X'}, 40, 40, ERR_NTFS_INDX_SIGNATURE};
    ASSERT_EQ(ZK_OK, CheckAndRemoveFixups(b.data(), 4096, kIndx));
    // Everything outside the update-sequence array is as it was.
    for (std::size_t i = 0; i < b.size(); ++i)
      if (i < 40 || i >= 40 + 2 * 9) {
        // Bytes 40 to 57 are left out because the number there has advanced and the saved words
        // have replaced the pattern. The header fields at 4 and 6 are still compared, as both
        // calls must leave them alone.
        ASSERT_EQ(original[i], b[i]) << i;
      }
  }
}

TEST(NtfsFixups, HeaderAndStrideFaultsAreRefusedWithTheirCodes) {
  static constexpr PROTECTED_BLOCK_RULE kFile{{'F', 'I', 'L', 'E'}, 48, 0, ERR_NTFS_FRS_SIGNATURE};
  static constexpr PROTECTED_BLOCK_RULE kRstr{{'R', 'S', 'T', 'R'}, 30, 30, ERR_NTFS_RSTR_SIGNATURE};
  struct Case {
    const char* what;
    // A lambda without captures converts to this plain function pointer, so each row can carry its
    // own damage.
    void (*damage)(std::vector<std::uint8_t>&);
    const PROTECTED_BLOCK_RULE* rule;
    std::uint32_t sectors;
    ZKRESULT expected;
  } cases[] = {
      {"sound record", [](std::vector<std::uint8_t>&) {}, &kFile, 2, ZK_OK},
      {"array offset 50", [](std::vector<std::uint8_t>& b) { zk::StoreLE16(&b[4], 50); }, &kFile, 2, ERR_NTFS_UPDATE_SEQUENCE},
      {"count not strides + 1", [](std::vector<std::uint8_t>& b) { zk::StoreLE16(&b[6], 2); }, &kFile, 2, ERR_NTFS_UPDATE_SEQUENCE},
      {"count huge", [](std::vector<std::uint8_t>& b) { zk::StoreLE16(&b[6], 0xFFFF); }, &kFile, 2, ERR_NTFS_UPDATE_SEQUENCE},
      {"second stride torn", [](std::vector<std::uint8_t>& b) { b[1022] ^= 1; }, &kFile, 2, ERR_NTFS_UPDATE_SEQUENCE},
      {"magic", [](std::vector<std::uint8_t>& b) { b[0] = 'X'; }, &kFile, 2, ERR_NTFS_FRS_SIGNATURE},
      {"restart page", [](std::vector<std::uint8_t>&) {}, &kRstr, 8, ZK_OK},
      {"restart page magic", [](std::vector<std::uint8_t>& b) { b[3] = 'X'; }, &kRstr, 8, ERR_NTFS_RSTR_SIGNATURE},
  };
  for (const Case& c : cases) {
    // The rule is recognised by its address, so a new rule in the table needs its own offset here.
    const std::uint16_t offset = c.rule == &kFile ? 48 : 30;
    auto b = Block(c.sectors, c.rule->magic, offset, 0x1234);
    ApplyUpdateSequence(b.data(), &b[offset], c.sectors);
    // Damage comes after the stamping, so each row breaks one thing in an otherwise sound block.
    // Byte 1022, for example, is the low byte of the second stride's stamp; flipping it before
    // ApplyUpdateSequence would only change saved data and go unnoticed.
    c.damage(b);
    EXPECT_EQ(c.expected, CheckAndRemoveFixups(b.data(), c.sectors * 512, *c.rule)) << c.what;
  }
}

// The top bit of the last byte carries the sign, so a value takes as few bytes as keep that bit
// right. 0x7F fits in one byte, while 0x80 needs a zero byte after it or it would read back as
// -128.
TEST(NtfsMappingPairs, MinimalSignedEncoding) {
  struct Case {
    std::int64_t value;
    std::vector<std::uint8_t> bytes;
  } cases[] = {{0, {0x00}},         {0x7F, {0x7F}},       {0x80, {0x80, 0x00}}, {128, {0x80, 0x00}},
               {-1, {0xFF}},        {-128, {0x80}},       {-129, {0x7F, 0xFF}}, {0x12345, {0x45, 0x23, 0x01}},
               {INT64_MIN, {0, 0, 0, 0, 0, 0, 0, 0x80}}};
  for (const Case& c : cases) {
    // Eight bytes are enough for the longest result, which INT64_MIN needs in full.
    std::uint8_t out[8];
    const std::uint32_t n = EncodeSignedMinimal(c.value, out);
    EXPECT_EQ(c.bytes, std::vector<std::uint8_t>(out, out + n)) << c.value;
    EXPECT_EQ(c.value, ReadSignedField(out, n)) << c.value;
  }
}

struct RUN {
  std::uint64_t vcn;
  std::uint32_t length;
  std::uint32_t lcn;
  bool operator==(const RUN&) const = default;
};

// Runs handed over before a fault stay in the vector, so callers can check how far decoding got as
// well as its code.
ZKRESULT Decode(const std::vector<std::uint8_t>& pairs, std::vector<RUN>* runs, std::uint64_t clusters = 1000) {
  runs->clear();
  std::uint64_t end = 0;
  return DecodeMappingPairs(pairs.data(), pairs.size(), 0, RUN_LIMITS{clusters, clusters}, &end,
                            [&](const DECODED_RUN& r) {
                              runs->push_back({r.vcn, r.length, r.lcn});
                              return ZK_OK;
                            });
}

// The low half of a header byte gives the size of the length field, the high half that of the
// offset, which is signed and relative to the last allocated run. In "run, hole, run back", 0x11
// 0x04 0x40 puts 4 clusters at 64, 0x01 0x0A is a hole of 10 without an offset, and 0x11 0x02 0xF0
// steps back 16 from 64 to 48. The volume has 1000 clusters: 10 at 0x3DE (990) just fit, 10 at
// 0x3E0 (992) do not.
TEST(NtfsMappingPairs, DecodingGivesRunsHolesAndTheirFaults) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> pairs;
    ZKRESULT expected;
    std::vector<RUN> runs;
  } cases[] = {
      {"one run", {0x11, 0x05, 0x10, 0x00}, ZK_OK, {{0, 5, 16}}},
      {"run, hole, run back", {0x11, 0x04, 0x40, 0x01, 0x0A, 0x11, 0x02, 0xF0, 0x00}, ZK_OK,
       {{0, 4, 64}, {4, 10, LCN_HOLE_READ}, {14, 2, 48}}},
      {"running LCN below zero", {0x11, 0x02, 0x10, 0x11, 0x02, 0xE0, 0x00}, ZK_OK, {{0, 2, 16}, {2, 2, LCN_HOLE_MADE}}},
      {"run past the volume", {0x21, 0x0A, 0xE0, 0x03, 0x00}, ERR_NTFS_CLUSTER_PAST_END, {}},
      {"run ending at the last cluster", {0x21, 0x0A, 0xDE, 0x03, 0x00}, ZK_OK, {{0, 10, 990}}},
      {"no end marker", {0x11, 0x05, 0x10}, ERR_NTFS_RUN_LIST_TOO_LONG, {{0, 5, 16}}},
      {"run cut short", {0x21, 0x05, 0x10}, ERR_NTFS_RUN_LIST_TOO_LONG, {}},
      {"empty buffer", {}, ERR_NTFS_RUN_LIST_TOO_LONG, {}},
      {"zero length", {0x11, 0x00, 0x10, 0x00}, ERR_NTFS_RUN_LIST_TOO_LONG, {}},
      {"negative length", {0x11, 0xFF, 0x10, 0x00}, ERR_NTFS_RUN_LIST_TOO_LONG, {}},
      {"length field of 9 bytes", {0x19, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x00}, ERR_NTFS_RUN_LIST_TOO_LONG, {}},
      {"hole beyond 32-bit VCNs", {0x05, 0, 0, 0, 0, 1, 0x00}, ERR_NTFS_CLUSTER_TOO_LARGE, {}},
  };
  for (const Case& c : cases) {
    std::vector<RUN> runs;
    EXPECT_EQ(c.expected, Decode(c.pairs, &runs)) << c.what;
    // The runs are compared for failing rows too: a missing end marker still delivers its one run,
    // while a faulty run is not delivered at all.
    EXPECT_EQ(c.runs, runs) << c.what;
  }
}

TEST(NtfsMappingPairs, EncodedRunsDecodeToTheSameRuns) {
  // A hole of 10 clusters read from disk is written back as 0x01 0x0A; an offset of +128 takes two
  // bytes, -128 one.
  std::uint32_t size = 0;
  const std::uint8_t* h = EncodeRunHeader(10, 0, true, &size);
  EXPECT_EQ((std::vector<std::uint8_t>{0x01, 0x0A}), std::vector<std::uint8_t>(h, h + size));
  h = EncodeRunHeader(3, 128, true, &size);
  EXPECT_EQ((std::vector<std::uint8_t>{0x21, 0x03, 0x80, 0x00}), std::vector<std::uint8_t>(h, h + size));
  h = EncodeRunHeader(3, -128, true, &size);
  EXPECT_EQ((std::vector<std::uint8_t>{0x11, 0x03, 0x80}), std::vector<std::uint8_t>(h, h + size));
  // With the last flag false, a zero offset is written out as a byte of its own, giving 0x11 0x03
  // 0x00. With it true, as in the first call, a zero offset means a hole and the field is dropped.
  h = EncodeRunHeader(3, 0, false, &size);
  EXPECT_EQ((std::vector<std::uint8_t>{0x11, 0x03, 0x00}), std::vector<std::uint8_t>(h, h + size));

  // The lengths need one to three bytes (1, 300, 70000), and the step from 700 to 5 gives the
  // negative offset -695. The VCNs go far beyond the 1000 clusters Decode allows for, which is
  // accepted, while the allocated runs end by cluster 992.
  const std::vector<RUN> runs = {{0, 300, 700}, {300, 10, LCN_HOLE_READ}, {310, 1, 5}, {311, 70000, LCN_HOLE_READ},
                                 {70311, 2, 990}};
  std::vector<std::uint8_t> pairs;
  std::int64_t previous = 0;
  for (const RUN& r : runs) {
    const bool hole = IsHoleLcn(r.lcn);
    const std::int64_t offset = hole ? 0 : std::int64_t{r.lcn} - previous;
    h = EncodeRunHeader(r.length, offset, true, &size);
    pairs.insert(pairs.end(), h, h + size);
    // A hole must not move the base: the run at 5 is measured from 700, not from the hole's marker
    // value.
    if (!hole) previous = r.lcn;
  }
  // Without this end marker Decode would report ERR_NTFS_RUN_LIST_TOO_LONG after delivering the
  // runs.
  pairs.push_back(0);
  std::vector<RUN> decoded;
  ASSERT_EQ(ZK_OK, Decode(pairs, &decoded));
  EXPECT_EQ(runs, decoded);
}

TEST(NtfsNames, CompareIgnoresCaseAndShorterSortsFirst) {
  EXPECT_EQ(0, NtfsCompareNames(5, u"Hello", 5, u"hELLO"));
  EXPECT_LT(NtfsCompareNames(5, u"hello", 6, u"hellos"), 0);
  EXPECT_GT(NtfsCompareNames(6, u"hellos", 5, u"HELLO"), 0);
  // By raw code units "a" (0x61) would sort after "B" (0x42), so this holds only if case is folded
  // for ordering as well as for equality.
  EXPECT_LT(NtfsCompareNames(1, u"a", 1, u"B"), 0);
  EXPECT_EQ(0, NtfsCompareNames(0, u"", 0, u""));
}

TEST(NtfsNames, ValidNamesAndPaths) {
  // 255 characters is the longest name allowed. The limit applies to each component of a path, so
  // a 256-character last component spoils the whole path.
  const std::u16string n255(255, u'x'), n256(256, u'x');
  struct Case {
    std::u16string text;
    bool name;
    bool path;
  } cases[] = {
      {u"plain.txt", true, true},   {u"a|b", false, false},       {n255, true, true},
      {n256, false, false},         {u"tab\there", false, false}, {u"star*", false, false},
      {u"", false, false},          {u"\\dir\\file", false, true}, {u"dir\\\\file", false, false},
      {u"dir\\", false, false},     {u"\\", false, false},        {u"dir\\" + n256, false, false},
      {u"a:b", false, false},       {u"q?", false, false},       {u"a/b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, IsValidNtfsName(c.text.c_str())) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(c.path, IsValidNtfsPath(c.text.c_str())) << std::string(c.text.begin(), c.text.end());
  }
}

TEST(NtfsNames, PathComponentsAndTheirCodes) {
  // The room of 8 includes the terminator, so a component may have 7 characters and "12345678" is
  // refused.
  char16_t buffer[8];
  const char16_t* rest = nullptr;
  EXPECT_EQ(ZK_OK, NextPathComponent(u"abc\\def", u'\\', &rest, buffer, 8));
  EXPECT_EQ(std::u16string(u"abc"), buffer);
  EXPECT_EQ(std::u16string(u"def"), rest);
  // The last component of a path has no separator after it and comes back with this code, so a
  // loop over components has to expect it at the end.
  EXPECT_EQ(ERR_NTFS_PATH_NO_SEPARATOR, NextPathComponent(u"def", u'\\', &rest, buffer, 8));
  // A leading separator counts as an empty component here, although IsValidNtfsPath accepts one.
  EXPECT_EQ(ERR_NTFS_PATH_EMPTY, NextPathComponent(u"\\x", u'\\', &rest, buffer, 8));
  EXPECT_EQ(ERR_NTFS_PATH_EMPTY, NextPathComponent(u"", u'\\', &rest, buffer, 8));
  EXPECT_EQ(ERR_NTFS_COMPONENT_TOO_LONG, NextPathComponent(u"12345678\\x", u'\\', &rest, buffer, 8));
  // The split cuts the path in place, so it needs a writable array and not a literal.
  char16_t path[] = u"a\\b\\c";
  char16_t* last = nullptr;
  EXPECT_EQ(ZK_OK, SplitLastPathComponent(path, u'\\', &last));
  EXPECT_EQ(std::u16string(u"a\\b"), path);
  EXPECT_EQ(std::u16string(u"c"), last);
  char16_t flat[] = u"abc";
  EXPECT_EQ(ERR_NTFS_PATH_NO_SEPARATOR, SplitLastPathComponent(flat, u'\\', &last));
}

TEST(NtfsClusterRunList, IntersectionListsSharedRanges) {
  CLUSTER_RUN_LIST a, b;
  CLUSTER_RUN* chain = nullptr;
  // The chain belongs to the caller, not to the list object InsertRun is called on, so a temporary
  // will do.
  ASSERT_EQ(ZK_OK, CLUSTER_RUN_LIST().InsertRun(&chain, nullptr, 20, 10, RUN_NEW_CHAIN));
  ASSERT_EQ(ZK_OK, CLUSTER_RUN_LIST().InsertRun(&chain, chain, 0, 10, RUN_BEFORE));
  ASSERT_EQ(ZK_OK, a.Assign(chain));
  // The list is used after its source chain is freed, so Assign must have taken its own copy; the
  // caller still has to free the chain.
  CLUSTER_RUN_LIST::FreeChain(chain);
  CLUSTER_RUN* other = nullptr;
  ASSERT_EQ(ZK_OK, CLUSTER_RUN_LIST().InsertRun(&other, nullptr, 5, 21, RUN_APPEND));
  ASSERT_EQ(ZK_OK, b.Assign(other));
  CLUSTER_RUN_LIST::FreeChain(other);
  CLUSTER_RUN* shared = nullptr;
  ASSERT_EQ(ZK_OK, a.Intersect(b, &shared));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  // Start and count become inclusive ends. Clusters 0-9 and 20-29 against 5-25 (21 clusters from
  // 5) share 5-9 and 20-25.
  for (CLUSTER_RUN* r = shared; r; r = r->next) got.push_back({r->start, r->start + r->count - 1});
  EXPECT_EQ((std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 9}, {20, 25}}), got);
  CLUSTER_RUN_LIST::FreeChain(shared);
  EXPECT_EQ(ERR_INVALID_PARAMETER, a.Assign(b.Head()));
}

TEST(NtfsSizes, LogFileAndClusterDefaults) {
  EXPECT_EQ(0x100000u, NtfsLogFileSize(0x6400000 - 1));
  // One hundredth would be 4194704 bytes, but the log is capped at 4 MiB, 4194304.
  EXPECT_EQ(0x400000u, NtfsLogFileSize(419470400));
  // From 100 MiB up the log is a hundredth of the volume, rounded up to 4096 bytes. Here that is
  // exactly 1 MiB, so the size does not jump at the boundary.
  EXPECT_EQ(((std::uint64_t{0x6400000} / 100) + 4095) & ~4095ull, NtfsLogFileSize(0x6400000));
  EXPECT_EQ(1u, NtfsDefaultSectorsPerCluster(0xFFFFF));
  EXPECT_EQ(2u, NtfsDefaultSectorsPerCluster(0x100000));
  EXPECT_EQ(4u, NtfsDefaultSectorsPerCluster(0x3FFFFF));
  EXPECT_EQ(8u, NtfsDefaultSectorsPerCluster(0x400000));
  EXPECT_EQ(0xFFFFFFFFu, SizeTo32(5, -1));
  // All ones is a marker and must stay all ones when widened; other values, such as 5 below, are
  // extended with zeros.
  EXPECT_EQ(~std::uint64_t{0}, Widen32To64(0xFFFFFFFFu));
  EXPECT_EQ(5u, Widen32To64(5));
}

TEST(NtfsTimes, FileTimesSplitIntoLocalDateAndTime) {
  // The split gives local time, so the zone is pinned to make the expected fields hold on any
  // machine. The setting stays in force for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  DOS_DATE_RECORD date{};
  DOS_TIME_RECORD time{};
  // 2001-09-09 01:46:40.123 UTC.
  const std::uint64_t t = 1000000000ull * 10000000 + 116444736000000000ull + 1230000;
  // The time counts 100 ns units from 1601: 10^9 Unix seconds times 10^7, plus the distance to
  // 1970, plus 1230000 units for the 123 ms.
  ASSERT_EQ(ZK_OK, FileTimeToEngineDateTime(t, &date, &time));
  EXPECT_EQ(2001 - 1980, date.year);
  EXPECT_EQ(9, date.month);
  EXPECT_EQ(9, date.day);
  EXPECT_EQ(1, time.hour);
  EXPECT_EQ(46, time.minute);
  EXPECT_EQ(40, time.second);
  // 123 ms is cut down to 12 hundredths.
  EXPECT_EQ(12, time.hundredths);
  EXPECT_EQ(ERR_INVALID_PARAMETER, FileTimeToEngineDateTime(~std::uint64_t{0}, &date, &time));
  // The result lies 364747 units, about 36 ms, below the exact 1970 constant used above, so the
  // two are not interchangeable.
  EXPECT_EQ(116444735999635253ull, UnixTimeToFileTime(0));
  EXPECT_EQ(0x250u, NtfsAttrToEngineAttr(0x10000000 | 0x800) & 0x250u);
  // Five bits go in and four come out: 0x20 and 0x01 keep their places, 0x10 and 0x40 become
  // 0x10000000 and 0x800, and 0x80 leaves no trace.
  EXPECT_EQ(0x10000821u, EngineAttrToNtfsAttr(0x10 | 0x40 | 0x20 | 0x01 | 0x80));
}

}  // namespace
