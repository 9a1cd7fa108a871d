/*
 * Keeps an image of disk partitions as named streams in a container: "zki" holds the image header,
 * each "zki/partN" a partition record, and the streams named below a record hold that partition's
 * bitmaps and data. A store session either reads or writes, with at most one current partition and
 * one open stream, which share a single position. Header and current record live in fixed buffers
 * that the getters and setters work on directly; a writing session puts the record back when the
 * partition is closed and a changed header when the store is closed. The exported functions at the
 * end open or create the container and wrap it in a store, and the read-only open and the data
 * check hand images of the older format to the legacy code.
 */
#include "imagestore/part_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/endian.h"
#include "imagestore/can_container.h"
#include "imagestore/file_time.h"
#include "imagestore/legacy_store.h"

namespace zk::imagestore {
namespace {

constexpr std::uint32_t kZkiTag = 0x494B5A24;   // "$ZKI"
constexpr std::uint32_t kPartTag = 0x54524150;  // "PART"
constexpr std::uint32_t kMbrTag = 0x52424D24;   // "$MBR"
// Bounds the fixed part and its texts together. A new partition record takes 144 bytes, which
// leaves 356 bytes, or 178 two-byte units, for both of its texts.
constexpr std::uint32_t kBlockSize = 500;       // header and record buffers
constexpr std::uint32_t kHeaderVersion = 4;
constexpr std::uint32_t kNameTries = 51;
constexpr std::size_t kMaxStreamName = 100;

// Laid directly over the bytes of header_, so order and width of the fields are the stored format.
// The description lies at textOffset, and textLength counts two-byte units, not bytes.
struct ZkiHeader {
  LeU32 magic;
  LeU32 size;
  LeU32 version;
  LeU32 minReader;
  LeU32 reserved;
  LeU32 created;
  LeU32 modified;
  LeU32 textOffset;
  LeU32 textLength;
};
static_assert(sizeof(ZkiHeader) == 36);

// Laid directly over record_, so a field moved or resized here changes what is read from existing
// images: 35 four-byte numbers, two single bytes and one two-byte number make 144 bytes.
struct PartRecord {
  LeU32 magic;
  LeU32 size;
  LeU32 flags;
  LeU32 created;
  LeU32 partitionType;
  LeU32 fileSystemType;
  LeU32 driveLetter;
  LeU32 sectorSize;
  LeU32 fatParam1;
  LeU32 fatParam2;
  LeU32 totalSectors;
  LeU32 minimumSectors;
  LeU32 sectorsPerBlock;
  LeU32 blockCount;
  LeU32 usedBlockCount;
  LeU32 bitmapMark1;
  LeU32 bitmapMark2;
  LeU32 spare1;
  LeU32 spare2;
  LeU32 spare3;
  LeU32 tableIndex;
  LeU32 spare4;
  LeU32 diskSignature;
  // The first text starts here and the second follows it without a gap, at textOffset + 2 *
  // text1Length. Both lengths count two-byte units, including the closing 0 unit where one is
  // stored.
  LeU32 textOffset;
  LeU32 text1Length;
  LeU32 text2Length;
  LeU32 nwBlockShift;
  LeU32 nwEntryByte23;
  LeU32 nwBlockCount;
  LeU32 nwFirstFatBlock;
  LeU32 nwMirrorFatBlock;
  LeU32 nwFirstDirBlock;
  LeU32 nwMirrorDirBlock;
  LeU32 frameNumber;  // the container frame being filled when the partition was closed
  LeU32 startSector;
  std::uint8_t mbrUsedMask;
  std::uint8_t mbrExtendedMask;
  LeU16 logicalIndex;
};
static_assert(sizeof(PartRecord) == 144);
// Covers the first 33 numbers, up to nwMirrorDirBlock, so a record that stops before frameNumber
// is still accepted.
constexpr std::uint32_t kMinRecordBytes = 132;
constexpr std::uint64_t kSectorBytes = 512;

// Each output pointer may be null, so a caller can ask for just the parts it wants.
void SplitStamp(std::uint32_t stamp, int* year, int* month, int* day, int* hour, int* minute, int* second) {
  const CivilTime t = SplitFileTime(StampToFileTime(stamp));
  if (year) *year = t.year;
  if (month) *month = t.month;
  if (day) *day = t.day;
  if (hour) *hour = t.hour;
  if (minute) *minute = t.minute;
  if (second) *second = t.second;
}

// Cuts the text to length - 1 bytes and always ends it with a 0; a null buffer or a zero length is
// left alone.
void CopyOut(char* buffer, std::uint32_t length, const std::string& text) {
  if (!buffer || length == 0) return;
  const std::size_t n = std::min<std::size_t>(length - 1, text.size());
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

// A stored text read back: units below 128 give their byte, others "?".
void ReadText(const std::uint8_t* block, std::uint32_t size, std::uint32_t offset, std::uint32_t units, char* buffer,
              std::uint32_t length) {
  if (!buffer || length == 0) return;
  std::uint32_t i = 0;
  // Three limits end the loop: the stored unit count, room for the closing 0 in the caller's
  // buffer, and the end of the block. The offset is widened to 64 bits so that a huge one fails
  // the test instead of wrapping round to a small address.
  for (; i < units && i + 1 < length && std::uint64_t{offset} + 2 * i + 2 <= size; ++i) {
    const std::uint16_t u = LoadLE16(block + offset + 2 * i);
    if (u == 0) break;
    buffer[i] = u < 128 ? static_cast<char>(u) : '?';
  }
  buffer[i] = 0;
}

// Replaces the text of `units` units at `offset` in a block of `*size` bytes with `text` (each
// byte one unit with its sign carried, then a 0 unit), cut to the block. Answers the new units.
std::uint32_t ReplaceText(std::uint8_t* block, std::uint32_t* size, std::uint32_t offset, std::uint32_t units,
                          const char* text) {
  // An offset beyond the used bytes would make the subtractions below wrap, so the block and its
  // unit count stay as they are.
  if (offset > *size) return units;
  const std::uint32_t oldBytes = std::min(2 * units, *size - offset);
  // Takes the old text out by sliding down whatever follows it. That keeps the second text of a
  // partition record intact when the first one is replaced.
  std::memmove(block + offset, block + offset + oldBytes, *size - offset - oldBytes);
  std::uint32_t s = *size - oldBytes;
  // Counts the closing 0 unit. A null text therefore becomes a single 0 unit, and text[i] is not
  // touched for it.
  const std::size_t wanted = (text ? std::strlen(text) : 0) + 1;
  const std::uint32_t room = (kBlockSize - s) / 2;
  // With a record of 144 bytes and no texts, "DATA" wants 5 units and finds room for 178, so n is
  // 5 and the size becomes 154.
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(wanted, room));
  // Opens a gap of n units for the new text by moving the following bytes up; n was limited to the
  // room left, so they stay inside the block.
  std::memmove(block + offset + 2 * n, block + offset, s - offset);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Sign extension turns the byte 0xE9 into the unit 0xFFE9, which ReadText gives back as "?".
    // When the text was cut to the room, the last unit is a text byte instead of 0, and a reader
    // has to stop by the unit count.
    const std::uint16_t u =
        i + 1 < wanted ? static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<signed char>(text[i]))) : 0;
    StoreLE16(block + offset + 2 * i, u);
  }
  *size = s + 2 * n;
  return n;
}

// Reference counted and born with one reference. The destructor is private, so Release is how
// callers let go of a store. After Close or Discard the object still exists, but calls that need a
// session answer ERR_IMG_STATE.
class PartStoreImpl final : public PartStore {
 public:
  PartStoreImpl() = default;

  PartStore* AddRef() override {
    ++refs_;
    return this;
  }
  // The last release also closes a container that is still open, and the result of that close
  // reaches nobody. A caller that needs to know whether the image was completed must call Close
  // first.
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  std::uint32_t Reserved(std::uint32_t) override { return 0; }

  // Drops what a writing session has done. The open writer is released before the container
  // discards, and the pending record, header and error are forgotten so that nothing is written
  // back. With container_ null, the destructor does not call Close afterwards.
  std::uint32_t Discard() override {
    if (!container_) return ERR_IMG_STATE;
    std::uint32_t r = IMG_OK;
    if (writing_) {
      EndStream();
      current_ = -1;
      headerDirty_ = false;
      firstError_ = IMG_OK;
      r = container_->Discard();
    }
    container_->Release();
    container_ = nullptr;
    reading_ = writing_ = false;
    return r;
  }

  // The order matters: the current partition's record goes out first, then the changed header, and
  // only then is the container closed. The first error remembered on the way wins over the result
  // of the container's own close.
  std::uint32_t Close() override {
    if (!container_) return ERR_IMG_STATE;
    ClosePartition();
    EndStream();
    if (writing_ && headerDirty_) Remember(container_->SetStreamData("zki", header_, headerSize_));
    headerDirty_ = false;
    const std::uint32_t closed = container_->Close();
    container_->Release();
    container_ = nullptr;
    reading_ = writing_ = false;
    const std::uint32_t first = firstError_;
    firstError_ = IMG_OK;
    return first != IMG_OK ? first : closed;
  }

  void GetPath(char* buffer, std::uint32_t length) override { CopyOut(buffer, length, path_); }
  std::uint32_t GetStoreFlags() override {
    if (!container_) return 0;
    std::uint32_t f = 0;
    container_->GetInfo(&f, nullptr, nullptr, nullptr);
    // Bits 0x02, 0x04 and 0x20 keep their values, while the container's 0x08 is reported as 0x200.
    // For example, 0x2A is answered as 0x222.
    return (f & 0x26) | ((f & 0x08) ? 0x200 : 0);
  }
  void GetDescription(char* buffer, std::uint32_t length) override {
    ReadText(header_, headerSize_, Header()->textOffset, Header()->textLength, buffer, length);
  }
  void GetVersion(int* version, int* minor) override {
    if (version) *version = static_cast<int>(Header()->version.Get());
    if (minor) *minor = 0;
  }
  void GetCreateTime(int* y, int* mo, int* d, int* h, int* mi, int* s) override {
    SplitStamp(Header()->created, y, mo, d, h, mi, s);
  }
  void GetModifyTime(int* y, int* mo, int* d, int* h, int* mi, int* s) override {
    SplitStamp(Header()->modified, y, mo, d, h, mi, s);
  }
  std::uint32_t GetPartitionCount() override { return static_cast<std::uint32_t>(names_.size()); }
  std::uint32_t GetSpanCount() override {
    std::uint32_t spans = 0;
    if (container_) container_->GetInfo(nullptr, &spans, nullptr, nullptr);
    return spans;
  }
  std::uint64_t GetImageSize() override {
    std::uint64_t size = 0;
    if (container_) container_->GetInfo(nullptr, nullptr, &size, nullptr);
    return size;
  }
  // Changes only the buffer; Close writes it out because headerDirty_ is set. The size field has
  // to follow the text, since ReadHeader refuses a header whose text reaches beyond its size.
  std::uint32_t SetDescription(const char* text) override {
    if (!writing_) return ERR_IMG_STATE;
    ZkiHeader* h = Header();
    h->textLength = ReplaceText(header_, &headerSize_, h->textOffset, h->textLength, text);
    h->size = headerSize_;
    headerDirty_ = true;
    return IMG_OK;
  }

  std::uint32_t OpenPartition(std::uint32_t index) override {
    if (!reading_) return ERR_IMG_STATE;
    if (index >= names_.size()) return ERR_IMG_NO_SUCH_NAME;
    // An open stream belongs to the partition being left, so it is ended before the record
    // changes.
    EndStream();
    // Clearing the buffer first keeps values of the previous partition out of the part that a
    // shorter record does not fill.
    std::memset(record_, 0, sizeof(record_));
    std::uint32_t tag = 0, got = 0;
    const std::uint32_t r = container_->GetStreamInfo(names_[index].c_str(), &tag, nullptr, nullptr, record_,
                                                      kBlockSize, &got);
    if (r != IMG_OK) return r;
    if (!ValidRecord(tag, record_, got)) return ERR_IMAGE_CORRUPT;
    // Uses the size the record states, which may be less than the bytes read; the text getters
    // take it as their limit.
    recordSize_ = Record()->size;
    current_ = static_cast<int>(index);
    return IMG_OK;
  }

  std::uint32_t AddPartition(int* index) override {
    if (!writing_) return ERR_IMG_STATE;
    // Writes the previous partition's record while its name and values are still current.
    ClosePartition();
    std::string name;
    const std::uint32_t count = static_cast<std::uint32_t>(names_.size());
    std::uint32_t r = ERR_IMAGE_NO_ROOM;
    // Numbering starts at the partition count: with 3 partitions listed it tries "zki/part3" and
    // goes on to "zki/part53" at most. Only a name already in use moves the search on; any other
    // outcome of the creation ends it. If all are taken, the answer is ERR_IMAGE_NO_ROOM.
    for (std::uint32_t i = 0; i < kNameTries; ++i) {
      name = "zki/part" + std::to_string(count + i);
      if (container_->GetStreamInfo(name.c_str(), nullptr, nullptr, nullptr, nullptr, 0, nullptr) == IMG_OK) continue;
      std::uint32_t error = 0;
      // Claims the name with an empty stream and lets the writer go at once, because the record's
      // values arrive later through the setters and ClosePartition stores them.
      CanStreamWriter* w = container_->CreateStream(name.c_str(), kPartTag, 0, &error);
      r = w ? IMG_OK : error;
      if (w) w->Release();
      break;
    }
    if (r != IMG_OK) return r;
    std::memset(record_, 0, sizeof(record_));
    PartRecord* rec = Record();
    rec->magic = kPartTag;
    rec->size = sizeof(PartRecord);
    // The texts start right behind the fixed fields, at byte 144.
    rec->textOffset = sizeof(PartRecord);
    rec->created = StampNow();
    recordSize_ = sizeof(PartRecord);
    names_.push_back(name);
    // The index is the place in names_, which can differ from the number in the stream name when
    // numbers were skipped.
    current_ = static_cast<int>(count);
    if (index) *index = static_cast<int>(count);
    return IMG_OK;
  }

  // In a reading session this only forgets the partition. When writing it stores the whole record,
  // and a failure there is remembered for Close while this call still answers IMG_OK. Afterwards
  // the record is all zeros, so the getters answer 0 until another partition is opened or added.
  std::uint32_t ClosePartition() override {
    EndStream();
    if (writing_ && current_ >= 0) {
      const std::int64_t frame = container_->GetCurrentFrame();
      // Keeps the container's position at closing time for GotoPartitionSpan; a negative frame is
      // stored as 0xFFFFFFFF.
      Record()->frameNumber = frame < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(frame);
      Remember(container_->SetStreamData(names_[static_cast<std::size_t>(current_)].c_str(), record_, recordSize_));
    }
    current_ = -1;
    std::memset(record_, 0, sizeof(record_));
    recordSize_ = 0;
    return IMG_OK;
  }
  std::uint32_t DeletePartition(std::uint32_t) override { return ERR_IMG_STATE; }

  std::uint32_t GetPartFlags() override { return Record()->flags; }
  void GetPartCreateTime(int* y, int* mo, int* d, int* h, int* mi, int* s) override {
    SplitStamp(Record()->created, y, mo, d, h, mi, s);
  }
  void GetPartLabel(char* buffer, std::uint32_t length) override {
    ReadText(record_, recordSize_, Record()->textOffset, Record()->text1Length, buffer, length);
  }
  void GetPartText2(char* buffer, std::uint32_t length) override {
    // Worked out in 64 bits, so the sum cannot wrap before it is compared. In a record of 144
    // bytes without texts the place is 144, equal to the size, and the answer is an empty string.
    const std::uint64_t at = std::uint64_t{Record()->textOffset} + 2ull * Record()->text1Length;
    if (at >= recordSize_) {
      CopyOut(buffer, length, "");
      return;
    }
    ReadText(record_, recordSize_, static_cast<std::uint32_t>(at), Record()->text2Length, buffer, length);
  }

// Getter and setter work on the record in memory and check no range. A set value reaches the image
// only if a writing session closes the partition later, so the setters belong between AddPartition
// and ClosePartition.
#define ZK_RECORD_FIELD(Getter, Setter, field)                     \
  std::uint32_t Getter() override { return Record()->field; }      \
  void Setter(std::uint32_t value) override { Record()->field = value; }
  ZK_RECORD_FIELD(GetPartitionType, SetPartitionType, partitionType)
  ZK_RECORD_FIELD(GetFileSystemType, SetFileSystemType, fileSystemType)
  ZK_RECORD_FIELD(GetDriveLetter, SetDriveLetter, driveLetter)
  ZK_RECORD_FIELD(GetSectorSize, SetSectorSize, sectorSize)
  ZK_RECORD_FIELD(GetFatParam1, SetFatParam1, fatParam1)
  ZK_RECORD_FIELD(GetFatParam2, SetFatParam2, fatParam2)
  ZK_RECORD_FIELD(GetTotalSectors, SetTotalSectors, totalSectors)
  ZK_RECORD_FIELD(GetMinimumSectors, SetMinimumSectors, minimumSectors)
  ZK_RECORD_FIELD(GetSectorsPerBlock, SetSectorsPerBlock, sectorsPerBlock)
  ZK_RECORD_FIELD(GetBlockCount, SetBlockCount, blockCount)
  ZK_RECORD_FIELD(GetUsedBlockCount, SetUsedBlockCount, usedBlockCount)
  ZK_RECORD_FIELD(GetBitmapMark1, SetBitmapMark1, bitmapMark1)
  ZK_RECORD_FIELD(GetBitmapMark2, SetBitmapMark2, bitmapMark2)
  ZK_RECORD_FIELD(GetSpare1, SetSpare1, spare1)
  ZK_RECORD_FIELD(GetSpare2, SetSpare2, spare2)
  ZK_RECORD_FIELD(GetSpare3, SetSpare3, spare3)
  ZK_RECORD_FIELD(GetTableIndex, SetTableIndex, tableIndex)
  ZK_RECORD_FIELD(GetSpare4, SetSpare4, spare4)
  ZK_RECORD_FIELD(GetDiskSignature, SetDiskSignature, diskSignature)
  ZK_RECORD_FIELD(GetNetWareBlockShift, SetNetWareBlockShift, nwBlockShift)
  ZK_RECORD_FIELD(GetNetWareEntryByte23, SetNetWareEntryByte23, nwEntryByte23)
  ZK_RECORD_FIELD(GetNetWareBlockCount, SetNetWareBlockCount, nwBlockCount)
  ZK_RECORD_FIELD(GetNetWareFirstFatBlock, SetNetWareFirstFatBlock, nwFirstFatBlock)
  ZK_RECORD_FIELD(GetNetWareMirrorFatBlock, SetNetWareMirrorFatBlock, nwMirrorFatBlock)
  ZK_RECORD_FIELD(GetNetWareFirstDirBlock, SetNetWareFirstDirBlock, nwFirstDirBlock)
  ZK_RECORD_FIELD(GetNetWareMirrorDirBlock, SetNetWareMirrorDirBlock, nwMirrorDirBlock)
  ZK_RECORD_FIELD(GetStartSector, SetStartSector, startSector)
#undef ZK_RECORD_FIELD
  void SetPartFlags(std::uint32_t value) override { Record()->flags = value; }

  // Only the low 16 bits are kept, so 0x10005 is stored as 5. The two mask setters below keep the
  // low 8 bits in the same way.
  void SetLogicalIndex(std::uint32_t value) override { Record()->logicalIndex = static_cast<std::uint16_t>(value); }
  void SetMbrUsedMask(std::uint32_t value) override { Record()->mbrUsedMask = static_cast<std::uint8_t>(value); }
  void SetMbrExtendedMask(std::uint32_t value) override {
    Record()->mbrExtendedMask = static_cast<std::uint8_t>(value);
  }
  void SetPartLabel(const char* text) override {
    PartRecord* r = Record();
    // The second text may already be set: it moves with the change in length. Replacing a label of
    // 2 units by one of 5 shifts it up by 6 bytes, and its place is still found because it is
    // derived from text1Length.
    r->text1Length = ReplaceText(record_, &recordSize_, r->textOffset, r->text1Length, text);
    r->size = recordSize_;
  }
  void SetPartText2(const char* text) override {
    PartRecord* r = Record();
    // Both texts share one block, so the label can use up the room: after a label of 178 units in
    // a new record, this one is stored with 0 units.
    r->text2Length = ReplaceText(record_, &recordSize_, r->textOffset + 2 * r->text1Length, r->text2Length, text);
    r->size = recordSize_;
  }

  // Passes on the frame number saved when the partition was closed, so a partition must be open
  // for the hint to mean anything.
  std::uint32_t GotoPartitionSpan() override {
    if (container_) container_->SetSpanHint(Record()->frameNumber);
    return IMG_OK;
  }
  std::uint32_t IsNativeFormat() override { return 1; }

  std::uint32_t CreateMbrStream() override {
    if (!writing_) return ERR_IMG_STATE;
    return StartWriter("zki/mbr", kMbrTag);
  }
  std::uint32_t OpenMbrStream(std::uint64_t* size) override {
    if (!reading_) return ERR_IMG_STATE;
    return StartReader("zki/mbr", size);
  }
  std::uint32_t ReadStream(void* buffer, std::uint32_t length, std::uint32_t* done) override {
    if (done) *done = 0;
    if (!reader_) return ERR_IMG_STATE;
    std::uint32_t got = 0;
    const std::uint32_t r = reader_->Read(position_, buffer, length, &got);
    if (r != IMG_OK) return r;
    // Moves on by the bytes really read, so a short read continues where it stopped. On an error
    // the position stays and `done` remains 0.
    position_ += got;
    if (done) *done = got;
    return IMG_OK;
  }
  std::uint32_t WriteStream(const void* buffer, std::uint32_t length) override {
    if (!writer_) return ERR_IMG_STATE;
    // The first write error sticks until the stream is ended. Without this, a caller that carries
    // on could put later data behind a piece that is missing.
    if (streamError_ != IMG_OK) return streamError_;
    const std::uint32_t r = writer_->Write(position_, buffer, length);
    if (r != IMG_OK) {
      streamError_ = r;
      return r;
    }
    position_ += length;
    return IMG_OK;
  }
  std::uint32_t CloseStream() override {
    EndStream();
    return IMG_OK;
  }
  // Opening needs a reading session and creating a writing one, both with a current partition, and
  // each call ends the stream that was open before. Of the streams opened here, "ubmap" and
  // "udata" are also measured against the record.
  std::uint32_t OpenSbmapStream(std::uint64_t* size) override { return OpenPartStream("sbmap", size); }
  std::uint32_t OpenUbmapStream(std::uint64_t* size) override { return OpenPartStream("ubmap", size); }
  std::uint32_t OpenSdataStream(std::uint64_t* size) override { return OpenPartStream("sdata", size); }
  std::uint32_t OpenUdataStream(std::uint64_t* size) override { return OpenPartStream("udata", size); }
  std::uint32_t CreateSbmapStream() override { return CreatePartStream("sbmap"); }
  std::uint32_t CreateUbmapStream() override { return CreatePartStream("ubmap"); }
  std::uint32_t CreateSdataStream() override { return CreatePartStream("sdata"); }
  std::uint32_t CreateUdataStream() override { return CreatePartStream("udata"); }
  std::uint32_t CloseDataStream() override { return CloseStream(); }
  std::uint32_t SeekStream(std::uint32_t low, std::uint32_t high) override {
    // A high half of 1 and a low half of 0x10 give position 0x100000010. Opening or creating a
    // stream sets the position back to 0, so a seek has to come after it.
    position_ = std::uint64_t{high} << 32 | low;
    return IMG_OK;
  }
  std::uint32_t ReadDataStream(void* buffer, std::uint32_t length, std::uint32_t* done) override {
    return ReadStream(buffer, length, done);
  }
  std::uint32_t WriteDataStream(const void* buffer, std::uint32_t length) override {
    return WriteStream(buffer, length);
  }

  // ---- Used by the entry points ----
  std::uint32_t Attach(CanContainer* container, bool writing) {
    // Takes over the caller's reference without adding one; Close or Discard gives it back.
    container_ = container;
    writing_ = writing;
    reading_ = !writing;
    path_ = container->GetPath();
    return IMG_OK;
  }
  std::uint32_t WriteNewHeader() {
    std::memset(header_, 0, sizeof(header_));
    ZkiHeader* h = Header();
    h->magic = kZkiTag;
    h->size = sizeof(ZkiHeader);
    h->version = kHeaderVersion;
    h->minReader = kHeaderVersion;
    h->textOffset = sizeof(ZkiHeader);
    // Both times come from one call, so a new image shows the same creation and change time.
    h->created = h->modified = StampNow();
    headerSize_ = sizeof(ZkiHeader);
    std::uint32_t error = 0;
    CanStreamWriter* w = container_->CreateStream("zki", kZkiTag, 0, &error);
    if (!w) return error;
    const std::uint32_t r = w->SetData(header_, headerSize_);
    w->Release();
    return r;
  }
  // Reads and checks the image header and lists the partition records.
  std::uint32_t ReadHeader(bool forWriting) {
    std::uint32_t tag = 0, got = 0;
    std::memset(header_, 0, sizeof(header_));
    if (container_->GetStreamInfo("zki", &tag, nullptr, nullptr, header_, kBlockSize, &got) != IMG_OK ||
        tag != kZkiTag || got < sizeof(ZkiHeader))
      return ERR_NOT_AN_IMAGE_FILE;
    const ZkiHeader* h = Header();
    // The stated size must lie within the bytes read and cover the description: a text of 10 units
    // at offset 36 needs a size of at least 56.
    if (h->magic != kZkiTag || h->size < sizeof(ZkiHeader) || h->size > got ||
        h->size < std::uint64_t{h->textOffset} + 2ull * h->textLength || h->version < h->minReader)
      return ERR_NOT_AN_IMAGE_FILE;
    if (h->size > kBlockSize || h->minReader > kHeaderVersion) return ERR_IMAGE_NEWER_VERSION;
    // Reading accepts a later version as long as minReader allows it, but appending needs the
    // exact version. An image with version 5 and minReader 4 can be read and not extended.
    if (forWriting && h->version != kHeaderVersion) return ERR_IMAGE_NEWER_VERSION;
    headerSize_ = h->size;
    names_.clear();
    char name[256];
    std::uint32_t error = 0;
    CanStreamEnumerator* e = container_->EnumStreams("zki", name, sizeof(name), &error);
    // No enumerator and no error means that nothing lies below "zki", which is a valid image
    // without partitions.
    if (!e) return error == IMG_OK ? IMG_OK : ERR_IMAGE_CORRUPT;
    std::uint32_t more = IMG_OK;
    while (more == IMG_OK) {
      const std::string full = std::string("zki/") + name;
      std::uint8_t block[kBlockSize] = {};
      std::uint32_t n = 0;
      // A partition record that does not hold together keeps its place: opening it answers
      // ERR_IMAGE_CORRUPT, so that a reader learns of it instead of seeing fewer partitions.
      if (container_->GetStreamInfo(full.c_str(), &tag, nullptr, nullptr, block, kBlockSize, &n) == IMG_OK &&
          tag == kPartTag)
        names_.push_back(full);
      more = e->Next(name, sizeof(name));
    }
    e->Release();
    if (forWriting) {
      Header()->modified = StampNow();
      // An appending session gets its new change time written at Close even if nothing else in the
      // header changed.
      headerDirty_ = true;
    }
    return IMG_OK;
  }

 private:
  ~PartStoreImpl() override {
    // Letting go of a writing store without Discard completes the image; it does not drop it.
    if (container_) Close();
  }
  ZkiHeader* Header() { return reinterpret_cast<ZkiHeader*>(header_); }
  PartRecord* Record() { return reinterpret_cast<PartRecord*>(record_); }
  void Remember(std::uint32_t r) {
    if (firstError_ == IMG_OK) firstError_ = r;
  }
  static bool ValidRecord(std::uint32_t tag, const std::uint8_t* block, std::uint32_t got) {
    if (tag != kPartTag || got < kMinRecordBytes) return false;
    const auto* r = reinterpret_cast<const PartRecord*>(block);
    // The fixed part and both texts must fit in the stated size: offset 144 with texts of 5 and 3
    // units needs 160 bytes. The sums are 64-bit so that large lengths cannot wrap and pass.
    return r->magic == kPartTag && r->size <= got && r->size >= kMinRecordBytes &&
           r->size >= std::uint64_t{r->textOffset} + 2ull * (std::uint64_t{r->text1Length} + r->text2Length);
  }
  // May be called with no stream open. Position and write error start afresh, so neither carries
  // over into the next stream.
  void EndStream() {
    if (reader_) reader_->Release();
    if (writer_) writer_->Release();
    reader_ = nullptr;
    writer_ = nullptr;
    position_ = 0;
    streamError_ = IMG_OK;
  }
  std::uint32_t StartWriter(const std::string& name, std::uint32_t tag) {
    EndStream();
    std::uint32_t error = 0;
    writer_ = container_->CreateStream(name.c_str(), tag, 0, &error);
    return writer_ ? IMG_OK : error;
  }
  std::uint32_t StartReader(const std::string& name, std::uint64_t* size) {
    EndStream();
    std::uint32_t error = 0;
    reader_ = container_->OpenStream(name.c_str(), &error);
    if (!reader_) return error;
    if (size) *size = reader_->GetSize();
    return IMG_OK;
  }
  std::string PartStreamName(const char* part) const {
    // Gives names such as "zki/part3/ubmap". current_ is used as an index here, so the callers
    // first make sure that it is not negative.
    std::string name = names_[static_cast<std::size_t>(current_)] + "/" + part;
    if (name.size() > kMaxStreamName) name.resize(kMaxStreamName);
    return name;
  }
  std::uint32_t OpenPartStream(const char* part, std::uint64_t* size) {
    if (!reading_ || current_ < 0) return ERR_IMG_STATE;
    std::uint64_t length = 0;
    std::uint32_t r = StartReader(PartStreamName(part), &length);
    if (r != IMG_OK) return r;
    // Measured before the length is handed out; on a mismatch the reader is released again and the
    // caller's `size` stays untouched.
    if (!StreamFitsRecord(part, length)) {
      EndStream();
      return ERR_IMAGE_CORRUPT;
    }
    if (size) *size = length;
    return IMG_OK;
  }
  // The used-block streams must be as long as the partition record says: the bitmap one bit a
  // block (padded to at most a whole sector), the data every used block, only the last of them
  // possibly cut short at the partition's end. Anything else is a damaged or altered image, and
  // reading it would hand out wrong partition data.
  bool StreamFitsRecord(std::string_view part, std::uint64_t length) {
    const PartRecord* r = Record();
    if (part == "ubmap") {
      // 1000 blocks need 125 bytes, and a stream of 125 to 512 bytes is accepted.
      const std::uint64_t bits = (std::uint64_t{r->blockCount} + 7) / 8;
      return length >= bits && length <= (bits + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    }
    if (part == "udata") {
      const std::uint64_t used = r->usedBlockCount;
      // A record with sector size 0 is measured with sectors of 512 bytes.
      const std::uint64_t sector = r->sectorSize != 0 ? std::uint64_t{r->sectorSize} : kSectorBytes;
      const std::uint64_t block = std::uint64_t{r->sectorsPerBlock} * sector;
      if (used == 0) return length == 0;
      // With 10 used blocks of 8 sectors of 512 bytes a block is 4096 bytes, so the length must be
      // 36865 to 40960: nine full blocks and at least one byte of the tenth.
      return block != 0 && length > (used - 1) * block && length <= used * block;
    }
    return true;
  }
  std::uint32_t CreatePartStream(const char* part) {
    if (!writing_ || current_ < 0) return ERR_IMG_STATE;
    return StartWriter(PartStreamName(part), 0);
  }

  std::uint32_t refs_ = 1;
  CanContainer* container_ = nullptr;
  bool reading_ = false, writing_ = false;
  std::string path_;
  // Full stream names in the order the container listed them, with added partitions at the end.
  // The place in this list is the partition index callers use.
  std::vector<std::string> names_;
  int current_ = -1;
  std::uint8_t record_[kBlockSize] = {};
  std::uint32_t recordSize_ = 0;
  std::uint8_t header_[kBlockSize] = {};
  std::uint32_t headerSize_ = 0;
  bool headerDirty_ = false;
  // First failure of a write-back whose own call reports success; Close answers it and clears it.
  std::uint32_t firstError_ = IMG_OK;
  CanStreamReader* reader_ = nullptr;
  CanStreamWriter* writer_ = nullptr;
  std::uint64_t position_ = 0;
  std::uint32_t streamError_ = IMG_OK;
};

PartStore* Answer(PartStore* store, std::uint32_t code, int* error) {
  if (error) *error = static_cast<int>(code);
  return store;
}

bool Exists(const char* path) {
  std::string normal;
  FileInfo info;
  return path && NormalizePath(path, &normal) && FsGetInfo(normal, &info);
}

// Opens the current format for reading: the container, the header and the partition list.
PartStoreImpl* OpenNative(const char* path, MEDIA_CHANGE_CALLBACK* callback, std::uint32_t* error) {
  CanContainer* c = CanContainer::Open(path, callback, error);
  if (!c) return nullptr;
  auto* store = new (std::nothrow) PartStoreImpl();
  if (!store) {
    // Until Attach the container belongs to this function and must be released by hand. After it,
    // releasing the store is enough, because its destructor closes the container.
    c->Release();
    *error = ERR_IMAGE_NO_MEMORY;
    return nullptr;
  }
  store->Attach(c, false);
  *error = store->ReadHeader(false);
  if (*error != IMG_OK) {
    store->Release();
    return nullptr;
  }
  return store;
}

// A store over a container open for writing: a new image gets its header, an appended one has
// its header read. On failure what this session wrote goes again.
PartStore* StartWriting(CanContainer* c, bool fresh, int* error) {
  auto* store = new (std::nothrow) PartStoreImpl();
  if (!store) {
    c->Discard();
    c->Release();
    return Answer(nullptr, ERR_IMAGE_NO_MEMORY, error);
  }
  store->Attach(c, true);
  const std::uint32_t code = fresh ? store->WriteNewHeader() : store->ReadHeader(true);
  if (code != IMG_OK) {
    // Must come before Release: the destructor would otherwise close the container normally and
    // keep the unfinished session.
    store->Discard();
    store->Release();
    return Answer(nullptr, code, error);
  }
  return Answer(store, IMG_OK, error);
}

// The older format is chosen only when span 0 exists and its first header is not one of ours.
bool OlderFormat(const char* path) { return Exists(path) && !CanContainer::LooksLikeContainer(path); }

}  // namespace
}  // namespace zk::imagestore

using namespace zk::imagestore;

extern "C" PartStore* PartStoreOpenReadOnly(const char* path, MEDIA_CHANGE_CALLBACK* callback, int* error) {
  if (!path) return Answer(nullptr, ERR_IMAGE_NOT_FOUND, error);
  if (IsSpanStylePath(path)) return Answer(nullptr, ERR_IMAGE_NAME_RESERVED_EXT, error);
  // A path that does not exist is not taken for the older format; it goes on to the container,
  // whose error code is the one answered.
  if (OlderFormat(path)) return LegacyOpenReadOnly(path, callback, error);
  std::uint32_t code = IMG_OK;
  PartStore* store = OpenNative(path, callback, &code);
  return Answer(store, code, error);
}

extern "C" PartStore* PartStoreOpenWriteOnly(const char* path, std::uint32_t maxSpanLow, std::uint32_t maxSpanHigh,
                                             MEDIA_CHANGE_CALLBACK* callback, int* error) {
  if (!path) return Answer(nullptr, ERR_IMAGE_NOT_FOUND, error);
  std::uint32_t code = IMG_OK;
  // The two halves form one 64-bit span limit: high 1 and low 0 mean 4294967296. Appending has no
  // branch for the older format.
  CanContainer* c = CanContainer::OpenAppend(path, std::uint64_t{maxSpanHigh} << 32 | maxSpanLow, callback, &code);
  if (!c) return Answer(nullptr, code, error);
  return StartWriting(c, false, error);
}

extern "C" PartStore* PartStoreCreateNew(const char* path, const char16_t* password, std::uint32_t maxSpanLow,
                                         std::uint32_t maxSpanHigh, std::uint32_t flags,
                                         MEDIA_CHANGE_CALLBACK* callback, int* error) {
  if (!path) return Answer(nullptr, ERR_IMAGE_OPEN, error);
  std::uint32_t can = CAN_CREATE_DATA_CRC | CAN_CREATE_OLD_READER_GUARD;
  // If both compression flags are set, B wins and A is ignored.
  if (flags & PARTSTORE_COMPRESS_B) can |= CAN_CREATE_COMPRESS_B;
  else if (flags & PARTSTORE_COMPRESS_A) can |= CAN_CREATE_COMPRESS_A;
  if (flags & PARTSTORE_ZLIB) can |= CAN_CREATE_ZLIB;
  if (flags & PARTSTORE_VERIFY) can |= CAN_CREATE_VERIFY;
  if (flags & PARTSTORE_REPAIR) can |= CAN_CREATE_REPAIR;
  if (flags & 0x40) can |= 0x40;
  if (flags & 0x100) can |= CAN_CREATE_NO_APPEND;
  std::uint32_t code = IMG_OK;
  CanContainer* c =
      CanContainer::Create(path, password, std::uint64_t{maxSpanHigh} << 32 | maxSpanLow, can, callback, &code);
  if (!c) return Answer(nullptr, code, error);
  return StartWriting(c, true, error);
}

extern "C" std::uint32_t PartStoreDelete(const char* path, MEDIA_CHANGE_CALLBACK* callback) {
  if (!path) return ERR_IMAGE_NOT_FOUND;
  return CanContainer::DeleteImage(path, callback);
}

// Works on the container alone and builds no store, so partition records are not compared with
// their streams here.
extern "C" std::uint32_t PartStoreVerify(const char* path, MEDIA_CHANGE_CALLBACK* callback) {
  if (!path) return ERR_IMAGE_NOT_FOUND;
  std::uint32_t code = IMG_OK;
  CanContainer* c = CanContainer::Open(path, callback, &code);
  if (!c) return code;
  code = c->Verify();
  c->Release();
  return code;
}

// First opens each partition with its used-block bitmap and data, which compares their lengths
// with the record, and stops at the first error. Only when all agree does the container's own
// verification follow.
extern "C" std::uint32_t PartStoreVerifyData(const char* path, MEDIA_CHANGE_CALLBACK* callback) {
  if (!path) return ERR_IMAGE_NOT_FOUND;
  if (IsSpanStylePath(path)) return ERR_IMAGE_NAME_RESERVED_EXT;
  if (OlderFormat(path)) return LegacyVerifyData(path, callback);
  std::uint32_t code = IMG_OK;
  PartStoreImpl* store = OpenNative(path, callback, &code);
  if (!store) return code;
  for (std::uint32_t i = 0; i < store->GetPartitionCount() && code == IMG_OK; ++i) {
    code = store->OpenPartition(i);
    // Streams that disagree with their record are damage; a stream that was never written is not.
    for (auto open : {&PartStoreImpl::OpenUbmapStream, &PartStoreImpl::OpenUdataStream}) {
      // Any other failure to open a stream is passed over and leaves the result as it was.
      if (code == IMG_OK && (store->*open)(nullptr) == ERR_IMAGE_CORRUPT) code = ERR_IMAGE_CORRUPT;
    }
  }
  // The store gives up its container before PartStoreVerify opens the same path again.
  store->Release();
  return code != IMG_OK ? code : PartStoreVerify(path, callback);
}
