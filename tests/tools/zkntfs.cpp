// zkntfs: a test tool over the engine's NTFS volume, records and attributes, for comparisons with
// the host's NTFS tools.
//
//   zkntfs info PARTITION                       serial=0x<8 hex> label="<UTF-8>" cluster=<bytes>
//                                               frs=<bytes> records=<n> clusters=<n> free=<n> version=<major>.<minor>
//   zkntfs records PARTITION                    one line per base record in use that has an unnamed
//                                               $DATA: "<record> <data size>"
//   zkntfs cat PARTITION --frs N [--attr TYPE]  the attribute's value (default $DATA, 0x80) to
//                                               standard output; holes and bytes past the initialized
//                                               size as zeros
//
// PARTITION is <disk>:<start sector> (disk counting from 0) over the disks that ZK_DISKS or
// ZK_DISKMAP name; nothing is written. TYPE is decimal or 0x-hexadecimal. Exit status 0; 1 with a
// message on stderr when the disk, the volume or the record cannot be read (the engine's result
// code is printed); 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_switches.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "disk/zklib.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/bitmap.h"
#include "foundation/switch_table.h"
#include "platform/disk/disk_services.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: zkntfs info PARTITION\n"
               "       zkntfs records PARTITION\n"
               "       zkntfs cat PARTITION --frs N [--attr TYPE]\n"
               "PARTITION is <disk>:<start sector> of a disk named by ZK_DISKS or ZK_DISKMAP.\n");
}

// Returns the exit status 1 as well as printing, so a caller can write return Fail(...) and leave
// in one statement.
int Fail(const char* what, ZKRESULT r) {
  std::fprintf(stderr, "zkntfs: %s (result %u)\n", what, static_cast<unsigned>(r));
  return 1;
}

// Base 0 lets 128 and 0x80 give the same value; by the same rule a leading 0 reads as octal, so
// 010 is 8. The whole text has to be consumed: 12x leaves end on the x and is refused. Without the
// check for empty text, strtoull would stop on the terminator and the text would pass as 0.
bool ParseNumber(const std::string& text, std::uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtoull(text.c_str(), &end, 0);
  return end && *end == 0;
}

// For 0:2048 this takes the first disk of the engine's list and looks for an NTFS partition that
// starts at sector 2048. Null covers every failure alike: no colon, a bad number, a disk past the
// end of the list or no matching partition. The disks must be open already, and the result points
// into the engine's list, so the caller doesn't free it.
PI* FindPartition(const std::string& spec) {
  const auto colon = spec.find(':');
  std::uint64_t diskNumber = 0, start = 0;
  if (colon == std::string::npos || !ParseNumber(spec.substr(0, colon), &diskNumber) ||
      !ParseNumber(spec.substr(colon + 1), &start))
    return nullptr;
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  // Ends early with disk null when the number is past the end of the list; the partition loop then
  // has nothing to walk.
  for (; disk && diskNumber > 0; --diskNumber) disk = disk->next;
  for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next)
    if (p->startSector == start && p->fsCode == FS_NTFS) return p;
  return nullptr;
}

std::string Utf8(const char16_t* s) {
  std::string out;
  for (std::size_t i = 0; s[i]; ++i) {
    std::uint32_t c = s[i];
    // Looking at s[i + 1] stays within the string, since s[i] is not the terminator. A surrogate
    // without its partner fails this test and is written by the three-byte branch as it stands.
    if (c >= 0xD800 && c < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which the last branch writes as F0
      // 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The shift binds tighter than the OR: 0xE9 gives 0xC0 | 3 = C3, then A9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

int Info(NTFS_FILESYSTEM* v) {
  // Zeroed because Utf8 runs until it meets a zero unit. The size passed below is in bytes, 514,
  // not in UTF-16 units.
  char16_t label[257] = {};
  if (ZKRESULT r = v->GetVolumeLabel(reinterpret_cast<char*>(label), sizeof(label))) return Fail("no label", r);
  std::printf("serial=0x%08X label=\"%s\" cluster=%u frs=%u records=%u clusters=%llu free=%u version=%u.%u\n",
              v->GetSerialNumber(), Utf8(label).c_str(), v->GetBytesPerCluster(), v->GetFrsSize(), v->GetRecordCount(),
              static_cast<unsigned long long>(v->GetClusterCount()), v->GetFreeClusters(), v->GetMajorVersion(),
              v->GetMinorVersion());
  return 0;
}

// Goes through three filters: the volume's record bitmap, the raw header, then the presence of an
// unnamed $DATA. A record that fails to read or open gets an error line, and the listing goes on
// with the next.
int Records(NTFS_FILESYSTEM* v) {
  const Bitmap* inUse = v->GetRecordBitmap();
  for (std::uint32_t n = 0; n < v->GetRecordCount(); ++n) {
    if (!inUse->IsSet(n)) continue;
    std::vector<std::uint8_t> buffer(v->GetFrsSize());
    if (v->ReadFrs(n, buffer.data(), false) != ZK_OK) {
      std::printf("%u error\n", n);
      continue;
    }
    const ntfs::FILE_RECORD_HEADER* h = ntfs::RecordHeader(buffer.data());
    // A set bit in the bitmap is not enough: the record must carry the magic and its own in-use
    // flag. A nonzero baseRecord marks an extension record, whose attributes belong to the base
    // record and are reached through it.
    if (std::memcmp(h->magic, "FILE", 4) != 0 || !(h->flags & ntfs::FRS_FLAG_IN_USE) || h->baseRecord != 0) continue;
    NTFS_FRS* frs = nullptr;
    if (v->OpenFrs(n, FRS_MODE_READ_IN_USE, &frs) != ZK_OK) {
      std::printf("%u error\n", n);
      continue;
    }
    NTFS_ATTRIBUTE* data = nullptr;
    // A record without an unnamed $DATA, such as a plain directory, prints nothing. The attribute
    // is closed before the record it was opened from, as in Cat.
    if (frs->OpenAttribute(ATTR_MODE_EITHER, ntfs::ATTR_DATA, 0, nullptr, -1, &data) == ZK_OK) {
      std::printf("%u %llu\n", n, static_cast<unsigned long long>(data->GetValueSize()));
      frs->CloseAttribute(data);
    }
    v->CloseFrs(frs);
  }
  return 0;
}

// Writes the value: runs on disk through Read, holes as zeros.
ZKRESULT WriteValue(NTFS_FILESYSTEM* v, NTFS_ATTRIBUTE* a) {
  const std::uint64_t size = a->GetValueSize();
  // Bounds each pass to 1 MiB, so a large value never sits in memory whole and the length fits the
  // 32-bit count that Read takes.
  std::vector<std::uint8_t> chunk(1 << 20);
  const std::uint32_t bpc = v->GetBytesPerCluster();
  std::uint64_t offset = 0;
  while (offset < size) {
    std::uint64_t want = size - offset < chunk.size() ? size - offset : chunk.size();
    bool hole = false;
    if (a->IsNonResident()) {
      std::uint32_t lcn = 0, left = 0;
      if (ZKRESULT r = a->LookupVcn(offset / bpc, &lcn, &left)) return r;
      // With 4096-byte clusters, offset 10000 lies 1808 bytes into cluster 2; 3 clusters left in
      // the run give 12288 - 1808 = 10480 bytes. The widening matters: 0x100000 clusters of 4096
      // bytes would wrap to 0 in 32 bits.
      const std::uint64_t inRun = std::uint64_t{left} * bpc - offset % bpc;
      // Keeps a piece inside one run, so that hole holds for all of it.
      if (inRun < want) want = inRun;
      hole = ntfs::IsHoleLcn(lcn);
    }
    const auto n = static_cast<std::uint32_t>(want);
    // The buffer still has the previous piece in it, so a hole has to be cleared each time. A
    // resident value has no runs and goes through Read.
    if (hole) std::memset(chunk.data(), 0, n);
    else if (ZKRESULT r = a->Read(offset, chunk.data(), n)) return r;
    // A short write, as on a full disk, ends the copy with a nonzero result that Cat reports like
    // a failed read.
    if (std::fwrite(chunk.data(), 1, n, stdout) != n) return 49;
    offset += n;
  }
  return ZK_OK;
}

int Cat(NTFS_FILESYSTEM* v, std::uint32_t record, std::uint32_t type) {
  NTFS_FRS* frs = nullptr;
  if (ZKRESULT r = v->OpenFrs(record, FRS_MODE_READ_IN_USE, &frs)) return Fail("the record cannot be opened", r);
  NTFS_ATTRIBUTE* a = nullptr;
  // The result is kept rather than returned at once, so the record is closed whether or not the
  // attribute opened.
  ZKRESULT r = frs->OpenAttribute(ATTR_MODE_EITHER, type, 0, nullptr, -1, &a);
  if (r == ZK_OK) {
    r = WriteValue(v, a);
    frs->CloseAttribute(a);
  }
  v->CloseFrs(frs);
  return r == ZK_OK ? 0 : Fail("the attribute cannot be read", r);
}

}  // namespace

int main(int argc, char** argv) {
  SWITCH_TABLE switches;
  // The engine gets a pointer to a local, which lives until main returns and so outlasts the
  // engine calls below.
  theSwitchTable = &switches;
  switches.Accept(SW_AFX);  // no table repair: the tool never writes
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    Usage();
    return 2;
  }
  // All ones stands for no --frs: it fails the 32-bit limit below, so cat without a record number
  // ends in the usage text. The same limit means the later cast loses nothing.
  std::uint64_t record = ~std::uint64_t{0}, type = 0x80;
  for (std::size_t i = 2; i < args.size(); ++i) {
    // A missing or malformed value makes the whole condition false, so it ends in the usage branch
    // like an unknown option.
    if (args[i] == "--frs" && i + 1 < args.size() && ParseNumber(args[i + 1], &record)) ++i;
    else if (args[i] == "--attr" && i + 1 < args.size() && ParseNumber(args[i + 1], &type)) ++i;
    else {
      Usage();
      return 2;
    }
  }
  const std::string& op = args[0];
  if ((op != "info" && op != "records" && op != "cat") || (op == "cat" && record > 0xFFFFFFFFu)) {
    Usage();
    return 2;
  }
  if (ZKRESULT r = zkLibOpen()) {
    std::fprintf(stderr, "zkntfs: the disks could not be opened (result %u) %s\n", static_cast<unsigned>(r),
                 DiskServicesErrorText().c_str());
    return 1;
  }
  // From here on the status is stored, not returned, so that each path reaches zkLibClose.
  int status = 1;
  PI* pi = FindPartition(args[1]);
  FILESYSTEM* fs = nullptr;
  if (!pi) {
    std::fprintf(stderr, "zkntfs: no NTFS partition at %s\n", args[1].c_str());
  } else if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0)) {
    status = Fail("no volume object", r);
  } else {
    // The cast gives null when the object is not an NTFS volume, and that is reported as an
    // invalid parameter. The commands run only after InitIfNeeded has succeeded.
    auto* v = dynamic_cast<NTFS_FILESYSTEM*>(fs);
    ZKRESULT init = v ? v->InitIfNeeded() : ERR_INVALID_PARAMETER;
    if (init != ZK_OK) status = Fail("the volume cannot be loaded", init);
    else if (op == "info") status = Info(v);
    else if (op == "records") status = Records(v);
    else status = Cat(v, static_cast<std::uint32_t>(record), static_cast<std::uint32_t>(type));
    // The volume goes before the library that its partition came from.
    CloseFileSystem(fs);
  }
  zkLibClose();
  return status;
}
