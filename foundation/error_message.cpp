#include "foundation/error_message.h"

#include <cstring>
#include <string>
#include <string_view>

#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/error_texts.h"
#include "foundation/switch_table.h"
#include "foundation/ui_interface.h"
#include "foundation/ui_text.h"

namespace {

constexpr std::uint32_t kUiErrorCaption = 102;  // "エラー"
constexpr std::uint32_t kUiErrorHeading = 103;  // "エラー #%d \n%s"
constexpr std::size_t kHeadingBuffer = 50;
constexpr std::size_t kMessageLimit = 999;

// The code's text as its readers take it: through a buffer of ERROR_TEXT_BUFFER bytes.
void LoadErrorText(ZKRESULT code, char (&buffer)[ERROR_TEXT_BUFFER]) {
  std::memset(buffer, 0, sizeof buffer);
  CopyStringBounded(buffer, zk::ErrorTextCp932(code), sizeof buffer);
}

// The text filled with the parameters that argKind names. Only as many parameters as the text
// declares take part (as with printf, extra ones are ignored); each is passed with its own kind, so
// the formatter prints "<?>" for a conversion that does not fit it or has none.
std::string FillErrorText(ZKRESULT code, const char* text, std::uint32_t argKind, MSG_PARAM arg, MSG_PARAM arg2) {
  std::uint32_t given;
  switch (argKind) {
    case 1: given = 1; break;
    case 2: given = 2; break;
    case 3: given = 1; break;
    default: return text;
  }
  const MSG_PARAM params[2] = {arg, arg2};
  const zk::ErrorTextArgs declared = zk::ErrorTextArgKinds(code);
  zk::FormatArg args[2] = {zk::FormatArg(nullptr), zk::FormatArg(nullptr)};
  std::size_t n = 0;
  bool fits = !(argKind == 3 && !arg.IsText());
  for (std::uint32_t i = 0; i < declared.count; ++i) {
    if (i >= given || params[i].kind() == MSG_PARAM::Kind::None) {
      fits = false;
      break;
    }
    const bool wantsText = declared.kinds[i] == zk::ErrorArgKind::Text;
    if (wantsText != params[i].IsText()) fits = false;
    args[n++] = params[i].ToFormatArg(declared.kinds[i] == zk::ErrorArgKind::I32);
  }
  bool wellFormed = true;
  std::string out = zk::FormatV(text, std::span<const zk::FormatArg>(args, n), &wellFormed);
  if (!fits || !wellFormed) DbgPrint("FormatErrorMessage: the parameters of error %lu do not fit its text\n", code);
  return out;
}

// At most limit bytes of a code-page-932 text, never ending inside a double-byte character.
std::string_view CutCp932(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = 0;
  while (end < limit) {
    const std::size_t step = IsDbcsLeadByte(static_cast<std::uint8_t>(text[end]), 932) ? 2 : 1;
    if (end + step > limit) break;
    end += step;
  }
  return text.substr(0, end);
}

}  // namespace

std::string FilledErrorText(ZKRESULT code, std::uint32_t argKind, MSG_PARAM arg, MSG_PARAM arg2) {
  char text[ERROR_TEXT_BUFFER];
  LoadErrorText(code, text);
  return FillErrorText(code, text, argKind, arg, arg2);
}

ZKString GetErrorText(ZKRESULT code) {
  char buffer[ERROR_TEXT_BUFFER];
  LoadErrorText(code, buffer);
  return ZKString(buffer);
}

char* FormatErrorMessage(ZKRESULT code, std::uint32_t, std::uint32_t argKind, MSG_PARAM arg, MSG_PARAM arg2) {
  char text[ERROR_TEXT_BUFFER];
  LoadErrorText(code, text);
  const std::string message = FillErrorText(code, text, argKind, arg, arg2);

  char heading[kHeadingBuffer];
  LoadUiText(kUiErrorHeading, heading, sizeof heading);
  const zk::FormatArg parts[] = {zk::FormatArg(static_cast<std::int32_t>(code)),
                                 zk::FormatArg(CutCp932(message, kMessageLimit))};
  const std::string result = zk::FormatV(heading, parts);

  void* block = nullptr;
  if (zkGetMemory(result.size() + 1, &block) != ZK_OK) return nullptr;
  std::memcpy(block, result.c_str(), result.size() + 1);
  return static_cast<char*>(block);
}

ZKRESULT ShowEngineError(ZKRESULT code, std::uint32_t typeFlags, std::uint32_t argKind, MSG_PARAM arg,
                         MSG_PARAM arg2) {
  if (SwitchIsSet(SW_NMD) || code == ERR_USER_CANCELLED) return ZK_OK;
  char* message = FormatErrorMessage(code, typeFlags, argKind, arg, arg2);
  if (!message) return ERR_OUT_OF_MEMORY;
  const ZKString text(message);
  zkFreeMemory(message);
  const char16_t* wide = text.c_wstr();
  GetUIInterface()->AskQuestion(GetUiText(kUiErrorCaption), wide ? std::u16string(wide) : std::u16string(),
                                UIInterface::kErrorKind, 1, 1);
  return ZK_OK;
}
