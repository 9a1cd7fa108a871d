// The server's table of user-interface texts, ids 1 to 112, generated from data/ui_texts.txt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct UI_TEXT_ENTRY {
  std::uint32_t id;
  const char* text;      // code page 932
  const char16_t* wide;  // the same text in UTF-16
};

// The generated table, sorted by id.
std::span<const UI_TEXT_ENTRY> GetUiTextEntries();
const UI_TEXT_ENTRY* FindUiText(std::uint32_t id);

// A null buffer or size 0 does nothing; a text shorter than size is copied; otherwise the buffer
// gets "ERROR: The string exceeds the buffer size." cut to size - 1 characters.
void CopyStringBounded(char* buffer, const char* text, std::size_t size);
// The text of the id, or "ERROR: String not found", through CopyStringBounded.
void LoadUiText(std::uint32_t id, char* buffer, std::size_t size);
// The text of the id as the windows take it (through a 1000-byte buffer, as LoadUiText gives it).
std::u16string GetUiText(std::uint32_t id);
