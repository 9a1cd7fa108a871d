// A GMock stand-in for the media change callback.
#pragma once

#include <gmock/gmock.h>

#include "imagestore/media_callback.h"

namespace zk::imagestore::test {

// Turns the methods of MEDIA_CHANGE_CALLBACK listed here into GoogleMock methods, so a test can
// state which prompts, reports and progress calls it expects and what they answer. A method
// without an action returns 0, GoogleMock's default for integers. The wrapper chosen by the test
// settles calls without an expectation: NiceMock lets them pass, StrictMock fails the test. The
// override on each method makes a changed base signature a compile error.
class MediaCallback : public MEDIA_CHANGE_CALLBACK {
 public:
  MOCK_METHOD(std::uint32_t, PromptNewMedia, (const char*), (override));
  MOCK_METHOD(std::uint32_t, PromptFirstMediaForUpdate, (const char*), (override));
  MOCK_METHOD(std::uint32_t, PromptFirstMedia, (const char*), (override));
  MOCK_METHOD(std::uint32_t, PromptLastMedia, (const char*), (override));
  MOCK_METHOD(std::uint32_t, PromptNextMedia, (const char*), (override));
  MOCK_METHOD(std::uint32_t, PromptMediaWithFile, (const char*), (override));
  MOCK_METHOD(std::uint32_t, PromptNewMediaNumber, (const char*, std::uint32_t), (override));
  // The default 0 cancels the read here, so a test whose reader must go on has to return another
  // value; the media tests return 1.
  MOCK_METHOD(std::uint32_t, PromptMediaNumber, (const char*, std::uint32_t), (override));
  // The tests expect a span number and a span count in the two numbers: 2 and 3 for the second of
  // three spans, 0 and 0 on fixed disks.
  MOCK_METHOD(std::uint32_t, NotifyImageInfo, (const char*, std::uint32_t, std::uint32_t), (override));
  MOCK_METHOD(std::uint32_t, ReportMediaFull, (const char*), (override));
  MOCK_METHOD(std::uint32_t, ReportMediaNotReady, (const char*), (override));
  MOCK_METHOD(std::uint32_t, ReportWrongMedia, (const char*), (override));
  MOCK_METHOD(std::uint32_t, ReportInvalidMediaData, (const char*), (override));
  MOCK_METHOD(std::uint32_t, ReportImageSetOnMedia, (const char*), (override));
  MOCK_METHOD(std::uint32_t, ConfirmDeleteMediaFiles, (const char*), (override));
  MOCK_METHOD(std::uint32_t, ConfirmOverwriteFile, (const char*), (override));
  MOCK_METHOD(std::uint32_t, OnDeleteBegin, (), (override));
  MOCK_METHOD(std::uint32_t, OnDeleteEnd, (), (override));
  MOCK_METHOD(std::uint32_t, OnMediaOpenBegin, (), (override));
  MOCK_METHOD(std::uint32_t, OnMediaOpenEnd, (), (override));
  MOCK_METHOD(std::uint32_t, OnMediaCloseBegin, (), (override));
  MOCK_METHOD(std::uint32_t, OnMediaCloseProgress, (std::uint32_t, std::uint32_t), (override));
  MOCK_METHOD(std::uint32_t, OnMediaCloseEnd, (), (override));
  MOCK_METHOD(std::uint32_t, OnVerifyBegin, (), (override));
  MOCK_METHOD(std::uint32_t, OnVerifyProgress, (std::uint32_t, std::uint32_t), (override));
  MOCK_METHOD(std::uint32_t, OnVerifyEnd, (), (override));
  MOCK_METHOD(std::uint32_t, PromptPassword, (ImagePasswordSink*), (override));
  MOCK_METHOD(std::uint32_t, OnMediaEraseBegin, (), (override));
  MOCK_METHOD(std::uint32_t, OnMediaEraseProgress, (std::uint32_t, std::uint32_t), (override));
  MOCK_METHOD(std::uint32_t, OnMediaEraseEnd, (), (override));
  MOCK_METHOD(std::uint32_t, OnMediaEjectBegin, (), (override));
  MOCK_METHOD(std::uint32_t, OnMediaEjectEnd, (), (override));
};

}  // namespace zk::imagestore::test
