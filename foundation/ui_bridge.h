// The engine's one road to the user: UIBRIDGE.
//
// Every message, question, error display and fix confirmation of the engine goes through the
// process-wide bridge (GetUIBridge). The program installs its own bridge with SetUIBridge; until it
// does, and after it takes its bridge away, a default bridge with the base bodies answers, so the
// engine never calls through a null pointer. The base bodies do almost nothing: the three
// ShowMessage forms funnel into ShowMessageParams, AskFix shows the error and declines the fix, and
// HandleError runs the whole error-fix flow over the other operations, so that a bridge supplies
// only its display and question operations.
#pragma once

#include <concepts>
#include <cstdint>

#include "foundation/format.h"
#include "foundation/result_codes.h"

// The opaque value by which the user interface refers to a logged error (see error_mgr.h).
using ZKERROR_HANDLE = std::uint32_t;
inline constexpr ZKERROR_HANDLE ZKERROR_NO_HANDLE = 0;

// A parameter of a message or error text: nothing, a 32-bit number ("%lu", "%d", "%x"), or a narrow
// text in code page 932 ("%s") that the caller keeps alive for the call. Texts travel as pointers
// of full width and carry their kind, so a text conversion can be checked against what was passed.
class MSG_PARAM {
 public:
  enum class Kind : std::uint8_t { None, Number, Text };

  constexpr MSG_PARAM() = default;
  template <std::integral T>
    requires(sizeof(T) <= sizeof(std::uint32_t))
  constexpr MSG_PARAM(T value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Number), number_(static_cast<std::uint32_t>(value)) {}
  constexpr MSG_PARAM(const char* text) : kind_(Kind::Text), text_(text) {}  // NOLINT

  Kind kind() const { return kind_; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsText() const { return kind_ == Kind::Text; }
  // The number, or 0 for a text or nothing.
  std::uint32_t Number() const { return kind_ == Kind::Number ? number_ : 0; }
  // The text, or null for a number or nothing.
  const char* Text() const { return kind_ == Kind::Text ? text_ : nullptr; }
  // The parameter for the formatter: a number signed or unsigned as asked, a text as it is.
  zk::FormatArg ToFormatArg(bool asSigned) const;

 private:
  Kind kind_ = Kind::None;
  union {
    std::uint32_t number_ = 0;
    const char* text_;
  };
};

// Flags and answers of UIBRIDGE::MessageBox.
inline constexpr std::uint32_t MB_ICON_INFORMATION = 0x10000000;
inline constexpr std::uint32_t MB_ICON_WARNING = 0x20000000;
inline constexpr std::uint32_t MB_ICON_QUESTION = 0x40000000;
inline constexpr std::uint32_t MB_ICON_ERROR = 0x80000000;
inline constexpr std::uint32_t MB_BUTTON_OK = 0x01;
inline constexpr std::uint32_t MB_BUTTON_CANCEL = 0x02;
inline constexpr std::uint32_t MB_BUTTON_YES = 0x04;
inline constexpr std::uint32_t MB_BUTTON_NO = 0x08;
inline constexpr std::uint32_t MB_DEFAULT_OK = 0x1000;
inline constexpr std::uint32_t MB_DEFAULT_CANCEL = 0x2000;
inline constexpr std::uint32_t MB_DEFAULT_YES = 0x4000;
inline constexpr std::uint32_t MB_DEFAULT_NO = 0x8000;
inline constexpr std::uint32_t MB_STATUS_ONLY = 0x04000000;
inline constexpr std::uint32_t MB_ANSWER_OTHER = 0;
inline constexpr std::uint32_t MB_ANSWER_OK = 1;
inline constexpr std::uint32_t MB_ANSWER_CANCEL = 2;
inline constexpr std::uint32_t MB_ANSWER_YES = 3;
inline constexpr std::uint32_t MB_ANSWER_NO = 5;

// The type flags of an error message (the fix-failure message is shown with them).
inline constexpr std::uint32_t MSG_TYPE_ERROR = 96;
// The message text id of the product name in the engine's message table.
inline constexpr std::uint32_t MSG_PRODUCT_NAME = 598;

class UIBRIDGE {
 public:
  UIBRIDGE(const UIBRIDGE&) = delete;
  UIBRIDGE& operator=(const UIBRIDGE&) = delete;
  virtual ~UIBRIDGE() = default;

  // ShowMessageParams with no, one or two parameters.
  virtual ZKRESULT ShowMessage(std::uint32_t id, std::uint32_t type);
  virtual ZKRESULT ShowMessage1(std::uint32_t id, std::uint32_t type, MSG_PARAM p1);
  virtual ZKRESULT ShowMessage2(std::uint32_t id, std::uint32_t type, MSG_PARAM p1, MSG_PARAM p2);
  // The error-fix flow for a logged error: shows an error that cannot be fixed; asks whether to fix
  // one that can, applies the fix the user agrees to and reports the outcome. 0, or
  // ERR_INVALID_PARAMETER for a handle that names no error.
  virtual ZKRESULT HandleError(ZKERROR_HANDLE handle);
  // A message box of narrow texts (code page 932) with the MB_ flags; answers an MB_ANSWER_ value.
  // The base body shows nothing and answers MB_ANSWER_OTHER.
  virtual std::uint32_t MessageBox(const char* text, std::uint32_t flags, const char* caption = nullptr,
                                   std::uint32_t extra = 0);
  virtual void CloseStatusBox() {}
  // Shows the text of a code or message id with count (0 to 2) parameters. The base body shows
  // nothing.
  virtual ZKRESULT ShowMessageParams(std::uint32_t code, std::uint32_t type, std::uint32_t count, MSG_PARAM p1,
                                     MSG_PARAM p2);
  // Asks whether to fix an error; answers 0 for no fix, else the user's choice, with *outValue set
  // when the choice is from the value list. The base body shows the error and answers 0.
  virtual std::uint32_t AskFix(std::uint32_t code, std::uint32_t severity, std::uint32_t count, MSG_PARAM p1,
                               MSG_PARAM p2, const std::uint32_t* values, std::uint32_t valueCount,
                               std::uint32_t* outValue);
  // Tells the user whether the error of a code was fixed (1) or not (0). The base body does nothing.
  virtual void ReportFix(std::uint32_t code, std::uint32_t fixed);
  // Names of the product, its version, the companion program and the default batch-script file:
  // narrow texts that stay valid for the life of the bridge.
  virtual const char* GetProductName();
  virtual const char* GetProductShortName();
  virtual const char* GetVersionNumber();
  virtual const char* GetHelperProgramName();
  virtual const char* GetBatchFileName();
  virtual std::uint32_t Reserved15() { return 0; }

 protected:
  UIBRIDGE() = default;
};

// The bridge the engine calls: the installed one, else the default bridge; never null.
UIBRIDGE* GetUIBridge();
// Installs the program's bridge; null puts the default bridge back. The caller keeps the bridge
// alive while it is installed.
void SetUIBridge(UIBRIDGE* bridge);
