/*
 * Provides the fallback behaviour of the window-side interface: messages and questions end up as
 * lines in the log files, and questions are answered with 0. An atomic pointer holds the program's
 * own object, and GetUIInterface falls back to a lazily created base object while that pointer is
 * null.
 */
#include "foundation/ui_interface.h"

#include <atomic>

#include "foundation/logging_file.h"

namespace {

// Written with release and read with acquire, so a thread that obtains the object also sees its
// construction.
std::atomic<UIInterface*> g_ui{nullptr};

UIInterface* BaseInterface() {
  static UIInterface* const ui = new UIInterface;  // never destroyed: errors may be shown late
  return ui;
}

}  // namespace

UIInterface* GetUIInterface() {
  UIInterface* ui = g_ui.load(std::memory_order_acquire);
  return ui ? ui : BaseInterface();
}

void SetUIInterface(UIInterface* ui) { g_ui.store(ui, std::memory_order_release); }

void UIInterface::ShowMessage(const std::u16string& caption, const std::u16string& text, std::uint32_t kind) {
  WriteLogFile(std::u16string_view(caption));
  WriteLogFile(std::u16string_view(text));
  if (kind == kErrorKind) {
    WriteErrorFile(std::u16string_view(caption));
    WriteErrorFile(std::u16string_view(text));
  }
}

std::uint32_t UIInterface::AskQuestion(const std::u16string& caption, const std::u16string& text, std::uint32_t kind,
                                       std::uint32_t, std::uint32_t) {
  // The qualified call keeps to the logging body even when a derived class overrides ShowMessage,
  // so an unanswered question never opens a message box.
  UIInterface::ShowMessage(caption, text, kind);
  return 0;
}

std::uint32_t UIInterface::AskQuestion2(const std::u16string& caption, const std::u16string& text, std::uint32_t,
                                        std::uint32_t, std::uint32_t kind) {
  UIInterface::ShowMessage(caption, text, kind);
  return 0;
}
