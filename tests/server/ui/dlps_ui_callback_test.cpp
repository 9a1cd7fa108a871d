// The server window's media-change callback: media prompts refused, the password form asked a
// bounded number of times, and a split image on a removable drive stopped through the image store.
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/result_codes.h"
#include "imagestore/part_store.h"
#include "server/ui/dlps_ui_callback.h"
#include "server/ui/password_form.h"
#include "tests/imagestore/forwarding_provider.h"
#include "tests/support/run_command.h"
#include "ui_test_support.h"

namespace {

// Checks the callback by what it returns to its caller, with a scripted window layer standing in
// for boxes, forms and the log. The media tests count refusals through a plain function and this
// shared counter, which a guard object zeroes and installs, so the guard must exist before the
// first prompt. The password tests answer the modal form from a list and record in a sink what the
// callback passes on. The last test hands the callback to the image store and follows a refusal
// out as an error code.
int refusals = 0;
int CountRefusal() {
  ++refusals;
  return 0;
}

// Counts refusals for one test; the default refusal is back afterwards.
struct RefusalCounter {
  RefusalCounter() {
    // The counter outlives a test, so it is zeroed before the function that raises it is
    // installed.
    refusals = 0;
    SetRemovableMediaRefusal(CountRefusal);
  }
  // Taking the counter out again matters to the test that expects the log line of a missing
  // refusal box.
  ~RefusalCounter() { SetRemovableMediaRefusal(nullptr); }
};

// Accepts one password and records every one offered.
class Sink final : public ImagePasswordSink {
 public:
  explicit Sink(std::u16string right) : right_(std::move(right)) {}
  // The password is recorded before it is compared, so wrong guesses show up in the list too. Both
  // answers are non-zero: a caller that tested the whole number would take 0x100 for a match.
  std::uint32_t SetPassword(const char16_t* password) override {
    offered.emplace_back(password);
    return offered.back() == right_ ? 0x101 : 0x100;  // only the low byte says whether it matched
  }
  std::vector<std::u16string> offered;

 private:
  std::u16string right_;
};

TEST(DlpsUiCallback, EveryMediaPromptIsRefusedAndCancels) {
  uitest::WindowScript script;
  RefusalCounter counter;
  DLPS_UI_CALLBACK callback;
  MEDIA_CHANGE_CALLBACK& c = callback;
  const std::uint32_t answers[] = {
      c.PromptNewMedia("/m/a.zki"),        c.PromptFirstMediaForUpdate("/m/a.zki"), c.PromptFirstMedia("/m/a.zki"),
      c.PromptLastMedia("/m/a.zki"),       c.PromptNextMedia("/m/a.002"),           c.PromptMediaWithFile("/m/a.003"),
      c.PromptNewMediaNumber("/m/a.002", 2), c.PromptMediaNumber("/m/a.003", 3)};
  for (std::uint32_t a : answers) EXPECT_EQ(a, 0u);
  // Eight prompts were made above, so each must reach the refusal exactly once.
  EXPECT_EQ(refusals, 8);
  // Questions about files on the medium are answered no; verification goes on; an erase stops.
  EXPECT_EQ(c.ConfirmDeleteMediaFiles("/m"), 0u);
  EXPECT_EQ(c.ConfirmOverwriteFile("/m/a.zki"), 0u);
  EXPECT_EQ(c.OnVerifyProgress(10, 1), 1u);
  EXPECT_EQ(c.OnMediaEraseProgress(10, 1), 0u);
  EXPECT_TRUE(script.boxes.empty());
}

TEST(DlpsUiCallback, RefusalWithoutItsWindowIsLoggedAndStillCancels) {
  uitest::WindowScript script;
  // No counter is installed here, so the prompt meets the default refusal.
  DLPS_UI_CALLBACK callback;
  EXPECT_EQ(callback.PromptMediaNumber("/m/a.003", 3), 0u);
  EXPECT_NE(script.log.find("no refusal box installed"), std::string::npos) << script.log;
}

TEST(DlpsUiCallback, WrongMediaIsAnInformationBoxWithoutCaption) {
  uitest::WindowScript script;
  script.AnswerBoxes(winkit::kAnswerOk);
  DLPS_UI_CALLBACK callback;
  callback.ReportWrongMedia("/m/a.002");
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.boxes[0].text, "The media does not contain the correct file.");
  EXPECT_EQ(script.boxes[0].caption, "");
  EXPECT_EQ(script.boxes[0].type, winkit::kTypeInformation);
}

TEST(DlpsUiCallback, PasswordFormIsAskedUntilOneMatchesOrTheOperatorGivesUp) {
  const std::string sixtyFour(64, 'k');
  struct CASE {
    const char* what;
    std::vector<std::string> typed;  // one entry per form; "" cancels
    std::u16string right;
    std::uint32_t answer;
    std::vector<std::u16string> offered;
  };
  // "never right" types seven passwords but five are offered, so the limit ends the asking.
  // "outside ASCII" shows one kanji arriving as two question marks. "too long" types 64 + 4
  // characters and the first 64 arrive.
  const CASE cases[] = {
      {"right at once", {"open sesame"}, u"open sesame", 0x101, {u"open sesame"}},
      {"wrong, then right", {"Open", "open"}, u"open", 0x101, {u"Open", u"open"}},
      {"cancel", {""}, u"x", 0, {}},
      {"wrong, then cancel", {"a", ""}, u"x", 0, {u"a"}},
      {"never right", {"1", "2", "3", "4", "5", "6", "7"}, u"x", 0, {u"1", u"2", u"3", u"4", u"5"}},
      {"outside ASCII", {"pw秘"}, u"pw??", 0x101, {u"pw??"}},
      {"too long", {sixtyFour + "tail"}, std::u16string(64, u'k'), 0x101, {std::u16string(64, u'k')}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    uitest::WindowScript script;
    script.AnswerBoxes(winkit::kAnswerOk);
    std::size_t forms = 0;
    // The answerer runs while the form is open: 1 accepts it and 2 cancels it. Once the typed list
    // is used up it cancels, so a missing limit would fail the test and not hang it.
    winkit::SetModalAnswerer([&](QDialog& form) {
      EXPECT_EQ(&form, frmPassword);
      const std::string text = forms < c.typed.size() ? c.typed[forms] : "";
      ++forms;
      if (text.empty()) return 2;
      frmPassword->edtPassword->setText(QString::fromStdString(text));
      return 1;
    });
    Sink sink(c.right);
    DLPS_UI_CALLBACK callback;
    EXPECT_EQ(callback.PromptPassword(&sink), c.answer);
    EXPECT_EQ(sink.offered, c.offered);
    EXPECT_LE(forms, kMaxPasswordForms);
    // The global form pointer must be null again once the prompt has returned.
    EXPECT_EQ(frmPassword, nullptr);
    // The invalid-password box comes before every form but the first.
    ASSERT_EQ(script.boxes.size(), forms - 1);
    // Five wrong passwords give four boxes, since none follows the last form.
    for (const winkit::BoxRequest& box : script.boxes) {
      EXPECT_EQ(box.caption, "無効なパスワード");
      EXPECT_EQ(box.type, winkit::kTypeError);
    }
  }
}

TEST(DlpsUiCallback, PasswordPromptNobodyCanAnswerCancels) {
  uitest::WindowScript script;
  winkit::OverrideOperatorPresent(false);
  Sink sink(u"x");
  DLPS_UI_CALLBACK callback;
  EXPECT_EQ(callback.PromptPassword(&sink), 0u);
  EXPECT_TRUE(sink.offered.empty());
  winkit::OverrideOperatorPresent(std::nullopt);
}

TEST(DlpsUiCallback, SplitImageOnRemovableDriveIsRefused) {
  uitest::WindowScript script;
  RefusalCounter counter;
  uitest::TempFolder folder;
  // An image of three span files; the drive holds the later ones, not the first.
  const std::string raw = folder.File("part.raw");
  // 400000 uncompressed bytes at 150000 per span fill two files and leave a rest for the third.
  std::ofstream(raw, std::ios::binary) << std::string(400000, 'p');
  int status = -1;
  const std::string image = folder.File("set.zki");
  const std::string out = zktest::RunCommand(std::string(ZK_TEST_BIN) + "/zkimg create " + image + " --part " + raw +
                                                 " --compress none --span-size 150000 2>&1",
                                             &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(std::filesystem::exists(folder.File("set.002")));
  // With the first span renamed, the open has to ask for it while set.002 is still in the folder.
  std::filesystem::rename(image, folder.File("first-medium.bin"));

  zk::imagestore::test::ForwardingProvider drive;
  drive.removableFolder = folder.path();
  DLPS_UI_CALLBACK callback;
  int error = 0;
  PartStore* store = PartStoreOpenReadOnly(image.c_str(), &callback, &error);
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(error, static_cast<int>(ERR_USER_CANCELLED));
  // One refusal means the cancel ended the open and the store did not ask again.
  EXPECT_EQ(refusals, 1);
  if (store) store->Release();
}

}  // namespace
