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
//
// DISK:N is a partition as `zkengine list` numbers it. Nothing is written.
#include <cstdio>
#include <cerrno>
#include <cstdlib>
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
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/operations/engine.h"
#include "foundation/bitmap.h"
#include "partition_argument.h"
#include "subcommands.h"

namespace zkengine {

namespace {

struct NTFS_ARGS {
  std::string op;
  std::string partition;
  std::uint64_t record = ~std::uint64_t{0};
  std::uint64_t type = ntfs::ATTR_DATA;
};

bool ParseNumber(const std::string& text, std::uint64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  *out = std::strtoull(text.c_str(), &end, 0);
  return errno == 0 && end && *end == 0;
}

// Empty when good, else what is wrong.
std::string Parse(const std::vector<std::string>& args, NTFS_ARGS* a) {
  if (args.size() < 2) return "ntfs needs an operation (info, records or cat) and a partition DISK:N";
  a->op = args[0];
  if (a->op != "info" && a->op != "records" && a->op != "cat") return "ntfs: unknown operation " + a->op;
  a->partition = args[1];
  if (!ParsePartitionArgument(a->partition, nullptr, nullptr))
    return "ntfs: " + a->partition + " is no partition; write DISK:N as zkengine list numbers them";
  for (std::size_t i = 2; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--frs" && a->op == "cat" && hasValue) {
      if (!ParseNumber(args[++i], &a->record) || a->record > 0xFFFFFFFFu) return "ntfs: --frs takes a record number";
    } else if (args[i] == "--attr" && a->op == "cat" && hasValue) {
      if (!ParseNumber(args[++i], &a->type) || a->type > 0xFFFFFFFFu || a->type == 0)
        return "ntfs: --attr takes an attribute type (decimal or 0x-hexadecimal)";
    } else {
      return "ntfs " + a->op + ": unexpected argument " + args[i];
    }
  }
  if (a->op == "cat" && a->record > 0xFFFFFFFFu) return "ntfs cat needs --frs RECORD";
  return {};
}

std::string Utf8(const char16_t* s) {
  std::string out;
  for (std::size_t i = 0; s[i]; ++i) {
    std::uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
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

ZKRESULT Info(NTFS_FILESYSTEM* v) {
  char16_t label[257] = {};
  if (ZKRESULT r = v->GetVolumeLabel(reinterpret_cast<char*>(label), sizeof(label))) return r;
  std::printf("serial=0x%08X label=\"%s\" cluster=%u frs=%u records=%u clusters=%llu free=%u version=%u.%u\n",
              v->GetSerialNumber(), Utf8(label).c_str(), v->GetBytesPerCluster(), v->GetFrsSize(), v->GetRecordCount(),
              static_cast<unsigned long long>(v->GetClusterCount()), v->GetFreeClusters(), v->GetMajorVersion(),
              v->GetMinorVersion());
  return ZK_OK;
}

ZKRESULT Records(NTFS_FILESYSTEM* v) {
  const Bitmap* inUse = v->GetRecordBitmap();
  std::vector<std::uint8_t> buffer(v->GetFrsSize());
  for (std::uint32_t n = 0; n < v->GetRecordCount(); ++n) {
    if (!inUse->IsSet(n)) continue;
    if (v->ReadFrs(n, buffer.data(), false) != ZK_OK) {
      std::printf("%u error\n", n);
      continue;
    }
    const ntfs::FILE_RECORD_HEADER* h = ntfs::RecordHeader(buffer.data());
    if (std::memcmp(h->magic, "FILE", 4) != 0 || !(h->flags & ntfs::FRS_FLAG_IN_USE) || h->baseRecord != 0) continue;
    NTFS_FRS* frs = nullptr;
    if (v->OpenFrs(n, FRS_MODE_READ_IN_USE, &frs) != ZK_OK) {
      std::printf("%u error\n", n);
      continue;
    }
    NTFS_ATTRIBUTE* data = nullptr;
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
  const std::uint64_t size = a->GetValueSize();
  std::vector<std::uint8_t> chunk(1 << 20);
  const std::uint32_t bpc = v->GetBytesPerCluster();
  std::uint64_t offset = 0;
  while (offset < size) {
    std::uint64_t want = size - offset < chunk.size() ? size - offset : chunk.size();
    bool hole = false;
    if (a->IsNonResident()) {
      std::uint32_t lcn = 0, left = 0;
      if (ZKRESULT r = a->LookupVcn(offset / bpc, &lcn, &left)) return r;
      const std::uint64_t inRun = std::uint64_t{left} * bpc - offset % bpc;
      if (inRun < want) want = inRun;
      hole = ntfs::IsHoleLcn(lcn);
    }
    const auto n = static_cast<std::uint32_t>(want);
    if (hole) std::memset(chunk.data(), 0, n);
    else if (ZKRESULT r = a->Read(offset, chunk.data(), n)) return r;
    if (std::fwrite(chunk.data(), 1, n, stdout) != n) return ERR_WRITE_FAULT;
    offset += n;
  }
  return std::fflush(stdout) == 0 ? ZK_OK : ERR_WRITE_FAULT;
}

ZKRESULT Cat(NTFS_FILESYSTEM* v, std::uint32_t record, std::uint32_t type) {
  NTFS_FRS* frs = nullptr;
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

}  // namespace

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
  ZKRESULT r = v ? v->InitIfNeeded() : ERR_INVALID_PARAMETER;
  if (r != ZK_OK) std::fprintf(stderr, "zkengine: the NTFS volume of %s cannot be loaded\n", a.partition.c_str());
  else if (a.op == "info") r = Info(v);
  else if (a.op == "records") r = Records(v);
  else r = Cat(v, static_cast<std::uint32_t>(a.record), static_cast<std::uint32_t>(a.type));
  CloseFileSystem(fs);
  return r;
}

}  // namespace zkengine
