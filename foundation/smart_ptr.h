// SmartPtr: a shared pointer over a counted record, with an ownership mode that says what the last
// release does with the object.
//   mode 0, 1  the object is never deleted (mode 1 counts its releases upwards)
//   mode 2     the object is deleted when the count reaches 0
//   mode 3     the object is an array, deleted element by element
// A record whose count is -1 is locked: another pointer cannot take a share of it.
#pragma once

#include <cassert>
#include <cstdint>

#include "foundation/debug_log.h"
#include "foundation/memory.h"

template <class T>
class SmartPtr : public ENGINE_OBJECT {
 public:
  enum : int { MODE_KEEP = 0, MODE_COUNT_UP = 1, MODE_DELETE = 2, MODE_DELETE_ARRAY = 3 };

  struct Record : ENGINE_OBJECT {
    std::int32_t count;
    T* object;
  };

  SmartPtr() = default;
  explicit SmartPtr(T* object, int mode = MODE_DELETE) { Reset(object, mode); }
  SmartPtr(const SmartPtr& other) { Assign(other); }
  SmartPtr& operator=(const SmartPtr& other) {
    Assign(other);
    return *this;
  }

  // Gives up this pointer's share; the last share destroys the object by the mode.
  virtual void Release() {
    if (!record_) return;
    if (mode_ == MODE_COUNT_UP || record_->count == -1) ++record_->count;
    else --record_->count;
    if (record_->count == 0) {
      Destroy(record_->object, mode_);
      delete record_;
    }
    record_ = nullptr;
  }
  virtual ~SmartPtr() { SmartPtr::Release(); }

  // Releases the current record; a new object gets a record of its own with count 1. A mode other
  // than -1 replaces the mode. False when the record cannot be allocated (the object is then
  // destroyed by the mode, as its owner would have done).
  bool Reset(T* object, int mode = -1) {
    Release();
    if (mode != -1) mode_ = mode;
    if (!object) return true;
    record_ = new Record;
    if (!record_) {
      Destroy(object, mode_);
      return false;
    }
    record_->count = 1;
    record_->object = object;
    return true;
  }

  // Shares the other pointer's record and takes its mode; a locked record is not shared.
  void Assign(const SmartPtr& other) {
    if (&other == this || other.record_ == record_) return;
    if (other.mode_ != MODE_COUNT_UP && other.record_ && other.record_->count == -1) return;
    Release();
    record_ = other.record_;
    if (record_) ++record_->count;
    mode_ = other.mode_;
  }

  T* Get() const { return record_ ? record_->object : nullptr; }
  T* operator->() const { return Get(); }
  T& operator*() const { return *Get(); }
  std::int32_t Count() const { return record_ ? record_->count : 0; }
  int Mode() const { return mode_; }
  bool IsLocked() const { return record_ && (record_->count == -1 || mode_ == MODE_COUNT_UP); }

 private:
  static void Destroy(T* object, int mode) {
    switch (mode) {
      case MODE_KEEP:
      case MODE_COUNT_UP:
        break;
      case MODE_DELETE:
        delete object;
        break;
      case MODE_DELETE_ARRAY:
        delete[] object;
        break;
      default:
        DbgPrint("SmartPtr: bad ownership mode %d\n", mode);
        assert(!"SmartPtr: bad ownership mode");
        break;
    }
  }


 protected:
  Record* record_ = nullptr;
  int mode_ = MODE_DELETE;
};

// The smart pointer of user-defined records: the same pointer with a destructor of its own.
template <class T>
class SmartUDTPtr : public SmartPtr<T> {
 public:
  using SmartPtr<T>::SmartPtr;
  SmartUDTPtr() = default;
  SmartUDTPtr(const SmartUDTPtr&) = default;
  SmartUDTPtr& operator=(const SmartUDTPtr&) = default;
  ~SmartUDTPtr() override = default;
};
