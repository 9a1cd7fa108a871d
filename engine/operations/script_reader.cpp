/*
 * Supplies script lines from a stream or a built-in table, brings a line into one normal form, and
 * reports a line with its result code. ScriptGetLine chooses the source by whether a stream is
 * set. A stream keeps its own position, while the built-in path counts lines in the shared
 * SCRIPT_STATE, so two built-in scripts cannot be read in turns. Feature settings and switches
 * decide which built-in scripts are offered, which disk the store and restore scripts select, and
 * whether a failure goes to the error file or to a message.
 */
#include "engine/operations/script_reader.h"

#include <charconv>
#include <cstring>

#include "foundation/error_message.h"
#include "imagestore/part_store.h"
#include "foundation/logging_file.h"
#include "foundation/memory.h"
#include "foundation/progress.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"
#include "engine/operations/media_change_callback.h"
#include "engine/operations/run_time_control.h"

namespace {

// A count of 0 is an offered script without lines, -1 one that is not offered; lines may be null
// in both cases.
struct BUILTIN_SCRIPT {
  const char* const* lines;
  int count;
};

// The first entry ends in a blank because BuiltinLine appends the disk number to it: with disk 2
// it reads "Select Drive 2". The counts in OfferedBuiltin must match these tables.
constexpr const char* kStoreLines[] = {"Select Drive ", "Select Partition All", "Store"};
constexpr const char* kRestoreLines[] = {"Select Drive ",       "Delete All",
                                         "Select FreeSpace Largest", "Select Image All",
                                         "Resize Image Proportional", "Restore"};
// The OS-setup and edition scripts are tables of their own that ship empty.
constexpr const char* const* kEmptyTable = nullptr;

bool FeatureOn(const char* key) { return GetFeatureInt("DLFeatures", key, 0) != 0; }

bool EditionScriptOffered() { return FeatureOn("DLSE") && SwitchIsSet(SW_DDP); }

// The built-in script of an id when the edition offers it; count -1 when it does not.
BUILTIN_SCRIPT OfferedBuiltin(std::uint32_t id) {
  switch (id) {
    case SCRIPT_BUILTIN_STORE:
      if (!FeatureOn("RestoreOnly")) return {kStoreLines, 3};
      break;
    case SCRIPT_BUILTIN_RESTORE:
      if (!FeatureOn("CreateOnly")) return {kRestoreLines, 6};
      break;
    case SCRIPT_BUILTIN_OS_SETUP:
      // The edition script takes precedence, so these last two are never offered together.
      if (FeatureOn("OSSetup") && !EditionScriptOffered()) return {kEmptyTable, 0};
      break;
    case SCRIPT_BUILTIN_EDITION:
      if (EditionScriptOffered()) return {kEmptyTable, 0};
      break;
    default:
      break;
  }
  return {nullptr, -1};
}

bool BuiltinLine(std::string* line, std::uint32_t id) {
  const BUILTIN_SCRIPT script = OfferedBuiltin(id);
  SCRIPT_STATE& state = GetScriptState();
  // Counts of 0 and -1 both end here, before the null table could be indexed.
  if (script.count < 0 || state.builtinLineIndex >= script.count) return false;
  *line = script.lines[state.builtinLineIndex];
  if (state.builtinLineIndex == 0 && (id == SCRIPT_BUILTIN_STORE || id == SCRIPT_BUILTIN_RESTORE)) {
    std::string disk;
    ScriptDiskSwitchText(&disk);
    *line += disk;
  }
  ++state.builtinLineIndex;
  return true;
}

// One line of a stream: at most kScriptLineMax characters are kept; the rest of a longer line is
// read to its end and dropped.
bool StreamLine(std::string* line, std::FILE* stream, bool* cut) {
  line->clear();
  bool any = false;
  bool over = false;
  // An int, since a char could not tell EOF from the byte 0xFF.
  int c;
  while ((c = std::getc(stream)) != EOF) {
    any = true;
    if (c == '\n') break;
    // A carriage return past the limit does not count as overflow, so 255 characters followed by
    // CR LF are still a whole line.
    if (line->size() < kScriptLineMax) line->push_back(static_cast<char>(c));
    else if (c != '\r') over = true;
  }
  // An empty line still had its line feed read and returns true; false means that the stream ended
  // before any character.
  if (!any) return false;
  while (!line->empty() && line->back() == '\r') line->pop_back();
  if (cut) *cut = over;
  return true;
}

bool IsWhite(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The lead byte of a double-byte character of the script's code page.
bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// Changes ASCII letters only, whatever the locale.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool CommentAt(const std::string& s, std::size_t i) {
  return s[i] == ';' || s[i] == '#' || (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/');
}

// The search resumes behind the inserted text; otherwise turning a quote into backslash-quote
// would find the same quote forever.
void ReplaceAll(std::string* text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text->find(from, at)) != std::string::npos) {
    text->replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

SCRIPT_STATE& GetScriptState() {
  static SCRIPT_STATE state;
  return state;
}

bool ScriptGetLine(std::string* line, SCRIPT_SOURCE* source, bool peek, bool* cut) {
  if (cut) *cut = false;
  if (!line || !source) return false;
  if (!source->stream) return BuiltinLine(line, source->builtin);
  std::fpos_t saved;
  // If the position cannot be saved, the line is read and stays consumed.
  const bool keep = peek && std::fgetpos(source->stream, &saved) == 0;
  const bool got = StreamLine(line, source->stream, cut);
  if (keep) {
    // A peek at the last line may have set the end-of-file mark, which must not outlast the peek.
    std::clearerr(source->stream);
    std::fsetpos(source->stream, &saved);
  }
  return got;
}

ZKRESULT ScriptDiskSwitchText(std::string* text) {
  text->clear();
  const char* value = nullptr;
  if (!SwitchIsSet(SW_DSK) || !theSwitchTable || theSwitchTable->GetString(SW_DSK, &value) != ZK_OK || !value) {
    *text = "1";
    return ZK_OK;
  }
  // The value becomes part of a script line: only a disk number is taken.
  const std::size_t n = std::strlen(value);
  // One to three digits pass, so "12" is taken while "1 2" and "1234" are refused.
  if (n == 0 || n > 3 || std::strspn(value, "0123456789") != n) return ERR_SCRIPT_DRIVE_NUMBER;
  *text = value;
  return ZK_OK;
}

// For example, "  select  drive 1 ; x" becomes "SELECT DRIVE 1 " with its closing blank, and
// "a//b" becomes "A ".
void ScriptCompressSpaces(std::string* line) {
  const std::string& in = *line;
  std::string out;
  out.reserve(in.size() + 1);
  std::size_t i = 0;
  while (i < in.size() && IsWhite(static_cast<unsigned char>(in[i]))) ++i;
  if (i < in.size() && CommentAt(in, i)) i = in.size();
  while (i < in.size()) {
    bool ended = false;
    bool word = false;
    while (i < in.size() && !IsWhite(static_cast<unsigned char>(in[i]))) {
      const char c = in[i];
      if (CommentAt(in, i)) {
        ended = true;
        break;
      }
      // Set only once a character is kept, so a comment standing after white space adds no second
      // blank.
      word = true;
      // The second byte can have the value of an ASCII letter or a backslash, so the pair is
      // copied before either byte is examined alone.
      if (IsLeadByte(static_cast<unsigned char>(c)) && i + 1 < in.size()) {
        out += in.substr(i, 2);
        i += 2;
      } else if (c == '"' && (i == 0 || in[i - 1] != '\\')) {
        // Quoted text stands as it is, blanks and case included, up to its closing quote.
        std::size_t close = i + 1;
        while (close < in.size() && !(in[close] == '"' && in[close - 1] != '\\')) ++close;
        // Without a closing quote, the rest of the line counts as quoted, comment signs included.
        const std::size_t end = close < in.size() ? close + 1 : in.size();
        out.append(in, i, end - i);
        i = end;
      } else {
        out += Upper(c);
        ++i;
      }
    }
    if (word) out += ' ';
    if (ended) break;
    while (i < in.size() && IsWhite(static_cast<unsigned char>(in[i]))) ++i;
  }
  *line = std::move(out);
}

void ScriptLogLine(std::string_view line, ZKRESULT code, const char* parameter) {
  // The view need not end in a null character, which the C-string calls below require.
  const std::string text(line);
  const bool statusLine = GetFeatureInt("DLFeatures", "ImageSelect", 0) == 0;
  if (statusLine && theProgressInfo) theProgressInfo->SetStatusText(text.c_str());
  UIBRIDGE* bridge = GetUIBridge();
  // An unknown command goes to the error file whether or not SW_ERR is set; the switch only
  // suppresses the message. Other failures go to one or the other.
  if (code == ERR_SCRIPT_UNKNOWN_COMMAND) {
    // The line is handed to the text as its argument: its own '%' signs are never read as conversions.
    char* message = FormatErrorMessage(code, 0, 3, MSG_PARAM(text.c_str()), MSG_PARAM());
    if (message) {
      WriteLogFile(message);
      WriteErrorFile(message);
      zkFreeMemory(message);
    }
    if (!SwitchIsSet(SW_ERR)) {
      std::string shown = text;
      if (GetFeatureInt("DLFeatures", "ScriptingEnvVariables", 0) != 0)
        for (char& c : shown)
          if (c == '%') c = ' ';
      bridge->ShowMessageParams(code, 0, 3, MSG_PARAM(shown.c_str()), MSG_PARAM());
    }
    return;
  }
  WriteLogFile(text);
  if (code == ZK_OK) return;
  if (SwitchIsSet(SW_ERR)) {
    WriteErrorFile(text);
  } else if (code == ERR_SCRIPT_IMAGE_SPACE) {
    std::int32_t image = 0;
    const char* p = parameter ? parameter : "";
    const auto [end, ec] = std::from_chars(p, p + std::strlen(p), image);
    // The parameter is passed as a number only if all of it is one: "3" is, while "3a" and an
    // empty text are passed as text.
    if (ec == std::errc() && *end == 0)
      bridge->ShowMessageParams(code, MSG_TYPE_ERROR, 1, MSG_PARAM(image), MSG_PARAM());
    else
      bridge->ShowMessageParams(code, MSG_TYPE_ERROR, 1, MSG_PARAM(p), MSG_PARAM());
  } else {
    bridge->ShowMessageParams(code, MSG_TYPE_ERROR, 0, MSG_PARAM(), MSG_PARAM());
  }
}

std::string ScriptEscapeText(std::string_view text, bool decode) {
  std::string out(text);
  if (decode) {
    ReplaceAll(&out, "\\\"", "\"");
    ReplaceAll(&out, "\\n", "\n");
  } else {
    // Carriage returns go first, so CR LF ends up as a single backslash-n. Escaped quotes let the
    // text stand inside a quoted word, because ScriptCompressSpaces does not end a quote at them.
    std::erase(out, '\r');
    ReplaceAll(&out, "\n", "\\n");
    ReplaceAll(&out, "\"", "\\\"");
  }
  return out;
}

std::uint32_t ScriptGetImagePartitionCount(const char* imagePath) {
  if (!imagePath || !*imagePath) return 0;
  // The opened store has to be released; only the count outlives the call.
  PartStore* store = PartStoreOpenReadOnly(imagePath, g_mediaChangeCallback, nullptr);
  if (!store) return 0;
  const std::uint32_t count = store->GetPartitionCount();
  store->Release();
  return count;
}
