// ZKString: the engine's string. UTF-16 text (char16_t) shared copy-on-write between strings,
// with a narrow copy made on demand in one code-page slot and kept until the next write.
//
// States: null (no text), empty (only the terminating NUL), text. c_wstr() is null only for the
// null string.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/ansi_string.h"
#include "foundation/format.h"
#include "foundation/memory.h"
#include "foundation/smart_ptr.h"

class ZKString {
 public:
  // The shared text.
  struct UniData : ENGINE_OBJECT {
    char16_t* text = nullptr;  // engine memory
    std::uint32_t length = 0;
    std::uint32_t capacity = 0;  // characters, with the terminating NUL
    ~UniData();
  };

  // A character of a string by index, for reading and writing.
  class CharRef {
   public:
    CharRef(ZKString& s, int index) : s_(s), index_(index) {}
    operator char16_t() const;  // NOLINT(google-explicit-constructor)
    CharRef& operator=(char16_t c);
    CharRef& operator=(const CharRef& other) { return *this = static_cast<char16_t>(other); }

   private:
    ZKString& s_;
    int index_;
  };

  ZKString() = default;
  ZKString(const AnsiString& text);  // NOLINT(google-explicit-constructor)
  ZKString(const ZKString& other);
  // At most n characters (stopping at a NUL) when n > 0, else the whole text; null gives null.
  ZKString(const char16_t* text, int n = 0);  // NOLINT(google-explicit-constructor)
  // Narrow text in a slot (0 keeps slot 2); the first n bytes when n > 0, else the whole text.
  ZKString(const char* text, int n = 0, short slot = 0);  // NOLINT(google-explicit-constructor)
  virtual ~ZKString();

  // Reading.
  const char16_t* c_wstr() const;
  const char* GetNarrow(short slot = 0) const;
  const char* c_str() const { return GetNarrow(0); }
  AnsiString ToAnsiString() const;
  CharRef operator[](int index) { return CharRef(*this, index); }
  char16_t operator[](int index) const;
  std::uint32_t Length() const;
  bool IsNull() const;
  short Slot() const { return slot_; }
  int ToInt() const;
  ZKString Mid(int start, int count) const;
  ZKString Right(int n) const;
  ZKString ToLower() const;
  int Find(const char16_t* needle, int start = 0, bool exact = true, int end = 0) const;
  int Find(const ZKString& needle, int start = 0, bool exact = true, int end = 0) const {
    return Find(needle.c_wstr(), start, exact, end);
  }
  bool operator==(const ZKString& other) const;
  bool operator!=(const ZKString& other) const { return !(*this == other); }
  bool operator==(const AnsiString& other) const;
  bool operator!=(const AnsiString& other) const { return !(*this == other); }

  // Writing.
  ZKString& operator=(const ZKString& other);
  ZKString& operator=(const char* text);
  ZKString& operator=(const AnsiString& text);
  ZKString& operator+=(const char* text);
  ZKString& operator+=(const char16_t* text);
  ZKString& operator+=(const ZKString& other);
  void TrimLeft();
  void TrimRight();
  void MakeLower();
  int Replace(int index, int count, const ZKString& replacement);
  ZKString& ReplaceAll(const ZKString& search, const ZKString& replacement, bool exact = true, int* count = nullptr);

  // printf-style formatting through the engine's checked formatter; the result is sized to the
  // text. Format sets narrow text in slot 2; a wide text argument is converted into that slot.
  template <class... A>
  void Format(const char* format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      FormatArgs(format, {});
    } else {
      const zk::FormatArg list[] = {zk::FormatArg(args)...};
      FormatArgs(format, list);
    }
  }
  // FormatWide sets wide text; a narrow text argument is read in slot 2.
  template <class... A>
  void FormatWide(const char16_t* format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      FormatWideArgs(format, {});
    } else {
      const zk::FormatArg list[] = {zk::FormatArg(args)...};
      FormatWideArgs(format, list);
    }
  }
  void FormatArgs(const char* format, std::span<const zk::FormatArg> args);
  void FormatWideArgs(const char16_t* format, std::span<const zk::FormatArg> args);

  const char* GetBuffer();
  char16_t* GetWideBuffer();

 private:
  UniData* Data() const { return text_.Get(); }
  bool IsLocked() const;
  void DropCache() const;
  bool MakePrivate();
  void SetNarrow(const char* text, short slot);
  void SetWide(const char16_t* text, std::uint32_t length);
  void Append(const char16_t* text, std::uint32_t length);
  bool WriteChar(int index, char16_t c);

  SmartUDTPtr<UniData> text_;
  mutable char* narrow_ = nullptr;
  short slot_ = 2;
  mutable short narrowSlot_ = 0;
};

ZKString operator+(const ZKString& s, const char* text);
