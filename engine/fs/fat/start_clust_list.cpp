// The start-cluster list of the directory tree: nodes sorted by cluster, allocated a thousand at a
// time, with a shortcut to every thousandth position so that a search walks at most a thousand
// nodes from its shortcut.
#include <algorithm>

#include "engine/fs/fat/fat_dir_blocks.h"
#include "foundation/debug_log.h"

StartClustList::~StartClustList() {
  for (START_CLUST_NODE* a : arrays_) delete[] a;
}

START_CLUST_NODE* StartClustList::NewNode() {
  // allocated_ does not go down when a node is unlinked, so the limit is on nodes handed out over
  // the list's life, not on those linked now.
  if (allocated_ >= kStartListMaxNodes) {
    DbgPrint("AddToList - 1 million node limit exceeded\n");
    return nullptr;
  }
  if (allocated_ % kStartListNodesPerArray == 0) {
    auto* a = new (std::nothrow) START_CLUST_NODE[kStartListNodesPerArray];
    if (!a) return nullptr;
    arrays_.push_back(a);
  }
  // With 1,000 nodes per array, node number 2,500 is slot 500 of the third array. Nodes never
  // move, so pointers in links and shortcuts stay valid.
  START_CLUST_NODE* n = arrays_.back() + allocated_ % kStartListNodesPerArray;
  ++allocated_;
  return n;
}

// The comparison is strict, so a search starts before the first node of the cluster even when its
// duplicates run across a shortcut. With shortcuts at clusters 10, 900, 900 and 2,000, a search
// for 900 starts at position 0 and one for 2,500 at position 3,000. An empty list gives null.
START_CLUST_NODE* StartClustList::StartFor(std::uint32_t cluster, std::uint32_t* position) const {
  // Shortcuts are in list order, so their clusters ascend: a binary search finds the last one
  // below the cluster.
  auto it = std::partition_point(shortcuts_.begin(), shortcuts_.end(),
                                 [cluster](const START_CLUST_NODE* s) { return s->cluster < cluster; });
  if (it == shortcuts_.begin()) {
    *position = 0;
    return head_;
  }
  const std::size_t k = static_cast<std::size_t>(it - shortcuts_.begin()) - 1;
  *position = static_cast<std::uint32_t>(k * kStartListNodesPerArray);
  return shortcuts_[k];
}

// A node passed in is linked again as it is and does not count against the node limit;
// ChangeCluster relies on this. Equal clusters do not keep insertion order: only the tail branch
// puts the new node behind its equals.
ZKRESULT StartClustList::AddToList(std::uint32_t cluster, std::uint32_t block, std::uint32_t index, bool isFile,
                                   bool isDirectory, START_CLUST_NODE* node) {
  if (!node) node = NewNode();
  if (!node) return ERR_OUT_OF_MEMORY;
  node->cluster = cluster;
  node->block = block;
  node->index = index;
  node->isFile = isFile ? 1 : 0;
  node->isDirectory = isDirectory ? 1 : 0;
  node->next = node->previous = nullptr;

  // Position of the node the new one is linked behind; kNoBlock for an insertion at the head.
  std::uint32_t after = kNoBlock;
  if (!head_) {
    head_ = tail_ = node;
  } else if (cluster <= head_->cluster) {
    node->next = head_;
    head_->previous = node;
    head_ = node;
  } else if (cluster >= tail_->cluster) {
    node->previous = tail_;
    tail_->next = node;
    tail_ = node;
    after = count_ - 1;
  } else {
    std::uint32_t position = 0;
    START_CLUST_NODE* p = StartFor(cluster, &position);
    while (p->next && p->next->cluster < cluster) {
      p = p->next;
      ++position;
    }
    node->previous = p;
    node->next = p->next;
    if (p->next) p->next->previous = node;
    p->next = node;
    if (p == tail_) tail_ = node;
    after = position;
  }
  // Every shortcut behind the insertion point moves to its predecessor, which now stands at its
  // position.
  if (count_ != 0) {
    // With after at 999, the shortcut to position 1,000 moves; with after at 1,000 it stays and
    // the next one is the first to move. The node must be linked by now: after an insertion at the
    // head, the old head's previous is the new node.
    const std::size_t firstMoved = after == kNoBlock ? 0 : after / kStartListNodesPerArray + 1;
    for (std::size_t k = firstMoved; k < shortcuts_.size(); ++k) shortcuts_[k] = shortcuts_[k]->previous;
  }
  ++count_;
  // A list that grows from 1,000 to 1,001 nodes gains position 1,000, which is its tail.
  if (count_ % kStartListNodesPerArray == 1) shortcuts_.push_back(tail_);
  maxDuplicates_ = 0;
  return ZK_OK;
}

// The position must be the node's current place in the list, since it picks the shortcuts to move.
// The node's memory stays with its array.
void StartClustList::Unlink(START_CLUST_NODE* n, std::uint32_t position) {
  // Shortcuts at or behind the node move to the following node.
  for (std::size_t k = position / kStartListNodesPerArray + (position % kStartListNodesPerArray ? 1 : 0);
       k < shortcuts_.size(); ++k)
    shortcuts_[k] = shortcuts_[k]->next;
  if (n->previous) n->previous->next = n->next;
  else head_ = n->next;
  if (n->next) n->next->previous = n->previous;
  else tail_ = n->previous;
  // Where a node stands before the removed one, the cursor steps back to it, so that
  // FindNextCluster or Walk goes on with the node that followed.
  if (cursor_ == n) cursor_ = n->previous;
  n->next = n->previous = nullptr;
  --count_;
  // When 1,001 nodes become 1,000, the last shortcut has just moved past the tail to null and is
  // dropped.
  if (!shortcuts_.empty() && count_ % kStartListNodesPerArray == 0) shortcuts_.pop_back();
  maxDuplicates_ = 0;
}

void StartClustList::RemoveCluster(std::uint32_t cluster) {
  if (!head_) return;
  std::uint32_t position = 0;
  START_CLUST_NODE* n = StartFor(cluster, &position);
  while (n && n->cluster < cluster) {
    n = n->next;
    ++position;
  }
  while (n && n->cluster == cluster) {
    // Unlink clears the links, so the follower is read first. The position stays the same, because
    // the follower takes the removed node's place.
    START_CLUST_NODE* next = n->next;
    Unlink(n, position);
    n = next;
  }
}

void StartClustList::RemoveBlock(std::uint32_t block) {
  std::uint32_t position = 0;
  for (START_CLUST_NODE* n = head_; n;) {
    START_CLUST_NODE* next = n->next;
    if (n->block == block) {
      Unlink(n, position);
    } else {
      ++position;
    }
    n = next;
  }
}

void StartClustList::ChangeBlock(std::uint32_t oldBlock, std::uint32_t newBlock) {
  // Blocks play no part in the sort order, so links and shortcuts stay as they are.
  for (START_CLUST_NODE* n = head_; n; n = n->next)
    if (n->block == oldBlock) n->block = newBlock;
}

ZKRESULT StartClustList::ChangeCluster(std::uint32_t oldCluster, std::uint32_t newCluster) {
  if (oldCluster == newCluster || !head_) return ZK_OK;
  std::vector<START_CLUST_NODE*> moved;
  std::uint32_t position = 0;
  START_CLUST_NODE* n = StartFor(oldCluster, &position);
  while (n && n->cluster < oldCluster) {
    n = n->next;
    ++position;
  }
  while (n && n->cluster == oldCluster) {
    moved.push_back(n);
    n = n->next;
  }
  // The nodes are gathered before the first Unlink clears any links. One position serves them all:
  // each node moves up to it when the one before it goes.
  for (START_CLUST_NODE* m : moved) Unlink(m, position);
  for (START_CLUST_NODE* m : moved)
    if (ZKRESULT r = AddToList(newCluster, m->block, m->index, m->isFile, m->isDirectory, m)) return r;
  return ZK_OK;
}

ZKRESULT StartClustList::FindCluster(std::uint32_t cluster, std::uint32_t* block, std::uint32_t* index) {
  if (!block || !index) return ERR_INVALID_PARAMETER;
  if (!head_) return ERR_START_CLUSTER_NOT_IN_LIST;
  std::uint32_t position = 0;
  START_CLUST_NODE* n = StartFor(cluster, &position);
  while (n && n->cluster < cluster) n = n->next;
  cursor_ = n;
  if (!n || n->cluster != cluster) return ERR_START_CLUSTER_NOT_IN_LIST;
  *block = n->block;
  *index = n->index;
  return ZK_OK;
}

ZKRESULT StartClustList::FindNextCluster(std::uint32_t cluster, std::uint32_t* block, std::uint32_t* index) {
  if (!block || !index) return ERR_INVALID_PARAMETER;
  if (!cursor_) return ERR_START_CLUSTER_NOT_IN_LIST;
  // Duplicates stand next to each other, so a single step from the cursor finds the next one or
  // shows that there is none.
  cursor_ = cursor_->next;
  if (!cursor_ || cursor_->cluster != cluster) return ERR_START_CLUSTER_NOT_IN_LIST;
  *block = cursor_->block;
  *index = cursor_->index;
  return ZK_OK;
}

ZKRESULT StartClustList::Walk(bool files, bool first, std::uint32_t* block, std::uint32_t* index) {
  if (!block || !index) return ERR_INVALID_PARAMETER;
  // The walks and the find methods share cursor_, so a find between two steps moves the walk.
  START_CLUST_NODE* n = first ? head_ : cursor_ ? cursor_->next : nullptr;
  while (n && !(files ? n->isFile : n->isDirectory)) n = n->next;
  cursor_ = n;
  if (!n) return ERR_NO_SUCH_NODE;
  *block = n->block;
  *index = n->index;
  return ZK_OK;
}

ZKRESULT StartClustList::FirstFile(std::uint32_t* b, std::uint32_t* i) { return Walk(true, true, b, i); }
ZKRESULT StartClustList::NextFile(std::uint32_t* b, std::uint32_t* i) { return Walk(true, false, b, i); }
ZKRESULT StartClustList::FirstDir(std::uint32_t* b, std::uint32_t* i) { return Walk(false, true, b, i); }
ZKRESULT StartClustList::NextDir(std::uint32_t* b, std::uint32_t* i) { return Walk(false, false, b, i); }

std::uint32_t StartClustList::MaxDuplicates() {
  // 0 means not counted since the last change; a list with nodes gives at least 1.
  if (maxDuplicates_ != 0 || !head_) return maxDuplicates_;
  std::uint32_t best = 0, run = 0;
  for (const START_CLUST_NODE* n = head_; n; n = n->next) {
    // Clusters 5, 7, 7, 7, 9 give runs of 1, 1, 2, 3, 1 and the answer 3.
    run = n->previous && n->previous->cluster == n->cluster ? run + 1 : 1;
    best = std::max(best, run);
  }
  maxDuplicates_ = best;
  return best;
}
