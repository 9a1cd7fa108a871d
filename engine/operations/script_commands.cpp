/*
 * Checks and runs partitioning scripts. ScriptRunNamed takes a built-in script or opens a file;
 * ScriptRun reads the lines, normalises each one and finds its handler in kCommands by the
 * keyword. A script from a stream is first read through by CheckScript and then rewound, so a line
 * refused there stops it before anything is changed. The handlers work together through
 * GetScriptState: SELECT commands store a disk, a partition, a free space or an image partition,
 * and later commands act on them through GetScriptEntryPoints. The first command that fails ends
 * the run, and its line is kept for ScriptFailedLine.
 */
#include "engine/operations/script_commands.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/script_args.h"
#include "engine/operations/script_condition.h"
#include "engine/operations/script_create.h"
#include "engine/operations/script_entry_points.h"
#include "foundation/debug_log.h"
#include "foundation/error_message.h"
#include "foundation/logging_file.h"
#include "foundation/memory.h"
#include "foundation/program_directory.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/protected_partitions.h"
#include "engine/operations/run_time_control.h"

namespace {

// The line the last run stopped at.
std::string g_failedLine;

// One run of a script.
struct RUN {
  SCRIPT_SOURCE* source = nullptr;
  // Where the script begins in its stream, used for the rewind after the check and for GOTO. It
  // holds a position only while haveStart is true, which a source without a stream never sets.
  std::fpos_t start{};
  bool haveStart = false;
  // Ends the loop of ScriptRun before the next line is read; REBOOT sets it.
  bool stop = false;
  // Passed on to the caller of ScriptRun; nothing here restarts the machine.
  bool reboot = false;
  std::string parameter;  // the parameter of the line's message (image number)
};

using HANDLER = ZKRESULT (*)(RUN& run, const char* args);

// A handler gets the rest of the line after its keyword. That rest keeps the blank after its last
// word, which is why the handlers compare with "ALL " or "FIRST " and not with the bare word.
struct COMMAND {
  const char* keyword;  // normalised: upper case, one blank after every word
  HANDLER handler;
};

// A line as the log shows it: without the blanks around it.
std::string Trimmed(const std::string& line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

std::string SwitchText(std::uint32_t id) {
  const char* value = nullptr;
  // A switch that is not set, cannot be read or has no text gives the same empty string, which
  // callers take as not given.
  if (!SwitchIsSet(id) || theSwitchTable->GetString(id, &value) != ZK_OK || !value) return {};
  return value;
}

bool FeatureOn(const char* key) { return GetFeatureInt("DLFeatures", key, 0) != 0; }

// The extended partition has a kind of its own and does not count; it is reached only by the
// commands that look it up by that kind.
bool IsPartition(const PI* pi) {
  const std::int32_t kind = GetPiKind(pi);
  return kind == PI_KIND_PRIMARY || kind == PI_KIND_LOGICAL;
}

// Looked up by number on each call, so no pointer to a disk is kept from one command to the next.
// Callers must expect null.
DRIVE_INFO* CurrentDisk() { return ScriptFindDisk(GetScriptState().currentDisk); }

// The one selected partition.
ZKRESULT SelectedPartition(PI** pi) {
  const SCRIPT_STATE& state = GetScriptState();
  DRIVE_INFO* disk = CurrentDisk();
  if (!disk) return ERR_SCRIPT_NO_DISK;
  // Tested before the number, because SELECT PARTITION ALL sets the number to 0 and the user would
  // otherwise be told that nothing is selected.
  if (state.allPartitions) return ERR_SCRIPT_ONE_PARTITION;
  if (state.currentPartition == 0) return ERR_SCRIPT_NO_PARTITION;
  *pi = ScriptRecordByNumber(disk, state.currentPartition);
  return *pi ? ZK_OK : ERR_SCRIPT_PARTITION_NOT_FOUND;
}

// Words after the keyword: none is wanted.
ZKRESULT NoArguments(const char* args) { return *args ? ERR_SCRIPT_BAD_PARAMETER : ZK_OK; }

// The whole rest of the line has to match, its last blank included: "ALL X " is not "ALL ".
bool Is(const char* args, const char* word) { return std::strcmp(args, word) == 0; }

// The disk, the PROTECT words, the chosen image partition and the settings survive this.
void ClearSelection() {
  SCRIPT_STATE& state = GetScriptState();
  state.currentPartition = 0;
  state.currentFreeSpace = 0;
  state.allPartitions = false;
}

// ---- Selections ----

ZKRESULT SelectDrive(RUN&, const char* args) {
  std::int32_t number = 0, length = 0;
  // The length is set only when ScriptGetNumber succeeds, so that call must stay first. After the
  // number one blank and the end of the line are required: "1 2 " is refused.
  if (!ScriptGetNumber(args, &number, &length) || args[length] != ' ' || args[length + 1] != 0)
    return ERR_SCRIPT_DRIVE_NUMBER;
  // The sign is tested before the cast, since a variable can supply a negative number that would
  // turn into a large unsigned one.
  if (number <= 0 || !ScriptFindDisk(static_cast<std::uint32_t>(number))) return ERR_SCRIPT_WRONG_DRIVE;
  // The old selections are dropped only once the new disk is known to exist; a failed SELECT DRIVE
  // leaves them in place.
  ClearSelection();
  GetScriptState().currentDisk = static_cast<std::uint16_t>(number);
  GetScriptState().protect.clear();
  return ZK_OK;
}

// Selects among the disk's records that pass the filter: FIRST, NEXT, PREV, LAST, LARGEST or a
// number; the record's number goes to *current.
ZKRESULT SelectRecord(const char* args, bool (*filter)(const PI*), std::int16_t* current, ZKRESULT notFound) {
  DRIVE_INFO* disk = CurrentDisk();
  if (!disk) return ERR_SCRIPT_NO_DISK;
  std::vector<std::pair<std::int32_t, const PI*>> records;
  std::int32_t n = 0;
  for (const PI* pi = disk->firstPi; pi; pi = pi->next) {
    // The numbers count all records but these, whether they pass the filter or not: with a
    // primary, a free space and a logical partition, the partitions get 1 and 3 and the free space
    // 2. ScriptRecordByNumber later turns such a number back into a record, so both must count
    // alike.
    if (pi->fsCode == FS_EPBR) continue;
    ++n;
    if (filter(pi)) records.emplace_back(n, pi);
  }
  // Numbers start at 1, so 0 is free to mean that nothing was found.
  std::int32_t chosen = 0;
  std::int32_t number = 0, length = 0;
  if (Is(args, "FIRST ")) {
    if (!records.empty()) chosen = records.front().first;
  } else if (Is(args, "LAST ")) {
    if (!records.empty()) chosen = records.back().first;
  } else if (Is(args, "NEXT ")) {
    // With nothing selected *current is 0: NEXT then takes the first record, while PREV finds
    // none.
    for (const auto& r : records)
      if (r.first > *current) {
        chosen = r.first;
        break;
      }
  } else if (Is(args, "PREV ")) {
    // There is no break here: the numbers rise, so the last one below *current is the nearest.
    for (const auto& r : records)
      if (r.first < *current) chosen = r.first;
  } else if (Is(args, "LARGEST ")) {
    // Of records of equal size the first wins, and one of zero sectors is never chosen.
    std::uint32_t largest = 0;
    for (const auto& r : records)
      if (r.second->sectorCount > largest) {
        largest = r.second->sectorCount;
        chosen = r.first;
      }
  } else if (ScriptGetNumber(args, &number, &length) && args[length] == ' ' && args[length + 1] == 0) {
    // A number given in the script counts only the records that passed the filter. In the example
    // of partitions 1 and 3, SELECT PARTITION 2 takes the second of them and stores 3.
    if (number > 0 && static_cast<std::size_t>(number) <= records.size()) chosen = records[number - 1].first;
  } else {
    return ERR_SCRIPT_BAD_PARAMETER;
  }
  // *current has not been touched, so a selection that fails leaves the earlier one in force.
  if (chosen == 0) return notFound;
  *current = static_cast<std::int16_t>(chosen);
  return ZK_OK;
}

bool FilterPartition(const PI* pi) { return IsPartition(pi); }
bool FilterFreeSpace(const PI* pi) { return pi->fsCode == FS_FREE; }

ZKRESULT SelectPartition(RUN&, const char* args) {
  SCRIPT_STATE& state = GetScriptState();
  if (Is(args, "ALL ")) {
    if (!CurrentDisk()) return ERR_SCRIPT_NO_DISK;
    state.allPartitions = true;
    // With the number at 0, a SELECT PARTITION NEXT after ALL begins at the first partition.
    state.currentPartition = 0;
    return ZK_OK;
  }
  const ZKRESULT r = SelectRecord(args, FilterPartition, &state.currentPartition, ERR_SCRIPT_PARTITION_NOT_FOUND);
  // A failed selection does not end an earlier ALL.
  if (r == ZK_OK) state.allPartitions = false;
  return r;
}

ZKRESULT SelectFreeSpace(RUN&, const char* args) {
  SCRIPT_STATE& state = GetScriptState();
  return SelectRecord(args, FilterFreeSpace, &state.currentFreeSpace, ERR_SCRIPT_FREE_SPACE_NOT_FOUND);
}

// ---- Table changes ----

ZKRESULT DeleteOne(RUN&, const char* args) {
  // The form "if (ZKRESULT r = ...) return r", used throughout the handlers, passes on any code
  // that is not 0; it depends on ZK_OK being 0.
  if (ZKRESULT r = NoArguments(args)) return r;
  PI* pi = nullptr;
  if (ZKRESULT r = SelectedPartition(&pi)) return r;
  if (!IsPartition(pi)) return ERR_SCRIPT_PARTITION_NOT_FOUND;
  const ZKRESULT r = GetScriptEntryPoints().remove(pi, 0);
  // The selections go whether or not the removal succeeded, so another DELETE needs a new SELECT
  // PARTITION first.
  ClearSelection();
  return r;
}

// The last record of a kind on the disk, or null.
PI* LastOfKind(DRIVE_INFO* disk, std::int32_t kind) {
  PI* last = nullptr;
  for (PI* pi = disk->firstPi; pi; pi = pi->next)
    if (GetPiKind(pi) == kind) last = pi;
  return last;
}

// The start sectors of the partitions that PROTECT PARTITION keeps on the disk.
ZKRESULT ProtectedStarts(DRIVE_INFO* disk, std::set<std::uint32_t>* kept) {
  const std::string& words = GetScriptState().protect;
  if (words.empty()) return ZK_OK;
  std::vector<std::uint8_t> marks;
  if (ZKRESULT r = MarkProtectedPartitions(disk->firstPi, words.c_str(), &marks)) return r;
  // The marks lie parallel to the record list, so i has to step with every record, including those
  // that are no partitions. Start sectors are collected because pointers and numbers do not
  // outlast the rebuilding of the records during DELETE ALL.
  std::size_t i = 0;
  for (const PI* pi = disk->firstPi; pi; pi = pi->next, ++i)
    if (i < marks.size() && marks[i] && IsPartition(pi)) kept->insert(pi->startSector);
  return ZK_OK;
}

// The last record of a kind on the disk that is not kept, or null.
PI* LastToDelete(DRIVE_INFO* disk, std::int32_t kind, const std::set<std::uint32_t>& kept) {
  PI* last = nullptr;
  for (PI* pi = disk->firstPi; pi; pi = pi->next)
    if (GetPiKind(pi) == kind && !kept.count(pi->startSector)) last = pi;
  return last;
}

ZKRESULT DeleteAll(RUN&, const char* args) {
  if (ZKRESULT r = NoArguments(args)) return r;
  DRIVE_INFO* disk = CurrentDisk();
  if (!disk) return ERR_SCRIPT_NO_DISK;
  ClearSelection();
  std::set<std::uint32_t> kept;
  // This has to come before the first deletion: FIRST and LAST refer to the table as it stands
  // now, and would fall on other partitions once some are gone.
  if (ZKRESULT r = ProtectedStarts(disk, &kept)) return r;
  const SCRIPT_ENTRY_POINTS& engine = GetScriptEntryPoints();
  // Every deletion rebuilds the disk's records: each step looks them up again. Logical partitions
  // go last first, then the extended partition (unless it keeps a protected one), then the
  // primaries.
  for (const std::int32_t kind : {PI_KIND_LOGICAL, PI_KIND_EXTENDED, PI_KIND_PRIMARY}) {
    // Any logical partition left at this point is a protected one, as the pass before has removed
    // all others.
    if (kind == PI_KIND_EXTENDED && LastOfKind(disk, PI_KIND_LOGICAL)) continue;
    while (PI* pi = LastToDelete(disk, kind, kept)) {
      // Copied before the removal, because the record behind pi may not exist after it.
      const std::uint32_t start = pi->startSector;
      if (ZKRESULT r = engine.remove(pi, 0)) return r;
      // A record that is still there after its deletion would be deleted forever.
      const PI* again = LastToDelete(disk, kind, kept);
      if (again && again->startSector == start) return ERR_SCRIPT_PARTITION_NOT_FOUND;
    }
  }
  return ZK_OK;
}

// PROTECT PARTITION FIRST|LAST|DIAGNOSTIC|UNKNOWN: a later DELETE ALL on this disk keeps the first
// or the last partition, the PC makers' utility and diagnostic partitions, or those of file
// systems this engine does not know. SELECT DRIVE forgets them.
ZKRESULT ProtectPartition(RUN&, const char* args) {
  if (!CurrentDisk()) return ERR_SCRIPT_NO_DISK;
  // The stored word leaves out the blank that ends it on the line: "LAST " is kept as LAST.
  std::string word;
  for (const char* w : {"FIRST ", "LAST ", "DIAGNOSTIC ", "UNKNOWN "})
    if (Is(args, w)) word.assign(w, std::strlen(w) - 1);
  if (word.empty()) return ERR_SCRIPT_BAD_PARAMETER;
  std::string& words = GetScriptState().protect;
  // Several PROTECT lines add up: FIRST and then LAST gives "FIRST,LAST", the list that
  // ProtectedStarts hands on.
  words += (words.empty() ? "" : ",") + word;
  return ZK_OK;
}

ZKRESULT DeleteExtended(RUN&, const char* args) {
  if (ZKRESULT r = NoArguments(args)) return r;
  DRIVE_INFO* disk = CurrentDisk();
  if (!disk) return ERR_SCRIPT_NO_DISK;
  PI* extended = LastOfKind(disk, PI_KIND_EXTENDED);
  if (!extended) return ERR_SCRIPT_PARTITION_NOT_FOUND;
  // The extended partition goes only when it is empty, and this is tested before the selections
  // are cleared, so a refusal changes nothing.
  if (LastOfKind(disk, PI_KIND_LOGICAL)) return ERR_SCRIPT_EXTENDED_NOT_EMPTY;
  ClearSelection();
  return GetScriptEntryPoints().remove(extended, 0);
}

ZKRESULT Create(RUN&, const char* args) {
  // A command that is switched off answers like an unknown one, but only when it is reached:
  // CheckLine looks at the keyword alone, so the lines before it will have run.
  if (FeatureOn("DisableCreate")) return ERR_SCRIPT_UNKNOWN_COMMAND;
  SCRIPT_STATE& state = GetScriptState();
  DRIVE_INFO* disk = CurrentDisk();
  if (!disk) return ERR_SCRIPT_NO_DISK;
  if (state.currentFreeSpace == 0) return ERR_SCRIPT_NO_FREE_SPACE;
  PI* freeSpace = ScriptRecordByNumber(disk, state.currentFreeSpace);
  // The number may be older than the last change of the table and name another record by now, so
  // the record is looked up again and must still be free space.
  if (!freeSpace || freeSpace->fsCode != FS_FREE) return ERR_SCRIPT_NOT_FREE_SPACE;
  CREATE_OPTIONS options;
  std::int32_t position = 0;
  if (ZKRESULT r = ScriptParseCreateOptions(args, &position, &options)) return r;
  // From here on the free space counts as used, even if the creation fails. A bad option above
  // returns earlier and leaves it selected. currentPartition is not changed here.
  state.currentFreeSpace = 0;
  state.allPartitions = false;
  return ScriptCreatePartition(freeSpace, &options, state.sectorCheck ? SCRIPT_CREATE_SCAN : 0);
}

ZKRESULT SetActive(RUN&, const char* args) {
  if (ZKRESULT r = NoArguments(args)) return r;
  PI* pi = nullptr;
  if (ZKRESULT r = SelectedPartition(&pi)) return r;
  return GetScriptEntryPoints().setActive(pi);
}

// The hide entry point toggles: it is called only when the partition is not yet as asked.
ZKRESULT HideAs(const char* args, bool hidden) {
  if (ZKRESULT r = NoArguments(args)) return r;
  PI* pi = nullptr;
  if (ZKRESULT r = SelectedPartition(&pi)) return r;
  // Asking for the state the partition already has is a success: a second HIDE compares true with
  // true and returns without a call.
  if (IsHiddenType(pi->typeByte) == hidden) return ZK_OK;
  return GetScriptEntryPoints().hide(pi);
}
ZKRESULT Hide(RUN&, const char* args) { return HideAs(args, true); }
ZKRESULT Unhide(RUN&, const char* args) { return HideAs(args, false); }

// ---- Settings ----

ZKRESULT SectorCheck(RUN&, const char* args) {
  // The setting lasts until the next SECTOR CHECK changes it, and CREATE reads it to decide on
  // SCRIPT_CREATE_SCAN.
  if (Is(args, "ON ")) GetScriptState().sectorCheck = true;
  else if (Is(args, "OFF ")) GetScriptState().sectorCheck = false;
  else return ERR_SCRIPT_BAD_PARAMETER;
  return ZK_OK;
}

// *out is written only when the whole argument is good. SetImageFileName passes the state's own
// string, so a malformed line keeps the file name set before.
ZKRESULT QuotedSetting(const char* args, std::string* out) {
  std::string text;
  std::int32_t length = 0;
  if (!ScriptGetQuotedText(args, &text, &length) || std::strcmp(args + length, " ") != 0)
    return ERR_SCRIPT_BAD_PARAMETER;
  *out = text;
  return ZK_OK;
}
ZKRESULT SetDescription(RUN&, const char* args) {
  std::string text;
  if (ZKRESULT r = QuotedSetting(args, &text)) return r;
  GetScriptState().description = ScriptEscapeText(text, true);
  return ZK_OK;
}
ZKRESULT SetImageFileName(RUN&, const char* args) { return QuotedSetting(args, &GetScriptState().imageFileName); }

// ---- Images and sizes ----

// Shown on the status line and written to the log: what a command needs or cannot do.
void Tell(const std::string& text) {
  GetUIBridge()->MessageBox(text.c_str(), MB_STATUS_ONLY | MB_ICON_INFORMATION);
  WriteLogFile(text);
}

// The image file of STORE, SELECT IMAGE and RESTORE: SET IMAGE FILENAME's, else the one of /IMG=.
// Empty (and the user told where to give one) when there is none.
std::string ImageFileName() {
  const SCRIPT_STATE& state = GetScriptState();
  if (!state.imageFileName.empty()) return state.imageFileName;
  const std::string name = SwitchText(SW_IMG);
  if (name.empty()) Tell("No image file: give /IMG=FILE on the command line, or SET IMAGE FILENAME \"FILE\" first");
  return name;
}

// SELECT IMAGE n|ALL: partitions of the image file, which must hold them.
ZKRESULT SelectImage(RUN&, const char* args) {
  SCRIPT_STATE& state = GetScriptState();
  const std::string image = ImageFileName();
  if (image.empty()) return ERR_SCRIPT_NO_IMAGE_FILE_NAME;
  // The image file is looked at now, so it must exist when SELECT IMAGE runs; a count of 0 is
  // taken as no image found.
  const std::uint32_t count = ScriptGetImagePartitionCount(image.c_str());
  if (count == 0) return ERR_SCRIPT_IMAGE_NOT_FOUND;
  std::int32_t number = 0, length = 0;
  if (Is(args, "ALL ")) {
    // 0 stands for all partitions and 1 up to the count for a single one. A negative value is what
    // RESTORE takes as no SELECT IMAGE yet, so it must not be stored here.
    state.imagePartition = 0;
  } else if (ScriptGetNumber(args, &number, &length) && args[length] == ' ' && args[length + 1] == 0) {
    if (number <= 0 || static_cast<std::uint32_t>(number) > count) return ERR_SCRIPT_BAD_PARAMETER;
    state.imagePartition = number;
  } else {
    return ERR_SCRIPT_BAD_PARAMETER;
  }
  return ZK_OK;
}

// MAX, or a size in MB (whole or with a fraction): 0 sectors for MAX.
ZKRESULT ResizeSize(const char* args, std::uint32_t* sectors) {
  if (Is(args, "MAX ")) {
    *sectors = 0;
    return ZK_OK;
  }
  const std::string text(args);
  // One MB is 2048 sectors of 512 bytes: 1.5 gives 3072. The product is compared with the 32-bit
  // maximum before the cast, which would be undefined for a larger value.
  double mb = 0;
  if (text.size() < 2 || text.back() != ' ' || !ScriptParseReal(text.substr(0, text.size() - 1), &mb) || mb <= 0 ||
      mb * 2048 > 0xFFFFFFFF)
    return ERR_SCRIPT_BAD_PARAMETER;
  *sectors = static_cast<std::uint32_t>(mb * 2048);
  // A size below one sector is cut to 0, as 0.0001 MB is, and 0 already means MAX; without this
  // test a tiny size would ask for the largest one.
  return *sectors ? ZK_OK : ERR_SCRIPT_BAD_PARAMETER;
}

ZKRESULT ResizePartition(RUN&, const char* args) {
  if (FeatureOn("DisableResize")) return ERR_SCRIPT_UNKNOWN_COMMAND;
  std::uint32_t sectors = 0;
  if (ZKRESULT r = ResizeSize(args, &sectors)) return r;
  PI* pi = nullptr;
  if (ZKRESULT r = SelectedPartition(&pi)) return r;
  if (!IsPartition(pi)) return ERR_SCRIPT_PARTITION_NOT_FOUND;
  // The selected partition stays selected after this, unlike after RESIZE EXTENDED, which clears
  // the selections.
  return GetScriptEntryPoints().resizePartition(pi, sectors);
}

ZKRESULT ResizeExtended(RUN&, const char* args) {
  if (FeatureOn("DisableResize")) return ERR_SCRIPT_UNKNOWN_COMMAND;
  std::uint32_t sectors = 0;
  if (ZKRESULT r = ResizeSize(args, &sectors)) return r;
  DRIVE_INFO* disk = CurrentDisk();
  if (!disk) return ERR_SCRIPT_NO_DISK;
  // No selected partition is needed: the disk's extended partition is found by its kind.
  PI* extended = LastOfKind(disk, PI_KIND_EXTENDED);
  if (!extended) return ERR_SCRIPT_PARTITION_NOT_FOUND;
  ClearSelection();
  return GetScriptEntryPoints().resizePartition(extended, sectors);
}

// RESIZE IMAGE PROPORTIONAL|NO|MAX|MOST SPACE: how later RESTOREs size the partitions.
ZKRESULT ResizeImage(RUN&, const char* args) {
  if (FeatureOn("DisableResize")) return ERR_SCRIPT_UNKNOWN_COMMAND;
  // The mode is written only by a matching word, so a bad one leaves the earlier choice standing.
  std::uint32_t& mode = GetScriptState().imageResize;
  if (Is(args, "PROPORTIONAL ")) mode = SCRIPT_RESIZE_PROPORTIONAL;
  else if (Is(args, "NO ")) mode = SCRIPT_RESIZE_NO;
  else if (Is(args, "MAX ")) mode = SCRIPT_RESIZE_MAX;
  else if (Is(args, "MOST SPACE ")) mode = SCRIPT_RESIZE_MOST_SPACE;
  else return ERR_SCRIPT_BAD_PARAMETER;
  return ZK_OK;
}

// STORE [WITH COMPRESSION OFF|LOW|HIGH]: the one selected partition, or after SELECT PARTITION ALL
// every partition of the disk that can be imaged, into a new image file.
ZKRESULT Store(RUN&, const char* args) {
  SCRIPT_STORE request;
  // The keyword "STORE " takes the line's last blank with it, so a plain STORE leaves an empty
  // rest. NoArguments counts on the same thing.
  if (Is(args, "") || Is(args, "WITH COMPRESSION OFF ")) request.compression = SCRIPT_COMPRESS_OFF;
  else if (Is(args, "WITH COMPRESSION LOW ")) request.compression = SCRIPT_COMPRESS_LOW;
  else if (Is(args, "WITH COMPRESSION HIGH ")) request.compression = SCRIPT_COMPRESS_HIGH;
  else return ERR_SCRIPT_BAD_PARAMETER;
  const SCRIPT_STATE& state = GetScriptState();
  std::vector<PI*> partitions;
  if (state.allPartitions) {
    DRIVE_INFO* disk = CurrentDisk();
    if (!disk) return ERR_SCRIPT_NO_DISK;
    // Records that are no partitions or cannot be imaged are passed over without an error; the
    // command fails only when none is left.
    for (PI* pi = disk->firstPi; pi; pi = pi->next)
      if (IsPartition(pi) && IsImageableFsType(pi->fsCode)) partitions.push_back(pi);
    if (partitions.empty()) return ERR_SCRIPT_PARTITION_NOT_FOUND;
  } else {
    PI* pi = nullptr;
    if (ZKRESULT r = SelectedPartition(&pi)) return r;
    partitions.push_back(pi);
  }
  const std::string image = ImageFileName();
  if (image.empty()) return ERR_SCRIPT_NO_IMAGE_FILE_NAME;
  // The request holds pointers into the vector, the local image name and the script state, so all
  // of them must stay unchanged until the store call returns.
  request.partitions = partitions.data();
  request.count = static_cast<std::uint32_t>(partitions.size());
  request.imagePath = image.c_str();
  request.description = state.description.c_str();
  return GetScriptEntryPoints().store(request);
}

// RESTORE: the image partitions of SELECT IMAGE into the selected free space, sized as RESIZE
// IMAGE said.
ZKRESULT Restore(RUN&, const char* args) {
  if (ZKRESULT r = NoArguments(args)) return r;
  SCRIPT_STATE& state = GetScriptState();
  DRIVE_INFO* disk = CurrentDisk();
  if (!disk) return ERR_SCRIPT_NO_DISK;
  // 0 is a valid choice here, meaning all partitions, so only a negative number says that nothing
  // was chosen.
  if (state.imagePartition < 0) return ERR_SCRIPT_NO_IMAGE;
  if (state.currentFreeSpace == 0) return ERR_SCRIPT_NO_FREE_SPACE;
  PI* freeSpace = ScriptRecordByNumber(disk, state.currentFreeSpace);
  if (!freeSpace || freeSpace->fsCode != FS_FREE) return ERR_SCRIPT_NOT_FREE_SPACE;
  const std::string image = ImageFileName();
  if (image.empty()) return ERR_SCRIPT_NO_IMAGE_FILE_NAME;
  SCRIPT_RESTORE request;
  // The pointer is taken while the number still names the record. ClearSelection resets only the
  // numbers and the flag in the state, so the request remains complete.
  request.freeSpace = freeSpace;
  request.imagePath = image.c_str();
  request.imagePartition = state.imagePartition;
  request.resize = state.imageResize;
  // The restore rebuilds the disk's records: the selections no longer name what they named.
  ClearSelection();
  return GetScriptEntryPoints().restore(request);
}

// DOWNLOAD would receive the image from a multicast session; this program has no client for one.
ZKRESULT Download(RUN&, const char*) {
  Tell("DOWNLOAD: this program cannot receive an image from a multicast session; copy the image file and use "
       "SET IMAGE FILENAME and RESTORE");
  // The keyword is in the table, so the check accepts the line; the script stops here only when
  // the line is reached, for example not after an IF that does not hold.
  return ERR_UNSUPPORTED_REQUEST;
}

ZKRESULT Reboot(RUN& run, const char* args) {
  if (ZKRESULT r = NoArguments(args)) return r;
  // ScriptRun still logs this line and then leaves its loop, so lines after REBOOT are checked but
  // not run.
  run.stop = true;
  run.reboot = true;
  return ZK_OK;
}

// ---- Messages and flow ----

std::string NumberText(float value) {
  // Large enough for any finite float: 39 digits before the point, a sign, the point and four
  // decimals make 45 characters.
  char text[48];
  const double v = value;
  if (v == static_cast<double>(static_cast<std::int64_t>(v)) && v > -2147483648.0 && v < 2147483648.0) {
    const auto end = std::to_chars(text, text + sizeof(text), static_cast<std::int64_t>(v)).ptr;
    return std::string(text, end);
  }
  // Values that are not whole get four decimals: 2.5 becomes 2.5000, while a whole 5 is shown as
  // 5.
  const auto end = std::to_chars(text, text + sizeof(text), v, std::chars_format::fixed, 4).ptr;
  std::string s(text, end);
  if (s.size() < 6) s.insert(0, 6 - s.size(), ' ');
  return s;
}

// The words after MESSAGE, each a quoted text (shown as written), a number, a variable or a
// function; the texts are joined and shown.
ZKRESULT BuildMessage(const char* args, bool syntaxOnly, std::string* out) {
  const char* cursor = args;
  // During the check no selection has been made yet, so disk and pi stay null, and
  // ScriptGetOperand is told to look at the syntax only.
  DRIVE_INFO* disk = syntaxOnly ? nullptr : CurrentDisk();
  PI* pi = nullptr;
  if (!syntaxOnly && !GetScriptState().allPartitions) pi = ScriptRecordByNumber(disk, GetScriptState().currentPartition);
  while (*cursor == ' ') ++cursor;
  if (!*cursor) return ERR_SCRIPT_BAD_PARAMETER;
  while (*cursor) {
    std::string quoted;
    std::int32_t length = 0;
    // The parts are joined without a separator, so a blank between them must stand inside the
    // quotes: "Disk " followed by an operand of value 5 shows Disk 5.
    if (ScriptGetQuotedText(cursor, &quoted, &length)) {
      *out += quoted;
      cursor += length;
    } else {
      std::uint32_t kind = 0;
      char text[kScriptTextMax + 1] = {};
      bool boolean = false;
      float number = 0;
      // On a failure *out may already hold the parts before this one; both callers then drop the
      // text.
      if (ZKRESULT r = ScriptGetOperand(&cursor, disk, pi, &kind, text, &boolean, &number, syntaxOnly)) return r;
      if (kind == SCRIPT_OPERAND_NUMBER) *out += NumberText(number);
      else if (kind == SCRIPT_OPERAND_BOOLEAN) *out += boolean ? "TRUE" : "FALSE";
      else *out += text;
    }
    while (*cursor == ' ') ++cursor;
  }
  return ZK_OK;
}

ZKRESULT Message(RUN&, const char* args) {
  std::string text;
  if (ZKRESULT r = BuildMessage(args, false, &text)) return r;
  GetUIBridge()->MessageBox(text.c_str(), MB_STATUS_ONLY | MB_ICON_INFORMATION);
  WriteLogFile(text);
  return ZK_OK;
}

// ScriptRun passes over label lines itself, so this is reached only by a ':' that follows an IF,
// where there is nothing to do.
ZKRESULT Label(RUN&, const char*) { return ZK_OK; }

ZKRESULT Goto(RUN& run, const char* args) {
  std::string line;
  // The jump is made in run.source, which ScriptRun reads from, so its loop needs no word of it:
  // the next ScriptGetLine continues wherever the source then stands.
  return ScriptGotoLabel(args, &line, run.source, run.haveStart ? &run.start : nullptr);
}

// Declared ahead because If calls it, while its definition needs Recognise and the command table,
// which in turn names If.
ZKRESULT RunCommandText(RUN& run, const char* line);

ZKRESULT If(RUN& run, const char* args) {
  const char* cursor = args;
  DRIVE_INFO* disk = CurrentDisk();
  // After SELECT PARTITION ALL there is no single partition to ask about, so the condition gets
  // null for it.
  PI* pi = GetScriptState().allPartitions ? nullptr : ScriptRecordByNumber(disk, GetScriptState().currentPartition);
  bool holds = false;
  if (ZKRESULT r = ScriptEvalCondition(&holds, &cursor, disk, pi, false)) return r;
  while (*cursor == ' ') ++cursor;
  // Tested before the result is used, so an IF without a command fails even when its condition
  // does not hold.
  if (!*cursor) return ERR_SCRIPT_INVALID_LINE;
  // The rest of the line is a complete command and goes through the same table, so one IF can
  // follow another.
  return holds ? RunCommandText(run, cursor) : ZK_OK;
}

// The commands in the order they are recognised (a longer keyword before its prefix).
constexpr COMMAND kCommands[] = {
    {"SELECT DRIVE ", SelectDrive},
    {"SELECT PARTITION ", SelectPartition},
    {"DELETE ALL ", DeleteAll},
    {"DELETE EXTENDED ", DeleteExtended},
    {"DELETE ", DeleteOne},
    {"SELECT FREESPACE ", SelectFreeSpace},
    {"PROTECT PARTITION ", ProtectPartition},
    {"SELECT IMAGE ", SelectImage},
    {"RESIZE IMAGE ", ResizeImage},
    {"RESIZE PARTITION ", ResizePartition},
    {"RESIZE EXTENDED ", ResizeExtended},
    {"SET ACTIVE ", SetActive},
    {"SECTOR CHECK ", SectorCheck},
    {"HIDE ", Hide},
    {"UNHIDE ", Unhide},
    {"SET DESCRIPTION ", SetDescription},
    {"SET IMAGE FILENAME ", SetImageFileName},
    {"STORE ", Store},
    {"DOWNLOAD ", Download},
    {"RESTORE ", Restore},
    {"REBOOT ", Reboot},
    {"CREATE ", Create},
    {"MESSAGE ", Message},
    {":", Label},
    {"IF ", If},
    {"GOTO ", Goto},
};

// The command of a normalised line and where its arguments start; null for an unknown command.
const COMMAND* Recognise(const char* line, const char** args) {
  // The first keyword the line begins with wins, so the order of the table decides: with "DELETE "
  // ahead of "DELETE ALL ", the line DELETE ALL would reach DeleteOne with ALL as an unwanted
  // argument.
  for (const COMMAND& c : kCommands) {
    const std::size_t n = std::strlen(c.keyword);
    if (std::strncmp(line, c.keyword, n) == 0) {
      *args = line + n;
      return &c;
    }
  }
  return nullptr;
}

ZKRESULT RunCommandText(RUN& run, const char* line) {
  const char* args = nullptr;
  const COMMAND* command = Recognise(line, &args);
  if (!command) return ERR_SCRIPT_UNKNOWN_COMMAND;
  return command->handler(run, args);
}

// The whole-script check: the first bad line is reported and nothing runs.
ZKRESULT CheckLine(const char* line, std::set<std::string>* targets) {
  const char* args = nullptr;
  const COMMAND* command = Recognise(line, &args);
  if (!command) return ERR_SCRIPT_UNKNOWN_COMMAND;
  // Only IF, GOTO and MESSAGE are looked at beyond their keyword. Wrong arguments of other
  // commands, such as a bad CREATE option, show only when the line runs.
  if (command->handler == If) {
    bool holds = false;
    if (ZKRESULT r = ScriptEvalCondition(&holds, &args, nullptr, nullptr, true)) return r;
    while (*args == ' ') ++args;
    if (!*args) return ERR_SCRIPT_INVALID_LINE;
    // The command after the condition is checked whatever the condition would answer; the value in
    // holds is not used.
    return CheckLine(args, targets);
  }
  if (command->handler == Goto) {
    std::string token;
    if (ZKRESULT r = ScriptGetToken(args, &token)) return r;
    // Only collected here, since the label may stand further down. CheckScript compares the
    // targets with the labels once all lines are read.
    targets->insert(token);
  }
  if (command->handler == Message) {
    std::string text;
    return BuildMessage(args, true, &text);
  }
  return ZK_OK;
}

ZKRESULT CheckScript(RUN& run) {
  std::set<std::string> labels, targets;
  std::string raw, line;
  bool cut = false;
  ZKRESULT result = ZK_OK;
  // The loop ends at the first bad line without reading another, so raw still holds that line for
  // the report below.
  while (result == ZK_OK && ScriptGetLine(&raw, run.source, false, &cut)) {
    line = raw;
    ScriptCompressSpaces(&line);
    if (cut) result = ERR_SCRIPT_INVALID_LINE;
    else if (line.empty()) continue;
    else if (line[0] == ':') {
      std::string token;
      result = ScriptGetToken(line.c_str() + 1, &token);
      // A label given twice is no error here; the set keeps it once.
      labels.insert(token);
    } else {
      result = CheckLine(line.c_str(), &targets);
    }
  }
  if (result != ZK_OK) {
    g_failedLine = Trimmed(raw);
    ScriptLogLine(g_failedLine, result, nullptr);
    return result;
  }
  // The set is sorted, so of several missing labels the one reported is the first in byte order,
  // not in the script.
  for (const std::string& t : targets)
    if (!labels.count(t)) {
      // Only the label was kept, not the line it came from, so the line is put together again for
      // the report.
      g_failedLine = "GOTO " + t;
      ScriptLogLine(g_failedLine, ERR_SCRIPT_INVALID_LINE, nullptr);
      return ERR_SCRIPT_INVALID_LINE;
    }
  return ZK_OK;
}

void LogStopped() {
  // The text is allocated for the caller and has to be released with zkFreeMemory. Without one
  // nothing is logged.
  if (char* message = FormatErrorMessage(ERR_SCRIPT_STOPPED, 0, 0, MSG_PARAM(), MSG_PARAM())) {
    WriteLogFile(message);
    zkFreeMemory(message);
  }
}

// Names are compared exactly, upper case included. 0 means that there is no such built-in, and
// ScriptRunNamed then takes the name as a path.
std::uint32_t BuiltinByName(const std::string& name) {
  if (name == "STORE_ALL") return SCRIPT_BUILTIN_STORE;
  if (name == "RESTORE_ALL") return SCRIPT_BUILTIN_RESTORE;
  if (name == "OS_SETUP") return SCRIPT_BUILTIN_OS_SETUP;
  if (name == "DELETE_BKPPRT") return SCRIPT_BUILTIN_EDITION;
  return 0;
}

bool IsFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  std::fclose(f);
  return true;
}

}  // namespace

void ScriptAcceptSwitches() {
  if (!theSwitchTable) return;
  for (const std::uint32_t id : {SW_BAT, SW_ZKB, SW_DSK, SW_IMG}) theSwitchTable->Accept(id);
}

bool ScriptSwitchGiven() { return SwitchIsSet(SW_BAT) || SwitchIsSet(SW_ZKB); }

ZKRESULT ScriptResolveName(const char* given, std::string* name) {
  if (given && *given) {
    *name = given;
    return ZK_OK;
  }
  // The first switch with a text wins, so SW_BAT goes before SW_ZKB; a switch set without a text
  // is passed over.
  for (const std::uint32_t id : {SW_BAT, SW_ZKB}) {
    *name = SwitchText(id);
    if (!name->empty()) return ZK_OK;
  }
  // The default script is taken only from the program's own folder.
  std::string folder;
  if (!GetProgramDirectory(&folder)) return ERR_SCRIPT_OPEN;
  *name = folder + GetUIBridge()->GetBatchFileName();
  if (IsFile(*name)) return ZK_OK;
  // Tried only when the default script is not there, and only with this feature on.
  if (FeatureOn("AllowRecoverScript")) {
    *name = folder + "RECOVER.SCR";
    if (IsFile(*name)) return ZK_OK;
  }
  // The string still holds the last path tried; it is emptied so that a failure does not hand out
  // a name.
  name->clear();
  return ERR_SCRIPT_OPEN;
}

ZKRESULT ScriptRun(SCRIPT_SOURCE* source, bool* rebootAsked) {
  // Both results are reset before the first return, so that even a null source does not leave the
  // caller with the answer of an earlier run.
  if (rebootAsked) *rebootAsked = false;
  g_failedLine.clear();
  if (!source) return ERR_SCRIPT_NULL_ARGUMENT;
  RUN run;
  run.source = source;
  if (source->stream) {
    // The script is read twice, so the stream must be able to go back; a pipe fails here before
    // any command runs.
    if (std::fgetpos(source->stream, &run.start) != 0) return ERR_SCRIPT_READ;
    run.haveStart = true;
    if (ZKRESULT r = CheckScript(run)) return r;
    // The check usually reads to the end of the file. The flags this leaves are cleared and the
    // position is put back, or the loop below would find no line.
    std::clearerr(source->stream);
    std::fsetpos(source->stream, &run.start);
  }
  std::string raw, line;
  bool cut = false;
  ZKRESULT result = ZK_OK;
  while (!run.stop && ScriptGetLine(&raw, source, false, &cut)) {
    line = raw;
    ScriptCompressSpaces(&line);
    if (cut) {
      result = ERR_SCRIPT_INVALID_LINE;
    } else {
      // Empty lines and labels are neither run nor logged.
      if (line.empty() || line[0] == ':') continue;
      result = RunCommandText(run, line.c_str());
    }
    // Every command is logged after it has run, with its result, in the form it has in the script
    // and not as normalised.
    ScriptLogLine(Trimmed(raw), result, run.parameter.c_str());
    if (result != ZK_OK) {
      g_failedLine = Trimmed(raw);
      break;
    }
  }
  if (result != ZK_OK) LogStopped();
  // A failed run never asks for a reboot: REBOOT sets the flag only when it succeeds, and the loop
  // then ends before another command could fail.
  if (rebootAsked) *rebootAsked = run.reboot;
  return result;
}

// The reference stays valid, but the next ScriptRun clears the text behind it; a caller that needs
// it longer must copy it.
const std::string& ScriptFailedLine() { return g_failedLine; }

ZKRESULT ScriptRunNamed(const std::string& name, bool* rebootAsked) {
  // Built-in names go first, so a file in the working directory with such a name is not opened by
  // its bare name.
  if (const std::uint32_t id = BuiltinByName(name)) {
    SCRIPT_SOURCE source = ScriptBuiltinSource(id);
    return ScriptRun(&source, rebootAsked);
  }
  std::FILE* stream = std::fopen(name.c_str(), "r");
  if (!stream) {
    DbgPrint("script: cannot open %s\n", name);
    return ERR_SCRIPT_OPEN;
  }
  // With a null second argument realpath allocates the result, or answers null on failure, when
  // the name as given is shown. The text must be built before the free, which accepts null as
  // well.
  char* absolute = realpath(name.c_str(), nullptr);
  const std::string shown = std::string("Script ") + (absolute ? absolute : name.c_str());
  std::free(absolute);
  WriteLogFile(shown);
  DbgPrint("%s\n", shown);
  SCRIPT_SOURCE source = ScriptFileSource(stream);
  const ZKRESULT r = ScriptRun(&source, rebootAsked);
  // ScriptRun leaves the stream open on all its returns, so it is closed here, after the source
  // built on it is no longer used.
  std::fclose(stream);
  return r;
}
