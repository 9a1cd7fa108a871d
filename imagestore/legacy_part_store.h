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

#include <algorithm>
#include <cstdint>
#include <vector>

#include "imagestore/image_codes.h"
#include "imagestore/media_callback.h"
#include "imagestore/older_image.h"
#include "imagestore/part_store.h"

namespace zk::imagestore {

class LegacyPartStore final : public PartStore, public ImagePasswordSink {
 public:
  LegacyPartStore(const LegacyPartStore&) = delete;
  LegacyPartStore& operator=(const LegacyPartStore&) = delete;

  // Wraps an open older image (the store gains a reference): checks the first protected partition's
  // password through the callback. Null with the code in *result (2 no store, 3 no memory, 7 password
  // refused or no callback to ask, or the store's code).
  static LegacyPartStore* Create(ImageStore* store, MEDIA_CHANGE_CALLBACK* callback, int* result);

  ImageStore& Store() { return *store_; }
  bool PasswordAccepted() const { return !accepted_.empty(); }

  // Path: the first span file's, left empty rather than cut when it does not fit. Store flags:
  // 0x02 LZS, 0x04 zlib or Huffman, 0x10 a device path, 0x20 a password was accepted.
  // Description: the first text, " - " and the second when both are there. Create and modify
  // time: the current partition's date (or partition 0's), 1980-01-01 when none is stored, time
  // 00:00:00. Partitions open by index from 0; a protected one needs its password (7 when
  // refused). Part flags: 4 logical or 8 primary, 1 active, 2 hidden, 0x40 for record flag 0x800.
  // The bitmap and data streams are read from their start only.
  // ---- PartStore ----
  PartStore* AddRef() override { ++references_; return this; }
  std::uint32_t Release() override;
  std::uint32_t Reserved(std::uint32_t) override { return 0; }
  std::uint32_t Discard() override { return 0; }
  std::uint32_t Close() override { return 0; }
  void GetPath(char* buffer, std::uint32_t length) override;
  std::uint32_t GetStoreFlags() override;
  void GetDescription(char* buffer, std::uint32_t length) override;
  void GetVersion(int* version, int* minor) override;
  void GetCreateTime(int* year, int* month, int* day, int* hour, int* minute, int* second) override;
  void GetModifyTime(int* year, int* month, int* day, int* hour, int* minute, int* second) override {
    GetCreateTime(year, month, day, hour, minute, second);
  }
  std::uint32_t GetPartitionCount() override { return store_->GetPartitionCount(); }
  std::uint32_t GetSpanCount() override { return store_->GetSpanCount(); }
  std::uint64_t GetImageSize() override;
  std::uint32_t SetDescription(const char*) override { return 0; }
  std::uint32_t OpenPartition(std::uint32_t index) override;
  std::uint32_t AddPartition(int*) override { return ERR_IMG_STATE; }
  std::uint32_t ClosePartition() override { return store_->ClosePartition(0); }
  std::uint32_t DeletePartition(std::uint32_t) override { return ERR_IMG_STATE; }
  std::uint32_t GetPartFlags() override;
  void GetPartCreateTime(int* year, int* month, int* day, int* hour, int* minute, int* second) override;
  void GetPartLabel(char* buffer, std::uint32_t length) override { store_->GetPartLabel(buffer, std::min<std::uint32_t>(length, 100)); }
  void GetPartText2(char* buffer, std::uint32_t length) override { store_->GetPartComment(buffer, std::min<std::uint32_t>(length, 256)); }
  std::uint32_t GetPartitionType() override { return store_->GetPartitionType(); }
  std::uint32_t GetFileSystemType() override { return store_->GetFileSystemType(); }
  std::uint32_t GetDriveLetter() override { return store_->GetDriveLetter() & 0xFF; }
  std::uint32_t GetSectorSize() override { return store_->GetSectorSize(); }
  std::uint32_t GetFatParam1() override { return store_->GetFatParam1(); }
  std::uint32_t GetFatParam2() override { return store_->GetFatParam2(); }
  std::uint32_t GetTotalSectors() override { return store_->GetTotalSectors(); }
  std::uint32_t GetMinimumSectors() override { return store_->GetMinimumSectors(); }
  std::uint32_t GetSectorsPerBlock() override { return store_->GetSectorsPerBlock(); }
  std::uint32_t GetBlockCount() override { return store_->GetBlockCount(); }
  std::uint32_t GetUsedBlockCount() override { return store_->GetUsedBlockCount(); }
  std::uint32_t GetBitmapMark1() override { return store_->GetBitmapMark1(); }
  std::uint32_t GetBitmapMark2() override { return store_->GetBitmapMark2(); }
  std::uint32_t GetSpare1() override { return 0; }
  std::uint32_t GetSpare2() override { return 0; }
  std::uint32_t GetSpare3() override { return 0; }
  std::uint32_t GetTableIndex() override { return 0xFFFFFFFF; }
  std::uint32_t GetSpare4() override { return 0xFFFFFFFF; }
  std::uint32_t GetDiskSignature() override { return store_->GetDiskSignature(); }
  std::uint32_t GetNetWareBlockShift() override { return 0; }
  std::uint32_t GetNetWareEntryByte23() override { return 0; }
  std::uint32_t GetNetWareBlockCount() override { return 0; }
  std::uint32_t GetNetWareFirstFatBlock() override { return 0; }
  std::uint32_t GetNetWareMirrorFatBlock() override { return 0; }
  std::uint32_t GetNetWareFirstDirBlock() override { return 0; }
  std::uint32_t GetNetWareMirrorDirBlock() override { return 0; }
  // The setters do nothing: the engine never writes through an older image.
  void SetLogicalIndex(std::uint32_t) override {}
  void SetMbrUsedMask(std::uint32_t) override {}
  void SetMbrExtendedMask(std::uint32_t) override {}
  void SetStartSector(std::uint32_t) override {}
  std::uint32_t GetStartSector() override { return store_->GetStartSector(); }
  void SetPartFlags(std::uint32_t) override {}
  void SetPartLabel(const char*) override {}
  void SetPartText2(const char*) override {}
  void SetPartitionType(std::uint32_t) override {}
  void SetFileSystemType(std::uint32_t) override {}
  void SetDriveLetter(std::uint32_t) override {}
  void SetSectorSize(std::uint32_t) override {}
  void SetFatParam1(std::uint32_t) override {}
  void SetFatParam2(std::uint32_t) override {}
  void SetTotalSectors(std::uint32_t) override {}
  void SetMinimumSectors(std::uint32_t) override {}
  void SetSectorsPerBlock(std::uint32_t) override {}
  void SetBlockCount(std::uint32_t) override {}
  void SetUsedBlockCount(std::uint32_t) override {}
  void SetBitmapMark1(std::uint32_t) override {}
  void SetBitmapMark2(std::uint32_t) override {}
  void SetSpare1(std::uint32_t) override {}
  void SetSpare2(std::uint32_t) override {}
  void SetSpare3(std::uint32_t) override {}
  void SetTableIndex(std::uint32_t) override {}
  void SetSpare4(std::uint32_t) override {}
  void SetDiskSignature(std::uint32_t) override {}
  void SetNetWareBlockShift(std::uint32_t) override {}
  void SetNetWareEntryByte23(std::uint32_t) override {}
  void SetNetWareBlockCount(std::uint32_t) override {}
  void SetNetWareFirstFatBlock(std::uint32_t) override {}
  void SetNetWareMirrorFatBlock(std::uint32_t) override {}
  void SetNetWareFirstDirBlock(std::uint32_t) override {}
  void SetNetWareMirrorDirBlock(std::uint32_t) override {}
  std::uint32_t GotoPartitionSpan() override { return 0; }
  std::uint32_t IsNativeFormat() override { return 0; }
  std::uint32_t CreateMbrStream() override { return ERR_IMG_STATE; }
  std::uint32_t OpenMbrStream(std::uint64_t*) override { return ERR_IMG_STATE; }
  std::uint32_t ReadStream(void*, std::uint32_t, std::uint32_t*) override { return ERR_IMG_STATE; }
  std::uint32_t WriteStream(const void*, std::uint32_t) override { return ERR_IMG_STATE; }
  std::uint32_t CloseStream() override { return 0; }
  std::uint32_t OpenSbmapStream(std::uint64_t*) override { return ERR_IMG_NO_SUCH_NAME; }
  std::uint32_t OpenUbmapStream(std::uint64_t* size) override;
  std::uint32_t OpenSdataStream(std::uint64_t*) override { return ERR_IMG_NO_SUCH_NAME; }
  std::uint32_t OpenUdataStream(std::uint64_t* size) override;
  std::uint32_t CreateSbmapStream() override { return ERR_IMG_STATE; }
  std::uint32_t CreateUbmapStream() override { return ERR_IMG_STATE; }
  std::uint32_t CreateSdataStream() override { return ERR_IMG_STATE; }
  std::uint32_t CreateUdataStream() override { return ERR_IMG_STATE; }
  std::uint32_t CloseDataStream() override;
  std::uint32_t SeekStream(std::uint32_t low, std::uint32_t high) override;
  std::uint32_t ReadDataStream(void* buffer, std::uint32_t length, std::uint32_t* done) override;
  std::uint32_t WriteDataStream(const void*, std::uint32_t) override { return ERR_IMG_STATE; }

  // The password sink handed to the callback's PromptPassword.
  std::uint32_t SetPassword(const char16_t* text) override;

 private:
  LegacyPartStore(ImageStore* store, MEDIA_CHANGE_CALLBACK* callback);
  ~LegacyPartStore() override;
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
