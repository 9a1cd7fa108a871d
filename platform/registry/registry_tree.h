// One registry root in memory, and its text form.
//
// The text form is ASCII only, one record a line, each line ended by "\n":
//
//   zk registry 1
//   key "Software" "Vantelmore"
//   value "ConsoleIP" string "127.0.0.1"
//   value "UseDHCP" number 0
//   value "AgentData" binary "0a1bff"
//   end
//
// The first line names the form. A key line gives a key's path from the root, one quoted name per
// component (a key line without names is the root itself); the value lines after it belong to that
// key. Keys above a listed key exist without a line of their own: the writer lists only keys with
// values and keys without subkeys, so a file grows with the names it holds, never with the
// square of a key's depth. Numbers are decimal 32-bit
// values; binary data is quoted hexadecimal, two digits a byte. In quoted texts the bytes '"' and
// '\' are written as \" and \\, every byte outside printable ASCII as \xHH; nothing else may follow
// a backslash. The last line is "end", so that a cut-off file is told from a whole one.
//
// The reader accepts only what the writer makes: any other byte, a missing or extra part of a line,
// a key or value listed twice (names compared without regard to case), a name that cannot be
// addressed (empty key component, a backslash in a key name, a NUL in any name or text), a key
// name longer than kMaxKeyNameLength or a path deeper than kMaxKeyDepth, a number out of range or
// anything after "end" makes the whole file damaged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zk::registry {

// Longest key component and value name, in bytes, and the deepest key (the platform's limits).
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxKeyDepth = 512;
inline constexpr std::size_t kMaxValueNameLength = 16383;
// A root file larger than this is refused as damaged.
inline constexpr std::size_t kMaxRootFileSize = 16u << 20;

// Orders names byte by byte with ASCII letters folded to lower case.
struct NameLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
bool NamesEqual(std::string_view a, std::string_view b);

struct VALUE {
  std::string name;
  std::uint32_t type = 0;  // REG_SZ, REG_DWORD or REG_BINARY
  std::string data;        // text without NUL, 4 little-endian bytes, or raw bytes
};

struct KEY_NODE {
  std::map<std::string, KEY_NODE, NameLess> subkeys;
  std::vector<VALUE> values;  // in the order they were first set

  VALUE* FindValue(std::string_view name);
};

class TREE {
 public:
  KEY_NODE& Root() { return root_; }
  // The key at path, or null.
  KEY_NODE* Find(std::span<const std::string> path);
  // The key at path, made with every missing key above it; *created tells whether it was missing.
  KEY_NODE& Make(std::span<const std::string> path, bool* created);

  std::string Serialize() const;
  // The tree of a root file's text, or nullopt when the text is damaged.
  static std::optional<TREE> Parse(std::string_view text);

 private:
  KEY_NODE root_;
};

// Splits a backslash-separated key path into its components, ignoring empty ones. nullopt when a
// component is longer than kMaxKeyNameLength or there are more than kMaxKeyDepth of them.
std::optional<std::vector<std::string>> SplitKeyPath(std::string_view path);

}  // namespace zk::registry
