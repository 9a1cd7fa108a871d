// A password-protected image made by zkengine image create is verified and restored by zkengine
// image verify and restore with the same --password-file; without it, or with another password,
// both stop before they read or write a disk and say which. The password never shows in any output,
// and /PWD= (a password on the command line) is refused with the way to give it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

// The disks as zkengine numbers them, in one place.
const std::string kSource = "1";
const std::string kTarget = "2";

constexpr std::uint64_t kMiB = 2048;  // sectors
const char kSecret[] = "Quiet-Harbour-17";

struct RUN {
  int status = -1;
  std::string out, err;
};

class ZkengineImagePassword : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "fsck.fat", "sha256sum"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    // One FAT partition over the whole disk, as sfdisk and mkfs.fat make it by default, with a file.
    source_ = Sfdisk("source.img", ",,c\\n", 64 * kMiB);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat --offset 2048 " + source_ + " " + std::to_string(63 * 1024) + " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
    data_ = dir_ / "data.bin";
    RunCommand("head -c 2000000 /dev/urandom > " + data_ + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + source_ +
                   "@@1048576 " + data_ + " ::DATA.BIN",
               &status);
    ASSERT_EQ(0, status);
    // An empty disk with a table and no partition.
    target_ = Sfdisk("target.img", "label: dos\\n", 64 * kMiB);
    image_ = dir_ / "protected.zki";
    right_ = PasswordFile("right.pw", kSecret);
    wrong_ = PasswordFile("wrong.pw", "Loud-Harbour-18");
  }

  std::string PasswordFile(const std::string& name, const std::string& password) {
    const std::string path = dir_ / name;
    std::ofstream(path) << password << "\n";
    return path;
  }

  RUN Zk(const std::string& args) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << source_ << " writable\n" << target_ << " writable\n";
    RUN r;
    const std::string err = dir_ / "zkengine.err";
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    EXPECT_EQ(std::string::npos, (r.out + r.err).find(kSecret)) << "the password was shown by: " << args;
    return r;
  }

  static std::string Sha(const std::string& path) { return RunCommand("sha256sum < " + path); }

  std::string source_, target_, image_, data_, right_, wrong_;
};

TEST_F(ZkengineImagePassword, RightPasswordVerifiesAndRestores) {
  RUN r = Zk("image create " + image_ + " --disk " + kSource + " --password-file " + right_);
  ASSERT_EQ(0, r.status) << r.err;

  r = Zk("image verify " + image_ + " --disk " + kSource + " --password-file " + right_);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("partition 1: equal")) << r.out;

  r = Zk("--yes image restore " + image_ + " --disk " + kTarget + " --password-file " + right_);
  EXPECT_EQ(0, r.status) << r.err;
  // The restored volume is whole for fsck.fat and holds the file as it was.
  const std::string part = dir_ / "part.img", back = dir_ / "back.bin";
  int status = -1;
  RunCommand("dd if=" + target_ + " of=" + part + " bs=1M skip=1 status=none", &status);
  ASSERT_EQ(0, status);
  EXPECT_EQ("", RunCommand(kSbin + "fsck.fat -n " + part + " >/dev/null 2>&1 || echo damaged"));
  RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + part + " ::DATA.BIN " + back, &status);
  ASSERT_EQ(0, status);
  EXPECT_EQ(Sha(data_), Sha(back));
}

// Without the password, or with another one, verify and restore stop before any disk is read or
// written, and say what to give.
TEST_F(ZkengineImagePassword, MissingOrWrongPasswordIsRefusedClearly) {
  ASSERT_EQ(0, Zk("image create " + image_ + " --disk " + kSource + " --password-file " + right_).status);
  const std::string sourceSha = Sha(source_), targetSha = Sha(target_);
  struct CASE {
    std::string args;
    std::string says;
  } cases[] = {
      {"image verify " + image_ + " --disk " + kSource, "is protected by a password; give it with --password-file"},
      {"image verify " + image_ + " --disk " + kSource + " --password-file " + wrong_,
       "the password in " + wrong_ + " does not open " + image_},
      {"--yes image restore " + image_ + " --disk " + kTarget, "is protected by a password"},
      {"--yes image restore " + image_ + " --disk " + kTarget + " --password-file " + wrong_,
       "the password in " + wrong_ + " does not open"},
  };
  for (const CASE& c : cases) {
    const RUN r = Zk(c.args);
    EXPECT_EQ(1, r.status) << c.args << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << c.args << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find("1816")) << r.err;
    // Said once, as it is: not the code's general text of a password "invalid or missing".
    EXPECT_EQ(std::string::npos, r.err.find("パスワードが無効か見つかりません")) << r.err;
  }
  EXPECT_EQ(sourceSha, Sha(source_));
  EXPECT_EQ(targetSha, Sha(target_));
}

// A password on the command line is refused (it would be readable in the process list) with the
// way to give it, and the value is never echoed.
TEST_F(ZkengineImagePassword, PasswordSwitchIsRefusedWithTheWayToGiveIt) {
  for (const std::string form : {"/PWD=", "/pwd="}) {
    const RUN r = Zk(form + kSecret + " image verify " + image_ + " --disk " + kSource);
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("--password-file")) << r.err;
  }
}

}  // namespace
