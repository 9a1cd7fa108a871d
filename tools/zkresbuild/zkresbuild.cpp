// Builds the engine resource file from its sources at build time, and the C++ sources that store
// it (and the user-interface text table) inside the programs.
//
//   zkresbuild --messages messages.txt --ui ui_texts.txt
//              [--blob "GROUP NAME=file"]... [--alias "GROUP NAME=GROUP OTHER"]...
//              [--out-bin file.bin] [--out-image image.cpp] [--out-ui ui.cpp]
//
// Texts are UTF-8 in the sources and converted to code page 932 with iconv; a character that does
// not convert, a message whose %1..%4 markers differ from the number of arguments its callers pass,
// or a user-interface text whose printf conversions differ from its callers' fails the build.
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/endian.h"
#include "foundation/resource_format.h"

namespace {

// Carries the complete message of a refusal from Fail up to main, the one place that catches it.
// Checks throw rather than return a status, so the code after a check may take its input as valid.
struct Failure {
  std::string what;
};

[[noreturn]] void Fail(const std::string& where, const std::string& what) { throw Failure{where + ": " + what}; }

// Reads in binary so that blob bytes arrive unchanged. An empty file gives an empty string, not a
// failure; BuildFile is what refuses an empty blob.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path, "cannot be read");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileIfChanged(const std::string& path, const std::string& data) {
  // Unchanged outputs keep their time stamps, so that nothing downstream rebuilds for nothing.
  std::ifstream in(path, std::ios::binary);
  // A file that does not exist yet fails to open here and goes straight to the write below.
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str() == data) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) Fail(path, "cannot be written");
}

// Converts with iconv, refusing anything that does not convert exactly.
std::string Convert(const std::string& text, const char* to, const std::string& where) {
  iconv_t cd = iconv_open(to, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) Fail(where, std::string("iconv knows no ") + to);
  // Four output bytes for each input byte is more than either target needs: one ASCII byte becomes
  // two in UTF-16, and a three-byte kana becomes two in both. The conversion can therefore be done
  // in a single call.
  std::string out(text.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  std::size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  // Saved before iconv_close, which may itself change errno.
  int err = errno;
  iconv_close(cd);
  // A positive result is the number of characters iconv replaced with something that cannot be
  // converted back. Such approximations are refused as well as outright errors.
  if (r == static_cast<std::size_t>(-1) || r != 0) {
    std::size_t at = text.size() - inLeft;
    // Steps over the UTF-8 continuation bytes (0x80 to 0xBF) so that the message quotes a whole
    // character. For C3 A9 at byte 7, end goes from 8 to 9 and both bytes are shown.
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    Fail(where, std::string("character \"") + text.substr(at, end - at) + "\" at byte " + std::to_string(at) +
                    " has no form in " + to + (r == static_cast<std::size_t>(-1) ? std::string(" (") + std::strerror(err) + ")" : ""));
  }
  // outLeft is the unused room, so this cuts the buffer to the bytes really written.
  out.resize(out.size() - outLeft);
  return out;
}

// Turns the two-character escapes of a text column into the characters they stand for. It knows
// just n, r, t, the double quote and the backslash, and fails on any other so that a typing slip
// cannot reach the built file.
std::string Unescape(const std::string& s, const std::string& where) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) Fail(where, "text ends in a lone backslash");
    switch (s[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: Fail(where, std::string("unknown escape \\") + s[i]);
    }
  }
  return out;
}

// One accepted row of a text table. The origin column is checked in ReadTexts but not kept.
struct Text {
  std::uint32_t id = 0;
  std::string declared;  // argument count (messages) or printf conversions (user-interface texts)
  std::string utf8;
  std::string cp932;
  // Path and line of the row, as in "ui.txt:12", kept so that checks made long after reading can
  // still point at the source.
  std::string where;
};

// Lines "id<TAB>declared<TAB>origin<TAB>text"; '#' starts a comment line.
std::vector<Text> ReadTexts(const std::string& path) {
  std::vector<Text> texts;
  std::istringstream in(ReadFile(path));
  std::string line;
  std::map<std::uint32_t, std::string> seen;
  // The counter also advances over blank and comment lines, so the reported position matches what
  // an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    std::string where = path + ":" + std::to_string(number);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::size_t start = 0;
    // Only the first three tabs separate columns. Whatever follows the third, further tabs
    // included, is the text.
    for (int c = 0; c < 3; ++c) {
      std::size_t tab = line.find('\t', start);
      if (tab == std::string::npos) Fail(where, "expected four tab-separated columns");
      cols.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    cols.push_back(line.substr(start));
    // Nine digits at most keep the id within 32 bits: 999999999 is below 4294967295, so neither
    // stoul nor the cast below can overflow.
    if (cols[0].empty() || cols[0].find_first_not_of("0123456789") != std::string::npos || cols[0].size() > 9)
      Fail(where, "bad id \"" + cols[0] + "\"");
    if (cols[2] != "fixed" && cols[2] != "ours") Fail(where, "origin must be \"fixed\" or \"ours\"");
    Text t;
    t.id = static_cast<std::uint32_t>(std::stoul(cols[0]));
    t.declared = cols[1];
    t.utf8 = Unescape(cols[3], where);
    t.where = where;
    if (t.utf8.empty()) Fail(where, "empty text");
    // Stored texts end at a NUL, so one inside would cut the text short. Unescape never makes one;
    // it could only come raw from the file.
    if (t.utf8.find('\0') != std::string::npos) Fail(where, "text holds a NUL");
    // Keyed by the number rather than its spelling, so "7" and "007" count as the same id.
    auto [it, fresh] = seen.emplace(t.id, where);
    if (!fresh) Fail(where, "id " + cols[0] + " already given at " + it->second);
    t.cp932 = Convert(t.utf8, "CP932", where);
    texts.push_back(std::move(t));
  }
  // Ids are unique by now, so the order is fully settled by them and does not depend on how the
  // rows are arranged in the source. BuildFile's back references count positions in this order.
  std::sort(texts.begin(), texts.end(), [](const Text& a, const Text& b) { return a.id < b.id; });
  return texts;
}

// A message's markers must be exactly %1 .. %n for the n arguments its callers pass; "%%" is a
// percent sign and any other "%" sequence is refused, since the formatter would print it as "%?".
void CheckMessageMarkers(const Text& t) {
  if (t.declared.size() != 1 || t.declared[0] < '0' || t.declared[0] > '4')
    Fail(t.where, "argument count must be 0 to 4, not \"" + t.declared + "\"");
  unsigned want = static_cast<unsigned>(t.declared[0] - '0');
  unsigned seen = 0;
  for (std::size_t i = 0; i < t.utf8.size(); ++i) {
    if (t.utf8[i] != '%') continue;
    // A "%" at the very end gives NUL here, which is below '1' and so is refused. Stepping over
    // the second character makes "%%1" a percent sign and a plain 1, not a marker.
    char c = i + 1 < t.utf8.size() ? t.utf8[i + 1] : '\0';
    ++i;
    if (c == '%') continue;
    if (c < '1' || c > '4') Fail(t.where, std::string("\"%") + c + "\" is not a marker");
    // One bit per marker, so markers may repeat and come in any order.
    seen |= 1u << (c - '1');
  }
  // The lowest bits, one per argument. For two arguments this is 3: "%2 of %1" gives seen = 3 and
  // passes, while "%1 %3" gives 5 and is refused.
  unsigned expected = (1u << want) - 1;
  if (seen != expected) {
    std::string got;
    for (int k = 0; k < 4; ++k)
      if (seen & (1u << k)) got += " %" + std::to_string(k + 1);
    Fail(t.where, "its callers pass " + std::to_string(want) + " argument(s) but the text has the markers:" +
                      (got.empty() ? std::string(" none") : got));
  }
}

// The conversion letters of a printf format, in order ("%%" left out).
std::string PrintfConversions(const std::string& s, const std::string& where) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Flags, then width and precision, then length letters are skipped to reach the conversion
    // letter, so "%-5.2f" gives "f" and "%I64d" gives "d". A "*" is in none of these sets and is
    // refused as unknown, which keeps one argument to each conversion.
    std::size_t j = i + 1;
    while (j < s.size() && std::strchr("-+ #0", s[j])) ++j;
    while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
    while (j < s.size() && std::strchr("lhI64", s[j])) ++j;
    // Reached by a text such as "50%", whose last sign has nothing after it.
    if (j >= s.size()) Fail(where, "format ends inside a conversion");
    if (s[j] != '%') {
      if (!std::strchr("diouxXcsfeEgGp", s[j])) Fail(where, std::string("unknown conversion %") + s[j]);
      out += s[j];
    }
    // Moves past the letter, or past the second sign of "%%", so that sign is not taken as the
    // start of another conversion.
    i = j;
  }
  // A text without conversions is written "-", which is what its declared column must then hold.
  return out.empty() ? "-" : out;
}

// Compares letters in order, since printf takes its arguments by position. "%s: %d%%" must be
// declared "sd"; "ds" fails although the letters are the same.
void CheckUiConversions(const Text& t) {
  std::string got = PrintfConversions(t.utf8, t.where);
  if (got != t.declared) Fail(t.where, "its callers pass \"" + t.declared + "\" but the text converts \"" + got + "\"");
}

struct Blob {
  std::string name;
  std::string data;
  std::string aliasOf;  // empty for a blob with its own data
};

// Splits at the first "=", so a name cannot hold one but a path can: "A B=x=y" gives "A B" and
// "x=y". Only the name's form is checked here; an alias target is checked in BuildFile by looking
// it up.
std::pair<std::string, std::string> SplitAssignment(const std::string& arg, const char* option) {
  std::size_t eq = arg.find('=');
  if (eq == std::string::npos) Fail(option, "expected NAME=VALUE, got \"" + arg + "\"");
  std::string name = arg.substr(0, eq);
  std::size_t blank = name.find(' ');
  if (blank == std::string::npos || blank == 0 || blank + 1 == name.size() || name.find(' ', blank + 1) != std::string::npos)
    Fail(option, "blob name \"" + name + "\" must be a group, one blank and a name");
  return {name, arg.substr(eq + 1)};
}

void PutLE32(std::string& out, std::uint32_t v) {
  char b[4];
  zk::StoreLE32(b, v);
  out.append(b, 4);
}

// Lays the file out as header, text index, blob entries, text data, blob data. Messages must come
// sorted by id, as ReadTexts returns them; blobs are taken by value because they are sorted here.
std::string BuildFile(const std::vector<Text>& messages, std::vector<Blob> blobs) {
  // Sorting puts equal names side by side for the duplicate check. It must also come before the
  // entries are written, as aliases are stored as positions in this order.
  std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < blobs.size(); ++i)
    if (blobs[i].name == blobs[i - 1].name) Fail("--blob", "blob \"" + blobs[i].name + "\" given twice");

  // Identical texts are stored once: later entries refer to the first.
  std::string index, stringData;
  std::map<std::string, std::size_t> firstOf;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& text = messages[i].cp932;
    PutLE32(index, messages[i].id);
    auto [it, fresh] = firstOf.emplace(text, i);
    if (!fresh) {
      // Zero or a negative value marks a reference to an earlier entry: a repeat of entry 2 is
      // stored as -2 (FFFFFFFE), a repeat of entry 0 as 0. Zero cannot be mistaken for a length
      // because ReadTexts refuses empty texts.
      PutLE32(index, static_cast<std::uint32_t>(-static_cast<std::int32_t>(it->second)));
      continue;
    }
    // The length leaves out the closing NUL, so a text of 5 bytes takes 6 in stringData.
    PutLE32(index, static_cast<std::uint32_t>(text.size()));
    stringData += text;
    stringData += '\0';
  }

  std::string entries, blobData;
  PutLE32(entries, static_cast<std::uint32_t>(blobs.size()));
  for (const Blob& b : blobs) {
    entries += b.name;
    entries += '\0';
    if (!b.aliasOf.empty()) {
      auto target = std::find_if(blobs.begin(), blobs.end(), [&](const Blob& o) { return o.name == b.aliasOf; });
      // The target must hold data itself, so an alias of an alias, or of itself, is refused and a
      // reference is resolved in one step.
      if (target == blobs.end() || !target->aliasOf.empty())
        Fail("--alias", "\"" + b.name + "\" must name a blob with its own data, not \"" + b.aliasOf + "\"");
      std::size_t n = static_cast<std::size_t>(target - blobs.begin());
      // Same scheme as for texts: the negated position, with 0 for the first blob. This is why a
      // blob with no data has to be refused below.
      PutLE32(entries, static_cast<std::uint32_t>(-static_cast<std::int32_t>(n)));
      continue;
    }
    if (b.data.empty()) Fail("--blob", "blob \"" + b.name + "\" is empty");
    PutLE32(entries, static_cast<std::uint32_t>(b.data.size()));
    blobData += b.data;
  }

  zk::resfile::FileHeader h{};
  std::memcpy(h.magic, zk::resfile::kMagic, zk::resfile::kMagicSize);
  h.version = zk::resfile::kVersion;
  h.stringCount = static_cast<std::uint32_t>(messages.size());
  h.stringDataSize = static_cast<std::uint32_t>(stringData.size());
  std::size_t total = sizeof h + index.size() + entries.size() + stringData.size() + blobData.size();
  // Every part is counted in the total, so this one limit also covers the sizes and positions
  // narrowed to 32 bits above. No length can then have its top bit set and look like a reference.
  if (total > 0x7FFFFFFF) Fail("resource file", "too large");
  h.totalLength = static_cast<std::uint32_t>(total);
  std::string file(reinterpret_cast<const char*>(&h), sizeof h);
  file += index;
  file += entries;
  file += stringData;
  file += blobData;
  return file;
}

// A narrow literal with every byte outside printable ASCII as a three-digit octal escape, which can
// never run into the next character.
std::string NarrowLiteral(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    // The quote and backslash would break the literal, and "?" becomes \077 so that no trigraph
    // can form.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      // Room for the backslash, three octal digits and the closing NUL.
      char b[5];
      std::snprintf(b, sizeof b, "\\%03o", c);
      out += b;
    }
  }
  return out + "\"";
}

std::string WideLiteral(const std::string& utf16le) {
  std::string out = "u\"";
  for (std::size_t i = 0; i + 1 < utf16le.size(); i += 2) {
    unsigned c = zk::LoadLE16(utf16le.data() + i);
    char b[8];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else if (c < 0xA0) {
      std::snprintf(b, sizeof b, "\\%03o", c);  // controls, which a universal name cannot spell
      // The quote, backslash and question mark also come this way, being below 0xA0.
      out += b;
    } else if (c >= 0xD800 && c < 0xE000) {
      Fail("ui texts", "characters beyond the basic plane are not supported");
    } else {
      std::snprintf(b, sizeof b, "\\u%04X", c);
      out += b;
    }
  }
  return out + "\"";
}

std::string ImageSource(const std::string& file) {
  std::string out =
      "// Generated by zkresbuild from data/: the engine resource file stored in the program.\n"
      "#include <cstddef>\n\n#include \"foundation/resource_file.h\"\n\nnamespace {\nalignas(8) const unsigned char kImage[] = {";
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (i % 20 == 0) out += "\n   ";
    // Each byte goes through unsigned char so that 0x80 and above print as 128 to 255, not as
    // negative numbers the array would reject.
    out += " " + std::to_string(static_cast<unsigned char>(file[i])) + ",";
  }
  out += "\n};\n}  // namespace\n\n"
         "void GetResourceFileImage(const void** data, std::size_t* size) {\n"
         "  if (data) *data = kImage;\n  if (size) *size = sizeof kImage;\n}\n";
  return out;
}

std::string UiSource(const std::vector<Text>& texts) {
  std::string out =
      "// Generated by zkresbuild from data/ui_texts.txt: the user-interface texts, in code page 932 and\n"
      "// in UTF-16, sorted by id.\n"
      "#include \"foundation/ui_text.h\"\n\nnamespace {\nconst UI_TEXT_ENTRY kUiTexts[] = {\n";
  for (const Text& t : texts) {
    // The narrow form was converted when the row was read. The UTF-16 form is made here from the
    // UTF-8 text, so a failure in it still names the source row.
    out += "    {" + std::to_string(t.id) + ", " + NarrowLiteral(t.cp932) + ", " +
           WideLiteral(Convert(t.utf8, "UTF-16LE", t.where)) + "},\n";
  }
  out += "};\n}  // namespace\n\nstd::span<const UI_TEXT_ENTRY> GetUiTextEntries() { return kUiTexts; }\n";
  return out;
}

int Run(int argc, char** argv) {
  std::string messagesPath, uiPath, outBin, outImage, outUi;
  std::vector<Blob> blobs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves the caller's i past it, so the loop does not read the
    // value as an option. It must be called once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(a, "needs a value");
      return argv[++i];
    };
    if (a == "--messages") messagesPath = value();
    else if (a == "--ui") uiPath = value();
    else if (a == "--out-bin") outBin = value();
    else if (a == "--out-image") outImage = value();
    else if (a == "--out-ui") outUi = value();
    else if (a == "--blob") {
      auto [name, path] = SplitAssignment(value(), "--blob");
      blobs.push_back({name, ReadFile(path), {}});
    } else if (a == "--alias") {
      auto [name, target] = SplitAssignment(value(), "--alias");
      // The target is only recorded here, so an alias may come before the blob it names on the
      // command line.
      blobs.push_back({name, {}, target});
    } else {
      Fail(a, "unknown option");
    }
  }
  if (messagesPath.empty()) Fail("zkresbuild", "--messages is required");

  // Everything is checked and made before the first output is written.
  std::vector<Text> messages = ReadTexts(messagesPath);
  for (const Text& t : messages) CheckMessageMarkers(t);
  std::string file = BuildFile(messages, blobs);
  std::string uiSource;
  if (!uiPath.empty()) {
    std::vector<Text> ui = ReadTexts(uiPath);
    for (const Text& t : ui) CheckUiConversions(t);
    uiSource = UiSource(ui);
  }
  // With no output option the run still does all the checks above and reports through its exit
  // status.
  if (!outBin.empty()) WriteFileIfChanged(outBin, file);
  if (!outImage.empty()) WriteFileIfChanged(outImage, ImageSource(file));
  if (!outUi.empty() && !uiPath.empty()) WriteFileIfChanged(outUi, uiSource);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Failure& f) {
    // The message already starts with its place, put there by Fail. Exit status 1 is what stops
    // the build.
    std::cerr << "zkresbuild: " << f.what << "\n";
    return 1;
  }
}
