// The window program's UIInterface: messages go to the log files only, questions are logged and
// asked in a message box of the window layer.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ui_interface.h"

class FormkitInterface : public UIInterface {
 public:
  // Installs itself as the process-wide UIInterface and sends the window layer's log lines to the
  // log file; the destructor takes both back.
  FormkitInterface();
  ~FormkitInterface() override;

  // Logs caption and text, then asks: a type 0 becomes information for OK alone, else
  // confirmation; an empty text answers 2 (Cancel) without a box. Answers 1 OK, 2 Cancel, 3 Yes,
  // 4 No, 5 for the button of bit 0x10, and 0 for anything else.
  std::uint32_t AskQuestion(const std::u16string& caption, const std::u16string& text, std::uint32_t kind,
                            std::uint32_t defaultAnswer, std::uint32_t buttons) override;
  // Logs caption and text and answers 4 (No) without asking.
  std::uint32_t AskQuestion2(const std::u16string& caption, const std::u16string& text, std::uint32_t value1,
                             std::uint32_t value2, std::uint32_t kind) override;
};
