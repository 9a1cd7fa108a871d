/*
 * Checks a doubly linked list that owns its elements and keeps a cursor on one of them. Add
 * appends, while Insert and the removals work at the cursor, so a test places the cursor with
 * Retrieve first. An element that is taken in belongs to the list, RemoveCurrent hands it back to
 * the caller, and a refused one stays with the caller. Clear and the destructor delete what is
 * left, nested lists included.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/zk_list.h"

namespace {

// The cast is not checked, so this is only for lists that hold nothing but ZKLISTULONG elements.
std::vector<std::uint32_t> Values(ZKLIST& list) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < list.GetCount(); ++i)
    out.push_back(static_cast<ZKLISTULONG*>(list.GetItem(i))->GetValue());
  return out;
}

// Counts destructor calls, to show the list deletes what it owns exactly once.
struct Counted : ZKLISTITEM {
  explicit Counted(int* deaths) : deaths_(deaths) {}
  ~Counted() override { ++*deaths_; }
  int* deaths_;
};

TEST(ZkList, AddKeepsInsertionOrderWithCursorOnLast) {
  ZKLIST list;
  for (std::uint32_t v : {10u, 20u, 30u}) ASSERT_EQ(list.Add(new ZKLISTULONG(v)), ZK_OK);
  EXPECT_EQ(list.GetCursorIndex(), 2u);
  EXPECT_EQ(Values(list), (std::vector<std::uint32_t>{10, 20, 30}));
}

TEST(ZkList, InsertBeforeFirstBecomesFirst) {
  ZKLIST list;
  list.Add(new ZKLISTULONG(1));
  list.Add(new ZKLISTULONG(2));
  ZKLISTITEM* item = nullptr;
  // Puts the cursor on the first element, which is where the Insert below works.
  ASSERT_EQ(list.Retrieve(&item, 0), ZK_OK);
  ASSERT_EQ(list.Insert(new ZKLISTULONG(0), true), ZK_OK);
  EXPECT_EQ(list.GetCursorIndex(), 0u);
  EXPECT_EQ(Values(list), (std::vector<std::uint32_t>{0, 1, 2}));
  // Insert before a middle element keeps the index and links both ways.
  ASSERT_EQ(list.Retrieve(&item, 2), ZK_OK);
  ASSERT_EQ(list.Insert(new ZKLISTULONG(15), true), ZK_OK);
  EXPECT_EQ(list.GetCursorIndex(), 2u);
  EXPECT_EQ(Values(list), (std::vector<std::uint32_t>{0, 1, 15, 2}));
  // The old element 2 has moved to index 3, and its back link must lead to the new 15, not to the
  // 1 before it.
  EXPECT_EQ(static_cast<ZKLISTULONG*>(list.GetItem(3)->GetPrev())->GetValue(), 15u);
}

TEST(ZkList, RemoveCurrentMovesCursor) {
  ZKLIST list;
  for (std::uint32_t v : {1u, 2u, 3u}) list.Add(new ZKLISTULONG(v));
  ZKLISTITEM* out = nullptr;
  // Removing the last element puts the cursor on the first.
  ASSERT_EQ(list.RemoveCurrent(&out), ZK_OK);
  // The removed element is cut loose from its neighbours, and the caller has to delete it.
  EXPECT_EQ(static_cast<ZKLISTULONG*>(out)->GetValue(), 3u);
  EXPECT_EQ(out->GetNext(), nullptr);
  EXPECT_EQ(out->GetPrev(), nullptr);
  delete out;
  EXPECT_EQ(list.GetCursorIndex(), 0u);
  // Removing the first makes its next the first, at the same index.
  ASSERT_EQ(list.RemoveCurrent(&out), ZK_OK);
  delete out;
  EXPECT_EQ(Values(list), (std::vector<std::uint32_t>{2}));
  // Unlike RemoveCurrent, this deletes the element itself and hands nothing back.
  ASSERT_EQ(list.DeleteCurrent(), ZK_OK);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.RemoveCurrent(&out), ERR_LIST_EMPTY);
  EXPECT_EQ(out, nullptr);
}

TEST(ZkList, ErrorsLeaveListUnchanged) {
  ZKLIST empty;
  // Starts as an address that is not null and is never read through, so the check below proves
  // that a failed Retrieve clears it.
  ZKLISTITEM* out = reinterpret_cast<ZKLISTITEM*>(&empty);
  EXPECT_EQ(empty.Retrieve(&out, 0), ERR_LIST_EMPTY);
  EXPECT_EQ(out, nullptr);
  // Adding null succeeds and changes nothing.
  EXPECT_EQ(empty.Add(nullptr), ZK_OK);
  EXPECT_EQ(empty.GetCount(), 0u);

  ZKLIST list;
  list.Add(new ZKLISTULONG(1));
  list.Add(new ZKLISTULONG(2));
  EXPECT_EQ(list.Retrieve(&out, 2), ERR_LIST_INDEX);
  EXPECT_EQ(list.GetItem(5), nullptr);
  // Neither failed lookup moved the cursor from the last element.
  EXPECT_EQ(list.GetCursorIndex(), 1u);

  ZKLIST none(0);
  // This element lives on the stack: if the refusing list took it in all the same, its destructor
  // would delete memory that did not come from new.
  ZKLISTULONG keep(7);
  EXPECT_EQ(none.Add(&keep), ERR_LIST_FULL);
  EXPECT_EQ(none.GetCount(), 0u);
}

TEST(ZkList, MaxSizeNeverBelowCount) {
  ZKLIST list;
  for (std::uint32_t v : {1u, 2u, 3u}) list.Add(new ZKLISTULONG(v));
  // A limit below the count is raised to the count and not refused: 1 becomes 3, and the list is
  // full at once.
  EXPECT_EQ(list.SetMaxSize(1), ZK_OK);
  EXPECT_EQ(list.GetMaxSize(), 3u);
  EXPECT_TRUE(list.IsFull());
  ZKLISTULONG fourth(4);
  EXPECT_EQ(list.Add(&fourth), ERR_LIST_FULL);
  EXPECT_EQ(list.GetCount(), 3u);
}

TEST(ZkList, ClearAndDestructorDeleteEachElementOnce) {
  int deaths = 0;
  {
    ZKLIST outer;
    auto* inner = new ZKLIST;  // lists nest
    inner->Add(new Counted(&deaths));
    outer.Add(new Counted(&deaths));
    outer.Add(inner);
    outer.Add(new Counted(&deaths));
    EXPECT_EQ(outer.Clear(), ZK_OK);
    // Two elements of the outer list and the one inside the nested list.
    EXPECT_EQ(deaths, 3);
    // The list can be used again after Clear; this fourth element is left for the destructor.
    outer.Add(new Counted(&deaths));
  }
  EXPECT_EQ(deaths, 4);
}

TEST(ZkList, StringElementOwnsCopy) {
  ZKLISTSTRZULONG item;
  EXPECT_EQ(item.GetString(), nullptr);
  EXPECT_EQ(item.GetValue(), 0u);
  char16_t text[] = u"$MFT";
  ASSERT_EQ(item.Set(text, 5), ZK_OK);
  // Changes the source after the call, to show that the element holds its own copy.
  text[0] = u'X';
  EXPECT_EQ(std::u16string(item.GetString()), u"$MFT");
  EXPECT_EQ(item.GetValue(), 5u);
  // A second Set replaces both the text and the number.
  ASSERT_EQ(item.Set(u"second", 6), ZK_OK);
  EXPECT_EQ(std::u16string(item.GetString()), u"second");
}

}  // namespace
