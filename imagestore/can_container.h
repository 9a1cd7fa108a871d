// The image container: one logical byte space cut into checksummed, optionally compressed and
// repair-coded frames, stored in span files (image.zki, image.002, ...), with a directory of
// named streams that the last frame (and a copy in frame 0) locates.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "imagestore/can_format.h"
#include "imagestore/file_layer.h"
#include "imagestore/frame_cipher.h"
#include "imagestore/frame_codec.h"
#include "imagestore/frame_writer.h"
#include "imagestore/image_codes.h"
#include "imagestore/media_callback.h"
#include "imagestore/span_name.h"

namespace zk::imagestore {

class CanContainer;

// Reference counting of the stream objects: the last release unregisters the object from its
// container and gives back the reference it holds on it.
class CanStreamObject {
 public:
  std::uint32_t AddRef() { return ++refs_; }
  std::uint32_t Release() {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~CanStreamObject() = default;

 private:
  std::uint32_t refs_ = 1;
};

class CanStreamReader final : public CanStreamObject {
 public:
  std::uint64_t GetSize() const { return length_; }
  std::uint32_t Read(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done);

 private:
  friend class CanContainer;
  CanStreamReader(CanContainer* owner, std::uint64_t position, std::uint64_t length);
  ~CanStreamReader() override;
  CanContainer* owner_;
  std::uint64_t position_, length_;
};

class CanStreamWriter final : public CanStreamObject {
 public:
  std::uint32_t Write(std::uint64_t offset, const void* buffer, std::uint32_t length);
  std::uint32_t SetData(const void* data, std::uint32_t length);

 private:
  friend class CanContainer;
  CanStreamWriter(CanContainer* owner, std::uint32_t id) : owner_(owner), id_(id) {}
  ~CanStreamWriter() override;
  CanContainer* owner_;
  std::uint32_t id_;
  std::uint64_t position_ = 0, length_ = 0;
  bool started_ = false;
};

class CanStreamEnumerator final : public CanStreamObject {
 public:
  std::uint32_t Next(char* buffer, std::uint32_t length);  // 0, or 19 when no child is left

 private:
  friend class CanContainer;
  CanStreamEnumerator(CanContainer* owner, std::vector<std::uint32_t> children)
      : owner_(owner), children_(std::move(children)) {}
  ~CanStreamEnumerator() override;
  CanContainer* owner_;
  std::vector<std::uint32_t> children_;
  std::size_t next_ = 0;
};

// GetInfo flags.
inline constexpr std::uint32_t CAN_INFO_DATA_CRC = 0x01;
inline constexpr std::uint32_t CAN_INFO_PASSWORD = 0x20;
inline constexpr std::uint32_t CAN_INFO_NO_FIRST_FRAME_COPY = 0x80;
inline constexpr std::uint32_t CAN_INFO_VERIFY = 0x10;
inline constexpr std::uint32_t CAN_INFO_NO_APPEND = 0x100;
inline constexpr std::uint32_t CAN_INFO_REPAIR = 0x200;
inline constexpr std::uint32_t CAN_INFO_GUARD = 0x400;

// True for a path whose extension is "." and three digits: the form of span file names.
bool IsSpanStylePath(const std::string& path);

class CanContainer final : public ImagePasswordSink, private FrameSink {
 public:
  static CanContainer* Open(const std::string& path, MEDIA_CHANGE_CALLBACK* callback, std::uint32_t* error);
  static CanContainer* OpenAppend(const std::string& path, std::uint64_t maxSpan, MEDIA_CHANGE_CALLBACK* callback,
                                  std::uint32_t* error);
  static CanContainer* Create(const std::string& path, const char16_t* password, std::uint64_t maxSpan,
                              std::uint32_t flags, MEDIA_CHANGE_CALLBACK* callback, std::uint32_t* error);
  // Deletes an image with all its span files: 0, or ERR_IMAGE_WRITE when a file of it remains.
  static std::uint32_t DeleteImage(const std::string& path, MEDIA_CHANGE_CALLBACK* callback);
  // Only the format test of span 0's first header: true when it is a frame header of this format.
  static bool LooksLikeContainer(const std::string& path);

  std::uint32_t AddRef() { return ++refs_; }
  std::uint32_t Release();

  std::uint32_t Delete();   // all span files of the image
  std::uint32_t Discard();  // what this object wrote: the whole image when created, the append otherwise
  std::uint32_t Verify();
  std::uint32_t Close();
  void GetInfo(std::uint32_t* flags, std::uint32_t* spanCount, std::uint64_t* imageSize, std::uint64_t* logical) const;
  const std::string& GetPath() const { return path_; }
  std::int64_t GetCurrentFrame();
  void SetSpanHint(std::uint32_t) {}
  bool Writing() const { return writing_; }
  bool Reading() const { return reading_; }

  CanStreamReader* OpenStream(const char* name, std::uint32_t* error);
  CanStreamWriter* CreateStream(const char* name, std::uint32_t tag, std::uint32_t flags, std::uint32_t* error);
  CanStreamEnumerator* EnumStreams(const char* name, char* buffer, std::uint32_t length, std::uint32_t* error);
  std::uint32_t GetStreamInfo(const char* name, std::uint32_t* tag, std::uint32_t* flags, std::uint64_t* length,
                              void* data, std::uint32_t capacity, std::uint32_t* dataLength);
  std::uint32_t SetStreamData(const char* name, const void* data, std::uint32_t length);

  std::uint32_t SetPassword(const char16_t* password) override;

  // The logical byte space.
  std::uint32_t WriteLogical(const void* bytes, std::uint32_t length, std::uint64_t* position);
  std::uint32_t ReadLogical(std::uint64_t position, void* destination, std::uint32_t length);

 private:
  friend class CanStreamReader;
  friend class CanStreamWriter;
  friend class CanStreamEnumerator;
  struct SpanFile;
  CanContainer(std::string path, MEDIA_CHANGE_CALLBACK* callback);
  ~CanContainer();

  // Frames.
  std::uint32_t StartWriting();
  void PrepareFrame(std::uint8_t* frame, std::uint32_t number, std::uint64_t start, std::uint32_t length,
                    std::uint32_t storedLength, bool compressed, bool directory) override;
  std::uint32_t SealFrame(std::uint8_t* frame) const override;
  std::uint32_t EmitFrame(const std::uint8_t* frame) override;
  std::uint32_t EmitFrameBehind(const std::uint8_t* frame) override;
  std::uint32_t WriteSealedFrame(const std::uint8_t* frame);
  std::uint32_t ReadFrame(FileObject* file, std::uint32_t index, std::uint8_t* frame);
  bool CheckFrame(const std::uint8_t* frame, std::uint32_t bytes) const;
  // Logical bytes a stored frame holds: the data area less the MAC of a scrambled container.
  std::uint32_t PayloadCapacity() const {
    return dataEnd_ - kFrameHeaderSize - (ModeProtection(mode_) == CAN_PROTECT_SCRAMBLED ? kFrameMacBytes : 0);
  }
  bool RepairDamagedFrame(std::uint8_t* frame) const;
  void RecordFrame(std::uint32_t frame, std::uint64_t end);
  // Both ends of a frame that is written or read into the index.
  void RecordFrameEnds(const CanFrameHeader* h);
  // A frame written at the end of the span file.
  void CountWrittenFrame(const CanFrameHeader* h);
  void RecordSpan(std::uint32_t span, std::uint32_t first, std::uint32_t end);
  std::uint32_t LoadFrameOf(std::uint64_t position);
  std::uint32_t LoadFrame(std::uint32_t frame);
  // Read-ahead: while frames are read in order, the next ones of the span file are read here and
  // checked and decoded on the workers.
  struct AheadFrame;
  void ReadAhead(std::uint32_t index);
  bool TakeAhead(std::uint32_t index);
  void DropAhead();
  void CheckAhead(AheadFrame* a) const;

  // Span files.
  std::uint32_t OpenSpanForRead(std::uint32_t span);
  std::uint32_t TryOpenSpan(std::uint32_t span, FileRef* file, CanFrameHeader* first, std::uint64_t* size);
  std::uint32_t VerifyEnd();
  std::uint32_t CreateSpan(std::uint32_t span);
  std::uint32_t NextSpan();
  std::uint32_t VerifySpan();
  struct Found {
    int lowest = -1, highest = -1, count = 0;
  };
  Found SearchSpans(bool deleteThem, bool cleanOthers);
  bool ReadFirstHeader(const std::string& file, CanFrameHeader* header, std::uint64_t* size);
  bool Removable() const;
  std::uint32_t AskMedia(std::uint32_t span, int pass);

  // Opening.
  std::uint32_t OpenForRead(bool forAppend);
  std::uint32_t FindDirectory(std::uint64_t* headerPosition, bool* fromFrameZero);
  std::uint32_t LoadDirectory(std::uint64_t headerPosition, bool fromFrameZero);
  std::uint32_t PrepareCodecs(bool compressors);
  std::uint32_t WriteDirectory();
  std::uint32_t UpdateFrameZeroCopy();
  void DetachStreams();
  std::vector<std::uint8_t> BuildTables() const;

  // Directory.
  long FindEntry(const char* name, long* parent, bool* missingParent) const;
  long EntryById(std::uint32_t id) const;
  void ResetDirectory();
  std::uint32_t ValidateDirectory();
  std::uint32_t ResizeData(long entry, const void* data, std::uint32_t length);
  void StoreStreamRange(std::uint32_t id, std::uint64_t position, std::uint64_t length);

  std::uint32_t refs_ = 1;
  std::string path_;
  MEDIA_CHANGE_CALLBACK* callback_;
  std::uint64_t maxSpan_ = 0x7FFFFFFF;
  bool verifyOnWrite_ = false;
  std::u16string password_;
  bool passwordOk_ = false;
  FrameCipher cipher_;

  // Frame state.
  CanFrameHeader template_{};
  bool haveTemplate_ = false;
  std::uint32_t mode_ = 0, frameSize_ = 0, dataEnd_ = 0;
  bool guard_ = false;
  std::unique_ptr<std::uint8_t[]> buffer_;  // frame size + slack
  std::unique_ptr<std::uint8_t[]> check_;   // a second frame: checks after writing, repair trials
  bool bufferHolds_ = false;                // a frame read, or one being filled
  std::uint32_t bufferSpanFrame_ = 0;       // index in its span file of the frame read
  CompressorRef store_, packer_;
  DecompressorRef storeReader_, unpacker_;
  FrameCompressor* active_ = nullptr;
  FrameDecompressor* activeReader_ = nullptr;
  bool readerReady_ = false;
  bool filling_ = false;
  std::uint32_t reserved_ = 0;      // reserved area size in frame 0
  std::uint32_t reservedAt_ = 0;    // where frame 0's reserved area begins in its logical bytes
  bool zeroPrefixDue_ = false;      // the guard and reserved area precede the first bytes
  std::uint64_t directoryAt_ = 0;   // logical position of the directory header being written
  std::unique_ptr<FrameWriter> frames_;
  std::unique_ptr<WorkerPool> readPool_;
  std::deque<std::unique_ptr<AheadFrame>> ahead_;
  std::uint64_t aheadBytes_ = 0;
  std::int64_t lastLoaded_ = -2;
  std::unique_ptr<std::uint8_t[]> decoded_;  // the logical bytes of frame decodedFrame_, decoded ahead
  std::uint32_t decodedFrame_ = 0;
  // Reads without a destination (verify) only need frames checked and decoded, not kept.
  bool countOnly_ = false;
  std::int64_t countedFrame_ = -1;  // a frame whose payload decoded whole ahead
  // Buffers of decoded frames, kept for the next frames: large ones would be mapped and faulted
  // in anew every time.
  struct SpareBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint32_t size = 0;
  };
  std::vector<SpareBuffer> spareDecoded_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spareFrames_;
  std::uint32_t decodedSize_ = 0;
  std::unique_ptr<std::uint8_t[]> TakeDecodeBuffer(std::uint32_t length, std::uint32_t* size);
  void GiveDecodeBuffer(std::unique_ptr<std::uint8_t[]> bytes, std::uint32_t size);
  std::uint32_t spanIndex_ = 0, spanFirstFrame_ = 0, spanFrames_ = 0;
  std::uint64_t spanLogicalBefore_ = 0, spanLogicalIn_ = 0;
  std::uint32_t frameCount_ = 0, spanCount_ = 1;
  std::uint64_t totalLogical_ = 0;
  std::uint64_t index_[kIndexEntries] = {};
  std::uint32_t groupSize_ = 1;
  std::uint32_t spanTable_[kSpanEntries] = {};
  FileRef file_;
  std::uint32_t fileSpan_ = ~0u;
  std::uint32_t fileFrames_ = 0;
  std::uint32_t fileFirstFrame_ = 0;
  std::uint64_t fileFirstLogical_ = 0;
  bool reading_ = false, writing_ = false;
  bool appended_ = false;
  bool overwriteUnconfirmed_ = true, onePerMedium_ = true;
  int lastSpanRead_ = -1;

  // What an append started from, so that Discard can put it back.
  struct AppendBase {
    std::uint32_t spans = 0;
    std::uint64_t lastSpanSize = 0;
    std::vector<std::uint8_t> frameZero;  // as stored in the file
  } base_;

  // Directory.
  std::vector<std::uint8_t> dir_;
  std::uint32_t nextId_ = 2;
  CanStreamReader* reader_ = nullptr;
  CanStreamWriter* writer_ = nullptr;
  CanStreamEnumerator* enumerator_ = nullptr;
};

}  // namespace zk::imagestore
