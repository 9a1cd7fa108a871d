#include "engine/operations/boot_text.h"

#include <algorithm>
#include <cctype>

#include "engine/operations/boot_files.h"

namespace {

constexpr std::string_view kArcPrefix = "multi(0)disk(0)rdisk(";
constexpr std::string_view kPartitionWord = "partition(";
constexpr std::string_view kOsSection = "[operating systems]";
constexpr std::string_view kNoDefaultLeft = "C:\\";
// Partition and disk numbers are short; a longer run of digits is not a number of ours.
constexpr std::size_t kMaxDigits = 9;

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The loader reads its menu without regard to case; so do we.
bool MatchesAt(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (Lower(text[at + i]) != Lower(word[i])) return false;
  return true;
}

std::size_t FindNoCase(std::string_view text, std::string_view word, std::size_t from = 0) {
  for (std::size_t at = from; at + word.size() <= text.size(); ++at)
    if (MatchesAt(text, at, word)) return at;
  return std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The decimal number at `at`: false when there is no digit or too many.
bool ReadNumber(std::string_view text, std::size_t at, std::uint32_t* value, std::size_t* end) {
  std::size_t i = at;
  std::uint32_t v = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - at < kMaxDigits)
    v = v * 10 + static_cast<std::uint32_t>(text[i++] - '0');
  if (i == at || (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))) return false;
  *value = v;
  *end = i;
  return true;
}

// One ARC path in a text: where its partition number stands, and the numbers.
struct ARC_REF {
  std::size_t at = 0;           // start of "multi(0)..."
  std::size_t numberAt = 0;     // the partition number's digits
  std::size_t numberEnd = 0;
  std::size_t end = 0;          // one past the closing ')'
  ARC_NAME name;
};

// The ARC path that begins at `at`: "multi(0)disk(0)rdisk(" digits ")partition(" digits ")".
bool ParseArc(std::string_view text, std::size_t at, ARC_REF* ref) {
  if (!MatchesAt(text, at, kArcPrefix)) return false;
  std::size_t i = at + kArcPrefix.size();
  if (!ReadNumber(text, i, &ref->name.disk, &i)) return false;
  if (i >= text.size() || text[i] != ')') return false;
  ++i;
  if (!MatchesAt(text, i, kPartitionWord)) return false;
  i += kPartitionWord.size();
  ref->numberAt = i;
  if (!ReadNumber(text, i, &ref->name.partition, &i)) return false;
  if (i >= text.size() || text[i] != ')') return false;
  ref->numberEnd = i;
  ref->end = i + 1;
  ref->at = at;
  return true;
}

// Lines with their line ends: [begin, end) where end is past the '\n' (or the text's end).
template <class VISIT>
void ForEachLine(std::string_view text, VISIT visit) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t nl = text.find('\n', begin);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    visit(begin, end);
    begin = end;
  }
}

// The line end the file uses: CR LF unless its first line ends in a bare LF.
std::string_view LineEndOf(std::string_view text) {
  const std::size_t nl = text.find('\n');
  return nl != std::string_view::npos && (nl == 0 || text[nl - 1] != '\r') ? "\n" : "\r\n";
}

// Where the "[operating systems]" section begins; npos when there is none.
std::size_t FindOsSection(std::string_view text) {
  std::size_t found = std::string_view::npos;
  ForEachLine(text, [&](std::size_t b, std::size_t e) {
    if (found != std::string_view::npos) return;
    const std::string_view line = TrimLeft(text.substr(b, e - b));
    if (MatchesAt(line, 0, kOsSection)) found = b;
  });
  return found;
}

// The "default=" line before `limit`: where its value begins and ends (without the line end).
bool FindDefault(std::string_view text, std::size_t limit, std::size_t* valueAt, std::size_t* valueEnd,
                 std::size_t* lineEnd) {
  bool found = false;
  ForEachLine(text.substr(0, limit), [&](std::size_t b, std::size_t e) {
    if (found) return;
    std::size_t i = b;
    while (i < e && IsBlank(text[i])) ++i;
    if (!MatchesAt(text, i, "default")) return;
    i += 7;
    while (i < e && IsBlank(text[i])) ++i;
    if (i >= e || text[i] != '=') return;
    ++i;
    while (i < e && IsBlank(text[i])) ++i;
    *valueAt = i;
    *valueEnd = b + TrimRight(text.substr(b, e - b)).size();
    if (*valueEnd < i) *valueEnd = i;
    *lineEnd = e;
    found = true;
  });
  return found;
}

// What a create or delete does to one partition number of the target's disk.
enum class FATE { KEEP, UP, DOWN, GONE };

FATE FateOf(ARC_NAME name, std::uint32_t code, ARC_NAME target) {
  if (name.disk != target.disk || name.partition < target.partition) return FATE::KEEP;
  if (code == BOOT_FILES_CREATE) return FATE::UP;
  if (code != BOOT_FILES_DELETE) return FATE::KEEP;
  return name.partition == target.partition ? FATE::GONE : FATE::DOWN;
}

// The line with every ARC path renumbered by its fate; *gone when one of them names the deleted
// partition.
std::string RenumberLine(std::string_view line, std::uint32_t code, ARC_NAME target, bool* gone) {
  std::string out;
  out.reserve(line.size() + 4);
  std::size_t copied = 0;
  for (std::size_t at = FindNoCase(line, kArcPrefix); at != std::string_view::npos;
       at = FindNoCase(line, kArcPrefix, at + 1)) {
    ARC_REF ref;
    if (!ParseArc(line, at, &ref)) continue;
    const FATE fate = FateOf(ref.name, code, target);
    if (fate == FATE::GONE) *gone = true;
    if (fate != FATE::UP && fate != FATE::DOWN) continue;
    out.append(line.substr(copied, ref.numberAt - copied));
    out += std::to_string(fate == FATE::UP ? ref.name.partition + 1 : ref.name.partition - 1);
    copied = ref.numberEnd;
  }
  out.append(line.substr(copied));
  return out;
}

// The first menu entry (a line that begins with an ARC path) of the text from `from`: its path and
// system directory, up to the '=' and without trailing blanks.
std::string FirstEntryTarget(std::string_view text, std::size_t from) {
  std::string found;
  bool done = false;
  ForEachLine(text.substr(from), [&](std::size_t b, std::size_t e) {
    if (done) return;
    const std::string_view line = TrimLeft(text.substr(from + b, e - b));
    if (!MatchesAt(line, 0, "multi(0)")) return;
    const std::size_t eq = line.find('=');
    found = std::string(TrimRight(line.substr(0, eq)));
    done = true;
  });
  return found.empty() ? std::string(kNoDefaultLeft) : found;
}

// The description of a menu entry: after its first '"' up to the next '"', the line end or '(';
// without trailing blanks.
std::string_view DescriptionOf(std::string_view line) {
  const std::size_t quote = line.find('"');
  if (quote == std::string_view::npos) return {};
  std::string_view rest = line.substr(quote + 1);
  const std::size_t end = rest.find_first_of("\"\r\n(");
  return TrimRight(rest.substr(0, end));
}

// The largest copy mark "(#N)" in the line; 0 when none.
std::uint32_t LargestCopyMark(std::string_view line) {
  std::uint32_t largest = 0;
  for (std::size_t at = line.find("(#"); at != std::string_view::npos; at = line.find("(#", at + 2)) {
    std::uint32_t n = 0;
    std::size_t end = 0;
    if (ReadNumber(line, at + 2, &n, &end) && end < line.size() && line[end] == ')') largest = std::max(largest, n);
  }
  return largest;
}

bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && MatchesAt(a, 0, b); }

}  // namespace

std::string ArcPath(ARC_NAME name) {
  return std::string(kArcPrefix) + std::to_string(name.disk) + ")partition(" + std::to_string(name.partition) + ")";
}

bool RenumberBootIni(std::string_view text, std::uint32_t code, ARC_NAME target, std::string* out) {
  out->clear();
  if (code != BOOT_FILES_CREATE && code != BOOT_FILES_DELETE) {
    out->assign(text);
    return false;
  }
  const std::size_t section = FindOsSection(text);
  const std::size_t from = section == std::string_view::npos ? 0 : section;
  std::string tail;
  tail.reserve(text.size() - from + 16);
  ForEachLine(text.substr(from), [&](std::size_t b, std::size_t e) {
    bool gone = false;
    std::string line = RenumberLine(text.substr(from + b, e - b), code, target, &gone);
    if (!gone) tail += line;
  });
  std::string head(text.substr(0, from));
  std::size_t valueAt = 0, valueEnd = 0, lineEnd = 0;
  if (section != std::string_view::npos && FindDefault(head, head.size(), &valueAt, &valueEnd, &lineEnd)) {
    ARC_REF ref;
    const std::string_view value = std::string_view(head).substr(valueAt, valueEnd - valueAt);
    if (ParseArc(value, 0, &ref)) {
      const FATE fate = FateOf(ref.name, code, target);
      std::string newValue;
      if (fate == FATE::GONE) {
        // The default named the deleted installation: the first entry left takes its place.
        const std::string after = head.substr(lineEnd) + tail;
        newValue = FirstEntryTarget(after, 0);
      } else if (fate != FATE::KEEP) {
        bool unused = false;
        newValue = RenumberLine(value, code, target, &unused);
      }
      if (!newValue.empty()) head.replace(valueAt, valueEnd - valueAt, newValue);
    }
  }
  *out = std::move(head);
  *out += tail;
  return *out != text;
}

bool AddBootIniCopyEntry(std::string_view text, ARC_NAME source, ARC_NAME target, std::string* out) {
  out->assign(text);
  const std::string sourcePath = ArcPath(source);
  const std::size_t section = FindOsSection(text);
  const std::size_t from = section == std::string_view::npos ? 0 : section;

  // The source's own entry: the first line of the section that begins with its path.
  std::string_view entry;
  ForEachLine(text.substr(from), [&](std::size_t b, std::size_t e) {
    const std::string_view line = TrimLeft(text.substr(from + b, e - b));
    if (entry.empty() && MatchesAt(line, 0, sourcePath)) entry = line;
  });
  if (entry.empty()) return false;
  const std::string_view afterPath = entry.substr(sourcePath.size());
  const std::string_view directory = TrimRight(afterPath.substr(0, afterPath.find('=')));
  const std::string_view description = DescriptionOf(afterPath);

  // The copy mark: one more than any mark on the source's lines or on the entries of the same
  // installation (the same description), so that two copies of one source get different marks.
  std::uint32_t largest = 0;
  ForEachLine(text.substr(from), [&](std::size_t b, std::size_t e) {
    const std::string_view line = text.substr(from + b, e - b);
    const bool sameSource = FindNoCase(line, sourcePath) != std::string_view::npos;
    const bool sameInstallation = MatchesAt(TrimLeft(line), 0, "multi(0)") && SameText(DescriptionOf(line), description);
    if (sameSource || sameInstallation) largest = std::max(largest, LargestCopyMark(line));
  });

  const std::string_view lineEnd = LineEndOf(text);
  std::string added = ArcPath(target);
  added += directory;
  added += "=\"";
  added += description;
  added += " (#" + std::to_string(largest + 1) + ")\"";
  added += lineEnd;

  // The entry ends the section: before the next section's header, else at the end of the text,
  // always on a line of its own.
  std::size_t insertAt = text.size();
  if (section != std::string_view::npos) {
    bool first = true;
    ForEachLine(text.substr(section), [&](std::size_t b, std::size_t e) {
      if (first) {
        first = false;
        return;
      }
      if (insertAt == text.size() && TrimLeft(text.substr(section + b, e - b)).starts_with('['))
        insertAt = section + b;
    });
  }
  std::string result(text.substr(0, insertAt));
  if (!result.empty() && result.back() != '\n') result += lineEnd;
  result += added;
  result += text.substr(insertAt);
  *out = std::move(result);
  return true;
}

bool RenumberHdText(std::string_view text, std::uint32_t disk, std::uint32_t partition, std::uint32_t code,
                    std::uint32_t source, std::string* out, std::uint32_t* deletedReferences) {
  if (deletedReferences) *deletedReferences = 0;
  out->assign(text);
  if (disk > 3 || partition > 98) return false;
  const bool renumber = code == BOOT_FILES_CREATE || code == BOOT_FILES_DELETE;
  if (!renumber && code != BOOT_FILES_COPY) return false;
  if (renumber && partition < 5) return false;
  const std::string prefix = std::string("/dev/hd") + static_cast<char>('a' + disk);
  std::string result;
  result.reserve(text.size() + 16);
  std::size_t copied = 0;
  for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + prefix.size())) {
    std::uint32_t d = 0;
    std::size_t end = 0;
    if (!ReadNumber(text, at + prefix.size(), &d, &end) || d > 98) continue;
    std::uint32_t renumbered = d;
    if (code == BOOT_FILES_COPY) {
      if (d == source) renumbered = partition;
    } else if (d >= 5 && d >= partition) {
      if (code == BOOT_FILES_CREATE) {
        renumbered = d + 1;
      } else if (d > partition) {
        renumbered = d - 1;
      } else if (deletedReferences) {
        ++*deletedReferences;
      }
    }
    if (renumbered == d) continue;
    result.append(text.substr(copied, at + prefix.size() - copied));
    result += std::to_string(renumbered);
    copied = end;
  }
  if (copied == 0) return false;
  result.append(text.substr(copied));
  *out = std::move(result);
  return true;
}
