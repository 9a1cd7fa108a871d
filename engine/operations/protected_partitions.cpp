#include "engine/operations/protected_partitions.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "disk/pi.h"

namespace {

bool IsPartitionRecord(const PI* pi) {
  return pi->fsCode != FS_FREE && pi->fsCode != FS_EXTENDED && pi->fsCode != FS_EPBR;
}

bool Is(std::string_view token, const char* word) {
  return token.size() == std::strlen(word) && ::strncasecmp(token.data(), word, token.size()) == 0;
}

// Applies one token to the marks; false when the token is not understood.
bool MarkToken(std::string_view token, const std::vector<PI*>& records, std::vector<std::uint8_t>& marks) {
  const std::size_t none = records.size();
  std::size_t firstPart = none, lastPart = none;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!IsPartitionRecord(records[i])) continue;
    if (firstPart == none) firstPart = i;
    lastPart = i;
  }
  auto markLastUnlessFirstRecord = [&](bool also) {
    if (lastPart != none && lastPart != 0 && also) marks[lastPart] = 1;
  };
  if (Is(token, "FIRST")) {
    if (firstPart != none) marks[firstPart] = 1;
  } else if (Is(token, "LAST")) {
    markLastUnlessFirstRecord(true);
  } else if (Is(token, "ALL")) {
    for (std::size_t i = 0; i < records.size(); ++i)
      if (IsPartitionRecord(records[i])) marks[i] = 1;
  } else if (Is(token, "DIAGNOSTIC")) {
    std::size_t used = 0;
    while (used < records.size() && records[used]->fsCode == FS_FREE) ++used;
    if (used < records.size() && IsUtilityPartitionType(records[used]->typeByte))
      marks[used] = 1;
    else
      markLastUnlessFirstRecord(lastPart != none && IsUtilityPartitionType(records[lastPart]->typeByte));
  } else if (Is(token, "UNKNOWN")) {
    for (std::size_t i = 0; i < records.size(); ++i)
      if (IsUnrecognisedFsCode(records[i]->fsCode)) marks[i] = 1;
  } else if (!token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // Digits beyond the count of any disk's partitions name no partition.
    const std::size_t n = token.size() > 9 ? 0 : std::stoul(std::string(token));
    std::size_t seen = 0;
    for (std::size_t i = 0; i < records.size() && n > 0; ++i) {
      if (IsPartitionRecord(records[i]) && ++seen == n) {
        marks[i] = 1;
        break;
      }
    }
  } else if (token.size() == 1 && std::toupper(static_cast<unsigned char>(token[0])) >= 'C' &&
             std::toupper(static_cast<unsigned char>(token[0])) <= 'Z') {
    const int letter = std::toupper(static_cast<unsigned char>(token[0]));
    for (std::size_t i = 0; i < records.size(); ++i)
      if (IsPartitionRecord(records[i]) && std::toupper(static_cast<unsigned char>(records[i]->driveLetter)) == letter)
        marks[i] = 1;
  } else {
    return false;
  }
  return true;
}

std::vector<PI*> Records(PI* first) {
  std::vector<PI*> records;
  for (PI* pi = first; pi; pi = pi->next) records.push_back(pi);
  return records;
}

}  // namespace

bool IsUtilityPartitionType(std::uint8_t typeByte) { return typeByte == 0xDE || typeByte == 0x12; }

bool IsUnrecognisedFsCode(std::uint8_t fsCode) { return !((fsCode >= 1 && fsCode <= 15) || fsCode == 17); }

ZKRESULT MarkProtectedPartitions(PI* first, const char* text, std::vector<std::uint8_t>* marks) {
  const std::vector<PI*> records = Records(first);
  marks->assign(records.size(), 0);
  std::string_view rest = text ? text : "";
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    if (!MarkToken(token, records, *marks)) return ERR_PPR_VALUE;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ZK_OK;
}

ZKRESULT DeleteUnprotectedPartitions(PI* first, const std::vector<std::uint8_t>& marks, PI* extended,
                                     PARTITION_DELETER deleter) {
  // Taken before anything is deleted: a deletion may merge the free space after the record into it.
  struct Entry {
    PI* pi;
    std::uint8_t fs;
    bool logical;
  };
  std::vector<Entry> entries;
  for (PI* pi = first; pi; pi = pi->next) entries.push_back({pi, pi->fsCode, (pi->flags & PI_FLAG_LOGICAL) != 0});
  bool deleteExtended = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool marked = i < marks.size() && marks[i];
    const Entry& e = entries[i];
    if (marked) {
      if (e.logical && e.fs != FS_EXTENDED && e.fs != FS_EPBR) deleteExtended = false;
      continue;
    }
    if (e.fs == FS_EXTENDED) {
      deleteExtended = true;
    } else if (e.fs == FS_FREE || e.fs == FS_EPBR) {
      continue;
    } else {
      if (const ZKRESULT r = deleter(e.pi, 0)) return r;
      if (i + 1 < entries.size() && entries[i + 1].fs == FS_FREE) ++i;
    }
  }
  if (deleteExtended && extended) return deleter(extended, 0);
  return ZK_OK;
}

PI* FindLargestFreeSpace(PI* first, std::uint32_t* number) {
  PI* best = nullptr;
  std::uint32_t n = 0;
  for (PI* pi = first; pi; pi = pi->next) {
    if (pi->fsCode == FS_EPBR) continue;
    ++n;
    if (pi->fsCode == FS_FREE && (!best || pi->sectorCount > best->sectorCount)) {
      best = pi;
      if (number) *number = n;
    }
  }
  return best;
}
