// The frame writer: cuts the container's logical byte stream into frames, compressing on the
// worker pool, and hands the finished frames to the container in order.
//
// A compressed frame is filled from pieces: the stream is cut into pieces of kPieceBytes on a
// grid that starts at the writer's first byte, and every whole piece is compressed ahead on a
// worker as soon as its bytes are in (zlib pieces primed with the piece before them). A frame
// that starts at S takes the rest of the piece S falls in (compressed on its own), then whole
// pieces while their compressed forms fit; the piece that does not fit is cut: a head of it,
// estimated from the piece's ratio, is compressed to fill the room, and the bytes after it fill
// what is left as the frame's raw tail. A piece that does not shrink starts the raw tail too.
// Only a frame's first stretch and the cut head are compressed when the frame is put together:
// a frame that starts inside a piece takes the rest of that piece and the whole piece after it
// (whose primer made ahead would reach before the frame) in half pieces, each primed with the
// frame's bytes before it, and all but the first of them are compressed on workers meanwhile.
// Every rule depends on the bytes alone, so the frames are the same on any number of threads.
//
// On more than one thread the frames are put together on a thread of their own, so that the
// caller's reading and copying overlap it: the caller hands over the pieces whose compression has
// been queued, and writes the sealed frames in order. Where the sink allows it (emitBehind), a
// third thread writes them instead, but only while a call of the writer is in progress: the sink's
// state is then never touched between the caller's calls, and each call returns once the frame
// being written is out. On one thread everything runs on the caller's.
//
// Memory is bounded: at most a fixed number of pieces is held (about 8 MiB of input on 8 threads:
// a whole transfer buffer of the partition store, so that its next read overlaps the compression
// of this one), and a fixed number of finished frames waits for its checks and its write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "imagestore/worker_pool.h"

namespace zk::imagestore {

inline constexpr std::uint32_t kPieceBytes = 32768;
// What FrameSink::EmitFrameBehind answers for a frame that the caller's thread must write.
inline constexpr std::uint32_t kEmitOnCaller = 0xFFFFFFFFu;

// What the container does with the frames.
class FrameSink {
 public:
  // The header of a frame whose payload is complete (caller's thread).
  virtual void PrepareFrame(std::uint8_t* frame, std::uint32_t number, std::uint64_t start, std::uint32_t length,
                            std::uint32_t storedLength, bool compressed, bool directory) = 0;
  // Scrambling, checks and repair code (any thread; never touches shared state); an image result
  // code: a frame whose seal failed is not written.
  virtual std::uint32_t SealFrame(std::uint8_t* frame) const = 0;
  // Writes a sealed frame (caller's thread, in frame order); an image result code.
  virtual std::uint32_t EmitFrame(const std::uint8_t* frame) = 0;
  // The same on the writer's own thread (FrameWriterSetup::emitBehind), or kEmitOnCaller, having
  // changed nothing that counts, when the frame needs more than a write where the last one ended
  // (a new span, a full medium): EmitFrame then writes it on the caller's thread.
  virtual std::uint32_t EmitFrameBehind(const std::uint8_t*) { return kEmitOnCaller; }

 protected:
  ~FrameSink() = default;
};

// Memory for pieces, carved from blocks of 2 MiB that the kernel may back with huge pages: with a
// few hundred pieces in flight, their first touch would otherwise take thousands of page faults.
// Freed with the arena.
class PieceArena {
 public:
  PieceArena() = default;
  ~PieceArena();
  PieceArena(const PieceArena&) = delete;
  PieceArena& operator=(const PieceArena&) = delete;
  // Bytes (rounded up to 64) that stay put until the arena goes; null without memory. One thread
  // takes (the caller's).
  std::uint8_t* Take(std::size_t bytes);

 private:
  std::vector<void*> blocks_;
  std::uint8_t* next_ = nullptr;
  std::size_t left_ = 0;
};

struct FrameWriterSetup {
  std::uint32_t nibble = 0;      // compression nibble; 0 stores every frame
  std::uint32_t capacity = 0;    // payload bytes of a frame
  std::uint32_t bufferBytes = 0;  // a frame buffer: frame size and slack
  std::uint32_t firstNumber = 0;
  std::uint64_t firstPosition = 0;
  bool storedFirstFrame = false;       // frame 0 is stored (guard or reserved area)
  bool firstFrameHoldsNoDirectory = false;  // the directory never goes into frame 0
  // Finished frames may be written by a thread of the writer's own, through the sink's
  // EmitFrameBehind, while a call of the writer is in progress.
  bool emitBehind = false;
};

class FrameWriter {
 public:
  FrameWriter(const FrameWriterSetup& setup, FrameSink* sink, unsigned threads);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Appends bytes (zeros for a null source) at the end of the stream.
  std::uint32_t Write(const void* bytes, std::uint32_t length);
  // Ends the frame at the stream's end and writes every frame; with `directory` the last frame
  // is marked as the one that locates the directory (never frame 0 when it may hold none).
  std::uint32_t Finish(bool directory);
  // Puts every byte that can be placed without ending a frame into frames and writes every frame
  // that is complete; the frame being filled stays open.
  std::uint32_t Drain();
  // The logical position the next byte gets.
  std::uint64_t Position() const { return end_; }
  // The number of the frame being filled, -1 when none is (after Finish).
  std::int64_t CurrentFrame();
  std::uint32_t FramesMade() const { return nextNumber_; }

 private:
  struct Piece;
  struct Group;
  struct Building;
  struct Done;
  enum class Step { More, NeedInput, Close };

  // Puts bytes into frames until it needs more bytes or at most `enough` pieces are held.
  std::uint32_t Advance(bool finishing, std::size_t enough);
  // The frame thread: puts the handed-over bytes into frames as they come.
  void AssembleLoop();
  // Hands the bytes up to `upTo` to the frame thread (finishing: the last piece may be partial)
  // and waits until it has put them into frames.
  std::uint32_t AssembleAll(std::uint64_t upTo, bool finishing);
  // Hands over the bytes whose compression is queued.
  void Publish(std::uint64_t upTo);
  std::size_t HeldPieces();
  void WakeCaller();
  // Writes finished frames while it waits (under the lock) until ready() holds.
  template <typename Ready>
  std::uint32_t CallerWait(Ready ready);
  // The writing thread (emitBehind_): frames go out while a call of the writer is in progress.
  void EmitLoop();
  // Runs a public call's body with the writing thread allowed to write meanwhile.
  template <typename Body>
  std::uint32_t InCall(Body body);
  void EnterCall();
  std::uint32_t LeaveCall();
  // Writes the frame the writing thread left to the caller (handBack_), if there is one.
  std::uint32_t EmitHandedBack();
  std::uint32_t WriteBytes(const std::uint8_t* in, std::uint32_t length);
  std::uint32_t FinishFrames(bool directory);
  std::uint32_t DrainFrames();
  Step FillRaw();
  Step AddPiece(bool finishing);
  void StartFrame();
  void CloseFrame(bool directory);
  std::uint32_t EmitReady(bool waitAll);
  void ReleasePieces();
  void SettleJob(Piece* p);
  void WaitMade(Piece* p);
  void SubmitGroup();
  std::uint64_t GridIndex(const Piece* p) const;
  Piece* PieceAt(std::uint64_t position);
  bool InFirstStretch(const Building& f, std::uint64_t position) const;
  std::uint64_t SubEnd(std::uint64_t position) const;
  void CompressStretchAside(const Building& f);
  void SettleAside();
  std::uint32_t Compress(std::uint64_t from, std::uint32_t primer, std::uint32_t length, std::uint8_t* out);
  std::unique_ptr<std::uint8_t[]> TakeBuffer();

  FrameWriterSetup s_;
  FrameSink* sink_;
  WorkerPool pool_;
  std::uint32_t maxPieces_, maxFrames_;
  PieceArena arena_;  // before the pieces, which point into it
  std::deque<std::unique_ptr<Piece>> pieces_;
  std::vector<std::unique_ptr<Piece>> sparePieces_;
  std::vector<Piece*> pending_;  // whole pieces of the group not yet queued
  Piece* filling_ = nullptr;     // the piece the caller fills
  std::uint64_t pieceBase_ = 0;  // grid index of pieces_.front()
  std::uint64_t end_ = 0;        // stream bytes so far
  std::uint64_t cursor_ = 0;     // stream bytes placed in frames
  std::uint32_t nextNumber_ = 0;
  std::unique_ptr<Building> cur_;
  std::deque<std::unique_ptr<Done>> done_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  std::unique_ptr<std::uint8_t[]> scratch_, primerScratch_;
  // Sub-regions of a frame's first stretch, compressed on workers (CompressStretchAside).
  static constexpr std::uint64_t kNoPosition = ~std::uint64_t{0};
  struct Aside {
    PoolJob job;
    std::uint64_t at = kNoPosition, from = 0;
    std::uint32_t primer = 0, length = 0, size = 0;
    std::unique_ptr<std::uint8_t[]> out, primerCopy;
  };
  Aside aside_[3];
  std::atomic<std::uint32_t> failed_{0};

  // The frame thread (threaded_). The lock guards pieces_ as a list, sparePieces_, spare_, done_
  // and the hand-over state; the bytes of a handed-over piece do not change until it is released.
  bool threaded_ = false;
  std::uint64_t limit_ = 0;  // the bytes the frame code may use: end_, or what was handed over
  std::mutex lock_;
  std::condition_variable toAssembler_, toCaller_;
  std::thread assembler_;
  std::uint64_t published_ = 0;  // bytes handed over
  std::uint64_t assembled_ = 0;  // handed-over bytes the frame thread has gone through
  bool finishing_ = false, finished_ = false, busy_ = false, stop_ = false;
  bool callerWaits_ = false, assemblerWaits_ = false;  // asleep on toCaller_ / toAssembler_
  // The writing thread, under the same lock: it writes the front of done_ while callerIn_, and
  // leaves the sink alone while the caller writes a frame handed back to it.
  bool emitBehind_ = false;
  std::thread emitter_;
  std::condition_variable toEmitter_;
  bool callerIn_ = false, emitting_ = false, emitterWaits_ = false, handBack_ = false;
  bool callerAwaitsEmit_ = false;  // the caller sleeps until the frames being written are out
};

}  // namespace zk::imagestore
