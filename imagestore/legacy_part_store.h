// Older images presented the way the engine reads every image: partitions opened by index from 0,
// the used-block bitmap and the used blocks read as streams from their start, fixed answers for
// what the older format does not know, and every write refused with 2.
//
// Password check: a protected partition opens only after the user has typed a password whose
// check value matches the one stored in its record; each value is asked for once per store, so
// partitions sharing a password open without a second prompt. This is an access check only: the
// older format stores the check value beside the data, which are merely scrambled with it, so it
// protects nothing against anyone holding the image. The typed text is never logged or kept.
#pragma once

#include <cstdint>
#include <vector>

#include "imagestore/media_callback.h"
#include "imagestore/older_image.h"

namespace zk::imagestore {

class LegacyPartStore final : public ImagePasswordSink {
 public:
  LegacyPartStore(const LegacyPartStore&) = delete;
  LegacyPartStore& operator=(const LegacyPartStore&) = delete;

  // Wraps an open older image (the store gains a reference): checks the first protected partition's
  // password through the callback. Null with the code in *result (2 no store, 3 no memory, 7 password
  // refused or no callback to ask, or the store's code).
  static LegacyPartStore* Create(ImageStore* store, MEDIA_CHANGE_CALLBACK* callback, int* result);

  std::uint32_t AddRef();
  std::uint32_t Release();
  ImageStore& Store() { return *store_; }

  // The first span file's path; left empty rather than cut when it does not fit.
  void GetPath(char* buffer, std::uint32_t length);
  // 0x02 LZS, 0x04 zlib or Huffman, 0x10 a device path, 0x20 a password was accepted.
  std::uint32_t GetStoreFlags();
  // The first description, " - " and the second when both are there.
  void GetDescription(char* buffer, std::uint32_t length);
  // The current partition's date (or partition 0's), 1980-01-01 when none is stored; time 00:00:00.
  void GetCreateTime(int* year, int* month, int* day, int* hour, int* minute, int* second);
  std::uint64_t GetImageSize();
  // Makes partition index (from 0) current; a protected one needs its password (7 when refused).
  std::uint32_t OpenPartition(std::uint32_t index);
  std::uint32_t ClosePartition();
  // 4 logical or 8 primary, 1 active, 2 hidden, 0x40 for record flag 0x800.
  std::uint32_t GetPartFlags();

  // Streams of the current partition, read from their start only.
  std::uint32_t OpenUbmapStream(std::uint64_t* size);
  std::uint32_t OpenUdataStream(std::uint64_t* size);
  std::uint32_t ReadDataStream(void* buffer, std::uint32_t length, std::uint32_t* done);
  std::uint32_t SeekStream(std::uint32_t low, std::uint32_t high);
  std::uint32_t CloseDataStream();

  // The password sink handed to the callback's PromptPassword.
  std::uint32_t SetPassword(const char16_t* text) override;
  bool PasswordAccepted() const { return !accepted_.empty(); }

 private:
  LegacyPartStore(ImageStore* store, MEDIA_CHANGE_CALLBACK* callback);
  ~LegacyPartStore();
  std::uint32_t CheckOpenPassword();
  // Asks for the current partition's password unless its value is accepted already.
  std::uint32_t AskPassword();
  bool IsAccepted(std::uint32_t value) const;

  enum class Stream : std::uint8_t { None, Bitmap, Data };
  std::uint32_t references_ = 1;
  ImageStore* store_;
  Stream stream_ = Stream::None;
  std::uint64_t streamPosition_ = 0;
  std::uint32_t bitmapSize_ = 0;
  std::uint64_t dataSize_ = 0;
  MEDIA_CHANGE_CALLBACK* callback_;
  std::vector<std::uint32_t> accepted_;  // check values the user has given
};

// The full check of an older image: every partition's bitmap marks exactly its used blocks and all
// of its data read back. Reports through the callback's OnVerify... operations; 7 when cancelled,
// ERR_IMAGE_CORRUPT on a mismatch, ERR_IMAGE_READ on a short read.
std::uint32_t VerifyOlderImage(const char* path, MEDIA_CHANGE_CALLBACK* callback);

}  // namespace zk::imagestore
