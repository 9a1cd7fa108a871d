// Lists an engine resource file: its texts by id (as UTF-8) and its blobs (name and size).
//
//   zkres [--ui] [FILE]
//
// Without FILE the file stored in this program is listed. Texts are printed one a line, with
// newline, carriage return, tab, backslash and double quote written as \n, \r, \t, \\ and \".
// --ui lists the user-interface text table instead. A damaged file is refused with its fault.
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/resource_file.h"
#include "foundation/ui_text.h"

namespace {

std::string ToUtf8(const char* cp932) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return cp932;
  std::string in(cp932);
  std::string out(in.size() * 3 + 4, '\0');
  char* ip = in.data();
  std::size_t il = in.size();
  char* op = out.data();
  std::size_t ol = out.size();
  while (il > 0) {
    if (iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1)) break;
    // A byte that does not convert is shown as "?" so that the listing goes on.
    *op++ = '?';
    --ol;
    ++ip;
    --il;
  }
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool ui = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ui") == 0) ui = true;
    else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: zkres [--ui] [FILE]\n");
      return 2;
    } else path = argv[i];
  }
  if (ui) {
    for (const UI_TEXT_ENTRY& e : GetUiTextEntries()) std::cout << e.id << '\t' << Escape(ToUtf8(e.text)) << '\n';
    return 0;
  }

  std::vector<char> file;
  const void* data = nullptr;
  std::size_t size = 0;
  if (path != nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "zkres: %s: cannot be read\n", path);
      return 1;
    }
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    data = file.data();
    size = file.size();
  } else {
    GetResourceFileImage(&data, &size);
  }
  ResourceFile resources;
  if (!resources.LoadResourceStrings(data, size, false)) {
    std::fprintf(stderr, "zkres: %s: refused: %s\n", path ? path : "stored file", DescribeResourceFault(resources.LastFault()));
    return 1;
  }
  for (std::size_t i = 0; i < resources.StringCount(); ++i) {
    const auto& s = resources.StringAt(i);
    std::cout << s.id << '\t' << Escape(ToUtf8(s.text)) << '\n';
  }
  for (std::size_t i = 0; i < resources.BlobCount(); ++i) {
    const auto& b = resources.BlobAt(i);
    std::cout << "blob\t" << b.name << '\t' << b.size << '\n';
  }
  return 0;
}
