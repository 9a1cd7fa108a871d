/*
 * Reads images of the older format, whose data may run over several span files, and serves one
 * current partition at a time. Open loads the header into a fixed buffer; OpenPartition then finds
 * a record, picks the decoding method and rewinds, and the bitmap, data and record calls work on
 * that partition. File contents are read through ReadAt, which keeps one span file open and has
 * OpenSpan switch files, prompting on removable media. Reads and seeks share the position fields,
 * so their order matters. A declined prompt sets a cancelled state that later reads and seeks
 * respect.
 */
#include "imagestore/older_image.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "imagestore/older_image_decode.h"
#include "imagestore/older_password.h"

namespace zk::imagestore {

using older::OlderHeader;
using older::OlderRecord;

namespace {

// Bit in the flags that FsGetDriveKind fills in.
constexpr std::uint32_t kDriveRemovable = 0x01;

// Overlays the header structure on the raw bytes, so the buffer must already have its full size.
// The reference stays good while the vector is not resized, and it sees bytes that a later ReadAt
// puts into the same buffer.
const OlderHeader& HeaderOf(const std::vector<std::uint8_t>& image) {
  return *reinterpret_cast<const OlderHeader*>(image.data());
}

// The dot of a short extension (at most three characters after it) in the last path component,
// or npos.
std::size_t ShortExtensionDot(const std::string& path) {
  // A dot before the last slash belongs to a directory: "/a.b/image" has no extension.
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string::npos;
  // "disk.img" has three characters after the dot and loses them; "disk.backup" has six and is
  // kept whole, so its span 2 is "disk.backup.002".
  if (path.size() - dot - 1 > 3) return std::string::npos;
  return dot;
}

}  // namespace

// Span 1 is the path itself, whatever its extension. For "disk.img", span 0 is "disk.ZKU" and span
// 2 is "disk.002"; three digits are a minimum, so span 1000 gives "disk.1000".
std::string OlderSpanName(const std::string& path, std::uint32_t span) {
  if (span == 1) return path;
  const std::size_t dot = ShortExtensionDot(path);
  std::string name = dot == std::string::npos ? path : path.substr(0, dot);
  if (span == 0) return name + ".ZKU";
  char number[16];
  // The dot, at most ten digits of a 32-bit number and the terminator take 12 of the 16 bytes.
  std::snprintf(number, sizeof number, ".%03u", span);
  return name + number;
}

ImageStore::~ImageStore() { Close(); }

std::uint32_t ImageStore::AddRef() { return ++references_; }

// The remaining count is held in a local because the members are gone after the delete.
std::uint32_t ImageStore::Release() {
  const std::uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

// The header buffer and path stay, so header values can still be asked for. Span tables are
// dropped, which ends the life of pointers given out by GetSpanTable.
std::uint32_t ImageStore::Close() {
  ClosePartition(0);
  file_.reset();
  fileSpan_ = 0;
  spanTables_.clear();
  return IMG_OK;
}

// ---- Opening ----------------------------------------------------------------------------------

std::uint32_t ImageStore::Open(const std::string& path, MEDIA_CHANGE_CALLBACK* callback) {
  path_ = path;
  callback_ = callback;
  removable_ = OnRemovableMedia(path_);
  try {
    // The buffer gets its full size once, filled with zeros: parts the file does not cover read as
    // zero, and the bounds checks in HeaderCopy and ApplyUpdatedRecord can rely on its size.
    header_.assign(older::kHeaderImageSize, 0);
  } catch (const std::bad_alloc&) {
    return ERR_IMAGE_NO_MEMORY;
  }

  // On removable media the .ZKU file is accepted when span 1 is absent. The span number must be
  // set before LoadHeader, which chooses the expected magic by it.
  FileObject* first = FsOpenRead(SpanPath(1));
  fileSpan_ = 1;
  if (first == nullptr && removable_) {
    first = FsOpenRead(SpanPath(0));
    fileSpan_ = 0;
  }
  if (first == nullptr) return ERR_IMAGE_OPEN;
  file_.reset(first);
  // ReadAt seeks only when the wanted offset differs from this field, so it must match the newly
  // opened file.
  filePosition_ = 0;

  std::uint32_t code = LoadHeader();
  if (code != IMG_OK) return code;
  // With this flag the record copies are in span 0 and are overlaid on the header read from span
  // 1; an image opened by span 0 skips this step.
  if ((HeaderOf(header_).flags & older::HEADER_RECORDS_IN_SPAN0) && fileSpan_ == 1) {
    code = LoadSpanZeroRecords();
    if (code != IMG_OK) return code;
  }
  if (removable_ && callback_) callback_->NotifyImageInfo(path_.c_str(), 1, GetSpanCount());
  // Without a callback this pass is left out, and a bad record surfaces at the OpenPartition that
  // needs it. With one, the pass can prompt for the spans that hold the records.
  if (callback_) {
    if (GetSpanCount() == 0) return ERR_IMAGE_CORRUPT;
    // Open every partition once, so that damaged records show now.
    for (std::uint32_t n = 1; n <= GetPartitionCount(); ++n) {
      code = OpenPartition(n, 0);
      if (code != IMG_OK) return code;
    }
    // No partition is current after opening; callers must choose one before asking for record
    // values or data.
    ClosePartition(0);
  }
  return IMG_OK;
}

// Reads in two steps: a fixed first part that holds the magic and the header size, then the rest
// up to that size. The span file is already open here, so ReadAt does not go through OpenSpan.
std::uint32_t ImageStore::LoadHeader() {
  std::uint32_t done = 0;
  std::uint32_t code = ReadAt(fileSpan_, 0, header_.data(), older::kFirstHeaderPart, &done);
  if (code != IMG_OK) return code;
  if (done < older::kFirstHeaderPart) return ERR_IMAGE_CORRUPT;
  const OlderHeader& header = HeaderOf(header_);
  const std::uint32_t magic = header.magic;
  const bool magicFits = fileSpan_ == 0 ? magic == older::kSpanZeroMagic
                                        : magic == older::kHeaderMagicA || magic == older::kHeaderMagicB;
  if (!magicFits) return ERR_IMAGE_CORRUPT;
  // The amount read is capped at the buffer, while headerSize itself stays as stored because
  // FindPartition uses it as the offset of the first record in span 1.
  const std::uint32_t size = std::min<std::uint32_t>(header.headerSize, older::kHeaderImageSize);
  if (size > older::kFirstHeaderPart) {
    const std::uint32_t rest = size - older::kFirstHeaderPart;
    code = ReadAt(fileSpan_, older::kFirstHeaderPart, header_.data() + older::kFirstHeaderPart, rest, &done);
    if (code != IMG_OK) return code;
    if (done < rest) return ERR_IMAGE_CORRUPT;
  }
  if (header.readerVersion >= older::kOldestReaderRefused) return ERR_IMAGE_NEWER_VERSION;
  version_ = header.formatVersion;
  // A stored version of 0 is resolved by the header's size: exactly the first part means 1,
  // anything else 2. In the first case the span count is written into the buffer itself, since
  // GetSpanCount reads it from there.
  if (version_ == 0) {
    if (header.headerSize == older::kFirstHeaderPart) {
      version_ = 1;
      // An early header has one span and nothing past its first 512 bytes.
      reinterpret_cast<OlderHeader*>(header_.data())->spanCount = 1;
    } else {
      version_ = 2;
    }
  }
  return IMG_OK;
}

// Fetches the record copies kept in span 0 and leaves that file open; the next read from another
// span switches back.
std::uint32_t ImageStore::LoadSpanZeroRecords() {
  std::uint32_t code = OpenSpan(0, kNoCheck);
  if (code != IMG_OK) return code;
  // A separate buffer keeps span 1's header in header_ intact; only the area of the record copies
  // is replaced.
  std::vector<std::uint8_t> first(older::kSpanZeroHeaderSize);
  std::uint32_t done = 0;
  code = ReadAt(0, 0, first.data(), older::kSpanZeroHeaderSize, &done);
  if (code != IMG_OK) return code;
  const OlderHeader& spanZero = HeaderOf(first);
  // The image id ties the .ZKU file to this image, so one from another image set is refused.
  // OpenSpan was told not to check, as this file starts with a header and not a record.
  if (done < older::kSpanZeroHeaderSize || spanZero.magic != older::kSpanZeroMagic ||
      spanZero.imageId != GetImageId())
    return ERR_IMAGE_CORRUPT;
  const std::uint32_t size = spanZero.headerSize;
  if (size <= older::kSpanZeroHeaderSize) return IMG_OK;
  // Takes the smaller of what span 0 holds after its header and what fits behind the copies'
  // offset. The size check above keeps the first subtraction from wrapping.
  const std::uint32_t records = std::min(size - older::kSpanZeroHeaderSize, older::kHeaderImageSize - older::kRecordCopiesOffset);
  code = ReadAt(0, older::kSpanZeroHeaderSize, header_.data() + older::kRecordCopiesOffset, records, &done);
  if (code != IMG_OK) return code;
  return done < records ? ERR_IMAGE_CORRUPT : IMG_OK;
}

// ---- Span files ---------------------------------------------------------------------------------

bool ImageStore::OnRemovableMedia(const std::string& path) const {
  // A drive whose kind cannot be found counts as fixed, so a missing span file is then an error
  // and not a prompt.
  std::uint32_t flags = 0;
  return FsGetDriveKind(path, &flags) && (flags & kDriveRemovable);
}

// Makes a span file the open one. checkOffset names where a record of this image must be found
// (kNoCheck: the caller reads and checks it). On removable media a missing or foreign file makes
// the user prompt for the right medium.
std::uint32_t ImageStore::OpenSpan(std::uint32_t span, std::uint64_t checkOffset) {
  // Once the user has declined a medium, later calls fail here instead of asking again.
  if (cancelled_) return ERR_IMG_CANCELLED;
  // A file that is already open is taken as it is, without looking at checkOffset again.
  if (file_ && fileSpan_ == span) return IMG_OK;
  // The old file is closed before any prompt, so that its medium is free to be removed.
  file_.reset();
  const std::string name = SpanPath(span);
  const bool removable = OnRemovableMedia(name);
  // Each turn tries the file once and prompts if that fails; the loop ends on a fitting file, an
  // error or a refusal.
  for (bool first = true;; first = false) {
    FileObject* file = FsOpenRead(name);
    if (file != nullptr) {
      // These fields must be set before ReadRecord: it calls ReadAt, which would otherwise enter
      // OpenSpan again for the same span.
      file_.reset(file);
      fileSpan_ = span;
      filePosition_ = 0;
      if (checkOffset == kNoCheck) break;
      OlderRecord record;
      const std::uint32_t code = ReadRecord(span, checkOffset, &record);
      if (code == IMG_OK) break;
      file_.reset();
      // Only a record that does not fit counts as a wrong medium worth another prompt; a read
      // error, or a misfit on a fixed drive, is returned at once.
      if (!removable || code != ERR_IMAGE_CORRUPT) return code;
    } else {
      if (!removable) return ERR_IMAGE_OPEN;
      std::uint32_t status = 0;
      FileInfo info;
      // If the medium is in and the file is listed on it, changing media cannot help, so the
      // failed opening is reported.
      if (FsGetMediaStatus(name, &status) && (status & MEDIA_PRESENT) && FsGetInfo(name, &info)) return ERR_IMAGE_OPEN;
    }
    const std::uint32_t code = PromptForSpan(span, name, first);
    if (code != IMG_OK) return code;
  }
  if (callback_) {
    callback_->NotifyImageInfo(name.c_str(), removable ? span : 0, removable ? GetSpanCount() : 0);
  }
  return IMG_OK;
}

// Returns IMG_OK when the user wants another try. With no callback the answer stays 0, which has
// the same effect as a refusal.
std::uint32_t ImageStore::PromptForSpan(std::uint32_t span, const std::string& name, bool first) {
  std::uint32_t answer = 0;
  if (callback_) {
    if (!first) callback_->ReportWrongMedia(name.c_str());
    if (span == 1) answer = callback_->PromptFirstMedia(name.c_str());
    else if (span == 0) answer = callback_->PromptLastMedia(name.c_str());
    else answer = callback_->PromptMediaNumber(name.c_str(), span);
  }
  // Only the low byte decides: 0x100 is a refusal, 0x101 means go on. Nothing in the code here
  // clears cancelled_ again, so the refusal holds for the life of the store.
  if ((answer & 0xFF) == 0) {
    cancelled_ = true;
    return ERR_IMG_CANCELLED;
  }
  return IMG_OK;
}

// Reads from a span file without going on into the next one; a short count means the file ended.
std::uint32_t ImageStore::ReadAt(std::uint32_t span, std::uint64_t offset, void* buffer, std::uint32_t length,
                                 std::uint32_t* done) {
  *done = 0;
  if (cancelled_) return ERR_IMG_CANCELLED;
  // Opening is lazy: callers name the span they need, and the switch happens on the first read
  // from it.
  if (!file_ || fileSpan_ != span) {
    const std::uint32_t code = OpenSpan(span, CheckOffsetFor(span));
    if (code != IMG_OK) return code;
  }
  // Sequential reads go without a seek. After OpenSpan the position may already be past a checked
  // record, so it is compared and not assumed to be 0.
  if (filePosition_ != offset) {
    if (!file_->Seek(offset)) return ERR_IMAGE_READ;
    filePosition_ = offset;
  }
  std::uint32_t got = 0;
  if (!file_->Read(buffer, length, &got)) {
    // After a failed read the file's real position is unknown; all ones matches no offset in use
    // and forces a seek next time.
    filePosition_ = ~std::uint64_t{0};
    return ERR_IMAGE_READ;
  }
  filePosition_ += got;
  *done = got;
  return IMG_OK;
}

// Where a span file that opens must show a record of this image: at the current partition's
// record in its own span, at the start of any other span holding its data. Span 0 is checked when
// it is loaded, and record reads check what they read.
std::uint64_t ImageStore::CheckOffsetFor(std::uint32_t span) const {
  // For a partition whose record is in span 3 at offset 4096, opening span 3 checks offset 4096
  // and opening span 4 checks offset 0.
  if (span == 0 || !HasCurrent()) return kNoCheck;
  return span == partSpan_ ? recordOffset_ : 0;
}

// The image id check is what rejects a well-formed span file of another image, so the header must
// be loaded before this is used.
bool ImageStore::RecordFits(const OlderRecord& record) const {
  return older::IsRecordMagic(record.magic) && record.recordSize == older::kRecordSize &&
         record.imageId == GetImageId();
}

// Reads the record at (span, offset); an updated record naming that place takes its place.
std::uint32_t ImageStore::ReadRecord(std::uint32_t span, std::uint64_t offset, OlderRecord* record) {
  // Reads straight into the structure, so its layout must equal the stored one, and the caller's
  // record is overwritten even when the check then fails.
  std::uint32_t done = 0;
  const std::uint32_t code = ReadAt(span, offset, record, older::kRecordSize, &done);
  if (code != IMG_OK) return code;
  if (done < older::kRecordSize || !RecordFits(*record)) return ERR_IMAGE_CORRUPT;
  // The replacement comes after the check: the original place must hold a fitting record even if a
  // newer one supersedes it.
  ApplyUpdatedRecord(span, offset, record);
  return IMG_OK;
}

void ImageStore::ApplyUpdatedRecord(std::uint32_t span, std::uint64_t offset, OlderRecord* record) const {
  const OlderHeader& header = HeaderOf(header_);
  // The updated records follow the copies, one slot per partition: with three partitions the first
  // update is in the fourth slot. The 64-bit product keeps a large count from wrapping below the
  // bounds check.
  const std::uint64_t first = older::kRecordCopiesOffset + std::uint64_t{older::kRecordSize} * header.partitionCount;
  for (std::uint64_t k = 0; k < header.updatedCount; ++k) {
    const std::uint64_t at = first + k * older::kRecordSize;
    // Stops at the end of the buffer, however many updates the header claims.
    if (at + older::kRecordSize > header_.size()) break;
    const auto* updated = reinterpret_cast<const OlderRecord*>(header_.data() + at);
    // The first match wins. An update must pass the same checks as a record read from a file.
    if (updated->replacesSpan == span && updated->replacesOffset == offset && RecordFits(*updated)) {
      *record = *updated;
      return;
    }
  }
}

// The header's copy of a partition's record, or null when the header holds none.
const OlderRecord* ImageStore::HeaderCopy(std::uint32_t number) const {
  // Numbers start at 1, and 0 must be kept out by the caller, as FindPartition does. A slot past
  // the buffer or without a record magic gives null, and the caller walks the records instead.
  const std::uint64_t at = older::kRecordCopiesOffset + std::uint64_t{older::kRecordSize} * (number - 1);
  if (at + older::kRecordSize > header_.size()) return nullptr;
  const auto* copy = reinterpret_cast<const OlderRecord*>(header_.data() + at);
  return older::IsRecordMagic(copy->magic) ? copy : nullptr;
}

// Finds partition number's record: from the header copy when there is one, else by walking the
// records of span 1 from the end of the header.
std::uint32_t ImageStore::FindPartition(std::uint32_t number, OlderRecord* record, std::uint32_t* span,
                                        std::uint64_t* offset) {
  // Checked here as well as in OpenPartition, because GetPartitionLocation calls this directly.
  if (number == 0 || number > GetPartitionCount()) return ERR_IMAGE_PARTITION_NOT_FOUND;
  if (const OlderRecord* copy = HeaderCopy(number)) {
    *record = *copy;
    *span = copy->span;
    *offset = copy->recordOffset;
    ApplyUpdatedRecord(*span, *offset, record);
    // The partition's own span must hold a record of this image at that place.
    OlderRecord stored;
    // Only the code of this read is used; the caller receives the header copy with any update
    // applied.
    return ReadRecord(*span, *offset, &stored);
  }
  std::uint64_t at = HeaderOf(header_).headerSize;
  for (std::uint32_t n = 1;; ++n) {
    // Every record on the way is read and checked, so damage in an earlier partition also stops
    // the search for a later one.
    const std::uint32_t code = ReadRecord(1, at, record);
    if (code != IMG_OK) return code;
    if (n == number) break;
    const std::uint64_t data = std::uint64_t{record->dataBytesHigh} << 32 | record->dataBytesLow;
    // The next record follows this one's bitmap and data: with 100 bitmap bytes and 5000 data
    // bytes it lies 5100 bytes plus the record size further on.
    at += older::kRecordSize + std::uint64_t{record->bitmapBytes} + data;
  }
  *span = 1;
  *offset = at;
  return IMG_OK;
}

// ---- Partitions ---------------------------------------------------------------------------------

std::uint32_t ImageStore::OpenPartition(std::uint32_t number, std::uint32_t /*flag*/) {
  // Comes before the close, so a number out of range leaves the current partition as it was.
  if (number == 0 || number > GetPartitionCount()) return ERR_IMAGE_PARTITION_NOT_FOUND;
  // With no partition current, CheckOffsetFor does not test span files against the old partition's
  // record while the new one is being found.
  ClosePartition(0);
  OlderRecord record;
  std::uint32_t span = 0;
  std::uint64_t offset = 0;
  std::uint32_t code = FindPartition(number, &record, &span, &offset);
  if (code != IMG_OK) return code;
  // The compression code counts only when the record's flag says the data are compressed. Code 103
  // then selects Lzs, while 150 falls between the ranges and is refused.
  Method method = Method::Stored;
  if (record.flags & older::PART_DATA_COMPRESSED) {
    const std::uint32_t c = record.compression;
    if (c == 0) method = Method::Stored;
    else if (c >= 1 && c <= 8) method = Method::Zlib;
    else if (c >= 100 && c <= 105) method = Method::Lzs;
    else if (c >= 200 && c <= 209) method = Method::Huffman;
    else if (c >= 300 && c <= 305) method = Method::LzsSegments;
    else return ERR_IMAGE_UNKNOWN_COMPRESSION;
  }
  // The members change only after the record and method have been accepted. They must all be set
  // before RewindStored, which works out the data start from them.
  record_ = record;
  current_ = number;
  partSpan_ = span;
  recordOffset_ = offset;
  method_ = method;
  // A value of 0 means that ReadData returns the bytes without unscrambling them.
  protection_ = UnmaskOlderPassword(record.maskedPassword);
  code = RewindStored();
  if (code != IMG_OK) ClosePartition(0);
  return code;
}

// The span file stays open and the span tables are kept, so opening the same partition again needs
// no new table.
std::uint32_t ImageStore::ClosePartition(std::uint32_t /*flag*/) {
  EndDecoding();
  current_ = 0;
  record_ = OlderRecord{};
  storedPosition_ = decodedPosition_ = 0;
  return IMG_OK;
}

// The length as stored, before any decoding: a high half of 2 and a low half of 5 give 8589934597
// bytes.
std::uint64_t ImageStore::StoredLength() const {
  return std::uint64_t{record_.dataBytesHigh} << 32 | record_.dataBytesLow;
}

// Looks a partition up by its number from 1 without making it current, though it may switch the
// open span file. The total covers the record, the bitmap and the data.
std::uint32_t ImageStore::GetPartitionLocation(std::uint32_t index, std::uint32_t* span, std::uint32_t* offset,
                                               std::uint64_t* total) {
  OlderRecord record;
  std::uint32_t s = 0;
  std::uint64_t o = 0;
  const std::uint32_t code = FindPartition(index, &record, &s, &o);
  if (code != IMG_OK) return code;
  if (span) *span = s;
  if (offset) *offset = static_cast<std::uint32_t>(o);
  if (total) {
    *total = older::kRecordSize + std::uint64_t{record.bitmapBytes} +
             (std::uint64_t{record.dataBytesHigh} << 32 | record.dataBytesLow);
  }
  return IMG_OK;
}

// The index starts at 0. For three spans, indexes 0 to 2 name spans 1 to 3; if the image also has
// a span 0, indexes 0 to 3 name spans 0 to 3. The size is 0 when the file cannot be queried.
std::uint32_t ImageStore::GetSpanName(std::uint32_t index, char* buffer, std::uint32_t length, std::uint64_t* size) {
  const OlderHeader& header = HeaderOf(header_);
  const bool hasSpanZero = header.updatedCount != 0 || (header.flags & older::HEADER_RECORDS_IN_SPAN0);
  if (std::uint64_t{index} >= std::uint64_t{header.spanCount} + (hasSpanZero ? 1 : 0)) return ERR_IMAGE_PARTITION_NOT_FOUND;
  const std::string name = SpanPath(hasSpanZero ? index : index + 1);
  // The terminator counts: "disk.002" needs a length of 9.
  if (buffer == nullptr || name.size() + 1 > length) return ERR_IMAGE_BUFFER_TOO_SMALL;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  FileInfo info;
  if (size) *size = FsGetInfo(name, &info) ? info.size : 0;
  return IMG_OK;
}

// ---- Bitmap and stored data ---------------------------------------------------------------------

std::uint32_t ImageStore::ReadRawBitmap(void* buffer, std::uint32_t capacity, std::uint32_t* bytes, std::uint32_t* code) {
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  const std::uint32_t length = record_.bitmapBytes;
  if (bytes) *bytes = 0;
  // Set before the length checks, so the caller learns the compression code even if the buffer
  // proves too small; 0 means the bitmap is stored plain.
  if (code) *code = (record_.flags & older::PART_BITMAP_COMPRESSED) ? record_.compression.Get() : 0u;
  if (length == 0) return ERR_IMAGE_NO_PARTITION_INFO;
  if (capacity < length) return ERR_IMAGE_BUFFER_TOO_SMALL;
  std::uint32_t done = 0;
  // The bitmap directly follows the record and has to lie whole in the same span, since ReadAt
  // does not go on into the next file.
  const std::uint32_t result = ReadAt(partSpan_, recordOffset_ + older::kRecordSize, buffer, length, &done);
  if (result != IMG_OK) return result;
  if (done < length) return ERR_IMAGE_CORRUPT;
  if (bytes) *bytes = length;
  return IMG_OK;
}

std::uint32_t ImageStore::ReadBitmap(void* buffer, std::uint32_t capacity, std::uint32_t* sectorsPerBlock,
                                     std::uint32_t* bytes) {
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  if (bytes) *bytes = 0;
  // Filled in before the bitmap is read, so the block size is known to the caller even when
  // reading fails.
  if (sectorsPerBlock) *sectorsPerBlock = record_.sectorsPerBlock;
  const std::uint32_t length = record_.bitmapBytes;
  if (length == 0) return ERR_IMAGE_NO_PARTITION_INFO;
  // A plain bitmap needs no second buffer and goes straight into the caller's.
  if (!(record_.flags & older::PART_BITMAP_COMPRESSED)) return ReadRawBitmap(buffer, capacity, bytes, nullptr);
  // The stored bytes must lie in the partition's span; a larger length is damage, not a reason to
  // allocate it.
  FileInfo info;
  if (!FsGetInfo(SpanPath(partSpan_), &info) || info.size < recordOffset_ + older::kRecordSize + length)
    return ERR_IMAGE_CORRUPT;
  std::vector<std::uint8_t> stored;
  try {
    stored.resize(length);
  } catch (const std::bad_alloc&) {
    return ERR_IMG_MEMORY;
  }
  std::uint32_t done = 0;
  const std::uint32_t code = ReadAt(partSpan_, recordOffset_ + older::kRecordSize, stored.data(), length, &done);
  if (code != IMG_OK) return code;
  if (done < length) return ERR_IMAGE_CORRUPT;
  std::uint32_t produced = 0;
  if (!InflateWhole(stored.data(), length, static_cast<std::uint8_t*>(buffer), capacity, &produced))
    return ERR_IMAGE_COMPRESSION;
  // This is the unpacked size, which differs from GetBitmapLength for a compressed bitmap.
  if (bytes) *bytes = produced;
  return IMG_OK;
}

// Back to the first stored data byte, right after the partition's record and bitmap.
std::uint32_t ImageStore::RewindStored() {
  // Decoder state belongs to the old position and must go first. The file itself is not touched:
  // the next ReadStored passes dataOffset_ to ReadAt, which seeks.
  EndDecoding();
  dataSpan_ = partSpan_;
  dataOffset_ = recordOffset_ + older::kRecordSize + record_.bitmapBytes;
  // ReadStored decides by these flags whether data go on in the next span, so they start from the
  // partition's own record.
  continuationFlags_ = record_.flags;
  storedPosition_ = 0;
  decodedPosition_ = 0;
  return IMG_OK;  // decoding begins with the first read
}

// Reads stored data bytes, at most those left in the partition. A span file that ends goes on in
// the next one only when the last record read says the data continue; the next file must begin
// with a record of this image.
std::uint32_t ImageStore::ReadStored(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* done) {
  *done = 0;
  // The inner minimum keeps the subtraction from wrapping if the position is past the end. At the
  // end nothing is wanted, and the call succeeds with a count of 0.
  const std::uint64_t left = StoredLength() - std::min(StoredLength(), storedPosition_);
  std::uint32_t want = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, left));
  while (want > 0) {
    std::uint32_t got = 0;
    // If 1000 bytes are wanted and the span has 600 left, the first turn takes 600 and the second
    // takes 400 from behind the next span's record.
    const std::uint32_t code = ReadAt(dataSpan_, dataOffset_, buffer + *done, want, &got);
    if (code != IMG_OK) return code;
    dataOffset_ += got;
    storedPosition_ += got;
    *done += got;
    want -= got;
    if (want == 0) break;
    const bool continues = (continuationFlags_ & older::PART_CONTINUES) &&
                           !(continuationFlags_ & older::PART_CONTINUATION_ENDED);
    // The record promised more bytes than its spans hold; what was read so far stays counted in
    // *done.
    if (!continues) return ERR_IMAGE_CORRUPT;
    OlderRecord next;
    const std::uint32_t span = dataSpan_ + 1;
    // OpenSpan checks the record at the file's start but does not hand it over, so it is read
    // again for its flags.
    std::uint32_t result = OpenSpan(span, 0);
    if (result == IMG_OK) result = ReadRecord(span, 0, &next);
    if (result != IMG_OK) return result;
    // The position moves to the new span only after its record has been accepted.
    dataSpan_ = span;
    dataOffset_ = older::kRecordSize;
    continuationFlags_ = next.flags;
  }
  return IMG_OK;
}

// Positions stored (uncompressed) data through the span table.
std::uint32_t ImageStore::SeekStored(std::uint64_t position) {
  if (position > StoredLength()) position = StoredLength();
  std::uint32_t code = IMG_OK;
  // The table is built at the first seek in a partition and kept for later ones; building it may
  // have to visit the following spans.
  if (spanTables_.size() < current_ || spanTables_[current_ - 1].empty()) code = BuildSpanTable();
  if (code != IMG_OK) return code;
  const auto& built = spanTables_[current_ - 1];
  std::uint32_t span = partSpan_;
  // Finds the span whose share contains the position, the earliest one among equal starts. With
  // starts 0, 600 and 1000, position 700 is in span 2, 100 bytes behind its record.
  for (std::uint32_t s = partSpan_ + 1; s <= built.size(); ++s)
    if (built[s - 1] <= position && built[s - 1] > built[span - 1]) span = s;
  if (span == partSpan_) {
    code = RewindStored();
    if (code != IMG_OK) return code;
    dataOffset_ += position;
  } else {
    OlderRecord record;
    code = ReadRecord(span, 0, &record);
    if (code != IMG_OK) return code;
    dataSpan_ = span;
    dataOffset_ = older::kRecordSize + (position - built[span - 1]);
    // Later reads need the flags of the span they are in, not those of the partition's first
    // record.
    continuationFlags_ = record.flags;
  }
  // For stored data both positions count the same bytes and must move together.
  storedPosition_ = decodedPosition_ = position;
  return IMG_OK;
}

std::uint32_t ImageStore::SeekData(std::uint32_t low, std::uint32_t high) {
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  if (cancelled_) return ERR_IMG_CANCELLED;
  const std::uint64_t position = std::uint64_t{high} << 32 | low;
  if (method_ == Method::Stored) return SeekStored(position);
  // Decoded data are reached by decoding from the start (or from here, going forward).
  if (position < decodedPosition_) {
    const std::uint32_t code = RewindStored();
    if (code != IMG_OK) return code;
  }
  // Decoded bytes that are skipped land here and are thrown away; they need no unscrambling.
  std::vector<std::uint8_t> scratch(65536);
  while (decodedPosition_ < position) {
    // Going from 100000 to 200000 takes two steps at most this size: 65536 and 34464 bytes.
    const std::uint32_t step = static_cast<std::uint32_t>(std::min<std::uint64_t>(scratch.size(), position - decodedPosition_));
    std::uint32_t got = 0;
    const std::uint32_t code = ReadDecoded(scratch.data(), step, &got);
    if (code != IMG_OK) return code;
    // Data that end early stop the seek at their end, and the call still succeeds.
    if (got == 0) break;
  }
  return IMG_OK;
}

std::uint32_t ImageStore::ReadData(void* buffer, std::uint32_t length, std::uint32_t* done) {
  std::uint32_t count = 0;
  if (done) *done = 0;
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  if (cancelled_) return ERR_IMG_CANCELLED;
  auto* out = static_cast<std::uint8_t*>(buffer);
  // Taken before the read, because unscrambling depends on the position of the first byte and the
  // read moves it on.
  const std::uint64_t start = decodedPosition_;
  std::uint32_t code;
  if (method_ == Method::Stored) {
    code = ReadStored(out, length, &count);
    decodedPosition_ = storedPosition_;
  } else {
    code = ReadDecoded(out, length, &count);
  }
  // Unscrambling works in place on the decoded bytes, after any decompression. A failed read still
  // reports its count, with the bytes left as they were read.
  if (code == IMG_OK && protection_ != 0) ScrambleOlderData(protection_, rotation_, start, out, count);
  if (done) *done = count;
  return code;
}

// Gives the bytes as stored, neither decompressed nor unscrambled. It moves storedPosition_ but
// not decodedPosition_, so reopen the partition before changing over to ReadData.
std::uint32_t ImageStore::ReadRawData(void* buffer, std::uint32_t length, std::uint32_t* done, std::uint32_t* code) {
  if (done) *done = 0;
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  if (code) *code = (record_.flags & older::PART_DATA_COMPRESSED) ? record_.compression.Get() : 0u;
  std::uint32_t count = 0;
  const std::uint32_t result = ReadStored(static_cast<std::uint8_t*>(buffer), length, &count);
  if (done) *done = count;
  return result;
}

// ---- Span tables --------------------------------------------------------------------------------

// For the current partition: the stored data position at which each span's share begins (entry
// s - 1 for span s); spans before the partition's own hold 0, spans after its end its length.
std::uint32_t ImageStore::BuildSpanTable() {
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  const std::uint32_t count = GetSpanCount();
  if (count > kMaxSpans) return ERR_IMAGE_SPAN_UNSUPPORTED;
  std::vector<std::uint64_t> table(count, 0);
  const std::uint64_t length = StoredLength();
  std::uint64_t position = 0;
  // Data begin after the record and bitmap in the partition's own span, but directly after the
  // record in each later one.
  std::uint64_t start = recordOffset_ + older::kRecordSize + record_.bitmapBytes;
  std::uint32_t flags = record_.flags;
  // With 1000 data bytes, 600 of them in span 1 and the rest in span 2 of four, the table becomes
  // 0, 600, 1000, 1000.
  for (std::uint32_t span = partSpan_; span <= count; ++span) {
    if (span >= 1) table[span - 1] = position;
    // Spans after the end of the data only get their entry; their files are not looked at, so
    // their media are not needed.
    if (position >= length) continue;
    FileInfo info;
    if (!FsGetInfo(SpanPath(span), &info)) return ERR_IMAGE_OPEN;
    const std::uint64_t here = info.size > start ? info.size - start : 0;
    // The minimum leaves out bytes behind the data, such as a following partition in the same
    // file.
    position += std::min(here, length - position);
    if (position < length) {
      if (!(flags & older::PART_CONTINUES) || (flags & older::PART_CONTINUATION_ENDED)) return ERR_IMAGE_CORRUPT;
      OlderRecord next;
      // Reading the next record opens that span, which can prompt for its medium.
      const std::uint32_t code = ReadRecord(span + 1, 0, &next);
      if (code != IMG_OK) return code;
      flags = next.flags;
      start = older::kRecordSize;
    }
  }
  if (position < length) return ERR_IMAGE_CORRUPT;
  if (spanTables_.size() < current_) spanTables_.resize(current_);
  // Stored only when complete, so a failed build leaves no partial table for SeekStored.
  spanTables_[current_ - 1] = std::move(table);
  return IMG_OK;
}

// Takes a ready table so that SeekStored need not build one. Its entries must mean what
// BuildSpanTable's do: the stored position at which each span's share begins.
std::uint32_t ImageStore::SetSpanTable(std::uint32_t count, const std::uint64_t* table) {
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  if (count != GetSpanCount() || count > kMaxSpans || table == nullptr) return ERR_IMAGE_SPAN_UNSUPPORTED;
  if (spanTables_.size() < current_) spanTables_.resize(current_);
  spanTables_[current_ - 1].assign(table, table + count);
  return IMG_OK;
}

// Does not build a table: null means that none has been built or set yet. The pointer leads into
// the store's own memory and ends with Close or a replacement of the table.
const std::uint64_t* ImageStore::GetSpanTable(std::uint32_t* count) const {
  if (count) *count = 0;
  if (!HasCurrent() || spanTables_.size() < current_ || spanTables_[current_ - 1].empty()) return nullptr;
  if (count) *count = static_cast<std::uint32_t>(spanTables_[current_ - 1].size());
  return spanTables_[current_ - 1].data();
}

// ---- Header and record values -------------------------------------------------------------------

std::uint32_t ImageStore::IsDevicePath() const {
  return path_.size() >= 5 && path_[0] == '\\' && path_[1] == '\\' && path_[2] == '.' && path_[3] == '\\' &&
                 (path_[4] == 'C' || path_[4] == 'c' || path_[4] == 'P' || path_[4] == 'p')
             ? 1
             : 0;
}

// Header values need no open partition, but they read the header buffer, so Open must have filled
// it.
std::uint32_t ImageStore::GetPartitionCount() const { return HeaderOf(header_).partitionCount; }
std::uint32_t ImageStore::GetStoredSpanCount() const { return HeaderOf(header_).spanCount; }
std::uint32_t ImageStore::GetSpanCount() const {
  // Updated records add the span 0 file to the count: three stored spans with updates give 4,
  // while GetStoredSpanCount still gives 3.
  return HeaderOf(header_).spanCount + (HeaderOf(header_).updatedCount != 0 ? 1 : 0);
}
std::uint32_t ImageStore::GetImageId() const { return HeaderOf(header_).imageId; }
std::uint32_t ImageStore::GetCurrentPartition() const { return current_; }

std::uint32_t ImageStore::CopyText(const char* text, std::size_t field, char* buffer, std::uint32_t length) const {
  if (buffer == nullptr || length == 0) return ERR_IMAGE_BUFFER_TOO_SMALL;
  // A field may be full without a terminator, so the search stops at its size. One byte of the
  // buffer is kept for the terminator: "ABCDEF" into 4 bytes gives "ABC".
  const std::size_t n = std::min<std::size_t>({strnlen(text, field), length - 1u});
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return IMG_OK;
}

std::uint32_t ImageStore::GetDescription(char* buffer, std::uint32_t length) const {
  return CopyText(HeaderOf(header_).description, sizeof(OlderHeader::description), buffer, length);
}
std::uint32_t ImageStore::GetDescription2(char* buffer, std::uint32_t length) const {
  return CopyText(HeaderOf(header_).description2, sizeof(OlderHeader::description2), buffer, length);
}
std::uint32_t ImageStore::GetPartLabel(char* buffer, std::uint32_t length) const {
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  return CopyText(record_.label, sizeof(OlderRecord::label), buffer, length);
}
std::uint32_t ImageStore::GetPartComment(char* buffer, std::uint32_t length) const {
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  return CopyText(record_.comment, sizeof(OlderRecord::comment), buffer, length);
}

// With no partition open the error code comes back in place of the value, and callers cannot tell
// the two apart; open a partition first.
#define ZK_RECORD_VALUE(name, expression)                \
  std::uint32_t ImageStore::name() const {               \
    if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;  \
    return (expression);                                 \
  }
// GetCompression returns the code even when the data flag is clear, unlike ReadRawData, which then
// reports 0.
ZK_RECORD_VALUE(GetPartitionType, record_.partitionType)
ZK_RECORD_VALUE(GetBlockCount, record_.blockCount)
ZK_RECORD_VALUE(GetSectorsPerBlock, record_.sectorsPerBlock)
ZK_RECORD_VALUE(GetSectorSize, record_.bytesPerSector)
ZK_RECORD_VALUE(GetMinimumSectors, record_.minimumSectors)
ZK_RECORD_VALUE(GetPartitionKind, (record_.flags & older::PART_LOGICAL) ? 1u : 2u)
ZK_RECORD_VALUE(GetTotalSectors, record_.totalSectors)
ZK_RECORD_VALUE(GetDriveLetter, record_.driveLetter)
ZK_RECORD_VALUE(GetCompression, record_.compression)
ZK_RECORD_VALUE(GetBitmapLength, record_.bitmapBytes)
ZK_RECORD_VALUE(GetUsedBlockCount, record_.usedBlocks)
ZK_RECORD_VALUE(GetPartValue88, record_.value88)
ZK_RECORD_VALUE(GetPasswordValue, protection_)
ZK_RECORD_VALUE(GetBitmapMark1, record_.bitmapMark1)
ZK_RECORD_VALUE(GetBitmapMark2, record_.bitmapMark2)
ZK_RECORD_VALUE(GetFatParam1, record_.fatParam1)
ZK_RECORD_VALUE(GetFatParam2, record_.fatParam2)
ZK_RECORD_VALUE(GetDiskSignature, record_.diskSignature)
ZK_RECORD_VALUE(GetStartSector, record_.startSector)
ZK_RECORD_VALUE(IsActive, (record_.flags & older::PART_ACTIVE) ? 1u : 0u)
ZK_RECORD_VALUE(IsHidden, (record_.flags & older::PART_HIDDEN) ? 1u : 0u)
ZK_RECORD_VALUE(IsFlag800, (record_.flags & older::PART_FLAG_800) ? 1u : 0u)
#undef ZK_RECORD_VALUE

// FAT32 partitions stored by early releases carry file-system code 1 (FAT) with a FAT32 table type.
std::uint32_t ImageStore::GetFileSystemType() const {
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  const std::uint32_t type = record_.partitionType;
  // Types 11 and 12 are FAT32, 27 and 28 their hidden forms; a record with code 1 and one of these
  // answers 15.
  if (record_.fileSystem == 1 && (type == 11 || type == 12 || type == 27 || type == 28)) return 15;
  return record_.fileSystem;
}

std::uint32_t ImageStore::GetPartDate(std::uint32_t* year, std::uint32_t* month, std::uint32_t* day) const {
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  if (year) *year = record_.year;
  if (month) *month = record_.month;
  if (day) *day = record_.day;
  return IMG_OK;
}

// Stored bytes, so for compressed data this is not the length that ReadData delivers in total.
std::uint32_t ImageStore::GetDataLength(std::uint32_t* low, std::uint32_t* high, std::uint32_t /*flag*/) const {
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  if (low) *low = record_.dataBytesLow;
  if (high) *high = record_.dataBytesHigh;
  return IMG_OK;
}

std::uint32_t ImageStore::GetVersion(std::uint32_t* version, std::uint32_t* minor) const {
  // The version as resolved by LoadHeader, so a stored 0 shows up here as 1 or 2.
  if (version) *version = version_;
  if (minor) *minor = 0;
  return IMG_OK;
}

std::uint32_t ImageStore::GetReadOnly(std::uint32_t* readOnly) const {
  if (readOnly) *readOnly = 1;
  return IMG_OK;
}

std::uint32_t ImageStore::IsSplit(std::uint32_t* split) const {
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  // Taken from the partition's own record, so it tells whether its data go on past the first span.
  if (split) *split = (record_.flags & older::PART_CONTINUES) ? 1 : 0;
  return IMG_OK;
}

// Counts stored bytes consumed; for compressed data this differs from the decoded position that
// SeekData takes.
std::uint64_t ImageStore::GetDataPosition() const { return storedPosition_; }

std::uint32_t ImageStore::SetRotation(std::uint32_t n) {
  // Kept in the range 0 to 3. ReadData passes it to ScrambleOlderData, so a change takes effect
  // with the next read, and opening another partition does not reset it.
  rotation_ = n % 4;
  return IMG_OK;
}
std::uint32_t ImageStore::AddRotation(std::uint32_t n) {
  // From 3, adding 2 gives 1. A sum that wraps at 32 bits is still right, because 4 divides the
  // wrap.
  rotation_ = (rotation_ + n) % 4;
  return IMG_OK;
}
std::uint32_t ImageStore::GetRotation() const { return rotation_; }

}  // namespace zk::imagestore

// On success the caller owns the returned reference and must end it with Release; on failure the
// result is null and *result holds the code.
extern "C" zk::imagestore::ImageStore* ImageStoreOpenReadOnly(const char* path, MEDIA_CHANGE_CALLBACK* callback,
                                                               int* result) {
  using namespace zk::imagestore;
  // The result pointer may be null, so the code is stored through this helper.
  auto answer = [result](std::uint32_t code) {
    if (result) *result = static_cast<int>(code);
  };
  if (path == nullptr || *path == '\0') {
    answer(ERR_IMAGE_OPEN);
    return nullptr;
  }
  // The nothrow form turns a lack of memory for the object into a code instead of an exception.
  ImageStore* store = new (std::nothrow) ImageStore();
  if (store == nullptr) {
    answer(ERR_IMAGE_NO_MEMORY);
    return nullptr;
  }
  const std::uint32_t code = store->Open(path, callback);
  answer(code);
  if (code != IMG_OK) {
    // Destroys the store through its reference count, and the destructor closes whatever Open had
    // already opened.
    store->Release();
    return nullptr;
  }
  return store;
}
