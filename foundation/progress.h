// Progress of long engine operations.
//
// An operation makes a PROGRESS level on entry and destroys it on exit. Levels nest: a level made
// while another exists becomes its child, and the child's 0 to 100 percent fills the parent's
// current range (SetRange, SetNextRange). Every change is reported to the user interface through
// the current PROGRESS_INFO record, whose answers (cancel, skip) come back to the operation as
// ERR_USER_CANCELLED (7) or ERR_USER_SKIP (12) from the next progress call; the operation passes
// them up unchanged. The user interface is polled for input at most once in two seconds of wall
// clock, so that the window can process its messages during long work.
//
// Progress is reported on the engine's thread only.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/memory.h"
#include "foundation/result_codes.h"

// Callback kinds of PROGRESS_INFO::Callback.
inline constexpr std::uint32_t PROGRESS_KIND_CHANGED = 1;      // a levels, b text-changed bits, c percent-changed bits
inline constexpr std::uint32_t PROGRESS_KIND_STATUS_TEXT = 2;  // the status text changed
inline constexpr std::uint32_t PROGRESS_KIND_POLL = 4;         // the window processes its messages
inline constexpr std::uint32_t PROGRESS_KIND_DATA = 5;         // a: a value for the user interface
// Answers of PROGRESS_INFO::Callback.
inline constexpr std::uint32_t PROGRESS_ANSWER_CONTINUE = 0;
inline constexpr std::uint32_t PROGRESS_ANSWER_CANCEL = 1;
inline constexpr std::uint32_t PROGRESS_ANSWER_SKIP = 2;

// The record through which progress reaches the user interface. A user interface derives from it
// and answers Callback; the fields below are what it shows. The default callback answers 0.
class PROGRESS_INFO : public ENGINE_OBJECT {
 public:
  // While a record is current, a new one becomes current and the old one becomes current again
  // when the new one is destroyed. A record made while none is current does not become current.
  PROGRESS_INFO();
  virtual ~PROGRESS_INFO();
  PROGRESS_INFO(const PROGRESS_INFO&) = delete;
  PROGRESS_INFO& operator=(const PROGRESS_INFO&) = delete;

  virtual std::uint32_t Callback(std::uint32_t kind, std::uint32_t cancelAllowed, std::uintptr_t a, std::uint32_t b,
                                 std::uint32_t c);

  // The callback's answer for (kind, the cancel state last reported, 0, 0, 0).
  std::uint32_t Notify(std::uint32_t kind);
  // Copies the text, notifies kind 2 and marks the text changed; a null text is ignored.
  void SetStatusText(const char* text);

  // The operation clock: started once; pauses (message boxes) are left out of the elapsed time.
  void StartOperationClock();
  void PauseOperationClock();
  void ResumeOperationClock();
  // The rate clock: started once (which also resets the rate); pauses are left out of the rate.
  void StartRateClock();
  void PauseRateClock();
  void ResumeRateClock();
  // Starts a new rate measurement from now.
  void ResetRate();
  // Counts moved bytes and recomputes the rate in megabytes per minute (only while the rate clock runs).
  void AddBytes(double bytes);

  // One report of the levels: the reporting level's cancel state, the number of levels with a text
  // and the bits of those whose text or percent changed. Answers the callback's answer, or 0 when
  // nothing needed reporting.
  std::uint32_t ReportLevels(bool cancelAllowed, std::uint32_t levels, std::uint32_t textChanged,
                             std::uint32_t percentChanged);

  // Levels the user interface shows (0: nothing is reported); quiet reports only changes of the
  // cancel state.
  std::uint32_t levelsShown = 0;
  std::uint32_t quiet = 0;
  double ratePauseSeconds = 0;           // in all
  double ratePauseSecondsSinceReset = 0;
  double operationPauseSeconds = 0;
  // Seconds since 1970.
  std::uint32_t operationStart = 0;
  std::uint32_t rateClockStart = 0;
  std::uint32_t rateMeasureStart = 0;
  std::uint32_t operationPauseStart = 0;
  std::uint32_t ratePauseStart = 0;
  char uiText1[15] = {};
  char uiText2[15] = {};
  std::string statusText;
  double megabytesSinceReset = 0;
  double megabytesTotal = 0;
  std::uint32_t rate = 0;  // megabytes per minute
  std::uint8_t statusTextChanged = 0;
  std::uint8_t rateChanged = 0;
  std::uint8_t rateExtraChanged[2] = {};  // set with the rate
  std::uint8_t lastCancelAllowed = 1;     // the cancel state last reported

 private:
  PROGRESS_INFO* previous_ = nullptr;  // current before this one
  bool operationClockStarted_ = false, operationPaused_ = false;
  bool rateClockStarted_ = false, ratePaused_ = false;
};

// The current record, or null.
extern PROGRESS_INFO* theProgressInfo;

class PROGRESS : public ENGINE_OBJECT {
 public:
  // Makes a level below the deepest one (the first becomes the main progress).
  PROGRESS();
  // Completes the level, unlinks it and makes its parent the deepest again.
  ~PROGRESS();
  PROGRESS(const PROGRESS&) = delete;
  PROGRESS& operator=(const PROGRESS&) = delete;

  void SetText(const char* text);
  void SetTextId(std::uint32_t messageId);
  ZKRESULT AllowCancel();
  ZKRESULT DisallowCancel();
  // Lets a skip answer end this level's work (no level offers it unless asked here).
  void AllowSkip() { skipAllowed_ = 1; }

  // The part of this level (0 to 100) that the following percent values and a child level fill.
  void SetRange(std::uint32_t low, std::uint32_t high);
  // The next range: from the current high (unless it is 100) to the new high.
  void SetNextRange(std::uint32_t high);
  std::uint32_t GetHighRange() const { return high_; }

  // Each answers 0, ERR_USER_CANCELLED or ERR_USER_SKIP.
  ZKRESULT SetPercent(std::uint32_t percent);
  ZKRESULT SetPosition(std::uint64_t done, std::uint64_t total);
  ZKRESULT Done();
  ZKRESULT CheckForUserInput();
  // Hands a value (a pointer or a code) to the user interface (kind 5); a cancel or skip answer is
  // kept for the next progress call.
  void NotifyData(std::uintptr_t data);

  std::uint32_t GetPercent() const { return percent_; }
  bool HasText() const { return hasText_; }
  const std::string& GetText() const { return text_; }
  bool IsCancelAllowed() const { return cancelAllowed_ != 0; }

 private:
  std::uint32_t Map(std::uint64_t percent) const;
  void PassUp(std::uint32_t value);
  void PassToParent(std::uint32_t value);
  void Complete();
  void Report();
  void Record(std::uint32_t answer);
  void Detach();

  PROGRESS* parent_ = nullptr;
  PROGRESS* child_ = nullptr;
  std::uint32_t percent_ = 0;
  std::uint32_t low_ = 0;
  std::uint32_t high_ = 100;
  std::string text_;
  bool hasText_ = false;
  bool detached_ = false;  // cut off the chain when its parent went first
  std::uint8_t cancelAllowed_ = 0;
  std::uint8_t skipAllowed_ = 0;
  std::uint8_t cancelRequested_ = 0;
  std::uint8_t skipRequested_ = 0;
  std::uint8_t textChanged_ = 0;
  std::uint8_t percentChanged_ = 0;
  std::uint32_t lastPassed_ = 0;
  std::uint32_t parentStep_ = 100;
  std::uint32_t lastPollTime_ = 0;
};

// The main progress (the head of the chain), or null.
PROGRESS* GetMainProgress();

// The wall clock of progress: the poll interval and the operation and rate clocks.
class PROGRESS_CLOCK {
 public:
  virtual ~PROGRESS_CLOCK() = default;
  // Minute x 60 + second of the local time of day.
  virtual std::uint32_t MinuteSecond() = 0;
  // Seconds since 1970.
  virtual std::uint32_t UnixSeconds() = 0;
};
// Replaces the clock; null restores the system's.
void SetProgressClock(PROGRESS_CLOCK* clock);

// Where level texts by message id come from: by default the engine's message table (theMsgTable),
// or "String Not Found" while it does not exist; tests may set their own.
using PROGRESS_TEXT_LOOKUP = std::string (*)(std::uint32_t messageId);
void SetProgressTextLookup(PROGRESS_TEXT_LOOKUP lookup);
// The message whose text a direct child of the main progress gets ("全体の処理状況").
inline constexpr std::uint32_t MSG_OVERALL_PROGRESS = 441;
