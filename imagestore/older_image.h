// Reading images of the older format.
//
// An older image is a header, one 512-byte record per partition, and each partition's block
// bitmap and data stored after its record in a set of span files; a partition's data may run on
// into the next span file, which then begins with a copy of its record. The data are stored as
// they are, as one zlib stream, as LZS (one history through the partition, or a fresh history
// per segment) or as Huffman blocks. Updated records kept behind the record copies of the header
// replace the records they name.
//
// Only reading is supported: every operation that would write answers 2. A partition's password
// check value is an access check only (see older_password.h): it protects nothing.
//
// ImageStore is reference-counted; one partition is current at a time and one span file is open at
// a time. One caller thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagestore/file_layer.h"
#include "imagestore/image_codes.h"
#include "imagestore/media_callback.h"
#include "imagestore/older_image_format.h"

namespace zk::imagestore {
class ImageStore;
}

// Opens an older image for reading: an ImageStore with one reference, or null. The result code
// (0 or the failure) goes to *result when result is given. The path is taken at any length.
extern "C" zk::imagestore::ImageStore* ImageStoreOpenReadOnly(const char* path, MEDIA_CHANGE_CALLBACK* callback,
                                                               int* result);

namespace zk::imagestore {

// The file names of an image's span files: span 1 is the path itself, span n >= 2 ends in ".nnn",
// span 0 in ".ZKU"; an extension of at most three characters gives way to them, a longer one stays.
std::string OlderSpanName(const std::string& path, std::uint32_t span);

class ImageStore {
 public:
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  std::uint32_t AddRef();
  std::uint32_t Release();
  // Ends the current partition, closes the open span file and frees the span tables.
  std::uint32_t Close();
  std::uint32_t IsDevicePath() const;
  std::uint32_t GetPartitionCount() const;
  std::uint32_t GetSpanCount() const;
  // Where partition index (from 1) begins: its span, its record's offset there and the bytes it
  // occupies (record, bitmap and data; the data may continue in later spans).
  std::uint32_t GetPartitionLocation(std::uint32_t index, std::uint32_t* span, std::uint32_t* offset,
                                     std::uint64_t* total);
  // The file name of the index-th span file (span 0 first when the image has one) and its size.
  // A buffer too small for the whole name answers ERR_IMAGE_BUFFER_TOO_SMALL: names are never cut.
  std::uint32_t GetSpanName(std::uint32_t index, char* buffer, std::uint32_t length, std::uint64_t* size);
  std::uint32_t OpenPartition(std::uint32_t number, std::uint32_t flag);
  std::uint32_t ReadBitmap(void* buffer, std::uint32_t capacity, std::uint32_t* sectorsPerBlock, std::uint32_t* bytes);
  std::uint32_t ReadRawBitmap(void* buffer, std::uint32_t capacity, std::uint32_t* bytes, std::uint32_t* code);
  std::uint32_t SeekData(std::uint32_t low, std::uint32_t high);
  std::uint32_t ReadData(void* buffer, std::uint32_t length, std::uint32_t* done);
  std::uint32_t ReadRawData(void* buffer, std::uint32_t length, std::uint32_t* done, std::uint32_t* code);
  std::uint32_t GetDescription(char* buffer, std::uint32_t length) const;
  std::uint32_t GetDescription2(char* buffer, std::uint32_t length) const;
  std::uint32_t GetPartLabel(char* buffer, std::uint32_t length) const;
  std::uint32_t GetPartComment(char* buffer, std::uint32_t length) const;
  std::uint32_t GetPartitionType() const;
  std::uint32_t GetFileSystemType() const;
  std::uint32_t GetBlockCount() const;
  std::uint32_t GetSectorsPerBlock() const;
  std::uint32_t GetSectorSize() const;
  std::uint32_t GetPartDate(std::uint32_t* year, std::uint32_t* month, std::uint32_t* day) const;
  std::uint32_t GetDataLength(std::uint32_t* low, std::uint32_t* high, std::uint32_t flag) const;
  std::uint32_t GetMinimumSectors() const;
  std::uint32_t GetPartitionKind() const;
  std::uint32_t GetTotalSectors() const;
  std::uint32_t GetDriveLetter() const;
  std::uint32_t GetCompression() const;
  std::uint32_t GetBitmapLength() const;
  std::uint32_t GetUsedBlockCount() const;
  std::uint32_t ClosePartition(std::uint32_t flag);
  std::uint32_t GetPartValue88() const;
  std::uint32_t GetPasswordValue() const;
  std::uint32_t GetBitmapMark1() const;
  std::uint32_t GetBitmapMark2() const;
  std::uint32_t GetFatParam1() const;
  std::uint32_t GetFatParam2() const;
  std::uint32_t GetVersion(std::uint32_t* version, std::uint32_t* minor) const;
  std::uint32_t GetDiskSignature() const;
  std::uint32_t GetStartSector() const;
  std::uint32_t IsActive() const;
  std::uint32_t IsHidden() const;
  std::uint32_t GetReadOnly(std::uint32_t* readOnly) const;
  std::uint32_t IsSplit(std::uint32_t* split) const;
  std::uint32_t GetStoredSpanCount() const;
  std::uint32_t FreeBuffers();
  std::uint64_t GetDataPosition() const;
  std::uint32_t GetBufferedBytes() const;
  std::uint32_t SaveLzsHistory(void* buffer) const;
  std::uint32_t RestoreLzsHistory(const void* buffer);
  std::uint32_t GetLzsHistorySize() const;
  std::uint32_t GetImageId() const;
  std::uint32_t GetCurrentPartition() const;
  std::uint32_t BuildSpanTable();
  std::uint32_t SetSpanTable(std::uint32_t count, const std::uint64_t* table);
  const std::uint64_t* GetSpanTable(std::uint32_t* count) const;
  std::uint32_t SetRotation(std::uint32_t n);
  std::uint32_t AddRotation(std::uint32_t n);
  std::uint32_t GetRotation() const;
  std::uint32_t IsFlag800() const;
  // Every write operation of the format.
  static std::uint32_t NotSupported() { return ERR_IMG_STATE; }

  ~ImageStore();

 private:
  friend ImageStore* ::ImageStoreOpenReadOnly(const char*, MEDIA_CHANGE_CALLBACK*, int*);
  enum class Method : std::uint8_t { Stored, Zlib, Lzs, LzsSegments, Huffman };
  static constexpr std::uint64_t kNoCheck = ~std::uint64_t{0};
  // Span file names end in three digits: no image has more spans than that.
  static constexpr std::uint32_t kMaxSpans = 1000;

  ImageStore() = default;
  std::uint32_t Open(const std::string& path, MEDIA_CHANGE_CALLBACK* callback);
  std::uint32_t LoadHeader();
  std::uint32_t LoadSpanZeroRecords();

  // Span files.
  std::string SpanPath(std::uint32_t span) const { return OlderSpanName(path_, span); }
  bool OnRemovableMedia(const std::string& path) const;
  std::uint32_t OpenSpan(std::uint32_t span, std::uint64_t checkOffset);
  std::uint32_t PromptForSpan(std::uint32_t span, const std::string& name, bool first);
  std::uint32_t ReadAt(std::uint32_t span, std::uint64_t offset, void* buffer, std::uint32_t length,
                       std::uint32_t* done);
  std::uint32_t ReadRecord(std::uint32_t span, std::uint64_t offset, older::OlderRecord* record);
  std::uint64_t CheckOffsetFor(std::uint32_t span) const;
  bool RecordFits(const older::OlderRecord& record) const;
  void ApplyUpdatedRecord(std::uint32_t span, std::uint64_t offset, older::OlderRecord* record) const;
  const older::OlderRecord* HeaderCopy(std::uint32_t number) const;
  std::uint32_t FindPartition(std::uint32_t number, older::OlderRecord* record, std::uint32_t* span,
                              std::uint64_t* offset);

  // Stored data, continuing into later spans.
  std::uint32_t ReadStored(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* done);
  std::uint32_t RewindStored();
  std::uint32_t SeekStored(std::uint64_t position);

  // Decoding (older_image_decode.cpp).
  std::uint32_t BeginDecoding();
  void EndDecoding();
  std::uint32_t ReadDecoded(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* done);
  std::uint32_t DecodeMore(bool* progress);
  std::uint32_t RefillInput(std::uint32_t slice);
  std::uint32_t MakeOutputRoom();
  std::uint32_t DecodeZlib(bool* progress);
  std::uint32_t DecodeLzs(bool* progress);
  std::uint32_t DecodeHuffman(bool* progress);

  bool HasCurrent() const { return current_ != 0; }
  std::uint64_t StoredLength() const;
  std::uint32_t CopyText(const char* text, std::size_t field, char* buffer, std::uint32_t length) const;

  std::uint32_t references_ = 1;
  std::vector<std::uint8_t> header_;  // the header image, record copies included
  std::uint32_t version_ = 0;
  std::string path_;
  MEDIA_CHANGE_CALLBACK* callback_ = nullptr;
  bool removable_ = false;
  bool cancelled_ = false;  // a media prompt was cancelled: every further read answers 7

  FileRef file_;
  std::uint32_t fileSpan_ = 0;
  std::uint64_t filePosition_ = 0;

  // The current partition (0 = none).
  std::uint32_t current_ = 0;
  older::OlderRecord record_{};
  std::uint32_t partSpan_ = 0;
  std::uint64_t recordOffset_ = 0;
  Method method_ = Method::Stored;
  std::uint32_t protection_ = 0;  // the unmasked check value of the current partition

  // Stored data reading: the span and offset of the next stored byte, how many were taken, and
  // the flags of the last record read for this partition (which say whether the data go on).
  std::uint32_t dataSpan_ = 0;
  std::uint64_t dataOffset_ = 0;
  std::uint64_t storedPosition_ = 0;
  std::uint32_t continuationFlags_ = 0;
  std::uint64_t decodedPosition_ = 0;

  struct DecodeState;
  std::unique_ptr<DecodeState> decode_;

  std::vector<std::vector<std::uint64_t>> spanTables_;  // per partition: data position at which each span begins
  std::uint32_t rotation_ = 0;
};

}  // namespace zk::imagestore
