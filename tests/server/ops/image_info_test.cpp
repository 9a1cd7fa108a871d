// The image information over images that the image tool writes: the partitions it lists, the
// checks and completion of image names, passwords asked through the program's callback, and media
// prompts on a removable drive.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/drive_map.h"
#include "imagestore/part_store.h"
#include "server/ops/image_info.h"
#include "engine/operations/media_change_callback.h"
#include "tests/imagestore/forwarding_provider.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace {

namespace fs = std::filesystem;

constexpr ZKRESULT kPasswordRefused = 1816;  // the image store's answer when no password matched
// Expected when a full open finds no file under the completed name; a name-only call with the same
// path succeeds.
constexpr ZKRESULT kImageNotFound = 1831;

// Answers the store's questions from a script: the passwords to offer in turn, and whether media
// prompts go on. Counts what it was asked.
class ScriptedCallback final : public QuietMediaCallback {
 public:
  std::vector<std::u16string> passwords;
  int passwordPrompts = 0;
  int mediaPrompts = 0;
  // One call counts as one prompt however many passwords it tries, so three wrong ones still leave
  // `passwordPrompts` at 1. It stops at the first password the sink accepts, judging by the low
  // byte of the answer, and returns 0 when the list runs out or is empty.
  std::uint32_t PromptPassword(ImagePasswordSink* sink) override {
    ++passwordPrompts;
    for (const std::u16string& p : passwords)
      if (sink->SetPassword(p.c_str()) & 0xFF) return 1;
    return 0;
  }
  std::uint32_t PromptFirstMedia(const char*) override { return Media(); }
  std::uint32_t PromptLastMedia(const char*) override { return Media(); }
  std::uint32_t PromptNextMedia(const char*) override { return Media(); }
  std::uint32_t PromptMediaWithFile(const char*) override { return Media(); }
  std::uint32_t PromptMediaNumber(const char*, std::uint32_t) override { return Media(); }

 private:
  // Each kind of media prompt ends here and is refused with 0, so an open that needs another
  // medium stops after one question.
  std::uint32_t Media() {
    ++mediaPrompts;
    return 0;
  }
};

// The name serves twice: as the raw file in the test folder and as the label expected from the
// image.
struct RAW_PART {
  std::string name;
  std::uint64_t bytes;
};

// Three partitions of sizes that are whole blocks but not whole megabytes.
const std::vector<RAW_PART> kParts = {{"sys.raw", 262144}, {"data.raw", 196608}, {"tail.raw", 40960}};

class ImageInfoTest : public testing::Test {
 protected:
  // The callback is a global, so the previous one is saved and the scripted one is in place before
  // a test can open an image.
  void SetUp() override {
    previous_ = g_mediaChangeCallback;
    g_mediaChangeCallback = &callback_;
    info_ = CreateImageInfo();
    ASSERT_NE(info_, nullptr);
  }
  // This also runs when SetUp stopped at its assertion, hence the null check. The global has to be
  // put back because `callback_` ends with the fixture.
  void TearDown() override {
    if (info_) info_->Release();
    g_mediaChangeCallback = previous_;
  }

  std::string Path(const std::string& name) const { return dir_ / name; }

  // Writes the raw partitions and an image of them with the tool's further arguments.
  std::string MakeImage(const std::string& name, const std::string& args, const std::vector<RAW_PART>& parts = kParts) {
    // The order of the --part arguments matters: the tests expect the first entry of `parts` as
    // partition 1, the second as partition 2 and so on.
    std::string command = std::string(ZK_TEST_BIN) + "/zkimg create " + Path(name);
    for (const RAW_PART& p : parts) {
      std::vector<char> bytes(p.bytes);
      // The content depends on the 512-byte block as well as on the offset: byte 1030 is
      // PatternByte(2, 1030).
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(zktest::PatternByte(i / 512, i));
      // The temporary stream closes at the end of the statement, so the data is written out before
      // the tool reads the file.
      std::ofstream(Path(p.name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      command += " --part " + Path(p.name);
    }
    int status = -1;
    // Error output is merged into `out` so that a failed run shows its message. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    const std::string out = zktest::RunCommand(command + " " + args + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return Path(name);
  }
  // The running number gives each call its own file, pw-0, pw-1 and so on, so one case table can
  // hold several passwords without overwriting. The tests offer the text without the line end
  // added here.
  std::string PasswordFile(const std::string& text) {
    const std::string file = Path("pw-" + std::to_string(passwordFiles_++));
    std::ofstream(file) << text << "\n";
    return file;
  }
  std::string Label() {
    char label[64];
    return info_->GetLabel(label, sizeof(label));
  }

  zktest::TempDir dir_;
  ScriptedCallback callback_;
  MEDIA_CHANGE_CALLBACK* previous_ = nullptr;
  // Holds the factory's reference, which TearDown gives back.
  CFSImageInfo* info_ = nullptr;
  int passwordFiles_ = 0;
};

TEST_F(ImageInfoTest, ListsExactlyThePartitionsOfImagesTheToolWrites) {
  struct CASE {
    const char* what;
    std::string args;
    std::u16string password;
    bool spanned;
    std::uint32_t mediaFlags;
    std::uint32_t flag20;
  };
  // The raw parts add up to 499712 bytes, so uncompressed data cannot fit one span of 150000. In
  // these rows the media flags follow the compression (none 0, lzs 2, zlib5 4), while 0x20 appears
  // exactly where a password is set.
  const CASE cases[] = {
      {"one span", "--compress none", u"", false, 0, 0},
      {"several spans", "--compress zlib5 --span-size 150000", u"", true, 4, 0},
      {"password", "--compress lzs --password-file " + PasswordFile("Kennwort-7"), u"Kennwort-7", false, 2, 0x20},
      {"password, several spans",
       "--compress none --span-size 150000 --password-file " + PasswordFile("span pass"), u"span pass", true, 0, 0x20},
  };
  int n = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = MakeImage("img" + std::to_string(n++) + ".zki", c.args);
    // The second span file takes the image name with its four-character extension replaced:
    // img1.zki is followed by img1.002.
    EXPECT_EQ(fs::exists(image.substr(0, image.size() - 4) + ".002"), c.spanned);
    // A wrong password goes first, so the open has to survive one refusal within the same prompt.
    callback_.passwords = {u"not it", c.password};
    callback_.passwordPrompts = 0;

    ASSERT_EQ(info_->OpenImage(image.c_str(), false), ZK_OK);
    EXPECT_EQ(callback_.passwordPrompts, c.password.empty() ? 0 : 1);
    EXPECT_STREQ(info_->GetPath(), fs::absolute(image).c_str());
    EXPECT_TRUE(info_->IsImage());
    EXPECT_EQ(info_->GetFirstPartition(), 1u);
    EXPECT_EQ(info_->GetLastPartition(), kParts.size());
    EXPECT_EQ(info_->GetPartitionCount(1, 1), kParts.size());
    EXPECT_EQ(info_->GetImageMediaFlags(), c.mediaFlags);
    EXPECT_EQ(info_->GetImageFlag20(), c.flag20);
    EXPECT_NE(info_->GetPartStore(), nullptr);

    double total = 0;
    for (std::uint32_t i = 0; i < kParts.size(); ++i) {
      SCOPED_TRACE(kParts[i].name);
      const std::uint64_t bytes = fs::file_size(Path(kParts[i].name));
      ASSERT_EQ(info_->SetCurrentPartition(i + 1), ZK_OK);
      EXPECT_EQ(Label(), kParts[i].name);
      // The sizes are exact binary fractions, 262144 / 1048576 = 0.25 for the first part, so
      // neither the division nor the later sum loses anything.
      EXPECT_DOUBLE_EQ(info_->GetSizeMB(), bytes / 1048576.0);
      EXPECT_DOUBLE_EQ(info_->GetUsedMB(), bytes / 1048576.0);  // every block of a raw part is used
      EXPECT_DOUBLE_EQ(info_->GetFreeMB(), 0.0);
      EXPECT_EQ(info_->GetPartitionType(), 0x0C);
      EXPECT_FALSE(info_->IsHidden());
      EXPECT_FALSE(info_->IsLogical());
      // Spanning is answered for the image as a whole: even the 40960-byte tail.raw reports it
      // when the image has several files.
      EXPECT_EQ(info_->IsSpanned(), c.spanned);
      total += bytes / 1048576.0;
    }
    // 0.25 + 0.1875 + 0.0390625 = 0.4765625 MB.
    EXPECT_DOUBLE_EQ(info_->GetTotalMB(0), total);
    EXPECT_EQ(info_->GetPrimaryCount(), kParts.size());
    // Listing the partitions again reuses the open image: no second password prompt.
    EXPECT_EQ(callback_.passwordPrompts, c.password.empty() ? 0 : 1);
    // The same object serves all cases, so the image is closed before the next one is opened.
    info_->Reset();
  }
}

TEST_F(ImageInfoTest, WrongPasswordIsRefusedAndNothingStaysOpen) {
  const std::string image = MakeImage("locked.zki", "--compress none --password-file " + PasswordFile("right"));
  struct CASE {
    const char* what;
    std::vector<std::u16string> offered;
  };
  // Passwords are compared exactly: a capital letter or a trailing space is enough for a refusal.
  // An empty list still costs one prompt.
  const CASE cases[] = {{"wrong ones", {u"wrong", u"Right", u"right "}}, {"none at all", {}}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    callback_.passwords = c.offered;
    callback_.passwordPrompts = 0;
    EXPECT_EQ(info_->OpenImage(image.c_str(), false), kPasswordRefused);
    // Checked before the SetCurrentPartition below, which tries the image again and may prompt
    // once more.
    EXPECT_EQ(callback_.passwordPrompts, 1);
    EXPECT_EQ(info_->GetPartStore(), nullptr);
    EXPECT_EQ(info_->GetPartitionCount(0, 0), 0u);
    // The last partition is 1 although the count is 0, so the count is what tells that nothing is
    // open. Code that walks from first to last tries partition 1 and gets the refusal from
    // SetCurrentPartition.
    EXPECT_EQ(info_->GetLastPartition(), 1u);
    EXPECT_EQ(info_->SetCurrentPartition(1), kPasswordRefused);
    EXPECT_DOUBLE_EQ(info_->GetSizeMB(), 0.0);
  }
}

TEST_F(ImageInfoTest, PartitionNumbersOutsideTheImageOpenNothing) {
  const std::string image = MakeImage("three.zki", "--compress none");
  ASSERT_EQ(info_->OpenImage(image.c_str(), false), ZK_OK);
  // One past the end, one below the first, and the largest value, which would slip through a check
  // that adds to the number and wraps.
  for (std::uint32_t n : {4u, 0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    // Selected anew for each number, so that there is an open partition for the failing call to
    // close.
    ASSERT_EQ(info_->SetCurrentPartition(2), ZK_OK);
    EXPECT_GT(info_->GetSizeMB(), 0.0);
    EXPECT_EQ(info_->SetCurrentPartition(n), ERR_IMAGE_NO_SUCH_PARTITION);
    // The partition before is closed: every query of the current partition answers nothing.
    EXPECT_DOUBLE_EQ(info_->GetSizeMB(), 0.0);
    EXPECT_DOUBLE_EQ(info_->GetUsedMB(), 0.0);
    EXPECT_EQ(Label(), "");
    EXPECT_EQ(info_->GetPartitionType(), 0);
    EXPECT_FALSE(info_->IsSpanned());
    EXPECT_EQ(info_->GetClusterSizeKB(), 0u);
    // The image itself stays open.
    EXPECT_EQ(info_->GetPartitionCount(0, 0), 3u);
  }
}

TEST_F(ImageInfoTest, ImageWithoutPartitionsIsCorrupt) {
  // The tool always stores a partition: the store writes this one.
  const std::string image = Path("empty.zki");
  int error = 0;
  // Creates an image and adds no partition to it. Closing it succeeds, so the error expected below
  // comes from reading the image and not from a failed write.
  PartStore* store = PartStoreCreateNew(image.c_str(), nullptr, 0, 0, 0, nullptr, &error);
  ASSERT_NE(store, nullptr) << error;
  ASSERT_EQ(store->Close(), 0u);
  store->Release();
  EXPECT_EQ(info_->OpenImage(image.c_str(), false), ERR_IMAGE_CORRUPT);
  EXPECT_EQ(info_->GetPartStore(), nullptr);
  // As after a refused password, the last partition falls back to 1 while the counts and the total
  // are 0.
  EXPECT_EQ(info_->GetLastPartition(), 1u);
  EXPECT_EQ(info_->GetPrimaryCount(), 0u);
  EXPECT_DOUBLE_EQ(info_->GetTotalMB(0), 0.0);
}

TEST_F(ImageInfoTest, SamePathStaysOpenResetClosesAndReopensOnDemand) {
  const std::string image = MakeImage("kept.zki", "--compress none --password-file " + PasswordFile("pw"));
  callback_.passwords = {u"pw"};
  ASSERT_EQ(info_->OpenImage(image.c_str(), false), ZK_OK);
  PartStore* first = info_->GetPartStore();
  // The same store pointer and an unchanged prompt count show that the second call kept the open
  // image instead of opening it anew.
  EXPECT_EQ(info_->OpenImage(image.c_str(), false), ZK_OK);
  EXPECT_EQ(info_->GetPartStore(), first);
  EXPECT_EQ(callback_.passwordPrompts, 1);

  info_->Reset();
  EXPECT_EQ(info_->GetPartStore(), nullptr);
  EXPECT_STREQ(info_->GetPath(), fs::absolute(image).c_str());  // the name stays for the next use
  EXPECT_DOUBLE_EQ(info_->GetSizeMB(), 0.0);
  // SetCurrentPartition opens the image again from the stored name. The password is not carried
  // over a Reset, so this costs the second prompt.
  ASSERT_EQ(info_->SetCurrentPartition(3), ZK_OK);
  EXPECT_NE(info_->GetPartStore(), nullptr);
  EXPECT_EQ(callback_.passwordPrompts, 2);
  EXPECT_EQ(Label(), "tail.raw");
  // The stored name given back opens the same image again.
  info_->Reset();
  // The argument may point into the object's own name, so OpenImage must not clear or overwrite
  // that name before it has finished reading the path.
  ASSERT_EQ(info_->OpenImage(info_->GetPath(), false), ZK_OK);
  EXPECT_STREQ(info_->GetPath(), fs::absolute(image).c_str());
  EXPECT_EQ(info_->GetPartitionCount(0, 0), 3u);

  // Another image replaces the open one.
  const std::string other = MakeImage("other.zki", "--compress none", {{"only.raw", 8192}});
  // No Reset comes before this call: a different path closes the old image by itself. Partition 2
  // existed in the old image and is now out of range.
  ASSERT_EQ(info_->OpenImage(other.c_str(), false), ZK_OK);
  EXPECT_EQ(info_->GetPartitionCount(0, 0), 1u);
  EXPECT_EQ(info_->SetCurrentPartition(2), ERR_IMAGE_NO_SUCH_PARTITION);
}

TEST_F(ImageInfoTest, NamesAreCheckedAndCompleted) {
  ASSERT_EQ(fs::create_directory(Path("folder")), true);
  std::ofstream(Path("plain")) << "x";  // an existing file without an extension is taken as it is
  // The folder, a slash and 252 letters make 253 characters. Adding ".ZKI" gives 257, which is
  // refused, while ".x" gives 255, which is accepted.
  const std::string longName = Path(std::string(255 - dir_.path().size() - 3, 'n'));  // 253 characters
  struct CASE {
    std::string path;
    bool nameOnly;
    ZKRESULT expect;
    std::string completed;  // GetPath afterwards
  };
  // The order of the rows matters, because one object runs through them all. A name that fails the
  // checks leaves GetPath empty even after a row that stored one, as `longName` after "plain"
  // shows. A well-formed name whose image is missing stays stored. The extension .003 is refused
  // in both modes; later span files carry numbers of that kind.
  const CASE cases[] = {
      {"", true, ERR_FILE_CANNOT_OPEN, ""},
      {Path("folder"), true, ERR_FILE_CANNOT_OPEN, ""},
      {Path("*.zki"), true, ERR_FILE_CANNOT_OPEN, ""},
      {Path("img?.zki"), true, ERR_FILE_CANNOT_OPEN, ""},
      {Path("backup.003"), true, ERR_IMAGE_NAME_RESERVED_EXT, ""},
      {Path("backup.003"), false, ERR_IMAGE_NAME_RESERVED_EXT, ""},
      {Path("missing/backup"), true, ERR_FILE_CANNOT_OPEN, ""},
      {Path("backup"), true, ZK_OK, Path("backup.ZKI")},
      {Path("backup"), false, kImageNotFound, Path("backup.ZKI")},
      {Path("backup.img"), true, ZK_OK, Path("backup.img")},
      {Path("folder/./new"), true, ZK_OK, Path("folder/new.ZKI")},
      {Path("plain"), true, ZK_OK, Path("plain")},
      {longName, true, ERR_FILE_CANNOT_OPEN, ""},  // ".ZKI" would not fit
      {longName + ".x", true, ZK_OK, longName + ".x"},
      {Path(std::string(300, 'z')), true, ERR_FILE_CANNOT_OPEN, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.path + (c.nameOnly ? " (name only)" : ""));
    EXPECT_EQ(info_->OpenImage(c.path.c_str(), c.nameOnly), c.expect);
    EXPECT_EQ(std::string(info_->GetPath()), c.completed);
    EXPECT_EQ(info_->GetPartStore(), nullptr);
  }
  // A name-only information has no partitions to answer for.
  ASSERT_EQ(info_->OpenImage(Path("backup").c_str(), true), ZK_OK);
  // Succeeds without opening anything: no image exists under this name, and the counts below stay
  // 0.
  EXPECT_EQ(info_->SetCurrentPartition(1), ZK_OK);
  EXPECT_EQ(info_->GetPartitionCount(0, 0), 0u);
  EXPECT_EQ(info_->GetPrimaryCount(), 0u);
}

TEST_F(ImageInfoTest, DriveLetterNamesAreCompletedInTheirFolder) {
  ASSERT_TRUE(fs::create_directory(Path("img")));
  // Maps D: to the test folder, so D:\img\backup stands for img/backup inside it.
  zk::SetDriveMap("D=" + dir_.path());
  // Both modes complete the name in the same way; just the full open goes on to look for the file.
  const std::pair<bool, ZKRESULT> runs[] = {{true, ZK_OK}, {false, kImageNotFound}};
  for (auto [nameOnly, expect] : runs) {
    SCOPED_TRACE(nameOnly);
    EXPECT_EQ(info_->OpenImage("D:\\img\\backup", nameOnly), expect);
    // The stored name keeps its drive letter and backslashes instead of turning into the mapped
    // folder's path.
    EXPECT_STREQ(info_->GetPath(), "D:\\img\\backup.ZKI");
  }
  EXPECT_EQ(info_->OpenImage("D:\\nofolder\\backup", true), ERR_FILE_CANNOT_OPEN);
  EXPECT_EQ(info_->OpenImage("Q:\\img\\backup", true), ERR_FILE_CANNOT_OPEN);  // no such drive
  // The map outlives the fixture, so it is cleared for the tests that follow. The checks since it
  // was set are EXPECTs, which lets a failing run still reach this line.
  zk::SetDriveMap("");
}

TEST_F(ImageInfoTest, SplitImageOnRemovableDriveAsksForTheMediumAndStopsWhenRefused) {
  // The medium in the drive holds only the later span files of the image.
  const std::string image = MakeImage("set.zki", "--compress none --span-size 150000");
  ASSERT_TRUE(fs::create_directory(Path("elsewhere")));
  // Moving the first file away leaves set.002 and its successors behind, as a drive holding the
  // wrong medium of the set would show.
  fs::rename(image, Path("elsewhere/set.zki"));
  struct CASE {
    const char* what;
    bool removable;
    ZKRESULT expect;
    int prompts;
  };
  // The same missing file gives two results: a fixed disk reports it at once, while a removable
  // drive asks for the medium, and the callback's refusal becomes a cancel.
  const CASE cases[] = {{"fixed disk", false, kImageNotFound, 0}, {"removable drive", true, ERR_USER_CANCELLED, 1}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    // Created inside the loop, so each case has a provider of its own and the removable folder
    // does not carry over.
    zk::imagestore::test::ForwardingProvider drive;
    if (c.removable) drive.removableFolder = dir_.path();
    callback_.mediaPrompts = 0;
    EXPECT_EQ(info_->OpenImage(image.c_str(), false), c.expect);
    EXPECT_EQ(callback_.mediaPrompts, c.prompts);
    EXPECT_EQ(info_->GetPartStore(), nullptr);
  }
}

TEST_F(ImageInfoTest, FactoryObjectCountsItsReferences) {
  CFSImageInfo* second = CreateImageInfo();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, info_);
  // The factory's reference and this one make two, so the object must survive the first Release
  // and goes with the second.
  EXPECT_EQ(second->AddRef(), second);
  second->Release();
  EXPECT_TRUE(second->IsImage());  // still held by the factory's reference
  second->Release();
  // Starts at a value other than ZK_OK, so the check proves that the factory writes the code on
  // success too.
  ZKRESULT code = 99;
  CFSImageInfo* third = CreateImageInfo(&code);
  EXPECT_EQ(code, ZK_OK);
  third->Release();
}

}  // namespace
