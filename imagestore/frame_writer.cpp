#include "imagestore/frame_writer.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <new>
#include <system_error>

#include "imagestore/can_format.h"
#include "imagestore/frame_codec.h"
#include "imagestore/image_codes.h"
#include "imagestore/piece_codec.h"
#include "platform/pages/large_pages.h"

namespace zk::imagestore {
namespace {

constexpr std::uint32_t kPrimerBytes = 32768;  // zlib's window: the most a piece can refer back
constexpr std::uint32_t kSubBytes = kPieceBytes / 2;  // a frame's first stretch is compressed in these
constexpr std::uint64_t kGroupPieces = 8;      // whole pieces compressed ahead by one job
constexpr std::uint32_t kMinCutRoom = 256;     // less room than this takes raw bytes only
// What a compressed head costs whatever its length (its code tables and the flush): the ratio of
// the bytes before it sizes only the rest, so that a first try rarely comes out too big.
constexpr std::uint32_t kHeadOverhead = 96;
constexpr std::uint32_t kMinHead = 512;
constexpr int kHeadTries = 4;
constexpr std::uint64_t kMaxFrameInput = std::uint64_t{1} << 30;
constexpr std::uint32_t kStoredBlockHeader = 5;  // a deflate stored block: type byte, length, its complement

// Bytes whose byte frequencies are as even as random data's (above 7.98 bits a byte over at
// least 4 KB) are stored raw without trying a codec: no codec of the image store shrinks them.
constexpr std::uint32_t kRandomTestBytes = 4096;
constexpr double kRandomBitsPerByte = 7.98;

double BitsPerByte(const std::uint32_t (&counts)[4][256], std::uint32_t n) {
  double sum = 0;
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
    if (c) sum += c * std::log2(static_cast<double>(c));
  }
  return std::log2(static_cast<double>(n)) - sum / n;
}

void CountBytes(const std::uint8_t* bytes, std::uint32_t from, std::uint32_t to, std::uint32_t (&counts)[4][256]) {
  std::uint32_t i = from;
  for (; i + 4 <= to; i += 4) {
    ++counts[0][bytes[i]];
    ++counts[1][bytes[i + 1]];
    ++counts[2][bytes[i + 2]];
    ++counts[3][bytes[i + 3]];
  }
  for (; i < to; ++i) ++counts[0][bytes[i]];
}

// Below this many bits a byte in the first kRandomTestBytes the bytes are surely not random: even
// random bytes show about 7.95 over so few, and the rest need not be counted.
constexpr double kSurelyNotRandomBits = 7.5;

bool LooksRandom(const std::uint8_t* bytes, std::uint32_t n) {
  if (n < kRandomTestBytes) return false;
  std::uint32_t counts[4][256] = {};
  CountBytes(bytes, 0, kRandomTestBytes, counts);
  if (n >= 2 * kRandomTestBytes && BitsPerByte(counts, kRandomTestBytes) < kSurelyNotRandomBits) return false;
  CountBytes(bytes, kRandomTestBytes, n, counts);
  return BitsPerByte(counts, n) >= kRandomBitsPerByte;
}

bool IsZlib(std::uint32_t nibble) { return nibble == CAN_COMPRESS_ZLIB_FAST || nibble == CAN_COMPRESS_ZLIB; }

std::unique_ptr<std::uint8_t[]> Allocate(std::size_t bytes) {
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[bytes]);
}

}  // namespace

PieceArena::~PieceArena() {
  for (void* b : blocks_) pages::UnmapLargeBlock(b, pages::kLargePageBytes);
}

std::uint8_t* PieceArena::Take(std::size_t bytes) {
  bytes = (bytes + 63) / 64 * 64;
  if (bytes > pages::kLargePageBytes) return nullptr;
  if (bytes > left_) {
    void* block = pages::MapLargeBlock(pages::kLargePageBytes);
    if (!block) return nullptr;
    blocks_.push_back(block);
    next_ = static_cast<std::uint8_t*>(block);
    left_ = pages::kLargePageBytes;
  }
  std::uint8_t* taken = next_;
  next_ += bytes;
  left_ -= bytes;
  return taken;
}

// The job that compresses a group of whole pieces ahead.
struct FrameWriter::Group {
  PoolJob job;
};

struct FrameWriter::Piece {
  std::uint64_t start = 0;
  std::uint32_t length = 0;
  std::uint8_t* in = nullptr;   // kPieceBytes, from the writer's arena
  std::uint8_t* out = nullptr;  // the compressed form made ahead, from the arena
  std::uint32_t packed = 0;             // its bytes; 0 when the codec failed
  bool random = false;                  // LooksRandom: not compressed
  std::shared_ptr<Group> group;         // set once the piece is queued for compression ahead
  bool submitted = false;
  std::atomic<bool> made{false};        // its compression made ahead is done (set by the group's job)
};

struct FrameWriter::Building {
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint32_t number = 0;
  std::uint64_t start = 0;
  std::uint32_t used = 0;
  std::uint32_t rawStart = kNoRawTail;
  bool stored = false, raw = false, anyPiece = false;
  std::uint8_t* Payload() { return buffer.get() + kFrameHeaderSize; }
};

struct FrameWriter::Done {
  std::unique_ptr<std::uint8_t[]> buffer;
  PoolJob job;
  // The seal's result, set by the job before it is done: a frame that could not be sealed (its
  // scrambling failed) is never written, and the image fails with that result.
  std::uint32_t sealed = IMG_OK;
};

FrameWriter::FrameWriter(const FrameWriterSetup& setup, FrameSink* sink, unsigned threads)
    : s_(setup),
      sink_(sink),
      pool_(threads),
      maxPieces_(64 + 24 * pool_.Threads()),
      maxFrames_(2 + 2 * pool_.Threads()),
      end_(setup.firstPosition),
      cursor_(setup.firstPosition),
      nextNumber_(setup.firstNumber),
      limit_(setup.firstPosition),
      published_(setup.firstPosition),
      assembled_(setup.firstPosition) {
  scratch_ = Allocate(PieceOutputRoom(kPieceBytes));
  if (!scratch_) failed_ = ERR_IMAGE_NO_MEMORY;
  if (pool_.Threads() > 1) {
    try {
      assembler_ = std::thread([this] { AssembleLoop(); });
      threaded_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: the frames are put together on the caller's thread.
    }
  }
  if (threaded_ && s_.emitBehind) {
    try {
      emitter_ = std::thread([this] { EmitLoop(); });
      emitBehind_ = true;
    } catch (const std::system_error&) {
      // The caller writes the frames.
    }
  }
}

FrameWriter::~FrameWriter() {
  if (threaded_) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stop_ = true;
    }
    toAssembler_.notify_all();
    assembler_.join();
    toEmitter_.notify_all();
    if (emitter_.joinable()) emitter_.join();
  }
  SettleAside();
  pending_.clear();
  for (auto& p : pieces_) SettleJob(p.get());
  for (auto& d : done_) pool_.Wait(&d->job);
}

void FrameWriter::SettleJob(Piece* p) {
  if (!p->submitted) return;
  // The group's later pieces may still want the job: it runs to its end.
  pool_.Wait(&p->group->job);
  p->group.reset();
  p->submitted = false;
}

std::uint64_t FrameWriter::GridIndex(const Piece* p) const { return (p->start - s_.firstPosition) / kPieceBytes; }

// Whole pieces are compressed ahead in groups of kGroupPieces, one job each (fewer hand-overs
// between threads); a zlib piece is primed with the window before it.
void FrameWriter::SubmitGroup() {
  if (pending_.empty()) return;
  auto group = std::make_shared<Group>();
  const std::uint8_t* primer = nullptr;
  if (IsZlib(s_.nibble)) {
    const std::uint64_t first = GridIndex(pending_.front());
    std::lock_guard<std::mutex> lock(lock_);
    if (first > pieceBase_) {
      const Piece* before = pieces_[static_cast<std::size_t>(first - 1 - pieceBase_)].get();
      if (before->length == kPieceBytes) primer = before->in + kPieceBytes - kPrimerBytes;
    }
  }
  for (Piece* p : pending_) {
    p->group = group;
    p->submitted = true;
  }
  const std::uint32_t nibble = s_.nibble;
  pool_.Submit(&group->job, [members = std::move(pending_), primer, nibble] {
    const std::uint8_t* dictionary = primer;
    for (Piece* p : members) {
      p->packed = 0;
      p->random = LooksRandom(p->in, kPieceBytes);
      if (!p->random)
        p->packed = CompressPiece(nibble, dictionary, dictionary ? kPrimerBytes : 0, p->in, kPieceBytes, p->out);
      if (IsZlib(nibble)) dictionary = p->in + kPieceBytes - kPrimerBytes;
      // The frame thread may go on with this piece before the rest of the group is done.
      p->made.store(true, std::memory_order_release);
    }
  });
  pending_.clear();
}

// A piece's compression made ahead: a running group marks each piece as it goes, so its first
// pieces are watched for a while rather than waiting for the whole group; a group no worker has
// taken yet is run here.
void FrameWriter::WaitMade(Piece* p) {
  if (p->made.load(std::memory_order_acquire)) return;
  if (!p->group->job.Begun()) {
    pool_.Wait(&p->group->job);
    return;
  }
  if (!WatchFor(std::chrono::microseconds(300), [p] { return p->made.load(std::memory_order_acquire); }))
    pool_.Wait(&p->group->job);
}

FrameWriter::Piece* FrameWriter::PieceAt(std::uint64_t position) {
  std::lock_guard<std::mutex> lock(lock_);
  const std::uint64_t index = (position - s_.firstPosition) / kPieceBytes - pieceBase_;
  return pieces_[static_cast<std::size_t>(index)].get();
}

std::size_t FrameWriter::HeldPieces() {
  std::lock_guard<std::mutex> lock(lock_);
  return pieces_.size();
}

std::unique_ptr<std::uint8_t[]> FrameWriter::TakeBuffer() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!spare_.empty()) {
      auto b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  return Allocate(s_.bufferBytes);
}

// Waking a thread costs a system call or more: each side wakes the other only when it sleeps.
void FrameWriter::Publish(std::uint64_t upTo) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (upTo <= published_) return;
    published_ = upTo;
    wake = assemblerWaits_;
  }
  if (wake) toAssembler_.notify_one();
}

void FrameWriter::WakeCaller() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(lock_);
    wake = callerWaits_;
  }
  if (wake) toCaller_.notify_one();
}

template <typename Ready>
std::uint32_t FrameWriter::CallerWait(Ready ready) {
  for (;;) {
    if (const std::uint32_t r = emitBehind_ ? EmitHandedBack() : EmitReady(false)) return r;
    std::unique_lock<std::mutex> lock(lock_);
    if (failed_) return failed_;
    if (ready()) return IMG_OK;
    // Frames this thread has to write go first: one the writing thread handed back, or, without
    // a writing thread, the finished frames the frame thread waits on (it may have looked for
    // this thread while it was writing, and will not look again).
    if (emitBehind_ ? handBack_ : done_.size() >= maxFrames_) continue;
    // Woken when the frame thread releases pieces, goes idle, or waits for frames to be written,
    // and when the writing thread hands a frame back or fails.
    callerWaits_ = true;
    toCaller_.wait(lock);
    callerWaits_ = false;
  }
}

std::uint32_t FrameWriter::AssembleAll(std::uint64_t upTo, bool finishing) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    published_ = std::max(published_, upTo);
    finishing_ = finishing;
    finished_ = false;
  }
  toAssembler_.notify_one();
  const std::uint32_t r = CallerWait([this] { return !busy_ && assembled_ == published_ && (!finishing_ || finished_); });
  std::lock_guard<std::mutex> lock(lock_);
  finishing_ = finished_ = false;
  return r != IMG_OK ? r : failed_.load();
}

void FrameWriter::AssembleLoop() {
  pthread_setname_np(pthread_self(), "zk-frames");
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    assemblerWaits_ = true;
    toAssembler_.wait(lock, [this] { return stop_ || published_ > assembled_ || (finishing_ && !finished_); });
    assemblerWaits_ = false;
    if (stop_) return;
    const std::uint64_t upTo = published_;
    const bool finishing = finishing_;
    busy_ = true;
    lock.unlock();
    limit_ = upTo;
    if (!failed_) Advance(finishing, 0);
    lock.lock();
    assembled_ = upTo;
    if (finishing) finished_ = true;
    busy_ = false;
    if (callerWaits_) toCaller_.notify_all();
  }
}

// The writing thread writes frames only while the caller is inside one of these calls, and each
// call returns once the frame being written is out: between calls the sink is the caller's.
void FrameWriter::EnterCall() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(lock_);
    callerIn_ = true;
    wake = emitterWaits_ && !done_.empty();
  }
  if (wake) toEmitter_.notify_one();
}

std::uint32_t FrameWriter::LeaveCall() {
  {
    std::unique_lock<std::mutex> lock(lock_);
    callerIn_ = false;
    callerWaits_ = callerAwaitsEmit_ = true;
    toCaller_.wait(lock, [this] { return !emitting_; });
    callerWaits_ = callerAwaitsEmit_ = false;
  }
  return EmitHandedBack();
}

std::uint32_t FrameWriter::EmitHandedBack() {
  Done* d;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (failed_ || !handBack_) return failed_;
    d = done_.front().get();
  }
  // The writing thread has waited for its seal, and touches the sink no more until handBack_ ends.
  const std::uint32_t r = d->sealed != IMG_OK ? d->sealed : sink_->EmitFrame(d->buffer.get());
  bool wakeFrames, wakeEmitter;
  {
    std::lock_guard<std::mutex> lock(lock_);
    spare_.push_back(std::move(d->buffer));
    done_.pop_front();
    handBack_ = false;
    if (r != IMG_OK) failed_ = r;
    wakeFrames = assemblerWaits_;
    wakeEmitter = emitterWaits_ && callerIn_ && !done_.empty();
  }
  if (wakeFrames) toAssembler_.notify_one();
  if (wakeEmitter) toEmitter_.notify_one();
  return r;
}

void FrameWriter::EmitLoop() {
  pthread_setname_np(pthread_self(), "zk-emit");
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    emitterWaits_ = true;
    toEmitter_.wait(lock, [this] { return stop_ || (callerIn_ && !failed_ && !handBack_ && !done_.empty()); });
    emitterWaits_ = false;
    if (stop_) return;
    Done* d = done_.front().get();
    emitting_ = true;
    lock.unlock();
    pool_.Wait(&d->job);
    const std::uint32_t r = d->sealed != IMG_OK ? d->sealed : sink_->EmitFrameBehind(d->buffer.get());
    lock.lock();
    emitting_ = false;
    if (r == kEmitOnCaller) {
      handBack_ = true;
    } else {
      spare_.push_back(std::move(d->buffer));
      done_.pop_front();
      if (r != IMG_OK) failed_ = r;
      if (assemblerWaits_) toAssembler_.notify_one();
    }
    // A caller waiting for pieces is woken by the frame thread, unless it has a frame to write.
    if (callerWaits_ && (callerAwaitsEmit_ || handBack_ || failed_)) toCaller_.notify_one();
  }
}

template <typename Body>
std::uint32_t FrameWriter::InCall(Body body) {
  if (!emitBehind_) return body();
  EnterCall();
  const std::uint32_t r = body();
  const std::uint32_t left = LeaveCall();
  return r != IMG_OK ? r : left;
}

std::uint32_t FrameWriter::Write(const void* bytes, std::uint32_t length) {
  return InCall([&] { return WriteBytes(static_cast<const std::uint8_t*>(bytes), length); });
}

std::uint32_t FrameWriter::WriteBytes(const std::uint8_t* in, std::uint32_t length) {
  if (failed_) return failed_;
  while (length > 0) {
    if (!filling_ || filling_->length == kPieceBytes) {
      // Too many pieces held: the frame thread is waited for, or on one thread frames are put
      // together until half of them are free again, while the workers go on with the rest.
      if (threaded_) {
        if (const std::uint32_t r = CallerWait([this] { return pieces_.size() < maxPieces_; })) return r;
      } else if (pieces_.size() >= maxPieces_) {
        limit_ = end_;
        if (const std::uint32_t r = Advance(false, maxPieces_ / 2)) return r;
      }
      // Pieces are used again: fresh memory for every piece costs more in page faults than
      // compressing it.
      std::unique_ptr<Piece> p;
      {
        std::lock_guard<std::mutex> lock(lock_);
        if (!sparePieces_.empty()) {
          p = std::move(sparePieces_.back());
          sparePieces_.pop_back();
        }
      }
      if (!p) {
        p = std::make_unique<Piece>();
        p->in = arena_.Take(kPieceBytes);
        if (!p->in) return failed_ = ERR_IMAGE_NO_MEMORY;
      }
      p->length = 0;
      p->packed = 0;
      p->random = false;
      p->submitted = false;
      p->made.store(false, std::memory_order_relaxed);
      filling_ = p.get();
      std::lock_guard<std::mutex> lock(lock_);
      p->start = s_.firstPosition + (pieceBase_ + pieces_.size()) * kPieceBytes;
      pieces_.push_back(std::move(p));
    }
    Piece* p = filling_;
    const std::uint32_t n = std::min(length, kPieceBytes - p->length);
    if (in) {
      std::memcpy(p->in + p->length, in, n);
      in += n;
    } else {
      std::memset(p->in + p->length, 0, n);
    }
    p->length += n;
    end_ += n;
    length -= n;
    if (p->length == kPieceBytes && s_.nibble != CAN_COMPRESS_NONE) {
      if (!p->out) p->out = arena_.Take(PieceOutputRoom(kPieceBytes));
      if (!p->out) return failed_ = ERR_IMAGE_NO_MEMORY;
      pending_.push_back(p);
      if (GridIndex(p) % kGroupPieces == kGroupPieces - 1) {
        SubmitGroup();
        // The frame thread gets the pieces whose compression is queued.
        if (threaded_) Publish(p->start + kPieceBytes);
      }
    } else if (p->length == kPieceBytes && threaded_) {
      Publish(p->start + kPieceBytes);
    }
  }
  // Frames that are done go out while the caller gathers more.
  return EmitReady(false);
}

std::uint32_t FrameWriter::Advance(bool finishing, std::size_t enough) {
  for (;;) {
    if (HeldPieces() <= enough) return IMG_OK;
    if (!threaded_) {
      if (const std::uint32_t r = EmitReady(false)) return r;
    }
    if (!cur_) {
      if (cursor_ == limit_) return IMG_OK;
      if (threaded_) {
        // Finished frames wait for the caller to write them: a bounded number.
        std::unique_lock<std::mutex> lock(lock_);
        if (!emitBehind_ && done_.size() >= maxFrames_ && callerWaits_) toCaller_.notify_one();
        assemblerWaits_ = true;
        toAssembler_.wait(lock, [this] { return stop_ || failed_ || done_.size() < maxFrames_; });
        assemblerWaits_ = false;
        if (stop_ || failed_) return failed_ ? failed_.load() : IMG_OK;
      }
      StartFrame();
      if (!cur_->buffer) return failed_ = ERR_IMAGE_NO_MEMORY;
    }
    const Step step = cur_->stored || cur_->raw ? FillRaw() : AddPiece(finishing);
    ReleasePieces();
    if (failed_) return failed_;
    if (step == Step::NeedInput) return IMG_OK;
    if (step == Step::Close) CloseFrame(false);
  }
}

void FrameWriter::StartFrame() {
  cur_ = std::make_unique<Building>();
  cur_->buffer = TakeBuffer();
  cur_->number = nextNumber_++;
  cur_->start = cursor_;
  cur_->stored = s_.nibble == CAN_COMPRESS_NONE || (cur_->number == 0 && s_.storedFirstFrame);
}

// Stored frames and raw tails: the stream's bytes as they are, up to the payload's end. A full
// frame stays open until more bytes come, so that the last one can still be marked.
FrameWriter::Step FrameWriter::FillRaw() {
  Building& f = *cur_;
  std::uint32_t room = s_.capacity - f.used;
  if (room == 0 || cursor_ - f.start >= kMaxFrameInput) return cursor_ < limit_ ? Step::Close : Step::NeedInput;
  if (cursor_ == limit_) return Step::NeedInput;
  std::uint64_t n = std::min<std::uint64_t>({room, limit_ - cursor_, kMaxFrameInput - (cursor_ - f.start)});
  while (n > 0) {
    Piece* p = PieceAt(cursor_);
    const std::uint32_t at = static_cast<std::uint32_t>(cursor_ - p->start);
    const std::uint32_t k = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, p->length - at));
    std::memcpy(f.Payload() + f.used, p->in + at, k);
    f.used += k;
    cursor_ += k;
    n -= k;
  }
  return Step::More;
}

std::uint32_t FrameWriter::Compress(std::uint64_t from, std::uint32_t primer, std::uint32_t length, std::uint8_t* out) {
  const std::uint8_t* dictionary = nullptr;
  if (primer) {
    const Piece* before = PieceAt(from - primer);
    if (from - primer >= before->start && from <= before->start + before->length) {
      dictionary = before->in + (from - primer - before->start);
    } else {
      // A primer across two pieces is put together first.
      if (!primerScratch_) primerScratch_ = Allocate(kPrimerBytes);
      if (!primerScratch_) return 0;
      const std::uint32_t first = static_cast<std::uint32_t>(before->start + before->length - (from - primer));
      std::memcpy(primerScratch_.get(), before->in + (from - primer - before->start), first);
      std::memcpy(primerScratch_.get() + first, PieceAt(from)->in, primer - first);
      dictionary = primerScratch_.get();
    }
  }
  const Piece* p = PieceAt(from);
  return CompressPiece(s_.nibble, dictionary, primer, p->in + (from - p->start), length, out);
}

// A frame that starts inside a piece: its first bytes, and the piece after them (whose
// compression made ahead has a primer that reaches before the frame), are compressed again in
// sub-regions of kSubBytes, each primed with the frame's bytes before it. Those after the first
// are compressed on workers while this thread compresses the first one.
bool FrameWriter::InFirstStretch(const Building& f, std::uint64_t position) const {
  if (!IsZlib(s_.nibble) || (f.start - s_.firstPosition) % kPieceBytes == 0) return false;
  const std::uint64_t firstGrid = s_.firstPosition + ((f.start - s_.firstPosition) / kPieceBytes + 1) * kPieceBytes;
  return position < firstGrid + kPieceBytes;
}

std::uint64_t FrameWriter::SubEnd(std::uint64_t position) const {
  return s_.firstPosition + ((position - s_.firstPosition) / kSubBytes + 1) * kSubBytes;
}

void FrameWriter::CompressStretchAside(const Building& f) {
  SettleAside();
  std::uint64_t at = SubEnd(f.start);
  const std::uint64_t stretchEnd = s_.firstPosition + ((f.start - s_.firstPosition) / kPieceBytes + 2) * kPieceBytes;
  for (Aside& a : aside_) {
    if (at >= stretchEnd || at + kSubBytes > limit_) break;
    const Piece* q = PieceAt(at);
    // Random-looking pieces are not compressed; one still being judged is compressed anyway.
    if (q->length != kPieceBytes || (q->made.load(std::memory_order_acquire) && q->random)) break;
    if (!a.out) a.out = Allocate(PieceOutputRoom(kSubBytes));
    if (!a.primerCopy) a.primerCopy = Allocate(kPrimerBytes);
    if (!a.out || !a.primerCopy) break;
    a.at = at;
    a.from = f.start;
    a.primer = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPrimerBytes, at - f.start));
    a.length = kSubBytes;
    // The primer is copied into one run of the slot's own.
    std::uint64_t from = at - a.primer;
    for (std::uint32_t done = 0; done < a.primer;) {
      const Piece* b = PieceAt(from);
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(a.primer - done, b->start + b->length - from));
      std::memcpy(a.primerCopy.get() + done, b->in + (from - b->start), n);
      done += n;
      from += n;
    }
    pool_.Submit(&a.job, [this, &a, source = q->in + (at - q->start)] {
      a.size = CompressPiece(s_.nibble, a.primerCopy.get(), a.primer, source, a.length, a.out.get());
    }, WorkerPool::Urgency::Urgent);
    at += kSubBytes;
  }
}

void FrameWriter::SettleAside() {
  for (Aside& a : aside_) {
    if (a.at == kNoPosition) continue;
    if (!pool_.Cancel(&a.job)) pool_.Wait(&a.job);
    a.at = kNoPosition;
  }
}

FrameWriter::Step FrameWriter::AddPiece(bool finishing) {
  Building& f = *cur_;
  const std::uint64_t gridEnd =
      s_.firstPosition + ((cursor_ - s_.firstPosition) / kPieceBytes + 1) * kPieceBytes;
  const bool stretch = InFirstStretch(f, cursor_);
  std::uint64_t regionEnd = stretch ? std::min(gridEnd, SubEnd(cursor_)) : gridEnd;
  if (regionEnd > limit_) {
    if (!finishing) return Step::NeedInput;
    regionEnd = limit_;
  }
  if (regionEnd == cursor_) return Step::NeedInput;
  if (cursor_ > f.start && regionEnd - f.start > kMaxFrameInput) return Step::Close;
  const std::uint32_t length = static_cast<std::uint32_t>(regionEnd - cursor_);
  Piece* p = PieceAt(cursor_);
  const bool zlib = IsZlib(s_.nibble);
  const std::uint32_t primer = zlib ? static_cast<std::uint32_t>(std::min<std::uint64_t>(kPrimerBytes, cursor_ - f.start)) : 0;
  const bool whole = cursor_ == p->start && length == kPieceBytes;
  const bool madeAhead = whole && cursor_ != f.start && (!zlib || primer == kPrimerBytes) && p->submitted;
  // Random-looking bytes are judged by their whole grid piece when it is complete (a frame's first
  // piece by the piece it ends), else by themselves.
  // (The frame thread only gets pieces whose compression is queued.)
  if (!threaded_ && !p->submitted && p->length == kPieceBytes && !pending_.empty() && pending_.front()->start <= p->start)
    SubmitGroup();
  bool random;
  if (p->submitted) {
    WaitMade(p);
    random = p->random;
  } else {
    random = LooksRandom(p->in + (cursor_ - p->start), length);
  }
  const std::uint8_t* packed = nullptr;
  std::uint32_t size = 0;
  if (random) {
  } else if (madeAhead) {
    packed = p->out;
    size = p->packed;
  } else {
    Aside* made = nullptr;
    for (Aside& a : aside_)
      if (a.at == cursor_ && a.primer == primer && a.length == length) made = &a;
    if (made) {
      pool_.Wait(&made->job);
      made->at = kNoPosition;
      packed = made->out.get();
      size = made->size;
    } else {
      if (stretch && cursor_ == f.start) CompressStretchAside(f);
      size = Compress(cursor_, primer, length, scratch_.get());
      packed = scratch_.get();
    }
  }
  std::uint8_t prefix[2];
  const std::uint32_t prefixLength = f.anyPiece ? 0 : FramePrefix(s_.nibble, prefix);
  auto place = [&](const std::uint8_t* bytes, std::uint32_t n, std::uint32_t input) {
    if (!f.anyPiece) {
      std::memcpy(f.Payload() + f.used, prefix, prefixLength);
      f.used += prefixLength;
    }
    std::memcpy(f.Payload() + f.used, bytes, n);
    f.used += n;
    cursor_ += input;
    f.anyPiece = true;
  };
  if (zlib && (size == 0 || size >= length) && std::uint64_t{f.used} + prefixLength + kStoredBlockHeader + length <= s_.capacity) {
    // zlib keeps going after bytes that do not shrink: they go in as a stored block.
    std::uint8_t* block = scratch_.get();
    block[0] = 0;  // not the last block, stored; the stream is on a byte boundary after each piece
    block[1] = static_cast<std::uint8_t>(length);
    block[2] = static_cast<std::uint8_t>(length >> 8);
    block[3] = static_cast<std::uint8_t>(~length);
    block[4] = static_cast<std::uint8_t>(~length >> 8);
    std::memcpy(block + kStoredBlockHeader, p->in + (cursor_ - p->start), length);
    place(block, kStoredBlockHeader + length, length);
    return Step::More;
  }
  if (size == 0 || size >= length) {
    // Bytes that do not shrink: the rest of the frame is raw.
    f.raw = true;
    f.rawStart = f.used;
    return Step::More;
  }
  if (std::uint64_t{f.used} + prefixLength + size <= s_.capacity) {
    place(packed, size, length);
    return Step::More;
  }
  // The piece does not fit: heads of it, each sized by the ratio of what came before, fill the
  // room until less than kMinCutRoom is left; the bytes after them go raw.
  std::uint64_t ratioIn = length, ratioOut = size;
  std::uint32_t room = s_.capacity - f.used - prefixLength;
  while (room >= kMinCutRoom && cursor_ < regionEnd) {
    const std::uint32_t left = static_cast<std::uint32_t>(regionEnd - cursor_);
    const std::uint32_t primerNow =
        zlib ? static_cast<std::uint32_t>(std::min<std::uint64_t>(kPrimerBytes, cursor_ - f.start)) : 0;
    std::uint32_t head =
        static_cast<std::uint32_t>(std::min<std::uint64_t>((room - kHeadOverhead) * ratioIn / ratioOut, left));
    bool placed = false;
    for (int attempt = 0; attempt < kHeadTries && head >= kMinHead; ++attempt) {
      const std::uint32_t made = Compress(cursor_, primerNow, head, scratch_.get());
      if (made != 0 && made < head && made <= room) {
        const std::uint32_t before = f.used;
        place(scratch_.get(), made, head);
        room -= f.used - before;
        ratioIn = head;
        ratioOut = made;
        placed = true;
        break;
      }
      head = made > room
                 ? static_cast<std::uint32_t>(std::uint64_t{head} * (room - kHeadOverhead) / (made - kHeadOverhead) / 32 * 31)
                 : head / 4 * 3;
    }
    if (!placed) break;
  }
  // A region placed whole by its heads: the frame goes on with the next piece.
  if (cursor_ == regionEnd && room >= kMinCutRoom) return Step::More;
  f.raw = true;
  f.rawStart = f.used;
  return Step::More;
}

void FrameWriter::CloseFrame(bool directory) {
  SettleAside();
  std::unique_ptr<Building> f = std::move(cur_);
  std::memset(f->Payload() + f->used, 0, s_.capacity - f->used);
  std::uint32_t storedLength = 0;
  if (!f->stored) storedLength = f->raw ? f->rawStart : IsZlib(s_.nibble) ? f->used : kNoRawTail;
  sink_->PrepareFrame(f->buffer.get(), f->number, f->start, static_cast<std::uint32_t>(cursor_ - f->start),
                      storedLength, !f->stored, directory);
  auto d = std::make_unique<Done>();
  d->buffer = std::move(f->buffer);
  std::uint8_t* frame = d->buffer.get();
  const FrameSink* sink = sink_;
  std::uint32_t* sealed = &d->sealed;
  pool_.Submit(&d->job, [sink, frame, sealed] { *sealed = sink->SealFrame(frame); }, WorkerPool::Urgency::Lazy);
  bool wake;
  {
    std::lock_guard<std::mutex> lock(lock_);
    done_.push_back(std::move(d));
    wake = emitterWaits_ && callerIn_;
  }
  if (wake) toEmitter_.notify_one();
}

std::uint32_t FrameWriter::EmitReady(bool waitAll) {
  if (failed_) return failed_;
  if (emitBehind_) {
    // The writing thread writes them; a full wait ends with the last one out.
    while (waitAll) {
      {
        std::unique_lock<std::mutex> lock(lock_);
        callerWaits_ = callerAwaitsEmit_ = true;
        toCaller_.wait(lock, [this] { return failed_ || handBack_ || (done_.empty() && !emitting_); });
        callerWaits_ = callerAwaitsEmit_ = false;
        if (failed_ || !handBack_) break;
      }
      if (const std::uint32_t r = EmitHandedBack()) return r;
    }
    return failed_;
  }
  for (;;) {
    Done* d;
    std::size_t waiting;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (done_.empty()) return IMG_OK;
      d = done_.front().get();
      waiting = done_.size();
    }
    if (!d->job.Done()) {
      // On one thread nothing runs unless waited for: the frame is sealed and written now.
      if (!waitAll && waiting < maxFrames_ && pool_.Threads() > 1) return IMG_OK;
      pool_.Wait(&d->job);
    }
    const std::uint32_t r = d->sealed != IMG_OK ? d->sealed : sink_->EmitFrame(d->buffer.get());
    bool wake;
    {
      std::lock_guard<std::mutex> lock(lock_);
      spare_.push_back(std::move(d->buffer));
      done_.pop_front();
      if (r != IMG_OK) failed_ = r;
      wake = assemblerWaits_;
    }
    if (wake) toAssembler_.notify_one();
    if (r != IMG_OK) return r;
  }
}

void FrameWriter::ReleasePieces() {
  // A piece is kept while the piece after it may still be compressed again (it primes that one)
  // or read raw.
  bool released = false;
  for (;;) {
    Piece *a, *b;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (pieces_.size() < 2) break;
      a = pieces_[0].get();
      b = pieces_[1].get();
    }
    // A piece not handed over may be one the caller is filling: not even its length is read.
    if (b->start >= limit_ || b->length < kPieceBytes || cursor_ < b->start + b->length) break;
    SettleJob(b);
    SettleJob(a);
    // Sub-regions compressed aside read the frame's first pieces.
    for (const Aside& x : aside_)
      if (x.at != kNoPosition && a->start >= x.from) {
        SettleAside();
        break;
      }
    std::lock_guard<std::mutex> lock(lock_);
    sparePieces_.push_back(std::move(pieces_.front()));
    pieces_.pop_front();
    ++pieceBase_;
    released = true;
  }
  if (released && threaded_) WakeCaller();
}

std::uint32_t FrameWriter::Finish(bool directory) {
  return InCall([&] { return FinishFrames(directory); });
}

std::uint32_t FrameWriter::FinishFrames(bool directory) {
  if (failed_) return failed_;
  SubmitGroup();
  if (threaded_) {
    if (const std::uint32_t r = AssembleAll(end_, true)) return r;
  } else {
    limit_ = end_;
    if (const std::uint32_t r = Advance(true, 0)) return r;
  }
  if (directory) {
    if (cur_ && cur_->number == 0 && s_.firstFrameHoldsNoDirectory) CloseFrame(false);
    if (!cur_) StartFrame();
    if (!cur_->buffer) return failed_ = ERR_IMAGE_NO_MEMORY;
    CloseFrame(true);
  } else if (cur_) {
    CloseFrame(false);
  }
  return EmitReady(true);
}

std::uint32_t FrameWriter::Drain() {
  return InCall([&] { return DrainFrames(); });
}

std::uint32_t FrameWriter::DrainFrames() {
  if (failed_) return failed_;
  SubmitGroup();
  if (threaded_) {
    if (const std::uint32_t r = AssembleAll(end_, false)) return r;
  } else {
    limit_ = end_;
    if (const std::uint32_t r = Advance(false, 0)) return r;
  }
  return EmitReady(true);
}

std::int64_t FrameWriter::CurrentFrame() {
  if (failed_ || Drain() != IMG_OK) return -1;
  return cur_ ? static_cast<std::int64_t>(cur_->number) : -1;
}

}  // namespace zk::imagestore
