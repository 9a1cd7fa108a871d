// The selection rules over a table of partitions, run as one table of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/operations/partition_select.h"
#include "engine/operations/partition_text.h"
#include "tests/server/ops/fake_info.h"

namespace {

// Partitions 1 to 4 with fs codes 1, 4, 1, 3 and sizes 500, 200, 300, 50.
std::vector<FAKE_PARTITION> Mixed() {
  // Two partitions share fs code 1, and neither is the smallest, so a filter changes the result:
  // the smallest of any is partition 4 with 50, the smallest with code 1 is partition 3 with 300.
  return {{1, 500, 'C', "SYSTEM"}, {4, 200, 'D', "Data"}, {1, 300, 'E', "DATA2"}, {3, 50, '*', ""}};
}

// One call on the selection. What a means depends on the kind: a partition number, a rule, a drive
// letter or a mode. Only the two rule kinds read filter, and only LABEL reads text.
struct STEP {
  enum KIND { SELECT, UNSELECT, RULE, UNRULE, LETTER, UNLETTER, LABEL, MODE } kind;
  std::uint32_t a = 0;
  std::uint8_t filter = SEL_ANY_FS;
  const char* text = nullptr;
  ZKRESULT expect = ZK_OK;
};

// A case sets the mode, runs its steps in order and compares what is left selected. A case that
// needs other partitions than the common table gives its own as the last member.
struct SELECT_CASE {
  const char* name;
  std::uint32_t mode;
  std::vector<STEP> steps;
  std::vector<std::uint32_t> selected;  // in selection order
  std::vector<FAKE_PARTITION> parts = Mixed();
};

ZKRESULT RunStep(CPartitionSelect* s, const STEP& st) {
  switch (st.kind) {
    case STEP::SELECT: return s->Select(st.a);
    // Unselect has no result to pass on, so this step counts as ZK_OK and a case cannot expect an
    // error from it.
    case STEP::UNSELECT: s->Unselect(st.a); return ZK_OK;
    case STEP::RULE: return s->SelectByRule(st.a, st.filter);
    case STEP::UNRULE: return s->UnselectByRule(st.a, st.filter);
    case STEP::LETTER: return s->SelectByLetter(static_cast<char>(st.a));
    case STEP::UNLETTER: return s->UnselectByLetter(static_cast<char>(st.a));
    case STEP::LABEL: return s->SelectByLabel(st.text);
    case STEP::MODE: return s->SetMode(st.a);
  }
  return ZK_OK;
}

// Asks for each partition number in turn, so the result is in ascending order whatever the order
// of selection was.
std::vector<std::uint32_t> Selected(CPartitionSelect* s, CFSInfo* info) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t n = info->GetFirstPartition(); n <= info->GetLastPartition(); ++n)
    if (s->IsSelected(n)) v.push_back(n);
  return v;
}

TEST(PartitionSelection, RulesAndModes) {
  using S = STEP;
  // A rule that finds no partition still answers ZK_OK and leaves the selection alone, while a
  // number out of range or a letter nobody has is an error. In the filtered walk, the first two
  // steps select 1 and 3 and the third finds nothing after 3. The error steps write out filter and
  // text only to reach the expect member behind them.
  const SELECT_CASE cases[] = {
      {"all of one fs, then the last, then clear", SEL_MODE_MULTIPLE,
       {{S::RULE, SEL_RULE_ALL, 1}, {S::RULE, SEL_RULE_LAST}}, {1, 3, 4}},
      {"clear all empties", SEL_MODE_MULTIPLE, {{S::RULE, SEL_RULE_ALL, 1}, {S::UNRULE, SEL_RULE_ALL}}, {}},
      {"single mode keeps the last one", SEL_MODE_SINGLE, {{S::SELECT, 2}, {S::SELECT, 3}}, {3}},
      {"next walks in single mode", SEL_MODE_SINGLE,
       {{S::RULE, SEL_RULE_NEXT}, {S::RULE, SEL_RULE_NEXT}, {S::RULE, SEL_RULE_NEXT}}, {3}},
      {"next walks in multiple mode", SEL_MODE_MULTIPLE,
       {{S::RULE, SEL_RULE_NEXT}, {S::RULE, SEL_RULE_NEXT}, {S::RULE, SEL_RULE_NEXT}}, {1, 2, 3}},
      {"next with a filter skips others", SEL_MODE_MULTIPLE,
       {{S::RULE, SEL_RULE_NEXT, 1}, {S::RULE, SEL_RULE_NEXT, 1}, {S::RULE, SEL_RULE_NEXT, 1}}, {1, 3}},
      {"previous from the last selected", SEL_MODE_MULTIPLE, {{S::SELECT, 4}, {S::RULE, SEL_RULE_PREVIOUS, 1}}, {4, 3}},
      {"previous from the first selects nothing", SEL_MODE_MULTIPLE, {{S::SELECT, 1}, {S::RULE, SEL_RULE_PREVIOUS}}, {1}},
      {"first of a filter", SEL_MODE_SINGLE, {{S::RULE, SEL_RULE_FIRST, 4}}, {2}},
      {"first of a filter nobody has", SEL_MODE_SINGLE, {{S::RULE, SEL_RULE_FIRST, 9}}, {}},
      {"smallest FAT", SEL_MODE_SINGLE, {{S::RULE, SEL_RULE_SMALLEST, 1}}, {3}},
      {"smallest of any", SEL_MODE_SINGLE, {{S::RULE, SEL_RULE_SMALLEST}}, {4}},
      {"largest of any", SEL_MODE_SINGLE, {{S::RULE, SEL_RULE_LARGEST}}, {1}},
      {"smallest of equal sizes is the earlier", SEL_MODE_SINGLE, {{S::RULE, SEL_RULE_SMALLEST, 1}}, {2},
       {{4, 10}, {1, 300}, {1, 300}}},
      {"largest of equal sizes is the earlier", SEL_MODE_SINGLE, {{S::RULE, SEL_RULE_LARGEST}}, {1},
       {{1, 300}, {1, 300}}},
      {"rule all does nothing in single mode", SEL_MODE_SINGLE, {{S::RULE, SEL_RULE_ALL}}, {}},
      {"unselect by rule of a filter", SEL_MODE_MULTIPLE,
       {{S::RULE, SEL_RULE_ALL}, {S::UNRULE, SEL_RULE_ALL, 1}}, {2, 4}},
      {"out of range", SEL_MODE_MULTIPLE,
       {{S::SELECT, 0, 255, nullptr, ERR_UNKNOWN_FILE_SYSTEM}, {S::SELECT, 5, 255, nullptr, ERR_UNKNOWN_FILE_SYSTEM}}, {}},
      {"selecting twice is no error", SEL_MODE_MULTIPLE, {{S::SELECT, 2}, {S::SELECT, 2}}, {2}},
      {"by letter, the last partition too", SEL_MODE_MULTIPLE, {{S::LETTER, 'c'}, {S::LETTER, 'E'}}, {1, 3}},
      {"by letter of the last partition", SEL_MODE_SINGLE, {{S::LETTER, 'Z'}}, {2},
       {{1, 10, 'C'}, {1, 10, 'Z'}}},
      {"a letter nobody has", SEL_MODE_SINGLE, {{S::LETTER, 'Q', 255, nullptr, ERR_UNKNOWN_FILE_SYSTEM}}, {}},
      {"unselect by letter", SEL_MODE_MULTIPLE, {{S::RULE, SEL_RULE_ALL}, {S::UNLETTER, 'd'}}, {1, 3, 4}},
      {"by label without regard to case, the last too", SEL_MODE_MULTIPLE,
       {{S::LABEL, 0, 255, "data"}, {S::LABEL, 0, 255, "LAST"}}, {2, 3},
       {{1, 10, 'C', "x"}, {1, 10, 'D', "Data"}, {1, 10, 'E', "last"}}},
      {"set mode clears", SEL_MODE_MULTIPLE, {{S::RULE, SEL_RULE_ALL}, {S::MODE, SEL_MODE_MULTIPLE}}, {}},
  };
  for (const SELECT_CASE& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInfo info(c.parts);
    CPartitionSelect* s = CreatePartitionSelect(&info);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(SEL_MODE_SINGLE, s->GetMode());
    // Setting the mode also clears the selection, as the last case shows, so it has to come before
    // the steps.
    EXPECT_EQ(ZK_OK, s->SetMode(c.mode));
    for (const STEP& st : c.steps) EXPECT_EQ(st.expect, RunStep(s, st));
    // Sorted in a copy, because c.selected must keep the selection order for the check of the
    // first one. For {4, 3} the sets compare as {3, 4}, but GetFirstSelected has to answer 4.
    std::vector<std::uint32_t> expectSorted = c.selected;
    std::sort(expectSorted.begin(), expectSorted.end());
    EXPECT_EQ(expectSorted, Selected(s, &info));
    EXPECT_EQ(c.selected.size(), s->GetSelectedCount());
    EXPECT_EQ(c.selected.empty() ? 0u : c.selected.front(), s->GetFirstSelected());
    // Number 0 asks whether anything is selected at all.
    EXPECT_EQ(!c.selected.empty(), s->IsSelected(0));
    s->Release();
    // The information object starts with one reference of its own; anything above 1 here would be
    // a reference the selection did not give back.
    EXPECT_EQ(1, info.refs);
  }
}

TEST(PartitionSelection, SelectedSizes) {
  FakeInfo info({{1, 500, 'C', "", true}, {1, 500}});
  CPartitionSelect* s = CreatePartitionSelect(&info);
  s->SetMode(SEL_MODE_MULTIPLE);
  s->Select(2);
  // Partition 1, the logical one, is selected second, which makes it the last selected although
  // its number is lower.
  s->Select(1);
  EXPECT_TRUE(s->IsLastSelectedLogical());
  EXPECT_FALSE(s->IsAnySizeChanged());
  EXPECT_EQ(1000.0, s->GetSelectedTotalMB());
  s->SetSelectedSize(2, 800.0);
  EXPECT_TRUE(s->IsAnySizeChanged());
  EXPECT_EQ(800.0, s->GetSelectedSize(2));
  // The chosen 800 of partition 2 replaces its 500, and partition 1 still counts with its own 500.
  EXPECT_EQ(1300.0, s->GetSelectedTotalMB());
  // n = 0 sets the first record in selection order.
  s->SetSelectedSize(0, 600.0);
  EXPECT_EQ(600.0, s->GetSelectedSize(2));
  s->Unselect(2);
  // Unselecting drops the chosen 600, and a partition that is not selected answers its own size.
  EXPECT_EQ(500.0, s->GetSelectedSize(2));
  s->Unselect(1);
  EXPECT_FALSE(s->IsLastSelectedLogical());
  // With nothing left, next starts over at the first partition.
  s->SelectByRule(SEL_RULE_NEXT, SEL_ANY_FS);
  EXPECT_EQ(1u, s->GetFirstSelected());
  s->Release();
}

TEST(PartitionSelection, ReferencesOfTheInformationObject) {
  FakeInfo a(std::vector<FAKE_PARTITION>{{1, 10}}), b({{1, 20}, {1, 30}});
  CPartitionSelect* s = CreatePartitionSelect(&a);
  // One reference belongs to the test and one to the selection.
  EXPECT_EQ(2, a.refs);
  s->Select(1);
  s->SetInfo(&a);  // the same object: nothing changes
  EXPECT_EQ(2, a.refs);
  EXPECT_TRUE(s->IsSelected(1));
  s->SetInfo(nullptr);
  // A null object is ignored: the selection keeps the one it has.
  EXPECT_EQ(&a, s->GetInfo());
  s->SetInfo(&b);
  EXPECT_EQ(1, a.refs);
  EXPECT_EQ(2, b.refs);
  // A new information object empties the selection, since the numbers chosen before referred to
  // the partitions of the old one.
  EXPECT_FALSE(s->IsSelected(0));
  // Two more references: the third Release destroys it and gives b back once.
  s->AddRef();
  s->AddRef();
  s->Release();
  s->Release();
  EXPECT_EQ(2, b.refs);
  s->Release();
  EXPECT_EQ(1, b.refs);
}

// Keeps a copy of each row for the checks. The test owns it as a local, so AddRef and Release
// count nothing.
class RowCollector final : public PARTITION_ROW_SINK {
 public:
  PARTITION_ROW_SINK* AddRef() override { return this; }
  void Release() override {}
  void AddRow(const PARTITION_ROW& row) override { rows.push_back(row); }
  std::vector<PARTITION_ROW> rows;
};

TEST(PartitionSelection, RowsShowTheSelection) {
  FakeInfo info({{1, 500.04, 'C', "SYS", false, 300}, {4, 200, 'D', "DATA", true, 50}});
  CPartitionSelect* s = CreatePartitionSelect(&info);
  s->Select(1);
  s->SetSelectedSize(1, 800.0);
  RowCollector sink;
  EXPECT_EQ(ZK_OK, s->ListPartitions(&sink));
  ASSERT_EQ(2u, sink.rows.size());
  const PARTITION_ROW& r1 = sink.rows[0];
  EXPECT_TRUE(r1.selected);
  // Sizes are rounded to one decimal for display, so 500.04 becomes exactly 500.0.
  EXPECT_EQ(500.0, r1.sizeMB);
  EXPECT_EQ(800.0, r1.selectedSizeMB);
  // 800 chosen less 300 used gives 500; the partition's own size would have given 200.
  EXPECT_EQ(500.0, r1.freeMB);  // the chosen size less the used
  EXPECT_STREQ("C:", r1.letterText);
  EXPECT_STREQ("SYS", r1.label);
  EXPECT_STREQ("FAT", r1.typeName);
  EXPECT_STREQ("\x8a\xee\x96\x7b", r1.kindText);  // 基本
  EXPECT_STREQ("\x82\xc8\x82\xb5", r1.stateText);  // なし
  const PARTITION_ROW& r2 = sink.rows[1];
  EXPECT_FALSE(r2.selected);
  // Without a selection the row shows the partition's own size, and the free space follows from
  // it: 200 - 50 = 150.
  EXPECT_EQ(200.0, r2.selectedSizeMB);
  EXPECT_EQ(150.0, r2.freeMB);
  EXPECT_TRUE(r2.logical);
  EXPECT_EQ(2u, r2.number);
  EXPECT_EQ(1u, r2.disk);
  // An error of the information object stops the list.
  info.failAt = 2;
  // Emptied first, so that the count below covers only the second listing.
  sink.rows.clear();
  // The error at partition 2 is returned, and the row of partition 1 has already gone to the sink
  // by then. With no selection object passed, that row counts as not selected, although s still
  // has partition 1 selected.
  EXPECT_EQ(2u, ListPartitionRows(&sink, &info, nullptr));
  EXPECT_EQ(1u, sink.rows.size());
  EXPECT_FALSE(sink.rows[0].selected);
  s->Release();
}

}  // namespace
