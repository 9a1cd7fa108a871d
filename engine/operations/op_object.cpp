/*
 * Turns the user's reply to a confirmation box into a result code that callers can return,
 * treating just answer 2 as a refusal and every other answer as consent.
 */
#include "engine/operations/op_object.h"

#include "foundation/ui_interface.h"
#include "foundation/ui_text.h"

namespace {
constexpr std::uint32_t kConfirmationType = 2;
constexpr std::uint32_t kDefaultOk = 1;
constexpr std::uint32_t kOkCancel = 3;
constexpr std::uint32_t kAnswerCancel = 2;
}  // namespace

ZKRESULT AskConfirmation(std::uint32_t captionId, const std::u16string& text) {
  const std::uint32_t answer =
      GetUIInterface()->AskQuestion(GetUiText(captionId), text, kConfirmationType, kDefaultOk, kOkCancel);
  return answer == kAnswerCancel ? ERR_USER_CANCELLED : ZK_OK;
}
