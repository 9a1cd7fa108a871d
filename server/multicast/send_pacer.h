// The transmitter's pace, set from what the clients lost. A client whose receive buffer or link
// overflows (it stalled, or cannot keep up) loses most packets of a stretch (a run in a row from a
// full buffer; most of every few packets where a slower link drops what it cannot carry) and asks
// for them again; a lossy link loses packets one here and one there. Only overruns, kOverrunRun
// packets or more lost within a stretch at least half lost, slow the transmitter:
// on the first one it takes a pace a quarter below the rate it was sending at, on each later one
// a quarter below the pace it had, and it speeds up by a twentieth each kRaiseEveryMs without one.
// A run counts only when it went out after the last cut (in a later pass, and kCutSpacingMs
// later at least): the losses of packets sent at the old pace reach the server after the cut,
// and each cutting again would take the pace far below what the slowest client takes. Until the
// first run it sends as fast as the network takes it. Times are those of the session's
// millisecond clock; passes are the transmitter's announcement sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class SEND_PACER {
 public:
  // Packets first..last, lost for good by a client; last sent in the pass `sentIn`.
  struct LOSS {
    std::uint64_t first, last;
    std::uint32_t sentIn;
  };
  // Packets lost within a stretch at least half lost that show an overrun.
  static constexpr std::uint64_t kOverrunRun = 16;
  static constexpr std::uint32_t kCutSpacingMs = 200;
  static constexpr std::uint32_t kRaiseEveryMs = 100;
  // The rate is measured over windows of this length.
  static constexpr std::uint32_t kMeasureMs = 50;
  // Credit kept for a burst: this many milliseconds of sending at the pace, at least kMinBurst
  // bytes. A burst goes out at the speed of the sender's link: more than a slow client's link
  // buffers would be lost there whatever the pace.
  static constexpr std::uint32_t kBurstMs = 8;
  static constexpr double kMinBurst = 32 * 1024;
  // The slowest pace, bytes per millisecond.
  static constexpr double kMinRate = 100;

  void Reset(std::uint32_t now);
  // What a client's NAK showed lost (loop thread); `pass` is the transmitter's pass now.
  void OnLoss(const LOSS* runs, std::size_t count, std::uint32_t pass, std::uint32_t now);
  // `bytes` were just handed to the network (transmitter): answers the pause, in milliseconds,
  // due before the next ones, 0 when none is.
  std::uint32_t Sent(std::uint64_t bytes, std::uint32_t now);
  // Bytes per millisecond; 0 while unpaced.
  double Rate();
  std::uint32_t Cuts();

 private:
  // Whether one NAK's losses, in packet order, show an overrun since the last cut (under m_lock).
  bool ShowsOverrun(const LOSS* runs, std::size_t count) const;

  std::mutex m_lock;
  double m_rate = 0;
  double m_credit = 0;
  std::uint32_t m_refilled = 0;
  std::uint32_t m_lastCut = 0;
  std::uint32_t m_lastRaise = 0;
  std::uint32_t m_cuts = 0;
  std::uint32_t m_cutPass = 0;  // the pass under way at the last cut
  // The rate measured in the last whole window, and the window being filled.
  double m_measured = 0;
  std::uint32_t m_windowStart = 0;
  std::uint64_t m_windowBytes = 0;
};
