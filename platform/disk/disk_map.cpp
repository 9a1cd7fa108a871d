/*
 * Turns a disk list or the text of a map file into an ordered list of entries, where an entry's
 * place is its unit number. LoadDiskMapFromEnvironment picks the source and hands its text to
 * ParseDiskList or ParseDiskMap. Both parsers stop at the first error and answer with a fresh
 * failed result, so a caller gets the whole map or an error, not a partial list. Paths are not
 * looked up here; a missing disk still gets its entry.
 */
#include "platform/disk/disk_map.h"

#include <charconv>
#include <cstdlib>

#include "platform/disk/small_file.h"

namespace {

DISK_MAP_RESULT Fail(std::string text) {
  DISK_MAP_RESULT r;
  r.ok = false;
  r.error = std::move(text);
  return r;
}

// The digits must fill the whole text: "12x" stops early, "-1" is not accepted for an unsigned
// value, and a number past 32 bits sets ec, so all three fail.
bool ParseNumber(std::string_view text, std::uint32_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "C/H/S" or "H/S"; heads 1..255, sectors 1..63, cylinders at least 1.
bool ParseGeometry(std::string_view text, DISK_MAP_ENTRY* e) {
  std::vector<std::uint32_t> parts;
  while (true) {
    auto slash = text.find('/');
    std::uint32_t v = 0;
    if (!ParseNumber(text.substr(0, slash), &v)) return false;
    parts.push_back(v);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  // With three parts the first is taken off, so heads and sectors sit at 0 and 1 in both forms:
  // "1024/255/63" leaves {255, 63}, just as "255/63" does.
  if (parts.size() == 3) {
    e->cylinders = parts[0];
    parts.erase(parts.begin());
    if (e->cylinders == 0) return false;
  } else if (parts.size() != 2) {
    return false;
  }
  e->heads = parts[0];
  e->sectorsPerTrack = parts[1];
  return e->heads >= 1 && e->heads <= 255 && e->sectorsPerTrack >= 1 && e->sectorsPerTrack <= 63;
}

// Splits a line into fields at blanks; a field in double quotes may hold blanks.
bool SplitFields(std::string_view line, std::vector<std::string>* fields) {
  std::size_t i = 0;
  while (i < line.size()) {
    // A carriage return counts as a blank, so files with CRLF line ends parse the same.
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    std::string field;
    if (line[i] == '"') {
      auto close = line.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      field = line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      // A '#' ends an unquoted field and then the line: a.img#old yields a.img. Inside quotes it
      // is an ordinary character.
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#')
        field.push_back(line[i++]);
    }
    fields->push_back(std::move(field));
  }
  return true;
}

std::string Where(unsigned lineNumber) { return "disk map line " + std::to_string(lineNumber) + ": "; }

}  // namespace

DISK_MAP_RESULT ParseDiskMap(std::string_view text) {
  DISK_MAP_RESULT result;
  unsigned lineNumber = 0;
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // Counted before blank and comment lines are skipped, so messages give the line's real place
    // in the file.
    ++lineNumber;

    std::vector<std::string> fields;
    if (!SplitFields(line, &fields)) return Fail(Where(lineNumber) + "unclosed quote");
    if (fields.empty()) continue;
    // Only a quoted "" can produce an empty first field.
    if (fields[0].empty()) return Fail(Where(lineNumber) + "empty path");
    if (result.disks.size() == kMaxDiskUnits) return Fail(Where(lineNumber) + "more than 32 disks");

    DISK_MAP_ENTRY e;
    e.path = fields[0];
    // Options apply from left to right and the last one wins: "rw ro" ends up read-only.
    for (std::size_t f = 1; f < fields.size(); ++f) {
      std::string_view opt = fields[f];
      if (opt == "writable" || opt == "rw") {
        e.writable = true;
      } else if (opt == "readonly" || opt == "ro") {
        e.writable = false;
      } else if (opt.starts_with("geometry=")) {
        if (!ParseGeometry(opt.substr(9), &e))
          return Fail(Where(lineNumber) + "bad geometry '" + std::string(opt) +
                      "' (C/H/S or H/S, heads 1-255, sectors 1-63)");
      } else if (opt == "kind=fixed") {
        e.kind = DISK_KIND::Fixed;
      } else if (opt == "kind=removable") {
        e.kind = DISK_KIND::Removable;
      } else if (opt == "kind=cdrom") {
        e.kind = DISK_KIND::CdRom;
      } else {
        return Fail(Where(lineNumber) + "unknown option '" + std::string(opt) + "'");
      }
    }
    result.disks.push_back(std::move(e));
  }
  return result;
}

DISK_MAP_RESULT ParseDiskList(std::string_view value) {
  DISK_MAP_RESULT result;
  while (!value.empty()) {
    auto colon = value.find(':');
    std::string_view path = value.substr(0, colon);
    value.remove_prefix(colon == std::string_view::npos ? value.size() : colon + 1);
    // Empty pieces take no unit number: "a.img::b.img" gives units 0 and 1. A path that holds a
    // colon cannot be written here and needs a map file.
    if (path.empty()) continue;
    if (result.disks.size() == kMaxDiskUnits) return Fail("ZK_DISKS: more than 32 disks");
    DISK_MAP_ENTRY e;
    e.path = path;
    result.disks.push_back(std::move(e));
  }
  return result;
}

DISK_MAP_RESULT LoadDiskMapFromEnvironment() {
  const char* list = std::getenv("ZK_DISKS");
  const char* mapFile = std::getenv("ZK_DISKMAP");
  if (list && *list && mapFile && *mapFile) return Fail("set only one of ZK_DISKS and ZK_DISKMAP");
  if (list && *list) return ParseDiskList(list);
  // A variable set to nothing counts as unset; the default result is ok with no disks.
  if (!mapFile || !*mapFile) return {};
  std::string text;
  if (!ReadWholeFile(mapFile, &text)) return Fail(std::string("cannot read the disk map ") + mapFile);
  DISK_MAP_RESULT r = ParseDiskMap(text);
  if (!r.ok) r.error = std::string(mapFile) + ": " + r.error;
  return r;
}
