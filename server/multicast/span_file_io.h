// The span files of the stream, read by path through file access by path.
#pragma once

#include <cstdint>

struct SPAN_FILE;

// The file's size; false when it cannot be had.
bool SpanFileGetSize(const char* path, std::uint64_t* size);
// Opens an existing file for reading; null when that fails.
SPAN_FILE* SpanFileOpenReadOnly(const char* path);
// Reads up to `size` bytes at `offset`; `got` is what arrived. False on a read error.
bool SpanFileReadAt(SPAN_FILE* file, std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* got);
void SpanFileRelease(SPAN_FILE* file);
