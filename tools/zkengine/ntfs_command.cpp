// zkengine ntfs: what the engine reads of an NTFS volume, for comparison with the host's NTFS tools.
//
//   zkengine ntfs info DISK:N                    serial=0x<8 hex> label="<UTF-8>" cluster=<bytes>
//                                                frs=<bytes> records=<n> clusters=<n> free=<n>
//                                                version=<major>.<minor>
//   zkengine ntfs records DISK:N                 one line per base record in use that has an unnamed
//                                                $DATA: "<record> <data size>"
//   zkengine ntfs cat DISK:N --frs R [--attr T]  the unnamed attribute's value (default $DATA, 0x80)
//                                                on stdout; holes and bytes past the initialized
//                                                size as zeros
//   zkengine ntfs ls DISK:N [PATH] [-r]          a directory's entries found through its index:
//                                                "d - PATH" or "f SIZE PATH" (-r: everything below)
//   zkengine ntfs get DISK:N PATH [HOSTFILE]     a file's unnamed $DATA to HOSTFILE or stdout
//   zkengine ntfs put DISK:N PATH [HOSTFILE] [--offset N]
//                                                HOSTFILE (or stdin) into the file, made first when
//                                                missing: without --offset its contents replace the
//                                                file's, with it they are written at byte N (a gap
//                                                reads as zeros)
//   zkengine ntfs mkdir DISK:N PATH              a new, empty directory (its parent must exist)
//   zkengine ntfs rm DISK:N PATH                 deletes a file or an empty directory
//   zkengine ntfs mv DISK:N PATH NEWPATH         renames or moves a file or directory (into
//                                                NEWPATH when that is a directory)
//   zkengine ntfs truncate DISK:N PATH SIZE      cut or extend the file to SIZE bytes
//   zkengine ntfs attrib DISK:N PATH [+R|-R|+H|-H|+S|-S|+A|-A]...
//                                                show (and change) the file's attributes
//
// DISK:N is a partition as `zkengine list` numbers it. Paths are UTF-8 with '/' or '\\' between
// names. put, mkdir, truncate and attrib write; new names that are no valid 8.3 names get an 8.3
// name beside them, and new files take the security of their directory.
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "console_frame.h"
#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_file_handle.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_times.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/endian.h"
#include "foundation/file_object.h"
#include "foundation/format.h"
#include "engine/operations/engine.h"
#include "foundation/bitmap.h"
#include "partition_argument.h"
#include "subcommands.h"
#include "tools/common/size_argument.h"

namespace zkengine {

namespace {

// Runs the NTFS operations of the command line against one partition's volume. The arguments are
// parsed into one options record, first to check them and again to run them; the run then opens
// the volume, locks it when the operation writes, hands over to one handler and undoes the lock
// and the open on its way out. Handlers that work by path convert it to the engine's form and
// mostly look up a record number, through which contents, sizes and attributes are reached.
// Results go to stdout, explanations to stderr, and the engine's code travels back as the return
// value. Writing contents or changing attributes is bracketed by a change that must be ended on
// failure too.
struct NTFS_ARGS {
  std::string op;
  std::string partition;
  std::string path;
  // For mv this holds NEWPATH: the second plain argument lands here whether it names a host file
  // or a place on the volume.
  std::string hostFile;
  // Kept as text because an empty string means that no --offset was given, which makes Put replace
  // the contents. An explicit 0 overwrites from the first byte and keeps a longer tail.
  std::string offset;
  std::string size;
  std::vector<std::string> changes;
  bool recursive = false;
  // The default lies above 32 bits, where no accepted --frs value can be, so Parse can tell a
  // missing --frs from any record number, 0 included.
  std::uint64_t record = ~std::uint64_t{0};
  std::uint64_t type = ntfs::ATTR_DATA;
};

// Base 0 lets the prefix choose the radix: "128" and "0x80" both give 128, while a leading zero
// means octal, so "010" gives 8. A text starting with '-' is refused up front because strtoull
// would wrap it, turning "-1" into the largest 64-bit value. On failure *out may already have been
// overwritten.
bool ParseNumber(const std::string& text, std::uint64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  // strtoull reports overflow through errno alone and does not clear it on success, so an old
  // error would otherwise reject a good number.
  errno = 0;
  *out = std::strtoull(text.c_str(), &end, 0);
  // The end pointer must have reached the terminator, which refuses trailing text: "12x" stops at
  // the x.
  return errno == 0 && end && *end == 0;
}

// Empty when good, else what is wrong.
std::string Parse(const std::vector<std::string>& args, NTFS_ARGS* a) {
  if (args.size() < 2) return "ntfs needs an operation (info, records, cat, ls, get, put, mkdir, rm, mv, truncate or attrib) and a partition DISK:N";
  a->op = args[0];
  if (a->op != "info" && a->op != "records" && a->op != "cat" && a->op != "ls" && a->op != "get" && a->op != "put" &&
      a->op != "truncate" && a->op != "attrib" && a->op != "mkdir" && a->op != "rm" && a->op != "mv")
    return "ntfs: unknown operation " + a->op;
  // These operations take their first plain argument as a path on the volume; info, records and
  // cat take none.
  const bool byPath = a->op == "ls" || a->op == "get" || a->op == "put" || a->op == "truncate" ||
                      a->op == "attrib" || a->op == "mkdir" || a->op == "rm" || a->op == "mv";
  a->partition = args[1];
  // The null outputs ask for the form of DISK:N only; the partition itself is looked up in
  // RunNtfs.
  if (!ParsePartitionArgument(a->partition, nullptr, nullptr))
    return "ntfs: " + BadPartitionArgument(a->partition);
  // The order of the branches matters: options are tried before plain arguments, and the path is
  // filled before whatever follows it. A word that fits no branch for this operation ends in the
  // "unexpected argument" message.
  for (std::size_t i = 2; i < args.size(); ++i) {
    // An option that takes a value matches only when another argument follows, so the ++i in its
    // branch stays inside the vector. "cat DISK:N --frs" alone is reported as an unexpected
    // argument.
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--frs" && a->op == "cat" && hasValue) {
      if (!ParseNumber(args[++i], &a->record) || a->record > 0xFFFFFFFFu) return "ntfs: --frs takes a record number";
    } else if (args[i] == "--attr" && a->op == "cat" && hasValue) {
      // The limit of 32 bits makes the later narrowing in RunNtfs lossless, and type 0 is refused.
      if (!ParseNumber(args[++i], &a->type) || a->type > 0xFFFFFFFFu || a->type == 0)
        return "ntfs: --attr takes an attribute type (decimal or 0x-hexadecimal)";
    } else if (args[i] == "-r" && a->op == "ls") {
      a->recursive = true;
    } else if (args[i] == "--offset" && a->op == "put" && hasValue) {
      a->offset = args[++i];
      std::uint64_t n = 0;
      // The number is parsed here only to check it; Put parses the same text again and relies on
      // this check having passed.
      if (!ParseNumber(a->offset, &n) || n > 0xFFFFFFFFu) return "ntfs put: --offset takes a byte offset below 4 GiB";
    } else if (byPath && a->path.empty()) {
      // For attrib the path has to come before the changes: a "+R" placed first would be taken as
      // the path.
      a->path = args[i];
    } else if ((a->op == "get" || a->op == "put" || a->op == "mv") && a->hostFile.empty()) {
      a->hostFile = args[i];
    } else if (a->op == "truncate" && a->size.empty()) {
      a->size = args[i];
      // Only checked here as well; Truncate converts the text again.
      const auto n = zktools::ParseBytes(a->size);
      if (!n || *n > 0xFFFFFFFFu)
        return std::string("ntfs truncate: SIZE is ") + zktools::kByteSizeForms + ", below 4 GiB";
    } else if (a->op == "attrib" && args[i].size() == 2 && (args[i][0] == '+' || args[i][0] == '-') &&
               std::strchr("RHSArhsa", args[i][1])) {
      // Changes keep their order and may repeat, and Attrib applies them one after the other, so
      // with "+R -R" the last one wins.
      a->changes.push_back(args[i]);
    } else {
      return "ntfs " + a->op + ": unexpected argument " + args[i];
    }
  }
  // True only while the record still has its default, since larger numbers given with --frs were
  // refused in the loop.
  if (a->op == "cat" && a->record > 0xFFFFFFFFu) return "ntfs cat needs --frs RECORD";
  if ((a->op == "get" || a->op == "put" || a->op == "attrib") && a->path.empty())
    return "ntfs " + a->op + " needs the PATH of a file";
  if (a->op == "mkdir" && a->path.empty()) return "ntfs mkdir needs the PATH of the new directory";
  if (a->op == "rm" && a->path.empty()) return "ntfs rm needs the PATH of a file or empty directory";
  // Testing the second path is enough to catch a missing argument, because plain arguments fill
  // the first path before this one.
  if (a->op == "mv" && a->hostFile.empty()) return "ntfs mv needs the PATH of a file and its NEWPATH";
  if (a->op == "truncate" && a->size.empty()) return "ntfs truncate needs a PATH and a SIZE";
  if (a->op == "ls" && a->path.empty()) a->path.assign(1, '/');
  return {};
}

// Converts up to the first zero unit, so the input must be terminated. Looking at s[i + 1] stays
// in bounds because s[i] is not zero and the terminator follows at the latest. A surrogate without
// its partner is not rejected but goes out as a three-byte sequence.
std::string Utf8(const char16_t* s) {
  std::string out;
  for (std::size_t i = 0; s[i]; ++i) {
    std::uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // A pair carries 20 bits above 0x10000. For D83D DE00 the high half gives 0x3D << 10 =
      // 0xF400 and the low half 0x200, together 0x1F600. The low unit is used up here, hence the
      // extra step of i.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The shift binds tighter than the OR. For 0xE9 the lead byte is 0xC0 | 3 = 0xC3 and the
      // next 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Continuing with 0x1F600, the four bytes come out as F0 9F 98 80.
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

ZKRESULT Info(NTFS_FILESYSTEM* v) {
  // Cleared beforehand so that a shorter label is followed by zeros, where Utf8 stops. The size
  // handed over is in bytes, two for each unit.
  char16_t label[257] = {};
  if (ZKRESULT r = v->GetVolumeLabel(reinterpret_cast<char*>(label), sizeof(label))) return r;
  std::printf("serial=0x%08X label=\"%s\" cluster=%u frs=%u records=%u clusters=%llu free=%u version=%u.%u\n",
              v->GetSerialNumber(), Utf8(label).c_str(), v->GetBytesPerCluster(), v->GetFrsSize(), v->GetRecordCount(),
              static_cast<unsigned long long>(v->GetClusterCount()), v->GetFreeClusters(), v->GetMajorVersion(),
              v->GetMinorVersion());
  return ZK_OK;
}

// Goes through the records by number, not through directories. A record that cannot be read or
// opened gets an "error" line and the scan goes on, so the result is ZK_OK even then; a caller
// comparing output has to look at the lines.
ZKRESULT Records(NTFS_FILESYSTEM* v) {
  const Bitmap* inUse = v->GetRecordBitmap();
  std::vector<std::uint8_t> buffer(v->GetFrsSize());
  for (std::uint32_t n = 0; n < v->GetRecordCount(); ++n) {
    // Records the bitmap shows as free are skipped unread, as what they hold may be left over from
    // deleted files.
    if (!inUse->IsSet(n)) continue;
    if (v->ReadFrs(n, buffer.data(), false) != ZK_OK) {
      std::printf("%u error\n", n);
      continue;
    }
    const ntfs::FILE_RECORD_HEADER* h = ntfs::RecordHeader(buffer.data());
    // The header is checked on the raw copy before the record is opened. A nonzero base reference
    // marks an extension record, which holds further attributes of another file; listing it would
    // count that file twice.
    if (std::memcmp(h->magic, "FILE", 4) != 0 || !(h->flags & ntfs::FRS_FLAG_IN_USE) || h->baseRecord != 0) continue;
    NTFS_FRS* frs = nullptr;
    if (v->OpenFrs(n, FRS_MODE_READ_IN_USE, &frs) != ZK_OK) {
      std::printf("%u error\n", n);
      continue;
    }
    NTFS_ATTRIBUTE* data = nullptr;
    // Name length 0 with a null name selects the unnamed stream. Records without one, such as
    // ordinary directories, print nothing.
    if (frs->OpenAttribute(ATTR_MODE_EITHER, ntfs::ATTR_DATA, 0, nullptr, -1, &data) == ZK_OK) {
      std::printf("%u %llu\n", n, static_cast<unsigned long long>(data->GetValueSize()));
      frs->CloseAttribute(data);
    }
    v->CloseFrs(frs);
  }
  return ZK_OK;
}

// The value to stdout: runs on disk through Read, holes as zeros.
ZKRESULT WriteValue(NTFS_FILESYSTEM* v, NTFS_ATTRIBUTE* a) {
  // The loop advances in pieces of at most 1 MiB that never cross the end of a run, so each piece
  // is either wholly a hole or wholly on disk. An empty value skips the loop and only flushes.
  const std::uint64_t size = a->GetValueSize();
  std::vector<std::uint8_t> chunk(1 << 20);
  const std::uint32_t bpc = v->GetBytesPerCluster();
  std::uint64_t offset = 0;
  while (offset < size) {
    std::uint64_t want = size - offset < chunk.size() ? size - offset : chunk.size();
    bool hole = false;
    // A resident value lies inside the file record and has no clusters to look up, so it goes
    // straight to Read.
    if (a->IsNonResident()) {
      std::uint32_t lcn = 0, left = 0;
      if (ZKRESULT r = a->LookupVcn(offset / bpc, &lcn, &left)) return r;
      // The run's remaining clusters count from the start of the current one, so the bytes already
      // passed in it are taken off. With 4096-byte clusters and a run of 300, the first piece is
      // cut to 1048576 bytes by the buffer; the next starts at cluster 256 with 44 left and gets
      // 44 * 4096 = 180224.
      const std::uint64_t inRun = std::uint64_t{left} * bpc - offset % bpc;
      if (inRun < want) want = inRun;
      hole = ntfs::IsHoleLcn(lcn);
    }
    const auto n = static_cast<std::uint32_t>(want);
    // A hole has no clusters to read, so the buffer is cleared in place of reading. It must be
    // done for each hole, as the buffer still holds the piece before it.
    if (hole) std::memset(chunk.data(), 0, n);
    else if (ZKRESULT r = a->Read(offset, chunk.data(), n)) return r;
    if (std::fwrite(chunk.data(), 1, n, stdout) != n) return ERR_WRITE_FAULT;
    offset += n;
  }
  // Output may still sit in the stdio buffer after fwrite succeeded, so a full disk or closed pipe
  // can first show up at the flush.
  return std::fflush(stdout) == 0 ? ZK_OK : ERR_WRITE_FAULT;
}

ZKRESULT Cat(NTFS_FILESYSTEM* v, std::uint32_t record, std::uint32_t type) {
  NTFS_FRS* frs = nullptr;
  // Opened for records in use only, so a free or unreadable record ends here with a message and
  // nothing to close.
  if (ZKRESULT r = v->OpenFrs(record, FRS_MODE_READ_IN_USE, &frs)) {
    std::fprintf(stderr, "zkengine: record %u of the volume cannot be opened\n", record);
    return r;
  }
  NTFS_ATTRIBUTE* a = nullptr;
  ZKRESULT r = frs->OpenAttribute(ATTR_MODE_EITHER, type, 0, nullptr, -1, &a);
  if (r == ZK_OK) {
    r = WriteValue(v, a);
    frs->CloseAttribute(a);
  } else {
    std::fprintf(stderr, "zkengine: record %u has no readable unnamed attribute of type 0x%X\n", record, type);
  }
  v->CloseFrs(frs);
  return r;
}

// A UTF-8 path with '/' or '\\' between its names as the engine's UTF-16 path.
std::u16string EnginePath(const std::string& path) {
  std::u16string out = zk::Utf8ToUtf16(path);
  for (char16_t& c : out)
    if (c == u'/') c = u'\\';
  // Only the separators change; a drive letter stays in the path for the engine to handle.
  return out;
}

// Why a path was not found, for the user.
void ExplainPath(ZKRESULT r, const std::string& path) {
  // Codes other than these three print nothing, so callers can pass on any failure and still
  // return the code.
  if (r == ERR_NTFS_INVALID_PATH)
    std::fprintf(stderr,
                 "zkengine: %s is no valid NTFS path (empty names, a ':' after the drive letter and the "
                 "characters \\ / : * ? \" < > | are refused)\n",
                 path.c_str());
  else if (r == ERR_NTFS_NAME_NOT_FOUND)
    std::fprintf(stderr, "zkengine: %s is not on the volume\n", path.c_str());
  else if (r == ERR_NTFS_NO_ATTRIBUTE)
    std::fprintf(stderr, "zkengine: %s is no directory, or a name before its last is no directory\n", path.c_str());
}

// The entries of one directory index as a user sees them: every name but the DOS names of files
// that have a long name, without the volume's own files.
struct LISTED {
  std::string name;
  std::uint32_t record;
  bool directory;
};

// Collects the entries into a vector instead of printing them during the walk, so the index and
// its record are closed before List opens the records of the files. Entries gathered before an
// error stay in *out, but List drops them.
ZKRESULT ListIndex(NTFS_FILESYSTEM* v, std::uint32_t directory, std::vector<LISTED>* out) {
  NTFS_FRS* frs = nullptr;
  if (ZKRESULT r = v->OpenFrs(directory, FRS_MODE_READ_IN_USE, &frs)) return r;
  NTFS_INDEX index;
  ZKRESULT r = index.Open(frs, 0, kIndexNameI30Length, kIndexNameI30);
  if (r == ZK_OK) {
    r = index.Walk(
        [](const std::uint8_t* entry, void* user) -> ZKRESULT {
          const auto* e = reinterpret_cast<const ntfs::INDEX_ENTRY*>(entry);
          // An entry too short for a file name, such as the end entry of a node, carries no name
          // and is passed over without ending the walk.
          if (e->keyLength.Get() < sizeof(ntfs::FILE_NAME_VALUE)) return ZK_OK;
          // The low 48 bits of a file reference are the record number and the top 16 a sequence
          // number; the cast drops the sequence number.
          const auto record = static_cast<std::uint32_t>(e->fileReference.Get());
          const std::uint8_t* key = entry + sizeof(ntfs::INDEX_ENTRY);
          const auto* fn = reinterpret_cast<const ntfs::FILE_NAME_VALUE*>(key);
          // A file with a separate 8.3 name has two entries for the same record, and skipping the
          // DOS one lists it once. The record test also drops the root directory's entry for
          // itself, which recursion would otherwise follow.
          if (record < ntfs::kSystemRecords || fn->nameSpace == ntfs::NAMESPACE_DOS) return ZK_OK;
          // The name length comes from disk and is checked against the key before any unit is
          // read: a name of 12 units needs 24 bytes after the fixed part. A mismatch ends the walk
          // as a damaged index.
          if (sizeof(ntfs::FILE_NAME_VALUE) + 2u * fn->nameLength > e->keyLength.Get()) return ERR_NTFS_INDEX_NODE;
          std::u16string name;
          for (std::uint32_t i = 0; i < fn->nameLength; ++i)
            name.push_back(static_cast<char16_t>(zk::LoadLE16(key + sizeof(ntfs::FILE_NAME_VALUE) + 2 * i)));
          static_cast<std::vector<LISTED>*>(user)->push_back(
              {zk::Utf16ToUtf8(name), record, (fn->flags.Get() & 0x10000000u) != 0});
          return ZK_OK;
        },
        nullptr, out);
    // The index was opened on this record, so it is closed before the record is.
    index.Close();
  }
  v->CloseFrs(frs);
  return r;
}

ZKRESULT FileSize(NTFS_FILESYSTEM* v, std::uint32_t record, std::uint64_t* size) {
  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  // A file without unnamed data fails here with ERR_NTFS_NO_ATTRIBUTE, which List treats as a
  // normal case and not as an error.
  if (ZKRESULT r = v->OpenFrsAttribute(record, ntfs::ATTR_DATA, 0, nullptr, &frs, &data)) return r;
  *size = data->GetValueSize();
  return v->CloseFrsAttribute(frs, data);
}

// Prints one whole directory first and then descends into its subdirectories, so a directory's own
// entries stay together in the output. The prefix must end in '/', as names are simply appended to
// it. The first file or directory that cannot be read ends the whole listing.
ZKRESULT List(NTFS_FILESYSTEM* v, std::uint32_t directory, const std::string& prefix, bool recursive,
              std::uint32_t depth) {
  std::vector<LISTED> entries;
  if (ZKRESULT r = ListIndex(v, directory, &entries)) return r;
  for (const LISTED& e : entries) {
    const std::string path = prefix + e.name;
    if (e.directory) {
      std::printf("d %10s %s\n", "-", path.c_str());
      continue;
    }
    std::uint64_t size = 0;
    ZKRESULT r = FileSize(v, e.record, &size);
    if (r == ERR_NTFS_NO_ATTRIBUTE) {
      std::printf("f %10s %s\n", "-", path.c_str());  // a file without unnamed data
      continue;
    }
    if (r != ZK_OK) {
      std::fprintf(stderr, "zkengine: %s (record %u) cannot be read\n", path.c_str(), e.record);
      return r;
    }
    std::printf("f %10llu %s\n", static_cast<unsigned long long>(size), path.c_str());
  }
  if (!recursive) return ZK_OK;
  // A directory loop cannot be deeper than the volume has records.
  if (depth > v->GetRecordCount()) return ERR_NTFS_INDEX_NODE;
  for (const LISTED& e : entries)
    if (e.directory)
      if (ZKRESULT r = List(v, e.record, prefix + e.name + "/", true, depth + 1)) return r;
  return ZK_OK;
}

ZKRESULT Ls(NTFS_FILESYSTEM* v, const std::string& path, bool recursive) {
  const std::u16string wide = EnginePath(path);
  std::uint32_t record = ntfs::FRS_ROOT;
  if (ZKRESULT r = v->FindFile(wide.c_str(), &record)) {
    ExplainPath(r, path);
    return r;
  }
  std::string prefix = path;
  for (char& c : prefix)
    if (c == '\\') c = '/';
  // The listing shows paths from the root without a drive: "C:\docs" becomes "C:/docs", then
  // "/docs", and finally "/docs/". "docs" ends up the same, and "C:" alone becomes "/".
  if (prefix.size() >= 2 && prefix[1] == ':') prefix.erase(0, 2);
  if (prefix.empty() || prefix[0] != '/') prefix.insert(prefix.begin(), '/');
  if (prefix.back() != '/') prefix += '/';
  const ZKRESULT r = List(v, record, prefix, recursive, 0);
  // List gives this code when the path found is a file, which has no name index to open. Missing
  // data streams do not get this far, as List handles them itself.
  if (r == ERR_NTFS_NO_ATTRIBUTE) ExplainPath(r, path);
  return r;
}

ZKRESULT Get(NTFS_FILESYSTEM* v, const std::string& path, const std::string& hostFile) {
  const std::u16string wide = EnginePath(path);
  std::uint32_t record = 0;
  if (ZKRESULT r = v->FindFile(wide.c_str(), &record)) {
    ExplainPath(r, path);
    return r;
  }
  NTFS_FILE_HANDLE* h = nullptr;
  if (ZKRESULT r = v->OpenFile2(record, &h)) {
    if (r == ERR_NTFS_NO_ATTRIBUTE) std::fprintf(stderr, "zkengine: %s is no file\n", path.c_str());
    if (r == ERR_NTFS_COMPRESSED) std::fprintf(stderr, "zkengine: %s is compressed; the engine does not read it\n", path.c_str());
    return r;
  }
  // Opened only after the volume's file was found and opened, because "wb" empties an existing
  // host file and a mistyped PATH should not cost the user its contents.
  FILE* out = hostFile.empty() ? stdout : std::fopen(hostFile.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "zkengine: cannot write %s\n", hostFile.c_str());
    v->CloseFile(h);
    return ERR_INVALID_PARAMETER;
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  ZKRESULT r = ZK_OK;
  // The last piece is the remainder: 2500000 bytes go out as 1048576, 1048576 and 402848. A failed
  // read or write ends the loop, and what was written until then stays in the host file.
  for (std::uint32_t left = v->GetFileSize(h); left > 0 && r == ZK_OK;) {
    const std::uint32_t n = left < buffer.size() ? left : static_cast<std::uint32_t>(buffer.size());
    r = v->Read(h, buffer.data(), n);
    if (r == ZK_OK && std::fwrite(buffer.data(), 1, n, out) != n) r = ERR_WRITE_FAULT;
    left -= n;
  }
  // stdout is only flushed, as it is not ours to close. Either way a late write error counts only
  // when nothing failed before it, so the first error is the one returned.
  if (out != stdout) {
    if (std::fclose(out) != 0 && r == ZK_OK) r = ERR_WRITE_FAULT;
  } else if (std::fflush(stdout) != 0 && r == ZK_OK) {
    r = ERR_WRITE_FAULT;
  }
  const ZKRESULT closed = v->CloseFile(h);
  return r != ZK_OK ? r : closed;
}

// Makes a file or directory; explains a failure.
ZKRESULT Create(NTFS_FILESYSTEM* v, const std::string& path, bool directory, std::uint32_t* record) {
  const std::u16string wide = EnginePath(path);
  // 0x20 is the archive bit, the one Attrib shows as A.
  const ZKRESULT r = v->CreateNew(wide.c_str(), 0x20, directory, record, nullptr);
  if (r == ERR_FILE_EXISTS)
    std::fprintf(stderr, "zkengine: %s exists already\n", path.c_str());
  else if (r == ERR_FILE_NO_PATH)
    std::fprintf(stderr, "zkengine: the directory of %s does not exist; make it first with zkengine ntfs mkdir\n",
                 path.c_str());
  else if (r == ERR_NTFS_INVALID_PATH)
    std::fprintf(stderr, "zkengine: %s is no valid NTFS path\n", path.c_str());
  else if (r == ERR_FILE_CREATE)
    std::fprintf(stderr, "zkengine: no free 8.3 name is left for %s in its directory\n", path.c_str());
  else if (r == ERR_NTFS_VOLUME_FULL)
    std::fprintf(stderr, "zkengine: the volume has no room for %s\n", path.c_str());
  else if (r == ERR_UNSUPPORTED_REQUEST)
    std::fprintf(stderr,
                 "zkengine: the index of %s's directory has a form the engine does not edit (a collation or an index "
                 "block size it does not know)\n",
                 path.c_str());
  return r;
}

// Deletes a file or an empty directory; explains a failure.
ZKRESULT Remove(NTFS_FILESYSTEM* v, const std::string& path) {
  // The converted path is a temporary that lives until the end of this statement, which covers the
  // call; its pointer must not be kept for later lines.
  const ZKRESULT r = v->DeletePath(EnginePath(path).c_str());
  if (r == ERR_DIRECTORY_NOT_EMPTY)
    std::fprintf(stderr, "zkengine: %s is a directory that is not empty; delete what it holds first\n", path.c_str());
  else if (r == ERR_ACCESS_DENIED)
    std::fprintf(stderr, "zkengine: %s is one of the volume's own files and is not deleted\n", path.c_str());
  else if (r == ERR_UNSUPPORTED_REQUEST)
    std::fprintf(stderr,
                 "zkengine: %s is not deleted: its directory's index has a form the engine does not edit (a "
                 "collation or an index block size it does not know)\n",
                 path.c_str());
  else if (r != ZK_OK)
    ExplainPath(r, path);
  return r;
}

// Renames or moves; explains a failure.
ZKRESULT Move(NTFS_FILESYSTEM* v, const std::string& from, const std::string& to) {
  // Messages about the target name the new path, and those about the source the old one.
  const ZKRESULT r = v->MovePath(EnginePath(from).c_str(), EnginePath(to).c_str());
  if (r == ERR_FILE_EXISTS)
    std::fprintf(stderr, "zkengine: %s exists already\n", to.c_str());
  else if (r == ERR_FILE_NO_PATH)
    std::fprintf(stderr, "zkengine: the directory of %s does not exist\n", to.c_str());
  else if (r == ERR_INVALID_PARAMETER)
    std::fprintf(stderr, "zkengine: %s cannot move below itself\n", from.c_str());
  else if (r == ERR_ACCESS_DENIED)
    std::fprintf(stderr, "zkengine: %s is one of the volume's own files and is not moved\n", from.c_str());
  else if (r == ERR_FILE_CREATE)
    std::fprintf(stderr, "zkengine: no free 8.3 name is left for %s in its directory\n", to.c_str());
  else if (r == ERR_NTFS_VOLUME_FULL)
    std::fprintf(stderr, "zkengine: the volume has no room for the new name %s; free some space first\n", to.c_str());
  else if (r == ERR_UNSUPPORTED_REQUEST)
    std::fprintf(stderr,
                 "zkengine: a directory's index has a form the engine does not edit (a collation or an index block "
                 "size it does not know)\n");
  else if (r == ERR_NTFS_ATTRIBUTE_DATA)
    std::fprintf(stderr,
                 "zkengine: %s has other names and its record has no room for the new one, or a name read damaged "
                 "(1519); nothing was changed: remove another of its names first, or run zkengine check\n",
                 from.c_str());
  else if (r != ZK_OK)
    ExplainPath(r, from);
  return r;
}

// Opens a file by path for writing (made first when missing and `create` is set); explains a failure.
ZKRESULT OpenForWriting(NTFS_FILESYSTEM* v, const std::string& path, NTFS_FILE_HANDLE** h, bool create = false) {
  const std::u16string wide = EnginePath(path);
  std::uint32_t record = 0;
  if (ZKRESULT r = v->FindFile(wide.c_str(), &record)) {
    // Create prints its own explanation, so ExplainPath is called only when nothing is to be made.
    // On success the new record goes through the same checks below as one that was found.
    if (r == ERR_NTFS_NAME_NOT_FOUND && create) r = Create(v, path, false, &record);
    else ExplainPath(r, path);
    if (r != ZK_OK) return r;
  }
  bool directory = false;
  if (ZKRESULT r = v->IsDirectory(record, &directory)) return r;
  // Directories are refused before a handle exists, so a caller that gets an error has no handle
  // to close.
  if (directory) {
    std::fprintf(stderr, "zkengine: %s is a directory\n", path.c_str());
    return ERR_NTFS_NO_ATTRIBUTE;
  }
  const ZKRESULT r = v->OpenFile2(record, h);
  if (r == ERR_NTFS_COMPRESSED) std::fprintf(stderr, "zkengine: %s is compressed; the engine does not write it\n", path.c_str());
  return r;
}

// Speaks up for two failures only; for others the user sees just the returned code.
void ExplainWrite(ZKRESULT r, const std::string& path) {
  if (r == ERR_NTFS_ATTRIBUTE_DATA)
    std::fprintf(stderr,
                 "zkengine: %s is stored inside a file record that has no room left to let it grow or move to "
                 "clusters; nothing of it was changed\n",
                 path.c_str());
  else if (r == ERR_NTFS_VOLUME_FULL)
    std::fprintf(stderr, "zkengine: the volume has no room for %s\n", path.c_str());
}

ZKRESULT Put(NTFS_FILESYSTEM* v, const std::string& path, const std::string& hostFile, const std::string& offsetText) {
  std::uint64_t offset = 0;
  const bool atOffset = !offsetText.empty();
  if (atOffset) ParseNumber(offsetText, &offset);
  FILE* in = hostFile.empty() ? stdin : std::fopen(hostFile.c_str(), "rb");
  if (!in) {
    std::fprintf(stderr, "zkengine: cannot read %s\n", hostFile.c_str());
    return ERR_INVALID_PARAMETER;
  }
  // All input is gathered before the volume is touched, so an unreadable host file or too large a
  // result leaves the volume as it was. The price is memory for the whole input.
  std::vector<std::uint8_t> data;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), in)) > 0;) data.insert(data.end(), chunk, chunk + n);
  if (in != stdin) std::fclose(in);
  // The sum is formed in 64 bits, since the casts to 32 bits below would wrap. The largest end
  // allowed is 4294967295: at offset 4294967290 five bytes fit and six are refused.
  if (offset + data.size() > 0xFFFFFFFFull) {
    std::fprintf(stderr, "zkengine: the file would reach 4 GiB\n");
    return ERR_NTFS_SIZE_TOO_LARGE;
  }
  // Making the file, writing it and closing it (its directory entries follow its size) are one
  // change, marked unfinished on the volume until the file is closed.
  NTFS_FILESYSTEM::CHANGE change;
  if (ZKRESULT r = v->BeginChange(&change)) return r;
  NTFS_FILE_HANDLE* h = nullptr;
  // From BeginChange on, each way out has to pass through EndChange with the result so far.
  if (ZKRESULT r = OpenForWriting(v, path, &h, true)) return v->EndChange(&change, r);
  ZKRESULT r = v->MarkChangeUnfinished(&change);
  if (r == ZK_OK) r = v->Seek(h, static_cast<std::uint32_t>(offset));
  // With empty input nothing is written; without --offset the step below then cuts an existing
  // file to 0 bytes.
  if (r == ZK_OK && !data.empty()) r = v->Write(h, data.data(), static_cast<std::uint32_t>(data.size()));
  // Replacing the contents: the file ends where the new contents end.
  if (r == ZK_OK && !atOffset && v->GetFileSize(h) > data.size()) {
    r = v->SetFileSize(h, static_cast<std::uint32_t>(data.size()));
    if (r == ZK_OK) r = v->Seek(h, static_cast<std::uint32_t>(data.size()));
    h->flags |= NTFS_FILE_HANDLE::kCutAtClose;
  }
  if (r != ZK_OK) ExplainWrite(r, path);
  // The handle is closed even after a failure and before the change ends, because closing still
  // updates directory entries. An earlier error outranks the result of closing.
  const ZKRESULT closed = v->CloseFile(h);
  return v->EndChange(&change, r != ZK_OK ? r : closed);
}

// The new size, the clusters it adds or gives back and the file's directory entries are one
// change, marked unfinished on the volume until the file is closed.
ZKRESULT Truncate(NTFS_FILESYSTEM* v, const std::string& path, const std::string& sizeText) {
  // Parse has already accepted this text, so the fallback of 0 is not reached when the arguments
  // were checked first.
  const std::uint64_t size = zktools::ParseBytes(sizeText).value_or(0);
  NTFS_FILESYSTEM::CHANGE change;
  if (ZKRESULT r = v->BeginChange(&change)) return r;
  NTFS_FILE_HANDLE* h = nullptr;
  if (ZKRESULT r = OpenForWriting(v, path, &h)) return v->EndChange(&change, r);
  const auto target = static_cast<std::uint32_t>(size);
  const std::uint32_t current = v->GetFileSize(h);
  ZKRESULT r = v->MarkChangeUnfinished(&change);
  if (r != ZK_OK) {
  } else if (target > current) {
    // A zero at the new last byte raises the sizes; the bytes between read as zeros.
    const std::uint8_t zero = 0;
    // target is greater than current here and so at least 1, and the subtraction cannot wrap.
    // Growing from 1000 to 5000 seeks to 4999 and writes one byte, which makes the size 5000.
    r = v->Seek(h, target - 1);
    if (r == ZK_OK) r = v->Write(h, &zero, 1);
  } else if (target < current) {
    r = v->SetFileSize(h, target);
    if (r == ZK_OK) r = v->Seek(h, target);
    h->flags |= NTFS_FILE_HANDLE::kCutAtClose;
  }
  if (r != ZK_OK) ExplainWrite(r, path);
  const ZKRESULT closed = v->CloseFile(h);
  return v->EndChange(&change, r != ZK_OK ? r : closed);
}

// Without changes this only reads and prints, which is why RunNtfs takes no lock for that form.
ZKRESULT Attrib(NTFS_FILESYSTEM* v, const std::string& path, const std::vector<std::string>& changes) {
  const std::u16string wide = EnginePath(path);
  std::uint32_t record = 0;
  if (ZKRESULT r = v->FindFile(wide.c_str(), &record)) {
    ExplainPath(r, path);
    return r;
  }
  std::uint32_t attributes = 0;
  if (ZKRESULT r = v->GetAttributes(record, &attributes)) return r;
  if (!changes.empty()) {
    for (const std::string& c : changes) {
      const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(c[1])));
      // Parse let only R, H, S and A through in either case, so the last value stands for A.
      const std::uint32_t bit = letter == 'R' ? 0x01 : letter == 'H' ? 0x02 : letter == 'S' ? 0x04 : 0x20;
      // Starting from 0x20, "+R -A" gives 0x21 and then 0x01. Bits without a letter are carried
      // over unchanged.
      attributes = c[0] == '+' ? attributes | bit : attributes & ~bit;
    }
    // The record and the file's directory entries change as one step.
    NTFS_FILESYSTEM::CHANGE change;
    if (ZKRESULT r = v->BeginChange(&change)) return r;
    ZKRESULT r = v->MarkChangeUnfinished(&change);
    if (r == ZK_OK) r = v->SetAttributes(record, attributes, true);
    // EndChange gets the result so far and its return value replaces it, so a failure in marking,
    // setting or ending stops before the line below could show attributes that were not stored.
    if ((r = v->EndChange(&change, r))) return r;
  }
  std::printf("%c%c%c%c%c 0x%08X %s\n", (attributes & 0x20) ? 'A' : '-', (attributes & 0x04) ? 'S' : '-',
              (attributes & 0x02) ? 'H' : '-', (attributes & 0x01) ? 'R' : '-',
              (attributes & ntfs::NTFS_ATTR_DIRECTORY_INDEX) ? 'D' : '-', attributes, path.c_str());
  return ZK_OK;
}

}  // namespace

// Must have returned an empty string before RunNtfs is called with the same arguments, since
// RunNtfs parses them again without looking at the message.
std::string CheckNtfs(const std::vector<std::string>& args) {
  NTFS_ARGS a;
  return Parse(args, &a);
}

ZKRESULT RunNtfs(const std::vector<std::string>& args) {
  NTFS_ARGS a;
  Parse(args, &a);
  PI* pi = nullptr;
  if (ZKRESULT r = FindPartitionArgument(a.partition, &pi)) return r;
  if (pi->fsCode != FS_NTFS) {
    std::fprintf(stderr, "zkengine: partition %s holds no NTFS volume (zkengine list shows its file system)\n",
                 a.partition.c_str());
    return ERR_INVALID_PARAMETER;
  }
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0)) return r;
  auto* v = dynamic_cast<NTFS_FILESYSTEM*>(fs);
  // The cast gives null if the object opened is not the NTFS class; that becomes an error here, so
  // the handlers below can use v unchecked.
  ZKRESULT r = v ? v->InitIfNeeded() : ERR_INVALID_PARAMETER;
  if (r != ZK_OK) std::fprintf(stderr, "zkengine: the NTFS volume of %s cannot be loaded\n", a.partition.c_str());
  // A new operation that writes must be added here, or it would run without the lock.
  const bool writes = a.op == "put" || a.op == "truncate" || a.op == "mkdir" || a.op == "rm" || a.op == "mv" || (a.op == "attrib" && !a.changes.empty());
  bool locked = false;
  if (r == ZK_OK && writes) {
    r = fs->Lock();
    if (r != ZK_OK)
      std::fprintf(stderr, "zkengine: partition %s cannot be locked for writing (is its disk writable in the map?)\n",
                   a.partition.c_str());
    // Remembers whether the lock was obtained, so that a failed Lock is not followed by an Unlock.
    locked = r == ZK_OK;
  }
  // Failures of loading or locking take this empty branch, which skips the handlers but still
  // reaches the unlock and close below.
  if (r != ZK_OK) {
  } else if (a.op == "info") {
    r = Info(v);
  } else if (a.op == "records") {
    r = Records(v);
  } else if (a.op == "ls") {
    r = Ls(v, a.path, a.recursive);
  } else if (a.op == "get") {
    r = Get(v, a.path, a.hostFile);
  } else if (a.op == "put") {
    r = Put(v, a.path, a.hostFile, a.offset);
  } else if (a.op == "truncate") {
    r = Truncate(v, a.path, a.size);
  } else if (a.op == "mv") {
    r = Move(v, a.path, a.hostFile);
  } else if (a.op == "rm") {
    r = Remove(v, a.path);
  } else if (a.op == "mkdir") {
    std::uint32_t record = 0;
    r = Create(v, a.path, true, &record);
  } else if (a.op == "attrib") {
    r = Attrib(v, a.path, a.changes);
  } else {
    // Only cat is left, as Parse refuses unknown operations. It also made sure that both values
    // fit 32 bits.
    r = Cat(v, static_cast<std::uint32_t>(a.record), static_cast<std::uint32_t>(a.type));
  }
  // The lock is given back while the file system object still exists; CloseFileSystem has to come
  // last.
  if (locked) fs->Unlock(0);
  CloseFileSystem(fs);
  return r;
}

}  // namespace zkengine
