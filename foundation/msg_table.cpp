/*
 * Looks up message texts in the resource file and fills their markers. FormatMessage passes the
 * text it looked up to FormatString, which writes into one of three buffers in turn and advances
 * next_, so results share the object's storage and are not freed by the caller. Mismatched markers
 * are logged and do not stop the filling.
 */
#include "foundation/msg_table.h"

#include <cstring>
#include <string>

#include "foundation/debug_log.h"
#include "foundation/format.h"
#include "foundation/resource_file.h"

MSG_TABLE* theMsgTable = nullptr;

const char* MSG_TABLE::GetString(std::uint32_t id) const {
  const char* text = theResourceFile.FindString(id);
  return text != nullptr ? text : "String Not Found";
}

const char* MSG_TABLE::FormatMessage(std::uint32_t id, const char* s1, const char* s2, const char* s3,
                                     const char* s4) {
  return FormatString(GetString(id), s1, s2, s3, s4);
}

const char* MSG_TABLE::FormatString(const char* text, const char* s1, const char* s2, const char* s3,
                                    const char* s4) {
  if (text == nullptr) return nullptr;
  const char* args[4] = {s1, s2, s3, s4};
  // An argument replaces a two-character marker: "Copy %1 to %2" has 13 characters, and two
  // five-character names give 13 + 3 + 3 = 19. The sum is signed because an empty argument
  // subtracts 2.
  std::int64_t estimate = static_cast<std::int64_t>(std::strlen(text));
  int given = 0;
  for (const char* a : args) {
    if (a == nullptr) continue;
    estimate += static_cast<std::int64_t>(std::strlen(a)) - 2;
    ++given;
  }
  if (estimate + 1 > static_cast<std::int64_t>(kBufferSize)) {
    DbgPrint("FormatString: String too long\n");
    return text;
  }

  // An argument may itself be the result of one of the last two calls, as those lie in the other
  // two buffers.
  char* out = buffers_[next_];
  next_ = (next_ + 1) % 3;
  std::size_t n = 0;
  bool cut = false;
  // Appends as much as fits, leaving room for the NUL.
  auto put = [&](const char* s, std::size_t len) {
    std::size_t room = kBufferSize - 1 - n;
    if (len > room) {
      len = room;
      cut = true;
    }
    std::memcpy(out + n, s, len);
    n += len;
  };

  int markers = 0;
  for (const char* p = text; *p != '\0' && !cut; ++p) {
    if (*p != '%') {
      put(p, 1);
      continue;
    }
    char c = p[1];
    if (c == '%') {
      put("%", 1);
      ++p;
      continue;
    }
    ++markers;
    // Just one digit counts, so "%12" is argument 1 followed by a 2.
    if (c >= '1' && c <= '4') {
      const char* a = args[c - '1'];
      if (a != nullptr) {
        put(a, std::strlen(a));
      } else {
        put(p, 2);
        DbgPrint("FormatString: Substitution string %%%c missing\n", c);
      }
      ++p;
      continue;
    }
    put("%?", 2);
    DbgPrint("FormatString: Substitution string %%? missing\n");
    if (c == '\0') break;  // a "%" at the very end: never step over the terminator
    ++p;
  }
  out[n] = '\0';
  if (cut) DbgPrint("FormatString: String too long\n");
  // Occurrences are counted, so "%1 %1" with one argument is filled and still logged.
  if (markers > 4) DbgPrint("FormatString: Too many substitute markers in string\n");
  else if (markers != given) DbgPrint("FormatString: Number of substitute markers do not match input strings\n");
  return out;
}

char* FormatUlong(char* buffer, std::uint32_t value) {
  std::string s = zk::Format("%lu", value);
  // The largest value, 4294967295, takes 10 digits plus the NUL copied along.
  std::memcpy(buffer, s.c_str(), s.size() + 1);
  return buffer;
}
