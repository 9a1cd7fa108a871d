// zkerrtext: builds the engine's error-text table from its UTF-8 source.
//
//   zkerrtext <error_texts.txt> <out.cpp>
//
// Reads one line per code (code, signature, origin, text; see the source's header), checks every
// line and writes a C++ source with the lookup arrays: the index of 4001 slot numbers (codes 0 to
// 4000) and the texts in code page 932, slot 0 and the last slot empty, the slots rising with the
// codes; beside them the UTF-8 texts and the signatures. Any fault stops the build: a malformed
// line, a code outside the areas that carry texts, a code given twice, a character that code page
// 932 cannot hold, a text too long for its readers' buffer, or a text whose conversions differ
// from its declared signature.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iconv.h>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/format.h"

namespace {

constexpr std::uint32_t kCodeLimit = 4001;
// Readers copy a text into a buffer of this many bytes, terminator included.
constexpr std::size_t kTextBufferSize = 1000;

// The areas of codes that carry a text; every code in them has one, none outside.
struct Range {
  std::uint32_t first, last;
};
constexpr Range kTextRanges[] = {
    {1, 4},       {6, 10},      {13, 13},     {19, 24},     {26, 33},     {35, 59},     {70, 79},
    {82, 93},     {95, 99},     {100, 140},   {148, 148},   {158, 159},   {180, 184},
    {186, 194},   {200, 229},   {299, 299},   {300, 314},   {317, 318},   {320, 321},   {330, 330},
    {335, 335},   {352, 357},   {500, 514},   {600, 603},   {606, 607},   {610, 623},   {625, 627},
    {630, 633},   {636, 644},   {718, 720},   {745, 745},   {747, 748},   {800, 800},   {900, 902},
    {948, 980},   {982, 987},   {990, 998},   {1000, 1049}, {1100, 1118}, {1120, 1127}, {1200, 1213},
    {1216, 1233}, {1400, 1421}, {1423, 1488}, {1500, 1552}, {1554, 1555}, {1600, 1657}, {1680, 1694},
    {1701, 1701}, {1800, 1805}, {1807, 1813}, {1816, 1824}, {1826, 1839}, {1849, 1868}, {1871, 1879},
    {2001, 2009}, {2011, 2027}, {2100, 2104}, {2200, 2212}, {4000, 4000},
};

bool InTextRange(std::uint32_t code) {
  for (const Range& r : kTextRanges)
    if (code >= r.first && code <= r.last) return true;
  return false;
}

struct Entry {
  std::uint32_t code = 0;
  std::string signature;  // "" for none
  std::string utf8;
  std::string cp932;
  int line = 0;
};

class Failure {
 public:
  explicit Failure(std::string path) : path_(std::move(path)) {}
  std::ostream& At(int line) {
    ++count_;
    return std::cerr << path_ << ":" << line << ": ";
  }
  int count() const { return count_; }

 private:
  std::string path_;
  int count_ = 0;
};

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool ParseCode(const std::string& s, std::uint32_t& code) {
  if (s.empty() || s.size() > 5) return false;
  code = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    code = code * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return true;
}

bool Unescape(const std::string& in, std::string& out, std::string& why) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == in.size()) {
      why = "text ends in a lone backslash";
      return false;
    }
    switch (in[i]) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      default:
        why = std::string("unknown escape \\") + in[i];
        return false;
    }
  }
  return true;
}

// The argument kinds that the text's conversions take, in order, as the 32-bit system passes them:
// d and i take "i32"; u, x, X, o and c "u32"; s "text". A conversion of another width or kind
// (64-bit, floating point, pointers, wide texts, "*" widths) cannot be passed by the engine's callers.
bool ConversionKinds(const std::string& text, std::vector<std::string>& kinds, std::string& why) {
  kinds.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (++i == text.size()) {
      why = "text ends inside a conversion";
      return false;
    }
    if (text[i] == '%') continue;
    while (i < text.size() && std::strchr("-+ #0", text[i])) ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    }
    if (i < text.size() && text[i] == 'l') {
      ++i;
    } else if (text.compare(i, 3, "I32") == 0) {
      i += 3;
    }
    if (i == text.size()) {
      why = "text ends inside a conversion";
      return false;
    }
    switch (text[i]) {
      case 'd':
      case 'i': kinds.push_back("i32"); break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'c': kinds.push_back("u32"); break;
      case 's': kinds.push_back("text"); break;
      default:
        why = std::string("conversion '%") + text[i] + "' cannot take a 32-bit number or a text";
        return false;
    }
  }
  return true;
}

std::string JoinKinds(const std::vector<std::string>& kinds) {
  std::string s;
  for (const std::string& k : kinds) s += (s.empty() ? "" : ",") + k;
  return s;
}

// Callers hand a text at most two arguments: one number or text, or two numbers.
bool CallableSignature(const std::vector<std::string>& kinds) {
  if (kinds.size() <= 1) return true;
  return kinds.size() == 2 && kinds[0] != "text" && kinds[1] != "text";
}

// Formats the text with dummy arguments of its declared kinds through the engine's formatter.
bool FormatsCleanly(const std::string& text, const std::vector<std::string>& kinds) {
  std::vector<zk::FormatArg> args;
  for (const std::string& k : kinds) {
    if (k == "text") {
      args.emplace_back("x");
    } else if (k == "i32") {
      args.emplace_back(std::int32_t{-1});
    } else {
      args.emplace_back(std::uint32_t{1});
    }
  }
  bool ok = false;
  zk::FormatV(text, args, &ok);
  return ok;
}

bool ToCp932(iconv_t cd, const std::string& utf8, std::string& out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out.assign(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* dst = out.data();
  std::size_t outLeft = out.size();
  if (iconv(cd, &in, &inLeft, &dst, &outLeft) == static_cast<std::size_t>(-1)) return false;
  if (iconv(cd, nullptr, nullptr, &dst, &outLeft) == static_cast<std::size_t>(-1)) return false;
  out.resize(out.size() - outLeft);
  return out.find('\0') == std::string::npos;
}

// A C++ string literal of the bytes; octal escapes end after three digits, so no following
// character can join them.
std::string Literal(const std::string& bytes) {
  std::string s = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      s += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      s += buf;
    }
  }
  return s + "\"";
}

bool ReadEntries(const std::string& path, std::vector<Entry>& entries) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << path << ": cannot open\n";
    return false;
  }
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::cerr << "zkerrtext: iconv has no conversion from UTF-8 to CP932\n";
    return false;
  }
  Failure fail(path);
  std::map<std::uint32_t, int> seen;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = SplitTabs(line);
    if (f.size() != 4) {
      fail.At(lineNo) << "expected 4 tab-separated fields, found " << f.size() << "\n";
      continue;
    }
    Entry e;
    e.line = lineNo;
    if (!ParseCode(f[0], e.code) || e.code >= kCodeLimit) {
      fail.At(lineNo) << "bad code '" << f[0] << "'\n";
      continue;
    }
    if (!InTextRange(e.code)) fail.At(lineNo) << "code " << e.code << " lies outside the areas that carry texts\n";
    if (auto [it, fresh] = seen.emplace(e.code, lineNo); !fresh)
      fail.At(lineNo) << "code " << e.code << " given twice (first on line " << it->second << ")\n";
    if (f[2] != "fixed" && f[2] != "mended" && f[2] != "ours")
      fail.At(lineNo) << "origin must be fixed, mended or ours, not '" << f[2] << "'\n";
    std::string why;
    if (!Unescape(f[3], e.utf8, why)) {
      fail.At(lineNo) << why << "\n";
      continue;
    }
    if (e.utf8.empty()) fail.At(lineNo) << "empty text\n";
    e.signature = f[1] == "-" ? "" : f[1];
    std::vector<std::string> kinds;
    if (!ConversionKinds(e.utf8, kinds, why)) {
      fail.At(lineNo) << why << "\n";
    } else if (JoinKinds(kinds) != e.signature) {
      fail.At(lineNo) << "the text's conversions take '" << (kinds.empty() ? "-" : JoinKinds(kinds))
                      << "' but the signature says '" << f[1] << "'\n";
    } else if (!CallableSignature(kinds)) {
      fail.At(lineNo) << "callers pass at most one number or text, or two numbers\n";
    } else if (!FormatsCleanly(e.utf8, kinds)) {
      fail.At(lineNo) << "the engine's formatter refuses the text with its declared arguments\n";
    }
    if (!ToCp932(cd, e.utf8, e.cp932)) {
      fail.At(lineNo) << "text does not convert to code page 932\n";
    } else if (e.cp932.size() >= kTextBufferSize) {
      fail.At(lineNo) << "text takes " << e.cp932.size() << " bytes; readers hold at most "
                      << kTextBufferSize - 1 << "\n";
    }
    entries.push_back(std::move(e));
  }
  iconv_close(cd);
  for (const Range& r : kTextRanges)
    for (std::uint32_t c = r.first; c <= r.last; ++c)
      if (!seen.count(c)) fail.At(lineNo) << "code " << c << " has no text\n";
  return fail.count() == 0;
}

std::string Generate(std::vector<Entry> entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.code < b.code; });
  std::vector<std::uint32_t> index(kCodeLimit, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) index[entries[i].code] = static_cast<std::uint32_t>(i + 1);
  const std::size_t slots = entries.size() + 2;

  std::ostringstream o;
  o << "// Generated by zkerrtext from data/error_texts.txt. Do not edit.\n"
    << "#include \"foundation/error_text_table.h\"\n\n"
    << "namespace zk::error_table {\n\n"
    << "const std::uint32_t kSlotCount = " << slots << ";\n\n"
    << "const std::uint32_t kIndex[kIndexSize] = {";
  for (std::uint32_t c = 0; c < kCodeLimit; ++c) o << (c % 16 ? " " : "\n   ") << index[c] << ",";
  o << "\n};\n\n";
  auto column = [&](const char* name, auto field) {
    o << "const char* const " << name << "[" << slots << "] = {\n    \"\",\n";
    for (const Entry& e : entries) o << "    " << Literal(field(e)) << ",  // " << e.code << "\n";
    o << "    \"\",\n};\n\n";
  };
  column("kCp932", [](const Entry& e) { return e.cp932; });
  column("kUtf8", [](const Entry& e) { return e.utf8; });
  column("kSignature", [](const Entry& e) { return e.signature; });
  o << "}  // namespace zk::error_table\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zkerrtext <error_texts.txt> <out.cpp>\n";
    return 2;
  }
  std::vector<Entry> entries;
  if (!ReadEntries(argv[1], entries)) return 1;
  const std::string out = argv[2];
  const std::string tmp = out + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << Generate(std::move(entries));
    if (!f.flush()) {
      std::cerr << tmp << ": cannot write\n";
      std::remove(tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::cerr << out << ": cannot replace: " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}
