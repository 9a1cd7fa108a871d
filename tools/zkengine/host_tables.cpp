/*
 * Reads the partition table entries of each block device in the disk map straight from its
 * sectors, and compares two such readings. ReadHostTables opens each device read-only and
 * ReadEntries follows its chain of extended boot records, collecting raw bytes into one string.
 * ChangedHostTables then needs only a string comparison per path, so the entries are never decoded
 * beyond what finding the next record takes.
 */
#include "host_tables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>

namespace zkengine {

namespace {

constexpr std::size_t kSector = 512;
constexpr std::size_t kEntriesAt = 446;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kEntryCount = 4;
// A longer chain of extended boot records is a damaged one; the walk ends there.
constexpr int kMostLogicals = 256;

bool IsExtendedType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

bool ReadSector(int fd, std::uint64_t sector, std::array<std::uint8_t, kSector>* out) {
  // A short read counts as a failure, so a record is never taken from a partly filled buffer.
  return pread(fd, out->data(), kSector, static_cast<off_t>(sector * kSector)) == static_cast<ssize_t>(kSector);
}

// The entries of the record at `sector` appended to `entries`; the extended entry's start (relative
// to the record's base as the table gives it), or 0 when it has none.
std::uint32_t TakeEntries(const std::array<std::uint8_t, kSector>& record, std::string* entries) {
  entries->append(reinterpret_cast<const char*>(record.data() + kEntriesAt), kEntryCount * kEntrySize);
  // The two bytes after the entries (446 + 4 * 16 = 510) are kept too, so each record adds 66
  // bytes.
  entries->push_back(static_cast<char>(record[510]));
  entries->push_back(static_cast<char>(record[511]));
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    const std::uint8_t* e = record.data() + kEntriesAt + i * kEntrySize;
    if (IsExtendedType(e[4])) return Le32(e + 8);
  }
  return 0;
}

std::string ReadEntries(int fd) {
  std::array<std::uint8_t, kSector> record{};
  if (!ReadSector(fd, 0, &record)) return {};
  std::string entries;
  const std::uint32_t extended = TakeEntries(record, &entries);
  std::set<std::uint64_t> seen;
  // A sector seen before fails the insert, which ends a chain that loops back on itself.
  for (std::uint64_t at = extended; at != 0 && seen.size() < kMostLogicals && seen.insert(at).second;) {
    if (!ReadSector(fd, at, &record)) break;
    const std::uint32_t next = TakeEntries(record, &entries);
    // Links count from the first extended record, not the current one: with extended 2048 and next
    // 1000, the next record is at 3048.
    at = next ? extended + std::uint64_t{next} : 0;
  }
  return entries;
}

}  // namespace

std::vector<HOST_TABLE> ReadHostTables(const std::vector<DISK_MAP_ENTRY>& disks) {
  std::vector<HOST_TABLE> tables;
  for (const DISK_MAP_ENTRY& d : disks) {
    struct stat st {};
    if (stat(d.path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    const int fd = open(d.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    tables.push_back({d.path, ReadEntries(fd)});
    close(fd);
  }
  return tables;
}

std::vector<std::string> ChangedHostTables(const std::vector<HOST_TABLE>& before,
                                           const std::vector<HOST_TABLE>& after) {
  std::vector<std::string> changed;
  for (const HOST_TABLE& a : after) {
    bool same = false;
    for (const HOST_TABLE& b : before)
      if (b.path == a.path) same = b.entries == a.entries;
    // A device absent from the earlier reading counts as changed; one absent from the later
    // reading is not reported.
    if (!same) changed.push_back(a.path);
  }
  return changed;
}

}  // namespace zkengine
