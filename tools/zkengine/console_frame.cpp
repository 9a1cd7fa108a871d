/*
 * Speaks for the engine on the command line: result codes become exit statuses and messages on
 * stderr, message boxes get an answer without input being read, and long work gets a progress line
 * and a summary. Engine text arrives in code page 932 and goes through ToTerminal before it is
 * printed. A requested stop is one shared flag: the boxes then lean to No, and the progress
 * callback tells the running work to cancel. A progress object prints its summary only if the work
 * has reported a change, and counts sectors from its own construction.
 */
#include "console_frame.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <utility>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "engine/fs/ext2/ext2_codes.h"
#include "engine/fs/fat/block_store.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_geometry.h"
#include "engine/fs/fat/fat_names.h"
#include "engine/fs/hpfs/hpfs_relocate.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_dir.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_spread_switch.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/operations/engine_services_interface.h"
#include "engine/operations/image_jobs.h"
#include "engine/operations/image_store.h"
#include "engine/operations/partition_text.h"
#include "foundation/error_message.h"
#include "foundation/error_mgr.h"
#include "foundation/error_texts.h"
#include "foundation/file_object.h"
#include "foundation/globals_manager.h"
#include "foundation/msg_table.h"
#include "imagestore/image_codes.h"
#include "platform/disk/disk_services.h"

namespace zkengine {

namespace {

// Set from a signal handler and read by the box and progress code; nothing clears it, so once a
// stop is requested it holds for the rest of the process.
std::atomic<bool> g_stopRequested{false};
// If the atomic were built on a lock, a handler that interrupted the lock's holder would wait for
// ever; such a platform fails to compile instead.
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

}  // namespace

// Relaxed order is enough because the flag stands alone: no other data is handed over with it.
void RequestStop() { g_stopRequested.store(true, std::memory_order_relaxed); }
bool StopRequested() { return g_stopRequested.load(std::memory_order_relaxed); }

// A code without a case here ends as EXIT_FAILED, so a new result that is not a failure needs its
// own line.
int ExitStatusFor(ZKRESULT code) {
  switch (code) {
    case ZK_OK: return EXIT_OK;
    case ERR_ENGINE_NO_DISKS: return EXIT_NO_DISK;
    case ERR_USER_CANCELLED:
    case ERR_USER_SKIP: return EXIT_DECLINED;
    case ERR_REBOOT_NEEDED: return EXIT_RESTART_NEEDED;
    case RESULT_PROBLEMS_LEFT: return EXIT_PROBLEMS_LEFT;
    case RESULT_PARTS_LEFT_OUT: return EXIT_PARTS_LEFT_OUT;
    default: return EXIT_FAILED;
  }
}

namespace {

// Converts as much as it can and reports no error to the caller: what cannot be converted turns
// into '?', and without a converter the text comes back unchanged.
std::string Recode(const char* to, const char* from, std::string_view text) {
  // ASCII reads the same in code page 932 and UTF-8: most of what the engine prints needs no
  // converter, and a run that prints nothing else never loads one.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(text);
  std::string out;
  iconv_t cd = iconv_open(to, from);
  // iconv_open signals failure with the value -1, not null. Printing the raw bytes still tells the
  // user more than printing nothing.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  // iconv takes a pointer to non-const input, so it works on a copy of the text.
  std::vector<char> in(text.begin(), text.end());
  char* src = in.data();
  std::size_t srcLeft = in.size();
  char buffer[512];
  // Each pass fills the buffer from its start. E2BIG only means that it is full, so the loop
  // empties it and goes on: 400 two-byte characters that take three bytes each in UTF-8 make 1200
  // bytes, at most 170 characters fit in 512 bytes, and three passes are needed. Neither encoding
  // keeps a shift state, so no closing call to iconv is needed.
  while (srcLeft > 0) {
    char* dst = buffer;
    std::size_t dstLeft = sizeof(buffer);
    const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // What was converted before an error is kept first, so that the '?' lands at the place of the
    // bad byte.
    out.append(buffer, dst);
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // A byte that is no character of the code page is shown as '?' and skipped.
      out += '?';
      // Stepping over the byte is what lets the loop end: iconv leaves src at the bad byte, and
      // also at a character cut off by the end of the text, and would stop there again.
      ++src;
      --srcLeft;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string ToTerminal(std::string_view cp932) { return Recode("UTF-8", "CP932", cp932); }
// Commands pass their questions through this before MessageBox, because the bridge takes box texts
// as code page 932 and converts them back with ToTerminal.
std::string FromTerminal(std::string_view utf8) { return Recode("CP932", "UTF-8", utf8); }

namespace {

// What to do about a code, where the code alone does not say it.
const char* HintFor(ZKRESULT code) {
  // Null means there is no advice; ReportFailure then prints the error line alone.
  switch (code) {
    case ERR_ENGINE_NO_DISKS:
      return "name the disks or disk images to work on with ZK_DISKS=/path/a.img:/dev/sdb or a disk map "
             "file in ZK_DISKMAP";
    case ERR_UNSUPPORTED_REQUEST:
      // With NetWare support on, --netware is no answer.
      if (theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE))
        return "the engine cannot do that on this file system (the README lists what each one supports)";
      return "the engine cannot do that on this file system (the README lists what each one supports); "
             "NetWare partitions and volumes need --netware";
    case ERR_REBOOT_NEEDED:
      return "the changes are written; the host sees them once it re-reads the partition tables "
             "(partprobe) or restarts";
    case ERR_HPFS_BELOW_USED:
      return "give a larger size; zkengine limits DISK:N shows the least the partition may become";
    case ERR_NW_NOT_ONE_SWITCH:
      return "put every disk of the volume in the disk map, finish a change cut short (zkengine --netware --yes "
             "check), or free blocks of the volume, then run it again";
    case zk::imagestore::ERR_IMAGE_NO_CIPHER_LIBRARY:
      return "a password-scrambled image needs libcrypto.so.3: install it (Debian package libssl3); images "
             "without a password need no such library";
    default:
      return nullptr;
  }
}

// What went wrong, for a code that the engine's texts leave without one.
const char* OwnTextFor(ZKRESULT code) {
  // ReportFailure asks here only when the engine's text for the code is empty, so an entry for a
  // code that has an engine text would not be shown.
  switch (code) {
    case ERR_HPFS_BELOW_USED:
      return "the HPFS volume does not fit in the new size: what it holds at or beyond the new end finds "
             "no room below it; nothing was changed";
    case ERR_NW_NOT_ONE_SWITCH:
      return "the NetWare change cannot be written as one switch that a power cut leaves whole; nothing was written";
    // The NTFS layer's own codes.
    case ERR_NTFS_EXTENSION_AS_BASE: return "an extension record of an NTFS file was taken for a base record";
    case ERR_NTFS_IN_HOLE: return "the place lies in a hole of the NTFS file";
    case ERR_NTFS_RUNS_LOADED: return "the run list of the NTFS attribute is loaded already";
    case ERR_NTFS_NOT_OPEN: return "the volume, or the object of it the work needs, is not open";
    case ERR_NTFS_NO_BITMAP: return "a bitmap the NTFS operation needs is missing";
    case ERR_NTFS_NO_ATTRIBUTE_SLOT: return "the NTFS file has no free attribute slot left";
    case ERR_NTFS_REGISTRY_FULL: return "too many records of the NTFS volume are open";
    case ERR_NTFS_PATH_NO_SEPARATOR: return "the NTFS path does not start at the volume's root (\\)";
    case ERR_NTFS_COMPONENT_TOO_LONG: return "a name in the NTFS path is longer than 255 characters";
    // Codes of the other layers that the text table leaves without a text.
    case ERR_ACCESS_DENIED: return "access to the file was refused";
    case ERR_GET_DATE_TIME: return "the file's date and time could not be read";
    case ERR_SET_DATE_TIME: return "the file's date and time could not be set";
    case ERR_INVALID_OS_REQUEST: return "the disk services took the request for an invalid one";
    case ERR_EPBR_NOT_BEFORE_GROW:
    case ERR_EPBR_NOT_BEFORE_SHRINK:
      return "the logical partition's table sector does not lie in the track before it, so its entry cannot change";
    case ERR_NW_UNEXPECTED_PI: return "a NetWare partition is not the partition its volume table names";
    case ERR_NOT_DETACHED: return "the partition record is still linked into its disk's list";
    case ERR_NOT_FREE_SPACE: return "the place is not free space, or the next table sector of the chain does not follow";
    case ERR_UNEXPECTED_AFTER_EPBR: return "something other than its logical partition follows a table sector of the chain";
    case ERR_NW_EMPTY_RANGE: return "the NetWare block range is empty";
    case ERR_CLUSTERS_NOT_MOVED: return "data could not be moved out of the part of the volume the change gives up";
    case ERR_NO_SECTOR_BUFFER: return "no buffer could be had for the sectors";
    case ERR_NO_EXTENDED: return "the disk has no extended partition for a logical partition";
    case ERR_CREATE_NO_ROOM:
      return "there is no room for the partition at that place, or the disk has an extended partition already";
    case ERR_NO_CLUSTER_SIZE: return "no cluster size fits the partition's size";
    case ERR_JOB_RESTORED_NOT_FOUND: return "the restored partition is not found on its disk";
    case ERR_NW_SUBALLOC_NODE: return "a suballocation node of the NetWare volume is damaged";
    case ERR_STORE_FULL: return "the store of moved blocks is full";
    case ERR_IMAGE_USED_COUNT: return "the volume's count of used blocks and its bitmap disagree";
    case ERR_LFN_NONE: case ERR_LFN_CONTINUES: case ERR_LFN_UNTERMINATED:
      return "a long file name's entries are broken";
    case ERR_SWITCH_NOT_SET: return "the engine switch is not set";
    case ERR_SWITCH_NO_VALUE_KIND: return "the engine switch takes no value of that kind";
    case ERR_SWITCH_NO_VALUE: return "the engine switch has no value";
    default:
      return nullptr;
  }
}

}  // namespace

// Returns the finding's text for the terminal and, through `used`, how many of its parameters went
// into it. A caller can print the others from that index on: with two places and three numbers
// `used` is 2, and the third number is left for the caller.
std::string FindingText(ZKERROR* e, std::uint32_t* used) {
  ZKLIST* parameters = e->Parameters();
  // The numbers the text has places for go into it, in order; a place the finding has no number
  // for shows "<?>", never the bare conversion.
  const zk::ErrorTextArgs declared = zk::ErrorTextArgKinds(*e->Code());
  std::uint32_t filled = 0;
  MSG_PARAM numbers[2];
  // Stops at the first parameter that is not a plain number, so places and parameters stay in step
  // and none is skipped. `numbers` has two elements, so a text must not declare more than two
  // places.
  while (filled < declared.count && declared.kinds[filled] != zk::ErrorArgKind::Text && parameters &&
         filled < parameters->GetCount()) {
    auto* v = dynamic_cast<ZKLISTULONG*>(parameters->GetItem(filled));
    if (!v) break;
    numbers[filled++] = MSG_PARAM(v->GetValue());
  }
  // Callers that do not print the remaining parameters pass null.
  if (used) *used = filled;
  return ToTerminal(FilledErrorText(*e->Code(), declared.count, numbers[0], numbers[1]));
}

// Prints one error line and, where there is one, a hint line. The text comes from the filed
// finding or the engine's table, then from OwnTextFor; if none of them has one, the bare number is
// printed.
void ReportFailure(std::string_view what, ZKRESULT code) {
  // A code whose text has places for numbers takes them from the last finding of that code the
  // engine filed (a check that ended at it), else shows where they belong.
  std::string filled;
  if (zk::ErrorTextArgKinds(code).count > 0) {
    ZKERROR* finding = nullptr;
    // Walks from the newest filing to the oldest and stops at the first match. The index is tested
    // before it is lowered: three filings are visited as 2, 1, 0, and with none the body does not
    // run.
    for (std::uint32_t i = theErrorMgr ? theErrorMgr->GetErrorCount() : 0; i-- > 0 && !finding;) {
      ZKERROR* e = nullptr;
      if (theErrorMgr->Retrieve(&e, i) == ZK_OK && e && *e->Code() == code) finding = e;
    }
    filled = finding ? FindingText(finding, nullptr) : ToTerminal(FilledErrorText(code, zk::ErrorTextArgKinds(code).count, {}, {}));
    for (char& c : filled)
      if (c == '\n') c = ' ';
  }
  // The view may point into `filled`, which therefore must stay unchanged until the line is
  // printed.
  std::string_view text = filled.empty() ? zk::ErrorTextUtf8(code) : std::string_view(filled);
  if (text.empty() && OwnTextFor(code)) text = OwnTextFor(code);
  // The views need not end in a zero byte, so each is printed with its length.
  std::fprintf(stderr, "zkengine: %.*s: error %u%s%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<unsigned>(code), text.empty() ? "" : ": ", static_cast<int>(text.size()), text.data());
  if (const char* hint = HintFor(code)) std::fprintf(stderr, "zkengine: %s\n", hint);
}

namespace {
// Holds one code only: marking another replaces it.
ZKRESULT g_reported = ZK_OK;
}  // namespace

void MarkReported(ZKRESULT code) { g_reported = code; }
// ZK_OK is also the starting value of g_reported, so it is ruled out first; otherwise success
// would count as reported before anything was marked.
bool WasReported(ZKRESULT code) { return code != ZK_OK && code == g_reported; }

namespace {
std::vector<std::string> g_closingLines;
}  // namespace

void SayAtTheEnd(std::string line) { g_closingLines.push_back(std::move(line)); }

// Hands the lines over in the order they were said and leaves the list empty, so a second call
// does not repeat them.
std::vector<std::string> TakeClosingLines() { return std::exchange(g_closingLines, {}); }

// ---- Questions ----

std::uint32_t CONSOLE_BRIDGE::AnswerFor(std::uint32_t flags, ANSWERS answers) {
  // The user's choice counts first, but only as far as the box has a button for it: with OK and
  // Cancel, Yes gives OK and No gives Cancel. On a box with OK alone, No finds no button and falls
  // through to OK.
  const bool yesNo = (flags & MB_BUTTON_YES) && (flags & MB_BUTTON_NO);
  if (answers == ANSWERS::Yes) {
    if (flags & MB_BUTTON_YES) return MB_ANSWER_YES;
    if (flags & MB_BUTTON_OK) return MB_ANSWER_OK;
  }
  if (answers == ANSWERS::No) {
    if (flags & MB_BUTTON_NO) return MB_ANSWER_NO;
    if (flags & MB_BUTTON_CANCEL) return MB_ANSWER_CANCEL;
  }
  // Reached when no choice was given, or when the box has no button that matches it.
  if (flags & MB_DEFAULT_YES) return MB_ANSWER_YES;
  if (flags & MB_DEFAULT_NO) return MB_ANSWER_NO;
  if (flags & MB_DEFAULT_CANCEL) return MB_ANSWER_CANCEL;
  if (flags & MB_DEFAULT_OK) return MB_ANSWER_OK;
  // A box without a default button takes its first one.
  if (yesNo || (flags & MB_BUTTON_YES)) return MB_ANSWER_YES;
  if (flags & MB_BUTTON_OK) return MB_ANSWER_OK;
  if (flags & MB_BUTTON_NO) return MB_ANSWER_NO;
  if (flags & MB_BUTTON_CANCEL) return MB_ANSWER_CANCEL;
  // A box that names no button at all is taken as a plain notice.
  return MB_ANSWER_OK;
}

namespace {

// Boxes whose texts speak of the window program (its buttons, a view of the result), said on the
// command line in its own terms. A question about the window's view is answered no: there is none.
struct COMMAND_LINE_WORDING {
  // Number of the engine's own text that this entry replaces; the box is recognised by that text.
  std::uint32_t uiText;
  const char* says;
  // Forces No even under --yes, provided the box has a No button. When false, the usual choice of
  // answer applies.
  bool answerNo;
};
constexpr COMMAND_LINE_WORDING kCommandLineWording[] = {
    {35, "the partitions were copied; zkengine list shows them", true},
    {38, "the image was restored; zkengine list shows its partitions", true},
    {100,
     "the room is too small for the partitions at their stored sizes; restore with --fit to shrink them to what "
     "their data needs, or give a larger --target",
     false},
};

// A box brings only its text and no number, so the whole text is compared. A text that differs in
// a single byte, for instance through a filled-in value, finds no entry and is shown as the engine
// wrote it.
const COMMAND_LINE_WORDING* CommandLineWordingOf(const char* text) {
  if (!text) return nullptr;
  for (const COMMAND_LINE_WORDING& w : kCommandLineWording) {
    const char* window = UiTextCp932(w.uiText);
    // A missing or empty table text is passed over, since it would otherwise match a box with an
    // empty text.
    if (window && *window && std::strcmp(window, text) == 0) return &w;
  }
  return nullptr;
}

}  // namespace

namespace {
// While the working path is empty, nothing is replaced.
std::string g_workingPath, g_shownPath;
}  // namespace

// Both paths are in the terminal's encoding, because the replacement is done on the converted
// text. An empty `working` ends the replacement.
void ShowPathAs(std::string working, std::string shown) {
  g_workingPath = std::move(working);
  g_shownPath = std::move(shown);
}

// Prints the box and answers at once. Texts with a command-line wording leave early, before the
// path replacement and the line that tells the answer.
std::uint32_t CONSOLE_BRIDGE::MessageBox(const char* text, std::uint32_t flags, const char* caption, std::uint32_t) {
  if (const COMMAND_LINE_WORDING* w = CommandLineWordingOf(text)) {
    std::fprintf(stderr, "zkengine: %s\n", w->says);
    if (w->answerNo && (flags & MB_BUTTON_NO)) return MB_ANSWER_NO;
    // After a stop request the box is answered as under --no, even if --yes was given, so that no
    // further work is agreed to.
    return AnswerFor(flags, StopRequested() ? ANSWERS::No : answers_);
  }
  std::string body = ToTerminal(text ? text : "");
  // An empty path would be found at every position, hence the test. The search goes on behind the
  // inserted path: with "/tmp/x" shown as "/tmp/x.img", starting again at the same place would
  // find "/tmp/x" without end.
  if (!g_workingPath.empty())
    for (std::size_t at = body.find(g_workingPath); at != std::string::npos;
         at = body.find(g_workingPath, at + g_shownPath.size()))
      body.replace(at, g_workingPath.size(), g_shownPath);
  // A status text offers no choice, so it is answered OK whatever the user chose.
  if (flags & MB_STATUS_ONLY) {
    std::fprintf(stderr, "zkengine: %s\n", body.c_str());
    return MB_ANSWER_OK;
  }
  const std::uint32_t answer = AnswerFor(flags, StopRequested() ? ANSWERS::No : answers_);
  const char* name = answer == MB_ANSWER_YES      ? "yes"
                     : answer == MB_ANSWER_NO     ? "no"
                     : answer == MB_ANSWER_CANCEL ? "cancel"
                                                  : "ok";
  // A box with nothing but OK is a notice: its text is printed without an "answered" line.
  const bool question = (flags & (MB_BUTTON_YES | MB_BUTTON_NO | MB_BUTTON_CANCEL)) != 0;
  if (caption && *caption) std::fprintf(stderr, "zkengine: [%s]\n", ToTerminal(caption).c_str());
  if (question)
    std::fprintf(stderr, "zkengine: %s\nzkengine: answered %s%s\n", body.c_str(), name,
                 StopRequested()                ? " (a stop was asked)"
                 : answers_ == ANSWERS::Default ? " (the default; --yes or --no to choose)"
                                                : "");
  else
    std::fprintf(stderr, "zkengine: %s\n", body.c_str());
  return answer;
}

// Errors and fatal findings take their text from the error texts. Other types try the message
// table first and fall back to the error texts as a warning. Only the error texts get p1 and p2
// filled in; a message from the table is printed as it stands.
ZKRESULT CONSOLE_BRIDGE::ShowMessageParams(std::uint32_t code, std::uint32_t type, std::uint32_t count, MSG_PARAM p1,
                                           MSG_PARAM p2) {
  // A fatal finding (it stops the work) is an error too: its code is one of the error texts.
  if (type == MSG_TYPE_ERROR || type == ZKERROR_FATAL) {
    std::fprintf(stderr, "zkengine: error %u: %s\n", static_cast<unsigned>(code),
                 ToTerminal(FilledErrorText(code, count, p1, p2)).c_str());
  } else {
    // Findings below error severity (a check's warnings) carry codes of the error texts, not of
    // the message table.
    const char* message = theMsgTable ? theMsgTable->GetString(code) : nullptr;
    // The table can answer with this fixed text instead of null, and both count as having no
    // message for the code.
    if (message && std::strcmp(message, "String Not Found") != 0) {
      std::fprintf(stderr, "zkengine: %s\n", ToTerminal(message).c_str());
    } else {
      std::fprintf(stderr, "zkengine: warning %u: %s\n", static_cast<unsigned>(code),
                   ToTerminal(FilledErrorText(code, count, p1, p2)).c_str());
    }
  }
  return ZK_OK;
}

// ---- Progress ----

CONSOLE_PROGRESS::CONSOLE_PROGRESS(bool show, std::string what)
    : show_(show), what_(std::move(what)), start_(std::chrono::steady_clock::now()), lastDraw_(start_) {
  // The engine's own record is current while the engine's globals exist; this one goes in front.
  if (!theProgressInfo) theProgressInfo = this;
  levelsShown = 1;
  // What the run reads and writes is counted from here: work that writes before its first progress
  // report (a format's system area, a repair's records) counts too.
  readAtStart_ = SectorsReadCount();
  // The counters are running totals, so Finish subtracts these starting values: 1000 at the start
  // and 5096 at the end give 4096 sectors, shown as 2.0 MiB.
  writtenAtStart_ = SectorsWrittenCount();
}

CONSOLE_PROGRESS::~CONSOLE_PROGRESS() {
  // Draw leaves the cursor on the progress line; this ends it when Finish did not, so that later
  // output starts on a line of its own.
  if (drawn_) std::fputs("\n", stderr);
}

std::string CONSOLE_PROGRESS::FormatSummary(std::string_view what, bool done, double seconds,
                                            std::uint64_t sectorsRead, std::uint64_t sectorsWritten) {
  // 2048 sectors of 512 bytes make one MiB.
  constexpr double kSectorsPerMiB = 2048.0;
  char line[256];
  const auto whole = static_cast<unsigned long>(seconds);
  char took[32];
  // Whole minutes and seconds from one minute on, with the fraction dropped: 125.7 s reads "2:05
  // min", while 8.3 s reads "8.3 s".
  if (whole >= 60) std::snprintf(took, sizeof(took), "%lu:%02lu min", whole / 60, whole % 60);
  else std::snprintf(took, sizeof(took), "%.1f s", seconds);
  // Amounts under a tenth of a MiB are given in KiB: a few sectors written never read as nothing.
  const auto amount = [](std::uint64_t sectors) {
    char text[32];
    // The limit is 204.8 sectors: 204 read as "102.0 KiB" and 205 as "0.1 MiB". Zero is left to
    // the MiB form and reads "0.0 MiB".
    if (sectors > 0 && sectors < kSectorsPerMiB / 10)
      std::snprintf(text, sizeof(text), "%.1f KiB", static_cast<double>(sectors) / 2);
    else
      std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(sectors) / kSectorsPerMiB);
    return std::string(text);
  };
  std::snprintf(line, sizeof(line), "zkengine: %.*s: %s %s; %s read and %s written on the disks",
                static_cast<int>(what.size()), what.data(), done ? "done in" : "ended after", took,
                amount(sectorsRead).c_str(), amount(sectorsWritten).c_str());
  return line;
}

// Prints the summary once at most, and not at all for work without a label or work that never
// reported a change.
void CONSOLE_PROGRESS::Finish(bool done) {
  if (finished_ || what_.empty() || !started_.load()) return;
  finished_ = true;
  // The progress line as it stood at the end, before the summary.
  if (show_) {
    // Forced, because the time limit between redraws could otherwise leave an older percentage
    // standing.
    Draw(true);
    std::fputs("\n", stderr);
    // The line is ended already; without this the destructor would add an empty one.
    drawn_ = false;
  }
  // Time runs from the first reported change, so preparation before it is not counted, unlike the
  // sectors, which count from construction.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
  std::fprintf(stderr, "%s\n",
               FormatSummary(what_, done, seconds, SectorsReadCount() - readAtStart_,
                             SectorsWrittenCount() - writtenAtStart_)
                   .c_str());
}

std::string CONSOLE_PROGRESS::FormatLine(std::uint32_t percent, double megabytes, double seconds) {
  char line[128];
  const double rate = seconds > 0 ? megabytes / seconds : 0;
  // At 0 percent the estimate would divide by zero, and above 100 the unsigned `100 - percent`
  // would wrap to a huge number, so these show the rate alone.
  if (percent == 0 || percent >= 100 || seconds <= 0) {
    std::snprintf(line, sizeof(line), "%3u%%  %.1f MB/s", percent, rate);
  } else {
    // Assumes the rest goes at the pace so far and rounds to whole seconds: 25 percent and 60 MB
    // after 30 s give 30 * 75 / 25 = 90, shown as " 25%  2.0 MB/s  1:30 left".
    const auto left = static_cast<unsigned long>(seconds * (100 - percent) / percent + 0.5);
    std::snprintf(line, sizeof(line), "%3u%%  %.1f MB/s  %lu:%02lu left", percent, rate, left / 60, left % 60);
  }
  return line;
}

void CONSOLE_PROGRESS::Draw(bool force) {
  if (!show_) return;
  const auto now = std::chrono::steady_clock::now();
  // At most about four redraws a second, however often the engine reports. lastDraw_ starts at
  // construction, so work that ends within 250 ms draws no line before Finish.
  if (!force && now - lastDraw_ < std::chrono::milliseconds(250)) return;
  lastDraw_ = now;
  const PROGRESS* main = GetMainProgress();
  const std::uint32_t percent = main ? main->GetPercent() : 0;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // The carriage return writes over the former line, and the three blanks wipe up to three
  // characters left from a longer one.
  std::fprintf(stderr, "\r%s   ", FormatLine(percent, megabytesTotal, seconds).c_str());
  drawn_ = true;
}

void CONSOLE_PROGRESS::Begin() {
  // The exchange tests and sets in one step, so "started" is printed once even if reports come
  // from several threads. The label is tested first: without one started_ stays false and Finish
  // stays silent too.
  if (what_.empty() || started_.exchange(true)) return;
  startedAt_ = std::chrono::steady_clock::now();
  std::fprintf(stderr, "zkengine: %s: started\n", what_.c_str());
}

std::uint32_t CONSOLE_PROGRESS::Callback(std::uint32_t kind, std::uint32_t, std::uintptr_t, std::uint32_t,
                                         std::uint32_t) {
  // Begin comes before Draw so that the "started" line stands above the progress line.
  if (kind == PROGRESS_KIND_CHANGED) Begin();
  if (kind == PROGRESS_KIND_CHANGED) Draw(false);
  // Given for every kind of report, not only for changes, so a stop request reaches the work at
  // its next call here.
  return StopRequested() ? PROGRESS_ANSWER_CANCEL : PROGRESS_ANSWER_CONTINUE;
}

}  // namespace zkengine
