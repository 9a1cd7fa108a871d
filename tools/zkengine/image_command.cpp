// zkengine image: creates an image of a disk's partitions, restores one onto a disk, or checks an
// image against the partitions it was made from. Create and restore run through the image
// operation object the way the server program drives it: kind, source disk and selection, image
// file, options, target, then Run.
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/ext2/ext2_codes.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/netware/nw_volume_names.h"
#include "engine/fs/filesystem.h"
#include "engine/operations/engine.h"
#include "foundation/code_page.h"
#include "foundation/error_texts.h"
#include "foundation/format.h"
#include "engine/operations/image_jobs.h"
#include "engine/operations/image_store.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "console_frame.h"
#include "foundation/globals_manager.h"
#include "image_work_folder.h"
#include "imagestore/image_codes.h"
#include "imagestore/part_store.h"
#include "imagestore/span_name.h"
#include "partition_argument.h"
#include "server/ops/disk_operation.h"
#include "engine/operations/media_change_callback.h"
#include "engine/operations/op_interfaces.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/partition_select.h"
#include "subcommands.h"
#include "tools/common/size_argument.h"

namespace zkengine {

namespace {

// Passwords are counted as an image keeps them: 1 to kMaxPasswordChars UTF-16 units (64), the
// same rule zkimg applies, so that each program opens what the other made.
constexpr std::uint64_t kMinSpan = 128 * 1024;
constexpr std::uint64_t kMaxSpan = 0x7FFFFFFF;

struct IMAGE_ARGS {
  std::string action;  // create, restore, verify
  std::string image;
  long disk = -1;
  std::vector<unsigned> parts;
  std::string compress = "none";
  bool verify = false;
  bool fit = false;
  std::string passwordFile;
  std::uint64_t spanBytes = 0;
  long target = -1;
};

// A disk or partition number: plain decimal, `least` to 999.
bool ParseIndex(const std::string& text, std::uint64_t* out, std::uint64_t least = 1) {
  const auto n = text.size() <= 3 ? zktools::ParseWholeNumber(text) : std::nullopt;
  if (!n || *n < least) return false;
  *out = *n;
  return true;
}

// Empty when the arguments are good, else what is wrong.
std::string Parse(const std::vector<std::string>& args, IMAGE_ARGS* a) {
  if (args.size() < 2) return "image needs an action (create, restore or verify) and an image file";
  a->action = args[0];
  if (a->action != "create" && a->action != "restore" && a->action != "verify")
    return "unknown image action " + a->action + " (create, restore or verify)";
  a->image = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& o = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    std::uint64_t n = 0;
    if (o == "--disk" && value(&v) && ParseIndex(v, &n)) a->disk = static_cast<long>(n);
    else if (o == "--part") {
      // --part 1 2 3, --part 1,2,3 and --part 1 --part 2 all name the same partitions.
      std::size_t next = i + 1;
      const std::vector<std::string> values = zktools::TakeListValues(args, &next);
      if (values.empty()) return "image " + a->action + ": --part needs one or more partition numbers";
      for (const std::string& p : values) {
        if (!ParseIndex(p, &n)) return "image " + a->action + ": --part takes partition numbers from 1, not " + p;
        a->parts.push_back(static_cast<unsigned>(n));
      }
      i = next - 1;
    }
    else if (o == "--target" && a->action == "restore" && value(&v) && ParseIndex(v, &n)) a->target = static_cast<long>(n);
    else if (o == "--compress" && a->action == "create" && value(&v)) a->compress = v;
    else if (o == "--verify" && a->action == "create") a->verify = true;
    else if (o == "--fit" && a->action == "restore") a->fit = true;
    else if (o == "--password-file" && value(&v)) a->passwordFile = v;
    else if (o == "--span-size" && a->action == "create" && value(&v)) {
      const auto bytes = zktools::ParseBytes(v);
      if (!bytes) return std::string("--span-size takes ") + zktools::kByteSizeForms + ", not " + v;
      a->spanBytes = *bytes;
    }
    else return "image " + a->action + ": bad or misplaced argument " + o;
  }
  if (a->disk < 0) return "image " + a->action + " needs --disk N (the disk number zkengine list shows, from 1)";
  if (a->compress != "none" && a->compress != "lzs" && a->compress != "huffman" && a->compress != "zlib1" &&
      a->compress != "zlib5")
    return "--compress takes none, lzs, huffman, zlib1 or zlib5";
  if (a->spanBytes && (a->spanBytes < kMinSpan || a->spanBytes > kMaxSpan))
    return "--span-size must lie between 128K and 2G less one byte";
  return {};
}

void Wipe(std::u16string* text) {
  explicit_bzero(text->data(), text->size() * sizeof(char16_t));
  text->clear();
}

// The password from the first line of a file, UTF-8, as the UTF-16 units the image keeps; never
// printed.
ZKRESULT ReadPassword(const std::string& file, std::u16string* password) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zkengine: cannot read the password file %s\n", file.c_str());
    return ERR_INVALID_PARAMETER;
  }
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *password = zk::Utf8ToUtf16(line);
  explicit_bzero(line.data(), line.size());
  if (password->empty() || password->size() > kMaxPasswordChars) {
    std::fprintf(stderr, "zkengine: the first line of %s must hold a password of 1 to %zu characters\n",
                 file.c_str(), kMaxPasswordChars);
    Wipe(password);
    return ERR_INVALID_PARAMETER;
  }
  return ZK_OK;
}

// The password as the image operation takes it: text in the engine's code page, which the job
// turns back into UTF-16. A password with a character that code page cannot carry would reach the
// image as another password, so it is refused.
ZKRESULT OperationPassword(const std::string& file, const std::u16string& wide, std::string* text) {
  std::vector<char> bytes(4 * kMaxPasswordChars + 2);
  ConvertCodePageString(GetUserCodePageSlot(), bytes.data(), CP_SLOT_UTF16, wide.c_str(),
                        static_cast<std::uint32_t>(bytes.size() - 1));
  text->assign(bytes.data());
  explicit_bzero(bytes.data(), bytes.size());
  std::u16string back = zk::jobs::WidePassword(text->c_str());
  const bool same = back == wide;
  Wipe(&back);
  if (same) return ZK_OK;
  explicit_bzero(text->data(), text->size());
  text->clear();
  std::fprintf(stderr, "zkengine: the password in %s holds a character the engine's code page cannot keep\n",
               file.c_str());
  return ERR_INVALID_PARAMETER;
}

// The password of a protected image, given to the image when it asks for one and wiped when the
// run ends; none when no file is given. The image asks the operator through the password hook: the
// file's password is the first answer and, when it does not match, no second one is given.
class IMAGE_PASSWORD {
 public:
  IMAGE_PASSWORD() = default;
  IMAGE_PASSWORD(const IMAGE_PASSWORD&) = delete;
  IMAGE_PASSWORD& operator=(const IMAGE_PASSWORD&) = delete;
  ~IMAGE_PASSWORD() {
    if (!loaded_) return;
    SetImagePasswordHook(nullptr);
    ClearImagePassword();
    explicit_bzero(Held().data(), Held().size() * sizeof(char16_t));
    Held().clear();
  }

  ZKRESULT Load(const std::string& file) {
    if (file.empty()) return ZK_OK;
    Held().reserve(kMaxPasswordChars + 1);  // never moved to a new buffer that would leave a copy
    if (ZKRESULT r = ReadPassword(file, &Held())) return r;
    SetImagePasswordHook(&Answer);
    loaded_ = true;
    return ZK_OK;
  }

 private:
  static std::u16string& Held() {
    static std::u16string held;
    return held;
  }
  static bool Answer(char16_t* buffer, const char*, std::uint32_t tries) {
    if (tries > 0 || Held().empty()) return false;
    const std::size_t n = std::min(Held().size(), kMaxPasswordChars);
    std::copy_n(Held().data(), n, buffer);
    buffer[n] = u'\0';
    return true;
  }
  bool loaded_ = false;
};

// An image that did not open or read says why in its own terms: the password to give or the right
// one, and the file that is missing or cut short.
ZKRESULT ExplainImageResult(ZKRESULT r, const IMAGE_ARGS& a) {
  if (r == zk::imagestore::ERR_IMAGE_PASSWORD) {
    // The code's own text ("invalid or missing") would leave the user to guess which: this line
    // says it, with the code, in its place.
    if (a.passwordFile.empty())
      std::fprintf(stderr, "zkengine: %s is protected by a password; give it with --password-file FILE (error %u)\n",
                   a.image.c_str(), static_cast<unsigned>(r));
    else
      std::fprintf(stderr, "zkengine: the password in %s does not open %s (error %u)\n", a.passwordFile.c_str(),
                   a.image.c_str(), static_cast<unsigned>(r));
    MarkReported(r);
  } else if (r == zk::imagestore::ERR_IMAGE_NOT_FOUND) {
    std::error_code ec;
    if (!std::filesystem::exists(a.image, ec)) {
      std::fprintf(stderr, "zkengine: %s: no such image file\n", a.image.c_str());
    } else {
      // The data ran past the files there are: the last one is cut short, or the next is missing.
      std::uint32_t span = 1;
      while (span < 999 && std::filesystem::exists(zk::imagestore::SpanFileName(a.image, span), ec)) ++span;
      const std::string last = zk::imagestore::SpanFileName(a.image, span - 1);
      std::fprintf(stderr,
                   "zkengine: %s ends before the image's data does: %s is cut short, or the image's next span "
                   "file %s is missing\n",
                   a.image.c_str(), last.c_str(), zk::imagestore::SpanFileName(a.image, span).c_str());
    }
  }
  return r;
}

class OPERATION {
 public:
  OPERATION() : op_(CreateImageOperation(&code_)) {}
  ~OPERATION() {
    if (op_) op_->Release();
  }
  CFSImageOperation* operator->() const { return op_; }
  explicit operator bool() const { return op_ != nullptr; }
  ZKRESULT Code() const { return code_; }

 private:
  ZKRESULT code_ = ZK_OK;
  CFSImageOperation* op_ = nullptr;
};

// Why the engine cannot store the partition's volume; empty when it can. A NetWare partition
// named on the command line is left to the image job, which knows whether NetWare is on.
std::string WhyNotImageable(const PI* pi, bool named = false) {
  if (named && pi->fsCode == FS_NETWARE) return {};
  if (pi->fsCode == FS_FREE || pi->fsCode == FS_EXTENDED || pi->fsCode == FS_EPBR) return "it is no partition";
  if (pi->flags & PI_FLAG_UNREADABLE) {
    // The volume opened once more gives the engine's own code for it.
    FILESYSTEM* fs = nullptr;
    ZKRESULT code = OpenFileSystem(const_cast<PI*>(pi), &fs, 0, 0);
    if (code == ZK_OK) code = fs->Init();
    // A FAT boot sector the rest of the volume contradicts: the field and what contradicts it.
    std::string fault;
    if (auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs); fat && code == ERR_FAT_BOOT_FIELD && !fat->GetBootSectorFault().empty())
      fault = "; " + fat->GetBootSectorFault();
    if (fs) CloseFileSystem(fs);
    const std::string_view text = zk::ErrorTextUtf8(code);
    const std::string error = code == ZK_OK ? std::string()
                                            : " (error " + std::to_string(code) + (text.empty() ? "" : ": ") +
                                                  std::string(text) + fault + ")";
    if (pi->fsCode == FS_EXT2 && code == ERR_EXT2_UNSUPPORTED)
      return "its ext2/ext3/ext4 volume uses features the engine does not read (it reads ext2 with the filetype, "
             "sparse_super, large_file, ext_attr, resize_inode and dir_index features only)" + error;
    return "the engine cannot read its file system" + error;
  }
  if ((pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32) && !(pi->flags & PI_FLAG_IN_PROGRESS)) {
    // A volume that reaches past its partition makes an image that no restore takes back.
    FILESYSTEM* fs = nullptr;
    std::string fault;
    if (OpenFileSystem(const_cast<PI*>(pi), &fs, 0, 0) == ZK_OK && fs->Init() == ZK_OK)
      if (auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs); fat && fat->CheckVolumeInPartition() == ERR_FAT_BOOT_FIELD)
        fault = fat->GetBootSectorFault();
    if (fs) CloseFileSystem(fs);
    if (!fault.empty())
      return "its FAT volume does not fit the partition (error " + std::to_string(ERR_FAT_BOOT_FIELD) + ": " + fault +
             "); an image of it could not be restored";
  }
  if (IsImageableFsType(pi->fsCode)) return {};
  // A NetWare partition is stored whole (its layout and the volume blocks in use) while the
  // engine's NetWare support is on.
  if (pi->fsCode == FS_NETWARE && theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE)) return {};
  switch (pi->fsCode) {
    case FS_LINUX: return "it holds a Linux file system other than ext2 (such as xfs or btrfs), which the engine does not read";
    case FS_NETWARE: return "it is a NetWare partition and the engine's NetWare support is off (--netware)";
    case FS_UNKNOWN:
    case FS_UNFORMATTED: return "it holds no file system the engine knows";
    default: return "the engine cannot image its kind of partition";
  }
}

std::uint32_t CompressionOf(const std::string& mode) {
  if (mode == "lzs" || mode == "zlib1") return PARTSTORE_COMPRESS_A;
  if (mode == "huffman" || mode == "zlib5") return PARTSTORE_COMPRESS_B;
  return 0;
}

ZKRESULT RunCreate(const IMAGE_ARGS& a) {
  std::uint32_t place = 0;
  DRIVE_INFO* disk = FindDiskArgument(a.disk, &place);
  if (!disk) return ERR_INVALID_PARAMETER;
  std::vector<PI*> chosen;
  // The partitions of the disk that the image leaves out, as the host numbers them.
  std::vector<std::string> leftOut;
  if (disk->flags & DRIVE_FLAG_GPT) {
    std::fprintf(stderr,
                 "zkengine: disk %ld has a GUID partition table (GPT); the engine images disks with an MBR partition "
                 "table only, so nothing was stored\n",
                 a.disk);
    return ERR_GPT_DISK;
  }
  if (a.parts.empty()) {
    // Every partition the engine can read is stored; each other one is named with the reason.
    unsigned logicals = 0;
    for (PI* pi = disk->firstPi; pi; pi = pi->next) {
      const std::string number = HostPartitionNumber(pi, &logicals);
      if (pi->fsCode == FS_FREE || pi->fsCode == FS_EXTENDED || pi->fsCode == FS_EPBR) continue;
      const std::string why = WhyNotImageable(pi);
      if (why.empty()) {
        chosen.push_back(pi);
      } else {
        std::fprintf(stderr, "zkengine: skipped partition %ld:%s: %s\n", a.disk, number.c_str(), why.c_str());
        leftOut.push_back(std::to_string(a.disk) + ":" + number);
      }
    }
    if (chosen.empty()) {
      std::fprintf(stderr, "zkengine: disk %ld holds no partition the engine can image\n", a.disk);
      return ERR_INVALID_PARAMETER;
    }
  }
  for (unsigned p : a.parts) {
    const std::string name = std::to_string(a.disk) + ":" + std::to_string(p);
    PI* pi = nullptr;
    if (ZKRESULT r = FindPartitionArgument(name, &pi)) return r;
    // A partition named on the command line that cannot be stored is refused before the image is
    // begun.
    if (const std::string why = WhyNotImageable(pi, true); !why.empty()) {
      std::fprintf(stderr, "zkengine: partition %s cannot be imaged: %s\n", name.c_str(), why.c_str());
      return ERR_INVALID_PARAMETER;
    }
    chosen.push_back(pi);
  }
  // The image is made beside its place and moved there when complete: an old image of that name
  // stays whole until then.
  IMAGE_WORK_FOLDER work(a.image);
  if (!work.Error().empty()) {
    std::fprintf(stderr, "zkengine: %s\n", work.Error().c_str());
    return ERR_INVALID_PARAMETER;
  }
  if (work.ReplacesImage() && (g_mediaChangeCallback->ConfirmOverwriteFile(a.image.c_str()) & 0xFF) == 0)
    return ERR_USER_CANCELLED;
  OPERATION op;
  if (!op) return op.Code();
  op->SetKind(OP_CREATE_IMAGE);
  if (ZKRESULT r = op->SetSourceDisk(static_cast<std::int32_t>(place))) return r;
  for (PI* pi : chosen)
    if (ZKRESULT r = op->SelectPartition(GlobalPartitionNumber(pi))) return r;
  if (ZKRESULT r = op->SetImageFile(work.WorkPath().c_str())) return r;
  if (a.compress == "zlib1" || a.compress == "zlib5") theSwitchTable->Set(SW_ZLB);
  op->SetCompressionLevel(CompressionOf(a.compress));
  if (a.verify) op->SetOption(OPT_VERIFY_IMAGE);
  if (a.spanBytes) {
    op->SetSplitEnabled(true);
    op->SetSplitSize(static_cast<std::uint32_t>(a.spanBytes));
  }
  if (!a.passwordFile.empty()) {
    std::u16string wide;
    if (ZKRESULT r = ReadPassword(a.passwordFile, &wide)) return r;
    std::string password;
    const ZKRESULT converted = OperationPassword(a.passwordFile, wide, &password);
    Wipe(&wide);
    if (converted != ZK_OK) return converted;
    op->SetPasswordEnabled(true);
    op->SetPassword(password.c_str());
    explicit_bzero(password.data(), password.size());
  }
  if (ZKRESULT r = op->LoadImageInfo()) return r;
  JobStatus* status = nullptr;
  // The engine's messages name the image by the name it gets when it is moved into place.
  ShowPathAs(work.WorkPath(), a.image);
  const ZKRESULT r = op->Run(&status);
  ShowPathAs({}, {});
  // The operation keeps the password only for the job.
  op->SetPassword(nullptr);
  if (r != ZK_OK) return r;
  // A stop asked before the new image is in place keeps the old one: the moving in is the last
  // safe point of the create.
  if (StopRequested()) {
    std::fprintf(stderr, "zkengine: stopped; %s is left as it was\n", a.image.c_str());
    return ERR_USER_CANCELLED;
  }
  if (const std::string wrong = work.Place(); !wrong.empty()) {
    std::fprintf(stderr, "zkengine: %s\n", wrong.c_str());
    return zk::imagestore::ERR_IMAGE_WRITE;
  }
  std::printf("%s: image of %zu partition(s) made\n", a.image.c_str(), chosen.size());
  if (leftOut.empty()) return ZK_OK;
  // A scheduled backup must not pass for complete: the last line names every partition that is
  // not in the image, and the exit status differs from success.
  std::string names;
  for (const std::string& n : leftOut) names += (names.empty() ? "" : ", ") + n;
  SayAtTheEnd("zkengine: image create: " + std::to_string(leftOut.size()) + " partition(s) of disk " +
              std::to_string(a.disk) + " left out of " + a.image + ": " + names);
  return RESULT_PARTS_LEFT_OUT;
}

std::string UserPartitionName(long disk, const PI* wanted);

// Names the stored NetWare volume whose name the target's host has already, and where it is.
// The partitions of the disk in [start, end) are the ones the restore replaces.
void ExplainVolumeNameTaken(CFSInfo* image, const std::vector<std::uint32_t>& numbers, DRIVE_INFO* disk, long diskArg,
                            std::uint64_t start, std::uint64_t end) {
  for (std::uint32_t n : numbers) {
    if (image->SetCurrentPartition(n) != ZK_OK || image->GetFsType() != FS_NETWARE) continue;
    char label[32] = {};
    image->GetLabel(label, sizeof label);
    const PI* holder = nwFindVolumeOnHost(label, disk, start, end);
    if (!holder) continue;
    const long holderDisk = holder->disk == disk ? diskArg : static_cast<long>(UserDiskNumber(holder->disk));
    const std::string where = "partition " + UserPartitionName(holderDisk, holder);
    std::fprintf(stderr,
                 "zkengine: the image's NetWare volume %s exists on this host already (%s); a second volume of that "
                 "name is not made: delete or rename that volume first, or restore onto another host\n",
                 label, where.c_str());
    return;
  }
}

ZKRESULT Restore(const IMAGE_ARGS& a) {
  std::uint32_t place = 0;
  DRIVE_INFO* disk = FindDiskArgument(a.disk, &place);
  if (!disk) return ERR_INVALID_PARAMETER;
  IMAGE_PASSWORD password;
  if (ZKRESULT r = password.Load(a.passwordFile)) return r;
  OPERATION op;
  if (!op) return op.Code();
  op->SetKind(OP_RESTORE_IMAGE);
  if (ZKRESULT r = op->SetImageFile(a.image.c_str())) return r;
  CFSInfo* image = op->GetSourceInfo();
  const std::uint32_t first = image->GetFirstPartition(), last = image->GetLastPartition();
  if (image->GetPartitionCount(0, 0) == 0) {
    std::fprintf(stderr, "zkengine: %s holds no partition\n", a.image.c_str());
    return ERR_INVALID_PARAMETER;
  }
  if (a.parts.empty()) {
    for (std::uint32_t n = first; n <= last; ++n)
      if (ZKRESULT r = op->SelectPartition(n)) return r;
  }
  for (unsigned p : a.parts) {
    if (p > last - first + 1) {
      std::fprintf(stderr, "zkengine: %s has no partition %u\n", a.image.c_str(), p);
      return ERR_INVALID_PARAMETER;
    }
    if (ZKRESULT r = op->SelectPartition(first + p - 1)) return r;
  }
  if (ZKRESULT r = op->SetTargetDisk(static_cast<std::int32_t>(place))) return r;
  PI* target = nullptr;
  if (a.target > 0) {
    if (ZKRESULT r = FindPartitionArgument(std::to_string(a.disk) + ":" + std::to_string(a.target), &target)) return r;
  } else {
    // The largest free space of the disk.
    for (PI* pi = disk->firstPi; pi; pi = pi->next)
      if (pi->fsCode == FS_FREE && !(pi->flags & PI_FLAG_LOGICAL) && (!target || pi->sectorCount > target->sectorCount))
        target = pi;
    if (!target) {
      std::fprintf(stderr, "zkengine: disk %ld has no free space; give --target N to replace a partition\n", a.disk);
      return ERR_INVALID_PARAMETER;
    }
  }
  if (a.fit) op->SetOption(OPT_AUTO_RESIZE);
  if (ZKRESULT r = op->SelectTarget(GlobalPartitionNumber(target))) return r;
  if (ZKRESULT r = op->CheckTarget(false)) return r;
  std::int32_t choice = 0;
  // With --fit the partitions may shrink to what their data needs: the restore itself checks that
  // they fit, and says by how much they do not, before it writes anything.
  if (!a.fit)
    if (ZKRESULT r = image->CheckRestoreTarget(op->GetTargetPartition(), op->GetPartitionSelect(), &choice, true))
      return r;
  const bool replaced = target->fsCode != FS_FREE;
  const std::uint64_t replacedStart = replaced ? target->startSector : 0;
  const std::uint64_t replacedEnd = replaced ? replacedStart + target->sectorCount : 0;
  JobStatus* status = nullptr;
  const ZKRESULT r = op->Run(&status);
  if (r == ZK_OK) std::printf("%s: restored onto disk %ld\n", a.image.c_str(), a.disk);
  std::vector<std::uint32_t> numbers;
  if (a.parts.empty())
    for (std::uint32_t n = first; n <= last; ++n) numbers.push_back(n);
  for (unsigned p : a.parts) numbers.push_back(first + p - 1);
  if (r == ERR_NW_VOLUME_NAME_TAKEN) ExplainVolumeNameTaken(image, numbers, disk, a.disk, replacedStart, replacedEnd);
  // The fitting scales the partition entries; a NetWare layout keeps its stored sizes.
  if (a.fit && (r == ZK_OK || r == ERR_JOB_DOES_NOT_FIT))
    for (std::uint32_t n : numbers)
      if (image->SetCurrentPartition(n) == ZK_OK && image->GetFsType() == FS_NETWARE)
        std::fprintf(stderr,
                     "zkengine: with --fit the image's NetWare partition %u keeps its stored layout (its data area is "
                     "neither shrunk nor grown, so it needs its stored size); zkengine --netware limits and resize "
                     "change it after a restore\n",
                     static_cast<unsigned>(n - first + 1));
  return r;
}

// DISK:N of a partition record, as zkengine list shows it.
std::string UserPartitionName(long disk, const PI* wanted) {
  unsigned logicals = 0;
  for (const PI* pi = wanted->disk ? wanted->disk->firstPi : nullptr; pi; pi = pi->next) {
    const std::string number = HostPartitionNumber(pi, &logicals);
    if (pi == wanted) return std::to_string(disk) + ":" + number;
  }
  return std::to_string(disk) + ":?";
}

// The partition of the disk that stored record `number` (from 1) came from: the one at the
// stored start sector, else the same-numbered imageable partition of the disk.
PI* SourceOf(DRIVE_INFO* disk, const IMAGE_RECORD& record, std::uint32_t number) {
  if (record.startSector)
    for (PI* pi = disk->firstPi; pi; pi = pi->next)
      if (pi->startSector == record.startSector && pi->fsCode != FS_FREE && pi->fsCode != FS_EXTENDED) return pi;
  std::uint32_t n = 0;
  for (PI* pi = disk->firstPi; pi; pi = pi->next)
    if (IsImageableFsType(pi->fsCode) && ++n == number) return pi;
  return nullptr;
}

ZKRESULT Verify(const IMAGE_ARGS& a) {
  std::uint32_t place = 0;
  DRIVE_INFO* disk = FindDiskArgument(a.disk, &place);
  if (!disk) return ERR_INVALID_PARAMETER;
  IMAGE_PASSWORD password;
  if (ZKRESULT r = password.Load(a.passwordFile)) return r;
  int error = 0;
  PartStore* store = PartStoreOpenReadOnly(a.image.c_str(), g_mediaChangeCallback, &error);
  if (!store) return error ? static_cast<ZKRESULT>(error) : ERR_IMAGE_CORRUPT;
  const std::uint32_t count = store->GetPartitionCount();
  // A partition the image does not hold is refused before anything is compared: a check of
  // nothing is no check.
  for (unsigned p : a.parts)
    if (p > count) {
      std::fprintf(stderr, "zkengine: %s has no partition %u (it holds %u)\n", a.image.c_str(), p, count);
      store->Release();
      return ERR_INVALID_PARAMETER;
    }
  const std::uint32_t flags = zk::jobs::CreateStoreFlags(OPT_CHECK_FS);
  ZKRESULT r = ZK_OK;
  // What restore refuses, verify refuses too: an image without a partition record, and a
  // partition the image does not hold.
  if (count == 0) {
    std::fprintf(stderr, "zkengine: %s holds no partition\n", a.image.c_str());
    r = ERR_IMAGE_CORRUPT;
  }
  for (unsigned p : a.parts) {
    if (r == ZK_OK && (p == 0 || p > count)) {
      std::fprintf(stderr, "zkengine: %s has no partition %u\n", a.image.c_str(), p);
      r = ERR_INVALID_PARAMETER;
    }
  }
  for (std::uint32_t n = 1; n <= count && r == ZK_OK; ++n) {
    if (!a.parts.empty() && std::find(a.parts.begin(), a.parts.end(), n) == a.parts.end()) continue;
    IMAGE_RECORD record;
    if ((r = store->OpenPartition(n - 1)) != ZK_OK || (r = ReadImageRecord(store, &record)) != ZK_OK) {
      std::fprintf(stderr, "zkengine: the record of stored partition %u is damaged\n", n);
      break;
    }
    store->ClosePartition();
    PI* pi = SourceOf(disk, record, n);
    if (!pi) {
      std::fprintf(stderr, "zkengine: disk %ld has no partition for stored partition %u\n", a.disk, n);
      r = ERR_INVALID_PARAMETER;
      break;
    }
    r = VerifyImage(pi, store, n, flags);
    if (r == ZK_OK) std::printf("partition %u: equal to the partition at sector %u\n", n, pi->startSector);
    if (r == ERR_IMAGE_CORRUPT) {
      // A difference and a damaged image answer the same code: the image read alone tells them apart.
      store->ClosePartition();
      if (VerifyImage(nullptr, store, n, flags) == ZK_OK) {
        std::fprintf(stderr,
                     "zkengine: stored partition %u differs from partition %s on the disk (code %u): the partition "
                     "changed since the image was made; the image itself reads back whole\n",
                     n, UserPartitionName(a.disk, pi).c_str(), static_cast<unsigned>(r));
        MarkReported(r);
      }
    }
  }
  store->Release();
  return r;
}

}  // namespace

std::string CheckImage(const std::vector<std::string>& args) {
  IMAGE_ARGS a;
  return Parse(args, &a);
}

ZKRESULT RunImage(const std::vector<std::string>& args) {
  IMAGE_ARGS a;
  Parse(args, &a);
  if (a.action == "create") return RunCreate(a);
  if (a.action == "restore") return ExplainImageResult(Restore(a), a);
  return ExplainImageResult(Verify(a), a);
}

}  // namespace zkengine
