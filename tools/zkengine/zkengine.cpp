// zkengine: runs one engine operation from the command line, through the same engine front and
// entry points that the server program uses.
//
//   zkengine [--yes|--no] [--progress] [/ENGINE-SWITCH ...] SUBCOMMAND [ARGS]
//
// The engine starts over the disks of ZK_DISKS or ZK_DISKMAP, runs the subcommand and stops. The
// engine's questions are printed on stderr and answered from --yes or --no, else with the box's
// default button. Long work shows a progress line on stderr (on a terminal, or with --progress).
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_frame.h"
#include "disk/disk_codes.h"
#include "disk/held_table_repairs.h"
#include "disk/partition_handles.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/script_commands.h"
#include "foundation/code_page.h"
#include "foundation/memory.h"
#include "host_tables.h"
#include "platform/disk/disk_services.h"
#include "subcommands.h"

namespace zkengine {

const std::vector<SUBCOMMAND>& Subcommands() {
  static const std::vector<SUBCOMMAND> table = {
      {"list", "", "every disk and partition record with its file system, label, used and free sectors", CheckList,
       RunList},
      {"ntfs", "info|records|cat|ls|get|put|mkdir|rm|mv|truncate|attrib DISK:N [PATH] [-r] [HOSTFILE] [SIZE] [+R|-R...]",
       "an NTFS volume through the engine: label and sizes, the records with $DATA, one attribute's\n"
       "      value (cat --frs RECORD [--attr TYPE]), a directory's entries (-r: all below), a file's\n"
       "      data, an existing file written (put [--offset N]), cut or extended, or its attributes\n"
       "      shown and changed; DISK:N numbered as list shows it",
       CheckNtfs, RunNtfs},
      {"create", "DISK FS START SIZE|rest [--label TEXT] [--scan] [--entry-only]",
       "a formatted partition of SIZE (sectors, or with K, M, G or T) in the free space at sector\n"
       "      START (0: the first); FS: fat, fat32, ntfs, hpfs,\n"
       "      ext2, swap, extended, unformatted",
       CheckCreate, RunCreate},
      {"delete", "DISK:N [--wipe]", "a partition (--wipe also zeroes its sectors)", CheckDelete, RunDelete},
      {"format", "DISK:N FS | DISK:N --fs fat12|fat16|fat32 [--label TEXT] [--cluster-size BYTES] [--scan]",
       "a new file system over the partition; FS: fat, fat32, ntfs, hpfs, ext2, swap (--cluster-size:\n"
       "      FAT up to 65536 bytes, NTFS 512 to 4096)",
       CheckFormat, RunFormat},
      {"label", "DISK:N [TEXT | --remove]", "shows the volume label, or sets or removes it", CheckLabel,
       RunLabel},
      {"hide", "DISK:N", "gives the partition the hidden form of its type", CheckOnePartition, RunHide},
      {"unhide", "DISK:N", "gives a hidden partition its visible type again", CheckOnePartition, RunUnhide},
      {"setactive", "DISK:N", "makes the primary partition the active one (other systems' primaries are hidden)",
       CheckOnePartition, RunSetActive},
      {"script", "[FILE]",
       "runs a batch script (the file, else the one of /BAT=FILE, else ZK_BATCH.ZKB beside zkengine)", CheckScript,
       RunScript},
      {"fat", "ls|get|put|truncate|mkdir|rm|mv PARTITION PATH...",
       "files on a FAT partition (number as list shows it, or DISK:NUMBER): ls [PATH] [-r], get PATH [HOSTFILE], "
       "put PATH [HOSTFILE] [--offset N], truncate PATH SIZE, mkdir PATH, rm PATH, mv OLD NEW",
       CheckFat, RunFat},
      {"file", "cat|put|ls PATH [HOSTFILE] | volumes",
       "files by partition path, \\\\.\\diskN.partM\\... or K:\\... (FAT): cat PATH [HOSTFILE], put PATH [HOSTFILE],\n"
       "      ls PATH; volumes lists the partitions the host does not mount",
       CheckFile, RunFile},
      {"check", "DISK:N [/AFC]",
       "checks the partition's file system and prints every problem and, for FAT, what a repair\n"
       "      would do to which file; with --yes repairs them (FAT: no data is freed, lost chains are\n"
       "      kept as FSCKnnnn.REC in the root); /AFC (here or before the subcommand) first moves a\n"
       "      FAT volume's data area to a 4 KB boundary (8 sectors), keeping every file; a NetWare\n"
       "      partition's layout and volumes are checked with or without --netware (reports only);\n"
       "      a mounted partition is refused",
       CheckCheck, RunCheck},
      {"move", "DISK:N START [--cylinder] [--scan] [--all-sectors]",
       "moves the partition and its data to start at sector START (--cylinder: keep its offset within\n"
       "      its cylinder; --scan: read-test the destination first; --all-sectors: copy every sector)",
       CheckMove, RunMove},
      {"limits", "DISK:N [--by-files] [--no-fail] | DISK:N [--segment INDEX] [--anchor left|right]",
       "how small and how large the partition may become and where it may move; for FAT the range of\n"
       "      every cluster size and FAT type (--by-files measures the data by file sizes); with --netware\n"
       "      and --anchor right the sizes and starts of the NetWare partition with its end kept; with\n"
       "      --segment the same for the NetWare volume segment of that table index in its partition\n"
       "      (--anchor left: its start stays, right: its end stays)",
       CheckLimits, RunLimits},
      {"resize",
       "DISK:N SIZE|min|max [--cluster-size BYTES] [--fat16|--fat32] [--scan] [--free-ends]\n"
       "      | DISK:N SIZE|min|max --anchor left|right [--scan]\n"
       "      | DISK:N SIZE|min|max --segment INDEX [--anchor left|right | --start SECTOR] [--scan]",
       "gives the partition a new size (sectors, or with K, M, G or T), its start kept; the size ends on a\n"
       "      placement unit (a cylinder, or a MiB on a disk laid out in MiB) unless --free-ends; a disk the\n"
       "      host has mounted any part of is refused. With --netware and --anchor right\n"
       "      a NetWare partition keeps its end instead: its start moves down into free space before it or\n"
       "      up into its own head, its volume segments stay where they lie. With --netware and --segment the\n"
       "      NetWare volume segment of that table index gets the size inside its partition, its start kept\n"
       "      (--anchor right: its end kept; --start: moved to that data-area sector); --scan read-tests the\n"
       "      sectors it takes in",
       CheckResize, RunResize},
      {"image",
       "create OUT.zki --disk N [--part P ...] [--compress MODE] [--verify] [--password-file F] [--span-size B]\n"
       "      | restore IMAGE --disk N [--part P ...] [--target P] [--fit] [--password-file F]\n"
       "      | verify IMAGE --disk N [--part P ...] [--password-file F]",
       "images of a disk's partitions through the image operation: create stores the partitions\n"
       "      (default: every one the engine can image; MODE none, lzs, huffman, zlib1, zlib5; the password\n"
       "      is the first line of F, 1 to 64 characters; restore and verify of a protected image read it\n"
       "      from F the same way); restore puts the image's partitions (default: all)\n"
       "      into the disk's largest free space or in place of partition --target, --fit spreads them over\n"
       "      it; verify compares every stored partition with the disk's",
       CheckImage, RunImage},
      {"copy", "DISK:N --to-disk D [--start S] [--size SIZE]",
       "copies the partition and its file system into free space of disk D (the largest, or the one\n"
       "      holding sector S); --size: fewer sectors (used data beyond the end is moved below it) or more\n"
       "      (sectors, or with K, M, G or T)",
       CheckCopy, RunCopy},
      {"copy-disk", "FROM TO [--fit] [--all-sectors] [--scan] [--verify] [--no-check]",
       "copies every partition of disk FROM onto disk TO, which is emptied first (asked); --fit scales\n"
       "      the partitions to TO, else each keeps its size; a target too small for that (with --fit: even\n"
       "      for shrunk copies) is refused with engine code 982 and left as it is",
       CheckCopyDisk, RunCopyDisk},
  };
  return table;
}

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: zkengine [--yes|--no] [--progress] [--netware] [/SWITCH ...] SUBCOMMAND [ARGS]\n"
               "       zkengine --help | SUBCOMMAND --help\n"
               "\n"
               "Runs one engine operation on the disks named by ZK_DISKS (paths separated by ':') or by\n"
               "the disk map file in ZK_DISKMAP; a disk is read-only unless the map marks it writable.\n"
               "\n"
               "subcommands:\n");
  for (const SUBCOMMAND& s : Subcommands())
    std::fprintf(out, "  %s%s%s\n      %s\n", s.name, *s.synopsis ? " " : "", s.synopsis, s.summary);
  std::fprintf(out,
               "\n"
               "options:\n"
               "  --yes, -y      answer yes to the engine's questions\n"
               "  --no, -n       answer no to the engine's questions (without either: each question's default)\n"
               "  --progress     show the progress line also when stderr is not a terminal\n"
               "  --netware      turn the engine's NetWare support on (NetWare partitions and their volumes)\n"
               "  /SWITCH        an engine switch, such as /DBG, /DBG=file, /LVL=5 (/? lists them)\n"
               "  /BAT=FILE      run that script (the script subcommand); /DSK=N the disk of the built-in scripts,\n"
               "                 /IMG=FILE the image file of their STORE and RESTORE\n"
               "\n"
               "exit status: 0 done; 1 the operation failed (the engine's code and text are printed);\n"
               "2 usage error; 3 no disk to work on (engine code 88); 4 a question was answered no or\n"
               "the work was cancelled (SIGINT or SIGTERM stop it at its next safe point); 5 done, and the\n"
               "partition table of a block device changed: the host must read it again (never for image\n"
               "files); 6 check found problems and they were not\n"
               "all repaired; 7 image create made the image but left partitions of the disk out (named on\n"
               "stderr)\n"
               "\n"
               "DISK and N are the numbers `zkengine list` shows for a disk and a partition, as the\n"
               "host's partitioning tools number them: disks from 1 in the disk map's order, partitions\n"
               "1-4 primary and extended, 5 and up logical (1:1 is the first partition of the first\n"
               "disk). Sizes are sectors or sizes with K, M, G or T (1024-based: 100M is 204800 sectors).\n"
               "A disk the host has mounted, or a part of one, is never changed: every subcommand that writes\n"
               "to it is refused with engine code 27.\n");
}

struct OPTIONS {
  ANSWERS answers = ANSWERS::Default;
  bool progress = false;
  bool netware = false;
  std::vector<std::string> switches;
  const SUBCOMMAND* command = nullptr;
  std::vector<std::string> args;
};

// Whether the argument is the engine's password switch, in any case (/PWD=..., /pwd=...).
bool IsPasswordSwitch(const std::string& a) {
  return a.size() >= 4 && a[0] == '/' && strncasecmp(a.c_str() + 1, "PWD", 3) == 0 && (a.size() == 4 || a[4] == '=');
}

// 0 to go on, else the exit status (after --help or a usage error).
int ParseArguments(int argc, char** argv, OPTIONS* o) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return -1;
    }
    if (a == "--yes" || a == "-y") {
      o->answers = ANSWERS::Yes;
    } else if (a == "--no" || a == "-n") {
      o->answers = ANSWERS::No;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--netware") {
      o->netware = true;
    } else if (IsPasswordSwitch(a)) {
      // The value is never echoed: it is the secret.
      std::fprintf(stderr,
                   "zkengine: /PWD= is not taken: a password on the command line can be read by every user of the\n"
                   "zkengine: host; put it on the first line of a file only you can read and give --password-file FILE\n"
                   "zkengine: to image create, restore or verify\n");
      return EXIT_USAGE;
    } else if (!a.empty() && a[0] == '/') {
      o->switches.push_back(a);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "zkengine: unknown option %s (zkengine --help lists them)\n", a.c_str());
      return EXIT_USAGE;
    } else {
      break;
    }
  }
  // Engine switches alone (such as /?) are answered by the engine's own parser.
  if (i == argc) {
    if (!o->switches.empty()) return 0;
    Usage(stderr);
    return EXIT_USAGE;
  }
  for (const SUBCOMMAND& s : Subcommands())
    if (s.name == std::string(argv[i])) o->command = &s;
  if (!o->command) {
    std::fprintf(stderr, "zkengine: unknown subcommand %s (zkengine --help lists them)\n", argv[i]);
    return EXIT_USAGE;
  }
  for (++i; i < argc; ++i) o->args.emplace_back(argv[i]);
  // SUBCOMMAND --help: that subcommand's usage alone.
  if (!o->args.empty() && (o->args[0] == "--help" || o->args[0] == "-h")) {
    std::printf("usage: zkengine [--yes|--no] [--progress] [/SWITCH ...] %s%s%s\n      %s\n", o->command->name,
                *o->command->synopsis ? " " : "", o->command->synopsis, o->command->summary);
    return -1;
  }
  const std::string wrong = o->command->check(o->args);
  if (!wrong.empty()) {
    std::fprintf(stderr, "zkengine: %s (zkengine --help shows the usage)\n", wrong.c_str());
    return EXIT_USAGE;
  }
  return 0;
}

// The engine's switch parser over "zkengine" and the switches; 0 to go on, else the exit status.
int ParseEngineSwitches(EngineF6& front, const std::vector<std::string>& switches) {
  // The switch table keeps the vector (switch values are read from it later): it lives as long as
  // the process.
  static std::vector<std::string> storage;
  static std::vector<char*> argv;
  storage = {"zkengine"};
  storage.insert(storage.end(), switches.begin(), switches.end());
  argv.clear();
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  char* text = nullptr;
  const ZKRESULT r = front.ParseCommandLine(static_cast<int>(storage.size()), argv.data(), &text);
  if (text) {
    std::fputs(ToTerminal(text).c_str(), r == ERR_USER_SKIP ? stdout : stderr);
    std::fputs("\n", r == ERR_USER_SKIP ? stdout : stderr);
    zkFreeMemory(text);
  }
  if (r == ERR_USER_SKIP) return -1;  // the switch list was asked for and shown
  if (r != ZK_OK) return EXIT_USAGE;
  return 0;
}

// SIGINT and SIGTERM ask the work to stop at its next safe point (the engine's cancel path), which
// leaves every partition whole, marked unfinished or removed; the run then ends with exit status 4.
void OnStopSignal(int) {
  static const char kText[] = "\nzkengine: stop asked; stopping at the next safe point\n";
  if (!StopRequested()) {
    const ssize_t written = write(STDERR_FILENO, kText, sizeof(kText) - 1);
    (void)written;
  }
  RequestStop();
}

void CatchStopSignals() {
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
}

// A write the disk layer refused because the map leaves the disk read-only shows in the engine's
// error as a plain write error: the disk and the fix are said here.
void SayReadOnlyDisks(const std::vector<DISK_MAP_ENTRY>& disks, ZKRESULT result) {
  std::vector<std::string> refused = ReadOnlyDisksWrittenTo();
  // The engine asks whether a disk may be written before it locks a partition (code 58): the disks
  // the map leaves read-only are the ones it was refused on.
  if (refused.empty() && result == ERR_BOOT_NOT_WRITABLE)
    for (const DISK_MAP_ENTRY& d : disks)
      if (!d.writable) refused.push_back(d.path);
  for (const std::string& path : refused) {
    std::size_t number = 0;
    for (std::size_t i = 0; i < disks.size(); ++i)
      if (disks[i].path == path) number = i + 1;
    std::fprintf(stderr,
                 "zkengine: disk %zu (%s) is not marked writable in the disk map, so nothing was written to it; "
                 "to let zkengine change it, name it in a ZK_DISKMAP file with the option writable "
                 "(\"%s writable\")\n",
                 number, path.c_str(), path.c_str());
  }
}

// Table repairs held since the open: written when the command did its work, else left unwritten
// and said so. A failed write of them is the run's error.
ZKRESULT FinishTableRepairs(ZKRESULT result) {
  if (result == ZK_OK || result == RESULT_PARTS_LEFT_OUT) {
    const ZKRESULT written = WriteAllHeldTableRepairs();
    return written != ZK_OK ? written : result;
  }
  std::uint32_t dropped = 0;
  DropHeldTableRepairs(&dropped);
  if (dropped)
    std::fprintf(stderr,
                 "zkengine: the partition table repairs answered at the start were not written, as the command did "
                 "not do its work; they are asked again at the next run\n");
  return result;
}

// The work as the start and final lines name it: the subcommand and its action word, if any
// ("image create", "fat put", "resize").
std::string WorkName(const SUBCOMMAND& command, const std::vector<std::string>& args) {
  std::string name = command.name;
  if (!args.empty() && !args[0].empty() &&
      std::all_of(args[0].begin(), args[0].end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }))
    name += " " + args[0];
  return name;
}

int Run(const OPTIONS& o) {
  EngineF6 front;
  // Mode 0: the engine asks before destructive steps; the console bridge answers.
  if (ZKRESULT r = front.Init(CP_SLOT_WIN, 0)) {
    ReportFailure("the engine could not be made", r);
    return ExitStatusFor(r);
  }
  ScriptAcceptSwitches();
  CheckAcceptSwitches();
  if (int status = ParseEngineSwitches(front, o.switches)) return status < 0 ? EXIT_OK : status;
  // /BAT=FILE alone runs that script.
  const SUBCOMMAND* command = o.command;
  for (const SUBCOMMAND& s : Subcommands())
    if (!command && ScriptSwitchGiven() && s.name == std::string("script")) command = &s;
  if (!command) {
    Usage(stderr);
    return EXIT_USAGE;
  }
  // A check checks whatever the partition holds: a NetWare partition's layout and volumes too, so
  // the engine reads NetWare partitions (and finishes their cut work) from its start.
  if (o.netware || std::strcmp(command->name, "check") == 0) front.EnableNetWare();
  // A listing only reads: its disks open read-only whatever the map says, so that no answer to a
  // repair question the engine asks while it reads the tables can write to them.
  std::vector<DISK_MAP_ENTRY> readOnlyMap;
  const DISK_MAP_RESULT map = LoadDiskMapFromEnvironment();
  // The tables the host's kernel holds (block devices only), to tell afterwards whether it must
  // read them again.
  const std::vector<HOST_TABLE> tablesBefore = map.ok ? ReadHostTables(map.disks) : std::vector<HOST_TABLE>{};
  if (std::strcmp(command->name, "list") == 0) {
    if (map.ok && !map.disks.empty()) {
      readOnlyMap = map.disks;
      for (DISK_MAP_ENTRY& d : readOnlyMap) d.writable = false;
      UseDiskMap(&readOnlyMap);
    }
  }
  CONSOLE_BRIDGE bridge(o.answers);
  SetUIBridge(&bridge);
  // A table repair answered while the disks open belongs to the command's work: held until the
  // command has passed its own checks, and dropped when it fails (see FinishTableRepairs).
  HoldTableRepairsAtOpen(true);
  int status = EXIT_OK;
  {
    // A listing is no work to time: the progress some volumes report while they are read (HPFS
    // reads its bitmaps) gives it no started and done lines.
    const bool listing = std::strcmp(command->name, "list") == 0;
    CONSOLE_PROGRESS progress(o.progress || isatty(STDERR_FILENO), listing ? std::string() : WorkName(*command, o.args));
    ZKRESULT r = front.Start();
    if (r != ZK_OK) {
      ReportFailure("the engine could not start", r);
      const std::string why = DiskServicesErrorText();
      if (!why.empty()) std::fprintf(stderr, "zkengine: %s\n", why.c_str());
      status = ExitStatusFor(r);
      DropHeldTableRepairs();
    } else {
      // Changes to a table entry or a label report no progress: their started line comes first.
      for (const char* quick : {"hide", "unhide", "setactive", "label"})
        if (std::strcmp(command->name, quick) == 0) progress.Begin();
      r = command->run(o.args);
      // Whether the host must read a table again is judged from the tables themselves, below.
      if (r == ERR_REBOOT_NEEDED) r = ZK_OK;
      r = FinishTableRepairs(r);
      if (r != ZK_OK) {
        if (r != RESULT_PROBLEMS_LEFT && r != RESULT_PARTS_LEFT_OUT && !WasReported(r)) ReportFailure(command->name, r);
        status = ExitStatusFor(r);
      }
      if (readOnlyMap.empty()) SayReadOnlyDisks(map.ok ? map.disks : std::vector<DISK_MAP_ENTRY>{}, r);
    }
    if (StopRequested() && (status == EXIT_OK || status == EXIT_RESTART_NEEDED))
      std::fprintf(stderr, "zkengine: the work was complete when the stop was asked\n");
    const ZKRESULT stopped = front.Stop();
    if (stopped != ZK_OK && stopped != ERR_REBOOT_NEEDED && status == EXIT_OK) {
      ReportFailure("the engine stopped", stopped);
      status = ExitStatusFor(stopped);
    }
    progress.Finish(status == EXIT_OK || status == EXIT_PARTS_LEFT_OUT);
  }
  for (const std::string& line : TakeClosingLines()) std::fprintf(stderr, "%s\n", line.c_str());
  SetUIBridge(nullptr);
  if (!readOnlyMap.empty()) UseDiskMap(nullptr);
  // A block device whose table changed is read again by the host only when asked (or at a restart);
  // an image file has no table in the kernel and never needs it.
  if (map.ok) {
    const std::vector<std::string> changed = ChangedHostTables(tablesBefore, ReadHostTables(map.disks));
    for (const std::string& device : changed)
      std::fprintf(stderr,
                   "zkengine: the partition table of %s changed; the host sees it once it reads it again "
                   "(partprobe %s) or restarts\n",
                   device.c_str(), device.c_str());
    if (!changed.empty() && status == EXIT_OK) status = EXIT_RESTART_NEEDED;
  }
  return status;
}

}  // namespace

}  // namespace zkengine

int main(int argc, char** argv) {
  zkengine::OPTIONS options;
  if (int status = zkengine::ParseArguments(argc, argv, &options)) return status < 0 ? zkengine::EXIT_OK : status;
  zkengine::CatchStopSignals();
  return zkengine::Run(options);
}
