/*
 * Exercises a ring-shaped LinkList: id assignment, removal, lookup, the current position and
 * cloning. Most tests give the list records made with new, which it then owns and frees; the last
 * one builds it with true, so stack records stay with the caller. Nodes are matched by id, so a
 * node outside the list can stand for one inside it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/link_list.h"

namespace {

struct Rec {
  int v;
};

// The loop ends because Next gives null after the last node, even though the nodes themselves link
// round in a ring.
std::vector<std::uint32_t> Ids(const LinkList<Rec>& list) {
  std::vector<std::uint32_t> ids;
  for (Link<Rec>* n = list.GetHead(); n; n = list.Next(n)) ids.push_back(n->GetId());
  return ids;
}

TEST(LinkList, IdsStartAtZeroAndReuseTheLowestFree) {
  LinkList<Rec> list;
  for (int i = 0; i < 6; ++i) ASSERT_NE(list.Add(new Rec{i}), nullptr);
  EXPECT_EQ(Ids(list), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  // This key was never added and holds no record; its id 3 alone selects the node that Remove
  // takes out, which frees 3 for the next Add.
  Link<Rec> key(nullptr, 3, true);
  list.Remove(&key);
  EXPECT_EQ(list.Add(new Rec{9})->GetId(), 3u);
  EXPECT_EQ(list.GetCount(), 6u);
  // Appended at the end: the ring's order is the order of adding.
  EXPECT_EQ(Ids(list), (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 3}));
  // The list's Prev stops at the head, while the node's own GetPrev wraps round to the last node,
  // here the one with id 3.
  EXPECT_EQ(list.Prev(list.GetHead()), nullptr);
  EXPECT_EQ(list.GetHead()->GetPrev()->GetId(), 3u);
}

TEST(LinkList, FullListAndNullDataRefuseAdd) {
  LinkList<Rec> list;
  EXPECT_EQ(list.Add(nullptr), nullptr);
  // Ids 0 to 1000 are all taken after this loop, which makes 1001 nodes, so no free id is left.
  for (int i = 0; i <= 1000; ++i) ASSERT_NE(list.Add(new Rec{i}), nullptr) << i;
  EXPECT_EQ(list.NextFreeId(), LINKLIST_NO_ID);
  // On the stack on purpose: a refused Add must leave the record with its caller, since deleting
  // this one would be invalid.
  Rec extra{0};
  EXPECT_EQ(list.Add(&extra), nullptr);
  EXPECT_EQ(list.GetCount(), 1001u);
}

TEST(LinkList, RemovingOnlyNodeEmptiesList) {
  LinkList<Rec> list;
  Link<Rec>* only = list.Add(new Rec{1});
  list.SetCurrent(only);
  list.Remove(only);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.GetHead(), nullptr);
  EXPECT_EQ(list.GetCurrent(), nullptr);
}

TEST(LinkList, RemoveMovesHeadAndCurrentOn) {
  LinkList<Rec> list;
  Link<Rec>* a = list.Add(new Rec{1});
  Link<Rec>* b = list.Add(new Rec{2});
  list.SetCurrent(a);
  list.Remove(a);
  EXPECT_EQ(list.GetHead(), b);
  EXPECT_EQ(list.GetCurrent(), b);
  EXPECT_EQ(list.Next(b), nullptr);
}

TEST(LinkList, NodeCopyFindsItsOriginalAndLeavesTheRecord) {
  LinkList<Rec> list;
  list.Add(new Rec{1});
  Link<Rec>* second = list.Add(new Rec{2});
  std::unique_ptr<Link<Rec>> copy(second->Clone());
  EXPECT_EQ(list.FindById(copy.get()), second);
  // The copy is resolved to the list's own node with the same id, so the current position doesn't
  // dangle once the copy is freed.
  list.SetCurrent(copy.get());
  EXPECT_EQ(list.GetCurrent(), second);
  EXPECT_EQ(list.FindByData(second->GetData()), second);
  copy.reset();  // must not free the record the list still owns
  EXPECT_EQ(second->GetData()->v, 2);
}

TEST(LinkList, CloneOwnsItsOwnNodesAndRecords) {
  LinkList<Rec> list;
  for (int i = 0; i < 3; ++i) list.Add(new Rec{i});
  // Moves off the head so that the clone has to carry over a position, id 1, and not merely start
  // at its first node.
  list.SetCurrent(list.Next(list.GetHead()));
  std::unique_ptr<LinkList<Rec>> copy(list.Clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Ids(*copy), Ids(list));
  EXPECT_EQ(copy->GetCurrent()->GetId(), 1u);
  EXPECT_NE(copy->GetHead(), list.GetHead());
  EXPECT_NE(copy->GetHead()->GetData(), list.GetHead()->GetData());
  EXPECT_EQ(copy->GetHead()->GetData()->v, 0);
  list.RemoveAll();  // the copy stays whole (the sanitizers would see a double free)
  EXPECT_EQ(copy->GetCount(), 3u);
  EXPECT_EQ(copy->GetHead()->GetPrev()->GetData()->v, 2);
}

TEST(LinkList, KeepDataListLeavesRecordsToTheCaller) {
  Rec records[2] = {{1}, {2}};
  {
    // The clone shares the record pointers here instead of copying the records, so neither list
    // may free them when the scope ends.
    LinkList<Rec> list(true);
    list.Add(&records[0]);
    list.Add(&records[1]);
    std::unique_ptr<LinkList<Rec>> copy(list.Clone());
    EXPECT_EQ(copy->GetHead()->GetData(), &records[0]);
  }
  EXPECT_EQ(records[1].v, 2);
}

}  // namespace
