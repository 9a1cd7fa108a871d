/*
 * Stores a tree of named streams as one run of logical bytes, cut into fixed-size frames that are
 * spread over one or more span files. Writes pass from a stream writer through WriteLogical to the
 * frame writer, for which the container is also the sink that prepares, seals and stores frames.
 * Reads turn a logical position into a frame in LoadFrameOf, a frame into a span file in
 * LoadFrame, and then take the frame from the read-ahead queue or from ReadFrame. The group index
 * and the span table are estimates that are corrected by the headers of frames read or written.
 * The stream directory lives in memory while the container is open and reaches the image in Close,
 * so a writing session must end there or in Discard or Delete.
 */
#include "imagestore/can_container.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <new>
#include <unordered_map>

#include "imagestore/codec_object.h"
#include "imagestore/file_time.h"
#include "imagestore/frame_repair.h"

namespace zk::imagestore {
namespace {

// The gap between the frame header and the data offset that a guarded frame 0 declares.
// StartWriting fills it with zeros, which take the logical positions 0 to 1951.
constexpr std::uint32_t kGuardZeros = kGuardDataOffset - kFrameHeaderSize;  // 1952
// CreateSpan refuses index 998 and up, so the last span it makes is 997; SearchSpans reads a
// number as span + 1, which gives that one the extension 998.
constexpr std::uint32_t kMaxSpanFiles = 998;
// Logical bytes that Verify reads between two progress calls, and so between two chances to
// cancel.
constexpr std::uint32_t kVerifyStep = 100000;
// Sizes the stack buffer in PasswordCrc. PasswordUnits cuts longer passwords to this length in the
// same way at creation and at opening, so a long password still matches itself.
constexpr std::uint32_t kMaxPasswordUnits = 64;
constexpr std::uint32_t kRootId = 1;
// Counts the first read too. A hard read error without the repair option ends ReadFrame at once,
// whatever is left of the attempts.
constexpr int kFrameReadAttempts = 3;

std::uint32_t Crc(const void* data, std::size_t length) {
  return static_cast<std::uint32_t>(::crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

CanFrameHeader* HeaderOf(std::uint8_t* frame) { return reinterpret_cast<CanFrameHeader*>(frame); }
const CanFrameHeader* HeaderOf(const std::uint8_t* frame) { return reinterpret_cast<const CanFrameHeader*>(frame); }

// Bytes are laid out low byte first whatever the machine, so the check value can be stored in the
// image: the unit 0x0041 gives 41 00. units must not pass kMaxPasswordUnits, which a count from
// PasswordUnits respects, or the stack buffer would overflow.
std::uint32_t PasswordCrc(const char16_t* text, std::uint32_t units) {
  std::uint8_t bytes[2 * kMaxPasswordUnits];
  for (std::uint32_t i = 0; i < units; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(text[i]);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  const std::uint32_t crc = Crc(bytes, units * 2u);
  // A plain memset of a buffer that is not read again may be dropped by the optimizer;
  // explicit_bzero is kept.
  explicit_bzero(bytes, sizeof(bytes));
  return crc;
}

// Null counts as an empty password. Zero units mean no protection in Create and a refusal in
// SetPassword.
std::uint32_t PasswordUnits(const char16_t* text) {
  std::uint32_t n = 0;
  while (text && n < kMaxPasswordUnits && text[n] != 0) ++n;
  return n;
}

// The value of a three-digit extension, or -1.
int ThreeDigitExtension(std::string_view name) {
  const std::size_t dot = name.find_last_of('.');
  // The dot and three digits are four characters: "image.002" has 9 characters with the dot at 5,
  // 9 - 5 = 4, and the answer is 2.
  if (dot == std::string_view::npos || name.size() - dot != 4) return -1;
  int v = 0;
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
    v = v * 10 + (name[i] - '0');
  }
  return v;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // tolower is defined for the values of an unsigned char, hence the casts below for bytes from
  // 128 up.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Name units compare as lower-case ASCII; everything from 128 up counts as "?".
char FoldUnit(std::uint32_t unit) {
  // CreateStream stores a byte from 128 up as "?", so folding both sides to "?" lets the same name
  // find its entry again. Two names that differ in nothing but such characters therefore count as
  // one.
  if (unit >= 128) return '?';
  return static_cast<char>(std::tolower(static_cast<int>(unit)));
}

// "/a/b.img" gives "/a", "/b.img" gives "/", and a bare "b.img" gives ".", so that the result can
// be listed as a folder in each case.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LeafOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The pointer leads into the vector's storage. An insert or resize may move that storage, so code
// that changes the directory's size fetches its entry again afterwards.
CanDirEntry* EntryAt(std::vector<std::uint8_t>& dir, long offset) {
  return reinterpret_cast<CanDirEntry*>(dir.data() + offset);
}
const CanDirEntry* EntryAt(const std::vector<std::uint8_t>& dir, long offset) {
  return reinterpret_cast<const CanDirEntry*>(dir.data() + offset);
}
// An entry is its fixed part, the name units, the data and then the child ids. With 5 name units
// and 12 data bytes the ids begin 22 bytes after the fixed part. The first term must stay equal to
// sizeof(CanDirEntry), which the other code uses as the place of the name.
std::uint32_t ChildrenOffset(const CanDirEntry* e) { return kFrameHeaderSize - 40 + 2 * e->nameLength + e->dataLength; }

}  // namespace

// The factories refuse such names because they would collide with the names of span files:
// SearchSpans takes "x.003" for span 2 of an image called x.
bool IsSpanStylePath(const std::string& path) {
  const std::size_t dot = ExtensionStart(path);
  return dot != std::string::npos && ThreeDigitExtension(std::string_view(path).substr(dot)) >= 0;
}

// ---- Stream objects -------------------------------------------------------------------------------

CanStreamReader::CanStreamReader(CanContainer* owner, std::uint64_t position, std::uint64_t length)
    : owner_(owner), position_(position), length_(length) {
  // Keeps the container alive as long as the stream object exists, even after Close has detached
  // it. For writers and enumerators the container's own methods take this reference.
  owner_->AddRef();
}
CanStreamReader::~CanStreamReader() {
  // A reader that Close has detached no longer holds the slot and must leave it alone. The slot is
  // cleared before Release, since that call may delete the container.
  if (owner_->reader_ == this) owner_->reader_ = nullptr;
  owner_->Release();
}
// A detached reader gets a state error. Reading at or past the end succeeds with 0 bytes, and a
// read across the end is cut: 20 bytes at offset 90 of a 100-byte stream give 10. done stays 0
// when the read fails.
std::uint32_t CanStreamReader::Read(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done) {
  if (done) *done = 0;
  if (owner_->reader_ != this) return ERR_IMG_STATE;
  if (offset >= length_) return IMG_OK;
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, length_ - offset));
  const std::uint32_t r = owner_->ReadLogical(position_ + offset, buffer, n);
  if (r == IMG_OK && done) *done = n;
  return r;
}

CanStreamWriter::~CanStreamWriter() {
  // The directory entry learns the stream's place and length here, at the end of writing. If Close
  // came first, DetachStreams has stored them already and cleared the slot.
  if (owner_->writer_ == this) {
    owner_->StoreStreamRange(id_, position_, length_);
    owner_->writer_ = nullptr;
  }
  owner_->Release();
}
// Streams can be appended to but not rewritten, because their bytes go straight on to the frames:
// offset must equal the bytes written so far. There is one writer at a time, so the bytes of a
// stream lie together and one position and one length describe them.
std::uint32_t CanStreamWriter::Write(std::uint64_t offset, const void* buffer, std::uint32_t length) {
  if (owner_->writer_ != this || offset != length_) return ERR_IMG_STATE;
  if (length == 0) return IMG_OK;
  std::uint64_t at = 0;
  const std::uint32_t r = owner_->WriteLogical(buffer, length, &at);
  if (r != IMG_OK) return r;
  // The start is known once the first bytes have been placed, since StartWriting may put frame 0's
  // zeros in front of them.
  if (!started_) {
    position_ = at;
    started_ = true;
  }
  length_ += length;
  return IMG_OK;
}
// Replaces the small data part kept in the stream's directory entry, not the bytes of the stream.
// The entry is looked up by id because its offset moves when the directory changes.
std::uint32_t CanStreamWriter::SetData(const void* data, std::uint32_t length) {
  if (owner_->writer_ != this) return ERR_IMG_STATE;
  const long e = owner_->EntryById(id_);
  return e < 0 ? ERR_IMG_NO_SUCH_NAME : owner_->ResizeData(e, data, length);
}

CanStreamEnumerator::~CanStreamEnumerator() {
  if (owner_->enumerator_ == this) owner_->enumerator_ = nullptr;
  owner_->Release();
}
// Works from a list of ids taken when the enumeration began, so entries may move between calls; an
// id without an entry is passed over. A name too long for the buffer is cut to length - 1
// characters and still counts as delivered. A length of 0 writes nothing.
std::uint32_t CanStreamEnumerator::Next(char* buffer, std::uint32_t length) {
  while (next_ < children_.size()) {
    const long e = owner_->EntryById(children_[next_++]);
    if (e < 0) continue;
    const CanDirEntry* entry = EntryAt(owner_->dir_, e);
    const std::uint8_t* name = owner_->dir_.data() + e + sizeof(CanDirEntry);
    std::uint32_t i = 0;
    for (; length > 0 && i + 1 < length && i < entry->nameLength; ++i) {
      const std::uint32_t unit = LoadLE16(name + 2 * i);
      // The stored length includes the terminating NUL that CreateStream writes, so the loop
      // normally stops here.
      if (unit == 0) break;
      buffer[i] = unit >= 128 ? '?' : static_cast<char>(unit);
    }
    if (length > 0) buffer[i] = 0;
    return IMG_OK;
  }
  return ERR_IMG_NO_MORE;
}

// ---- Life cycle -----------------------------------------------------------------------------------

CanContainer::CanContainer(std::string path, MEDIA_CHANGE_CALLBACK* callback)
    : path_(std::move(path)), callback_(callback) {
  // A container without an image has a root entry too, which FindEntry needs as its starting
  // point.
  ResetDirectory();
}

CanContainer::~CanContainer() {
  // Jobs on the pool use this container and the frames in the queue, so they must end before the
  // members are destroyed.
  if (readPool_) DropAhead();
  explicit_bzero(password_.data(), password_.size() * sizeof(char16_t)); }

// The last reference closes the container and drops the result of Close. A caller that must know
// whether the directory was written calls Close itself first; the second Close then finds writing_
// clear and writes nothing.
std::uint32_t CanContainer::Release() {
  const std::uint32_t left = --refs_;
  if (left == 0) {
    Close();
    delete this;
  }
  return left;
}

namespace {
// Factories share this: a path that normalises and is no span file name, and a fresh object.
CanContainer* Fail(CanContainer* c, std::uint32_t code, std::uint32_t* error) {
  if (error) *error = code;
  // The factories set writing_ after their last step that can fail, so the Close within this
  // Release does not write a directory for a half-made container.
  if (c) c->Release();
  return nullptr;
}
bool PrepPath(const std::string& path, std::string* normal, std::uint32_t* error) {
  if (IsSpanStylePath(path)) {
    if (error) *error = ERR_IMAGE_NAME_RESERVED_EXT;
    return false;
  }
  if (!NormalizePath(path, normal)) {
    if (error) *error = ERR_IMAGE_OPEN;
    return false;
  }
  return true;
}
}  // namespace

CanContainer* CanContainer::Create(const std::string& path, const char16_t* password, std::uint64_t maxSpan,
                                   std::uint32_t flags, MEDIA_CHANGE_CALLBACK* callback, std::uint32_t* error) {
  std::string normal;
  if (!PrepPath(path, &normal, error)) return nullptr;
  auto* c = new (std::nothrow) CanContainer(normal, callback);
  if (!c) return Fail(nullptr, ERR_IMAGE_NO_MEMORY, error);

  // The options are gathered in one word that is stored in the frame header: flag bits below,
  // compression shifted by 16, protection by 20 and repair by 24. Reading takes its choices from
  // this word, not from flags of the caller.
  std::uint32_t mode = 0;
  if (!(flags & CAN_CREATE_NO_FIRST_FRAME_COPY)) mode |= CAN_MODE_FIRST_FRAME_COPY;
  if (flags & CAN_CREATE_DATA_CRC) mode |= CAN_MODE_DATA_CRC;
  if (flags & CAN_CREATE_NO_APPEND) mode |= CAN_MODE_NO_APPEND;
  std::uint32_t compression = CAN_COMPRESS_NONE;
  // A wins when both A and B are given. The zlib flag alone compresses nothing; it picks the zlib
  // kind of A or B.
  if (flags & CAN_CREATE_COMPRESS_A) compression = (flags & CAN_CREATE_ZLIB) ? CAN_COMPRESS_ZLIB_FAST : CAN_COMPRESS_LZS;
  else if (flags & CAN_CREATE_COMPRESS_B) compression = (flags & CAN_CREATE_ZLIB) ? CAN_COMPRESS_ZLIB : CAN_COMPRESS_HUFFMAN;
  mode |= compression << 16;
  const bool repair = flags & CAN_CREATE_REPAIR;
  if (repair) mode |= CAN_REPAIR_RS << 24;
  const std::uint32_t units = PasswordUnits(password);
  std::uint32_t check = 0;
  if (units > 0) {
    // Frames are encrypted for an uncompressed image with data CRCs. With other options the
    // password is a check made at opening, and SealFrame leaves the payload as it is.
    const std::uint32_t protection =
        compression == CAN_COMPRESS_NONE && (mode & CAN_MODE_DATA_CRC) ? CAN_PROTECT_SCRAMBLED : CAN_PROTECT_PASSWORD;
    mode |= protection << 20;
    check = PasswordCrc(password, units);
  }
  CanFrameHeader& t = c->template_;
  t.magic = kCanMagic;
  t.dataOffset = kFrameHeaderSize;
  t.headerSize = kFrameHeaderSize;
  t.version = kFormatVersion;
  t.minReader = kFormatVersion;
  // The creation time in seconds ties the span files together: TryOpenSpan, SearchSpans and
  // OpenAppend compare it to tell this image's files from others of the same name.
  t.imageSetId = static_cast<std::uint32_t>(RealNow().tv_sec);
  t.mode = mode;
  t.passwordCheck = check;
  t.frameSize = repair ? kRepairFrameBytes : kPlainFrameSize;
  t.dataEnd = repair ? kRepairDataEnd : kPlainFrameSize;
  if (ModeProtection(mode) == CAN_PROTECT_SCRAMBLED) {
    if (!FrameCipher::LibraryAvailable()) return Fail(c, ERR_IMAGE_NO_CIPHER_LIBRARY, error);
    if (!c->cipher_.Create(password, units, t.cipherSalt)) return Fail(c, ERR_IMAGE_NO_MEMORY, error);
  }
  c->haveTemplate_ = true;
  c->mode_ = mode;
  c->frameSize_ = t.frameSize;
  c->dataEnd_ = t.dataEnd;
  c->guard_ = flags & CAN_CREATE_OLD_READER_GUARD;
  c->verifyOnWrite_ = flags & CAN_CREATE_VERIFY;
  // 0 stands for a limit of 2 GiB less one byte. A limit below one frame is raised to a frame, so
  // that a span can hold at least one.
  c->maxSpan_ = maxSpan == 0 ? 0x7FFFFFFF : std::max<std::uint64_t>(maxSpan, c->frameSize_);
  std::uint32_t r = c->PrepareCodecs(true);
  if (r != IMG_OK) return Fail(c, r, error);
  // A wish for now: StartWriting cuts it to what is left of frame 0 and notes where the area
  // begins.
  if (mode & CAN_MODE_FIRST_FRAME_COPY) c->reserved_ = kReservedAreaSize;
  c->zeroPrefixDue_ = c->guard_ || c->reserved_ > 0;
  r = c->CreateSpan(0);
  if (r != IMG_OK) return Fail(c, r, error);
  c->writing_ = true;
  if (error) *error = IMG_OK;
  return c;
}

CanContainer* CanContainer::Open(const std::string& path, MEDIA_CHANGE_CALLBACK* callback, std::uint32_t* error) {
  std::string normal;
  if (!PrepPath(path, &normal, error)) return nullptr;
  auto* c = new (std::nothrow) CanContainer(normal, callback);
  if (!c) return Fail(nullptr, ERR_IMAGE_NO_MEMORY, error);
  const std::uint32_t r = c->OpenForRead(false);
  if (r != IMG_OK) return Fail(c, r, error);
  c->reading_ = true;
  if (error) *error = IMG_OK;
  return c;
}

// Opens the image for reading, then turns the reading state into a writing state that goes on
// behind the present end. The old directory's frames stay where they are as logical bytes, and
// Close writes a new directory behind the added streams. The image is changed on disk from the
// deletion of left-over spans onwards.
CanContainer* CanContainer::OpenAppend(const std::string& path, std::uint64_t maxSpan, MEDIA_CHANGE_CALLBACK* callback,
                                       std::uint32_t* error) {
  std::string normal;
  if (!PrepPath(path, &normal, error)) return nullptr;
  auto* c = new (std::nothrow) CanContainer(normal, callback);
  if (!c) return Fail(nullptr, ERR_IMAGE_NO_MEMORY, error);
  std::uint32_t r = c->OpenForRead(true);
  if (r != IMG_OK) return Fail(c, r, error);
  c->maxSpan_ = maxSpan == 0 ? 0x7FFFFFFF : std::max<std::uint64_t>(maxSpan, c->frameSize_);

  // The writing state continues after the last frame that carries the directory.
  const std::uint32_t last = c->frameCount_ - 1;
  r = c->LoadFrame(last);
  if (r != IMG_OK) return Fail(c, r, error);
  const std::uint32_t lastSpan = c->fileSpan_;
  // If the last span starts at frame 6 and the directory's last frame is the fourth in it,
  // bufferSpanFrame_ is 3 and 4 frames are kept. StartWriting then numbers the next frame 6 + 4 =
  // 10.
  const std::uint32_t keepFrames = c->bufferSpanFrame_ + 1;
  c->spanIndex_ = lastSpan;
  c->spanFirstFrame_ = c->fileFirstFrame_;
  c->spanFrames_ = keepFrames;
  c->spanLogicalBefore_ = c->fileFirstLogical_;
  c->spanLogicalIn_ = c->totalLogical_ - c->fileFirstLogical_;
  c->spanCount_ = lastSpan + 1;
  // The read handle goes before the file is opened for writing, and the buffer is given up because
  // frame 0 is loaded into it below.
  c->file_.reset();
  c->fileSpan_ = ~0u;
  c->bufferHolds_ = false;

  // Frames and span files behind it are what an interrupted append left: not part of the image.
  for (std::uint32_t s = lastSpan + 1; s < kSpanEntries; ++s) {
    const std::string name = SpanFileName(c->path_, s);
    CanFrameHeader h;
    std::uint64_t size = 0;
    // Stops at the first file that is missing, unreadable or of another image, so just an unbroken
    // run of this image's spans is deleted.
    if (!c->ReadFirstHeader(name, &h, &size)) break;
    if (h.imageSetId != c->template_.imageSetId) break;
    FsDelete(name);
  }
  FileRef file(FsOpenReadWrite(SpanFileName(c->path_, lastSpan)));
  if (!file) return Fail(c, ERR_IMAGE_OPEN, error);
  const std::uint64_t keepBytes = std::uint64_t{keepFrames} * c->frameSize_;
  if (file->GetSize() > keepBytes && !file->SetSize(keepBytes)) return Fail(c, ERR_IMAGE_WRITE, error);
  // What Discard needs to undo the append: the number of spans, the size of the last one and,
  // below, frame 0 as it is stored.
  c->base_.spans = lastSpan + 1;
  c->base_.lastSpanSize = keepBytes;

  // Frame 0's directory copy goes stale while the image changes: keep the stored frame for a
  // discard, then clear its flag.
  FileRef zero(lastSpan == 0 ? (file->AddRef(), file.get()) : FsOpenReadWrite(c->path_));
  // With a single span, frame 0 is in the file opened above; the same object is then shared
  // through a second reference instead of being opened twice.
  if (!zero) return Fail(c, ERR_IMAGE_OPEN, error);
  c->base_.frameZero.resize(c->frameSize_);
  std::uint32_t got = 0;
  if (!zero->Seek(0) || !zero->Read(c->base_.frameZero.data(), c->frameSize_, &got) || got != c->frameSize_)
    return Fail(c, ERR_IMAGE_READ, error);
  r = c->ReadFrame(zero.get(), 0, c->buffer_.get());
  if (r != IMG_OK) return Fail(c, r, error);
  // With the flag clear, FindDirectory searches the last frames instead of trusting frame 0, until
  // Close writes a new copy. ReadFrame has unscrambled the frame, so it must be sealed again
  // before it goes back.
  if (HeaderOf(c->buffer_.get())->frameFlags & CAN_FRAME_HAS_CDH) {
    HeaderOf(c->buffer_.get())->frameFlags = HeaderOf(c->buffer_.get())->frameFlags & ~CAN_FRAME_HAS_CDH;
    if (const std::uint32_t sealed = c->SealFrame(c->buffer_.get())) return Fail(c, sealed, error);
    if (!zero->Seek(0) || !zero->Write(c->buffer_.get(), c->frameSize_, &got) || got != c->frameSize_)
      return Fail(c, ERR_IMAGE_WRITE, error);
  }
  zero.reset();
  c->file_ = std::move(file);
  c->fileSpan_ = lastSpan;
  c->reading_ = false;
  c->writing_ = true;
  // Tells Discard to restore the earlier image instead of deleting the files.
  c->appended_ = true;
  if (error) *error = IMG_OK;
  return c;
}

// Must run after mode_, frameSize_ and dataEnd_ are known, because buffers and codecs are sized by
// them. The reader for stored frames is made for compressed images too, as their frame 0 may be
// plain.
std::uint32_t CanContainer::PrepareCodecs(bool compressors) {
  buffer_ = NewBuffer(std::size_t{frameSize_} + kFrameBufferSlack);
  check_ = NewBuffer(std::size_t{frameSize_} + kFrameBufferSlack);
  if (!buffer_ || !check_) return ERR_IMAGE_NO_MEMORY;
  std::memset(buffer_.get(), 0, frameSize_ + kFrameBufferSlack);
  const std::uint32_t capacity = dataEnd_ - kFrameHeaderSize;
  storeReader_.reset(NewStoreReader());
  if (!storeReader_) return ERR_IMAGE_NO_MEMORY;
  const std::uint32_t nibble = ModeCompression(mode_);
  if (nibble != CAN_COMPRESS_NONE) {
    unpacker_.reset(NewNibbleReader(nibble, capacity));
    if (!unpacker_) return ERR_IMAGE_NO_MEMORY;
  }
  if (compressors) {
    store_.reset(NewStoreCompressor());
    if (!store_) return ERR_IMAGE_NO_MEMORY;
    if (nibble != CAN_COMPRESS_NONE) {
      packer_.reset(NewNibbleCompressor(nibble, capacity));
      if (!packer_) return ERR_IMAGE_UNKNOWN_COMPRESSION;
    }
  }
  return IMG_OK;
}

// ---- Frames ---------------------------------------------------------------------------------------

std::uint32_t CanContainer::StartWriting() {
  // The frame writer is made at the first write, when the counters it starts from are final. Later
  // calls return here, so a writing path can call this without asking first.
  if (frames_) return IMG_OK;
  FrameWriterSetup setup;
  setup.nibble = ModeCompression(mode_);
  setup.capacity = PayloadCapacity();
  setup.bufferBytes = frameSize_ + kFrameBufferSlack;
  // Both are 0 for a new image. For an append they are the number after the last kept frame and
  // the logical end of the old image.
  setup.firstNumber = spanFirstFrame_ + spanFrames_;
  setup.firstPosition = spanLogicalBefore_ + spanLogicalIn_;
  // A first frame with guard zeros or a reserved area must stay uncompressed, because
  // UpdateFrameZeroCopy later puts the tables into its bytes in place.
  setup.storedFirstFrame = guard_ || reserved_ > 0;
  // PrepareFrame uses extraOffset for the reserved area in frame 0 and for the directory in the
  // directory's frame. Were one frame both, the second value would overwrite the first, so the
  // directory has to end in a later frame.
  setup.firstFrameHoldsNoDirectory = reserved_ > 0;
  // A medium that may be changed, and the check of each span as it is closed, talk to the user:
  // their frames are always written on the caller's thread.
  setup.emitBehind = !verifyOnWrite_ && !Removable();
  frames_ = std::make_unique<FrameWriter>(setup, static_cast<FrameSink*>(this), ImageStoreThreads());
  if (!zeroPrefixDue_) return IMG_OK;
  zeroPrefixDue_ = false;
  // Frame 0 begins with the guard's zeros (logical bytes no stream uses) and the area that
  // receives the directory's copy when the image is closed.
  if (guard_) {
    if (const std::uint32_t r = frames_->Write(nullptr, kGuardZeros)) return r;
  }
  if (reserved_ > 0) {
    reservedAt_ = static_cast<std::uint32_t>(frames_->Position());
    // The area may not leave frame 0. With the guard it begins at logical byte 1952 and gets at
    // most the payload capacity less 1952.
    reserved_ = std::min(reserved_, PayloadCapacity() - reservedAt_);
    if (const std::uint32_t r = frames_->Write(nullptr, reserved_)) return r;
  }
  return IMG_OK;
}

// Starts from a cleared header, copies the fields that all frames of the image share from the
// template, then sets this frame's own. CRCs and MAC are left to SealFrame, so nothing here may
// run after sealing.
void CanContainer::PrepareFrame(std::uint8_t* frame, std::uint32_t number, std::uint64_t start, std::uint32_t length,
                                std::uint32_t storedLength, bool compressed, bool directory) {
  std::memset(frame, 0, kFrameHeaderSize);
  std::memcpy(frame + kTemplateStart, reinterpret_cast<const std::uint8_t*>(&template_) + kTemplateStart,
              kTemplateEnd - kTemplateStart);
  CanFrameHeader* h = HeaderOf(frame);
  h->magic = kCanMagic;
  h->headerSize = kFrameHeaderSize;
  h->dataOffset = kFrameHeaderSize;
  h->frameNumber = number;
  h->logicalStart = start;
  h->logicalLength = length;
  h->storedLength = storedLength;
  if (compressed) h->frameFlags = CAN_FRAME_COMPRESSED;
  if (number == 0 && guard_) {
    // Readers of the older format see a header of a version they cannot read.
    h->magic = kCanGuardMagic;
    // Encryption starts at dataOffset, so the guard's zeros are stored as they are; the MAC and
    // the data CRC still cover them.
    h->dataOffset = kGuardDataOffset;
    StoreLE32(frame + kGuardMarkOffset1, 4);
    StoreLE32(frame + kGuardMarkOffset2, 4);
  }
  if (number == 0 && reserved_ > 0) h->extraOffset = static_cast<std::int32_t>(reservedAt_);
  if (directory) {
    h->frameFlags = h->frameFlags | CAN_FRAME_HAS_CDH;
    // The offset is relative to this frame's first logical byte and is negative when the directory
    // began in an earlier frame: a directory at 5000 and a frame starting at 8000 give -3000.
    // FindDirectory adds it to logicalStart again.
    h->extraOffset = static_cast<std::int32_t>(static_cast<std::int64_t>(directoryAt_) - static_cast<std::int64_t>(start));
  }
}

std::uint32_t CanContainer::EmitFrame(const std::uint8_t* frame) {
  const CanFrameHeader* h = HeaderOf(frame);
  RecordFrameEnds(h);
  return WriteSealedFrame(frame);
}

// The order is fixed: encryption, MAC, CRCs, and the repair data last, over the finished bytes.
// ReadFrame goes the opposite way, with repair and CRCs first, then the MAC, then decryption. The
// caller's frame is changed in place and is no longer plain afterwards if the image is scrambled.
std::uint32_t CanContainer::SealFrame(std::uint8_t* frame) const {
  CanFrameHeader* h = HeaderOf(frame);
  if (ModeProtection(mode_) == CAN_PROTECT_SCRAMBLED) {
    // Encrypt, then authenticate what is stored; the CRCs below cover the MAC as well. A frame
    // left clear or unsigned must not reach the image.
    const std::uint32_t macAt = dataEnd_ - kFrameMacBytes;
    if (!cipher_.Apply(h->frameNumber, frame + h->dataOffset, macAt - h->dataOffset) ||
        !cipher_.Sign(h->frameNumber, frame, offsetof(CanFrameHeader, headerCrc), frame + kFrameHeaderSize,
                      macAt - kFrameHeaderSize, frame + macAt))
      return ERR_IMAGE_WRITE;
  }
  // Covers the header up to this field. Whatever lies in front of it must be final by now, or
  // CheckFrame will refuse the frame.
  h->headerCrc = Crc(frame, offsetof(CanFrameHeader, headerCrc));
  h->dataCrc = (mode_ & CAN_MODE_DATA_CRC) ? Crc(frame + kFrameHeaderSize, dataEnd_ - kFrameHeaderSize) : 0;
  if (ModeRepair(mode_) == CAN_REPAIR_RS) EncodeRepair(frame);
  return IMG_OK;
}

std::uint32_t CanContainer::WriteSealedFrame(const std::uint8_t* frame) {
  const CanFrameHeader* h = HeaderOf(frame);
  std::uint32_t r = IMG_OK;
  // With 65536-byte frames and a limit of 200000, three frames (196608) fit and the fourth, which
  // would reach 262144, opens a new span. The first frame of a span is written whatever the limit
  // says.
  if ((std::uint64_t{spanFrames_} + 1) * frameSize_ > maxSpan_ && spanFrames_ > 0) {
    r = NextSpan();
    if (r != IMG_OK) return r;
  }
  std::uint64_t offset = std::uint64_t{spanFrames_} * frameSize_;
  std::uint32_t done = 0;
  if (!file_->Seek(offset) || !file_->Write(frame, frameSize_, &done)) return ERR_IMAGE_WRITE;
  if (done < frameSize_) {
    // The medium is full: the partial frame goes, and the frame opens the next span file.
    if (offset > 0) file_->SetSize(offset);
    r = NextSpan();
    if (r != IMG_OK) return r;
    offset = 0;
    if (!file_->Seek(0) || !file_->Write(frame, frameSize_, &done)) return ERR_IMAGE_WRITE;
    // A second short write at the start of a fresh span file means that the target cannot hold
    // even one frame.
    if (done < frameSize_) return ERR_IMAGE_TARGET_FULL;
  }
  // The counters move once the frame is stored in full, since the next frame's file offset is
  // taken from them.
  CountWrittenFrame(h);
  return IMG_OK;
}

// Stores a frame without changing spans, because that may verify, prompt or fail in ways that
// belong on the caller's thread. Such a frame is answered with kEmitOnCaller before anything is
// recorded or counted, so EmitFrame starts from the same state. The limit test must agree with the
// one in WriteSealedFrame.
std::uint32_t CanContainer::EmitFrameBehind(const std::uint8_t* frame) {
  if (spanFrames_ > 0 && (std::uint64_t{spanFrames_} + 1) * frameSize_ > maxSpan_) return kEmitOnCaller;
  const std::uint64_t offset = std::uint64_t{spanFrames_} * frameSize_;
  std::uint32_t done = 0;
  if (!file_->Seek(offset) || !file_->Write(frame, frameSize_, &done)) return ERR_IMAGE_WRITE;
  if (done < frameSize_) {
    // The medium is full: the partial frame goes, and EmitFrame writes the frame again, into the
    // next span if need be.
    if (offset > 0) file_->SetSize(offset);
    return kEmitOnCaller;
  }
  const CanFrameHeader* h = HeaderOf(frame);
  RecordFrameEnds(h);
  CountWrittenFrame(h);
  return IMG_OK;
}

void CanContainer::CountWrittenFrame(const CanFrameHeader* h) {
  ++spanFrames_;
  spanLogicalIn_ += h->logicalLength;
  totalLogical_ += h->logicalLength;
  frameCount_ = h->frameNumber + 1;
}

// bytes says how much of the frame was read. Without a template the header alone is judged, which
// ReadFirstHeader and TryOpenSpan use by switching haveTemplate_ off for the call. With one, the
// frame must be complete, share the image's fixed fields and satisfy the rules of its mode.
bool CanContainer::CheckFrame(const std::uint8_t* frame, std::uint32_t bytes) const {
  const CanFrameHeader* h = HeaderOf(frame);
  const bool guardOk = h->magic == kCanGuardMagic && h->logicalStart == 0 && h->frameNumber == 0;
  if (h->magic != kCanMagic && !guardOk) return false;
  // Establishes header size <= data offset <= data end <= frame size before a header may become
  // the template, so that later arithmetic on these fields stays within the frame.
  if (h->headerSize < kFrameHeaderSize || h->headerSize >= h->dataEnd || h->dataEnd > h->frameSize ||
      h->dataOffset < h->headerSize || h->dataOffset > h->dataEnd)
    return false;
  if (Crc(frame, offsetof(CanFrameHeader, headerCrc)) != h->headerCrc) return false;
  if (!haveTemplate_) return true;
  if (bytes != frameSize_ || h->headerSize != template_.headerSize) return false;
  if (std::memcmp(frame + kTemplateStart, reinterpret_cast<const std::uint8_t*>(&template_) + kTemplateStart,
                  kTemplateEnd - kTemplateStart) != 0)
    return false;
  // The writer compresses every frame of a compressing container but a plain first frame, and
  // none of any other; a stored frame has no compressed part. A flag changed by hand must not
  // turn compressed bytes into partition data.
  const bool compressed = h->frameFlags & CAN_FRAME_COMPRESSED;
  if (compressed) {
    const std::uint32_t nibble = ModeCompression(mode_);
    if (nibble == CAN_COMPRESS_NONE) return false;
    // The compressed part ends inside the payload, where its raw tail begins. Only a frame of the
    // packed codecs without a raw tail says "none" (all ones); a zlib frame always gives its end.
    // A frame that says otherwise does not decode to its logical length, whichever of its bytes a
    // reader wants.
    const bool zlib = nibble == CAN_COMPRESS_ZLIB_FAST || nibble == CAN_COMPRESS_ZLIB;
    if (h->storedLength == kNoRawTail ? zlib : h->storedLength > PayloadCapacity()) return false;
  } else {
    // The logical bytes of a plain frame are its payload bytes, one for one, so they cannot be
    // more than the payload holds.
    if (h->storedLength != 0 || h->logicalLength > PayloadCapacity()) return false;
    if (ModeCompression(mode_) != CAN_COMPRESS_NONE && h->frameNumber != 0) return false;
  }
  if ((mode_ & CAN_MODE_DATA_CRC) && Crc(frame + kFrameHeaderSize, dataEnd_ - kFrameHeaderSize) != h->dataCrc)
    return false;
  return true;
}

// A frame that read well but fails its checks: find the damaged pieces from the codewords that
// point at one, and rebuild them as erasures; when fewer than three are known, also try the
// remaining pieces as the missing ones. The frame's checks judge every attempt.
bool CanContainer::RepairDamagedFrame(std::uint8_t* frame) const {
  bool unlocated = false;
  const std::uint64_t mask = LocateDamagedPieces(frame, &unlocated);
  std::vector<std::uint32_t> known;
  for (std::uint32_t k = 0; k < kRepairPieces; ++k)
    if (mask >> k & 1) known.push_back(k);
  std::uint8_t* trial = check_.get();
  auto attempt = [&](std::vector<std::uint32_t> pieces) {
    // The trial pieces are passed in ascending order, although guessed ones were appended behind
    // the known ones.
    std::sort(pieces.begin(), pieces.end());
    std::memcpy(trial, frame, frameSize_);
    RepairFrame(trial, static_cast<std::uint32_t>(pieces.size()), pieces.data());
    if (!CheckFrame(trial, frameSize_)) return false;
    std::memcpy(frame, trial, frameSize_);
    return true;
  };
  // With more marked pieces than can be rebuilt as erasures, one attempt that names none is made,
  // and not even that when the search set unlocated.
  if (known.size() > kRepairMaxBadPieces) return !unlocated && attempt({});
  if (attempt(known)) return true;
  // The attempt above was then already the one without named pieces, and the guessing below is not
  // started.
  if (known.empty()) return false;
  // With piece 4 marked, the attempts are {4, a} and then {4, a, b} with b > a, so a pair is not
  // tried in both orders. When adding a already reaches kRepairMaxBadPieces, the inner loop is
  // skipped.
  for (std::uint32_t a = 0; a < kRepairPieces; ++a) {
    if (mask >> a & 1) continue;
    std::vector<std::uint32_t> one = known;
    one.push_back(a);
    if (attempt(one)) return true;
    if (one.size() == kRepairMaxBadPieces) continue;
    for (std::uint32_t b = a + 1; b < kRepairPieces; ++b) {
      if (mask >> b & 1) continue;
      std::vector<std::uint32_t> two = one;
      two.push_back(b);
      if (attempt(two)) return true;
    }
  }
  return false;
}

// index counts frames within the span file, not within the image. A frame returned with IMG_OK has
// been checked and unscrambled in place, so the CRCs and MAC of a scrambled one no longer match
// its bytes, and SealFrame must run before it is written back.
std::uint32_t CanContainer::ReadFrame(FileObject* file, std::uint32_t index, std::uint8_t* frame) {
  const bool repair = ModeRepair(mode_) == CAN_REPAIR_RS;
  const std::uint64_t offset = std::uint64_t{index} * frameSize_;
  bool good = false;
  for (int attempt = 0; attempt < kFrameReadAttempts && !good; ++attempt) {
    std::uint32_t done = 0;
    const bool ok = file->Seek(offset) && file->Read(frame, frameSize_, &done);
    if (!ok || done < frameSize_) {
      if (!repair) {
        if (!ok) return ERR_IMAGE_READ;
        continue;  // a short frame: the checks below cannot pass
      }
      // The frame is read again piece by piece, so that an unreadable spot costs just the pieces
      // it touches. Those are zeroed and named to RepairFrame as erasures.
      std::uint32_t bad[kRepairPieces];
      std::uint32_t count = 0;
      for (std::uint32_t k = 0; k < kRepairPieces; ++k) {
        std::uint32_t got = 0;
        if (!file->Seek(offset + std::uint64_t{k} * kRepairPieceSize) ||
            !file->Read(frame + k * kRepairPieceSize, kRepairPieceSize, &got) || got < kRepairPieceSize) {
          std::memset(frame + k * kRepairPieceSize, 0, kRepairPieceSize);
          bad[count++] = k;
        }
      }
      if (count > kRepairMaxBadPieces) return ERR_IMAGE_READ;
      RepairFrame(frame, count, bad);
      // The missing pieces have been filled in, so the frame may pass the length test in
      // CheckFrame.
      done = frameSize_;
    }
    good = CheckFrame(frame, done) || (repair && RepairDamagedFrame(frame));
  }
  if (!good) {
    // Without its magic, the rejected frame left in the buffer cannot pass CheckFrame later.
    HeaderOf(frame)->magic = 0;
    return ERR_IMAGE_CORRUPT;
  }
  CanFrameHeader* h = HeaderOf(frame);
  if (ModeProtection(mode_) == CAN_PROTECT_SCRAMBLED) {
    // A scrambled frame cannot be read before SetPassword has unlocked the cipher, which is why
    // OpenForRead asks for the password ahead of the directory.
    if (!cipher_.Ready()) return ERR_IMAGE_PASSWORD;
    const std::uint32_t macAt = dataEnd_ - kFrameMacBytes;
    // CheckFrame lets dataOffset go up to the data end, which lies behind the MAC. Past macAt the
    // unsigned length macAt - dataOffset would wrap, so this test comes before the cipher is
    // applied.
    if (h->dataOffset > macAt ||
        !cipher_.Check(h->frameNumber, frame, offsetof(CanFrameHeader, headerCrc), frame + kFrameHeaderSize,
                       macAt - kFrameHeaderSize, frame + macAt)) {
      h->magic = 0;
      return ERR_IMAGE_CORRUPT;
    }
    cipher_.Apply(h->frameNumber, frame + h->dataOffset, macAt - h->dataOffset);
  }
  RecordFrameEnds(h);
  return IMG_OK;
}

// One header tells two ends: its own and, through its start, that of the frame before. Frame 7
// with start 1000 and length 300 records 1300 for frame 7 and 1000 for frame 6.
void CanContainer::RecordFrameEnds(const CanFrameHeader* h) {
  RecordFrame(h->frameNumber, h->logicalStart + h->logicalLength);
  if (h->frameNumber > 0) RecordFrame(h->frameNumber - 1, h->logicalStart);
}

// index_[i] estimates the logical end of group i, the frames from i * groupSize_ to (i + 1) *
// groupSize_ - 1. Frames not seen yet leave estimates behind, but the entries do not decrease from
// one to the next, which the search in LoadFrameOf relies on.
void CanContainer::RecordFrame(std::uint32_t frame, std::uint64_t end) {
  while (frame / groupSize_ >= kIndexEntries + 1) {
    groupSize_ *= 2;
    // When the groups double, new group j covers the old groups 2j and 2j + 1 and ends where the
    // second of them ended. The freed upper half repeats the last known end, which keeps the
    // order.
    for (std::uint32_t j = 0; j < kIndexEntries / 2; ++j) index_[j] = index_[2 * j + 1];
    for (std::uint32_t j = kIndexEntries / 2; j < kIndexEntries; ++j) index_[j] = index_[kIndexEntries / 2 - 1];
  }
  const std::uint32_t i = frame / groupSize_;
  // One group past the table is allowed before the groups double. Its frames have no entry, and
  // LoadFrameOf treats them as the range behind the last group.
  if (i >= kIndexEntries) return;
  if (frame % groupSize_ == groupSize_ - 1 || index_[i] < end) {
    // A higher end is carried on to the later entries below it; the other branch pulls down
    // earlier entries that claim more than this frame's end.
    for (std::uint32_t j = i; j < kIndexEntries && index_[j] < end; ++j) index_[j] = end;
  } else {
    for (std::uint32_t j = i; j-- > 0 && index_[j] > end;) index_[j] = end;
  }
}

// spanTable_[n] is the number of the first frame behind span n. For span 1 with frames 10 to 24,
// first is 10 and end is 25: entry 1 becomes 25 and entry 0 becomes 10. The neighbours are raised
// or lowered so that the entries do not decrease.
void CanContainer::RecordSpan(std::uint32_t span, std::uint32_t first, std::uint32_t end) {
  auto set = [this](std::uint32_t n, std::uint32_t v) {
    spanTable_[n] = v;
    for (std::uint32_t j = n + 1; j < kSpanEntries && spanTable_[j] < v; ++j) spanTable_[j] = v;
    for (std::uint32_t j = n; j-- > 0 && spanTable_[j] > v;) spanTable_[j] = v;
  };
  if (span >= kSpanEntries) return;
  set(span, end);
  if (span > 0) set(span - 1, first);
}

std::uint32_t CanContainer::LoadFrame(std::uint32_t frame) {
  // The span table may hold estimates for spans not opened yet; opening a span teaches it the
  // span's real range, so the lookup is repeated a few times.
  for (int attempt = 0;; ++attempt) {
    // The first entry above the frame number names the span: with entries 10 and 25, frame 12 is
    // in span 1.
    std::uint32_t span = 0;
    while (span < kSpanEntries && spanTable_[span] <= frame) ++span;
    if (span >= kSpanEntries) return ERR_IMAGE_NOT_FOUND;
    if (fileSpan_ != span || !file_) {
      const std::uint32_t r = OpenSpanForRead(span);
      if (r != IMG_OK) return r;
    }
    if (frame >= fileFirstFrame_ && frame - fileFirstFrame_ < fileFrames_) break;
    if (attempt == 3) return ERR_IMAGE_CORRUPT;  // a cut span file, or spans that contradict each other
    // Needed when the span was open already, since then OpenSpanForRead did not run in this round
    // and the table kept its wrong estimate.
    RecordSpan(span, fileFirstFrame_, fileFirstFrame_ + fileFrames_);
  }
  const std::uint32_t index = frame - fileFirstFrame_;
  // Cleared until the new frame is read and its number confirmed, so that an error on the way does
  // not leave a half-filled buffer that looks valid. The decoded bytes belong to the old frame and
  // go back to the spare buffers.
  bufferHolds_ = false;
  GiveDecodeBuffer(std::move(decoded_), decodedSize_);
  decodedSize_ = 0;
  countedFrame_ = -1;
  const bool inOrder = static_cast<std::int64_t>(frame) == lastLoaded_ + 1;
  lastLoaded_ = frame;
  if (!TakeAhead(index)) {
    const std::uint32_t r = ReadFrame(file_.get(), index, buffer_.get());
    if (r != IMG_OK) return r;
  }
  // A frame can pass all its own checks and still stand in the wrong place of the file; its number
  // shows that.
  if (HeaderOf(buffer_.get())->frameNumber != frame) return ERR_IMAGE_CORRUPT;
  bufferHolds_ = true;
  bufferSpanFrame_ = index;
  readerReady_ = false;
  // Frames are queued ahead when this one directly follows the one asked for last, so scattered
  // reads do not pay for frames nobody wants.
  if (inOrder) ReadAhead(index);
  return IMG_OK;
}

// ---- Read-ahead -----------------------------------------------------------------------------------

namespace {
// Frames in the queue for each pool thread: 4 threads keep up to 8.
constexpr std::uint32_t kAheadPerThread = 2;
// Frames whose logical bytes pass this are checked ahead but decoded when read (mostly zeros).
constexpr std::uint32_t kMostDecodedAhead = 64u << 20;
// Limits the logical bytes decoded ahead, and in GiveDecodeBuffer also the size of the spare
// buffers kept.
constexpr std::uint64_t kAheadBudget = 192u << 20;
}  // namespace

// A frame on its way through the queue. The caller's thread fills in the place, the bytes and
// readOk; a worker then sets good and decodedOk, which the caller may look at once it has waited
// for job.
struct CanContainer::AheadFrame {
  std::uint32_t span = 0, index = 0;
  std::unique_ptr<std::uint8_t[]> frame;
  std::unique_ptr<std::uint8_t[]> decoded;
  std::uint32_t decodedSize = 0;  // the decode buffer's size
  std::uint32_t reserve = 0;  // logical bytes counted against the budget
  bool readOk = false, good = false, decodedOk = false, countOnly = false;
  PoolJob job;
};

// On a worker: the frame's checks, its MAC and unscrambling, and its logical bytes.
void CanContainer::CheckAhead(AheadFrame* a) const {
  std::uint8_t* frame = a->frame.get();
  // A return before good is set sends the frame down the ordinary path in LoadFrame, where it is
  // read again and repaired or reported. No repair is tried here, because RepairDamagedFrame works
  // in the shared check_ buffer.
  if (!a->readOk || !CheckFrame(frame, frameSize_)) return;
  CanFrameHeader* h = HeaderOf(frame);
  if (ModeProtection(mode_) == CAN_PROTECT_SCRAMBLED) {
    const std::uint32_t macAt = dataEnd_ - kFrameMacBytes;
    if (!cipher_.Ready() || h->dataOffset > macAt ||
        !cipher_.Check(h->frameNumber, frame, offsetof(CanFrameHeader, headerCrc), frame + kFrameHeaderSize,
                       macAt - kFrameHeaderSize, frame + macAt))
      return;
    cipher_.Apply(h->frameNumber, frame + h->dataOffset, macAt - h->dataOffset);
  }
  const std::uint32_t length = h->logicalLength;
  // With a reserve of 0 and no counting, the frame is checked but not decoded; LoadFrameOf then
  // sets up a reader for it on the caller's thread.
  if ((h->frameFlags & CAN_FRAME_COMPRESSED) && length > 0 && (a->countOnly || length <= a->reserve)) {
    // One reader of the nibble per thread.
    thread_local DecompressorRef reader;
    thread_local std::uint32_t readerKey = 0;
    // The reader belongs to the thread and may last have served another container. The key holds
    // the compression kind above bit 24 and the payload capacity below it, and a difference in
    // either builds a new reader.
    const std::uint32_t key = ModeCompression(mode_) << 24 | (PayloadCapacity() & 0xFFFFFF);
    if (!reader || readerKey != key) {
      reader.reset(NewNibbleReader(ModeCompression(mode_), PayloadCapacity()));
      readerKey = key;
    }
    if (reader && a->countOnly) {
      reader->Begin(frame + kFrameHeaderSize, PayloadCapacity(), length, h->storedLength);
      a->decodedOk = reader->Read(0, nullptr, length) == length;
    } else if (reader && a->decoded) {
      reader->Begin(frame + kFrameHeaderSize, PayloadCapacity(), length, h->storedLength);
      // A payload that does not decode whole is left to the reader on the caller's thread, which
      // gives the same short read as without read-ahead.
      a->decodedOk = reader->Read(0, a->decoded.get(), length) == length;
    }
  }
  a->good = true;
}

// Tops up the queue after frame index was loaded in order. The file is read here, on the caller's
// thread, and the workers get the checking and decoding. The queue ends with the current span
// file, so another span starts a new one.
void CanContainer::ReadAhead(std::uint32_t index) {
  if (ImageStoreThreads() <= 1 && !readPool_) return;
  if (!readPool_) readPool_ = std::make_unique<WorkerPool>(ImageStoreThreads());
  if (readPool_->Threads() <= 1) return;
  const std::size_t most = kAheadPerThread * readPool_->Threads();
  std::uint32_t next = ahead_.empty() ? index + 1 : ahead_.back()->index + 1;
  while (ahead_.size() < most && next < fileFrames_ && aheadBytes_ < kAheadBudget) {
    auto a = std::make_unique<AheadFrame>();
    a->span = fileSpan_;
    a->index = next;
    if (!spareFrames_.empty()) {
      a->frame = std::move(spareFrames_.back());
      spareFrames_.pop_back();
    } else {
      a->frame = NewBuffer(frameSize_);
    }
    if (!a->frame) break;
    std::uint32_t done = 0;
    a->readOk = file_->Seek(std::uint64_t{next} * frameSize_) && file_->Read(a->frame.get(), frameSize_, &done) &&
                done == frameSize_;
    // The budget holds the decoded bytes; a frame too large for it is only checked ahead.
    const std::uint32_t length = a->readOk ? HeaderOf(a->frame.get())->logicalLength.Get() : 0u;
    a->countOnly = countOnly_;
    // With 150 MiB reserved, a frame of 50 MiB would make 200 MiB, which is over the budget of 192
    // MiB: its reserve is 0 and it is checked without being decoded.
    a->reserve = length <= kMostDecodedAhead && aheadBytes_ + length <= kAheadBudget ? length : 0;
    if (a->countOnly) a->reserve = a->readOk ? 0xFFFFFFFFu : 0;
    if (a->reserve && !a->countOnly) a->decoded = TakeDecodeBuffer(a->reserve, &a->decodedSize);
    // A failed allocation gives up the decoding, not the frame. Frames that are just counted end
    // with a reserve of 0 too, as they need no buffer.
    if (!a->decoded) a->reserve = 0;
    if (a->countOnly) a->reserve = 0;
    aheadBytes_ += a->reserve;
    // The pointer stays good when the owner moves into the queue, since the object itself does not
    // move. TakeAhead and DropAhead wait for the job before they let the object go.
    AheadFrame* job = a.get();
    readPool_->Submit(&a->job, [this, job] { CheckAhead(job); });
    ahead_.push_back(std::move(a));
    ++next;
  }
}

// The frame at index of the current span file, when it was read ahead and passed its checks.
bool CanContainer::TakeAhead(std::uint32_t index) {
  // Drops what reading has passed by: with frames 5, 6 and 7 queued, a request for 6 discards 5.
  // Its job must have ended before its buffers are used again.
  while (!ahead_.empty() && (ahead_.front()->span != fileSpan_ || ahead_.front()->index < index)) {
    readPool_->Wait(&ahead_.front()->job);
    aheadBytes_ -= ahead_.front()->reserve;
    GiveDecodeBuffer(std::move(ahead_.front()->decoded), ahead_.front()->decodedSize);
    spareFrames_.push_back(std::move(ahead_.front()->frame));
    ahead_.pop_front();
  }
  if (ahead_.empty() || ahead_.front()->index != index) {
    // The queue is empty or begins behind the frame wanted, as when a reader jumps back; with 5, 6
    // and 7 queued, a request for 2 discards them all.
    DropAhead();
    return false;
  }
  std::unique_ptr<AheadFrame> a = std::move(ahead_.front());
  ahead_.pop_front();
  readPool_->Wait(&a->job);
  aheadBytes_ -= a->reserve;
  // A frame that failed goes the usual way: read again, repaired, or reported.
  if (!a->good) {
    GiveDecodeBuffer(std::move(a->decoded), a->decodedSize);
    spareFrames_.push_back(std::move(a->frame));
    return false;
  }
  // Copied rather than swapped, because frames of the queue are allocated without the slack that
  // buffer_ has. The worker has unscrambled the bytes already, so they match what ReadFrame would
  // have left.
  std::memcpy(buffer_.get(), a->frame.get(), frameSize_);
  spareFrames_.push_back(std::move(a->frame));
  GiveDecodeBuffer(std::move(decoded_), decodedSize_);
  decodedSize_ = 0;
  // Notes a frame that a worker decoded whole for a count, so that ReadLogical can pass over it;
  // -1 stands for none.
  countedFrame_ = a->countOnly && a->decodedOk ? static_cast<std::int64_t>(HeaderOf(buffer_.get())->frameNumber) : -1;
  if (a->decodedOk && !a->countOnly) {
    decoded_ = std::move(a->decoded);
    decodedSize_ = a->decodedSize;
  } else {
    GiveDecodeBuffer(std::move(a->decoded), a->decodedSize);
  }
  const CanFrameHeader* h = HeaderOf(buffer_.get());
  // Ties the decoded bytes to their frame; LoadFrameOf uses them when this number is that of the
  // frame in the buffer.
  decodedFrame_ = h->frameNumber;
  RecordFrameEnds(h);
  return true;
}

void CanContainer::DropAhead() {
  // The workers write into these frames, so they may not be freed before the last job has ended.
  for (auto& a : ahead_) readPool_->Wait(&a->job);
  ahead_.clear();
  aheadBytes_ = 0;
}

// Takes the first spare buffer that is large enough. size returns the buffer's real size, not the
// length asked for, because GiveDecodeBuffer needs it when the buffer comes back. 3000000 bytes
// get a new buffer of 4 MiB if no spare fits.
std::unique_ptr<std::uint8_t[]> CanContainer::TakeDecodeBuffer(std::uint32_t length, std::uint32_t* size) {
  for (auto it = spareDecoded_.begin(); it != spareDecoded_.end(); ++it) {
    if (it->size < length) continue;
    auto bytes = std::move(it->bytes);
    *size = it->size;
    spareDecoded_.erase(it);
    return bytes;
  }
  // Sizes grow in steps so that buffers fit later frames too.
  std::uint32_t step = 1u << 20;
  while (step < length) step *= 2;
  *size = step;
  return NewBuffer(step);
}

// Takes a buffer back, or frees it when the spares are full. Null is accepted, so callers can give
// back a buffer they may not have. At either limit the smallest spare makes room, unless the new
// buffer is no larger, in which case the new one is freed.
void CanContainer::GiveDecodeBuffer(std::unique_ptr<std::uint8_t[]> bytes, std::uint32_t size) {
  if (!bytes) return;
  // As many as can be in flight are kept (within the read-ahead's budget): memory given back and
  // taken again costs a page fault per page, more than decoding zeros into it.
  const std::size_t kKept = 4 + (readPool_ ? std::size_t{kAheadPerThread} * readPool_->Threads() : 0);
  std::uint64_t held = size;
  for (const SpareBuffer& b : spareDecoded_) held += b.size;
  if (held > kAheadBudget && !spareDecoded_.empty()) {
    auto smallest = std::min_element(spareDecoded_.begin(), spareDecoded_.end(),
                                     [](const SpareBuffer& a, const SpareBuffer& b) { return a.size < b.size; });
    if (smallest->size >= size) return;
    spareDecoded_.erase(smallest);
  }
  if (spareDecoded_.size() >= kKept) {
    // The smallest goes.
    auto smallest = std::min_element(spareDecoded_.begin(), spareDecoded_.end(),
                                     [](const SpareBuffer& a, const SpareBuffer& b) { return a.size < b.size; });
    if (smallest->size >= size) return;
    spareDecoded_.erase(smallest);
  }
  spareDecoded_.push_back(SpareBuffer{std::move(bytes), size});
}

// Puts the frame that holds position into buffer_ and makes its logical bytes ready to read. It
// first tries the frame that follows the one held, then searches: the index names a group, and a
// guess within it is loaded. The headers loaded on the way correct the index, so later guesses get
// closer.
std::uint32_t CanContainer::LoadFrameOf(std::uint64_t position) {
  // LoadFrame refills the same buffer, so h and covers() see a newly loaded frame without being
  // set again.
  const CanFrameHeader* h = HeaderOf(buffer_.get());
  auto covers = [&] {
    // The difference is compared rather than the sum of start and length, which could overflow.
    return bufferHolds_ && !filling_ && h->logicalStart <= position && position - h->logicalStart < h->logicalLength;
  };
  // Reading on from the end of the frame held: the next frame is the one, without a guess that
  // could load frames out of order and throw away the frames read and decoded ahead.
  if (!covers() && bufferHolds_ && !filling_ && position == h->logicalStart + h->logicalLength &&
      h->frameNumber + 1 < frameCount_ && position < totalLogical_) {
    const std::uint32_t r = LoadFrame(h->frameNumber + 1);
    if (r != IMG_OK) return r;
  }
  std::int64_t before[2] = {-1, -1};
  for (std::uint32_t round = 0; !covers(); ++round) {
    if (position >= totalLogical_ || frameCount_ == 0 || round > 2 * groupSize_ + 64) return ERR_IMAGE_NOT_FOUND;
    std::uint32_t group = 0;
    while (group < kIndexEntries && index_[group] <= position) ++group;
    // The frames of the group (past the last group: the frames the index does not cover) and
    // the logical range they hold.
    const std::uint64_t low = std::uint64_t{group} * groupSize_;
    const std::uint64_t high = group == kIndexEntries ? std::max<std::uint64_t>(low, frameCount_ - 1) : low + groupSize_ - 1;
    const std::uint64_t from = group > 0 ? index_[group - 1] : 0;
    const std::uint64_t to = group == kIndexEntries ? totalLogical_ : index_[group];
    std::uint64_t estimate;
    // When the frame held is in the group or right next to it, the search steps one frame towards
    // the position, since its true range is better knowledge than an interpolation.
    if (bufferHolds_ && !filling_ && h->frameNumber + 1 >= low && h->frameNumber <= high + 1) {
      estimate = position >= h->logicalStart ? std::uint64_t{h->frameNumber} + 1
                                             : (h->frameNumber > 0 ? std::uint64_t{h->frameNumber} - 1 : 0);
    } else {
      // Otherwise the position is interpolated. For frames 64 to 127 holding the bytes 1000000 to
      // 2000000, position 1500000 gives 64 + 500000 * 64 / 1000000 = 96. A range of at least 1
      // avoids a division by zero while the index is still empty.
      const std::uint64_t range = to > from ? to - from : 1;
      estimate = low + (position - std::min(position, from)) * (high - low + 1) / range;
    }
    estimate = std::clamp(estimate, low, high);
    // The last group may reach past the end of the image in name, so the guess is held to frames
    // that exist.
    estimate = std::min<std::uint64_t>(estimate, frameCount_ - 1);
    // A guess equal to one of the last two means that the search swings between frames that do not
    // hold the position, as when the logical ranges leave a gap.
    if (static_cast<std::int64_t>(estimate) == before[0] || static_cast<std::int64_t>(estimate) == before[1])
      return ERR_IMAGE_NOT_FOUND;
    before[1] = before[0];
    before[0] = static_cast<std::int64_t>(estimate);
    const std::uint32_t r = LoadFrame(static_cast<std::uint32_t>(estimate));
    if (r != IMG_OK) return r;
  }
  // Frame bytes decoded ahead need no reader; a null activeReader_ tells ReadLogical to copy from
  // decoded_.
  if (!readerReady_ && decoded_ && decodedFrame_ == h->frameNumber) {
    activeReader_ = nullptr;
    readerReady_ = true;
  }
  if (!readerReady_) {
    FrameDecompressor* reader = (h->frameFlags & CAN_FRAME_COMPRESSED) ? unpacker_.get() : storeReader_.get();
    if (!reader) return ERR_IMG_STATE;
    reader->Begin(buffer_.get() + kFrameHeaderSize, PayloadCapacity(), h->logicalLength, h->storedLength);
    activeReader_ = reader;
    readerReady_ = true;
  }
  return IMG_OK;
}

// Reads a logical range across as many frames as it takes. A null destination decodes without
// delivering bytes, which is how Verify works; countOnly_ passes this on to frames read ahead. On
// an error the destination may be partly filled.
std::uint32_t CanContainer::ReadLogical(std::uint64_t position, void* destination, std::uint32_t length) {
  if (!buffer_) return ERR_IMG_STATE;
  auto* out = static_cast<std::uint8_t*>(destination);
  countOnly_ = out == nullptr;
  while (length > 0) {
    std::uint32_t r = LoadFrameOf(position);
    if (r != IMG_OK) return r;
    const CanFrameHeader* h = HeaderOf(buffer_.get());
    const std::uint32_t offset = static_cast<std::uint32_t>(position - h->logicalStart);
    // Cuts the read at the end of the frame. In a frame with start 1000 and length 300, a read of
    // 500 bytes at 1200 takes 100 here and goes on at 1300 in the next frame.
    const std::uint32_t want = std::min(length, h->logicalLength - offset);
    std::uint32_t got = want;
    if (!out && countedFrame_ == static_cast<std::int64_t>(h->frameNumber)) {
      // Checked and decoded whole ahead: nothing more to do for a count.
    } else if (!activeReader_ && decoded_) {
      if (out) std::memcpy(out, decoded_.get() + offset, want);
    } else {
      got = activeReader_->Read(offset, out, want);
    }
    // A reader may give fewer bytes than asked, and the loop comes back for the rest. Nothing at
    // all would keep the loop here for good, and more than asked would move past the frame.
    if (got == 0 || got > want) return ERR_IMAGE_CORRUPT;
    position += got;
    length -= got;
    if (out) out += got;
  }
  return IMG_OK;
}

std::uint32_t CanContainer::WriteLogical(const void* bytes, std::uint32_t length, std::uint64_t* position) {
  if (!writing_) return ERR_IMG_STATE;
  // A length of 0 is a request to the frame writer to finish, not an empty write. Stream writers
  // return earlier for empty data and do not get here.
  if (length == 0) return frames_ ? frames_->Finish(false) : IMG_OK;
  if (const std::uint32_t r = StartWriting()) return r;
  // Taken before the bytes are written, so it is the place of the first one.
  if (position) *position = frames_->Position();
  return frames_->Write(bytes, length);
}

// ---- Span files -----------------------------------------------------------------------------------

bool CanContainer::ReadFirstHeader(const std::string& file, CanFrameHeader* header, std::uint64_t* size) {
  FileInfo info;
  if (!FsGetInfo(file, &info) || (info.attributes & FILE_ATTR_DIRECTORY)) return false;
  FileRef f(FsOpenRead(file));
  if (!f) return false;
  std::uint32_t got = 0;
  if (!f->Read(header, sizeof(*header), &got) || got != sizeof(*header)) return false;
  *size = f->GetSize();
  // With the flag off, CheckFrame judges the header by itself and not whether it belongs to this
  // image; callers compare imageSetId where that matters. The flag must be back before returning,
  // since frame checks depend on it.
  const bool had = haveTemplate_;
  haveTemplate_ = false;  // the header alone
  const bool ok = CheckFrame(reinterpret_cast<const std::uint8_t*>(header), sizeof(*header));
  haveTemplate_ = had;
  return ok;
}

// Judges by the header of the first frame, so a yes says nothing about the rest of the image. The
// probe lives on the stack and ends through its destructor, outside the reference count.
bool CanContainer::LooksLikeContainer(const std::string& path) {
  std::string normal;
  if (!NormalizePath(path, &normal)) return false;
  CanContainer probe(normal, nullptr);
  CanFrameHeader h;
  std::uint64_t size = 0;
  return probe.ReadFirstHeader(normal, &h, &size);
}

bool CanContainer::Removable() const {
  std::uint32_t kind = 0;
  // A drive whose kind cannot be found out counts as fixed, so the user is not asked to change it.
  return FsGetDriveKind(path_, &kind) && (kind & DRIVE_KIND_REMOVABLE);
}

// Opens a span file and checks its first header without asking the user, so VerifyEnd can use it
// as well. The first span opened supplies the template, mode and frame geometry; later ones must
// carry the same set id. file is set on success alone.
std::uint32_t CanContainer::TryOpenSpan(std::uint32_t span, FileRef* file, CanFrameHeader* first, std::uint64_t* size) {
  const std::string name = SpanFileName(path_, span);
  FileInfo info;
  if (!FsGetInfo(name, &info) || (info.attributes & FILE_ATTR_DIRECTORY)) return ERR_IMAGE_NOT_FOUND;
  FileRef f(FsOpenRead(name));
  if (!f) return ERR_IMAGE_OPEN;
  std::uint32_t got = 0;
  if (!f->Read(first, sizeof(*first), &got) || got != sizeof(*first)) return ERR_IMAGE_READ;
  const bool had = haveTemplate_;
  haveTemplate_ = false;
  const bool ok = CheckFrame(reinterpret_cast<const std::uint8_t*>(first), sizeof(*first));
  haveTemplate_ = had;
  if (!ok || first->dataOffset % 4 != 0 || first->frameSize % 4 != 0) return ERR_IMAGE_CORRUPT;
  if (haveTemplate_ && first->imageSetId != template_.imageSetId) return ERR_IMAGE_CORRUPT;
  *size = f->GetSize();
  if (!haveTemplate_) {
    template_ = *first;
    haveTemplate_ = true;
    mode_ = first->mode;
    frameSize_ = first->frameSize;
    dataEnd_ = first->dataEnd;
  }
  // Must follow the block above, because for the first span the frame size is not known before its
  // header has been taken over.
  if (*size < frameSize_) return ERR_IMAGE_CORRUPT;
  *file = std::move(f);
  return IMG_OK;
}

std::uint32_t CanContainer::AskMedia(std::uint32_t span, int pass) {
  const std::string name = SpanFileName(path_, span);
  // Called for its side effect: two or more spans of the image in the folder clear onePerMedium_,
  // which decides below whether the user is asked for a number or for a file.
  SearchSpans(false, false);
  if (!callback_) return ERR_IMG_CANCELLED;
  // The user has already answered a prompt for this span, so the medium put in was a wrong one.
  if (pass > 0) callback_->ReportWrongMedia(name.c_str());
  std::uint32_t answer;
  if (span == 0) answer = callback_->PromptFirstMedia(name.c_str());
  else if (onePerMedium_) answer = callback_->PromptMediaNumber(name.c_str(), span + 1);
  else if (static_cast<int>(span) == lastSpanRead_ + 1) answer = callback_->PromptNextMedia(name.c_str());
  else answer = callback_->PromptMediaWithFile(name.c_str());
  // The low byte of the answer holds the yes or no, here and at the other prompts.
  return (answer & 0xFF) ? IMG_OK : ERR_IMG_CANCELLED;
}

std::uint32_t CanContainer::OpenSpanForRead(std::uint32_t span) {
  if (span >= kSpanEntries) return ERR_IMAGE_CORRUPT;
  // The old file is closed first, so that the medium can be taken out. Until another span opens,
  // the all-ones span number matches none.
  file_.reset();
  fileSpan_ = ~0u;
  bufferHolds_ = false;
  for (int pass = 0;; ++pass) {
    FileRef f;
    CanFrameHeader first;
    std::uint64_t size = 0;
    const std::uint32_t r = TryOpenSpan(span, &f, &first, &size);
    if (r == IMG_OK) {
      file_ = std::move(f);
      fileSpan_ = span;
      // A cut frame at the end does not count: a file of two and a half frames has 2.
      fileFrames_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(size / frameSize_, 0xFFFFFFFFu));
      fileFirstFrame_ = first.frameNumber;
      fileFirstLogical_ = first.logicalStart;
      RecordSpan(span, fileFirstFrame_, static_cast<std::uint32_t>(
                                            std::min<std::uint64_t>(std::uint64_t{fileFirstFrame_} + fileFrames_, 0xFFFFFFFFu)));
      lastSpanRead_ = static_cast<int>(span);
      return IMG_OK;
    }
    // These are the errors that another medium could cure; others go back to the caller, and so do
    // all of them on a fixed drive.
    const bool mediaMiss = r == ERR_IMAGE_NOT_FOUND || r == ERR_IMAGE_READ || r == ERR_IMAGE_CORRUPT;
    if (!mediaMiss || !Removable()) return r;
    const std::uint32_t asked = AskMedia(span, pass);
    if (asked != IMG_OK) return asked;
  }
}

// Looks through the image's folder for its span files, judging by name first and then by the set
// id in the header. For "disk.img" the names "disk.img" and "disk.003" stand for span 0 and span
// 2. deleteThem deletes the spans that belong to the image. cleanOthers deletes numbered files of
// the same stem that do not, but leaves a span 0 name alone.
CanContainer::Found CanContainer::SearchSpans(bool deleteThem, bool cleanOthers) {
  Found found;
  const std::string folder = FolderOf(path_);
  const std::string leaf = LeafOf(path_);
  const std::size_t dot = leaf.find_last_of('.');
  const std::string stem = dot == std::string::npos ? leaf : leaf.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : leaf.substr(dot);
  FileInfo info;
  FindRef find(FsFindFirst(folder, &info));
  std::vector<std::pair<int, std::string>> names;
  for (bool more = find != nullptr; more; more = find->FindNext(&info)) {
    if (info.attributes & FILE_ATTR_DIRECTORY) continue;
    if (!MatchWildcard(stem + ".*", info.name)) continue;
    const std::size_t d = info.name.find_last_of('.');
    const std::string e = d == std::string::npos ? "" : info.name.substr(d);
    int span = -1;
    if (EqualNoCase(e, ext)) span = 0;
    else if (const int v = ThreeDigitExtension(info.name); v >= 2 && EqualNoCase(info.name.substr(0, d), stem)) span = v - 1;
    if (span >= 0 && span < static_cast<int>(kSpanEntries)) names.emplace_back(span, folder + "/" + info.name);
  }
  find.reset();
  // Sorted by span, so that without a template the lowest valid span decides which image is meant.
  std::sort(names.begin(), names.end());
  for (const auto& [span, name] : names) {
    CanFrameHeader h;
    std::uint64_t size = 0;
    const bool valid = ReadFirstHeader(name, &h, &size);
    if (valid && !haveTemplate_) {
      template_ = h;
      haveTemplate_ = true;
      mode_ = h.mode;
      frameSize_ = h.frameSize;
      dataEnd_ = h.dataEnd;
    }
    const bool belongs = valid && h.imageSetId == template_.imageSetId;
    if (belongs) {
      if (found.lowest < 0 || span < found.lowest) found.lowest = span;
      if (span > found.highest) found.highest = span;
      ++found.count;
      if (deleteThem) FsDelete(name);
    } else if (cleanOthers && span > 0) {
      FsDelete(name);
    }
  }
  // Two spans side by side show that the image is not spread one to a medium; prompts then stop
  // counting media.
  if (found.count >= 2) onePerMedium_ = false;
  return found;
}

// Makes the file for a span and leaves it open in file_. Each pass looks at the medium and creates
// the file, returns an error, or asks for another medium and starts over. On a fixed drive nobody
// can change the medium, so obstacles there end in an error.
std::uint32_t CanContainer::CreateSpan(std::uint32_t span) {
  if (span >= kMaxSpanFiles) return ERR_IMAGE_TARGET_FULL;
  const std::string name = SpanFileName(path_, span);
  const bool removable = Removable();
  bool skipFreeQuery = false;
  for (int pass = 0;; ++pass) {
    auto freeSpace = [&]() -> std::uint64_t {
      std::uint64_t total = 0, free = 0;
      // A failed or skipped query counts as unlimited space. If the medium is full after all, the
      // short write in WriteSealedFrame shows it.
      if (skipFreeQuery || !FsGetFreeSpace(name, &total, &free)) return ~std::uint64_t{0};
      return free;
    };
    bool prompt = false;
    std::uint64_t free = freeSpace();
    skipFreeQuery = false;
    const Found found = SearchSpans(false, false);
    std::uint32_t status = 0;
    // No room for a frame, and spans of this same image are what is on the medium: another one is
    // asked for instead of deleting anything.
    if (free < frameSize_ && found.count > 0) {
      if (pass > 0 && callback_) callback_->ReportImageSetOnMedia(name.c_str());
      prompt = true;
    } else if (!FsGetMediaStatus(name, &status) || !(status & MEDIA_WRITABLE)) {
      if (!removable) return ERR_IMAGE_WRITE;
      if (pass > 0 && callback_) callback_->ReportMediaNotReady(name.c_str());
      prompt = true;
    } else {
      FileInfo info;
      if (FsGetInfo(name, &info)) {
        // One yes holds for the spans that follow too, since the flag is cleared for the whole
        // session.
        bool yes = !overwriteUnconfirmed_;
        if (!yes && callback_) {
          yes = callback_->ConfirmOverwriteFile(name.c_str()) & 0xFF;
          if (yes) overwriteUnconfirmed_ = false;
          else if (!removable) return ERR_IMG_CANCELLED;
        }
        if (yes) {
          DeleteImage(name, nullptr);
          if (removable) SearchSpans(false, true);
          // DeleteImage refuses a three-digit extension, so for such a span name the file still
          // has to be deleted here. For span 0 this repeats a deletion that may have failed.
          FsDelete(name);
          skipFreeQuery = true;
          if (FsGetInfo(name, &info)) {
            if (!removable) return ERR_IMAGE_WRITE;
            if (callback_) callback_->ReportMediaNotReady(name.c_str());
            prompt = true;
          }
        } else {
          prompt = true;
        }
      } else if (removable && found.count == 0 && callback_) {
        // A medium that holds other files: with the caller's consent, the folder that takes the
        // span file is cleared of entries that are not read-only, hidden or system; folders are
        // walked without following links or leaving the medium.
        const std::string folder = FolderOf(name);
        FileInfo e;
        std::vector<FileInfo> entries;
        FindRef find(FsFindFirst(folder, &e));
        for (bool more = find != nullptr; more; more = find->FindNext(&e)) entries.push_back(e);
        find.reset();
        if (!entries.empty() && !(callback_->ConfirmDeleteMediaFiles(name.c_str()) & 0xFF)) entries.clear();
        for (const auto& entry : entries) {
          if (entry.attributes & (FILE_ATTR_READONLY | FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM)) continue;
          const std::string full = folder + "/" + entry.name;
          if (entry.attributes & FILE_ATTR_DIRECTORY) DeleteFolderTree(full);
          else FsDelete(full);
        }
      }
      if (!prompt) {
        // Asked again, because the deletions above may have made room.
        free = freeSpace();
        if (free < frameSize_) {
          if (!removable) return ERR_IMAGE_TARGET_FULL;
          if (pass > 0 && callback_) callback_->ReportMediaFull(name.c_str());
          prompt = true;
        } else {
          FileRef f(FsCreateNew(name));
          // The first attempt also fails when the folder does not exist; the path is then created
          // and the file tried once more.
          if (!f && CreatePathFolders(name)) f.reset(FsCreateNew(name));
          if (f) {
            file_ = std::move(f);
            fileSpan_ = span;
            return IMG_OK;
          }
          if (!removable) return ERR_IMAGE_OPEN;
          if (pass > 0 && callback_) callback_->ReportMediaNotReady(name.c_str());
          prompt = true;
        }
      }
    }
    if (!removable || !callback_) return ERR_IMAGE_TARGET_FULL;
    // Written data must be on the medium before the user is asked to take it out.
    FsFlushDrive(name);
    const std::uint32_t answer = span > 0 && onePerMedium_ ? callback_->PromptNewMediaNumber(name.c_str(), span + 1)
                                                           : callback_->PromptNewMedia(name.c_str());
    if (!(answer & 0xFF)) return ERR_IMG_CANCELLED;
  }
}

std::uint32_t CanContainer::NextSpan() {
  // Comes before the file is closed, because VerifySpan reads through file_.
  if (verifyOnWrite_) {
    const std::uint32_t r = VerifySpan();
    if (r != IMG_OK) return r;
  }
  file_.reset();
  // A span with frames is entered in the table and the counters move on: after frames 0 to 9, the
  // next span starts at frame 10. A span without any, as when the first frame did not fit, is
  // deleted and its number used again for the next file.
  if (spanFrames_ > 0) {
    RecordSpan(spanIndex_, spanFirstFrame_, spanFirstFrame_ + spanFrames_);
    ++spanIndex_;
    spanFirstFrame_ += spanFrames_;
    spanLogicalBefore_ += spanLogicalIn_;
    spanFrames_ = 0;
    spanLogicalIn_ = 0;
  } else {
    FsDelete(SpanFileName(path_, spanIndex_));
  }
  spanCount_ = spanIndex_ + 1;
  return CreateSpan(spanIndex_);
}

// Reads the span's frames back through ReadFrame, which applies all checks, into the second
// buffer. If the callback declines to go on, the rest of the span is skipped without an error,
// whereas Verify reports that as cancelled.
std::uint32_t CanContainer::VerifySpan() {
  if (!file_) return IMG_OK;
  if (callback_) callback_->OnVerifyBegin();
  std::uint32_t r = IMG_OK;
  for (std::uint32_t k = 0; k < spanFrames_; ++k) {
    r = ReadFrame(file_.get(), k, check_.get());
    if (r != IMG_OK) break;
    if (callback_ && !(callback_->OnVerifyProgress(spanFrames_, k + 1) & 0xFF)) break;
  }
  if (callback_) callback_->OnVerifyEnd();
  return r;
}

// ---- Opening --------------------------------------------------------------------------------------

std::uint32_t CanContainer::OpenForRead(bool forAppend) {
  // The steps build on each other: span 0 gives mode and geometry, these are checked before
  // buffers are sized by them, the codecs and the password must be ready before a frame is read,
  // and the directory comes last.
  std::uint32_t r = OpenSpanForRead(0);
  if (r != IMG_OK) return r == ERR_IMAGE_NOT_FOUND && !haveTemplate_ ? ERR_IMAGE_NOT_FOUND : r;
  const std::uint32_t repair = ModeRepair(mode_);
  const std::uint32_t compression = ModeCompression(mode_);
  if (template_.minReader > kFormatVersion || repair > CAN_REPAIR_RS || ModeProtection(mode_) > CAN_PROTECT_SCRAMBLED ||
      !(compression == 0 || (compression >= CAN_COMPRESS_LZS && compression <= CAN_COMPRESS_ZLIB)))
    return ERR_IMAGE_NEWER_VERSION;
  // Frame geometry is fixed by the repair option: anything else is damage.
  const bool geometry = repair ? frameSize_ == kRepairFrameBytes && dataEnd_ == kRepairDataEnd
                               : frameSize_ == kPlainFrameSize && dataEnd_ == kPlainFrameSize;
  if (!geometry || template_.headerSize != kFrameHeaderSize) return ERR_IMAGE_CORRUPT;
  guard_ = template_.magic == kCanGuardMagic;
  if (forAppend) {
    if (mode_ & CAN_MODE_NO_APPEND) return ERR_IMAGE_OPEN;
    if (template_.version >= 2) return ERR_IMAGE_NEWER_VERSION;
  }
  r = PrepareCodecs(forAppend);
  if (r != IMG_OK) return r;
  if (ModeProtection(mode_) != 0) {
    // Without the cipher's library no password could open a scrambled image: say so before asking.
    if (ModeProtection(mode_) == CAN_PROTECT_SCRAMBLED && !FrameCipher::LibraryAvailable())
      return ERR_IMAGE_NO_CIPHER_LIBRARY;
    // The callback receives the container so that it can call SetPassword, which sets passwordOk_.
    // A yes without an accepted password is still refused.
    if (!callback_ || !(callback_->PromptPassword(this) & 0xFF) || !passwordOk_) return ERR_IMAGE_PASSWORD;
  }
  std::uint64_t headerPosition = 0;
  bool fromFrameZero = false;
  r = FindDirectory(&headerPosition, &fromFrameZero);
  if (r != IMG_OK) return r;
  r = LoadDirectory(headerPosition, fromFrameZero);
  if (r != IMG_OK) return r;
  if (forAppend && (mode_ & CAN_MODE_FIRST_FRAME_COPY) && reserved_ == 0) return ERR_IMAGE_OPEN;
  return IMG_OK;
}

std::uint32_t CanContainer::FindDirectory(std::uint64_t* headerPosition, bool* fromFrameZero) {
  *fromFrameZero = false;
  if (mode_ & CAN_MODE_FIRST_FRAME_COPY) {
    // A provisional count that lets frame 0 be loaded; LoadDirectory puts in the real one from the
    // directory header.
    frameCount_ = 1;
    const std::uint32_t r = LoadFrame(0);
    if (r != IMG_OK) return r;
    const CanFrameHeader* h = HeaderOf(buffer_.get());
    if (h->frameFlags & CAN_FRAME_HAS_CDH) {
      *headerPosition = h->logicalStart + static_cast<std::int64_t>(h->extraOffset);
      // The end of frame 0 is far enough to read the copy within it. LoadDirectory replaces this
      // value as well.
      totalLogical_ = h->logicalStart + h->logicalLength;
      *fromFrameZero = true;
      return IMG_OK;
    }
  }
  for (int pass = 0;; ++pass) {
    const Found found = SearchSpans(false, false);
    // The newest frame that carries a directory: normally the last one; after an interrupted
    // append the one the append started from.
    for (int span = found.highest; span >= 0; --span) {
      if (OpenSpanForRead(static_cast<std::uint32_t>(span)) != IMG_OK) continue;
      for (std::uint32_t k = fileFrames_; k-- > 0;) {
        if (ReadFrame(file_.get(), k, buffer_.get()) != IMG_OK) continue;
        const CanFrameHeader* h = HeaderOf(buffer_.get());
        if (!(h->frameFlags & CAN_FRAME_HAS_CDH)) continue;
        // The image ends with the frame found: count and total are taken from it, so frames behind
        // it are left out.
        frameCount_ = h->frameNumber + 1;
        spanCount_ = static_cast<std::uint32_t>(span) + 1;
        totalLogical_ = h->logicalStart + h->logicalLength;
        *headerPosition = h->logicalStart + static_cast<std::int64_t>(h->extraOffset);
        // ReadFrame was called directly here, so the bookkeeping that LoadFrame does is repeated.
        // LoadDirectory can then read from this frame without loading it again.
        bufferHolds_ = true;
        bufferSpanFrame_ = k;
        readerReady_ = false;
        RecordSpan(static_cast<std::uint32_t>(span), fileFirstFrame_, frameCount_);
        return IMG_OK;
      }
    }
    if (!Removable() || !callback_) return ERR_IMAGE_NOT_FOUND;
    if (!(callback_->PromptLastMedia(path_.c_str()) & 0xFF)) return ERR_IMG_CANCELLED;
  }
}

// Reads the directory header, the two tables and the entries, all at offsets relative to
// headerPosition. The same code therefore serves the copy in frame 0 and the directory at the end
// of the image.
std::uint32_t CanContainer::LoadDirectory(std::uint64_t headerPosition, bool fromFrameZero) {
  CanDirHeader cdh;
  if (headerPosition >= totalLogical_) return ERR_IMAGE_CORRUPT;
  std::uint32_t r = ReadLogical(headerPosition, &cdh, sizeof(cdh));
  if (r != IMG_OK) return r == ERR_IMAGE_NOT_FOUND ? ERR_IMAGE_CORRUPT : r;
  if (cdh.magic != kCdhMagic || cdh.directoryOffset <= 95) return ERR_IMAGE_CORRUPT;
  // The copy in frame 0 is built after the last frame is out, so its totals are complete. The
  // tables at the end were built before the directory's own frames were written; for them the
  // totals that FindDirectory took from the frame stand.
  if (fromFrameZero) {
    spanCount_ = cdh.spanCount == 0 ? 1u : cdh.spanCount.Get();
    frameCount_ = cdh.frameCount;
    totalLogical_ = cdh.logicalBytes;
  }
  // RecordFrame makes groups larger by doubling alone, so a size that is not a power of two is
  // damage. Zero would lead to a division by zero.
  if (spanCount_ > kSpanEntries || frameCount_ == 0 || cdh.groupSize == 0 || cdh.groupSize > (1u << 22) ||
      (cdh.groupSize & (cdh.groupSize - 1)) != 0)
    return ERR_IMAGE_CORRUPT;
  reserved_ = std::min<std::uint32_t>(cdh.reservedSize, PayloadCapacity());
  std::vector<std::uint8_t> table;
  // A table larger than the array here is passed over and the present estimates stay. Entries that
  // fall back are lifted to the one before, since the searches need an order that does not
  // decrease.
  if (cdh.indexEntries <= kIndexEntries) {
    table.resize(cdh.indexEntries * 8u);
    r = ReadLogical(headerPosition + cdh.indexOffset, table.data(), static_cast<std::uint32_t>(table.size()));
    if (r != IMG_OK) return r == ERR_IMAGE_NOT_FOUND ? ERR_IMAGE_CORRUPT : r;
    groupSize_ = cdh.groupSize;
    std::memset(index_, 0, sizeof(index_));
    for (std::uint32_t i = 0; i < cdh.indexEntries; ++i)
      index_[i] = std::max(LoadLE64(table.data() + 8 * i), i > 0 ? index_[i - 1] : 0);
    for (std::uint32_t i = cdh.indexEntries; i < kIndexEntries; ++i) index_[i] = i > 0 ? index_[i - 1] : 0;
  }
  if (cdh.spanEntries <= kSpanEntries && cdh.indexEntries <= kIndexEntries) {
    // The span table lies directly behind the index, so its place depends on the number of index
    // entries.
    const std::uint64_t at = headerPosition + cdh.indexOffset + cdh.indexEntries * 8u;
    table.resize(cdh.spanEntries * 4u);
    r = ReadLogical(at, table.data(), static_cast<std::uint32_t>(table.size()));
    if (r != IMG_OK) return r == ERR_IMAGE_NOT_FOUND ? ERR_IMAGE_CORRUPT : r;
    for (std::uint32_t i = 0; i < cdh.spanEntries; ++i)
      spanTable_[i] = std::max(LoadLE32(table.data() + 4 * i), i > 0 ? spanTable_[i - 1] : 0);
  }
  // Puts the known ends over what was read: the last span ends with the frame count, the spans
  // behind it are empty, and the last frame ends at the logical total. Without this, frames
  // written after the tables were built could not be found.
  RecordSpan(spanCount_ - 1, spanCount_ > 1 ? spanTable_[spanCount_ - 2] : 0, frameCount_);
  for (std::uint32_t i = spanCount_; i < kSpanEntries; ++i) spanTable_[i] = frameCount_;
  RecordFrame(frameCount_ - 1, totalLogical_);
  if (cdh.directoryLength < 4 || cdh.directoryLength > kMaxDirectory) return ERR_IMAGE_CORRUPT;
  dir_.assign(cdh.directoryLength, 0);
  r = ReadLogical(headerPosition + cdh.directoryOffset, dir_.data(), cdh.directoryLength);
  if (r != IMG_OK) {
    // A failed read leaves dir_ partly filled, so it goes back to a bare root that the other
    // methods can walk.
    ResetDirectory();
    return r == ERR_IMAGE_NOT_FOUND ? ERR_IMAGE_CORRUPT : r;
  }
  const std::uint32_t v = ValidateDirectory();
  if (v != IMG_OK) {
    ResetDirectory();
    return v;
  }
  return IMG_OK;
}

// ---- Directory ------------------------------------------------------------------------------------

void CanContainer::ResetDirectory() {
  // One root entry and four zero bytes. The zeros stand where the next entry's magic would be and
  // mark the end of the list.
  dir_.assign(sizeof(CanDirEntry) + 4, 0);
  CanDirEntry* root = EntryAt(dir_, 0);
  root->magic = kCdeMagic;
  root->size = sizeof(CanDirEntry);
  root->id = kRootId;
  root->nameOffset = sizeof(CanDirEntry);
  nextId_ = kRootId + 1;
}

// Works in passes that build on each other. The first proves that the entries lie within the
// buffer, so the later ones can step by size without checks. After that come unique ids, matching
// parents, and stream ranges that lie in the image and do not overlap.
std::uint32_t CanContainer::ValidateDirectory() {
  std::uint32_t highest = 0;
  std::size_t at = 0;
  while (true) {
    if (at + 4 > dir_.size()) return ERR_IMAGE_CORRUPT;
    if (LoadLE32(dir_.data() + at) == 0) break;
    if (at + sizeof(CanDirEntry) > dir_.size()) return ERR_IMAGE_CORRUPT;
    const CanDirEntry* e = EntryAt(dir_, static_cast<long>(at));
    if (e->magic != kCdeMagic || e->size > kMaxDirectory) return ERR_IMAGE_CORRUPT;
    if (at + e->size > kMaxDirectory - 4) return ERR_IMAGE_NO_ROOM;
    if (at + e->size > dir_.size()) return ERR_IMAGE_CORRUPT;
    // Computed in 64 bits so that large counts cannot wrap. A name of 6 units, 10 data bytes and 2
    // children need 12 + 10 + 8 = 30 bytes beyond the fixed part. Since size is at least this, the
    // walk moves on at each step.
    const std::uint64_t need = sizeof(CanDirEntry) + 2ull * e->nameLength + e->dataLength + 4ull * e->childCount;
    if (e->size < need || e->nameOffset != sizeof(CanDirEntry)) return ERR_IMAGE_CORRUPT;
    if (at == 0 && e->id != kRootId) return ERR_IMAGE_CORRUPT;
    highest = std::max<std::uint32_t>(highest, e->id);
    at += e->size;
  }
  if (at == 0) return ERR_IMAGE_CORRUPT;
  // Cuts off whatever follows the end mark, because CreateStream inserts new entries in front of
  // the last four bytes.
  dir_.resize(at + 4);
  // Ids name the streams: each is used once, and a listed child names its parent back, so that a
  // changed id cannot make one stream's name reach another stream's bytes.
  std::unordered_map<std::uint32_t, std::size_t> byId;
  for (std::size_t e = 0; e < at; e += EntryAt(dir_, static_cast<long>(e))->size) {
    if (!byId.emplace(EntryAt(dir_, static_cast<long>(e))->id, e).second) return ERR_IMAGE_CORRUPT;
  }
  for (const auto& [id, offset] : byId) {
    const CanDirEntry* e = EntryAt(dir_, static_cast<long>(offset));
    const std::uint8_t* kids = dir_.data() + offset + ChildrenOffset(e);
    for (std::uint32_t c = 0; c < e->childCount; ++c) {
      const auto child = byId.find(LoadLE32(kids + 4 * c));
      // A listed id without an entry is passed over here, as it is in FindEntry and in the
      // enumerator.
      if (child == byId.end()) continue;
      // Offset 0 is the root, which may not be listed as a child.
      if (child->second == 0 || EntryAt(dir_, static_cast<long>(child->second))->parent != id) return ERR_IMAGE_CORRUPT;
    }
  }
  // Every stream's bytes lie in the image and belong to it alone: a stream whose place was moved
  // onto another one would hand out that one's bytes as its own.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
  for (std::size_t e = 0; e < at; e += EntryAt(dir_, static_cast<long>(e))->size) {
    const CanDirEntry* entry = EntryAt(dir_, static_cast<long>(e));
    if (entry->length == 0) continue;
    // Written as a subtraction so that a huge length cannot overflow the sum; the first test keeps
    // the difference from wrapping.
    if (entry->position > totalLogical_ || entry->length > totalLogical_ - entry->position) return ERR_IMAGE_CORRUPT;
    extents.emplace_back(entry->position, entry->position + entry->length);
  }
  std::sort(extents.begin(), extents.end());
  // Once sorted by start, comparing neighbours is enough. 0 to 100 and 100 to 200 may touch, while
  // 0 to 100 and 90 to 150 overlap, as 90 < 100.
  for (std::size_t i = 1; i < extents.size(); ++i)
    if (extents[i].first < extents[i - 1].second) return ERR_IMAGE_CORRUPT;
  // New ids begin above the highest one stored, so they cannot meet an existing entry.
  nextId_ = highest + 1;
  return IMG_OK;
}

// A walk from the front that ends at the zero mark, whose magic does not match. The offset
// returned holds until the directory next changes size; what has to last longer is kept as an id.
long CanContainer::EntryById(std::uint32_t id) const {
  std::size_t at = 0;
  while (at + sizeof(CanDirEntry) <= dir_.size()) {
    const CanDirEntry* e = EntryAt(dir_, static_cast<long>(at));
    if (e->magic != kCdeMagic || e->size < sizeof(CanDirEntry)) return -1;
    if (e->id == id) return static_cast<long>(at);
    at += e->size;
  }
  return -1;
}

// Answers the entry's offset, or -1 and how far the path went. For "a/b" without an "a", parent is
// the root and missingParent is true; with "a" but no "b", parent is "a" and missingParent is
// false, which is the case where CreateStream may add the name. An empty or null name is the root.
// Both slashes separate, and repeated ones count once.
long CanContainer::FindEntry(const char* name, long* parent, bool* missingParent) const {
  long current = 0;
  *missingParent = false;
  *parent = -1;
  std::string_view rest(name ? name : "");
  auto skip = [&] {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  };
  skip();
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("/\\");
    const std::string_view component = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    skip();
    const CanDirEntry* e = EntryAt(dir_, current);
    const std::uint8_t* kids = dir_.data() + current + ChildrenOffset(e);
    long match = -1;
    for (std::uint32_t c = 0; c < e->childCount && match < 0; ++c) {
      const long child = EntryById(LoadLE32(kids + 4 * c));
      if (child < 0) continue;
      const CanDirEntry* ce = EntryAt(dir_, child);
      const std::uint8_t* units = dir_.data() + child + sizeof(CanDirEntry);
      std::uint32_t n = 0;
      while (n < ce->nameLength && LoadLE16(units + 2 * n) != 0) ++n;
      // The name is compared byte for unit up to its NUL, so the counts must agree before the
      // characters are looked at.
      if (n != component.size()) continue;
      bool same = true;
      for (std::uint32_t i = 0; i < n && same; ++i)
        same = FoldUnit(LoadLE16(units + 2 * i)) == FoldUnit(static_cast<unsigned char>(component[i]));
      if (same) match = child;
    }
    if (match < 0) {
      *parent = current;
      *missingParent = !rest.empty();
      return -1;
    }
    current = match;
  }
  return current;
}

std::uint32_t CanContainer::ResizeData(long entry, const void* data, std::uint32_t length) {
  CanDirEntry* e = EntryAt(dir_, entry);
  const std::uint32_t old = e->dataLength;
  if (dir_.size() - old + length > kMaxDirectory) return ERR_IMAGE_NO_ROOM;
  const std::size_t at = static_cast<std::size_t>(entry) + sizeof(CanDirEntry) + 2u * e->nameLength;
  // Room is added or removed at the end of the data, in front of the child ids; those and the
  // entries behind them move. Growing from 12 to 20 bytes inserts 8. Offsets of later entries that
  // were taken before this call are no longer valid.
  if (length > old) dir_.insert(dir_.begin() + static_cast<long>(at + old), length - old, 0);
  else dir_.erase(dir_.begin() + static_cast<long>(at + length), dir_.begin() + static_cast<long>(at + old));
  // The insert may have moved the storage, so the old pointer must not be used for the sizes
  // below.
  e = EntryAt(dir_, entry);
  if (length) std::memcpy(dir_.data() + at, data, length);
  e->size = e->size - old + length;
  e->dataLength = length;
  return IMG_OK;
}

void CanContainer::StoreStreamRange(std::uint32_t id, std::uint64_t position, std::uint64_t length) {
  const long e = EntryById(id);
  if (e < 0) return;
  EntryAt(dir_, e)->position = position;
  EntryAt(dir_, e)->length = length;
}

CanStreamReader* CanContainer::OpenStream(const char* name, std::uint32_t* error) {
  auto fail = [&](std::uint32_t code) -> CanStreamReader* {
    if (error) *error = code;
    return nullptr;
  };
  // One reader at a time, because it marks its place in the container through reader_, and only in
  // a container opened with Open.
  if (!reading_ || reader_) return fail(ERR_IMG_STATE);
  long parent;
  bool missingParent;
  const long e = FindEntry(name, &parent, &missingParent);
  if (e < 0) return fail(ERR_IMG_NO_SUCH_NAME);
  auto* r = new (std::nothrow) CanStreamReader(this, EntryAt(dir_, e)->position, EntryAt(dir_, e)->length);
  if (!r) return fail(ERR_IMAGE_NO_MEMORY);
  reader_ = r;
  if (error) *error = IMG_OK;
  return r;
}

// Adds the id to the parent's child list, then appends the new entry, then makes the writer. Place
// and length of the stream are not in the entry until the writer ends. The container allows one
// writer at a time.
CanStreamWriter* CanContainer::CreateStream(const char* name, std::uint32_t tag, std::uint32_t flags,
                                            std::uint32_t* error) {
  auto fail = [&](std::uint32_t code) -> CanStreamWriter* {
    if (error) *error = code;
    return nullptr;
  };
  if (!writing_ || writer_) return fail(ERR_IMG_STATE);
  long parent;
  bool missingParent;
  // An empty or null name finds the root and ends here, so the code below can rely on a name that
  // is there.
  if (FindEntry(name, &parent, &missingParent) >= 0) return fail(ERR_IMG_NAME_EXISTS);
  if (missingParent || parent < 0) return fail(ERR_IMG_NO_SUCH_NAME);
  std::string_view leaf(name);
  while (!leaf.empty() && (leaf.back() == '/' || leaf.back() == '\\')) leaf.remove_suffix(1);
  const std::size_t cut = leaf.find_last_of("/\\");
  if (cut != std::string_view::npos) leaf.remove_prefix(cut + 1);
  if (dir_.size() + 2 * std::strlen(name) + 62 > kMaxDirectory) return fail(ERR_IMAGE_NO_ROOM);
  const std::uint32_t id = nextId_++;
  // The parent's child list grows by the new id; everything behind it moves up.
  CanDirEntry* p = EntryAt(dir_, parent);
  const std::size_t at = static_cast<std::size_t>(parent) + p->size;
  std::uint8_t idBytes[4];
  StoreLE32(idBytes, id);
  dir_.insert(dir_.begin() + static_cast<long>(at), idBytes, idBytes + 4);
  // Fetched again after the insert, which may have moved the storage. size and childCount must
  // both grow, or the walk over the entries would lose its step.
  p = EntryAt(dir_, parent);
  p->size = p->size + 4;
  p->childCount = p->childCount + 1;
  // The terminating NUL is stored and counted; name comparisons stop at it.
  const std::uint32_t nameUnits = static_cast<std::uint32_t>(leaf.size()) + 1;
  std::vector<std::uint8_t> entry(sizeof(CanDirEntry) + 2 * nameUnits, 0);
  CanDirEntry* e = reinterpret_cast<CanDirEntry*>(entry.data());
  e->magic = kCdeMagic;
  e->size = static_cast<std::uint32_t>(entry.size());
  e->id = id;
  e->parent = EntryAt(dir_, parent)->id;
  e->tag = tag;
  e->flags = flags;
  e->nameOffset = sizeof(CanDirEntry);
  e->nameLength = nameUnits;
  for (std::size_t i = 0; i < leaf.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(leaf[i]);
    StoreLE16(entry.data() + sizeof(CanDirEntry) + 2 * i, c < 128 ? c : '?');
  }
  // In front of the four zero bytes, which thereby stay the end mark.
  dir_.insert(dir_.end() - 4, entry.begin(), entry.end());
  auto* w = new (std::nothrow) CanStreamWriter(this, id);
  if (!w) return fail(ERR_IMAGE_NO_MEMORY);
  AddRef();
  writer_ = w;
  if (error) *error = IMG_OK;
  return w;
}

CanStreamEnumerator* CanContainer::EnumStreams(const char* name, char* buffer, std::uint32_t length,
                                               std::uint32_t* error) {
  auto fail = [&](std::uint32_t code) -> CanStreamEnumerator* {
    if (error) *error = code;
    return nullptr;
  };
  if (enumerator_) return fail(ERR_IMG_STATE);
  long parent;
  bool missingParent;
  const long e = FindEntry(name, &parent, &missingParent);
  if (e < 0) return fail(ERR_IMG_NO_SUCH_NAME);
  const CanDirEntry* entry = EntryAt(dir_, e);
  // No children is not an error: the result is null with the code IMG_OK, so a caller must look at
  // the code to tell this from a failure.
  if (entry->childCount == 0) return fail(IMG_OK);
  std::vector<std::uint32_t> kids(entry->childCount);
  const std::uint8_t* ids = dir_.data() + e + ChildrenOffset(entry);
  for (std::uint32_t i = 0; i < kids.size(); ++i) kids[i] = LoadLE32(ids + 4 * i);
  auto* en = new (std::nothrow) CanStreamEnumerator(this, std::move(kids));
  if (!en) return fail(ERR_IMAGE_NO_MEMORY);
  AddRef();
  enumerator_ = en;
  // The first name is delivered with the enumerator, and the caller's own calls of Next start at
  // the second.
  en->Next(buffer, length);
  if (error) *error = IMG_OK;
  return en;
}

std::uint32_t CanContainer::GetStreamInfo(const char* name, std::uint32_t* tag, std::uint32_t* flags,
                                          std::uint64_t* length, void* data, std::uint32_t capacity,
                                          std::uint32_t* dataLength) {
  long parent;
  bool missingParent;
  const long e = FindEntry(name, &parent, &missingParent);
  if (e < 0) return ERR_IMG_NO_SUCH_NAME;
  const CanDirEntry* entry = EntryAt(dir_, e);
  if (tag) *tag = entry->tag;
  if (flags) *flags = entry->flags;
  if (length) *length = entry->length;
  const std::uint32_t n = std::min<std::uint32_t>(capacity, entry->dataLength);
  if (data && n) std::memcpy(data, dir_.data() + e + sizeof(CanDirEntry) + 2 * entry->nameLength, n);
  // With a buffer this is the number of bytes copied, without one the full length: of 100 bytes, a
  // buffer of 40 reports 40 and a null buffer 100.
  if (dataLength) *dataLength = data ? n : entry->dataLength.Get();
  return IMG_OK;
}

std::uint32_t CanContainer::SetStreamData(const char* name, const void* data, std::uint32_t length) {
  long parent;
  bool missingParent;
  const long e = FindEntry(name, &parent, &missingParent);
  if (e < 0) return ERR_IMG_NO_SUCH_NAME;
  return ResizeData(e, data, length);
}

// Cleared first, so a wrong password after a right one counts as wrong. The stored CRC rules out
// most wrong entries before the cipher is tried; a scrambled image needs a successful Unlock as
// well. An image without protection answers 0.
std::uint32_t CanContainer::SetPassword(const char16_t* password) {
  const std::uint32_t units = PasswordUnits(password);
  passwordOk_ = false;
  const std::uint32_t protection = ModeProtection(mode_);
  if (protection != 0 && units > 0 && PasswordCrc(password, units) == template_.passwordCheck) {
    passwordOk_ = protection != CAN_PROTECT_SCRAMBLED || cipher_.Unlock(password, units, template_.cipherSalt);
  }
  return passwordOk_ ? 1 : 0;
}

// ---- Closing, deleting, verifying -----------------------------------------------------------------

std::vector<std::uint8_t> CanContainer::BuildTables() const {
  // Lays out the header, the index at kFrameHeaderSize, the span table behind it and the entries
  // at kDirTablesSize. Offsets count from the header, so the block can be read wherever it is
  // placed. The tables are written at full length, so the total size depends on dir_ alone.
  std::vector<std::uint8_t> t(kDirTablesSize + dir_.size(), 0);
  CanDirHeader* h = reinterpret_cast<CanDirHeader*>(t.data());
  h->magic = kCdhMagic;
  h->directoryOffset = kDirTablesSize;
  h->indexOffset = kFrameHeaderSize;
  h->directoryLength = static_cast<std::uint32_t>(dir_.size());
  h->logicalBytes = totalLogical_;
  h->frameCount = frameCount_;
  h->spanCount = spanCount_;
  h->reservedSize = reserved_;
  h->groupSize = groupSize_;
  h->indexEntries = kIndexEntries;
  h->spanEntries = kSpanEntries;
  for (std::uint32_t i = 0; i < kIndexEntries; ++i) StoreLE64(t.data() + kFrameHeaderSize + 8 * i, index_[i]);
  for (std::uint32_t i = 0; i < kSpanEntries; ++i)
    StoreLE32(t.data() + kFrameHeaderSize + 8 * kIndexEntries + 4 * i, spanTable_[i]);
  std::memcpy(t.data() + kDirTablesSize, dir_.data(), dir_.size());
  return t;
}

std::uint32_t CanContainer::WriteDirectory() {
  std::uint32_t r = StartWriting();
  if (r != IMG_OK) return r;
  // The tables describe the frames written so far: every frame that is complete goes out first,
  // so that they are the same however far the workers had got.
  r = frames_->Drain();
  if (r != IMG_OK) return r;
  // The open span is not in the table yet; NextSpan enters a span when it is left.
  if (spanFrames_ > 0) RecordSpan(spanIndex_, spanFirstFrame_, spanFirstFrame_ + spanFrames_);
  const std::vector<std::uint8_t> tables = BuildTables();
  // directoryAt_ is set before the bytes are passed on, because PrepareFrame needs it for the
  // frame that gets the directory flag.
  r = WriteLogical(tables.data(), static_cast<std::uint32_t>(tables.size()), &directoryAt_);
  if (r != IMG_OK) return r;
  r = frames_->Finish(true);
  if (r != IMG_OK) return r;
  // Repeated because the directory's own frames have lengthened the span or opened a new one; the
  // tables for frame 0 are built after this.
  RecordSpan(spanIndex_, spanFirstFrame_, spanFirstFrame_ + spanFrames_);
  return IMG_OK;
}

// Puts a fresh copy of the tables and the directory into the reserved area of frame 0, so that
// opening needs no search for the last span. Frame 0 may be on a medium that has since been taken
// out, hence the prompt.
std::uint32_t CanContainer::UpdateFrameZeroCopy() {
  FileRef zero;
  if (spanIndex_ == 0 && file_) {
    file_->AddRef();
    zero.reset(file_.get());
  }
  for (int pass = 0; !zero; ++pass) {
    zero.reset(FsOpenReadWrite(path_));
    if (zero) break;
    if (!Removable() || !callback_) return ERR_IMAGE_WRITE;
    if (!(callback_->PromptFirstMediaForUpdate(path_.c_str()) & 0xFF)) return ERR_IMG_CANCELLED;
  }
  std::uint8_t* frame = buffer_.get();
  if (ReadFrame(zero.get(), 0, frame) != IMG_OK) return ERR_IMAGE_WRITE;
  CanFrameHeader* h = HeaderOf(frame);
  const std::vector<std::uint8_t> tables = BuildTables();
  const std::uint64_t at = kFrameHeaderSize + static_cast<std::uint64_t>(static_cast<std::int64_t>(h->extraOffset));
  // The area is usable in a plain frame whose offset and length stay within the payload and the
  // reserved size; anything else must not be overwritten.
  if (h->frameFlags & CAN_FRAME_COMPRESSED || h->extraOffset < 0 ||
      at + tables.size() > kFrameHeaderSize + PayloadCapacity() ||
      tables.size() > reserved_)
    return ERR_IMAGE_WRITE;
  std::memcpy(frame + at, tables.data(), tables.size());
  h->frameFlags = h->frameFlags | CAN_FRAME_HAS_CDH;
  // ReadFrame left the frame unscrambled, so it is encrypted, signed and checksummed anew with the
  // changed bytes.
  if (const std::uint32_t sealed = SealFrame(frame)) return sealed;
  std::uint32_t done = 0;
  if (!zero->Seek(0) || !zero->Write(frame, frameSize_, &done) || done != frameSize_) return ERR_IMAGE_WRITE;
  return IMG_OK;
}

// The stream objects live on with their references, but they see that they are no longer the
// current ones and answer with a state error. An open writer's range is stored first, or its entry
// would lack place and length.
void CanContainer::DetachStreams() {
  if (writer_) {
    StoreStreamRange(writer_->id_, writer_->position_, writer_->length_);
    writer_ = nullptr;
  }
  reader_ = nullptr;
  enumerator_ = nullptr;
}

// For a writing session the directory goes out first, then the last span is verified, then frame 0
// gets its copy. A failure skips the later steps, but the resources are released in any case.
// Clearing writing_ makes a second call harmless.
std::uint32_t CanContainer::Close() {
  DetachStreams();
  std::uint32_t r = IMG_OK;
  if (writing_) {
    r = WriteDirectory();
    if (r == IMG_OK && verifyOnWrite_) r = VerifySpan();
    frames_.reset();
    // If the directory has outgrown the reserved area, frame 0 stays without the flag and readers
    // find the directory through the search in FindDirectory.
    if (r == IMG_OK && reserved_ >= dir_.size() + kDirTablesSize) r = UpdateFrameZeroCopy();
  }
  frames_.reset();
  // The jobs use the cipher and the frame buffers, so they must end before those are cleared
  // below.
  if (readPool_) DropAhead();
  decoded_.reset();
  spareDecoded_.clear();
  spareFrames_.clear();
  file_.reset();
  fileSpan_ = ~0u;
  writing_ = reading_ = false;
  filling_ = bufferHolds_ = false;
  buffer_.reset();
  check_.reset();
  cipher_.Clear();
  return r;
}

std::uint32_t CanContainer::Delete() {
  DetachStreams();
  file_.reset();
  fileSpan_ = ~0u;
  // With writing_ clear, the Close in the last Release does not write a directory for an image
  // that is gone.
  writing_ = reading_ = filling_ = false;
  frames_.reset();
  return DeleteImage(path_, callback_);
}

std::uint32_t CanContainer::Discard() {
  if (!writing_) return ERR_IMG_STATE;
  DetachStreams();
  file_.reset();
  fileSpan_ = ~0u;
  writing_ = filling_ = bufferHolds_ = false;
  frames_.reset();
  std::uint32_t r = IMG_OK;
  if (!appended_) {
    for (std::uint32_t s = 0; s <= spanIndex_; ++s) FsDelete(SpanFileName(path_, s));
    // The deletions are judged by what is left: a file that still exists turns the result into a
    // write error.
    for (std::uint32_t s = 0; s <= spanIndex_; ++s) {
      FileInfo info;
      if (FsGetInfo(SpanFileName(path_, s), &info)) r = ERR_IMAGE_WRITE;
    }
    return r;
  }
  // An append: only what this session added goes; the image is put back as it was.
  for (std::uint32_t s = base_.spans; s <= spanIndex_; ++s) FsDelete(SpanFileName(path_, s));
  // With two spans before the append and spanIndex_ at 3, spans 2 and 3 are deleted, span 1 is cut
  // to its old size, and frame 0 gets back the bytes saved by OpenAppend, including the directory
  // flag if it had one. A failed step is reported but does not stop the others.
  FileRef last(FsOpenReadWrite(SpanFileName(path_, base_.spans - 1)));
  if (!last || !last->SetSize(base_.lastSpanSize)) r = ERR_IMAGE_WRITE;
  last.reset();
  FileRef zero(FsOpenReadWrite(path_));
  std::uint32_t done = 0;
  if (!zero || !zero->Seek(0) || !zero->Write(base_.frameZero.data(), static_cast<std::uint32_t>(base_.frameZero.size()), &done) ||
      done != base_.frameZero.size())
    r = ERR_IMAGE_WRITE;
  return r;
}

// Reads the whole logical range without a destination, so each frame is checked and decoded but
// nothing is copied. It needs a container opened with Open.
std::uint32_t CanContainer::Verify() {
  if (!reading_) return ERR_IMG_STATE;
  if (callback_) callback_->OnVerifyBegin();
  std::uint32_t r = IMG_OK;
  for (std::uint64_t done = 0; done < totalLogical_;) {
    const std::uint32_t step = static_cast<std::uint32_t>(std::min<std::uint64_t>(kVerifyStep, totalLogical_ - done));
    r = ReadLogical(done, nullptr, step);
    if (r != IMG_OK) break;
    done += step;
    // Progress is counted in units of 256 bytes, which fits 32 bits for images up to 1 TiB.
    if (callback_ && !(callback_->OnVerifyProgress(static_cast<std::uint32_t>(totalLogical_ / 256),
                                                   static_cast<std::uint32_t>(done / 256)) &
                       0xFF)) {
      r = ERR_IMG_CANCELLED;
      break;
    }
  }
  if (r == IMG_OK && ModeProtection(mode_) == CAN_PROTECT_SCRAMBLED) r = VerifyEnd();
  if (callback_) callback_->OnVerifyEnd();
  return r;
}

// The end of an encrypted image is the frame that carries its directory: its frame number, its
// directory flag and the frame count in the directory are under the frame's MAC. Bytes after that
// frame in its span file belong to no frame the image authenticates, so they are a change too.
std::uint32_t CanContainer::VerifyEnd() {
  FileRef f;
  CanFrameHeader first;
  std::uint64_t size = 0;
  const std::uint32_t r = TryOpenSpan(spanCount_ - 1, &f, &first, &size);
  if (r != IMG_OK) return r;
  // If the last span starts at frame 10 and the image has 14 frames, the file must be exactly 4
  // frames long. The first test keeps the subtraction from wrapping.
  if (first.frameNumber >= frameCount_ || size != std::uint64_t{frameCount_ - first.frameNumber} * frameSize_)
    return ERR_IMAGE_CORRUPT;
  return IMG_OK;
}

// Deletes the image at path with all the spans in its folder. A path that does not exist is a
// success. A file that is no container is deleted as well, but then no span is searched for.
std::uint32_t CanContainer::DeleteImage(const std::string& path, MEDIA_CHANGE_CALLBACK* callback) {
  std::string normal;
  if (IsSpanStylePath(path)) return ERR_IMAGE_NAME_RESERVED_EXT;
  if (!NormalizePath(path, &normal)) return ERR_IMAGE_OPEN;
  FileInfo info;
  if (!FsGetInfo(normal, &info)) return IMG_OK;
  // A container of its own for the search, made without the callback, so it cannot prompt. Its
  // template is set by hand below to limit the deletion to spans with the same set id.
  CanContainer c(normal, nullptr);
  if (callback) callback->OnDeleteBegin();
  CanFrameHeader h;
  std::uint64_t size = 0;
  if (c.ReadFirstHeader(normal, &h, &size)) {
    c.template_ = h;
    c.haveTemplate_ = true;
    c.SearchSpans(true, false);
  }
  FsDelete(normal);
  if (callback) callback->OnDeleteEnd();
  if (FsGetInfo(normal, &info)) return ERR_IMAGE_WRITE;
  // The second search finds spans whose deletion failed.
  if (c.haveTemplate_ && c.SearchSpans(false, false).count > 0) return ERR_IMAGE_WRITE;
  return IMG_OK;
}

void CanContainer::GetInfo(std::uint32_t* flags, std::uint32_t* spanCount, std::uint64_t* imageSize,
                           std::uint64_t* logical) const {
  if (flags) {
    std::uint32_t f = 0;
    if (!(mode_ & CAN_MODE_FIRST_FRAME_COPY)) f |= CAN_INFO_NO_FIRST_FRAME_COPY;
    if (mode_ & CAN_MODE_DATA_CRC) f |= CAN_INFO_DATA_CRC;
    if (mode_ & CAN_MODE_NO_APPEND) f |= CAN_INFO_NO_APPEND;
    // The zlib kinds answer with the value of LZS or Huffman plus 0x08, in the same pairs that
    // Create forms from A or B and the zlib flag.
    switch (ModeCompression(mode_)) {
      case CAN_COMPRESS_LZS: f |= 0x02; break;
      case CAN_COMPRESS_HUFFMAN: f |= 0x04; break;
      case CAN_COMPRESS_ZLIB_FAST: f |= 0x0A; break;
      case CAN_COMPRESS_ZLIB: f |= 0x0C; break;
      default: break;
    }
    if (verifyOnWrite_) f |= CAN_INFO_VERIFY;
    if (guard_) f |= CAN_INFO_GUARD;
    if (ModeProtection(mode_) != 0) f |= CAN_INFO_PASSWORD;
    if (ModeRepair(mode_) != 0) f |= CAN_INFO_REPAIR;
    *flags = f;
  }
  if (spanCount) *spanCount = spanCount_;
  // The frames of all spans together, repair data and headers included.
  if (imageSize) *imageSize = std::uint64_t{frameSize_} * frameCount_;
  if (logical) *logical = totalLogical_;
}

// -1 means that no frame writer exists, as before the first write or after Close.
std::int64_t CanContainer::GetCurrentFrame() { return frames_ ? frames_->CurrentFrame() : -1; }

}  // namespace zk::imagestore
