// Confirmations of the operations go to the user-interface object as OK/Cancel questions.
#include <gtest/gtest.h>

#include "foundation/ui_interface.h"
#include "foundation/ui_text.h"
#include "engine/operations/op_object.h"

namespace {

// Records the arguments of the latest question and returns a preset answer in place of a user.
class AnsweringUi : public UIInterface {
 public:
  std::uint32_t AskQuestion(const std::u16string& c, const std::u16string& t, std::uint32_t kind, std::uint32_t def,
                            std::uint32_t buttons) override {
    caption = c;
    text = t;
    asked = {kind, def, buttons};
    return answer;
  }
  std::uint32_t answer = 1;
  std::u16string caption, text;
  std::vector<std::uint32_t> asked;
};

TEST(OperationConfirmation, CancelBecomesUserCancelled) {
  AnsweringUi ui;
  SetUIInterface(&ui);
  // Only answer 2 cancels. The other values tried, 0 and 5 among them, let the operation go on, so
  // an unexpected answer counts as consent.
  const std::pair<std::uint32_t, ZKRESULT> answers[] = {{1, ZK_OK}, {2, ERR_USER_CANCELLED}, {0, ZK_OK}, {5, ZK_OK}};
  for (auto [answer, expect] : answers) {
    ui.answer = answer;
    EXPECT_EQ(expect, AskConfirmation(45, u"message")) << answer;
  }
  EXPECT_EQ(GetUiText(45), ui.caption);
  EXPECT_EQ(u"message", ui.text);
  EXPECT_EQ((std::vector<std::uint32_t>{2, 1, 3}), ui.asked);
  // The registered object is a local of this test, so it is taken out before it goes out of scope
  // and leaves a dangling pointer behind.
  SetUIInterface(nullptr);
}

}  // namespace
