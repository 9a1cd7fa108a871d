// The engine's doubly linked list with a cursor and an optional maximum size.
//
// Elements derive from ZKLISTITEM and come from the engine allocator; the list owns them and deletes
// them through their virtual destructor. A list is itself an element, so lists nest.
#pragma once

#include <cstdint>

#include "foundation/memory.h"
#include "foundation/result_codes.h"

inline constexpr std::uint32_t ZKLIST_UNLIMITED = 0xFFFFFFFFu;

class ZKLIST;

class ZKLISTITEM : public ENGINE_OBJECT {
 public:
  ZKLISTITEM() = default;
  ZKLISTITEM(const ZKLISTITEM&) = delete;
  ZKLISTITEM& operator=(const ZKLISTITEM&) = delete;
  virtual ~ZKLISTITEM() = 0;

  ZKLISTITEM* GetNext() const { return next_; }
  ZKLISTITEM* GetPrev() const { return prev_; }

 private:
  friend class ZKLIST;
  ZKLISTITEM* next_ = nullptr;
  ZKLISTITEM* prev_ = nullptr;
};

class ZKLISTULONG : public ZKLISTITEM {
 public:
  explicit ZKLISTULONG(std::uint32_t value) : value_(value) {}
  std::uint32_t GetValue() const { return value_; }

 private:
  std::uint32_t value_;
};

// A wide text (an owned copy) with a 32-bit value.
class ZKLISTSTRZULONG : public ZKLISTITEM {
 public:
  ZKLISTSTRZULONG() = default;
  ~ZKLISTSTRZULONG() override;
  // Stores the value and a copy of the text (null stores no text); ERR_OUT_OF_MEMORY when the copy
  // cannot be made, leaving the element as it was.
  ZKRESULT Set(const char16_t* text, std::uint32_t value);
  std::uint32_t GetValue() const { return value_; }
  // The stored text, or null when none was set.
  const char16_t* GetString() const { return text_; }

 private:
  char16_t* text_ = nullptr;
  std::uint32_t value_ = 0;
};

class ZKLIST : public ZKLISTITEM {
 public:
  explicit ZKLIST(std::uint32_t maxSize = ZKLIST_UNLIMITED) : maxSize_(maxSize) {}
  ~ZKLIST() override;

  // Links the element after the cursor (before it when `before` is set); it becomes the cursor and
  // the list owns it. A null element does nothing; a full list answers ERR_LIST_FULL and the caller
  // keeps the element.
  ZKRESULT Insert(ZKLISTITEM* item, bool before);
  ZKRESULT Add(ZKLISTITEM* item) { return Insert(item, false); }
  // Moves the cursor to the index and hands out the element there (null on failure).
  ZKRESULT Retrieve(ZKLISTITEM** out, std::uint32_t index);
  ZKLISTITEM* GetItem(std::uint32_t index);
  // Unlinks the cursor element and hands it to the caller, who then owns it.
  ZKRESULT RemoveCurrent(ZKLISTITEM** out);
  ZKRESULT DeleteCurrent();
  ZKRESULT Clear();
  std::uint32_t GetCount() const { return count_; }
  bool IsFull() const { return count_ >= maxSize_; }
  std::uint32_t GetMaxSize() const { return maxSize_; }
  ZKRESULT SetMaxSize(std::uint32_t size);
  std::uint32_t GetCursorIndex() const { return cursorIndex_; }

 private:
  std::uint32_t maxSize_;
  std::uint32_t count_ = 0;
  ZKLISTITEM* first_ = nullptr;
  ZKLISTITEM* cursor_ = nullptr;
  std::uint32_t cursorIndex_ = 0;
};
