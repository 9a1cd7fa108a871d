/*
 * Turns a registry root held as a tree of KEY_NODEs into text and back. Serialize walks the nodes
 * and emits a line for a key followed by its values; Parse takes the text line by line, cuts
 * tokens with LINE_READER and files a value under the key line last read. Both sides share the
 * header, the end line and the quoting rules, so a change to one needs its match in the other.
 * Lookup, ordering and the duplicate checks rest on the same case folding, so names that differ
 * just in ASCII case are one name.
 */
#include "platform/registry/registry_tree.h"

#include <algorithm>
#include <set>

#include "platform/registry/registry.h"

namespace zk::registry {
namespace {

constexpr std::string_view kHeaderLine = "zk registry 1";
constexpr std::string_view kEndLine = "end";
constexpr char kHex[] = "0123456789abcdef";

// Folds ASCII letters alone and ignores the locale, so 'A' (65) becomes 'a' (97) and bytes from
// 0x80 up stay as they are.
unsigned char FoldCase(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// A newline inside a name or text comes out as \x0a. Parse depends on this, since it splits the
// text at newlines before it looks at quotes.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += '"';
}

// A REG_DWORD value must hold at least 4 bytes of data, which are read without a test. A type
// other than REG_DWORD and REG_BINARY is written as a string.
void AppendValue(std::string& out, const VALUE& v) {
  out += "value ";
  AppendQuoted(out, v.name);
  if (v.type == REG_DWORD) {
    std::uint32_t n = 0;
    // The data is little-endian, so the loop starts at the last byte: 02 01 00 00 gives 258.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<std::size_t>(i)]);
    out += " number ";
    out += std::to_string(n);
  } else if (v.type == REG_BINARY) {
    out += " binary \"";
    for (unsigned char c : v.data) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += '"';
  } else {
    out += " string ";
    AppendQuoted(out, v.data);
  }
  out += '\n';
}

void AppendKeyLine(std::string& out, const std::vector<std::string_view>& path, const KEY_NODE& node) {
  out += "key";
  for (std::string_view part : path) {
    out += ' ';
    AppendQuoted(out, part);
  }
  out += '\n';
  for (const VALUE& v : node.values) AppendValue(out, v);
}

// Walks the tree depth first with a stack of its own (a key may be as deep as the platform allows).
// A key gets a line when it has values or no subkeys; the keys above it are implied by its path.
void AppendKeys(std::string& out, const KEY_NODE& root) {
  // next marks the first child of node not yet visited, so the walk resumes there once a child's
  // frame is popped. path holds one name for each frame above the root's.
  struct Frame {
    const KEY_NODE* node;
    std::map<std::string, KEY_NODE, NameLess>::const_iterator next;
  };
  std::vector<std::string_view> path;
  std::vector<Frame> stack;
  // The root has no name and is not met as a child below, so its values are written here.
  if (!root.values.empty()) AppendKeyLine(out, path, root);
  stack.push_back({&root, root.subkeys.begin()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node->subkeys.end()) {
      stack.pop_back();
      // The root's own frame added no name, so path is already empty when that frame ends.
      if (!path.empty()) path.pop_back();
      continue;
    }
    // next moves on before the push below, because push_back may move the frames and leave top
    // dangling. name and child refer into the map, so they and the views in path stay valid.
    const auto& [name, child] = *top.next++;
    path.push_back(name);
    if (!child.values.empty() || child.subkeys.empty()) AppendKeyLine(out, path, child);
    stack.push_back({&child, child.subkeys.begin()});
  }
}

// Returns -1 for a character that is no hexadecimal digit; callers test for that before they
// combine two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one line's tokens from the front of a line.
class LINE_READER {
 public:
  explicit LINE_READER(std::string_view line) : rest_(line) {}

  bool AtEnd() const { return rest_.empty(); }
  // A bare word followed by a blank or the line end.
  std::optional<std::string_view> Word() {
    // Without a blank n is npos, and substr then takes the whole rest of the line. The blank
    // itself stays for Blank to consume, so a doubled blank makes the next token fail.
    std::size_t n = rest_.find(' ');
    std::string_view w = rest_.substr(0, n);
    if (w.empty()) return std::nullopt;
    rest_.remove_prefix(w.size());
    return w;
  }
  // One blank between tokens.
  bool Blank() {
    if (rest_.empty() || rest_.front() != ' ') return false;
    rest_.remove_prefix(1);
    return true;
  }
  // Undoes AppendQuoted. rest_ moves past the closing quote just on success; callers give up on
  // the whole text after a failure.
  std::optional<std::string> Quoted() {
    if (rest_.empty() || rest_.front() != '"') return std::nullopt;
    std::string out;
    std::size_t i = 1;
    while (i < rest_.size()) {
      unsigned char c = static_cast<unsigned char>(rest_[i]);
      if (c == '"') {
        rest_.remove_prefix(i + 1);
        return out;
      }
      // The writer escapes these bytes, so a raw one means damage.
      if (c < 0x20 || c >= 0x7F) return std::nullopt;
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      if (i + 1 >= rest_.size()) return std::nullopt;
      char e = rest_[i + 1];
      if (e == '"' || e == '\\') {
        out += e;
        i += 2;
      } else if (e == 'x' && i + 3 < rest_.size() && HexDigit(rest_[i + 2]) >= 0 && HexDigit(rest_[i + 3]) >= 0) {
        // \x0a gives 0 * 16 + 10, the newline byte. The escape takes 4 characters: backslash, x
        // and two digits.
        out += static_cast<char>(HexDigit(rest_[i + 2]) * 16 + HexDigit(rest_[i + 3]));
        i += 4;
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote
  }

 private:
  std::string_view rest_;
};

std::optional<std::uint32_t> ParseNumber(std::string_view digits) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum, so the range is
  // tested once at the end, where 4294967296 is refused. A leading zero is refused too: 0 passes,
  // 007 does not.
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::string> ParseHex(std::string_view hex) {
  // Two digits make a byte, and an even length also keeps hex[i + 1] inside the text.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A backslash separates components in SplitKeyPath, so a key with one in its name could not be
// reached by a path.
bool ValidKeyName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxKeyNameLength && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Unlike a key name, a value name may be empty.
bool ValidValueName(std::string_view name) {
  return name.size() <= kMaxValueNameLength && name.find('\0') == std::string_view::npos;
}

// A value line after "value": name, kind, data.
std::optional<VALUE> ParseValueLine(LINE_READER& r) {
  VALUE v;
  auto name = r.Quoted();
  if (!name || !ValidValueName(*name) || !r.Blank()) return std::nullopt;
  v.name = std::move(*name);
  auto kind = r.Word();
  if (!kind || !r.Blank()) return std::nullopt;
  if (*kind == "string") {
    auto text = r.Quoted();
    // A NUL can get this far as \x00.
    if (!text || text->find('\0') != std::string::npos) return std::nullopt;
    v.type = REG_SZ;
    v.data = std::move(*text);
  } else if (*kind == "number") {
    auto word = r.Word();
    auto n = word ? ParseNumber(*word) : std::nullopt;
    if (!n) return std::nullopt;
    v.type = REG_DWORD;
    // Stores the lowest byte first, the order AppendValue reads: 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) v.data += static_cast<char>((*n >> (8 * i)) & 0xFF);
  } else if (*kind == "binary") {
    auto hexText = r.Quoted();
    auto bytes = hexText ? ParseHex(*hexText) : std::nullopt;
    if (!bytes) return std::nullopt;
    v.type = REG_BINARY;
    v.data = std::move(*bytes);
  } else {
    return std::nullopt;
  }
  if (!r.AtEnd()) return std::nullopt;
  return v;
}

}  // namespace

bool NameLess::operator()(std::string_view a, std::string_view b) const {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = FoldCase(static_cast<unsigned char>(a[i])), y = FoldCase(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  // When one name is the start of the other, the shorter sorts first: "ab" before "ABC".
  return a.size() < b.size();
}

// Must agree with NameLess: two names are equal here exactly when neither sorts before the other
// there.
bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The pointer leads into the values vector, so adding or removing a value may invalidate it.
VALUE* KEY_NODE::FindValue(std::string_view name) {
  for (VALUE& v : values)
    if (NamesEqual(v.name, name)) return &v;
  return nullptr;
}

KEY_NODE* TREE::Find(std::span<const std::string> path) {
  KEY_NODE* node = &root_;
  for (const std::string& part : path) {
    auto it = node->subkeys.find(part);
    if (it == node->subkeys.end()) return nullptr;
    node = &it->second;
  }
  return node;
}

// An empty path gives the root, with *created false.
KEY_NODE& TREE::Make(std::span<const std::string> path, bool* created) {
  KEY_NODE* node = &root_;
  bool made = false;
  for (const std::string& part : path) {
    // try_emplace leaves an existing key alone, so the spelling first used stays: making
    // "software" after "Software" returns the older key.
    auto [it, inserted] = node->subkeys.try_emplace(part);
    // A newly made key has no subkeys, so once one part is inserted the rest are too. One flag for
    // the path therefore tells whether the last key was missing.
    made = made || inserted;
    node = &it->second;
  }
  if (created) *created = made;
  return *node;
}

// An empty tree gives just the header and the end line, which Parse reads back as an empty tree.
std::string TREE::Serialize() const {
  std::string out(kHeaderLine);
  out += '\n';
  AppendKeys(out, root_);
  out += kEndLine;
  out += '\n';
  return out;
}

std::optional<TREE> TREE::Parse(std::string_view text) {
  if (text.size() > kMaxRootFileSize) return std::nullopt;
  TREE tree;
  // Stays null until the first key line, so a value line before it is refused.
  KEY_NODE* current = nullptr;
  // Paths that had a key line, compared as the tree compares names, so a key listed twice is caught.
  std::set<std::vector<std::string>, decltype([](const std::vector<std::string>& a, const std::vector<std::string>& b) {
             // Compares paths component by component, so "A" "B" and "a" "b" count as the same
             // key.
             return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), NameLess{});
           })>
      listed;
  bool sawHeader = false, sawEnd = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos || sawEnd) return std::nullopt;  // a cut line, or text after "end"
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!sawHeader) {
      if (line != kHeaderLine) return std::nullopt;
      sawHeader = true;
      continue;
    }
    if (line == kEndLine) {
      sawEnd = true;
      continue;
    }
    LINE_READER r(line);
    auto word = r.Word();
    if (word == "key") {
      std::vector<std::string> path;
      while (!r.AtEnd()) {
        // The depth is tested before a further component is read, so a path of exactly
        // kMaxKeyDepth names still passes.
        if (!r.Blank() || path.size() == kMaxKeyDepth) return std::nullopt;
        auto part = r.Quoted();
        if (!part || !ValidKeyName(*part)) return std::nullopt;
        path.push_back(std::move(*part));
      }
      // Make's created flag could not serve here: a line for "A" "B" also makes "A", and a later
      // line for "A" itself is accepted.
      if (!listed.insert(path).second) return std::nullopt;
      // The pointer stays valid while further keys are made, because std::map does not move its
      // nodes on insertion. A bare "key" line leaves path empty and selects the root.
      current = &tree.Make(path, nullptr);
    } else if (word == "value") {
      if (!current || !r.Blank()) return std::nullopt;
      auto v = ParseValueLine(r);
      if (!v || current->FindValue(v->name)) return std::nullopt;
      current->values.push_back(std::move(*v));
    } else {
      return std::nullopt;
    }
  }
  // Also refuses an empty text, for which the loop does not run at all.
  if (!sawEnd) return std::nullopt;
  return tree;
}

std::optional<std::vector<std::string>> SplitKeyPath(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    std::size_t n = path.find('\\');
    std::string_view part = path.substr(0, n);
    if (part.size() > kMaxKeyNameLength) return std::nullopt;
    if (!part.empty()) {
      if (parts.size() == kMaxKeyDepth) return std::nullopt;
      parts.emplace_back(part);
    }
    // The last part has no separator after it. npos + 1 would wrap to 0 and remove nothing, and
    // the loop would not end.
    path.remove_prefix(n == std::string_view::npos ? path.size() : n + 1);
  }
  return parts;
}

}  // namespace zk::registry
