#include "server/ui/dlps_ui_callback.h"

#include <array>
#include <cstring>
#include <string>

#include "foundation/format.h"
#include "server/ui/password_form.h"
#include "server/ui/window_kit.h"
#include "server/ui/window_text.h"

namespace {

constexpr std::uint32_t kErrorBox = winkit::kFlagIconError | winkit::kFlagDefaultOk | winkit::kFlagOk;
constexpr std::uint32_t kInformationBox = winkit::kFlagIconInformation | winkit::kFlagDefaultOk | winkit::kFlagOk;
constexpr int kModalOk = 1;

int RefusalNotInstalled() {
  winkit::Log("ShowRemovableMediaRefusal(): no refusal box installed; the media prompt is cancelled");
  return 0;
}

REMOVABLE_MEDIA_REFUSAL refusal = RefusalNotInstalled;

std::uint32_t Refuse() {
  refusal();
  return 0;
}

// Asks the operator for the password (code page 932 bytes into buffer). False when cancelled or
// when nobody can answer the form.
bool AskPassword(std::span<char> buffer, std::uint32_t tries) {
  if (tries != 0)
    winkit::MessageBoxByFlags(
        "入力したパスワードはこのパーティションには無効です(パスワードでは大文字と小文字が区別されます)。", kErrorBox,
        "無効なパスワード");
  TfrmPassword form;
  frmPassword = &form;
  form.SetPartitionName(QString());
  const bool ok = winkit::ShowModal(form) == kModalOk;
  if (ok) form.TakePassword(buffer);
  frmPassword = nullptr;
  return ok;
}

// The /PWD= password as UTF-16, as the image tool stores a password; wiped when replaced.
std::u16string& CommandLinePassword() {
  static std::u16string text;
  return text;
}

}  // namespace

void SetCommandLinePassword(std::string_view utf8) {
  std::u16string& text = CommandLinePassword();
  if (!text.empty()) winkit::WipeMemory(text.data(), text.size() * sizeof(char16_t));
  text.clear();
  text = zk::Utf8ToUtf16(utf8);
}

void SetRemovableMediaRefusal(REMOVABLE_MEDIA_REFUSAL installed) {
  refusal = installed ? installed : RefusalNotInstalled;
}

std::uint32_t DLPS_UI_CALLBACK::PromptNewMedia(const char*) { return Refuse(); }
std::uint32_t DLPS_UI_CALLBACK::PromptFirstMediaForUpdate(const char*) { return Refuse(); }
std::uint32_t DLPS_UI_CALLBACK::PromptFirstMedia(const char*) { return Refuse(); }
std::uint32_t DLPS_UI_CALLBACK::PromptLastMedia(const char*) { return Refuse(); }
std::uint32_t DLPS_UI_CALLBACK::PromptNextMedia(const char*) { return Refuse(); }
std::uint32_t DLPS_UI_CALLBACK::PromptMediaWithFile(const char*) { return Refuse(); }
std::uint32_t DLPS_UI_CALLBACK::PromptNewMediaNumber(const char*, std::uint32_t) { return Refuse(); }
std::uint32_t DLPS_UI_CALLBACK::PromptMediaNumber(const char*, std::uint32_t) { return Refuse(); }

std::uint32_t DLPS_UI_CALLBACK::ReportWrongMedia(const char*) {
  winkit::MessageBoxByFlags("The media does not contain the correct file.", kInformationBox, "");
  winkit::ProcessMessages();
  return 0;
}

std::uint32_t DLPS_UI_CALLBACK::PromptPassword(ImagePasswordSink* sink) {
  if (!sink) return 0;
  // The command line's password first; the form only when it does not open the image.
  if (const std::u16string& given = CommandLinePassword(); !given.empty()) {
    std::u16string copy = given;
    const std::uint32_t result = sink->SetPassword(copy.c_str());
    winkit::WipeMemory(copy.data(), copy.size() * sizeof(char16_t));
    if (result & 0xFF) return result;
    winkit::Log("DLPS_UI_CALLBACK: the password given with /PWD= does not open the image");
    if (!winkit::OperatorPresent()) return 0;
  }
  // Every try starts from an empty buffer, and nothing typed outlives the prompt.
  std::array<char, 65> typed{};
  std::array<char16_t, 65> wide{};
  std::uint32_t answer = 0;
  for (std::uint32_t tries = 0; tries < kMaxPasswordForms && answer == 0; ++tries) {
    winkit::WipeMemory(typed.data(), sizeof(typed));
    if (!AskPassword(typed, tries)) break;
    // At most 64 bytes, each widened on its own; bytes outside ASCII become "?".
    std::size_t n = 0;
    for (; n < 64 && typed[n] != '\0'; ++n) {
      const auto byte = static_cast<unsigned char>(typed[n]);
      wide[n] = byte > 127 ? u'?' : static_cast<char16_t>(byte);
    }
    wide[n] = u'\0';
    const std::uint32_t result = sink->SetPassword(wide.data());
    if (result & 0xFF) answer = result;
    winkit::WipeMemory(wide.data(), sizeof(wide));
  }
  winkit::WipeMemory(typed.data(), sizeof(typed));
  return answer;
}
