// The program's media-change callbacks: the one callback pointer handed to the image store
// whenever an image is opened for a job or for the image information, and the imaging jobs' own
// callback, DL_MEDIA_CHANGE_CALLBACK, which is its first target.
//
// DL_MEDIA_CHANGE_CALLBACK asks for media and decisions with message boxes through the engine's
// bridge, reports media work to the job status when one is installed, and answers password prompts
// with the password preset for the running job, else with what its password hook asks the
// operator. The preset belongs to one job: the job sets it and clears it when it ends
// (IMAGE_PASSWORD_JOB), so that it is never offered to the image of another job.
#pragma once

#include <cstdint>
#include <string>

#include "imagestore/media_callback.h"

// The callback every open of an image for a job or for the image information passes to the
// image store; at start the process-wide DL_MEDIA_CHANGE_CALLBACK.
extern MEDIA_CHANGE_CALLBACK* g_mediaChangeCallback;

// The small progress window of the media-close steps: opened (0, 1), given percentages (4),
// closed (3) and then destroyed.
class MiniProgress {
 public:
  virtual void Create() = 0;
  virtual void Show() = 0;
  virtual void Reserved2() {}
  virtual void Close() = 0;
  virtual void SetPercent(std::uint32_t percent) = 0;
  virtual ~MiniProgress() = default;
};

// Makes the small progress window, or answers null; the media-close steps call it with 0, 0, 400
// and 53.
using MINI_PROGRESS_FACTORY = MiniProgress* (*)(std::uint32_t, std::uint32_t, std::uint32_t width,
                                                std::uint32_t textId);

// Asks the operator for a password: fills buffer (64 characters and the end) and answers true, or
// answers false when the operator cancels. prompt is the question (code page 932); tries counts
// the passwords refused so far.
using IMAGE_PASSWORD_HOOK = bool (*)(char16_t* buffer, const char* prompt, std::uint32_t tries);

// Hooks of the verification steps; the progress hook answers nonzero to go on.
struct MEDIA_VERIFY_HOOKS {
  void (*begin)();
  std::uint32_t (*progress)(std::uint32_t total, std::uint32_t done);
  void (*end)();
};

// How often one password prompt asks the operator before it gives up.
inline constexpr std::uint32_t kMaxPasswordTries = 5;
// The longest password the prompts take, in characters.
inline constexpr std::size_t kMaxPasswordChars = 64;

class DL_MEDIA_CHANGE_CALLBACK : public MEDIA_CHANGE_CALLBACK {
 public:
  DL_MEDIA_CHANGE_CALLBACK() = default;
  ~DL_MEDIA_CHANGE_CALLBACK() override;
  DL_MEDIA_CHANGE_CALLBACK(const DL_MEDIA_CHANGE_CALLBACK&) = delete;
  DL_MEDIA_CHANGE_CALLBACK& operator=(const DL_MEDIA_CHANGE_CALLBACK&) = delete;

  std::uint32_t PromptNewMedia(const char* path) override;
  std::uint32_t PromptFirstMediaForUpdate(const char* path) override;
  std::uint32_t PromptFirstMedia(const char* path) override;
  std::uint32_t PromptLastMedia(const char* path) override;
  std::uint32_t PromptNextMedia(const char* path) override;
  std::uint32_t PromptMediaWithFile(const char* path) override;
  std::uint32_t PromptNewMediaNumber(const char* path, std::uint32_t number) override;
  std::uint32_t PromptMediaNumber(const char* path, std::uint32_t number) override;
  std::uint32_t NotifyImageInfo(const char* path, std::uint32_t span, std::uint32_t spanCount) override;
  std::uint32_t ReportMediaFull(const char* path) override;
  std::uint32_t ReportMediaNotReady(const char* path) override;
  std::uint32_t ReportWrongMedia(const char* path) override;
  std::uint32_t ReportInvalidMediaData(const char* path) override;
  std::uint32_t ReportImageSetOnMedia(const char* path) override;
  std::uint32_t ConfirmDeleteMediaFiles(const char* path) override;
  std::uint32_t ConfirmOverwriteFile(const char* path) override;
  std::uint32_t OnDeleteBegin() override;
  std::uint32_t OnDeleteEnd() override;
  std::uint32_t OnMediaOpenBegin() override;
  std::uint32_t OnMediaOpenEnd() override;
  std::uint32_t OnMediaCloseBegin() override;
  std::uint32_t OnMediaCloseProgress(std::uint32_t total, std::uint32_t done) override;
  std::uint32_t OnMediaCloseEnd() override;
  std::uint32_t OnVerifyBegin() override;
  std::uint32_t OnVerifyProgress(std::uint32_t total, std::uint32_t done) override;
  std::uint32_t OnVerifyEnd() override;
  std::uint32_t PromptPassword(ImagePasswordSink* sink) override;
  std::uint32_t OnMediaEraseBegin() override;
  std::uint32_t OnMediaEraseProgress(std::uint32_t total, std::uint32_t done) override;
  std::uint32_t OnMediaEraseEnd() override;
  std::uint32_t OnMediaEjectBegin() override;
  std::uint32_t OnMediaEjectEnd() override;

  // The password of the running job (empty for none); the old one is wiped.
  void SetPresetPassword(std::u16string_view text);
  void ClearPresetPassword();
  bool HasPresetPassword() const { return !password_.empty(); }

 private:
  std::uint32_t MediaPrompt(std::uint32_t textId, const char* path, const std::uint32_t* number);
  void Notice(std::uint32_t textId);
  std::uint32_t Question(std::uint32_t textId, const char* path);
  // Offers the text to the sink; true when it matched.
  static bool Offer(ImagePasswordSink* sink, std::u16string_view text);

  MiniProgress* progress_ = nullptr;
  std::u16string password_;
};

// The process-wide instance (made with the process, freed with it).
DL_MEDIA_CHANGE_CALLBACK& TheDlMediaChangeCallback();

// The preset password of the process-wide instance, for the running job.
void SetImagePassword(std::u16string_view text);
void ClearImagePassword();

// The preset password for the lifetime of one job: set when made, wiped when the job ends.
class IMAGE_PASSWORD_JOB {
 public:
  explicit IMAGE_PASSWORD_JOB(std::u16string_view text) { SetImagePassword(text); }
  ~IMAGE_PASSWORD_JOB() { ClearImagePassword(); }
  IMAGE_PASSWORD_JOB(const IMAGE_PASSWORD_JOB&) = delete;
  IMAGE_PASSWORD_JOB& operator=(const IMAGE_PASSWORD_JOB&) = delete;
};

// Hooks a front end supplies; null puts the default back. Until set, the password hook cancels
// (nobody is there to answer), the verification goes on, and no small progress window is made.
void SetImagePasswordHook(IMAGE_PASSWORD_HOOK hook);
void SetMediaVerifyHooks(const MEDIA_VERIFY_HOOKS* hooks);
void SetMiniProgressFactory(MINI_PROGRESS_FACTORY factory);
