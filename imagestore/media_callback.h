// The interface through which the image store asks its caller for media, decisions and the
// password, and reports progress. Answers of prompts and confirmations count by their low byte:
// non-zero = go on / yes, 0 = cancel / no. The library keeps the pointer and never releases it.
#pragma once

#include <cstdint>

// The sink a password prompt hands each typed password to, until one matches.
class ImagePasswordSink {
 public:
  // Called from inside PromptPassword with the typed text as UTF-16; the result tells the prompt
  // whether it may end or has to ask again.
  virtual std::uint32_t SetPassword(const char16_t* password) = 0;  // low byte 1: it matches

 protected:
  // Protected and not virtual, so a callback cannot delete the sink it was lent; the sink's owner
  // ends its life.
  ~ImagePasswordSink() = default;
};

// Calls go through the vtable, so the order of declarations is part of the binary interface:
// adding, removing or moving an operation shifts the slots for callers built separately.
class MEDIA_CHANGE_CALLBACK {
 public:
  virtual std::uint32_t PromptNewMedia(const char* path) = 0;
  virtual std::uint32_t PromptFirstMediaForUpdate(const char* path) = 0;
  // ImageStore asks this for span 1; an answer with low byte 0 makes its later reads fail with the
  // cancelled code.
  virtual std::uint32_t PromptFirstMedia(const char* path) = 0;
  // ImageStore uses this for span 0, the .ZKU file.
  virtual std::uint32_t PromptLastMedia(const char* path) = 0;
  virtual std::uint32_t PromptNextMedia(const char* path) = 0;
  virtual std::uint32_t PromptMediaWithFile(const char* path) = 0;
  virtual std::uint32_t PromptNewMediaNumber(const char* path, std::uint32_t number) = 0;
  // The number is the span wanted, 2 or higher when ImageStore asks.
  virtual std::uint32_t PromptMediaNumber(const char* path, std::uint32_t number) = 0;
  // ImageStore calls this when it opens an image on removable media and when it switches span
  // files; span and spanCount are both 0 for a switch to a file that is not on removable media.
  virtual std::uint32_t NotifyImageInfo(const char* path, std::uint32_t span, std::uint32_t spanCount) = 0;
  virtual std::uint32_t ReportMediaFull(const char* path) = 0;
  virtual std::uint32_t ReportMediaNotReady(const char* path) = 0;
  // Sent before a repeated prompt: the first request for a medium comes without it, the following
  // ones tell the user that the last medium did not serve.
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
  // One call covers all attempts: each typed text goes to the sink, and the answer is 0 when the
  // user gives up.
  virtual std::uint32_t PromptPassword(ImagePasswordSink* sink) = 0;
  virtual std::uint32_t OnMediaEraseBegin() = 0;
  virtual std::uint32_t OnMediaEraseProgress(std::uint32_t total, std::uint32_t done) = 0;
  virtual std::uint32_t OnMediaEraseEnd() = 0;
  virtual std::uint32_t OnMediaEjectBegin() = 0;
  virtual std::uint32_t OnMediaEjectEnd() = 0;
  // Declared last, so its vtable entries follow those of the operations and leave their positions
  // unchanged.
  virtual ~MEDIA_CHANGE_CALLBACK() = default;
};

// A callback that answers "go on" to progress and "no" / "cancel" to every question: a base for
// callers that care about a few operations only.
class QuietMediaCallback : public MEDIA_CHANGE_CALLBACK {
 public:
  std::uint32_t PromptNewMedia(const char*) override { return 0; }
  std::uint32_t PromptFirstMediaForUpdate(const char*) override { return 0; }
  // Declining means that an image whose span is on an absent removable medium fails with the
  // cancelled code instead of waiting for a user.
  std::uint32_t PromptFirstMedia(const char*) override { return 0; }
  std::uint32_t PromptLastMedia(const char*) override { return 0; }
  std::uint32_t PromptNextMedia(const char*) override { return 0; }
  std::uint32_t PromptMediaWithFile(const char*) override { return 0; }
  std::uint32_t PromptNewMediaNumber(const char*, std::uint32_t) override { return 0; }
  std::uint32_t PromptMediaNumber(const char*, std::uint32_t) override { return 0; }
  std::uint32_t NotifyImageInfo(const char*, std::uint32_t, std::uint32_t) override { return 0; }
  std::uint32_t ReportMediaFull(const char*) override { return 0; }
  std::uint32_t ReportMediaNotReady(const char*) override { return 0; }
  std::uint32_t ReportWrongMedia(const char*) override { return 0; }
  std::uint32_t ReportInvalidMediaData(const char*) override { return 0; }
  std::uint32_t ReportImageSetOnMedia(const char*) override { return 0; }
  std::uint32_t ConfirmDeleteMediaFiles(const char*) override { return 0; }
  std::uint32_t ConfirmOverwriteFile(const char*) override { return 0; }
  std::uint32_t OnDeleteBegin() override { return 1; }
  std::uint32_t OnDeleteEnd() override { return 1; }
  std::uint32_t OnMediaOpenBegin() override { return 1; }
  std::uint32_t OnMediaOpenEnd() override { return 1; }
  std::uint32_t OnMediaCloseBegin() override { return 1; }
  std::uint32_t OnMediaCloseProgress(std::uint32_t, std::uint32_t) override { return 1; }
  std::uint32_t OnMediaCloseEnd() override { return 1; }
  std::uint32_t OnVerifyBegin() override { return 1; }
  std::uint32_t OnVerifyProgress(std::uint32_t, std::uint32_t) override { return 1; }
  std::uint32_t OnVerifyEnd() override { return 1; }
  // The sink is not called, so a protected partition whose password has not been accepted yet is
  // refused.
  std::uint32_t PromptPassword(ImagePasswordSink*) override { return 0; }
  std::uint32_t OnMediaEraseBegin() override { return 1; }
  std::uint32_t OnMediaEraseProgress(std::uint32_t, std::uint32_t) override { return 1; }
  std::uint32_t OnMediaEraseEnd() override { return 1; }
  std::uint32_t OnMediaEjectBegin() override { return 1; }
  std::uint32_t OnMediaEjectEnd() override { return 1; }
};
