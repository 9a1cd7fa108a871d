// The disk operation: its settings, and kinds 2 to 5 run on image files that sfdisk lays out,
// whose tables are then judged by `sfdisk --verify` and read back with `sfdisk --json`.
#include "server/ops/disk_operation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine_services.h"
#include "foundation/format.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"
#include "foundation/ui_interface.h"
#include "foundation/ui_text.h"
#include "engine/operations/disk_helpers.h"
#include "engine/operations/engine_services_interface.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/partition_select.h"
#include "engine/operations/partition_text.h"
#include "tests/disk/model_fixture.h"
#include "tests/server/ops/disk_list_info.h"
#include "tests/support/null_image_operation.h"
#include "tests/support/run_command.h"

namespace {

const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

struct TABLE_PART {
  std::uint32_t start;
  std::uint32_t size;
  std::string type;
  bool bootable;
  bool operator==(const TABLE_PART&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TABLE_PART& p) {
  return out << "{" << p.start << "," << p.size << "," << p.type << (p.bootable ? ",boot" : "") << "}";
}

// The partitions that `sfdisk --json` reads from the image, in its order.
std::vector<TABLE_PART> SfdiskJson(const std::string& image) {
  const std::string json = zktest::RunCommand(kSbin + "sfdisk --json " + image + " 2>/dev/null");
  std::vector<TABLE_PART> parts;
  const auto number = [&](std::size_t from, std::size_t to, const char* key) -> std::uint32_t {
    const std::size_t at = json.find(key, from);
    return at < to ? static_cast<std::uint32_t>(std::stoul(json.substr(at + std::strlen(key)))) : 0;
  };
  std::size_t at = json.find("\"partitions\"");
  while (at != std::string::npos) {
    const std::size_t begin = json.find('{', at);
    if (begin == std::string::npos) break;
    const std::size_t end = json.find('}', begin);
    TABLE_PART p{number(begin, end, "\"start\":"), number(begin, end, "\"size\":"), "", false};
    const std::size_t type = json.find("\"type\": \"", begin);
    if (type < end) p.type = json.substr(type + 9, json.find('"', type + 9) - type - 9);
    p.bootable = json.find("\"bootable\": true", begin) < end;
    parts.push_back(p);
    at = end;
  }
  return parts;
}

// sfdisk's own check of the image's tables.
bool SfdiskVerifies(const std::string& image, std::string* report) {
  int status = -1;
  *report = zktest::RunCommand(kSbin + "sfdisk --verify " + image + " 2>&1", &status);
  return status == 0 && report->find("No errors detected") != std::string::npos;
}

class AnsweringUi : public UIInterface {
 public:
  std::uint32_t AskQuestion(const std::u16string& c, const std::u16string& t, std::uint32_t, std::uint32_t,
                            std::uint32_t) override {
    caption = c;
    text = t;
    ++asked;
    return answer;
  }
  std::uint32_t answer = 1;
  int asked = 0;
  std::u16string caption, text;
};

// Two primaries (FAT32 LBA and NTFS types) and the container with two Linux logicals on a 64 MiB
// image; with 64 heads and 32 sectors per track a cylinder is sfdisk's 1 MiB alignment.
const char kLayout[] =
    "label: dos\\nstart=2048,size=20480,type=c\\nstart=22528,size=20480,type=7\\nstart=43008,type=5\\n"
    "start=45056,size=10240,type=83\\nstart=57344,size=10240,type=83\\n";
const std::vector<TABLE_PART> kLayoutParts = {{2048, 20480, "c", false},
                                              {22528, 20480, "7", false},
                                              {43008, 88064, "5", false},
                                              {45056, 10240, "83", false},
                                              {57344, 10240, "83", false}};

class DiskOperationTest : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    if (!zktest::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is missing";
    SetUIInterface(&ui_);
    // The operation runs the engine's partition entry points.
    InstallEngineServices();
  }
  void TearDown() override {
    if (op_) op_->Release();
    RemoveEngineServices();
    SetUIInterface(nullptr);
    ModelFixture::TearDown();
  }

  // A 64 MiB image laid out by sfdisk from the script, opened writable with the geometry.
  std::string OpenLayout(const std::string& script, std::uint32_t heads = 64, std::uint32_t spt = 32) {
    // Each layout is made once by sfdisk and copied for every run over it.
    const std::string layout = dir_ / ("layout-" + std::to_string(std::hash<std::string>{}(script)) + ".img");
    int status = -1;
    if (!std::filesystem::exists(layout)) {
      NewImage(layout.substr(layout.rfind('/') + 1), 131072);
      zktest::RunCommand("printf '" + script + "' | " + kSbin + "sfdisk -q " + layout + " >/dev/null 2>&1", &status);
      EXPECT_EQ(0, status);
    }
    image_ = dir_ / "disk.img";
    zktest::RunCommand("cp --sparse=always " + layout + " " + image_, &status);
    EXPECT_EQ(0, status);
    DISK_MAP_ENTRY e = Disk(image_, true);
    e.heads = heads;
    e.sectorsPerTrack = spt;
    EXPECT_EQ(ZK_OK, OpenLib({e}));
    op_ = new DiskOperation(new DiskListInfo, new DiskListInfo);
    EXPECT_EQ(ZK_OK, op_->ConstructionResult());
    return image_;
  }

  // The number (over all disks) of the record of the kinds that starts at the sector; 0 for none.
  static std::uint32_t NumberAt(std::uint32_t start, std::int32_t kinds) {
    for (std::uint32_t n = 1;; ++n) {
      PI* pi = nullptr;
      if (FindPartitionByIndex(n, &pi) != ZK_OK || !pi) return 0;
      if (pi->startSector == start && (GetPiKind(pi) & kinds)) return n;
    }
  }
  // The number of the free space that starts at the sector (0: the first free space); 0 for none.
  static std::uint32_t FirstFree(std::uint32_t start) {
    for (std::uint32_t n = 1;; ++n) {
      PI* pi = nullptr;
      if (FindPartitionByIndex(n, &pi) != ZK_OK || !pi) return 0;
      if (pi->fsCode == FS_FREE && (start == 0 || pi->startSector == start)) return n;
    }
  }
  static constexpr std::int32_t kAnyPartition = PI_KIND_PRIMARY | PI_KIND_EXTENDED | PI_KIND_LOGICAL;

  // Runs the kind on the one partition, then closes the disks so that everything is written.
  ZKRESULT RunOn(std::uint32_t kind, std::uint32_t number) {
    op_->SetKind(kind);
    EXPECT_EQ(ZK_OK, op_->SelectPartition(number));
    const ZKRESULT rc = op_->Run(nullptr);
    op_->Release();
    op_ = nullptr;
    zkLibClose();
    return rc;
  }

  void ExpectTables(const std::vector<TABLE_PART>& expected) {
    std::string report;
    EXPECT_TRUE(SfdiskVerifies(image_, &report)) << report;
    EXPECT_EQ(expected, SfdiskJson(image_));
  }

  AnsweringUi ui_;
  DiskOperation* op_ = nullptr;
  std::string image_;
};

TEST_F(DiskOperationTest, DeleteLeavesTablesSfdiskAccepts) {
  struct Case {
    std::uint32_t start;
    std::vector<TABLE_PART> left;
  };
  const TABLE_PART &p1 = kLayoutParts[0], &p2 = kLayoutParts[1], &ext = kLayoutParts[2], &l1 = kLayoutParts[3],
                   &l2 = kLayoutParts[4];
  const Case cases[] = {
      {22528, {p1, ext, l1, l2}},  // a primary
      {45056, {p1, p2, ext, l2}},  // the first logical: its EPBR keeps the link to the next
      {57344, {p1, p2, ext, l1}},  // the last logical
      {43008, {p1, p2}},           // the container goes with all its logicals
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    OpenLayout(kLayout);
    const std::uint32_t n = NumberAt(c.start, kAnyPartition);
    ASSERT_NE(0u, n);
    EXPECT_EQ(ZK_OK, RunOn(OP_DELETE, n));
    ExpectTables(c.left);
  }
}

TEST_F(DiskOperationTest, HideTogglesTheHiddenTypeOfHideableTypes) {
  const char script[] =
      "label: dos\\nstart=2048,size=10240,type=c\\nstart=12288,size=10240,type=7\\n"
      "start=22528,size=10240,type=6\\nstart=32768,size=10240,type=83\\n";
  const std::vector<TABLE_PART> visible = {
      {2048, 10240, "c", false}, {12288, 10240, "7", false}, {22528, 10240, "6", false}, {32768, 10240, "83", false}};
  // The Linux type has no hidden form and stays as it is.
  const std::vector<TABLE_PART> hidden = {{2048, 10240, "1c", false},
                                          {12288, 10240, "17", false},
                                          {22528, 10240, "16", false},
                                          {32768, 10240, "83", false}};
  OpenLayout(script);
  // Hiding twice makes the partitions visible again.
  for (const auto* expected : {&hidden, &visible}) {
    if (!op_) {
      ASSERT_EQ(ZK_OK, OpenLib(map_));
      op_ = new DiskOperation(new DiskListInfo, new DiskListInfo);
    }
    op_->SetKind(OP_HIDE);
    for (const TABLE_PART& p : visible) {
      op_->ClearSelection(SEL_RULE_ALL, SEL_ANY_FS);
      ASSERT_EQ(ZK_OK, op_->SelectPartition(NumberAt(p.start, kAnyPartition)));
      EXPECT_EQ(ZK_OK, op_->Run(nullptr)) << p;
    }
    op_->Release();
    op_ = nullptr;
    zkLibClose();
    ExpectTables(*expected);
  }
}

TEST_F(DiskOperationTest, SetActiveMovesTheBootFlagAndHidesOtherSystems) {
  const char script[] =
      "label: dos\\nstart=2048,size=20480,type=c,bootable\\nstart=22528,size=20480,type=83\\n"
      "start=43008,size=20480,type=7\\n";
  OpenLayout(script);
  EXPECT_EQ(ZK_OK, RunOn(OP_SET_ACTIVE, NumberAt(43008, kAnyPartition)));
  // The former active FAT32 partition is hidden; the Linux type has no hidden form and stays.
  ExpectTables({{2048, 20480, "1c", false}, {22528, 20480, "83", false}, {43008, 20480, "7", true}});

  EXPECT_EQ(ZK_OK, OpenLib(map_));
  op_ = new DiskOperation(new DiskListInfo, new DiskListInfo);
  EXPECT_EQ(ZK_OK, RunOn(OP_SET_ACTIVE, NumberAt(22528, kAnyPartition)));
  // Linux is one of the systems that hide the others' primaries too.
  ExpectTables({{2048, 20480, "1c", false}, {22528, 20480, "83", true}, {43008, 20480, "17", false}});
}

TEST_F(DiskOperationTest, CreateExtendedSpansWholeCylindersOfTheFreeSpace) {
  struct Case {
    const char* script;
    std::uint32_t heads, spt;
    std::uint32_t freeStart;  // start of the selected free space (0: the first free record)
    TABLE_PART extended;
  };
  const Case cases[] = {
      // Free space behind a primary, on 1 MiB cylinders: to the end of the disk.
      {"label: dos\\nstart=2048,size=20480,type=c\\n", 64, 32, 22528, {22528, 108544, "5", false}},
      // An empty label of sfdisk's on 255 heads and 63 sectors: a disk of today's tools, so the
      // container starts on the first MiB and reaches the disk's end.
      {"label: dos\\n", 255, 63, 0, {2048, 129024, "5", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    OpenLayout(c.script, c.heads, c.spt);
    const std::uint32_t n = FirstFree(c.freeStart);
    ASSERT_NE(0u, n);
    EXPECT_EQ(ZK_OK, RunOn(OP_CREATE_EXTENDED, n));
    std::vector<TABLE_PART> parts = SfdiskJson(image_);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(c.extended, parts.back());
    std::string report;
    EXPECT_TRUE(SfdiskVerifies(image_, &report)) << report;
  }
}

TEST_F(DiskOperationTest, CreateExtendedWithoutRoomChangesNothing) {
  struct Case {
    const char* script;
    std::uint32_t heads, spt;
    std::uint32_t freeStart;
  };
  // A layout in cylinders (the second partition starts one track into its cylinder): on a disk
  // whose partitions all start on whole MiB the space before the first MiB is no free space.
  const char kCylinderLayout[] = "label: dos\\nstart=2048,size=20480,type=c\\nstart=22560,size=20448,type=83\\n";
  const Case cases[] = {
      // The free space in front of the first partition lies inside cylinder 0 and ends at or
      // before the first cylinder boundary.
      {kCylinderLayout, 64, 32, 32},
      // The disk has its container already.
      {"label: dos\\nstart=2048,size=20480,type=c\\nstart=22528,size=20480,type=5\\n", 64, 32, 43008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    SCOPED_TRACE(c.freeStart);
    OpenLayout(c.script, c.heads, c.spt);
    const std::vector<TABLE_PART> before = SfdiskJson(image_);
    const std::uint32_t n = FirstFree(c.freeStart);
    ASSERT_NE(0u, n);
    EXPECT_EQ(ERR_CREATE_NO_ROOM, RunOn(OP_CREATE_EXTENDED, n));
    EXPECT_EQ(before, SfdiskJson(image_));
  }
}

TEST_F(DiskOperationTest, RunsWithoutSelectionOrForOtherKinds) {
  OpenLayout(kLayout);
  const std::pair<std::uint32_t, ZKRESULT> cases[] = {
      {OP_DELETE, ERR_NO_PARTITION_SELECTED},     {OP_HIDE, ERR_NO_PARTITION_SELECTED},
      {OP_SET_ACTIVE, ERR_NO_PARTITION_SELECTED}, {OP_CREATE_EXTENDED, ERR_NO_PARTITION_SELECTED},
      {OP_DISK_COPY, ERR_NO_PARTITION_SELECTED},  {0, ERR_NOT_HANDLED},
      {OP_CREATE_IMAGE, ERR_NOT_HANDLED},         {OP_MULTICAST_SEND, ERR_NOT_HANDLED},
  };
  for (auto [kind, expect] : cases) {
    op_->SetKind(kind);
    EXPECT_EQ(expect, op_->Run(nullptr)) << kind;
  }
  zkLibClose();
  ExpectTables(kLayoutParts);
}

TEST_F(DiskOperationTest, KindChoosesSingleOrMultipleSelection) {
  OpenLayout(kLayout);
  const std::uint32_t a = NumberAt(2048, kAnyPartition), b = NumberAt(22528, kAnyPartition);
  for (std::uint32_t kind : {OP_DISK_COPY, OP_DELETE, OP_HIDE, OP_SET_ACTIVE, OP_CREATE_EXTENDED}) {
    op_->SetKind(kind);
    op_->SelectPartition(a);
    op_->SelectPartition(b);
    const bool multiple = kind <= OP_HIDE;
    EXPECT_EQ(multiple ? 2u : 1u, op_->GetSelectedCount()) << kind;
    EXPECT_EQ(multiple ? a : b, op_->GetSelectedPartition()) << kind;
    EXPECT_EQ(multiple, op_->IsPartitionSelected(a)) << kind;
  }
}

TEST_F(DiskOperationTest, CopyTargetChecks) {
  OpenLayout(kLayout);
  const std::uint32_t p1 = NumberAt(2048, kAnyPartition), p2 = NumberAt(22528, kAnyPartition);
  op_->SetKind(OP_DISK_COPY);
  ASSERT_EQ(ZK_OK, op_->SelectPartition(p1));
  // A target that is one of the sources is refused, a free-space target asks nothing.
  EXPECT_EQ(ERR_TARGET_IS_SOURCE, op_->SelectTarget(p1));
  EXPECT_EQ(ERR_TARGET_IS_SOURCE, op_->CheckTarget(false));
  EXPECT_EQ(ZK_OK, op_->SelectTarget(FirstFree(0)));
  EXPECT_EQ(0, ui_.asked);
  // A partition as target is confirmed unless quiet; Cancel is the user's cancel.
  EXPECT_EQ(ZK_OK, op_->SelectTarget(p2));
  EXPECT_EQ(0, ui_.asked);
  const std::pair<std::uint32_t, ZKRESULT> answers[] = {{1, ZK_OK}, {2, ERR_USER_CANCELLED}};
  for (auto [answer, expect] : answers) {
    ui_.answer = answer;
    EXPECT_EQ(expect, op_->CheckTarget(false)) << answer;
  }
  EXPECT_EQ(2, ui_.asked);
  EXPECT_EQ(GetUiText(36), ui_.caption);
  EXPECT_EQ(GetUiText(10) + GetUiText(97), ui_.text);
  // Other kinds check nothing.
  op_->SetKind(OP_DELETE);
  EXPECT_EQ(ZK_OK, op_->CheckTarget(false));
  // The defaults drop both choices.
  op_->SetDefaults();
  EXPECT_EQ(0u, op_->GetTargetPartition());
  EXPECT_EQ(0u, op_->GetSelectedCount());
}

TEST_F(DiskOperationTest, SourceDiskChoice) {
  OpenLayout("label: dos\\n");
  EXPECT_EQ(ERR_DRIVE_NO_PARTITIONS, op_->SetSourceDisk(1));
  EXPECT_EQ(ERR_BAD_DRIVE_NUMBER, op_->SetSourceDisk(2));
  EXPECT_EQ(1u, op_->GetSourceDisk());
  op_->Release();
  op_ = nullptr;
  zkLibClose();

  OpenLayout(kLayout);
  op_->SetKind(OP_DELETE);
  ASSERT_EQ(ZK_OK, op_->SelectPartition(NumberAt(2048, kAnyPartition)));
  // The same disk keeps the selection; another disk setting clears it.
  EXPECT_EQ(ZK_OK, op_->SetSourceDisk(0));
  EXPECT_EQ(1u, op_->GetSelectedCount());
  EXPECT_EQ(ZK_OK, op_->SetSourceDisk(1));
  EXPECT_EQ(0u, op_->GetSelectedCount());
}

class AnsweringBridge : public UIBRIDGE {
 public:
  std::uint32_t MessageBox(const char* text, std::uint32_t flags, const char* caption, std::uint32_t) override {
    boxes.push_back({text ? text : "", caption ? caption : "", flags});
    return answer;
  }
  std::uint32_t answer = MB_ANSWER_YES;
  std::vector<std::tuple<std::string, std::string, std::uint32_t>> boxes;
};

TEST_F(DiskOperationTest, DeletingTheLogicalPartitionsAsksOnceWhenToldTo) {
  AnsweringBridge bridge;
  SetUIBridge(&bridge);
  const TABLE_PART &p1 = kLayoutParts[0], &p2 = kLayoutParts[1];
  struct Case {
    std::uint32_t confirm, answer;
    ZKRESULT expect;
    std::size_t boxes;
    std::vector<TABLE_PART> left;
  };
  const Case cases[] = {
      {1, MB_ANSWER_NO, ERR_USER_CANCELLED, 1, kLayoutParts},
      {1, MB_ANSWER_YES, ZK_OK, 1, {p1, p2}},
      {0, MB_ANSWER_NO, ZK_OK, 0, {p1, p2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confirm * 10 + c.answer);
    OpenLayout(kLayout);
    bridge.boxes.clear();
    bridge.answer = c.answer;
    EXPECT_EQ(c.expect, DeleteLogicalPartitions(1, c.confirm));
    zkLibClose();
    ExpectTables(c.left);
    ASSERT_EQ(c.boxes, bridge.boxes.size());
    if (c.boxes) {
      EXPECT_EQ(zk::Format(UiTextCp932(14), 1u), std::get<0>(bridge.boxes[0]));
      EXPECT_STREQ(UiTextCp932(89), std::get<1>(bridge.boxes[0]).c_str());
      EXPECT_EQ(0x2000800Cu, std::get<2>(bridge.boxes[0]));
    }
    op_->Release();
    op_ = nullptr;
  }
  SetUIBridge(nullptr);
}

// An image operation derives from the shared implementation; the shared operations keep their own
// behaviour when the derived class overrides one they call.
class DerivedImageOperation final : public zktest::NULL_IMAGE_METHODS<DiskOperationImpl<CFSImageOperation>> {
 public:
  DerivedImageOperation() : NULL_IMAGE_METHODS(new DiskListInfo, new DiskListInfo) {}
  ZKRESULT SetKind(std::uint32_t kind) override {
    ++setKindCalls;
    return DiskOperationImpl<CFSImageOperation>::SetKind(kind);
  }
  ZKRESULT CheckTarget(bool) override { return 4321; }
  int setKindCalls = 0;

 private:
  ~DerivedImageOperation() override = default;
};

TEST_F(DiskOperationTest, DerivedOperationSharesTheImplementation) {
  OpenLayout(kLayout);
  auto* image = new DerivedImageOperation;
  ASSERT_EQ(ZK_OK, image->ConstructionResult());
  CFSImageOperation* as = image;
  as->SetKind(OP_DISK_COPY);
  EXPECT_EQ(1, image->setKindCalls);
  // SetDefaults sets kind 0 and SelectTarget checks the target with the shared behaviour.
  as->SetDefaults();
  EXPECT_EQ(1, image->setKindCalls);
  EXPECT_EQ(0u, as->GetKind());
  EXPECT_EQ(ZK_OK, as->SelectTarget(NumberAt(2048, kAnyPartition)));
  as->SetKind(OP_RESTORE_IMAGE);
  EXPECT_EQ(ERR_NOT_HANDLED, as->Run(nullptr));
  as->AddRef();
  as->Release();
  as->Release();
}

// ---- Settings, without disks ----

class DiskOperationSettings : public ::testing::Test {
 protected:
  DiskOperationSettings() : previous_(theSwitchTable) { theSwitchTable = &switches_; }
  ~DiskOperationSettings() override {
    if (op_) op_->Release();
    theSwitchTable = previous_;
  }
  DiskOperation* Make() {
    op_ = new DiskOperation(new DiskListInfo, new DiskListInfo);
    EXPECT_EQ(ZK_OK, op_->ConstructionResult());
    return op_;
  }
  SWITCH_TABLE* previous_;
  SWITCH_TABLE switches_;
  DiskOperation* op_ = nullptr;
};

TEST_F(DiskOperationSettings, SessionPath) {
  DiskOperation* op = Make();
  // An empty name keeps the empty path and says that no session is named.
  EXPECT_EQ(ERR_MCAST_NO_SESSION_NAME, op->SetSessionPath(""));
  EXPECT_EQ(ERR_MCAST_NO_SESSION_NAME, op->SetSessionPath(nullptr));
  struct Case {
    const char* name;
    std::string path;
  };
  const std::string prefix = "\\\\.\\Lumetra";
  const Case cases[] = {
      {"Room1", prefix + "\\Room1"},
      {"Room1", prefix + "\\Room1"},
      {"", prefix + "\\Room1"},                            // empty keeps the path
      {"\\\\.\\LUMETRA\\Other", "\\\\.\\LUMETRA\\Other"},  // the prefix in any case: as given
      {"\\\\.\\lumetra\\other", "\\\\.\\LUMETRA\\Other"},  // the same path: kept
      {"Lumetra", prefix + "\\Lumetra"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZK_OK, op->SetSessionPath(c.name)) << c.name;
    EXPECT_EQ(c.path, op->GetSessionPath()) << c.name;
  }
  // The path keeps at most 255 characters.
  const std::string longName(400, 'x');
  EXPECT_EQ(ZK_OK, op->SetSessionPath(longName.c_str()));
  EXPECT_EQ(prefix + "\\" + longName.substr(0, 255 - prefix.size() - 1), op->GetSessionPath());
}

TEST_F(DiskOperationSettings, AddressTextsKeep24Characters) {
  DiskOperation* op = Make();
  EXPECT_STREQ("192.168.0.1", op->GetInterfaceAddressText());
  EXPECT_STREQ("192.168.0.254", op->GetSecondAddressText());
  EXPECT_STREQ("", op->GetAddressTextA());
  const std::string text = "123456789012345678901234567890";
  op->SetAddressTextA(text.c_str());
  op->SetInterfaceAddressText(text.c_str());
  op->SetSecondAddressText(nullptr);
  EXPECT_EQ(text.substr(0, 24), op->GetAddressTextA());
  EXPECT_EQ(text.substr(0, 24), op->GetInterfaceAddressText());
  EXPECT_STREQ("", op->GetSecondAddressText());
}

TEST_F(DiskOperationSettings, DefaultsFollowTheEngineSwitches) {
  struct Case {
    std::vector<std::uint32_t> switches;
    std::uint32_t options;
  };
  const Case cases[] = {
      {{}, OPT_CHECK_FS},
      {{SW_CAS}, OPT_CHECK_FS | OPT_ALL_SECTORS},
      {{SW_CBS}, OPT_CHECK_FS | OPT_CHECK_BAD_SECTORS | OPT_CBS_RAV},
      {{SW_IFC}, 0},
      {{SW_RAV}, OPT_CHECK_FS | OPT_VERIFY | OPT_CBS_RAV},
      {{SW_VIP}, OPT_CHECK_FS | OPT_VERIFY_IMAGE},
      {{SW_CBS, SW_RAV, SW_IFC}, OPT_CHECK_BAD_SECTORS | OPT_CBS_RAV | OPT_VERIFY},
  };
  for (const Case& c : cases) {
    for (std::uint32_t sw : {SW_CAS, SW_CBS, SW_IFC, SW_RAV, SW_VIP}) switches_.Clear(sw);
    for (std::uint32_t sw : c.switches) switches_.Set(sw);
    DiskOperation* op = Make();
    EXPECT_EQ(c.options, op->GetOptions()) << c.options;
    // Every option the defaults govern goes; the resize choice, the removable-image mark and the
    // settings beside the options survive.
    op->SetOption(0xFFFFFFFF);
    op->SetKind(OP_DELETE);
    op->SetMulticast(true);
    op->SetMulticastClient(true);
    op->SetCustomClientMode(true);
    op->SetFlagE(true);
    op->SetNoActivePrompt(true);
    op->SetTimeToLive(7);
    op->SetUserValue(9);
    op->SetSessionPath("Room1");
    op->SetDefaults();
    const std::uint32_t governed = OPT_CHECK_FS | OPT_CHECK_BAD_SECTORS | OPT_COPY_FLAG_8 | OPT_ALL_SECTORS |
                                   OPT_COPY_FLAG_128 | OPT_VERIFY | OPT_CBS_RAV | OPT_HIDE_AFTER_RESTORE |
                                   OPT_VERIFY_IMAGE;
    EXPECT_EQ(c.options | (0xFFFFFFFF & ~governed), op->GetOptions());
    EXPECT_TRUE(op->IsOptionSet(OPT_AUTO_RESIZE | OPT_REMOVABLE_IMAGE));
    EXPECT_EQ(0u, op->GetKind());
    EXPECT_FALSE(op->IsMulticast() || op->IsMulticastClient() || op->IsCustomClientMode());
    EXPECT_TRUE(op->GetFlagE() && op->IsNoActivePrompt());
    EXPECT_EQ(7, op->GetTimeToLive());
    EXPECT_EQ(9u, op->GetUserValue());
    EXPECT_STREQ("\\\\.\\Lumetra\\Room1", op->GetSessionPath());
    op->Release();
    op_ = nullptr;
  }
}

TEST_F(DiskOperationSettings, UnmadeWithoutInformationObjects) {
  DiskOperation* op = new DiskOperation(nullptr, new DiskListInfo);
  EXPECT_EQ(ERR_BAD_POINTER, op->ConstructionResult());
  op->Release();
  // The factory answers an object only when the machine's disk information can be made.
  ZKRESULT infoCode = ZK_OK;
  CFSDiskInfo* info = CreateVolSetListInfo(&infoCode);
  ZKRESULT code = 12345;
  CFSDiskOperation* made = CreateDiskOperation(&code);
  if (info) {
    info->Release();
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(ZK_OK, code);
    EXPECT_EQ(ERR_DRIVE_NO_PARTITIONS, made->CheckSourceDisk());
    made->Release();
  } else {
    EXPECT_EQ(nullptr, made);
    EXPECT_EQ(infoCode, code);
  }
}

}  // namespace
