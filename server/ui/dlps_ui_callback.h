// DLPS_UI_CALLBACK: the server window's answers to the image store. An image split over removable
// media cannot be sent to clients, so every request for another medium is refused with the
// progress window's refusal box and cancels the store's work. Image passwords are asked with the
// password form; a password typed lives only for the one prompt that asked for it.
#pragma once

#include <cstdint>
#include <string_view>

#include "imagestore/media_callback.h"

// How often one password prompt asks the operator before it gives up.
inline constexpr std::uint32_t kMaxPasswordForms = 5;

class DLPS_UI_CALLBACK : public MEDIA_CHANGE_CALLBACK {
 public:
  std::uint32_t PromptNewMedia(const char* path) override;
  std::uint32_t PromptFirstMediaForUpdate(const char* path) override;
  std::uint32_t PromptFirstMedia(const char* path) override;
  std::uint32_t PromptLastMedia(const char* path) override;
  std::uint32_t PromptNextMedia(const char* path) override;
  std::uint32_t PromptMediaWithFile(const char* path) override;
  std::uint32_t PromptNewMediaNumber(const char* path, std::uint32_t number) override;
  std::uint32_t PromptMediaNumber(const char* path, std::uint32_t number) override;
  std::uint32_t NotifyImageInfo(const char*, std::uint32_t, std::uint32_t) override { return 0; }
  std::uint32_t ReportMediaFull(const char*) override { return 0; }
  std::uint32_t ReportMediaNotReady(const char*) override { return 0; }
  std::uint32_t ReportWrongMedia(const char* path) override;
  std::uint32_t ReportInvalidMediaData(const char*) override { return 0; }
  std::uint32_t ReportImageSetOnMedia(const char*) override { return 0; }
  std::uint32_t ConfirmDeleteMediaFiles(const char*) override { return 0; }
  std::uint32_t ConfirmOverwriteFile(const char*) override { return 0; }
  std::uint32_t OnDeleteBegin() override { return 0; }
  std::uint32_t OnDeleteEnd() override { return 0; }
  std::uint32_t OnMediaOpenBegin() override { return 0; }
  std::uint32_t OnMediaOpenEnd() override { return 0; }
  std::uint32_t OnMediaCloseBegin() override { return 0; }
  std::uint32_t OnMediaCloseProgress(std::uint32_t, std::uint32_t) override { return 0; }
  std::uint32_t OnMediaCloseEnd() override { return 0; }
  std::uint32_t OnVerifyBegin() override { return 0; }
  std::uint32_t OnVerifyProgress(std::uint32_t, std::uint32_t) override { return 1; }
  std::uint32_t OnVerifyEnd() override { return 0; }
  std::uint32_t PromptPassword(ImagePasswordSink* sink) override;
  std::uint32_t OnMediaEraseBegin() override { return 0; }
  std::uint32_t OnMediaEraseProgress(std::uint32_t, std::uint32_t) override { return 0; }
  std::uint32_t OnMediaEraseEnd() override { return 0; }
  std::uint32_t OnMediaEjectBegin() override { return 0; }
  std::uint32_t OnMediaEjectEnd() override { return 0; }
};

// The refusal box of media prompts: the session progress window's ShowRemovableMediaRefusal, which
// the program installs at start. Until then a refusal is only logged; the prompt is cancelled
// either way.
using REMOVABLE_MEDIA_REFUSAL = int (*)();
void SetRemovableMediaRefusal(REMOVABLE_MEDIA_REFUSAL refusal);

// The password given on the command line (/PWD=, UTF-8): offered to the image store before the
// password form is shown, so that an unattended run can open a protected image. The old one is
// wiped; the empty text clears it.
void SetCommandLinePassword(std::string_view utf8);
