// The interface through which the image store asks its caller for media and decisions and reports
// progress. Paths are 8-bit text; for prompts and confirmations only the low byte of the answer
// counts: non-zero goes on, 0 cancels.
#pragma once

#include <cstdint>

namespace zk::imagestore {

// Handed to PromptPassword: the callee passes each password the user types to SetPassword until
// one matches (non-zero answer).
class ImagePasswordSink {
 public:
  virtual std::uint32_t SetPassword(const char16_t* text) = 0;

 protected:
  virtual ~ImagePasswordSink() = default;
};

class MEDIA_CHANGE_CALLBACK {
 public:
  virtual std::uint32_t PromptNewMedia(const char* path) = 0;
  virtual std::uint32_t PromptFirstMediaForUpdate(const char* path) = 0;
  virtual std::uint32_t PromptFirstMedia(const char* path) = 0;
  virtual std::uint32_t PromptLastMedia(const char* path) = 0;
  virtual std::uint32_t PromptNextMedia(const char* path) = 0;
  virtual std::uint32_t PromptMediaWithFile(const char* path) = 0;
  virtual std::uint32_t PromptNewMediaNumber(const char* path, std::uint32_t number) = 0;
  virtual std::uint32_t PromptMediaNumber(const char* path, std::uint32_t number) = 0;
  virtual std::uint32_t NotifyImageInfo(const char* path, std::uint32_t span, std::uint32_t spanCount) = 0;
  virtual std::uint32_t ReportMediaFull(const char* path) = 0;
  virtual std::uint32_t ReportMediaNotReady(const char* path) = 0;
  virtual std::uint32_t ReportWrongMedia(const char* path) = 0;
  virtual std::uint32_t ReportInvalidMediaData(const char* path) = 0;
  virtual std::uint32_t ReportImageSetOnMedia(const char* path) = 0;
  virtual std::uint32_t ConfirmDeleteMediaFiles(const char* path) = 0;
  virtual std::uint32_t ConfirmOverwriteFile(const char* path) = 0;
  virtual std::uint32_t OnDeleteBegin() = 0;
  virtual std::uint32_t OnDeleteEnd() = 0;
  virtual std::uint32_t OnMediaOpenBegin() = 0;
  virtual std::uint32_t OnMediaOpenEnd() = 0;
  virtual std::uint32_t OnMediaCloseBegin() = 0;
  virtual std::uint32_t OnMediaCloseProgress(std::uint32_t total, std::uint32_t done) = 0;
  virtual std::uint32_t OnMediaCloseEnd() = 0;
  virtual std::uint32_t OnVerifyBegin() = 0;
  virtual std::uint32_t OnVerifyProgress(std::uint32_t total, std::uint32_t done) = 0;
  virtual std::uint32_t OnVerifyEnd() = 0;
  virtual std::uint32_t PromptPassword(ImagePasswordSink* sink) = 0;
  virtual std::uint32_t OnMediaEraseBegin() = 0;
  virtual std::uint32_t OnMediaEraseProgress(std::uint32_t total, std::uint32_t done) = 0;
  virtual std::uint32_t OnMediaEraseEnd() = 0;
  virtual std::uint32_t OnMediaEjectBegin() = 0;
  virtual std::uint32_t OnMediaEjectEnd() = 0;
  // After the operations, as an implementation may add it; the library never deletes a callback.
  virtual ~MEDIA_CHANGE_CALLBACK() = default;
};

}  // namespace zk::imagestore
