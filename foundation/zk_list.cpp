/*
 * Implements an owning doubly linked list whose operations work at a cursor. Retrieve moves the
 * cursor, Insert makes the new element the cursor, and removal takes the cursor element out. The
 * cursor is null exactly when the list is empty, and cursorIndex_ is its distance from first_, so
 * each operation has to update both together. Deleting the list deletes its elements through
 * Clear, nested lists included.
 */
#include "foundation/zk_list.h"

#include "foundation/debug_log.h"

// The destructor is pure virtual but still needs a body, because each derived destructor calls it.
ZKLISTITEM::~ZKLISTITEM() = default;

ZKLISTSTRZULONG::~ZKLISTSTRZULONG() {
  if (text_) zkFreeMemory(text_);
}

ZKRESULT ZKLISTSTRZULONG::Set(const char16_t* text, std::uint32_t value) {
  char16_t* copy = nullptr;
  if (text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    // The copy is finished before the old text is freed. A failed allocation therefore leaves the
    // element unchanged, and the text passed in may be the element's own.
    void* block = nullptr;
    if (zkGetMemory((n + 1) * sizeof(char16_t), &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
    copy = static_cast<char16_t*>(block);
    for (std::size_t i = 0; i <= n; ++i) copy[i] = text[i];
  }
  if (text_) zkFreeMemory(text_);
  text_ = copy;
  value_ = value;
  return ZK_OK;
}

ZKLIST::~ZKLIST() { Clear(); }

ZKRESULT ZKLIST::Insert(ZKLISTITEM* item, bool before) {
  if (!item) return ZK_OK;
  if (IsFull()) return ERR_LIST_FULL;
  if (!cursor_) {
    item->next_ = item->prev_ = nullptr;
    first_ = cursor_ = item;
    cursorIndex_ = 0;
  } else if (before) {
    // The new element takes over the cursor's position and pushes the old one back, so
    // cursorIndex_ stays as it is.
    item->prev_ = cursor_->prev_;
    item->next_ = cursor_;
    if (cursor_->prev_) cursor_->prev_->next_ = item;
    cursor_->prev_ = item;
    if (first_ == cursor_) first_ = item;
    cursor_ = item;
  } else {
    item->next_ = cursor_->next_;
    item->prev_ = cursor_;
    if (cursor_->next_) cursor_->next_->prev_ = item;
    cursor_->next_ = item;
    cursor_ = item;
    ++cursorIndex_;
  }
  ++count_;
  return ZK_OK;
}

ZKRESULT ZKLIST::Retrieve(ZKLISTITEM** out, std::uint32_t index) {
  if (out) *out = nullptr;
  if (count_ == 0) return ERR_LIST_EMPTY;
  if (index >= count_) return ERR_LIST_INDEX;
  // The walk starts at the cursor, not at the head, so reading indexes in sequence costs one step
  // each. From index 3 to index 5 it follows next_ twice.
  ZKLISTITEM* at = cursor_;
  std::uint32_t at_index = cursorIndex_;
  while (at && at_index != index) {
    if (index > at_index) {
      at = at->next_;
      ++at_index;
    } else {
      at = at->prev_;
      --at_index;
    }
  }
  if (!at) {
    DbgPrint("ZKLIST::Retrieve()\r\n  list smaller than indicated size\r\n");
    return ERR_LIST_BROKEN;
  }
  // The cursor moves only on success; a failed call leaves it where it was.
  cursor_ = at;
  cursorIndex_ = index;
  if (out) *out = at;
  return ZK_OK;
}

ZKLISTITEM* ZKLIST::GetItem(std::uint32_t index) {
  ZKLISTITEM* item = nullptr;
  return Retrieve(&item, index) == ZK_OK ? item : nullptr;
}

ZKRESULT ZKLIST::RemoveCurrent(ZKLISTITEM** out) {
  if (out) *out = nullptr;
  if (count_ == 0 || !cursor_) return ERR_LIST_EMPTY;
  ZKLISTITEM* item = cursor_;
  if (count_ == 1) {
    first_ = cursor_ = nullptr;
    cursorIndex_ = 0;
  } else {
    if (item->prev_) item->prev_->next_ = item->next_;
    if (item->next_) item->next_->prev_ = item->prev_;
    if (first_ == item) first_ = item->next_;
    // The successor slides into the freed index, so cursorIndex_ is kept. In A B C, removing B
    // leaves the cursor on C at index 1; removing C from the tail sends it back to A at index 0.
    if (item->next_) {
      cursor_ = item->next_;
    } else {
      cursor_ = first_;
      cursorIndex_ = 0;
    }
  }
  item->next_ = item->prev_ = nullptr;
  --count_;
  if (out) *out = item;
  return ZK_OK;
}

ZKRESULT ZKLIST::DeleteCurrent() {
  ZKLISTITEM* item = nullptr;
  ZKRESULT r = RemoveCurrent(&item);
  if (r == ZK_OK) delete item;
  return r;
}

ZKRESULT ZKLIST::Clear() {
  // Deletion runs from the cursor to the tail and then wraps to the head, so the starting position
  // of the cursor does not matter. The empty answer is the normal way out.
  for (;;) {
    ZKRESULT r = DeleteCurrent();
    if (r == ERR_LIST_EMPTY) return ZK_OK;
    if (r != ZK_OK) return r;
  }
}

ZKRESULT ZKLIST::SetMaxSize(std::uint32_t size) {
  // The limit never drops below the present count: asking for 3 on a list of 5 sets 5, and the
  // list is then full.
  if (size < count_) {
    DbgPrint("ZKLIST::SetMaxSize()\r\n  requested max size < current size\r\n");
    size = count_;
  }
  maxSize_ = size;
  return ZK_OK;
}
