/*
 * Connects the program's questions to the window layer's boxes, and that layer's log lines to the
 * log file. While a FormkitInterface exists it is reached through the process-wide UIInterface
 * pointer, so it must outlive the calls made through it. AskQuestion logs first, then settles the
 * box type, converts the texts to UTF-8 and narrows the box's answer to the known codes.
 */
#include "server/ui/formkit_interface.h"

#include "foundation/format.h"


#include <string_view>

#include "foundation/logging_file.h"
#include "server/ui/window_kit.h"

namespace {


// The window layer's lines are UTF-8, as the log file is.
void WriteWindowLine(std::string_view line) { WriteLogFile(line); }

}  // namespace

FormkitInterface::FormkitInterface() {
  SetUIInterface(this);
  winkit::SetLogSink(WriteWindowLine);
}

// The pointer is cleared only while it still names this object, so an interface installed later
// stays in place; the log sink is cleared regardless.
FormkitInterface::~FormkitInterface() {
  winkit::SetLogSink({});
  if (GetUIInterface() == this) SetUIInterface(nullptr);
}

std::uint32_t FormkitInterface::AskQuestion(const std::u16string& caption, const std::u16string& text,
                                            std::uint32_t kind, std::uint32_t defaultAnswer, std::uint32_t buttons) {
  UIInterface::ShowMessage(caption, text, kind);
  if (kind == winkit::kTypeAuto) {
    constexpr std::uint32_t kOthers = 0x2 | 0x4 | 0x8 | 0x10 | 0x40 | 0x80 | 0x100;
    // Buttons 0x1 alone give information; 0x1 | 0x2 gives confirmation.
    kind = ((buttons & 0x1) && !(buttons & kOthers)) ? winkit::kTypeInformation : winkit::kTypeConfirmation;
  }
  if (text.empty()) return winkit::kAnswerCancel;

  winkit::BoxRequest request;
  request.caption = zk::Utf16ToUtf8(caption);
  request.text = zk::Utf16ToUtf8(text);
  request.type = static_cast<int>(kind);
  // Where nobody can answer, the box takes the caller's default rather than the first button.
  request.defaultAnswer = defaultAnswer <= static_cast<std::uint32_t>(winkit::kAnswerRetry)
                              ? static_cast<int>(defaultAnswer)
                              : winkit::kAnswerOther;
  request.buttons = buttons;
  const int answer = winkit::AskQuestion(request);
  // Any answer outside the five named ones is folded into kAnswerOther, so callers never see an
  // unexpected code.
  switch (answer) {
    case winkit::kAnswerOk:
    case winkit::kAnswerCancel:
    case winkit::kAnswerYes:
    case winkit::kAnswerNo:
    case winkit::kAnswerRetry:
      return static_cast<std::uint32_t>(answer);
    default:
      return winkit::kAnswerOther;
  }
}

std::uint32_t FormkitInterface::AskQuestion2(const std::u16string& caption, const std::u16string& text,
                                             std::uint32_t value1, std::uint32_t value2, std::uint32_t kind) {
  UIInterface::AskQuestion2(caption, text, value1, value2, kind);
  return winkit::kAnswerNo;
}
