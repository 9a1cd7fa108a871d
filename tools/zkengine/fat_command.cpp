// zkengine fat: files on a FAT partition through the engine's own FAT driver.
//
//   fat ls PARTITION [PATH] [-r]           list a directory (-r: everything below it)
//   fat get PARTITION PATH [HOSTFILE]      a file's contents to HOSTFILE or stdout
//   fat put PARTITION PATH [HOSTFILE] [--offset N]
//                                          HOSTFILE (or stdin) into the file, made when missing;
//                                          without --offset the contents replace the file's, with
//                                          it they are written at byte N (a gap reads as zeros)
//   fat truncate PARTITION PATH SIZE       cut or extend the file to SIZE bytes
//   fat mkdir PARTITION PATH
//   fat rm PARTITION PATH                  a file or an empty directory
//   fat mv PARTITION OLD NEW
//
// PARTITION is the partition's number as `zkengine list` shows it (1-4 primary, 5... logical) on
// disk 1, or DISK:NUMBER. Paths use '/' or '\' and are UTF-8.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_frame.h"
#include "partition_argument.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/fat/fat_blocks.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_names.h"
#include "engine/fs/filesystem.h"
#include "engine/operations/engine.h"
#include "foundation/format.h"
#include "subcommands.h"
#include "tools/common/size_argument.h"

namespace zkengine {

namespace {

constexpr ZKRESULT ERR_NOT_FAT = 35;

// A UTF-8 path with / or \ between its names, as the engine's text with \ only.
std::u16string FromUtf8(const std::string& s) {
  std::u16string out = zk::Utf8ToUtf16(s);
  for (char16_t& c : out)
    if (c == u'/') c = u'\\';
  return out;
}

std::string ToUtf8(const char16_t* s) { return zk::Utf16ToUtf8(s); }

bool ParseNumber(const std::string& s, std::uint64_t* out) {
  if (s.empty() || s.size() > 12) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// The partition record by "N" (disk 1) or "DISK:N", numbered as `zkengine list` shows them.
ZKRESULT FindPartition(const std::string& spec, PI** out) {
  const bool bare = spec.find(':') == std::string::npos;
  if (bare && !ParsePartitionArgument("1:" + spec, nullptr, nullptr)) {
    std::fprintf(stderr, "zkengine: fat: a partition is N on disk 1 or DISK:N, counted from 1 as `zkengine list` "
                         "shows them, not %s\n", spec.c_str());
    return ERR_INVALID_PARAMETER;
  }
  return FindPartitionArgument(bare ? "1:" + spec : spec, out);
}

// The FAT volume of a partition, loaded, released with its last reference.
class VOLUME {
 public:
  ~VOLUME() {
    if (fs_) {
      if (locked_) fs_->Unlock(0);
      CloseFileSystem(fs_);
    }
  }
  ZKRESULT Open(const std::string& spec, bool write) {
    PI* pi = nullptr;
    if (ZKRESULT r = FindPartition(spec, &pi)) return r;
    if (pi->fsCode != FS_FAT && pi->fsCode != FS_FAT32) {
      std::fprintf(stderr, "zkengine: partition %s holds no FAT file system\n", spec.c_str());
      return ERR_NOT_FAT;
    }
    if (ZKRESULT r = OpenFileSystem(pi, &fs_, 1, 0)) return r;
    fat_ = dynamic_cast<FAT_FILESYSTEM*>(fs_);
    if (!fat_) return ERR_NOT_FAT;
    if (ZKRESULT r = fat_->InitIfNeeded()) return r;
    if (write) {
      if (ZKRESULT r = fs_->Lock()) return r;
      locked_ = true;
    }
    return ZK_OK;
  }
  FAT_FILESYSTEM* operator->() const { return fat_; }
  FAT_FILESYSTEM* get() const { return fat_; }

 private:
  FILESYSTEM* fs_ = nullptr;
  FAT_FILESYSTEM* fat_ = nullptr;
  bool locked_ = false;
};

std::string EntryName(const DIR_ENTRY_AT& at) {
  if (at.longName) return ToUtf8(at.longName);
  char text[kShortNameTextBytes];
  FormatEntryName(text, *at.entry);
  return ToTerminal(text);
}

// Lists the directory that starts at `dir` (0: the root), with `prefix` before every name.
ZKRESULT List(FAT_FILESYSTEM* v, std::uint32_t dir, const std::string& prefix, bool recursive) {
  struct SUB {
    std::uint32_t start;
    std::string path;
  };
  // Directories still to list, the next one last; every directory start is listed once, so a
  // subdirectory entry that leads back to a directory already listed ends the walk.
  std::vector<SUB> pending{{dir, prefix}};
  std::vector<bool> listed(std::size_t{v->GetLastCluster()} + 1);
  auto mark = [&](std::uint32_t start) {
    const std::uint32_t c = start == 0 ? v->GetRootCluster() : start;  // 0 on FAT12/16: its root region
    if (c < listed.size()) listed[c] = true;
  };
  mark(dir);
  while (!pending.empty()) {
    const SUB d = std::move(pending.back());
    pending.pop_back();
    std::vector<SUB> subdirectories;
    std::string loop;
    ZKRESULT r = v->ForEachEntry(d.start, [&](const DIR_ENTRY_AT& at) {
      if (EntryIsVolumeLabel(*at.entry) || EntryIsDot(*at.entry)) return true;
      const std::string name = d.path + EntryName(at);
      if (EntryIsDirectory(*at.entry)) {
        std::printf("d %10s %s\n", "-", name.c_str());
        const std::uint32_t start = v->GetStartCluster(*at.entry);
        if (recursive && start >= 2) {
          if (start < listed.size() && listed[start]) {
            loop = name;
            return false;
          }
          mark(start);
          subdirectories.push_back({start, name + "/"});
        }
      } else {
        std::printf("f %10u %s\n", static_cast<unsigned>(EntrySize(*at.entry)), name.c_str());
      }
      return true;
    });
    if (r != ZK_OK) return r;
    if (!loop.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "zkengine: fat ls: %s leads to a directory already listed (a directory loop or "
                           "shared clusters; zkengine check finds it)\n", loop.c_str());
      return ERR_FAT_BROKEN_CHAIN;
    }
    for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it) pending.push_back(std::move(*it));
  }
  return ZK_OK;
}

std::vector<std::string> WithoutFlags(const std::vector<std::string>& args, bool* recursive, std::string* offset) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-r") {
      *recursive = true;
    } else if (args[i] == "--offset" && i + 1 < args.size()) {
      *offset = args[++i];
    } else {
      rest.push_back(args[i]);
    }
  }
  return rest;
}

ZKRESULT OpenFile(VOLUME& v, const std::u16string& path, std::unique_ptr<FAT_FILE_HANDLE>* out) {
  FAT_FILE_HANDLE* raw = nullptr;
  const ZKRESULT r = v->wFileOpen(path.c_str(), &raw, FAT_MASK_ANY);
  out->reset(raw);
  return r;
}

ZKRESULT Get(VOLUME& v, const std::u16string& path, const std::string& hostFile) {
  std::unique_ptr<FAT_FILE_HANDLE> f;
  if (ZKRESULT r = OpenFile(v, path, &f)) return r;
  if (!f->IsFile()) return ERR_NOT_A_FILE;
  FILE* out = hostFile.empty() ? stdout : std::fopen(hostFile.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "zkengine: cannot write %s\n", hostFile.c_str());
    return ERR_INVALID_PARAMETER;
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  ZKRESULT r = ZK_OK;
  for (std::uint32_t left = f->GetSize(); left > 0 && r == ZK_OK;) {
    const std::uint32_t n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(buffer.size()));
    r = v->Read(f.get(), buffer.data(), n);
    if (r == ZK_OK && std::fwrite(buffer.data(), 1, n, out) != n) r = ERR_INVALID_PARAMETER;
    left -= n;
  }
  if (out != stdout) std::fclose(out);
  return r;
}

ZKRESULT Put(VOLUME& v, const std::u16string& path, const std::string& hostFile, const std::string& offsetText) {
  std::uint64_t offset = 0;
  const bool atOffset = !offsetText.empty();
  if (atOffset && !ParseNumber(offsetText, &offset)) return ERR_INVALID_PARAMETER;
  FILE* in = hostFile.empty() ? stdin : std::fopen(hostFile.c_str(), "rb");
  if (!in) {
    std::fprintf(stderr, "zkengine: cannot read %s\n", hostFile.c_str());
    return ERR_INVALID_PARAMETER;
  }
  std::vector<std::uint8_t> data;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), in)) > 0;) data.insert(data.end(), chunk, chunk + n);
  if (in != stdin) std::fclose(in);
  if (offset + data.size() > 0xFFFFFFFFull) return ERR_FAT_DISK_FULL;

  std::unique_ptr<FAT_FILE_HANDLE> f;
  ZKRESULT r = OpenFile(v, path, &f);
  if (r == ERR_NAME_NOT_FOUND) {
    if ((r = v->wFileCreate(path.c_str(), ATTR_ARCHIVE))) return r;
    r = OpenFile(v, path, &f);
  }
  if (r) return r;
  if (!f->IsFile()) return ERR_NOT_A_FILE;
  if (!atOffset && f->GetSize() > 0) {
    // A file put over another goes into clusters beside it: the old chain is let go and kept from
    // the new data until the entry names the new chain (the step's journal switches both).
    std::vector<std::uint32_t> old;
    FAT_BLOCKS* fat = v->GetFatInfo()->fat;
    (void)fat->WalkChain(f->GetStartCluster(), [&](std::uint32_t c) { old.push_back(c); });
    if ((r = v->SetFileSize(f.get(), 0))) return r;
    for (std::uint32_t c : old) fat->ReserveClusters(c, c);
    if (!data.empty()) r = v->Write(f.get(), data.data(), static_cast<std::uint32_t>(data.size()));
    for (std::uint32_t c : old) fat->FreeReservedClusters(c, c);
    return r;
  }
  if (offset > f->GetSize())
    if ((r = v->SetFileSize(f.get(), static_cast<std::uint32_t>(offset)))) return r;
  if ((r = v->Seek(f.get(), static_cast<std::uint32_t>(offset)))) return r;
  return data.empty() ? ZK_OK : v->Write(f.get(), data.data(), static_cast<std::uint32_t>(data.size()));
}

ZKRESULT Truncate(VOLUME& v, const std::u16string& path, const std::string& sizeText) {
  const std::uint64_t size = zktools::ParseBytes(sizeText).value_or(UINT64_MAX);
  if (size > 0xFFFFFFFFull) return ERR_INVALID_PARAMETER;
  std::unique_ptr<FAT_FILE_HANDLE> f;
  if (ZKRESULT r = OpenFile(v, path, &f)) return r;
  return v->SetFileSize(f.get(), static_cast<std::uint32_t>(size));
}

struct FAT_VERB {
  const char* name;
  std::size_t minArgs;  // after the verb, flags not counted
  std::size_t maxArgs;
  bool writes;
};

constexpr FAT_VERB kVerbs[] = {
    {"ls", 1, 2, false},       {"get", 2, 3, false}, {"put", 2, 3, true}, {"truncate", 3, 3, true},
    {"mkdir", 2, 2, true},     {"rm", 2, 2, true},   {"mv", 3, 3, true},
};

const FAT_VERB* FindVerb(const std::string& name) {
  for (const FAT_VERB& v : kVerbs)
    if (name == v.name) return &v;
  return nullptr;
}

}  // namespace

std::string CheckFat(const std::vector<std::string>& args) {
  if (args.empty()) return "fat needs a verb: ls, get, put, truncate, mkdir, rm or mv";
  const FAT_VERB* verb = FindVerb(args[0]);
  if (!verb) return "fat has no verb " + args[0] + " (ls, get, put, truncate, mkdir, rm, mv)";
  bool recursive = false;
  std::string offset;
  const auto rest = WithoutFlags({args.begin() + 1, args.end()}, &recursive, &offset);
  if (rest.size() < verb->minArgs || rest.size() > verb->maxArgs)
    return std::string("wrong number of arguments for fat ") + verb->name;
  const std::string& partition = rest[0];
  if (!ParsePartitionArgument(partition.find(':') == std::string::npos ? "1:" + partition : partition, nullptr, nullptr))
    return "fat: a partition is N on disk 1 or DISK:N, counted from 1 as `zkengine list` shows them, not " + partition;
  std::uint64_t n = 0;
  if (!offset.empty() && !ParseNumber(offset, &n)) return "--offset takes a byte count";
  if (args[0] == "truncate" && !zktools::ParseBytes(rest[2]))
    return std::string("truncate takes a size: ") + zktools::kByteSizeForms;
  return {};
}

ZKRESULT RunFat(const std::vector<std::string>& args) {
  const FAT_VERB* verb = FindVerb(args[0]);
  bool recursive = false;
  std::string offset;
  const auto rest = WithoutFlags({args.begin() + 1, args.end()}, &recursive, &offset);
  VOLUME v;
  if (ZKRESULT r = v.Open(rest[0], verb->writes)) return r;
  const std::u16string path = rest.size() > 1 ? FromUtf8(rest[1]) : u"";
  const std::string verbName = verb->name;
  if (verbName == "ls") {
    std::uint32_t dir = 0;
    std::u16string trimmed = path;
    while (!trimmed.empty() && trimmed.back() == u'\\') trimmed.pop_back();
    std::string prefix;
    if (!trimmed.empty()) {
      std::unique_ptr<FAT_FILE_HANDLE> d;
      if (ZKRESULT r = OpenFile(v, trimmed, &d)) return r;
      if (!d->IsDirectory()) return ERR_NOT_A_FILE;
      dir = d->GetStartCluster();
      prefix = rest[1];
      if (prefix.back() != '/') prefix += '/';
    }
    return List(v.get(), dir, prefix, recursive);
  }
  if (verbName == "get") return Get(v, path, rest.size() > 2 ? rest[2] : "");
  // Each change is one step for a power cut: the volume is left as it was or as the change makes
  // it (a file put over another is the old file or the new one, a new file is there whole or not
  // at all, a moved entry is in one place). New data goes straight into free clusters; the
  // entries and the FAT follow as one journaled write.
  const auto change = [&]() -> ZKRESULT {
    if (verbName == "put") return Put(v, path, rest.size() > 2 ? rest[2] : "", offset);
    if (verbName == "truncate") return Truncate(v, path, rest[2]);
    if (verbName == "mkdir") return v->wFileCreate(path.c_str(), ATTR_DIRECTORY);
    if (verbName == "rm") return v->wFileDelete(path.c_str(), FAT_MASK_ANY);
    return v->wFileRename(path.c_str(), FromUtf8(rest[2]).c_str(), FAT_MASK_ANY);
  };
  return v->WriteAsOneStep(change, {}, true);
}

}  // namespace zkengine
