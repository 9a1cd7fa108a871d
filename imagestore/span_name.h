// The names of an image's span files: span 0 is the image path itself; span n (n >= 1) is the
// path with its extension replaced by "." and n + 1 in at least three decimal digits, so that
// a.zki is followed by a.002, a.003, ... a.010 and on. Header-only, so that programs that reach
// the image store through its shared library can name the span files the same way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zk::imagestore {

// The position of the extension's dot in the last path component, or npos.
inline std::size_t ExtensionStart(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string::npos;
  return dot;
}

// The name of span file `span` (counted from 0) of an image.
inline std::string SpanFileName(const std::string& imagePath, std::uint32_t span) {
  if (span == 0) return imagePath;
  const std::size_t dot = ExtensionStart(imagePath);
  char ext[16];
  std::snprintf(ext, sizeof(ext), ".%03u", span + 1);
  return (dot == std::string::npos ? imagePath : imagePath.substr(0, dot)) + ext;
}

}  // namespace zk::imagestore
