/*
 * Wraps an ImageStore in a reference-counted adapter that numbers partitions from 0 where the
 * store counts from 1, and puts a password check in front of opening them. Create and
 * OpenPartition both end in AskPassword for a protected partition; its callback has to call
 * SetPassword, and matching values stay in accepted_ so they are not asked for again. One stream
 * at a time, bitmap or data, is opened on the current partition and read forward with
 * ReadDataStream. VerifyOlderImage runs this over a whole image, checking the sizes and counts of
 * what it reads.
 */
#include "imagestore/legacy_part_store.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "imagestore/block_bit_map.h"
#include "imagestore/older_password.h"

namespace zk::imagestore {

namespace {

constexpr std::uint32_t kPasswordChars = 255;
constexpr std::uint32_t kVerifyBuffer = 524288;
// Verification halves its buffer on allocation failure and gives up below this size, so it tries
// 524288, 262144, 131072 and 65536 bytes.
constexpr std::uint32_t kVerifyBufferLeast = 65536;

}  // namespace

// Takes its own reference on the store, which the destructor gives back. The callback is only
// borrowed and is used again on later opens, so it must outlive the adapter.
LegacyPartStore::LegacyPartStore(ImageStore* store, MEDIA_CHANGE_CALLBACK* callback)
    : store_(store), callback_(callback) {
  store_->AddRef();
}

LegacyPartStore::~LegacyPartStore() { store_->Release(); }

// Answers null on failure, with the reason in *result when result is given. The caller's reference
// on the store is left alone either way.
LegacyPartStore* LegacyPartStore::Create(ImageStore* store, MEDIA_CHANGE_CALLBACK* callback, int* result) {
  auto answer = [result](std::uint32_t code) {
    if (result) *result = static_cast<int>(code);
  };
  if (store == nullptr) {
    answer(ERR_IMG_STATE);
    return nullptr;
  }
  auto* adapter = new (std::nothrow) LegacyPartStore(store, callback);
  if (adapter == nullptr) {
    answer(ERR_IMG_MEMORY);
    return nullptr;
  }
  const std::uint32_t code = adapter->CheckOpenPassword();
  answer(code);
  if (code != IMG_OK) {
    adapter->Release();
    return nullptr;
  }
  return adapter;
}

std::uint32_t LegacyPartStore::Release() {
  // The count is kept in a local because the object may be gone by the time it is returned.
  const std::uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

// The first protected partition decides whether the image opens at all.
std::uint32_t LegacyPartStore::CheckOpenPassword() {
  for (std::uint32_t n = 1; n <= store_->GetPartitionCount(); ++n) {
    const std::uint32_t code = store_->OpenPartition(n, 0);
    if (code != IMG_OK) return code;
    // A value of 0 means the partition has no password. Later protected partitions are not looked
    // at here; they are checked when OpenPartition reaches them.
    if (store_->GetPasswordValue() != 0) return AskPassword();
  }
  return IMG_OK;
}

bool LegacyPartStore::IsAccepted(std::uint32_t value) const {
  return std::find(accepted_.begin(), accepted_.end(), value) != accepted_.end();
}

// Works on the store's current partition, so one must be open. On refusal that partition is closed
// again, and the caller is left with none current.
std::uint32_t LegacyPartStore::AskPassword() {
  const std::uint32_t value = store_->GetPasswordValue();
  if (value == 0 || IsAccepted(value)) return IMG_OK;
  // Room for one value per partition is reserved before the prompt, since SetPassword adds to the
  // list from inside the callback. The minimum of 1 makes the capacity nonzero, so this runs once.
  if (accepted_.capacity() == 0) {
    try {
      accepted_.reserve(std::max<std::uint32_t>(1, store_->GetPartitionCount()));
    } catch (const std::bad_alloc&) {
      return ERR_IMG_MEMORY;
    }
  }
  const std::uint32_t answer = callback_ ? callback_->PromptPassword(this) : 0;
  // A nonzero answer from the callback is not enough: the value must also have reached accepted_
  // through a matching SetPassword call.
  if (answer != 0 && IsAccepted(value)) return IMG_OK;
  store_->ClosePartition(1);
  return ERR_IMG_CANCELLED;
}

// Answers 1 when the text matches the current partition's password value, else 0. A repeated match
// is not stored twice.
std::uint32_t LegacyPartStore::SetPassword(const char16_t* text) {
  if (text == nullptr || !store_->GetCurrentPartition()) return 0;
  char bytes[kPasswordChars + 1];
  std::uint32_t n = 0;
  // Only the low byte of each 16-bit unit is kept, so U+0141 becomes 0x41, and text past 255
  // characters is ignored.
  for (; n < kPasswordChars && text[n] != 0; ++n) bytes[n] = static_cast<char>(text[n] & 0xFF);
  bytes[n] = '\0';
  const std::uint32_t value = ConvertPasswordString(bytes);
  std::memset(bytes, 0, sizeof bytes);  // the typed text is not kept
  if (value != store_->GetPasswordValue()) return 0;
  if (!IsAccepted(value)) {
    try {
      accepted_.push_back(value);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  return 1;
}

std::uint32_t LegacyPartStore::OpenPartition(std::uint32_t index) {
  const std::uint32_t code = store_->OpenPartition(index + 1, 0);
  if (code != IMG_OK) return code;
  return AskPassword();
}

void LegacyPartStore::GetPath(char* buffer, std::uint32_t length) {
  if (buffer == nullptr || length == 0) return;
  buffer[0] = '\0';
  std::uint64_t size = 0;
  // Emptied again on failure, so the caller never sees a partly written name.
  if (store_->GetSpanName(0, buffer, length, &size) != IMG_OK) buffer[0] = '\0';
}

std::uint32_t LegacyPartStore::GetStoreFlags() {
  std::uint32_t code = store_->GetCompression();
  // With no partition current, the first one is opened just for this question and closed
  // afterwards. If it will not open, code 0 matches neither compression range below.
  if (code == ERR_IMAGE_PARTITION_OPEN) {
    code = OpenPartition(0) == IMG_OK ? store_->GetCompression() : 0;
    ClosePartition();
  }
  std::uint32_t flags = 0;
  if ((code >= 100 && code <= 105) || (code >= 300 && code <= 305)) flags |= 0x02;
  if ((code >= 1 && code <= 8) || (code >= 200 && code <= 209)) flags |= 0x04;
  if (PasswordAccepted()) flags |= 0x20;
  if (store_->IsDevicePath()) flags |= 0x10;
  return flags;
}

// Joins the two description texts with " - ", cutting to fit. With length 10 and a first text of 7
// characters, only 2 joint characters fit and room is 1; the second text is not fetched and the
// joint is taken off again.
void LegacyPartStore::GetDescription(char* buffer, std::uint32_t length) {
  if (buffer == nullptr || length == 0) return;
  store_->GetDescription(buffer, std::min<std::uint32_t>(length, 100));
  std::size_t used = std::strlen(buffer);
  if (used + 1 >= length || used == 0) return;
  static constexpr char kJoint[] = " - ";
  const std::size_t joint = std::min<std::size_t>(3, length - 1 - used);
  std::memcpy(buffer + used, kJoint, joint);
  buffer[used + joint] = '\0';
  const std::size_t room = length - used - joint;
  if (room > 1) store_->GetDescription2(buffer + used + joint, static_cast<std::uint32_t>(std::min<std::size_t>(room, 400)));
  if (buffer[used + joint] == '\0') buffer[used] = '\0';  // no second text: no joint
}

void LegacyPartStore::GetCreateTime(int* year, int* month, int* day, int* hour, int* minute, int* second) {
  // 1 January 1980 is answered whenever the store gives no usable date; the time of day is always
  // zero.
  std::uint32_t y = 1980, m = 1, d = 1;
  std::uint32_t sy = 0, sm = 0, sd = 0;
  std::uint32_t code = store_->GetPartDate(&sy, &sm, &sd);
  if (code == ERR_IMAGE_PARTITION_OPEN) {
    code = OpenPartition(0);
    if (code == IMG_OK) code = store_->GetPartDate(&sy, &sm, &sd);
    ClosePartition();
  }
  // A record without a stored date keeps the default.
  if (code == IMG_OK && sy != 0 && sm >= 1 && sm <= 12 && sd >= 1 && sd <= 31) {
    y = sy;
    m = sm;
    d = sd;
  }
  if (year) *year = static_cast<int>(y);
  if (month) *month = static_cast<int>(m);
  if (day) *day = static_cast<int>(d);
  if (hour) *hour = 0;
  if (minute) *minute = 0;
  if (second) *second = 0;
}

// The header, and every partition that opens: its record and stored data.
std::uint64_t LegacyPartStore::GetImageSize() {
  const std::uint32_t previous = store_->GetCurrentPartition();
  // One span gives (1 + 15) * 512 = 8192 bytes before any partition is added.
  std::uint64_t size = (std::uint64_t{store_->GetSpanCount()} + 15) * 512;
  for (std::uint32_t i = 0; i < store_->GetPartitionCount(); ++i) {
    // Opening can prompt for a password; a partition that is refused or fails is left out of the
    // sum.
    if (OpenPartition(i) != IMG_OK) continue;
    std::uint32_t low = 0, high = 0;
    store_->GetDataLength(&low, &high, 0);
    size += (std::uint64_t{high} << 32 | low) + 512;
  }
  // The store's number counts from 1 and OpenPartition from 0, hence the minus 1.
  if (previous != 0) OpenPartition(previous - 1);
  else ClosePartition();
  return size;
}

void LegacyPartStore::GetVersion(int* version, int* minor) {
  std::uint32_t v = 0, m = 0;
  store_->GetVersion(&v, &m);
  if (version) *version = static_cast<int>(v);
  if (minor) *minor = 0;
}

void LegacyPartStore::GetPartCreateTime(int* year, int* month, int* day, int* hour, int* minute, int* second) {
  GetCreateTime(year, month, day, hour, minute, second);
}

std::uint32_t LegacyPartStore::GetPartFlags() {
  const std::uint32_t kind = store_->GetPartitionKind();
  // The error code stands in for the flags here. It cannot be mistaken for them, as the flags
  // built below never exceed 0x4F.
  if (kind == ERR_IMAGE_PARTITION_OPEN) return kind;
  // Only the low two bits of the kind survive, landing in bits 2 and 3: kind 3 gives 0x0C.
  std::uint32_t flags = (kind << 2) & 0x0F;
  if (store_->IsActive() == 1) flags |= 0x01;
  if (store_->IsHidden() == 1) flags |= 0x02;
  if (store_->IsFlag800() == 1) flags |= 0x40;
  return flags;
}

// ---- Streams ------------------------------------------------------------------------------------

std::uint32_t LegacyPartStore::OpenUbmapStream(std::uint64_t* size) {
  const std::uint32_t blocks = store_->GetBlockCount();
  // The block count and the error code share one return value, so a partition that really has 1800
  // blocks is told apart by there being a current partition.
  if (blocks == ERR_IMAGE_PARTITION_OPEN && !store_->GetCurrentPartition()) return ERR_IMAGE_PARTITION_OPEN;
  stream_ = Stream::Bitmap;
  streamPosition_ = 0;
  // One bit per block, rounded up to whole bytes: 1001 blocks need 126. The sum is 64-bit so that
  // a count near the 32-bit limit does not wrap.
  bitmapSize_ = static_cast<std::uint32_t>((std::uint64_t{blocks} + 7) / 8);
  if (size) *size = bitmapSize_;
  return IMG_OK;
}

std::uint32_t LegacyPartStore::OpenUdataStream(std::uint64_t* size) {
  if (!store_->GetCurrentPartition()) return ERR_IMAGE_PARTITION_OPEN;
  stream_ = Stream::Data;
  streamPosition_ = 0;
  // Only used blocks are in the data stream: 8 sectors of 512 bytes and 100 used blocks make
  // 409600 bytes.
  dataSize_ = std::uint64_t{store_->GetSectorsPerBlock()} * store_->GetSectorSize() * store_->GetUsedBlockCount();
  if (size) *size = dataSize_;
  return IMG_OK;
}

std::uint32_t LegacyPartStore::ReadDataStream(void* buffer, std::uint32_t length, std::uint32_t* done) {
  std::uint32_t count = 0;
  std::uint32_t code = ERR_IMG_STATE;
  if (stream_ == Stream::Bitmap) {
    // The bitmap is read in one piece.
    if (length >= bitmapSize_) {
      std::uint32_t spb = 0;
      code = store_->ReadBitmap(buffer, length, &spb, &count);
    }
  } else if (stream_ == Stream::Data) {
    // Cut to what is left of the stream, so a read near the end answers fewer bytes than asked,
    // not an error.
    const auto limited = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, dataSize_ - streamPosition_));
    code = store_->ReadData(buffer, limited, &count);
  }
  streamPosition_ += count;
  if (done) *done = count;
  return code;
}

// Streams are read from their start: a seek anywhere else closes the stream.
std::uint32_t LegacyPartStore::SeekStream(std::uint32_t low, std::uint32_t high) {
  // The target is compared with the current position: after 4096 bytes have been read, only a seek
  // to 4096 succeeds, and it moves nothing.
  if ((std::uint64_t{high} << 32 | low) == streamPosition_ && stream_ != Stream::None) return IMG_OK;
  stream_ = Stream::None;
  return ERR_IMG_STATE;
}

std::uint32_t LegacyPartStore::CloseDataStream() {
  stream_ = Stream::None;
  return IMG_OK;
}

// ---- Verification -------------------------------------------------------------------------------

namespace {

// Lets unique_ptr drop a reference instead of deleting the adapter directly.
struct AdapterRelease {
  void operator()(LegacyPartStore* s) const {
    if (s) s->Release();
  }
};

std::uint32_t VerifyPartitions(LegacyPartStore& adapter, MEDIA_CHANGE_CALLBACK* callback) {
  ImageStore& store = adapter.Store();
  const std::uint32_t count = store.GetPartitionCount();
  std::uint32_t total = 0;
  // A first pass opens every partition to size the progress total, one step for the bitmap and one
  // per used block. It also brings up the password prompts before any data is read; accepted
  // values are not asked for again in the second pass.
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t code = adapter.OpenPartition(i);
    if (code != IMG_OK) return code;
    total += store.GetUsedBlockCount() + 1;
  }
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint32_t bufferSize = kVerifyBuffer;
  for (; bufferSize >= kVerifyBufferLeast; bufferSize /= 2) {
    buffer.reset(new (std::nothrow) std::uint8_t[bufferSize]);
    if (buffer) break;
  }
  if (!buffer) return ERR_IMG_MEMORY;
  BlockBitMap bits;
  std::uint32_t done = 0;
  auto progress = [&](std::uint32_t step) {
    done += step;
    return callback == nullptr || callback->OnVerifyProgress(total, done) != 0;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t code = adapter.OpenPartition(i);
    if (code != IMG_OK) return code;
    const std::uint32_t blocks = store.GetBlockCount();
    if (bits.Resize(blocks) != 0) return ERR_IMG_MEMORY;
    // The bitmap may end inside a 4-byte word, so the words are cleared first to keep bytes the
    // read does not fill out of the count below.
    std::memset(bits.Words(), 0, std::size_t{bits.WordCount()} * 4);
    std::uint64_t size = 0;
    adapter.OpenUbmapStream(&size);
    std::uint32_t got = 0;
    code = adapter.ReadDataStream(bits.Words(), bits.WordCount() * 4, &got);
    adapter.CloseDataStream();
    if (code != IMG_OK) return code;
    if (!progress(1)) return ERR_IMG_CANCELLED;
    const std::uint32_t used = store.GetUsedBlockCount();
    // The bitmap must mark exactly as many blocks as the partition's record says are used.
    if (bits.CountSet() != used) return ERR_IMAGE_CORRUPT;
    const std::uint64_t blockBytes = std::uint64_t{store.GetSectorsPerBlock()} * store.GetSectorSize();
    adapter.OpenUdataStream(&size);
    if (size != used * blockBytes || (used != 0 && blockBytes == 0)) return ERR_IMAGE_CORRUPT;
    // Whole blocks per read; a block larger than the buffer is read in buffer-sized pieces.
    const std::uint64_t piece = blockBytes <= bufferSize ? bufferSize / blockBytes * blockBytes : bufferSize;
    std::uint64_t read = 0;
    std::uint32_t blocksDone = 0;
    while (read < size) {
      const auto want = static_cast<std::uint32_t>(std::min(piece, size - read));
      code = adapter.ReadDataStream(buffer.get(), want, &got);
      if (code != IMG_OK) return code;
      if (got != want) return ERR_IMAGE_READ;
      read += want;
      // Progress counts finished blocks only. With 1 MiB blocks and a 524288-byte buffer the first
      // read reports a step of 0 and the second a step of 1, yet the callback can cancel after
      // either.
      const auto nowDone = static_cast<std::uint32_t>(read / blockBytes);
      if (!progress(nowDone - blocksDone)) return ERR_IMG_CANCELLED;
      blocksDone = nowDone;
    }
    adapter.CloseDataStream();
  }
  return IMG_OK;
}

}  // namespace

std::uint32_t VerifyOlderImage(const char* path, MEDIA_CHANGE_CALLBACK* callback) {
  int code = 0;
  ImageStore* store = ImageStoreOpenReadOnly(path, callback, &code);
  if (store == nullptr) return static_cast<std::uint32_t>(code);
  std::unique_ptr<LegacyPartStore, AdapterRelease> adapter(LegacyPartStore::Create(store, callback, &code));
  // Done whether or not Create succeeded; after a failure this gives up the last reference held
  // here.
  store->Release();  // the adapter keeps its own reference
  if (!adapter) return static_cast<std::uint32_t>(code);
  // Begin and end calls are paired whatever the result. A failed open or a refused first password
  // returns earlier, with neither call made.
  if (callback) callback->OnVerifyBegin();
  const std::uint32_t result = VerifyPartitions(*adapter, callback);
  if (callback) callback->OnVerifyEnd();
  return result;
}

}  // namespace zk::imagestore
