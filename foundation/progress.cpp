/*
 * Keeps a chain of nested progress levels and turns their movement into callbacks on the current
 * record. A percent value is mapped into the level's own range, handed up through its ancestors,
 * and then one walk from the head of the chain collects the changed bits for the record. The
 * callback's answer is stored on the reporting level and comes back as a result code when that
 * level next checks for user input. The chain ends and the current record are unlocked globals,
 * and levels are expected to be destroyed innermost first. The record also keeps the operation and
 * rate clocks, with paused time summed separately.
 */
#include "foundation/progress.h"

#include "foundation/msg_table.h"

#include <time.h>

#include <algorithm>

#include "foundation/debug_log.h"

PROGRESS_INFO* theProgressInfo = nullptr;

namespace {

class SYSTEM_PROGRESS_CLOCK final : public PROGRESS_CLOCK {
 public:
  // Progress asks on every percent step; the local time is worked out once a second.
  std::uint32_t MinuteSecond() override {
    // The cache is per thread, so it needs no lock; the start value of -1 makes the first call
    // compute the time.
    thread_local time_t lastSecond = -1;
    thread_local std::uint32_t lastValue = 0;
    time_t now = time(nullptr);
    if (now != lastSecond) {
      struct tm local {};
      localtime_r(&now, &local);
      lastValue = static_cast<std::uint32_t>(local.tm_min * 60 + local.tm_sec);
      lastSecond = now;
    }
    return lastValue;
  }
  std::uint32_t UnixSeconds() override { return static_cast<std::uint32_t>(time(nullptr)); }
};

SYSTEM_PROGRESS_CLOCK g_systemClock;
// Never null, because the setter puts the system clock back for a null argument; callers use it
// unchecked.
PROGRESS_CLOCK* g_clock = &g_systemClock;

// Level texts come from the engine's message table; before it exists, the table's own answer for
// an unknown id.
std::string MessageTableText(std::uint32_t id) {
  const char* text = theMsgTable ? theMsgTable->GetString(id) : nullptr;
  return text ? text : "String Not Found";
}
PROGRESS_TEXT_LOOKUP g_textLookup = &MessageTableText;

// The chain of levels, from the main progress down to the deepest.
PROGRESS* g_head = nullptr;
// The next level made attaches here, so construction and destruction must both keep it current.
PROGRESS* g_deepest = nullptr;
std::uint32_t g_levelCount = 0;
// The number of levels last reported, for the whole process.
std::uint32_t g_lastReportedLevels = 0;

constexpr std::uint32_t kPollSeconds = 2;
constexpr double kBytesPerMegabyte = 1048576.0;

template <class... A>
void LogLevel3(std::string_view format, const A&... args) {
  // The level is tested first so that unwanted messages cost no formatting.
  if (DbgWanted(3)) DbgWrite(3, zk::Format(format, args...));
}

// Converts before subtracting: if the clock is set back from 100 to 97 the result is -3, where
// unsigned arithmetic would wrap to a huge number.
double SecondsBetween(std::uint32_t from, std::uint32_t to) { return static_cast<double>(to) - static_cast<double>(from); }

}  // namespace

void SetProgressClock(PROGRESS_CLOCK* clock) { g_clock = clock ? clock : &g_systemClock; }
void SetProgressTextLookup(PROGRESS_TEXT_LOOKUP lookup) { g_textLookup = lookup ? lookup : &MessageTableText; }
PROGRESS* GetMainProgress() { return g_head; }

// ---- PROGRESS_INFO ----

PROGRESS_INFO::PROGRESS_INFO() {
  if (theProgressInfo) {
    previous_ = theProgressInfo;
    theProgressInfo = this;
  }
}

PROGRESS_INFO::~PROGRESS_INFO() {
  if (theProgressInfo == this) {
    theProgressInfo = previous_;
    return;
  }
  // Destroyed out of turn: the record that remembers this one remembers this one's predecessor
  // instead, so that no current record ever points at a destroyed one.
  for (PROGRESS_INFO* r = theProgressInfo; r; r = r->previous_) {
    if (r->previous_ == this) {
      r->previous_ = previous_;
      break;
    }
  }
}

std::uint32_t PROGRESS_INFO::Callback(std::uint32_t, std::uint32_t, std::uintptr_t, std::uint32_t, std::uint32_t) {
  return PROGRESS_ANSWER_CONTINUE;
}

std::uint32_t PROGRESS_INFO::Notify(std::uint32_t kind) { return Callback(kind, lastCancelAllowed, 0, 0, 0); }

void PROGRESS_INFO::SetStatusText(const char* text) {
  if (!text) return;
  // Copied before the notification so that the callback can already read the new text; the changed
  // flag is raised only after the callback returns.
  statusText = text;
  Notify(PROGRESS_KIND_STATUS_TEXT);
  statusTextChanged = 1;
}

void PROGRESS_INFO::StartOperationClock() {
  if (operationClockStarted_) return;
  operationClockStarted_ = true;
  operationStart = g_clock->UnixSeconds();
}

void PROGRESS_INFO::PauseOperationClock() {
  // A second pause is ignored, which keeps the start of the first one; pauses do not nest, so one
  // resume ends them.
  if (!operationClockStarted_ || operationPaused_) return;
  operationPaused_ = true;
  operationPauseStart = g_clock->UnixSeconds();
}

void PROGRESS_INFO::ResumeOperationClock() {
  if (!operationPaused_) return;
  operationPaused_ = false;
  operationPauseSeconds += SecondsBetween(operationPauseStart, g_clock->UnixSeconds());
}

void PROGRESS_INFO::StartRateClock() {
  if (rateClockStarted_) return;
  rateClockStarted_ = true;
  rateClockStart = g_clock->UnixSeconds();
  ResetRate();
}

void PROGRESS_INFO::PauseRateClock() {
  if (!rateClockStarted_ || ratePaused_) return;
  ratePaused_ = true;
  ratePauseStart = g_clock->UnixSeconds();
}

void PROGRESS_INFO::ResumeRateClock() {
  if (!ratePaused_) return;
  ratePaused_ = false;
  double pause = SecondsBetween(ratePauseStart, g_clock->UnixSeconds());
  // Two sums are kept because ResetRate clears only the second, which AddBytes subtracts from the
  // time since the last reset.
  ratePauseSeconds += pause;
  ratePauseSecondsSinceReset += pause;
}

void PROGRESS_INFO::ResetRate() {
  rateChanged = 1;
  rateMeasureStart = g_clock->UnixSeconds();
  megabytesSinceReset = 0;
  ratePauseSecondsSinceReset = 0;
}

void PROGRESS_INFO::AddBytes(double bytes) {
  if (!rateClockStarted_ || ratePaused_) return;
  double megabytes = bytes / kBytesPerMegabyte;
  megabytesSinceReset += megabytes;
  megabytesTotal += megabytes;
  // For example, 30 megabytes in 20 seconds, 5 of them paused, give 30 / 15 * 60 = 120 megabytes
  // per minute.
  double elapsed = SecondsBetween(rateMeasureStart, g_clock->UnixSeconds()) - ratePauseSecondsSinceReset;
  // With no time measured yet the rate keeps its last value.
  if (elapsed > 0) {
    double perMinute = megabytesSinceReset / elapsed * 60.0;
    // Capped first, since converting a double beyond the 32-bit range is undefined.
    rate = perMinute >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(perMinute);
  }
  rateChanged = 1;
  rateExtraChanged[0] = rateExtraChanged[1] = 1;
}

std::uint32_t PROGRESS_INFO::ReportLevels(bool cancelAllowed, std::uint32_t levels, std::uint32_t textChanged,
                                          std::uint32_t percentChanged) {
  if (levelsShown == 0) return PROGRESS_ANSWER_CONTINUE;
  levels = std::min(levels, levelsShown);
  std::uint32_t cancel = cancelAllowed ? 1 : 0;
  // Tested before quiet, so a change of the cancel state gets through even on a quiet record.
  if (cancel != lastCancelAllowed) {
    lastCancelAllowed = static_cast<std::uint8_t>(cancel);
    return Callback(PROGRESS_KIND_CHANGED, cancel, levels, textChanged, percentChanged);
  }
  if (quiet) return PROGRESS_ANSWER_CONTINUE;
  if (levels != g_lastReportedLevels) {
    g_lastReportedLevels = levels;
    return Callback(PROGRESS_KIND_CHANGED, cancel, levels, textChanged, percentChanged);
  }
  // Three shown levels give the mask 7. Shifting a 32-bit value by 32 is undefined, hence the
  // separate case.
  std::uint32_t shownBits = levelsShown >= 32 ? 0xFFFFFFFFu : (1u << levelsShown) - 1;
  if (((textChanged | percentChanged) & shownBits) == 0) return PROGRESS_ANSWER_CONTINUE;
  return Callback(PROGRESS_KIND_CHANGED, cancel, levels, textChanged, percentChanged);
}

// ---- PROGRESS ----

PROGRESS::PROGRESS() {
  ++g_levelCount;
  if (g_deepest) {
    parent_ = g_deepest;
    parent_->child_ = this;
    cancelAllowed_ = parent_->cancelAllowed_;
    std::uint32_t span = parent_->high_ - parent_->low_;
    // The smallest advance of this level worth handing up: a parent span of 25 gives 4, about one
    // parent percent. It is worked out once, so a later SetRange on the parent changes the mapping
    // but not this step.
    parentStep_ = span == 0 ? 100 : 100 / span;
  } else {
    g_head = this;
    cancelAllowed_ = 1;
    parentStep_ = 100;
    g_lastReportedLevels = 0;  // a new chain starts a new sequence of reports
  }
  g_deepest = this;
  percentChanged_ = 1;
  // Only a direct child of the main progress gets the standard text; SetText does the reporting in
  // that case.
  if (parent_ && parent_ == g_head) {
    SetText(g_textLookup(MSG_OVERALL_PROGRESS).c_str());
  } else {
    Report();
  }
}

PROGRESS::~PROGRESS() {
  // Detach has already taken this level out of the count and the chain.
  if (detached_) return;
  // An operation that leaves early still fills its share of the parent's range.
  if (parent_ && percent_ < 100) {
    Complete();
    Report();
  }
  if (child_) {
    DbgPrint("Progress Destructor - Error: Parent progress deleted before child\n");
    // The child belongs to whoever made it, who will still destroy it: complete it and cut it (and
    // its own children) off the chain, so that its later destruction leaves the chain alone.
    for (PROGRESS* c = child_; c; c = c->child_) c->Detach();
    child_ = nullptr;
    g_deepest = this;
  }
  --g_levelCount;
  if (parent_) {
    g_deepest = parent_;
    // Unlinked before the parent reports, because Report follows the child links and must not
    // reach the level being destroyed. The parent makes the report, so an answer is stored on a
    // level that survives.
    parent_->child_ = nullptr;
    parent_->textChanged_ = 1;
    parent_->Report();
    // PassUp ignores values that do not raise the percent, so the main progress must return to 0
    // before its next child can move it. Done after the report, so the reset itself is not
    // announced.
    if (parent_ == g_head) parent_->percent_ = 0;
  } else {
    DbgPrint("Progress Destructor - Error: MainProgress being deleted\n");
    g_head = nullptr;
    g_deepest = nullptr;
  }
}

// Leaves child_ in place because the destructor's loop steps through it after this call. The null
// parent_ stops later values from being handed up.
void PROGRESS::Detach() {
  percent_ = 100;
  detached_ = true;
  parent_ = nullptr;
  --g_levelCount;
}

void PROGRESS::SetText(const char* text) {
  if (!text) return;
  if (!hasText_) percentChanged_ = 1;  // reported from now on
  text_ = text;
  hasText_ = true;
  textChanged_ = 1;
  Report();
}

void PROGRESS::SetTextId(std::uint32_t messageId) { SetText(g_textLookup(messageId).c_str()); }

ZKRESULT PROGRESS::AllowCancel() {
  // Cancel cannot be allowed below a parent that forbids it. A new level copies its parent's state
  // once, so later changes on the parent do not reach existing children.
  if (!cancelAllowed_ && (!parent_ || parent_->cancelAllowed_)) {
    cancelAllowed_ = 1;
    Report();
  }
  return CheckForUserInput();
}

ZKRESULT PROGRESS::DisallowCancel() {
  if (cancelAllowed_) {
    cancelAllowed_ = 0;
    Report();
  }
  return CheckForUserInput();
}

void PROGRESS::SetRange(std::uint32_t low, std::uint32_t high) {
  if (high > 100) {
    DbgPrint("Progress SetRange - The high range is more than 100\n");
    high = 100;
  }
  if (low > 100) {
    DbgPrint("Progress SetRange - The low range is more than 100\n");
    low = 100;
  }
  // Checked after both caps, so low 120 with high 50 ends as the empty range 100 to 100.
  if (high < low) {
    DbgPrint("Progress SetRange - The high range is lower than the low range\n");
    high = low;
  }
  low_ = low;
  high_ = high;
}

void PROGRESS::SetNextRange(std::uint32_t high) {
  if (high > 100) {
    DbgPrint("Progress SetRange - The high range is more than 100\n");
    high = 100;
  }
  // A high of 100 counts as no earlier part: on a fresh level, 30 gives 0 to 30, and then 50 gives
  // 30 to 50.
  if (high_ < 100) low_ = high_;
  // A high below the new low would make the range negative; it is taken as the low.
  if (high < low_) {
    DbgPrint("Progress SetRange - The high range is lower than the low range\n");
    high = low_;
  }
  high_ = high;
}

std::uint32_t PROGRESS::Map(std::uint64_t percent) const {
  // With a range of 20 to 60, 50 percent becomes 50 * 40 / 100 + 20 = 40. The 64-bit product
  // cannot overflow for 32-bit input.
  std::uint64_t value = percent * (high_ - low_) / 100 + low_;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 100));
}

// Hands a value of this level up to its parent when it moved at least one parent step since the
// last one handed up.
void PROGRESS::PassToParent(std::uint32_t value) {
  // Holds back small moves: with a step of 4 and 8 last passed, 11 stays here and 12 goes up.
  if (parent_ && value >= lastPassed_ + parentStep_) {
    parent_->PassUp(value);
    lastPassed_ = value;
  }
}

void PROGRESS::PassUp(std::uint32_t value) {
  // Percent only rises here, and a completed level takes no more values. Nothing is reported: the
  // level that started the change reports once for the whole chain.
  if (percent_ >= 100) return;
  std::uint32_t mapped = Map(value);
  if (mapped <= percent_) return;
  percent_ = mapped;
  PassToParent(mapped);
  percentChanged_ = 1;
}

ZKRESULT PROGRESS::SetPercent(std::uint32_t percent) {
  if (percent_ < 100) {
    std::uint32_t value = Map(percent);
    if (value > percent_) {
      percent_ = value;
      // Ancestors are updated before Report so that a single callback covers every level that
      // moved.
      PassToParent(value);
      percentChanged_ = 1;
      Report();
    }
  }
  return CheckForUserInput();
}

ZKRESULT PROGRESS::SetPosition(std::uint64_t done, std::uint64_t total) {
  // Avoids a division by zero while still checking for user input.
  if (total == 0) return SetPercent(percent_);
  // Capping done at total keeps the result within 100, so 3 of 8 gives 37. The 128-bit product is
  // needed because a 64-bit one would overflow above roughly 1.8e17.
  unsigned __int128 scaled = static_cast<unsigned __int128>(std::min(done, total)) * 100 / total;
  return SetPercent(static_cast<std::uint32_t>(scaled));
}

void PROGRESS::Complete() {
  percent_ = 100;
  if (parent_) {
    // Bypasses the step test, which could withhold the end: with a step of 3 and 98 last passed,
    // 100 would not go up.
    parent_->PassUp(100);
    lastPassed_ = 100;
  }
  percentChanged_ = 1;
}

ZKRESULT PROGRESS::Done() {
  if (child_ && child_->percent_ < 100) DbgPrint("Progress Done - Parent completed before child\n");
  Complete();
  Report();
  return CheckForUserInput();
}

void PROGRESS::Report() {
  if (!theProgressInfo) return;
  std::uint32_t levels = 0, textMask = 0, percentMask = 0;
  for (PROGRESS* level = g_head; level; level = level->child_) {
    // Bits number only the levels that have a text. With a textless level between two others, the
    // third level uses bit 1 and the count is 2.
    if (level->hasText_) {
      if (levels < 32) {
        if (level->textChanged_) textMask |= 1u << levels;
        if (level->percentChanged_) percentMask |= 1u << levels;
      }
      ++levels;
    }
    // Cleared on every level, even if ReportLevels then decides not to call back, so those changes
    // are not offered again. Without a current record the flags stay set for a later report.
    level->textChanged_ = 0;
    level->percentChanged_ = 0;
  }
  Record(theProgressInfo->ReportLevels(cancelAllowed_ != 0, levels, textMask, percentMask));
}

void PROGRESS::Record(std::uint32_t answer) {
  // An answer this level does not permit is dropped, not kept for later.
  if (answer == PROGRESS_ANSWER_CANCEL && cancelAllowed_) cancelRequested_ = 1;
  if (answer == PROGRESS_ANSWER_SKIP && skipAllowed_) skipRequested_ = 1;
}

ZKRESULT PROGRESS::CheckForUserInput() {
  // The request flags are never cleared, so once set, every later check on this level gives the
  // same result without polling. Cancel takes precedence over skip.
  if (cancelRequested_) {
    LogLevel3("User Cancel detected.  Total Progress %lu%% complete.\n", g_head ? g_head->percent_ : 0u);
    LogLevel3("To disallow user cancel, add command 'Set Allow User Cancel Off'.\n");
    return ERR_USER_CANCELLED;
  }
  if (skipRequested_) {
    DbgPrint("Progress CheckForUserInput - User Skip detected\n");
    return ERR_USER_SKIP;
  }
  std::uint32_t now = g_clock->MinuteSecond();
  // The clock falls from 3599 to 0 each hour. Without this reset, a last poll at 3599 would block
  // polling for the rest of the next hour; with it, polling resumes at second 2.
  if (now < lastPollTime_) lastPollTime_ = 0;  // the hour turned
  if (now < lastPollTime_ + kPollSeconds) return ZK_OK;
  std::uint32_t answer = theProgressInfo ? theProgressInfo->Notify(PROGRESS_KIND_POLL) : PROGRESS_ANSWER_CONTINUE;
  lastPollTime_ = now;
  if (answer == PROGRESS_ANSWER_CANCEL && cancelAllowed_) {
    cancelRequested_ = 1;
    DbgPrint("Progress CheckForUserInput - User CANCEL detected\n");
    return ERR_USER_CANCELLED;
  }
  if (answer == PROGRESS_ANSWER_SKIP && skipAllowed_) {
    skipRequested_ = 1;
    DbgPrint("Progress CheckForUserInput - User SKIP detected\n");
    return ERR_USER_SKIP;
  }
  return ZK_OK;
}

void PROGRESS::NotifyData(std::uintptr_t data) {
  if (!theProgressInfo) return;
  // The callback gets the cancel state last reported, while Record judges the answer by this
  // level's own state.
  Record(theProgressInfo->Callback(PROGRESS_KIND_DATA, theProgressInfo->lastCancelAllowed, data, 0, 0));
}
