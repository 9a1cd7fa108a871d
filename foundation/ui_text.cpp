/*
 * Looks up interface texts by id and hands them out as bounded narrow copies or as UTF-16 strings.
 * Both routes go through FindUiText and share the same two error texts, so a caller gets readable
 * text even when the id is unknown or the text is too long.
 */
#include "foundation/ui_text.h"

#include <algorithm>
#include <cstring>

namespace {
const char kNotFound[] = "ERROR: String not found";
const char kTooLong[] = "ERROR: The string exceeds the buffer size.";
constexpr std::size_t kUiBufferSize = 1000;
}  // namespace

const UI_TEXT_ENTRY* FindUiText(std::uint32_t id) {
  std::span<const UI_TEXT_ENTRY> table = GetUiTextEntries();
  // The binary search relies on the table being sorted by id; it stops at the first id not below
  // the wanted one, which may be a different id or the end.
  auto it = std::lower_bound(table.begin(), table.end(), id,
                             [](const UI_TEXT_ENTRY& e, std::uint32_t key) { return e.id < key; });
  return it != table.end() && it->id == id ? &*it : nullptr;
}

void CopyStringBounded(char* buffer, const char* text, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  if (text != nullptr && std::strlen(text) < size) {
    std::strcpy(buffer, text);
    return;
  }
  // An oversized text is replaced by the message, not cut. With size 10, nine characters fit and
  // the buffer holds "ERROR: Th".
  std::size_t n = std::min(size - 1, sizeof kTooLong - 1);
  std::memcpy(buffer, kTooLong, n);
  buffer[n] = '\0';
}

void LoadUiText(std::uint32_t id, char* buffer, std::size_t size) {
  const UI_TEXT_ENTRY* e = FindUiText(id);
  CopyStringBounded(buffer, e != nullptr ? e->text : kNotFound, size);
}

std::u16string GetUiText(std::uint32_t id) {
  const UI_TEXT_ENTRY* e = FindUiText(id);
  // The limit is measured on the narrow bytes, not on UTF-16 units: 999 bytes pass, 1000 leave no
  // room for the NUL and give the error text.
  if (e != nullptr && std::strlen(e->text) < kUiBufferSize) return e->wide;
  // The error texts are ASCII, so each byte is its own UTF-16 unit.
  char buffer[kUiBufferSize];
  CopyStringBounded(buffer, e != nullptr ? e->text : kNotFound, sizeof buffer);
  return std::u16string(buffer, buffer + std::strlen(buffer));
}
