// LinkList<T>: the circular doubly linked list of the window side. Each Link<T> node points to one
// record and carries a small id, unique within its list (0 for the first node, then the lowest free
// id from 1 to 1000), so that a copy of a node identifies the node it was copied from.
#pragma once

#include <cstdint>
#include <new>

template <class T>
class Link {
 public:
  Link(T* data, std::uint32_t id, bool keepData) : data_(data), id_(id), keepData_(keepData) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // A node that owns its record (keep-data clear) deletes it.
  virtual ~Link() {
    if (!keepData_) {
      delete data_;
      data_ = nullptr;
    }
  }
  // A copy of the node's fields, links included, that refers to the same record without owning it:
  // destroying the copy leaves the record to the node it was copied from. Null when out of memory.
  virtual Link* Clone() const {
    Link* copy = new (std::nothrow) Link(data_, id_, true);
    if (copy) {
      copy->prev_ = prev_;
      copy->next_ = next_;
    }
    return copy;
  }
  virtual T* GetData() const { return data_; }
  virtual std::uint32_t GetId() const { return id_; }
  virtual void SetId(std::uint32_t id) { id_ = id; }
  virtual Link* GetPrev() const { return prev_; }
  virtual void SetPrev(Link* prev) { prev_ = prev; }
  virtual Link* GetNext() const { return next_; }
  virtual void SetNext(Link* next) { next_ = next; }
  bool KeepsData() const { return keepData_; }

 private:
  T* data_;
  std::uint32_t id_;
  Link* prev_ = nullptr;
  Link* next_ = nullptr;
  bool keepData_;
};

inline constexpr std::uint32_t LINKLIST_MAX_ID = 1000;
inline constexpr std::uint32_t LINKLIST_NO_ID = 0xFFFFFFFFu;

template <class T>
class LinkList {
 public:
  explicit LinkList(bool keepData = false) : keepData_(keepData) {}
  LinkList(const LinkList&) = delete;
  LinkList& operator=(const LinkList&) = delete;
  virtual ~LinkList() { RemoveAll(); }

  // A new list with nodes of its own. Records the list owns are copied, so both lists free only
  // their own; records it does not own are shared. The copy's current node is the one with the
  // same id. Null when memory runs out.
  virtual LinkList* Clone() const {
    LinkList* copy = new (std::nothrow) LinkList(keepData_);
    if (!copy) return nullptr;
    for (Link<T>* node = head_; node; node = Next(node)) {
      T* data = node->GetData();
      if (!keepData_ && data) {
        data = new (std::nothrow) T(*data);
        if (!data) {
          delete copy;
          return nullptr;
        }
      }
      Link<T>* added = new (std::nothrow) Link<T>(data, node->GetId(), keepData_);
      if (!added) {
        if (!keepData_) delete data;
        delete copy;
        return nullptr;
      }
      copy->Append(added);
    }
    if (current_) copy->SetCurrent(current_);
    return copy;
  }

  // Appends a node for the record (the list owns it unless keep-data is set). Null when data is
  // null, when no id is free, or when the node cannot be made; the list is then unchanged.
  virtual Link<T>* Add(T* data) {
    if (!data) return nullptr;
    std::uint32_t id = NextFreeId();
    if (id == LINKLIST_NO_ID) return nullptr;
    Link<T>* node = new (std::nothrow) Link<T>(data, id, keepData_);
    if (!node) return nullptr;
    Append(node);
    return node;
  }

  virtual std::uint32_t NextFreeId() const {
    if (!head_) return 0;
    bool used[LINKLIST_MAX_ID + 1] = {};
    Link<T>* node = head_;
    do {
      if (node->GetId() <= LINKLIST_MAX_ID) used[node->GetId()] = true;
      node = node->GetNext();
    } while (node != head_);
    for (std::uint32_t id = 1; id <= LINKLIST_MAX_ID; ++id)
      if (!used[id]) return id;
    return LINKLIST_NO_ID;
  }

  // Unlinks and destroys the list's node with the same id as the given node (which may be a copy).
  virtual void Remove(Link<T>* which) {
    Link<T>* node = FindById(which);
    if (!node) return;
    if (count_ == 1) {
      head_ = current_ = nullptr;
    } else {
      Link<T>* prev = node->GetPrev();
      Link<T>* next = node->GetNext();
      prev->SetNext(next);
      next->SetPrev(prev);
      if (head_ == node) head_ = next;
      if (current_ == node) current_ = next;
    }
    --count_;
    delete node;
  }

  virtual void RemoveAll() {
    while (head_) Remove(head_->GetPrev());
  }

  virtual std::uint32_t GetCount() const { return count_; }

  virtual Link<T>* FindById(const Link<T>* which) const {
    if (!which || !head_) return nullptr;
    Link<T>* node = head_;
    do {
      if (node->GetId() == which->GetId()) return node;
      node = node->GetNext();
    } while (node != head_);
    return nullptr;
  }

  virtual Link<T>* FindByData(const T* data) const {
    for (Link<T>* node = head_; node; node = Next(node))
      if (node->GetData() == data) return node;
    return nullptr;
  }

  // The next node, null after the last.
  virtual Link<T>* Next(const Link<T>* node) const {
    if (!node) return nullptr;
    Link<T>* next = node->GetNext();
    return next == head_ ? nullptr : next;
  }
  // The previous node, null for the head.
  virtual Link<T>* Prev(const Link<T>* node) const {
    if (!node || node == head_ || (head_ && node->GetId() == head_->GetId())) return nullptr;
    return node->GetPrev();
  }
  virtual Link<T>* GetHead() const { return head_; }
  virtual Link<T>* GetCurrent() const { return current_; }
  virtual void SetCurrent(const Link<T>* which) {
    if (Link<T>* node = FindById(which)) current_ = node;
  }

 private:
  void Append(Link<T>* node) {
    if (!head_) {
      node->SetPrev(node);
      node->SetNext(node);
      head_ = node;
    } else {
      Link<T>* last = head_->GetPrev();
      node->SetPrev(last);
      node->SetNext(head_);
      last->SetNext(node);
      head_->SetPrev(node);
    }
    ++count_;
  }

  std::uint32_t count_ = 0;
  Link<T>* head_ = nullptr;
  Link<T>* current_ = nullptr;
  bool keepData_;
};
