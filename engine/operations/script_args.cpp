/*
 * Parses what follows a command's keyword in a script line: whole and real numbers, drive letters,
 * quoted texts and the options of CREATE. ScriptParseCreateOptions drives the option scan: it
 * reads a name up to its '=' and hands the line and the position to the parser of that option.
 * These parsers move the position past a bad value too, so that the scan can go on and answer the
 * failure at its end. Nothing is kept between calls; failure is told by the return value, and the
 * results go to the caller's variables.
 */
#include "engine/operations/script_args.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "disk/pi.h"
#include "engine/operations/script_condition.h"
#include "engine/operations/script_reader.h"
#include "engine/operations/run_time_control.h"

namespace {

constexpr std::size_t kMaxOptionName = 18;
constexpr std::size_t kMaxFsName = 15;
constexpr std::size_t kMaxSizeText = 31;
constexpr std::size_t kMaxPositionText = 10;
constexpr std::size_t kMaxLabel = 256;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Ends at the first blank or the end of the line, and is empty when the position already stands on
// one. Quotes do not group words here: a quoted text with a blank in it is cut at that blank.
std::string WordAt(const char* line, std::int32_t position) {
  const char* p = line + position;
  std::size_t n = 0;
  while (p[n] && !IsBlank(p[n])) ++n;
  return std::string(p, n);
}

// Only a is turned to upper case, so b must be passed in upper case: "Fat32" matches "FAT32", but
// nothing in lower case in b could ever match.
bool SameNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

// The text of a quoted value at the position: 973 without an opening or closing quote, 971 when
// longer than the label limit; the position moves past the closing quote.
ZKRESULT ScriptCopyQuoted(const char* line, std::int32_t* position, std::string* out) {
  std::string text;
  std::int32_t length = 0;
  if (!ScriptGetQuotedText(line + *position, &text, &length)) return ERR_SCRIPT_LABEL_FORM;
  // Both failures leave *position at the start of the value; ScriptParseLabelOption relies on that
  // to skip the value itself.
  if (text.size() > kMaxLabel) return ERR_SCRIPT_LABEL_LONG;
  *out = text;
  *position += length;
  return ZK_OK;
}

struct FS_NAME {
  const char* name;
  std::uint32_t code;
};
constexpr FS_NAME kFsNames[] = {{"FAT", FS_FAT},         {"FAT32", FS_FAT32},         {"HPFS", FS_HPFS},
                                {"NTFS", FS_NTFS},       {"LINUXEXT2", FS_EXT2},      {"LINUXSWAP", FS_LINUX_SWAP},
                                {"EXTENDED", FS_EXTENDED}, {"UNFORMATTED", FS_UNFORMATTED}};

// The FAT16 limit in MB of a cluster size; 0 for an unknown one.
double Fat16LimitMb(double clusterSize) {
  // Each limit is 65536 clusters of the size: 4 KB times 65536 is 256 MB, 512 bytes times 65536 is
  // 32 MB. Only the exact sizes listed are found; 3 gives 0.
  static constexpr struct {
    double cluster, limit;
  } kLimits[] = {{512, 32}, {1, 64}, {2, 128}, {4, 256}, {8, 512}, {16, 1024}, {32, 2048}, {64, 4096}};
  for (const auto& l : kLimits)
    if (l.cluster == clusterSize) return l.limit;
  return 0;
}

}  // namespace

int ScriptGetNumber(const char* text, std::int32_t* value, std::int32_t* length) {
  if (!text || !*text) return 0;
  const std::string word = WordAt(text, 0);
  // A word of digits alone is settled in this block. 2147483648 does not fit, from_chars reports
  // it, and the answer is 0 without a try as a variable.
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size()) return 0;
    *value = v;
    *length = static_cast<std::int32_t>(word.size());
    return 1;
  }
  if (GetFeatureInt("DLFeatures", "ScriptingEnvVariables", 0) == 0 || text[0] != '%') return 0;
  // The variable is read as a value; its text never becomes part of the line.
  const char* cursor = text;
  std::uint32_t kind = 0;
  char operand[kScriptTextMax + 1] = {};
  float number = 0;
  if (ScriptGetEnvValue(&cursor, &kind, operand, &number, false) != ZK_OK || kind != SCRIPT_OPERAND_NUMBER) return 0;
  // From 2^31 on the cast below would be undefined. A negative value passes, -1.5 becoming -1, so
  // callers that need a positive number must test for it.
  if (!std::isfinite(number) || std::fabs(number) >= 2147483648.0f) return 0;
  *value = static_cast<std::int32_t>(number);
  *length = static_cast<std::int32_t>(cursor - text);
  return 1;
}

bool ScriptIsDriveLetter(const char* text) {
  // The second character is read only after the first proved to be a letter, so an empty text is
  // not read past its end.
  return text && text[0] >= 'C' && text[0] <= 'Z' && text[1] == ' ';
}

int ScriptGetQuotedText(const char* text, std::string* out, std::int32_t* length) {
  if (!text || text[0] != '"') return 0;
  // The first quote after the opening one closes the text; there is no escape for a quote inside.
  // For "AB" the text is AB and the length 4.
  const char* close = std::strchr(text + 1, '"');
  if (!close) return 0;
  out->assign(text + 1, close);
  *length = static_cast<std::int32_t>(close - text + 1);
  return 1;
}

int ScriptStripQuotes(const char* text, std::string* out, std::int32_t* length) {
  const std::string all = text ? text : "";
  *length = static_cast<std::int32_t>(all.size());
  const std::size_t first = all.find_first_not_of(" \t");
  const std::size_t last = all.find_last_not_of(" \t");
  *out = first == std::string::npos ? std::string() : all.substr(first, last - first + 1);
  // At least two characters, or a lone quote would count as both the opening and the closing one.
  // Only the outer pair is removed; quotes further in stay.
  if (out->size() >= 2 && out->front() == '"' && out->back() == '"') {
    *out = out->substr(1, out->size() - 2);
    return 1;
  }
  return 0;
}

ZKRESULT ScriptParseFsName(const char* line, std::int32_t* position, std::uint32_t* fsCode) {
  const std::string value = WordAt(line, *position);
  *position += static_cast<std::int32_t>(value.size());
  // The position has already moved past the word, so the option scan can go on after a name that
  // is too long or unknown.
  if (value.size() > kMaxFsName) return ERR_SCRIPT_FS_NAME;
  for (const FS_NAME& f : kFsNames)
    if (SameNoCase(value, f.name)) {
      *fsCode = f.code;
      return ZK_OK;
    }
  return ERR_SCRIPT_FS_NAME;
}

ZKRESULT ScriptParseLabelOption(const char* line, std::int32_t* position, std::string* label) {
  std::string text;
  ZKRESULT r = ScriptCopyQuoted(line, position, &text);
  if (r != ZK_OK) {
    // The value is skipped up to the next blank, so that the scan goes on after it.
    *position += static_cast<std::int32_t>(WordAt(line, *position).size());
    return r;
  }
  // The position is past the closing quote by now, so a label refused for its characters needs no
  // skipping.
  r = ScriptValidateLabel(&text);
  if (r == ZK_OK) *label = text;
  return r;
}

bool ScriptParseReal(const std::string& text, double* value) {
  // The filter comes first because from_chars alone would also take a minus sign, "inf" or "nan".
  // A second dot passes the filter, but then the number ends before the text does: 1.2.3 is
  // refused below.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

ZKRESULT ScriptParseSizeOption(const char* line, std::int32_t* position, double* megabytes) {
  const std::string value = WordAt(line, *position);
  *position += static_cast<std::int32_t>(value.size());
  double v = 0;
  // Zero is accepted and counts as given, since only a negative size means that there was no
  // /SIZE.
  if (value.size() > kMaxSizeText || !ScriptParseReal(value, &v)) return ERR_SCRIPT_BAD_VALUE;
  *megabytes = v;
  return ZK_OK;
}

ZKRESULT ScriptParsePositionOption(const char* line, std::int32_t* position, std::uint32_t* where) {
  const std::string value = WordAt(line, *position);
  *position += static_cast<std::int32_t>(value.size());
  if (value.size() > kMaxPositionText) return ERR_SCRIPT_BAD_VALUE;
  if (SameNoCase(value, "END")) *where = CREATE_AT_END;
  else if (SameNoCase(value, "BEGINNING")) *where = CREATE_AT_BEGINNING;
  else return ERR_SCRIPT_BAD_VALUE;
  return ZK_OK;
}

ZKRESULT ScriptValidateLabel(std::string* label) {
  // A label of blanks alone is refused here because it starts with one. An empty label passes.
  if (!label->empty() && label->front() == ' ') return ERR_SCRIPT_LABEL_FORM;
  if (label->find_first_of("\"*+,/:;<=>?[\\]|") != std::string::npos) return ERR_SCRIPT_LABEL_CHAR;
  while (!label->empty() && label->back() == ' ') label->pop_back();
  return ZK_OK;
}

bool ClusterSizeFitsFat16(double megabytes, double clusterSize) {
  const double limit = Fat16LimitMb(clusterSize);
  // An unknown cluster size sets no limit. The limit itself no longer fits: with 4 KB clusters
  // 255.9 MB passes and 256 MB does not.
  return limit == 0 || megabytes < limit;
}

double MaxSizeForClusterSize(double clusterSize) {
  const double limit = Fat16LimitMb(clusterSize);
  return limit == 0 ? -1 : limit - 1;
}

ZKRESULT ScriptParseCreateOptions(const char* line, std::int32_t* position, CREATE_OPTIONS* options) {
  if (!line || !position || !options) return ERR_INVALID_PARAMETER;
  // The options are gathered in a local copy, and the caller's options and position are written
  // only at the end; a failed parse leaves both as they were.
  CREATE_OPTIONS o;
  bool haveFs = false;
  ZKRESULT failed = ZK_OK;
  std::int32_t p = *position;
  while (line[p] == ' ') ++p;
  while (line[p]) {
    if (line[p] != '/') return ERR_INVALID_PARAMETER;
    ++p;
    std::size_t n = 0;
    while (line[p + n] && line[p + n] != '=' && !IsBlank(line[p + n])) ++n;
    // The loop above also stops at a blank or the end of the line; only a stop at '=' makes this
    // an option.
    if (line[p + n] != '=' || n > kMaxOptionName) return ERR_INVALID_PARAMETER;
    const std::string name(line + p, n);
    p += static_cast<std::int32_t>(n) + 1;
    ZKRESULT r = ZK_OK;
    if (name == "FS") {
      r = ScriptParseFsName(line, &p, &o.fsCode);
      if (r == ZK_OK) haveFs = true;
    } else if (name == "LABEL") {
      r = ScriptParseLabelOption(line, &p, &o.label);
    } else if (name == "SIZE") {
      r = ScriptParseSizeOption(line, &p, &o.size);
    } else if (name == "POSITION") {
      r = ScriptParsePositionOption(line, &p, &o.position);
    } else {
      return ERR_INVALID_PARAMETER;
    }
    // A good option later in the line does not clear the failure: /SIZE=X /FS=FAT still answers
    // ERR_SCRIPT_BAD_VALUE after the loop.
    if (r != ZK_OK) failed = r;
    // The value must have ended at a blank or the end of the line. Text stuck to a closing quote,
    // as in /LABEL="A"B, ends the parse at once, and this code then wins over a remembered one.
    if (line[p] && !IsBlank(line[p])) return ERR_INVALID_PARAMETER;
    while (IsBlank(line[p])) ++p;
  }
  // Bad values are answered before the checks that compare options, so those see only values that
  // were parsed or never given.
  if (failed != ZK_OK) return failed;
  if (o.clusterSize >= 0 && o.size >= 0 && !ClusterSizeFitsFat16(o.size, o.clusterSize)) return ERR_SCRIPT_CLUSTER_FIT;
  if (!haveFs) return ERR_SCRIPT_FS_NAME;
  if (!o.label.empty() && (o.fsCode == FS_EXTENDED || o.fsCode == FS_UNFORMATTED)) return ERR_SCRIPT_LABEL_FORM;
  if (o.position == CREATE_AT_END && o.size < 0) o.size = MaxSizeForClusterSize(o.clusterSize);
  *options = o;
  *position = p;
  return ZK_OK;
}
