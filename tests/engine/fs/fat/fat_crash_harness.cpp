/*
 * Replays a volume operation against copies of one disk image, stopping the disk after each
 * possible number of writes, and judges what the next open makes of the result. RunCrashHarness
 * drives this: RunOnImage applies the operation under a write budget, RecoverAndCheck reopens the
 * disk, and the fsck.fat and md5 helpers then read the image from outside the engine. The disk map
 * and the fault settings are global, so each step that opens the disk closes the library and drops
 * the map before the next one starts. The outside tools run only between those steps, on a closed
 * image.
 */
#include "tests/engine/fs/fat/fat_crash_harness.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "engine/fs/filesystem.h"
#include "foundation/ui_bridge.h"
#include "platform/disk/disk_services.h"

namespace zktest {

namespace {

// Answers every question with 3, so no run waits for an operator. The one instance is global
// because SetUIBridge receives its address.
class YesBridge : public UIBRIDGE {
 public:
  std::uint32_t MessageBox(const char*, std::uint32_t, const char*, std::uint32_t) override { return 3; }
};
YesBridge g_yes;

// Searching backwards from position 0 can match only at the start, so the rest of the line is not
// scanned.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

FILE_HASHES HashFatFiles(const std::string& image, std::uint64_t offsetBytes, const std::string& scratchDir,
                         std::string* error) {
  FILE_HASHES out;
  const std::string dir = scratchDir + "/files";
  int status = -1;
  // The exit code of mcopy is kept in rc, because the md5 listing after it would otherwise decide
  // the status. After a failed copy the files that did arrive are still hashed, so the caller has
  // to look at error as well as the map.
  const std::string text = RunCommand(
      "rm -rf " + dir + " && mkdir -p " + dir + " && export MTOOLS_SKIP_CHECK=1 && mcopy -s -n -m -i " + image +
          "@@" + std::to_string(offsetBytes) + " '::*' " + dir + " >/dev/null 2>" + scratchDir +
          "/mcopy.err; rc=$?; cd " + dir + " && find . -type f -print0 | sort -z | xargs -0 -r md5sum; exit $rc",
      &status);
  if (status != 0 && error) *error = "mcopy failed (" + std::to_string(status) + ")";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // An md5sum line is 32 hex digits, two separator characters and the path, so the path starts
    // at index 34 and a usable line has at least 35 characters. Keys look like "./DIR1/TAIL.BIN".
    if (line.size() < 35) continue;
    out[line.substr(34)] = line.substr(0, 32);
  }
  return out;
}

std::vector<std::string> FsckFindings(const std::string& output, bool allowCutLeftovers) {
  std::vector<std::string> findings;
  std::istringstream lines(output);
  std::string line;
  std::string pendingPath;
  bool inBootDiff = false;
  bool autoCorrect = false;
  std::uint64_t reclaimed = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || StartsWith(line, "fsck.fat ") || StartsWith(line, "Leaving filesystem unchanged") ||
        line.find(" files, ") != std::string::npos)
      continue;
    if (allowCutLeftovers) {
      // Lost clusters: the copy or the source of a move whose entries had not changed yet.
      if (StartsWith(line, "Reclaimed ")) {
        reclaimed = std::strtoull(line.c_str() + std::strlen("Reclaimed "), nullptr, 10);
        continue;
      }
      // The FAT32 free count is right for the FAT; fsck.fat counts the lost clusters as free.
      std::uint64_t stated = 0, real = 0;
      // Dropped only if the gap equals the reclaimed count read earlier: after "Reclaimed 8", 100
      // vs. really 108 passes, while 109 is a finding. Testing real >= stated first keeps the
      // unsigned subtraction from wrapping.
      if (std::sscanf(line.c_str(), "Free cluster summary wrong (%" SCNu64 " vs. really %" SCNu64 ")", &stated,
                      &real) == 2 &&
          real >= stated && real - stated == reclaimed) {
        autoCorrect = true;
        continue;
      }
      if (autoCorrect && StartsWith(line, "  Auto-correcting")) continue;
      autoCorrect = false;
      // FAT32: the free count is "unknown" while FAT changes are under way.
      if (StartsWith(line, "Free cluster summary uninitialized")) continue;
      // A path line introduces the finding below it.
      if (StartsWith(line, "/")) {
        if (!pendingPath.empty()) findings.push_back(pendingPath);
        pendingPath = line;
        continue;
      }
      if (line.find("Invalid '..' entry") != std::string::npos) {
        pendingPath.clear();
        continue;
      }
      // The boot sector is written before its backup.
      if (StartsWith(line, "There are differences between boot sector and its backup")) {
        inBootDiff = true;
        continue;
      }
      // These lines are dropped only while the boot sector report is open; the first line that
      // fits none of the prefixes closes it and is judged as a finding.
      if (inBootDiff && (StartsWith(line, "  ") || StartsWith(line, "This is mostly harmless") || StartsWith(line, "Offset") || StartsWith(line, "1)") ||
                         StartsWith(line, "2)") || StartsWith(line, "3)") || StartsWith(line, "4)") ||
                         StartsWith(line, "Not automatically fixing")))
        continue;
      inBootDiff = false;
    }
    if (!pendingPath.empty()) {
      findings.push_back(pendingPath);
      pendingPath.clear();
    }
    findings.push_back(line);
  }
  // A path at the very end has no line below it to flush it.
  if (!pendingPath.empty()) findings.push_back(pendingPath);
  return findings;
}

std::string RunFsckOnPartition(const std::string& image, std::uint64_t offsetBytes, const std::string& scratchDir,
                               int* status) {
  const std::string part = scratchDir + "/fsck-part.img";
  // fsck.fat gets a file that starts at the boot sector. skip_bytes makes skip count bytes
  // although blocks are 1 MiB, and the copy runs to the end of the image, not of the partition.
  RunCommand("dd if=" + image + " of=" + part + " bs=1M iflag=skip_bytes skip=" + std::to_string(offsetBytes) +
             " conv=sparse status=none");
  const std::string out = RunCommand(kSbinPath + "fsck.fat -n " + part + " 2>&1", status);
  RunCommand("rm -f " + part);
  return out;
}

void FatCrashFixture::SetUp() {
  // The skip returns from SetUp, so the bridge is not set when a tool is missing.
  for (const char* tool : {"mkfs.fat", "mcopy", "fsck.fat", "sfdisk"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  SetUIBridge(&g_yes);
}

void FatCrashFixture::TearDown() {
  SetUIBridge(nullptr);
  FatImageFixture::TearDown();
}

ZKRESULT FatCrashFixture::RunOnImage(const std::string& image, const OPERATION& op, std::int64_t budget, bool torn,
                                     std::uint64_t* writes) {
  const auto parts = OpenPartitions(image);
  ZKRESULT r = ERR_INVALID_PARAMETER;
  if (!parts.empty()) {
    FILESYSTEM* fs = nullptr;
    r = OpenFileSystem(parts[0], &fs, 0, 0);
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
    if (r == ZK_OK && !fat) r = ERR_INVALID_PARAMETER;
    if (r == ZK_OK) r = fat->InitIfNeeded();
    if (r == ZK_OK) {
      // Counting and the budget begin only after the volume is loaded, so write k is the
      // operation's own k-th request, whatever loading did. Both settings are taken back before
      // the volume is closed.
      const std::uint64_t before = WriteRequestCount();
      SetWriteBudget(budget);
      SetTornWrite(torn);
      r = op(fat);
      SetWriteBudget(-1);
      SetTornWrite(false);
      if (writes) *writes = WriteRequestCount() - before;
    }
    if (fs) CloseFileSystem(fs);
  }
  ClearDiskFaults();
  zkLibClose();
  UseDiskMap(nullptr);
  return r;
}

std::string OurCheckFindings(PI* partition, bool allowCutLeftovers) {
  FILESYSTEM* fs = nullptr;
  if (OpenFileSystem(partition, &fs, 0, 0) != ZK_OK) return "the volume does not open";
  auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  std::string out;
  // A volume that is not FAT, or a check that ends early, also yields text, so an empty answer
  // means the check ran through.
  const ZKRESULT r = fat ? fat->Check() : ERR_INVALID_PARAMETER;
  if (r != ZK_OK) out = "the check ended with " + std::to_string(r) + (fat ? " " + fat->GetBootSectorFault() : "") + "\n";
  if (fat) {
    for (const auto& f : fat->GetCheckFindings()) {
      // A cut may leave lost chains, whose tails join a file's chain (a cross-link in the FAT, not
      // between entries), and a FAT32 free count that is unknown or counts them as used.
      // Also a subdirectory's ".." still naming its moved parent's old first cluster.
      const bool leftover = f.code == 2005 || (f.code == 501 && f.severity == 128) || f.code == 2023 ||
                            (f.code == 2014 && f.detail.find("bad '..' entry") != std::string::npos);
      if (!(allowCutLeftovers && leftover))
        out += std::to_string(f.code) + "/" + std::to_string(f.severity) + ": " + f.detail + "\n";
    }
  }
  CloseFileSystem(fs);
  return out;
}

// The first problem found wins and skips the later steps, so the caller's check sees only a
// partition that passed ours. An empty check is allowed.
std::string FatCrashFixture::RecoverAndCheck(const std::string& image, const CHECK& check, bool cut) {
  const auto parts = OpenPartitions(image);
  std::string problem;
  if (parts.empty()) problem = "the disk has no partition after recovery";
  if (problem.empty()) problem = OurCheckFindings(parts[0], cut);
  if (problem.empty() && check) problem = check(parts[0]);
  zkLibClose();
  UseDiskMap(nullptr);
  return problem;
}

void FatCrashFixture::RunCrashHarness(const std::string& pristine, const OPERATION& op, HARNESS_REPORT* report,
                                      const CHECK& check) {
  const std::string scratch = dir_.path();
  const std::string image = dir_ / "harness.img";
  std::string error;
  const FILE_HASHES before = HashFatFiles(pristine, partitionOffset_, scratch, &error);
  ASSERT_TRUE(error.empty()) << error;
  // With no files the comparison loop below would pass without testing anything.
  ASSERT_FALSE(before.empty());

  RunCommand("cp --sparse=always " + pristine + " " + image);
  std::uint64_t total = 0;
  ASSERT_EQ(ZK_OK, RunOnImage(image, op, -1, false, &total));
  ASSERT_EQ("", RecoverAndCheck(image, check, false)) << "uncut";
  int status = -1;
  std::string fsck = RunFsckOnPartition(image, partitionOffset_, scratch, &status);
  ASSERT_TRUE(FsckFindings(fsck, false).empty()) << "uncut\n" << fsck;
  const FILE_HASHES after = HashFatFiles(image, partitionOffset_, scratch, &error);
  ASSERT_TRUE(error.empty()) << error;
  if (report) report->writes = total;
  // An empty range, so without lossWindow_ no cut falls inside it. It is asked only now because
  // the uncut run has to come first.
  std::pair<std::uint64_t, std::uint64_t> window{0, 0};
  if (lossWindow_) window = lossWindow_();
  if (report) {
    report->windowFirst = window.first;
    report->windowEnd = window.second;
  }

  // Stops below total, since a budget of total would refuse nothing. With 3 writes, k is 0, 1 and
  // 2, each run torn and then plain.
  for (std::uint64_t k = 0; k < total; ++k) {
    bool tearMade = true;
    for (bool torn : {true, false}) {
      // A refused request of one sector cannot tear: the plain cut is the same state.
      if (!torn && !tearMade) break;
      const std::string trace = "cut after " + std::to_string(k) + " of " + std::to_string(total) + " writes" +
                                (torn ? ", the next one torn" : "");
      RunCommand("cp --sparse=always " + pristine + " " + image);
      std::uint64_t made = 0;
      const ZKRESULT r = RunOnImage(image, op, static_cast<std::int64_t>(k), torn, &made);
      // An operation that ignores a refused write and reports success fails here.
      EXPECT_NE(ZK_OK, r) << trace;
      EXPECT_EQ(k, made) << trace;
      if (torn) tearMade = TornWriteMade();
      // The end is exclusive: a window of 5 to 8 covers cuts 5, 6 and 7.
      if (k >= window.first && k < window.second) {
        // Inside the documented window only the recovery at open is required to work.
        const auto parts = OpenPartitions(image);
        EXPECT_FALSE(parts.empty()) << trace;
        zkLibClose();
        UseDiskMap(nullptr);
        if (report) ++report->windowCuts;
        continue;
      }
      const std::string problem = RecoverAndCheck(image, check, true);
      EXPECT_EQ("", problem) << trace;
      // The status is not tested here, only the filtered lines.
      fsck = RunFsckOnPartition(image, partitionOffset_, scratch, &status);
      const auto findings = FsckFindings(fsck, true);
      EXPECT_TRUE(findings.empty()) << trace << "\n" << fsck;
      error.clear();
      const FILE_HASHES now = HashFatFiles(image, partitionOffset_, scratch, &error);
      EXPECT_TRUE(error.empty()) << trace << ": " << error;
      // Each path of the pristine volume must still exist, so the operation may not delete or
      // rename files. Files may differ in which version they show: one old and another new is
      // accepted.
      for (const auto& [path, hash] : before) {
        auto a = after.find(path);
        auto n = now.find(path);
        if (n == now.end()) {
          ADD_FAILURE() << trace << ": " << path << " is lost";
          continue;
        }
        const bool old = n->second == hash;
        const bool fresh = a != after.end() && n->second == a->second;
        EXPECT_TRUE(old || fresh) << trace << ": " << path << " is neither the old nor the new content";
      }
      if (report) ++report->cuts;
      if (HasFailure()) return;  // the first failing cut tells the story
    }
  }
}

}  // namespace zktest
