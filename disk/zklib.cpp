/*
 * Opens and closes the disk library, and between the two keeps its device handles and the list of
 * disks. zkLibOpen holds the signals, opens the two devices and lets LibOpenDisk run InitDi for
 * unit after unit. InitDi settles a disk's geometry, flags and size and only then has
 * BuildDiskModel read its tables. Steps that need the whole list, such as drive letters and the
 * first-disk flag, come after the last unit. A failure after the signals are held frees the disks,
 * handles and signals again, and zkLibClose does the same for an open library.
 */
#include "disk/zklib.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk/disk_codes.h"
#include "disk/disk_model_hooks.h"
#include "disk/disk_switches.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/hibernation.h"
#include "disk/os_glue.h"
#include "disk/phy_io.h"
#include "foundation/debug_log.h"
#include "foundation/memory.h"
#include "foundation/program_directory.h"

namespace {

DISK_DEVICE g_vwin32 = kInvalidDiskDevice;
// The host's kernel version; platform 1 stands for "the disk services are present", which on
// this host they always are (the disk map decides what they offer).
void LogHostVersion() {
  struct utsname u {};
  unsigned major = 0, minor = 0, build = 0;
  // Parts that the release text lacks stay 0: "6.1.0-18-amd64" gives 6, 1 and 0, and a text that
  // starts with no number gives three zeros.
  if (uname(&u) == 0) std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
  DbgPrint("zklib: OS Win32 %u.%u.%u Platform=%u\n", major, minor, build & 0xFFFF, 1u);
}

// Also tells whether the library is open: zkLibOpen returns at once while this handle is valid, so
// CloseDevices must reset it.
DISK_DEVICE g_driver = kInvalidDiskDevice;
void* g_preallocated = nullptr;

// While the engine works on disks an interrupt or terminate signal must not end the process
// half-way through a table update: a signal that would end it is ignored, and the dispositions are
// restored when the library closes. A handler the program installed stays: it ends nothing and
// asks the engine to stop at its next safe point instead.
struct sigaction g_savedInt, g_savedTerm;
// Keeps a second HoldSignals from saving the ignored state over the real one, which ReleaseSignals
// could then no longer restore.
bool g_signalsHeld = false;

void HoldSignal(int number, struct sigaction* saved) {
  // The first call only asks for the current disposition. It is saved even when nothing is
  // changed, since ReleaseSignals restores both signals in either case.
  sigaction(number, nullptr, saved);
  // With SA_SIGINFO the handler is stored as sa_sigaction, so sa_handler alone cannot show that
  // none is installed. A signal already ignored returns here too.
  if (saved->sa_handler != SIG_DFL || (saved->sa_flags & SA_SIGINFO)) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(number, &ignore, nullptr);
}

void HoldSignals() {
  if (g_signalsHeld) return;
  HoldSignal(SIGINT, &g_savedInt);
  HoldSignal(SIGTERM, &g_savedTerm);
  g_signalsHeld = true;
}

void ReleaseSignals() {
  if (!g_signalsHeld) return;
  sigaction(SIGINT, &g_savedInt, nullptr);
  sigaction(SIGTERM, &g_savedTerm, nullptr);
  g_signalsHeld = false;
}

// Works after a partly failed open, as each handle is tested by itself. A handle is reset even
// when closing it fails, so it is not closed twice.
void CloseDevices() {
  std::uint32_t e = 0;
  if (g_vwin32 != kInvalidDiskDevice) {
    if (CloseDiskDevice(g_vwin32, &e)) DbgPrint("CloseHandle for VWIN32.vxd succeeded\n");
    else DbgPrint("CloseHandle for VWIN32.vxd failed %lu\n", e);
    g_vwin32 = kInvalidDiskDevice;
  }
  if (g_driver != kInvalidDiskDevice) {
    if (CloseDiskDevice(g_driver, &e)) DbgPrint("CloseHandle for ZKVxD.vxd succeeded\n");
    else DbgPrint("CloseHandle for ZKVxD.vxd failed %lu\n", e);
    g_driver = kInvalidDiskDevice;
  }
}

void FreeDiskList() {
  // A reference to the list's own head: it moves on before each disk is deleted, never points to
  // freed memory and ends as null. A disk's partition records must go before the disk that leads
  // to them.
  DRIVE_INFO*& head = DiskListHead();
  while (head) {
    DRIVE_INFO* d = head;
    head = d->next;
    DeleteDiskPis(d);
    delete d;
  }
}

// Leaves what it has opened open when a later step fails; zkLibOpen then calls CloseDevices.
ZKRESULT OpenDevices() {
  std::uint32_t e = 0;
  g_vwin32 = OpenDiskDevice(kVwin32DeviceName, &e);
  if (g_vwin32 == kInvalidDiskDevice) {
    DbgPrint("CreateFile failed for VWin32 %lu\n", e);
    return MapOsError(e);
  }
  g_driver = OpenDiskDevice(kDiskDriverDeviceName, &e);
  if (g_driver == kInvalidDiskDevice) {
    DbgPrint("CreateFile failed for ZKVxD %lu\n", e);
    DbgPrint("%s\n", DiskServicesErrorText());
    return MapOsError(e);
  }
  VXD_VERSION version{};
  // A driver that cannot answer the version request counts as too old, just like one that reports
  // a lower version.
  if (!DiskDeviceIoControl(g_driver, VXD_GET_VERSION, &version, sizeof(version), &e) ||
      version.version < kDiskDriverVersion) {
    DbgPrint("Version of ZKVxD that was loaded is too old.\n");
    return ERR_DRIVER_TOO_OLD;
  }
  DbgPrint("CreateFile Succeeded\n");
  return ZK_OK;
}

void LogDriveInfo(const VXD_DRIVE_INFO& i, std::uint32_t unit, std::uint32_t flags) {
  if (flags & VXD_DRIVE_CDROM) DbgPrint("Drive 0x%04X is a CD_ROM\n", unit);
  if (flags & VXD_DRIVE_REMOVABLE) DbgPrint("Drive 0x%04X is Removable\n", unit);
  if (flags & VXD_DRIVE_WRITEABLE) DbgPrint("Drive 0x%04X is Writeable\n", unit);
  DbgPrint(" Actual Low sectors   0x%08X\n", i.actualLowSectors);
  DbgPrint(" Actual High sectors  0x%08X\n", i.actualHighSectors);
  DbgPrint(" Actual Block size    0x%08X\n", i.actualBlockSize);
  DbgPrint(" Actual Heads         0x%04X\n", i.actualHeads);
  DbgPrint(" Actual Cylinders     0x%04X\n", i.actualCylinders);
  DbgPrint(" Actual SPT           0x%04X\n", i.actualSectorsPerTrack);
  DbgPrint(" Apparent Low sectors 0x%08X\n", i.apparentLowSectors);
  DbgPrint(" Apparent High sectors 0x%08X\n", i.apparentHighSectors);
  DbgPrint(" Apparent Block size  0x%08X\n", i.apparentBlockSize);
  DbgPrint(" Apparent Heads       0x%04X\n", i.apparentHeads);
  DbgPrint(" Apparent Cylinders   0x%04X\n", i.apparentCylinders);
  DbgPrint(" Apparent SPT         0x%04X\n", i.apparentSectorsPerTrack);
}

// Set by InitDi at a CD-ROM unit, so that the disks of later units get DRIVE_FLAG_AFTER_CDROM.
// LibOpenDisk clears it before each scan.
bool CdRomSeen = false;

// Reads a decimal number at p, advancing past it.
std::uint32_t ReadDecimal(const char*& p) {
  // Without a digit at p the result is 0 and p stays where it is. "255,63" gives 255 and leaves p
  // on the comma, which the caller tests.
  std::uint32_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<std::uint32_t>(*p++ - '0');
  return v;
}

}  // namespace

DISK_DEVICE DiskDriverHandle() { return g_driver; }
DISK_DEVICE Vwin32Handle() { return g_vwin32; }

// Returns the length without the final zero, or 0 with an empty string when there is no directory
// or it does not fit. A path is never cut: 10 characters need a size of at least 11.
std::size_t zkGetLaunchPath(char* buffer, std::size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  std::string dir;
  if (!GetProgramDirectory(&dir) || dir.size() >= size) return 0;
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  DbgPrint("\nzkGetLaunchPath == %s", buffer);
  return dir.size();
}

// Works in place and removes spaces only; a text of nothing but spaces becomes empty.
void TrimTrailingBlanks(char* text) {
  if (!text) return;
  std::size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  text[n] = 0;
}

// The value has the form disk,cylinders[,heads[,sectors]], with disks counted from 1.
// "1,1000,255,63" sets 1000 cylinders, 255 heads and 63 sectors for disk number 0; "1,1000"
// changes the cylinders alone.
void AdjustDiskGeometry(DRIVE_INFO* disk, const char* value) {
  if (!value) return;
  // The bound of 20 stops the count early: a value of 20 characters or more counts as 20 and is
  // refused below, while 19 still pass.
  const std::size_t length = strnlen(value, 20);
  // The value names one disk by its digit and must say more than that.
  if (length <= 2 || length > 19) return;
  if (value[0] != static_cast<char>('0' + disk->diskNumber + 1) || value[1] != ',') return;
  const char* p = value + 2;
  const std::uint32_t cylinders = ReadDecimal(p);
  const int number = disk->diskNumber + 1;
  if (cylinders != disk->cylinders) {
    DbgPrint("/USG switch changed geometry for drive %d from %lu cylinders to %lu cylinders\n", number,
             disk->cylinders, cylinders);
    disk->cylinders = cylinders;
  }
  if (*p != ',') return;
  ++p;
  const auto heads = static_cast<std::uint16_t>(ReadDecimal(p));
  if (heads != disk->heads) {
    DbgPrint("/USG switch changed geometry for drive %d from %d heads to %d heads\n", number, disk->heads, heads);
    disk->heads = heads;
  }
  if (*p != ',') return;
  ++p;
  const auto sectors = static_cast<std::uint16_t>(ReadDecimal(p));
  if (sectors != disk->sectorsPerTrack) {
    DbgPrint("/USG switch changed geometry for drive %d from %d sectors to %d sectors\n", number,
             disk->sectorsPerTrack, sectors);
    disk->sectorsPerTrack = sectors;
  }
}

ZKRESULT InitDi(std::uint32_t unit, std::uint32_t expectedCount, std::uint32_t* diskCounter) {
  VXD_DRIVE_INFO info{};
  info.unit = unit;
  std::uint32_t e = 0;
  // A failed request means that the unit does not exist, and LibOpenDisk ends its scan on this
  // code.
  if (!DiskDeviceIoControl(g_driver, VXD_GET_DRIVE_INFO, &info, sizeof(info), &e)) return ERR_NO_SUCH_UNIT;
  VXD_DRIVE_PARAMS params{};
  params.unit = unit;
  // The result is not tested: params starts zeroed, so flags left at 0 mean neither removable nor
  // CD-ROM, and the unit is handled as a fixed disk.
  DiskDeviceIoControl(g_driver, VXD_GET_DRIVE_PARAMS, &params, sizeof(params), &e);
  LogDriveInfo(info, unit, params.flags);

  if ((params.flags & VXD_DRIVE_REMOVABLE) && (params.flags & VXD_DRIVE_NOT_COUNTED)) {
    // Such a unit uses up a disk number without getting a record, so numbers can have gaps: if
    // unit 1 is one, the disks at units 0 and 2 become 0 and 2. A CD-ROM uses no number.
    ++*diskCounter;
    return ZK_OK;
  }
  if (params.flags & VXD_DRIVE_CDROM) {
    CdRomSeen = true;
    DbgPrint("Drive is a CDROM\n");
    return ZK_OK;
  }

  auto* disk = new DRIVE_INFO;
  if (!disk) return ERR_OUT_OF_MEMORY;
  // New disks go to the end, so the list keeps unit order. From here on the list owns the disk,
  // and an error return below leaves it for FreeDiskList.
  DRIVE_INFO** tail = &DiskListHead();
  while (*tail) tail = &(*tail)->next;
  *tail = disk;
  disk->unit = unit;
  disk->diskNumber = static_cast<std::uint16_t>(*diskCounter);
  ++*diskCounter;

  VXD_DRIVE_PARAMS extra{};
  extra.unit = unit;
  if (DiskDeviceIoControl(g_driver, VXD_GET_DRIVE_PARAMS_EX, &extra, sizeof(extra), &e) && extra.flags != 0)
    disk->driveParamWord = static_cast<std::uint16_t>(extra.flags);

  // The table copies start equal to the working geometry and follow the two cylinder corrections
  // below, but not /USG, which changes only the working values.
  disk->cylinders = disk->tableCylinders = info.apparentCylinders;
  disk->heads = disk->tableHeads = static_cast<std::uint16_t>(info.apparentHeads);
  disk->sectorsPerTrack = disk->tableSectorsPerTrack = static_cast<std::uint16_t>(info.apparentSectorsPerTrack);
  const std::uint32_t perCylinder = info.apparentHeads * info.apparentSectorsPerTrack;
  // Zero heads or sectors would divide by zero. With 255 heads and 63 sectors, a cylinder has
  // 16065 sectors, and a disk of 20000000 sectors gives 1244 full cylinders.
  const std::uint32_t computed = perCylinder ? info.actualLowSectors / perCylinder : 0;
  // The disk's size is its real sector count (32 bits at most); cylinders only give CHS values,
  // so a disk that is not a whole number of cylinders keeps its last, partial cylinder.
  const std::uint32_t realSectors = info.actualHighSectors ? 0xFFFFFFFFu : info.actualLowSectors;
  DbgPrint("BIOS Ex\n");

  // The switches come before the geometry test, and /IEB wins when both are set.
  if (DiskSwitchIsSet(SW_IEB)) {
    DbgPrint("/IEB (Ignore Extended BIOS)\n");
  } else if (DiskSwitchIsSet(SW_UEB)) {
    disk->flags |= DRIVE_FLAG_EXT_BIOS;
    DbgPrint("/UEB (Use Extended BIOS)\n");
  } else if (computed > 1024 || std::uint64_t{realSectors} > std::uint64_t{perCylinder} * 1024 ||
             info.apparentHeads > 256 || info.apparentSectorsPerTrack > 64) {
    // CHS reaches 1024 cylinders; at 16065 sectors each that is 16450560 sectors, and a larger
    // disk needs the flag.
    disk->flags |= DRIVE_FLAG_EXT_BIOS;
    DbgPrint("Disk Geometry requires extended BIOS support\n");
  } else {
    DbgPrint("Extended BIOS calls not used\n");
  }

  // Only ever raises the count: a reported 1024 becomes 1244 in the example above, while a higher
  // reported count stays.
  if (disk->cylinders < computed) disk->cylinders = disk->tableCylinders = computed;
  if (CdRomSeen) disk->flags |= DRIVE_FLAG_AFTER_CDROM;

  if (DiskSwitchIsSet(SW_CEC)) {
    // One more cylinder when its last sector can be read.
    const std::uint64_t probe = std::uint64_t{disk->heads} * disk->sectorsPerTrack * (disk->cylinders + 1) - 1;
    std::uint8_t sector[kSectorSize];
    // The product is formed in 64 bits, and a sector number that does not fit in 32 is not tried.
    // For 1244 cylinders of 16065 sectors the probe is sector 20000924.
    if (probe <= 0xFFFFFFFFu && phyRead(disk, static_cast<std::uint32_t>(probe), sector, 1) == ZK_OK) {
      ++disk->cylinders;
      disk->tableCylinders = disk->cylinders;
    }
  }
  // Comes after the corrections so that the switch has the last word, and before the sizes below,
  // which are computed from its values.
  if (DiskSwitchIsSet(SW_USG)) AdjustDiskGeometry(disk, DiskSwitchValue(SW_USG).c_str());

  const std::uint64_t spc = std::uint64_t{disk->heads} * disk->sectorsPerTrack;
  disk->chsLimitSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(spc * 1024, 0xFFFFFFFFu));
  disk->totalSectors = realSectors;
  // A geometry given by switch may only narrow what the engine uses.
  if (DiskSwitchIsSet(SW_USG) && spc * disk->cylinders < realSectors)
    disk->totalSectors = static_cast<std::uint32_t>(spc * disk->cylinders);
  // Without the extended BIOS flag only what CHS can reach is usable: under /IEB a disk of
  // 20000000 sectors with 255 heads and 63 sectors is held to 16450560.
  disk->usableSectors = disk->totalSectors;
  if (!(disk->flags & DRIVE_FLAG_EXT_BIOS) && disk->usableSectors > disk->chsLimitSectors)
    disk->usableSectors = disk->chsLimitSectors;

  if (disk->heads > 255) {
    DbgPrint("InitDi: disk %u has %u heads\n", disk->diskNumber, disk->heads);
    LogEngineError1(ERR_TOO_MANY_HEADS, 128, disk->unit);
    return ERR_TOO_MANY_HEADS;
  }

  // A disk without sectors (an empty image file) holds no table to read.
  if (realSectors == 0) {
    DbgPrint("InitDi: disk %u has no sectors\n", disk->diskNumber);
    return ERR_DISK_EMPTY;
  }

  // Partition-model hook: overlays, repair, tables and free space of this disk.
  return BuildDiskModel(disk, expectedCount);
}

ZKRESULT LibOpenDisk() {
  DbgPrint("LibOpenDisk\n");
  CdRomSeen = false;
  std::uint32_t counter = 0;
  for (std::uint32_t unit = 0; unit < kMaxBiosUnits; ++unit) {
    // The count passed is the loop's own limit, so each unit lies below it, and an unreadable MBR
    // becomes a bad-table record in ReadDiskTables instead of being skipped.
    ZKRESULT r = InitDi(unit, kMaxBiosUnits, &counter);
    if (r == ERR_NO_SUCH_UNIT) break;
    if (r != ZK_OK) return r;
  }
  if (ZKRESULT r = FinishDiskModels()) return r;
  if (ZKRESULT r = CheckForHibernate()) return r;
  for (DRIVE_INFO* d = DiskListHead(); d; d = d->next) {
    if (d->diskNumber == 0) {
      // ReadBootSect and DumpBootSectors look for this flag when they are given no partition.
      d->flags |= DRIVE_FLAG_FIRST;
      // Its active partition's operations depend on the flag.
      SetDiskLegalOps(d);
      break;
    }
  }
  return GetFindWindowsPartitionOption() ? FindWindowsPartition() : ZK_OK;
}

ZKRESULT zkLibOpen() {
  DbgPrint("zkLibOpen\n");
  if (ZKRESULT r = LibOpenMem()) return r;
  LogHostVersion();
  if (g_driver != kInvalidDiskDevice) return ZK_OK;
  // Must come before LibOpenDisk, since opening a disk can already repair its tables.
  HoldSignals();
  if (ZKRESULT r = OpenDevices()) {
    CloseDevices();
    ReleaseSignals();
    return r;
  }
  if (DiskSwitchIsSet(SW_PAM)) {
    const unsigned long bytes = std::strtoul(DiskSwitchValue(SW_PAM).c_str(), nullptr, 10);
    // The block is optional: a failure is only logged and the opening goes on.
    if (!g_preallocated && zkGetMemory(bytes, &g_preallocated) == ZK_OK) DbgPrint("/PAM success\n");
    else DbgPrint("/PAM failed %lu\n", static_cast<std::uint32_t>(bytes));
  }
  if (ZKRESULT r = LibOpenDisk()) {
    DbgPrint("zkLibOpen exit %lu\n", r);
    FreeDiskList();
    CloseDevices();
    ReleaseSignals();
    // The log of a failed start is closed so that it is complete on disk.
    if (theDbgMgr) theDbgMgr->Uninit();
    return r;
  }
  if (!DiskSwitchIsSet(SW_SCO)) {
    if (ZKRESULT r = RegisterAllNetWareVolumes()) {
      DbgPrint("zkLibOpen exit %lu\n", r);
      FreeDiskList();
      CloseDevices();
      ReleaseSignals();
      return r;
    }
  }
  return ZK_OK;
}

ZKRESULT zkLibClose() {
  DbgPrint("zkLibClose\n");
  // Asked before anything is torn down; a pending restart then takes the place of the result of
  // LibCloseMem, even of an error.
  const bool rebootPending = IsRebootPending();
  // Handles are closed even when a restart is pending: their records are freed below.
  CloseAllPartitionHandles();
  CloseDevices();
  FreeDiskList();
  ReleaseSignals();
  ZKRESULT r = LibCloseMem();
  return rebootPending ? ERR_REBOOT_NEEDED : r;
}
