/*
 * Turns the image store's media events into message boxes, job status updates and hook calls, and
 * turns the operator's answers into the numbers the store gets back. The prompts, notices and
 * questions build their text and go through Box, which pauses the running operation's clocks.
 * Open, close and eject steps reach the job status and do nothing without one, while verify and
 * erase steps go to replaceable hooks. A password is kept between prompts in one member, which is
 * overwritten before it is emptied or replaced.
 */
#include "engine/operations/media_change_callback.h"

#include <string.h>  // explicit_bzero

#include <array>
#include <string>

#include "foundation/file_access.h"
#include "foundation/format.h"
#include "foundation/progress.h"
#include "foundation/ui_bridge.h"
#include "foundation/ui_text.h"
#include "engine/operations/partition_text.h"
#include "engine/operations/run_time_control.h"

namespace {

constexpr std::uint32_t kTextMorePasswords = 2;
constexpr std::uint32_t kTextDeleting = 8;
constexpr std::uint32_t kTextDelete = 9;
// Serves twice in PromptPassword: as the notice after a refused preset and as the prompt handed to
// the password hook.
constexpr std::uint32_t kTextSeveralPasswords = 29;
constexpr std::uint32_t kTextMediaWithFile = 51;
constexpr std::uint32_t kTextFirstMedia = 52;
constexpr std::uint32_t kTextLastMedia = 53;
constexpr std::uint32_t kTextNewMedia = 54;
constexpr std::uint32_t kTextNewMediaNumber = 55;
constexpr std::uint32_t kTextNextMedia = 56;
constexpr std::uint32_t kTextMediaNumber = 58;
constexpr std::uint32_t kTextMediaFull = 59;
constexpr std::uint32_t kTextMediaNotReady = 60;
constexpr std::uint32_t kTextImageSetOnMedia = 61;
constexpr std::uint32_t kTextDeleteMediaFiles = 63;
constexpr std::uint32_t kTextOverwrite = 64;
constexpr std::uint32_t kTextFirstMediaForUpdate = 65;
constexpr std::uint32_t kTextInvalidData = 66;
constexpr std::uint32_t kTextWrongMedia = 67;

constexpr std::uint32_t kPromptWithCancel = MB_ICON_QUESTION | MB_DEFAULT_OK | MB_BUTTON_OK | MB_BUTTON_CANCEL;
constexpr std::uint32_t kPromptOkOnly = MB_ICON_QUESTION | MB_DEFAULT_OK | MB_BUTTON_OK;
constexpr std::uint32_t kNotice = MB_ICON_INFORMATION | MB_DEFAULT_OK | MB_BUTTON_OK;
// No is the default button, so the delete and overwrite questions are not confirmed by accepting
// the default.
constexpr std::uint32_t kYesNo = MB_ICON_QUESTION | MB_DEFAULT_NO | MB_BUTTON_YES | MB_BUTTON_NO;

constexpr std::uint32_t kMiniProgressWidth = 400;
constexpr std::uint32_t kMiniProgressText = 53;

// These stand in while no hook is set, so callers use the hook pointers without a null test. False
// here counts as a cancel and ends PromptPassword at its first try.
bool NoPasswordHook(char16_t*, const char*, std::uint32_t) { return false; }
void NoVerifyStep() {}
std::uint32_t VerifyGoesOn(std::uint32_t, std::uint32_t) { return 1; }
MiniProgress* NoMiniProgress(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { return nullptr; }

constexpr MEDIA_VERIFY_HOOKS kDefaultVerifyHooks = {NoVerifyStep, VerifyGoesOn, NoVerifyStep};

IMAGE_PASSWORD_HOOK passwordHook = NoPasswordHook;
const MEDIA_VERIFY_HOOKS* verifyHooks = &kDefaultVerifyHooks;
MINI_PROGRESS_FACTORY miniProgressFactory = NoMiniProgress;

// Zeroes the characters before clear(), which only resets the length and leaves the old text in
// the storage. Only size() characters are zeroed, so a string holding a password must not be
// shortened before it comes here. explicit_bzero is used since a plain memset on data that is not
// read again may be dropped.
void Wipe(std::u16string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

std::string UiText(std::uint32_t id) {
  // Starts zeroed, so the result is an empty string if the load writes nothing.
  std::array<char, 1000> buffer{};
  LoadUiText(id, buffer.data(), buffer.size());
  return buffer.data();
}

std::string Caption() { return GetFeatureText("DLFeatures", "ProductName", "Vantelmore", 256); }

// The network name of the path's drive, else its root.
std::string DriveText(const char* path) {
  // One byte longer than the limit passed on: a name that fills all 100 bytes still ends at the
  // zero in the last one.
  std::array<char, 101> name{};
  if (FileSysGetNetworkName(path, name.data(), 100) && name[0] != '\0') return name.data();
  std::array<char, FILESYS_PATH_BUFFER> root{};
  FileSysGetRootPath(path, root.data(), root.size());
  return root.data();
}

std::string RootText(const char* path) {
  std::array<char, FILESYS_PATH_BUFFER> root{};
  FileSysGetRootPath(path, root.data(), root.size());
  return root.data();
}

// A box through the engine's bridge, with the operation's clocks paused while it is up.
std::uint32_t Box(const std::string& text, std::uint32_t flags, const std::string& caption) {
  // Read once, so that the clocks paused before the box are the same ones resumed after it, even
  // if the global pointer changes while the operator is deciding.
  PROGRESS_INFO* progress = theProgressInfo;
  if (progress) {
    progress->PauseOperationClock();
    progress->PauseRateClock();
  }
  const std::uint32_t answer = GetUIBridge()->MessageBox(text.c_str(), flags, caption.c_str());
  if (progress) {
    progress->ResumeOperationClock();
    progress->ResumeRateClock();
  }
  return answer;
}

void NotifyStatus(JobStatus* status) { status->Notify(PROGRESS_KIND_STATUS_TEXT); }

}  // namespace

DL_MEDIA_CHANGE_CALLBACK& TheDlMediaChangeCallback() {
  // Built at the first call, so the initializer of g_mediaChangeCallback below can already take
  // its address.
  static DL_MEDIA_CHANGE_CALLBACK instance;
  return instance;
}

MEDIA_CHANGE_CALLBACK* g_mediaChangeCallback = &TheDlMediaChangeCallback();

// Frees a close window that OnMediaCloseEnd did not get to destroy, and wipes the password before
// the string gives its storage back.
DL_MEDIA_CHANGE_CALLBACK::~DL_MEDIA_CHANGE_CALLBACK() {
  Wipe(password_);
  delete progress_;
}

// Returns 1 for OK and 0 for any other answer. The text is a format string whose arguments are
// path and drive, or path, number and drive when number is given, so a text used with a number
// must expect it in the middle.
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::MediaPrompt(std::uint32_t textId, const char* path,
                                                    const std::uint32_t* number) {
  const std::string format = UiText(textId);
  const std::string drive = DriveText(path);
  const std::string text = number ? zk::Format(format, path, *number, drive) : zk::Format(format, path, drive);
  // The Cancel button is shown unless the feature setting is 0.
  const bool cancelAllowed = GetFeatureInt("DLFeatures", "ShowMediaChangeCancel", 1) != 0;
  return Box(text, cancelAllowed ? kPromptWithCancel : kPromptOkOnly, Caption()) == MB_ANSWER_OK ? 1 : 0;
}

void DL_MEDIA_CHANGE_CALLBACK::Notice(std::uint32_t textId) {
  std::string text = UiText(textId);
  // A text of 400 bytes is cut to 399, while one of 399 passes whole.
  if (text.size() >= 400) text.resize(399);
  Box(text, kNotice, Caption());
}

// Returns 1 only for Yes. Unlike MediaPrompt it names the drive by its root, even where a network
// name exists.
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::Question(std::uint32_t textId, const char* path) {
  const std::string text = zk::Format(UiText(textId), path, RootText(path));
  return Box(text, kYesNo, Caption()) == MB_ANSWER_YES ? 1 : 0;
}

std::uint32_t DL_MEDIA_CHANGE_CALLBACK::PromptNewMedia(const char* path) {
  return MediaPrompt(kTextNewMedia, path, nullptr);
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::PromptFirstMediaForUpdate(const char* path) {
  return MediaPrompt(kTextFirstMediaForUpdate, path, nullptr);
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::PromptFirstMedia(const char* path) {
  return MediaPrompt(kTextFirstMedia, path, nullptr);
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::PromptLastMedia(const char* path) {
  return MediaPrompt(kTextLastMedia, path, nullptr);
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::PromptNextMedia(const char* path) {
  return MediaPrompt(kTextNextMedia, path, nullptr);
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::PromptMediaWithFile(const char* path) {
  return MediaPrompt(kTextMediaWithFile, path, nullptr);
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::PromptNewMediaNumber(const char* path, std::uint32_t number) {
  return MediaPrompt(kTextNewMediaNumber, path, &number);
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::PromptMediaNumber(const char* path, std::uint32_t number) {
  return MediaPrompt(kTextMediaNumber, path, &number);
}

std::uint32_t DL_MEDIA_CHANGE_CALLBACK::NotifyImageInfo(const char*, std::uint32_t span, std::uint32_t spanCount) {
  if (JobStatus* status = TheJobStatus()) {
    // The count and the current span are both set before the notification, so whoever is notified
    // finds a matching pair.
    status->imageKindCount = spanCount;
    status->SetImageKind(span);
    NotifyStatus(status);
  }
  return 0;
}

std::uint32_t DL_MEDIA_CHANGE_CALLBACK::ReportMediaFull(const char*) {
  Notice(kTextMediaFull);
  return 0;
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::ReportMediaNotReady(const char*) {
  Notice(kTextMediaNotReady);
  return 0;
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::ReportWrongMedia(const char*) {
  Notice(kTextWrongMedia);
  return 0;
}
// The one report that asks: its answer goes back to the store, where the other reports show a
// notice and return 0.
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::ReportInvalidMediaData(const char* path) {
  return Question(kTextInvalidData, path);
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::ReportImageSetOnMedia(const char*) {
  Notice(kTextImageSetOnMedia);
  return 0;
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::ConfirmDeleteMediaFiles(const char* path) {
  return Question(kTextDeleteMediaFiles, path);
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::ConfirmOverwriteFile(const char* path) {
  return Question(kTextOverwrite, path);
}

std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnDeleteBegin() {
  // A status box has no answer to use; it is taken down by OnDeleteEnd, so the two calls belong
  // together.
  Box(UiText(kTextDeleting), MB_STATUS_ONLY, UiText(kTextDelete));
  return 0;
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnDeleteEnd() {
  GetUIBridge()->CloseStatusBox();
  return 0;
}

std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnMediaOpenBegin() {
  if (JobStatus* status = TheJobStatus()) {
    status->SetMediaOpening(true);
    NotifyStatus(status);
  }
  return 0;
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnMediaOpenEnd() {
  if (JobStatus* status = TheJobStatus()) {
    status->SetMediaOpening(false);
    NotifyStatus(status);
  }
  return 0;
}
// The small window is made only when a job status is installed and the factory supplies one. A
// window still held from an earlier begin is used again instead of making a second, which would
// lose the first.
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnMediaCloseBegin() {
  if (JobStatus* status = TheJobStatus()) {
    status->SetMediaClosing(true);
    NotifyStatus(status);
    if (!progress_) progress_ = miniProgressFactory(0, 0, kMiniProgressWidth, kMiniProgressText);
    if (progress_) {
      progress_->Create();
      progress_->Show();
    }
  }
  return 0;
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnMediaCloseProgress(std::uint32_t total, std::uint32_t done) {
  if (JobStatus* status = TheJobStatus()) {
    NotifyStatus(status);
    // A total of 0 is skipped to avoid dividing by it. The product is taken in 64 bits: 50,000,000
    // done times 100 is 5,000,000,000, too large for 32 bits. With 50 done of 200 the window gets
    // 25.
    if (progress_ && total != 0)
      progress_->SetPercent(static_cast<std::uint32_t>(std::uint64_t{done} * 100 / total));
  }
  return 0;
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnMediaCloseEnd() {
  if (JobStatus* status = TheJobStatus()) {
    status->SetMediaClosing(false);
    NotifyStatus(status);
    if (progress_) {
      progress_->Close();
      // The callback owns what the factory returned, so a factory must hand out an object made
      // with new. The pointer is nulled so that the next close makes a fresh window and the
      // destructor does not free this one again.
      delete progress_;
      progress_ = nullptr;
    }
  }
  return 0;
}

std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnVerifyBegin() {
  verifyHooks->begin();
  return 0;
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnVerifyProgress(std::uint32_t total, std::uint32_t done) {
  // The hook's answer goes back unchanged, and nonzero means go on.
  return verifyHooks->progress(total, done);
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnVerifyEnd() {
  verifyHooks->end();
  return 0;
}

// The sink takes a pointer to zero-ended text, which a view does not promise, so a copy is made
// and wiped right after the call. Only the low byte of the answer counts: 0x100 is a refusal, 0x01
// a match.
bool DL_MEDIA_CHANGE_CALLBACK::Offer(ImagePasswordSink* sink, std::u16string_view text) {
  std::u16string ended(text);
  const bool matched = (sink->SetPassword(ended.c_str()) & 0xFF) != 0;
  Wipe(ended);
  return matched;
}

// Returns 1 once the sink accepts a password, else 0. The preset is offered first without asking;
// if it is refused, the operator is told and then asked up to kMaxPasswordTries times. An accepted
// password stays in password_, so the next prompt of the same job is answered silently, while
// giving up leaves it empty.
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::PromptPassword(ImagePasswordSink* sink) {
  if (!sink) return 0;
  if (!password_.empty()) {
    if (Offer(sink, password_)) return 1;
    Box(UiText(kTextSeveralPasswords), kNotice, UiText(kTextMorePasswords));
  }
  // The operator is asked a bounded number of times; a cancel or the last refusal gives up.
  const std::string prompt = UiText(kTextSeveralPasswords);
  for (std::uint32_t tries = 0; tries < kMaxPasswordTries; ++tries) {
    std::array<char16_t, kMaxPasswordChars + 1> typed{};
    const bool given = passwordHook(typed.data(), prompt.c_str(), tries);
    // Ends the text even if the hook filled all 65 places, since it is read below as a zero-ended
    // string.
    typed[kMaxPasswordChars] = u'\0';
    if (!given) {
      explicit_bzero(typed.data(), sizeof(typed));
      Wipe(password_);
      return 0;
    }
    // Stored before it is offered, which replaces the refused one and cuts the text to the allowed
    // length.
    SetPresetPassword(typed.data());
    explicit_bzero(typed.data(), sizeof(typed));
    if (Offer(sink, password_)) return 1;
  }
  Wipe(password_);
  return 0;
}

// Erasing shares the verify hooks, so a front end gets the same three calls for both kinds of
// work.
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnMediaEraseBegin() { return OnVerifyBegin(); }
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnMediaEraseProgress(std::uint32_t total, std::uint32_t done) {
  return OnVerifyProgress(total, done);
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnMediaEraseEnd() { return OnVerifyEnd(); }

std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnMediaEjectBegin() {
  if (JobStatus* status = TheJobStatus()) NotifyStatus(status);
  return 0;
}
std::uint32_t DL_MEDIA_CHANGE_CALLBACK::OnMediaEjectEnd() {
  if (JobStatus* status = TheJobStatus()) NotifyStatus(status);
  return 0;
}

// The old password is wiped first, so text must not be a view into password_ itself. A text of 70
// characters is kept as its first 64, and an empty one leaves no preset.
void DL_MEDIA_CHANGE_CALLBACK::SetPresetPassword(std::u16string_view text) {
  Wipe(password_);
  password_.reserve(kMaxPasswordChars + 1);  // never moved to a new buffer that would leave a copy
  password_.assign(text.substr(0, kMaxPasswordChars));
}

void DL_MEDIA_CHANGE_CALLBACK::ClearPresetPassword() { Wipe(password_); }

void SetImagePassword(std::u16string_view text) { TheDlMediaChangeCallback().SetPresetPassword(text); }
void ClearImagePassword() { TheDlMediaChangeCallback().ClearPresetPassword(); }

void SetImagePasswordHook(IMAGE_PASSWORD_HOOK hook) { passwordHook = hook ? hook : NoPasswordHook; }
// Only the pointer is kept, so the structure must outlive its use here. Its three members are
// called without a null test and must all be set.
void SetMediaVerifyHooks(const MEDIA_VERIFY_HOOKS* hooks) { verifyHooks = hooks ? hooks : &kDefaultVerifyHooks; }
void SetMiniProgressFactory(MINI_PROGRESS_FACTORY factory) {
  miniProgressFactory = factory ? factory : NoMiniProgress;
}
