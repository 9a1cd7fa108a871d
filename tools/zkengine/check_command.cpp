// zkengine check: the file-system check of one partition, and with the user's agreement its
// repair.
//
//   check PARTITION [/AFC]
//
// /AFC (also before the subcommand, as an engine switch) lets the check of a FAT volume first
// move its data area to a 4 KB boundary, as a conversion to other file systems wants it.
//
// The check runs through the engine's check entry point, with the partition locked against the
// host: a partition the host has mounted is refused and left as it is. Prints every problem the
// check files and, for a FAT volume, what a repair would do to which file or chain; then asks
// whether to repair them (--yes agrees, --no or no answer leaves the volume as it is); FAT, ext2
// and NTFS volumes have a repair in the engine (a check that stopped at a problem the engine does
// not repair offers none; an NTFS volume that was not shut down cleanly is never repaired); of a
// NetWare partition's findings the lost FAT chains are repaired (given back to the free blocks). After a repair the partition is checked again and what is left is printed.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "console_frame.h"
#include "disk/pi.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/hpfs/hpfs_check.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_volume.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/resize_ops.h"
#include "foundation/error_message.h"
#include "foundation/error_mgr.h"
#include "foundation/error_texts.h"
#include "foundation/format.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/zk_list.h"
#include "partition_argument.h"
#include "subcommands.h"

namespace zkengine {

namespace {

constexpr ZKRESULT ERR_NOT_CHECKABLE = 35;
// enCheck flags: report only; a repair is the command's own step after the user agreed.
constexpr std::uint32_t kReportOnly = 1;

// While the check runs its filings are printed by the command, with their details, not one by
// one by the console bridge.
class QUIET_BRIDGE : public UIBRIDGE {
 public:
  explicit QUIET_BRIDGE(UIBRIDGE* outer) : outer_(outer) {}
  ZKRESULT HandleError(ZKERROR_HANDLE) override { return ZK_OK; }
  std::uint32_t MessageBox(const char* text, std::uint32_t flags, const char* caption, std::uint32_t extra) override {
    return outer_->MessageBox(text, flags, caption, extra);
  }

 private:
  UIBRIDGE* outer_;
};

void PrintFindings(const std::string& spec, const std::vector<FAT_FILESYSTEM::CHECK_FINDING>& findings) {
  for (const auto& f : findings) {
    const std::string_view text = zk::ErrorTextUtf8(f.code);
    std::printf("%s: problem %u (severity %u): %.*s\n    %s\n", spec.c_str(), static_cast<unsigned>(f.code),
                static_cast<unsigned>(f.severity), static_cast<int>(text.size()), text.data(), f.detail.c_str());
  }
}

// The engine's check with the filings collected quietly (the error manager starts empty for it,
// so its limits count this check only).
ZKRESULT QuietCheck(PI* pi, std::uint32_t flags = kReportOnly) {
  UIBRIDGE* outer = GetUIBridge();
  QUIET_BRIDGE quiet(outer);
  SetUIBridge(&quiet);
  const ZKRESULT r = enCheck(pi, flags);
  SetUIBridge(outer);
  return r;
}

bool IsAlignSwitch(const std::string& a) {
  if (a.size() != 4 || a[0] != '/') return false;
  std::string name = a.substr(1);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name == "AFC";
}

// The findings the last check filed with the engine's error manager (ext2 volumes, NetWare
// partitions): code, severity, text and the values that go with it.
std::size_t PrintFiledFindings(const std::string& spec) {
  if (!theErrorMgr) return 0;
  const std::uint32_t count = theErrorMgr->GetErrorCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    ZKERROR* e = nullptr;
    if (theErrorMgr->Retrieve(&e, i) != ZK_OK || !e) continue;
    ZKLIST* parameters = e->Parameters();
    // The numbers the text has places for go into it; the rest follow in brackets.
    std::uint32_t filled = 0;
    std::string text = FindingText(e, &filled);
    for (char& c : text)
      if (c == '\n') c = ' ';
    std::string values;
    for (std::uint32_t k = filled; parameters && k < parameters->GetCount(); ++k) {
      if (auto* v = dynamic_cast<ZKLISTULONG*>(parameters->GetItem(k)))
        values += (values.empty() ? " [" : ", ") + std::to_string(v->GetValue());
      // Files that share clusters: each by its name and record.
      if (auto* f = dynamic_cast<ZKLISTSTRZULONG*>(parameters->GetItem(k)))
        values += (values.empty() ? " [" : ", ") + zk::Utf16ToUtf8(f->GetString() ? f->GetString() : u"") + " (" +
                  std::to_string(f->GetValue()) + ")";
    }
    if (!values.empty()) values += "]";
    std::printf("%s: problem %u (severity %u%s): %s%s\n", spec.c_str(), static_cast<unsigned>(*e->Code()),
                static_cast<unsigned>(*e->Severity()), *e->FixedFlag() ? ", repaired" : "", text.c_str(),
                values.c_str());
  }
  return count;
}

// Findings at or above this severity are problems; below it, warnings.
constexpr std::uint32_t kProblemSeverity = 96;
// The one NTFS warning the repair mends: a bit of $Bitmap past the last cluster is clear, which the
// volume's other readers take for a used cluster missing from $Bitmap.
constexpr std::uint32_t kNtfsBitmapPaddingClear = 1610;

std::size_t CountProblems() {
  std::size_t n = 0;
  for (std::uint32_t i = 0; theErrorMgr && i < theErrorMgr->GetErrorCount(); ++i) {
    ZKERROR* e = nullptr;
    if (theErrorMgr->Retrieve(&e, i) == ZK_OK && e && *e->FixedFlag() != 1 &&
        (*e->Severity() >= kProblemSeverity || *e->Code() == kNtfsBitmapPaddingClear))
      ++n;
  }
  return n;
}

// The report-only check's findings and the question; with the user's agreement the check again
// under `repairs` (the bridge that answers the check's questions), and what a last report-only
// check still finds. With `warningsNeedNoRepair` only the findings above warning count.
ZKRESULT ReportAndRepair(const std::string& spec, PI* pi, ZKRESULT r, UIBRIDGE* repairs, bool warningsNeedNoRepair) {
  const std::size_t printed = PrintFiledFindings(spec);
  const std::size_t found = warningsNeedNoRepair ? CountProblems() : printed;
  if (found == 0 && r == ZK_OK) {
    std::printf("%s: no problems found\n", spec.c_str());
    return ZK_OK;
  }
  std::printf("%s: %zu problem%s found%s\n", spec.c_str(), found, found == 1 ? "" : "s",
              r != ZK_OK ? " (the check stopped at one the engine does not repair: nothing was changed)" : "");
  if (r != ZK_OK) return r;
  const std::string question = "Repair the problems found on partition " + spec + "?";
  const std::uint32_t answer =
      GetUIBridge()->MessageBox(FromTerminal(question).c_str(), MB_ICON_QUESTION | MB_BUTTON_YES | MB_BUTTON_NO | MB_DEFAULT_NO);
  if (answer != MB_ANSWER_YES) {
    std::printf("%s: left unchanged\n", spec.c_str());
    return RESULT_PROBLEMS_LEFT;
  }
  UIBRIDGE* outer = GetUIBridge();
  SetUIBridge(repairs);
  r = enCheck(pi, 0);
  SetUIBridge(outer);
  PrintFiledFindings(spec);
  if (r != ZK_OK) return r;
  r = QuietCheck(pi);
  const std::size_t remaining =
      warningsNeedNoRepair ? CountProblems() : (theErrorMgr ? theErrorMgr->GetErrorCount() : 0);
  if (r == ZK_OK && remaining == 0) {
    std::printf("%s: no problems left\n", spec.c_str());
    return ZK_OK;
  }
  const std::size_t printedLeft = PrintFiledFindings(spec);
  const std::size_t left = warningsNeedNoRepair ? CountProblems() : printedLeft;
  std::printf("%s: %zu problem%s left after the repair\n", spec.c_str(), left, left == 1 ? "" : "s");
  return r != ZK_OK ? r : RESULT_PROBLEMS_LEFT;
}

// Whether the last check filed a lost FAT chain of a NetWare volume.
bool LostChainsFiled() {
  for (std::uint32_t i = 0; theErrorMgr && i < theErrorMgr->GetErrorCount(); ++i) {
    ZKERROR* e = nullptr;
    if (theErrorMgr->Retrieve(&e, i) == ZK_OK && e && *e->Code() == ERR_NW_LOST_CHAIN) return true;
  }
  return false;
}

// The one repair of a NetWare check: with the user's agreement the lost chains of the partition's
// volumes are given back to the free blocks, and what a second check still finds is printed.
ZKRESULT FreeNetWareLostChains(const std::string& spec, PI* pi) {
  const std::string question = "Free the lost chains found on partition " + spec + "?";
  const std::uint32_t answer = GetUIBridge()->MessageBox(FromTerminal(question).c_str(),
                                                         MB_ICON_QUESTION | MB_BUTTON_YES | MB_BUTTON_NO | MB_DEFAULT_NO);
  if (answer != MB_ANSWER_YES) {
    std::printf("%s: left unchanged\n", spec.c_str());
    return RESULT_PROBLEMS_LEFT;
  }
  std::uint32_t chains = 0;
  if (ZKRESULT r = nwFreeLostChains(pi, &chains)) return r;
  std::printf("%s: %u lost chain%s freed\n", spec.c_str(), static_cast<unsigned>(chains), chains == 1 ? "" : "s");
  ZKRESULT r = QuietCheck(pi, 0);
  if (r != ZK_OK) return r;
  const std::size_t left = theErrorMgr ? theErrorMgr->GetErrorCount() : 0;
  if (left == 0) {
    std::printf("%s: no problems left\n", spec.c_str());
    return ZK_OK;
  }
  PrintFiledFindings(spec);
  std::printf("%s: %zu problem%s left after the repair\n", spec.c_str(), left, left == 1 ? "" : "s");
  return RESULT_PROBLEMS_LEFT;
}

// zkengine check of an ext2 volume: the report-only check and its findings; when the check went
// through, the repair the user agrees to, and what a second check still finds.
ZKRESULT CheckByFilings(const std::string& spec, PI* pi, ZKRESULT r) {
  QUIET_BRIDGE quiet(GetUIBridge());
  return ReportAndRepair(spec, pi, r, &quiet, false);
}

// The repairs of an NTFS check are made while the check runs, each when its finding is filed: this
// bridge agrees to every one, keeps lost clusters as files in the root (FILEnnnn.ZKE) and, of files
// that share clusters, keeps the clusters with the first listed that is not one of the volume's own
// (the engine lists the likely owner first); the others keep their data in copies.
class NTFS_REPAIR_BRIDGE : public UIBRIDGE {
 public:
  explicit NTFS_REPAIR_BRIDGE(UIBRIDGE* outer) : outer_(outer) {}
  ZKRESULT ShowMessageParams(std::uint32_t, std::uint32_t, std::uint32_t, MSG_PARAM, MSG_PARAM) override { return ZK_OK; }
  std::uint32_t AskFix(std::uint32_t code, std::uint32_t, std::uint32_t, MSG_PARAM, MSG_PARAM, const std::uint32_t* values,
                       std::uint32_t valueCount, std::uint32_t* outValue) override {
    if (code == kLostClusters) return kKeepAsFile;
    if (code == ZKERROR_CODE_CHOICE) {
      if (valueCount == 0 || !values) return 0;
      // The volume's own files (records below 16) keep their clusters whatever the answer; of the
      // others the first listed keeps them, and every other file gets copies of its own.
      *outValue = values[0];
      for (std::uint32_t i = 0; i < valueCount; ++i)
        if (values[i] >= kFirstUserRecord) {
          *outValue = values[i];
          break;
        }
      return ZKERROR_ANSWER_CHOICE;
    }
    return 1;
  }
  std::uint32_t MessageBox(const char* text, std::uint32_t flags, const char* caption, std::uint32_t extra) override {
    return outer_->MessageBox(text, flags, caption, extra);
  }

 private:
  static constexpr std::uint32_t kLostClusters = 1609;
  static constexpr std::uint32_t kFirstUserRecord = 16;
  static constexpr std::uint32_t kKeepAsFile = 5;
  UIBRIDGE* outer_;
};

// zkengine check of an NTFS volume: the report-only check and its findings (warnings are printed
// but need no repair); with the user's agreement the check again with its repairs, and what a third
// check still finds.
ZKRESULT CheckNtfs(const std::string& spec, PI* pi, ZKRESULT r) {
  NTFS_REPAIR_BRIDGE repair(GetUIBridge());
  return ReportAndRepair(spec, pi, r, &repair, true);
}

// zkengine check of an HPFS volume: each finding with its code, the structure it names and what a
// repair would do where the engine makes one. The engine repairs no HPFS volume in a check (a
// resize's relocation walk sets the back pointers it names), so nothing is asked and nothing
// written.
ZKRESULT ReportHpfs(const std::string& spec, ZKRESULT r) {
  const std::vector<HPFS_CHECK_FINDING>& findings = hpfsLastCheckFindings();
  if (findings.empty()) {
    if (r != ZK_OK) return r;
    std::printf("%s: no problems found\n", spec.c_str());
    return ZK_OK;
  }
  for (const HPFS_CHECK_FINDING& f : findings) {
    std::string text(zk::ErrorTextUtf8(f.code));
    for (char& c : text)
      if (c == '\n') c = ' ';
    std::printf("%s: problem %u: %s\n    %s %u (0x%08x): %s\n", spec.c_str(), static_cast<unsigned>(f.code), text.c_str(),
                f.object.c_str(), static_cast<unsigned>(f.lsn), static_cast<unsigned>(f.lsn), f.detail.c_str());
    if (!f.repair.empty()) std::printf("    a repair would: %s\n", f.repair.c_str());
  }
  std::printf("%s: %zu problem%s found (the engine does not repair HPFS volumes in a check: nothing was changed)\n",
              spec.c_str(), findings.size(), findings.size() == 1 ? "" : "s");
  return RESULT_PROBLEMS_LEFT;
}

}  // namespace

void CheckAcceptSwitches() {
  if (theSwitchTable) theSwitchTable->Accept(SW_AFC);
}

std::string CheckCheck(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && !IsAlignSwitch(args[1])))
    return "check takes one partition, DISK:N, and optionally /AFC";
  unsigned disk = 0, number = 0;
  if (!ParsePartitionArgument(args[0], &disk, &number)) return "check: " + BadPartitionArgument(args[0]);
  return {};
}

ZKRESULT RunCheck(const std::vector<std::string>& args) {
  const std::string& spec = args[0];
  if (args.size() == 2 && theSwitchTable) theSwitchTable->Set(SW_AFC);
  PI* pi = nullptr;
  if (ZKRESULT r = FindPartitionArgument(spec, &pi)) return r;
  const bool fatVolume = pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32;
  // The FAT volume object is held across the check so that its findings can be printed.
  FILESYSTEM* fs = nullptr;
  if (fatVolume) {
    if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0)) return r;
  }
  struct CLOSE {
    FILESYSTEM*& fs;
    ~CLOSE() {
      if (fs) CloseFileSystem(fs);
    }
  } close{fs};
  auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);

  // A NetWare partition's check repairs nothing itself; without the report-only flag it takes in
  // the checks of the volumes whose segments it holds.
  ZKRESULT r = QuietCheck(pi, pi->fsCode == FS_NETWARE ? 0 : kReportOnly);
  if (r == ERR_CHECK_NOT_LOCKED) {
    std::fprintf(stderr,
                 "zkengine: partition %s, or another partition of its disk, is in use by the host (mounted, swap or "
                 "held): unmount it first; nothing was checked\n",
                 spec.c_str());
    return r;
  }
  if (r == ERR_FS_NOT_HANDLED && pi->typeByte == 0x3C) {
    std::fprintf(stderr,
                 "zkengine: partition %s still carries the mark of unfinished work (type 3c): the recovery runs when"
                 " the disk is writable in the disk map and --no is not given, and left it marked (the reason is printed"
                 " above when the recovery ran, and written to the debug log); nothing was checked\n",
                 spec.c_str());
    return ERR_NOT_CHECKABLE;
  }
  if (r == ERR_FS_NOT_HANDLED) {
    std::fprintf(stderr, "zkengine: partition %s holds no file system the engine can check\n", spec.c_str());
    return ERR_NOT_CHECKABLE;
  }
  const bool stopped = r == ERR_USER_CANCELLED || r == ERR_TOO_MANY_ERRORS;
  if (pi->fsCode == FS_NETWARE && (r == ZK_OK || stopped)) {
    // The layout checks of a NetWare partition repair nothing: what they found is reported, and
    // lost chains are freed when the user agrees.
    const std::size_t found = PrintFiledFindings(spec);
    if (found == 0) {
      std::printf("%s: no problems found\n", spec.c_str());
      return ZK_OK;
    }
    std::printf("%s: %zu problem%s found\n", spec.c_str(), found, found == 1 ? "" : "s");
    if (r == ZK_OK && LostChainsFiled()) return FreeNetWareLostChains(spec, pi);
    return RESULT_PROBLEMS_LEFT;
  }
  if (!fat && pi->fsCode == FS_EXT2) return CheckByFilings(spec, pi, r);
  if (!fat && pi->fsCode == FS_NTFS) return CheckNtfs(spec, pi, r);
  // The HPFS check's result is filed with the error manager (which answers 7); its findings say
  // what it found.
  if (pi->fsCode == FS_HPFS && (r != ERR_USER_CANCELLED || !hpfsLastCheckFindings().empty())) return ReportHpfs(spec, r);
  const auto sayBootFault = [&](ZKRESULT result) {
    if (result == ERR_FAT_BOOT_FIELD && fat)
      std::fprintf(stderr, "zkengine: %s: the boot sector does not fit the volume (%s): nothing was changed; "
                   "put the field back as it was before a repair can run\n",
                   spec.c_str(), fat->GetBootSectorFault().c_str());
  };
  sayBootFault(r);
  if (r != ZK_OK && !(stopped && fat)) return r;
  if (!fat) {
    std::printf("%s: no problems found\n", spec.c_str());
    return ZK_OK;
  }
  std::vector<FAT_FILESYSTEM::CHECK_FINDING> findings = fat->GetCheckFindings();
  if (findings.empty()) {
    std::printf("%s: no problems found\n", spec.c_str());
    return ZK_OK;
  }
  PrintFindings(spec, findings);
  std::printf("%s: %zu problem%s found%s\n", spec.c_str(), findings.size(), findings.size() == 1 ? "" : "s",
              stopped ? " (the check stopped at a serious one; a repair looks at everything)" : "");
  std::vector<std::string> plan;
  if (ZKRESULT p = fat->PlanRepair(&plan)) {
    sayBootFault(p);
    return p;
  }
  if (!plan.empty()) {
    std::printf("%s: a repair would\n", spec.c_str());
    for (const std::string& line : plan) std::printf("    %s\n", line.c_str());
  }
  const std::string question = "Repair the problems found on partition " + spec + "?";
  const std::uint32_t answer =
      GetUIBridge()->MessageBox(FromTerminal(question).c_str(), MB_ICON_QUESTION | MB_BUTTON_YES | MB_BUTTON_NO | MB_DEFAULT_NO);
  if (answer != MB_ANSWER_YES) {
    std::printf("%s: left unchanged\n", spec.c_str());
    return RESULT_PROBLEMS_LEFT;
  }
  if (ZKRESULT l = fs->Lock()) return l;
  std::uint32_t changes = 0;
  std::vector<std::string> done;
  r = fat->RepairVolume(&changes, &done);
  fs->Unlock(0);
  if (r != ZK_OK) return r;
  for (const std::string& line : done) std::printf("%s: repaired: %s\n", spec.c_str(), line.c_str());
  std::printf("%s: %u change%s written\n", spec.c_str(), changes, changes == 1 ? "" : "s");
  r = QuietCheck(pi);
  if (r != ZK_OK && r != ERR_USER_CANCELLED && r != ERR_TOO_MANY_ERRORS) return r;
  if (fat->GetCheckFindings().empty()) {
    std::printf("%s: no problems left\n", spec.c_str());
    return ZK_OK;
  }
  PrintFindings(spec, fat->GetCheckFindings());
  std::printf("%s: %zu problem%s left after the repair\n", spec.c_str(), fat->GetCheckFindings().size(),
              fat->GetCheckFindings().size() == 1 ? "" : "s");
  return RESULT_PROBLEMS_LEFT;
}

}  // namespace zkengine
