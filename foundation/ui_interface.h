// UIInterface: the message and question interface of the window side. The base bodies only write
// to the log files; the window program derives its own.
#pragma once

#include <cstdint>
#include <string>

class UIInterface {
 public:
  // The kind of message that also goes to the error file.
  static constexpr std::uint32_t kErrorKind = 4;

  UIInterface() = default;
  UIInterface(const UIInterface&) = delete;
  UIInterface& operator=(const UIInterface&) = delete;
  virtual ~UIInterface() { UIInterface::EndStatus(); }

  virtual void BeginStatus() {}
  virtual void EndStatus() {}
  // Writes caption and text as two lines to the log file, and for kind 4 to the error file too.
  virtual void ShowMessage(const std::u16string& caption, const std::u16string& text, std::uint32_t kind);
  // Logs as ShowMessage with the kind; answers 0.
  virtual std::uint32_t AskQuestion(const std::u16string& caption, const std::u16string& text, std::uint32_t kind,
                                    std::uint32_t defaultAnswer, std::uint32_t buttons);
  // Logs as ShowMessage with the third value as the kind; answers 0.
  virtual std::uint32_t AskQuestion2(const std::u16string& caption, const std::u16string& text, std::uint32_t value1,
                                     std::uint32_t value2, std::uint32_t kind);
};

// The process-wide user-interface object that the engine's error boxes and the bridge use: the
// program's own once it installs one, else a base object that only logs; never null.
UIInterface* GetUIInterface();
// Installs the program's object; null puts the logging base object back. The caller keeps the
// object alive while it is installed.
void SetUIInterface(UIInterface* ui);
