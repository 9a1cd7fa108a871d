// zkdisk: a test tool over the disk library.
//
//   zkdisk list [--ipe]
//
// Opens the disks that ZK_DISKS or ZK_DISKMAP name (read-only unless the map says otherwise; the
// listing itself never writes) and prints one line per disk and one per partition record, in
// list order. Every line is a record word followed by space-separated key=value fields; the label
// comes last, in double quotes; a double quote, a backslash and bytes outside printable ASCII are
// written as backslash-quote, two backslashes and \xHH. Numbers are decimal unless they start
// with 0x.
//
//   disk <n> unit=<u> cylinders=<c> heads=<h> spt=<s> sectors=<geometry sectors> usable=<u> flags=0x<8 hex>
//   part <n> start=<sector> count=<sectors> type=0x<2 hex> fs=<code> kind=<primary|extended|epbr|logical|free>
//        table=<table sector, or the table error of a bad-table record> slot=<0-3|255> flags=0x<8 hex>
//        serial=0x<8 hex> label="<label>"
//
// --ipe opens with partition-table errors ignored. Exit status 0, or 1 with a message on stderr
// when the disks cannot be opened, 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "disk/disk_switches.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "disk/zklib.h"
#include "foundation/code_page.h"
#include "platform/disk/disk_services.h"
#include "tests/foundation/code_page_fixture.h"

namespace {

const char* KindName(const PI* pi) {
  switch (GetPiKind(pi)) {
    case PI_KIND_FREE: return "free";
    case PI_KIND_EPBR: return "epbr";
    case PI_KIND_EXTENDED: return "extended";
    case PI_KIND_LOGICAL: return "logical";
    default: return "primary";
  }
}

std::string Quoted(const char* text) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p >= 0x20 && *p < 0x7F) {
      out += static_cast<char>(*p);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", *p);
      out += hex;
    }
  }
  return out + "\"";
}

int List() {
  if (!zktest::LoadStandardCodePages()) std::fprintf(stderr, "zkdisk: code-page tables not found; labels stay empty\n");
  const ZKRESULT r = zkLibOpen();
  if (r != ZK_OK) {
    std::fprintf(stderr, "zkdisk: the disks could not be opened (result %u) %s\n", static_cast<unsigned>(r),
                 DiskServicesErrorText().c_str());
    return 1;
  }
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  for (; disk; disk = disk->next) {
    const unsigned long long geometry =
        static_cast<unsigned long long>(disk->cylinders) * disk->heads * disk->sectorsPerTrack;
    std::printf("disk %u unit=%u cylinders=%u heads=%u spt=%u sectors=%llu usable=%u flags=0x%08X\n",
                static_cast<unsigned>(disk->diskNumber), static_cast<unsigned>(disk->unit),
                static_cast<unsigned>(disk->cylinders), static_cast<unsigned>(disk->heads),
                static_cast<unsigned>(disk->sectorsPerTrack), geometry, static_cast<unsigned>(disk->usableSectors),
                static_cast<unsigned>(disk->flags));
    for (const PI* p = disk->firstPi; p; p = p->next) {
      std::printf("part %u start=%u count=%u type=0x%02X fs=%u kind=%s table=%u slot=%u flags=0x%08X serial=0x%08X label=%s\n",
                  static_cast<unsigned>(disk->diskNumber), static_cast<unsigned>(p->startSector),
                  static_cast<unsigned>(p->sectorCount), static_cast<unsigned>(p->typeByte),
                  static_cast<unsigned>(p->fsCode), KindName(p), static_cast<unsigned>(p->tableSector),
                  static_cast<unsigned>(p->slot), static_cast<unsigned>(p->flags), static_cast<unsigned>(p->serial),
                  Quoted(p->label).c_str());
    }
  }
  zkLibClose();
  return 0;
}

void Usage() { std::fprintf(stderr, "usage: zkdisk list [--ipe]\n  disks from ZK_DISKS or ZK_DISKMAP\n"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "list") != 0) {
    Usage();
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ipe") == 0) {
      SetDiskSwitch(SW_IPE, true);
    } else {
      Usage();
      return 2;
    }
  }
  return List();
}
