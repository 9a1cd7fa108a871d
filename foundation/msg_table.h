// The message table: the engine's message texts by number, and the filling of "%1" to "%4" with
// argument texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/memory.h"

class MSG_TABLE : public ENGINE_OBJECT {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // The text of a message id (code page 932), or "String Not Found".
  const char* GetString(std::uint32_t id) const;
  // FormatString of the id's text.
  const char* FormatMessage(std::uint32_t id, const char* s1 = nullptr, const char* s2 = nullptr,
                            const char* s3 = nullptr, const char* s4 = nullptr);
  // Fills the markers into the next of three rotating buffers; the result stays valid until three
  // more calls. "%%" gives "%", "%1" to "%4" their argument (a missing one leaves the marker), any
  // other "%" sequence "%?". A null text gives null; a text whose estimate does not fit a buffer is
  // returned unchanged, and a result that would still outgrow it (a marker used more than once)
  // is cut at the buffer's end.
  const char* FormatString(const char* text, const char* s1 = nullptr, const char* s2 = nullptr,
                           const char* s3 = nullptr, const char* s4 = nullptr);

 private:
  char buffers_[3][kBufferSize] = {};
  int next_ = 0;
};

// Made with the engine's globals; null until then.
extern MSG_TABLE* theMsgTable;

// Writes value as "%lu" into buffer (at least 11 bytes) and answers buffer.
char* FormatUlong(char* buffer, std::uint32_t value);
