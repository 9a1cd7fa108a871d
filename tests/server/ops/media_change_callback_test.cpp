// The imaging jobs' media-change callback: its boxes through the engine's bridge, the job status it
// reports to, and the preset password of one job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/progress.h"
#include "foundation/ui_bridge.h"
#include "foundation/ui_text.h"
#include "engine/operations/media_change_callback.h"
#include "engine/operations/partition_text.h"

namespace {

// Drives the media-change callback with test doubles and checks the boxes it raises, the answers
// it turns them into, and what it tells the job status and progress window. A prompt travels from
// the callback through the installed UIBRIDGE, whose answer comes back as the prompt's 1 or 0;
// passwords go to an ImagePasswordSink instead. The bridge, clock, password hook, progress factory
// and job status are process-wide, so a test installs what it needs before calling the callback
// and takes it out again before its local objects die.
struct BOX {
  std::string text;
  std::uint32_t flags;
  std::string caption;
};

// Records the boxes and answers them from a list (then with the last answer).
class RecordingBridge final : public UIBRIDGE {
 public:
  // The bridge is installed for exactly the object's lifetime. The destructor sets null rather
  // than an earlier bridge, so two of these must not be nested.
  RecordingBridge() { SetUIBridge(this); }
  ~RecordingBridge() override { SetUIBridge(nullptr); }
  std::uint32_t MessageBox(const char* text, std::uint32_t flags, const char* caption, std::uint32_t) override {
    // A std::string cannot be built from a null pointer, so a missing caption is recorded as
    // empty.
    boxes.push_back({text, flags, caption ? caption : ""});
    return answer;
  }
  void CloseStatusBox() override { ++statusClosed; }
  std::vector<BOX> boxes;
  // Each box gets this same answer until the test assigns another.
  std::uint32_t answer = MB_ANSWER_OK;
  int statusClosed = 0;
};

// Accepts a single password and keeps each one offered, which lets a test tell a refused password
// from one that was never tried.
class Sink final : public ImagePasswordSink {
 public:
  explicit Sink(std::u16string right) : right_(std::move(right)) {}
  std::uint32_t SetPassword(const char16_t* password) override {
    offered.emplace_back(password);
    return offered.back() == right_ ? 1 : 0;
  }
  std::vector<std::u16string> offered;

 private:
  std::u16string right_;
};

// Expected wording is loaded by text id, so the tests compare against the program's own UI text
// and hold no copy of it.
std::string Narrow(std::uint32_t id) {
  char buffer[1000];
  LoadUiText(id, buffer, sizeof(buffer));
  return buffer;
}

// The part of a UI text before its first parameter.
std::string Lead(std::uint32_t id) { return Narrow(id).substr(0, Narrow(id).find('%')); }

TEST(DlMediaChangeCallback, IsTheProgramsFirstCallback) {
  EXPECT_EQ(g_mediaChangeCallback, &TheDlMediaChangeCallback());
}

TEST(DlMediaChangeCallback, MediaPromptsAskWithTheirTextAndGoOnOnlyOnOk) {
  RecordingBridge bridge;
  DL_MEDIA_CHANGE_CALLBACK callback;
  struct CASE {
    const char* what;
    // A lambda without captures converts to a plain function pointer, so prompts with different
    // arguments fit one table.
    std::uint32_t (*ask)(MEDIA_CHANGE_CALLBACK&);
    std::uint32_t textId;
    const char* number;  // the media number shown, or null
  };
  const CASE cases[] = {
      {"new", [](MEDIA_CHANGE_CALLBACK& c) { return c.PromptNewMedia("/img/a.zki"); }, 54, nullptr},
      {"first for update", [](MEDIA_CHANGE_CALLBACK& c) { return c.PromptFirstMediaForUpdate("/img/a.zki"); }, 65, nullptr},
      {"first", [](MEDIA_CHANGE_CALLBACK& c) { return c.PromptFirstMedia("/img/a.zki"); }, 52, nullptr},
      {"last", [](MEDIA_CHANGE_CALLBACK& c) { return c.PromptLastMedia("/img/a.zki"); }, 53, nullptr},
      {"next", [](MEDIA_CHANGE_CALLBACK& c) { return c.PromptNextMedia("/img/a.zki"); }, 56, nullptr},
      {"with file", [](MEDIA_CHANGE_CALLBACK& c) { return c.PromptMediaWithFile("/img/a.zki"); }, 51, nullptr},
      {"new numbered", [](MEDIA_CHANGE_CALLBACK& c) { return c.PromptNewMediaNumber("/img/a.zki", 12); }, 55, "12"},
      {"numbered", [](MEDIA_CHANGE_CALLBACK& c) { return c.PromptMediaNumber("/img/a.zki", 7); }, 58, "7"},
  };
  // Only OK means go on. Even Yes gives 0 here, because these boxes offer OK and Cancel.
  const std::pair<std::uint32_t, std::uint32_t> answers[] = {
      {MB_ANSWER_OK, 1}, {MB_ANSWER_CANCEL, 0}, {MB_ANSWER_OTHER, 0}, {MB_ANSWER_YES, 0}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [bridgeAnswer, expect] : answers) {
      // Emptied for each answer, so that a size of 1 below proves one box per call.
      bridge.boxes.clear();
      bridge.answer = bridgeAnswer;
      EXPECT_EQ(c.ask(callback), expect);
      ASSERT_EQ(bridge.boxes.size(), 1u);
      const BOX& box = bridge.boxes[0];
      EXPECT_EQ(box.flags, 0x40001003u);  // question, OK and Cancel, OK the default
      EXPECT_EQ(box.caption, "Vantelmore");
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // test. Lead stops at the first parameter, since the box has the real value from there on.
      EXPECT_EQ(box.text.rfind(Lead(c.textId), 0), 0u) << box.text;
      EXPECT_NE(box.text.find("/img/a.zki"), std::string::npos) << box.text;
      if (c.number) {
        // The blanks on both sides keep a 7 from matching inside a longer number such as 17.
        EXPECT_NE(box.text.find(std::string(" ") + c.number + " "), std::string::npos) << box.text;
      }
      // A percent sign left over would mean a parameter was not filled in.
      EXPECT_EQ(box.text.find('%'), std::string::npos) << box.text;
    }
  }
}

TEST(DlMediaChangeCallback, QuestionsNoticesAndStatusText) {
  RecordingBridge bridge;
  DL_MEDIA_CHANGE_CALLBACK callback;
  struct QUESTION {
    std::uint32_t (*ask)(MEDIA_CHANGE_CALLBACK&);
    std::uint32_t textId;
  };
  const QUESTION questions[] = {
      {[](MEDIA_CHANGE_CALLBACK& c) { return c.ReportInvalidMediaData("/img/b.002"); }, 66},
      {[](MEDIA_CHANGE_CALLBACK& c) { return c.ConfirmDeleteMediaFiles("/img/b.002"); }, 63},
      {[](MEDIA_CHANGE_CALLBACK& c) { return c.ConfirmOverwriteFile("/img/b.002"); }, 64},
  };
  for (const QUESTION& q : questions) {
    SCOPED_TRACE(q.textId);
    // The opposite of the media prompts: Yes is the one answer that gives 1, and OK counts as a
    // refusal.
    for (auto [bridgeAnswer, expect] : {std::pair{MB_ANSWER_YES, 1u}, {MB_ANSWER_NO, 0u}, {MB_ANSWER_OK, 0u}}) {
      bridge.boxes.clear();
      bridge.answer = bridgeAnswer;
      EXPECT_EQ(q.ask(callback), expect);
      ASSERT_EQ(bridge.boxes.size(), 1u);
      EXPECT_EQ(bridge.boxes[0].flags, 0x4000800Cu);  // question, Yes and No, No the default
      EXPECT_EQ(bridge.boxes[0].text.rfind(Lead(q.textId), 0), 0u);
    }
  }
  bridge.boxes.clear();
  callback.ReportMediaFull("/m");
  callback.ReportMediaNotReady("/m");
  callback.ReportWrongMedia("/m");
  callback.ReportImageSetOnMedia("/m");
  // In the order of the four calls above: full, not ready, wrong media, image set on media.
  const std::uint32_t notices[] = {59, 60, 67, 61};
  ASSERT_EQ(bridge.boxes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // The whole text has to match, so the path passed to a notice is not added to its box.
    EXPECT_EQ(bridge.boxes[i].text, Narrow(notices[i]));
    EXPECT_EQ(bridge.boxes[i].flags, 0x10001001u);
  }
  bridge.boxes.clear();
  // Beginning a delete raises a status box that waits for no answer; ending it closes that box
  // through CloseStatusBox and raises no second one.
  callback.OnDeleteBegin();
  callback.OnDeleteEnd();
  ASSERT_EQ(bridge.boxes.size(), 1u);
  EXPECT_EQ(bridge.boxes[0].text, Narrow(8));
  EXPECT_EQ(bridge.boxes[0].caption, Narrow(9));
  EXPECT_EQ(bridge.boxes[0].flags, MB_STATUS_ONLY);
  EXPECT_EQ(bridge.statusClosed, 1);
}

// Time stands still unless a test moves it. The start value lies 800 seconds into its hour, so the
// two steps of 30 seconds below end at 860 and MinuteSecond does not wrap at 3600.
class StepClock final : public PROGRESS_CLOCK {
 public:
  std::uint32_t MinuteSecond() override { return now % 3600; }
  std::uint32_t UnixSeconds() override { return now; }
  std::uint32_t now = 1'700'000'000;
};

// The time an operator spends on a box counts neither into the operation's time nor its rate.
TEST(DlMediaChangeCallback, BoxesPauseTheOperationAndRateClocks) {
  StepClock clock;
  SetProgressClock(&clock);
  PROGRESS_INFO info;
  // The global is pointed at a local object, so the earlier pointer is kept and put back before
  // info goes out of scope.
  PROGRESS_INFO* before = theProgressInfo;
  theProgressInfo = &info;
  // Started after the StepClock is installed, so the start times come from it and not from the
  // real clock.
  info.StartOperationClock();
  info.StartRateClock();
  class SlowOperator final : public UIBRIDGE {
   public:
    explicit SlowOperator(StepClock* c) : clock_(c) { SetUIBridge(this); }
    ~SlowOperator() override { SetUIBridge(nullptr); }
    std::uint32_t MessageBox(const char*, std::uint32_t, const char*, std::uint32_t) override {
      // Stands for an operator who takes 30 seconds to answer each box.
      clock_->now += 30;
      return MB_ANSWER_OK;
    }

   private:
    StepClock* clock_;
  } bridge(&clock);
  DL_MEDIA_CHANGE_CALLBACK callback;
  EXPECT_EQ(callback.PromptNextMedia("/img/a.002"), 1u);
  callback.ReportMediaFull("/img/a.002");
  // One prompt and one notice at 30 seconds each make 60, so notices pause both clocks just as
  // questions do.
  EXPECT_DOUBLE_EQ(info.operationPauseSeconds, 60.0);
  EXPECT_DOUBLE_EQ(info.ratePauseSeconds, 60.0);
  theProgressInfo = before;
  SetProgressClock(nullptr);
}

// The hook is a plain function with no object of its own, so its script and the try numbers it
// received are kept here.
std::vector<std::u16string> hookTexts;
std::vector<std::uint32_t> hookTries;
bool ScriptedHook(char16_t* buffer, const char*, std::uint32_t tries) {
  // Recorded before the script is consulted, so a cancelled call counts as asked too. The count
  // also picks the text: the nth call types the nth entry, and an empty or missing entry cancels.
  hookTries.push_back(tries);
  if (hookTries.size() > hookTexts.size() || hookTexts[hookTries.size() - 1].empty()) return false;
  const std::u16string& t = hookTexts[hookTries.size() - 1];
  std::copy(t.begin(), t.end(), buffer);
  // The copy above leaves out the terminator, so the buffer needs room for one character more than
  // the text.
  buffer[t.size()] = u'\0';
  return true;
}

struct HookScript {
  explicit HookScript(std::vector<std::u16string> texts) {
    hookTexts = std::move(texts);
    // Tries left from an earlier script would shift which text the first call picks.
    hookTries.clear();
    SetImagePasswordHook(ScriptedHook);
  }
  ~HookScript() { SetImagePasswordHook(nullptr); }
};

TEST(DlMediaChangeCallback, PresetPasswordThenTheHookABoundedNumberOfTimes) {
  struct CASE {
    const char* what;
    std::u16string preset;
    std::vector<std::u16string> typed;  // "" cancels
    std::uint32_t answer;
    std::size_t boxes;  // the "more passwords" notice when the preset is refused
    std::size_t asked;
  };
  // In the second case the preset "old" is refused, which raises one notice; the hook then types
  // "wrong" and "right", so it is asked twice. In the last case no text ever matches, and the
  // limit on tries ends the prompt with 0, just as a cancel does.
  const CASE cases[] = {
      {"preset matches", u"right", {}, 1, 0, 0},
      {"preset refused, typed matches", u"old", {u"wrong", u"right"}, 1, 1, 2},
      {"no preset, cancelled", u"", {u""}, 0, 0, 1},
      {"never right", u"", {u"1", u"2", u"3", u"4", u"5", u"6", u"7"}, 0, 0, kMaxPasswordTries},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingBridge bridge;
    HookScript hook(c.typed);
    DL_MEDIA_CHANGE_CALLBACK callback;
    callback.SetPresetPassword(c.preset);
    Sink sink(u"right");
    EXPECT_EQ(callback.PromptPassword(&sink), c.answer);
    EXPECT_EQ(bridge.boxes.size(), c.boxes);
    if (c.boxes) {
      EXPECT_EQ(bridge.boxes[0].text, Narrow(29));
      EXPECT_EQ(bridge.boxes[0].caption, Narrow(2));
    }
    EXPECT_EQ(hookTries.size(), c.asked);
    // Try numbers start at 0 and rise by one with each call of the hook. A refused preset does not
    // use one up: the hook's first call still gets 0.
    for (std::size_t i = 0; i < hookTries.size(); ++i) EXPECT_EQ(hookTries[i], i);
    // A refused or cancelled prompt leaves no password behind.
    EXPECT_EQ(callback.HasPresetPassword(), c.answer != 0);
  }
}

TEST(DlMediaChangeCallback, WithoutAHookNobodyIsAskedAndThePromptCancels) {
  RecordingBridge bridge;
  DL_MEDIA_CHANGE_CALLBACK callback;
  Sink sink(u"right");
  EXPECT_EQ(callback.PromptPassword(&sink), 0u);
  // Cancelling must not hand the sink an empty password either.
  EXPECT_TRUE(sink.offered.empty());
}

TEST(DlMediaChangeCallback, JobPasswordIsNeverOfferedAfterItsJob) {
  RecordingBridge bridge;
  {
    // The job sets the password on the shared callback and withdraws it when this block ends.
    IMAGE_PASSWORD_JOB job(u"job-one");
    Sink sink(u"job-one");
    EXPECT_EQ(TheDlMediaChangeCallback().PromptPassword(&sink), 1u);
  }
  EXPECT_FALSE(TheDlMediaChangeCallback().HasPresetPassword());
  // Takes the same password as the finished job, so one left behind would be accepted and show up
  // as an answer of 1.
  Sink other(u"job-one");
  EXPECT_EQ(TheDlMediaChangeCallback().PromptPassword(&other), 0u);
  EXPECT_TRUE(other.offered.empty());
  // A password longer than the prompts take is cut.
  SetImagePassword(std::u16string(80, u'p'));
  // Matches only the first kMaxPasswordChars of the 80 characters set above, so an uncut password
  // would be refused.
  Sink cut(std::u16string(kMaxPasswordChars, u'p'));
  EXPECT_EQ(TheDlMediaChangeCallback().PromptPassword(&cut), 1u);
  // The shared callback outlives this test, so its password is cleared for the tests that follow.
  ClearImagePassword();
}

class RecordingProgress final : public MiniProgress {
 public:
  // The list is borrowed and must outlive the window, because the destructor writes to it as well.
  explicit RecordingProgress(std::vector<std::string>* calls) : calls_(calls) {}
  ~RecordingProgress() override { calls_->push_back("destroyed"); }
  void Create() override { calls_->push_back("create"); }
  void Show() override { calls_->push_back("show"); }
  void Close() override { calls_->push_back("close"); }
  void SetPercent(std::uint32_t p) override { calls_->push_back(std::to_string(p) + "%"); }

 private:
  std::vector<std::string>* calls_;
};

std::vector<std::string> progressCalls;
std::vector<std::uint32_t> factoryArgs;
MiniProgress* MakeProgress(std::uint32_t a, std::uint32_t b, std::uint32_t width, std::uint32_t text) {
  factoryArgs = {a, b, width, text};
  // The caller gets ownership; the "destroyed" entry expected after "close" shows that the
  // callback deletes the window.
  return new RecordingProgress(&progressCalls);
}

TEST(DlMediaChangeCallback, MediaWorkGoesToTheJobStatusWhenOneIsInstalled) {
  DL_MEDIA_CHANGE_CALLBACK callback;
  progressCalls.clear();
  SetMiniProgressFactory(MakeProgress);
  // Without a job status nothing happens.
  callback.OnMediaCloseBegin();
  callback.OnMediaCloseEnd();
  EXPECT_TRUE(progressCalls.empty());

  JobStatus status;
  // TheJobStatus gives a reference to the installed pointer, so assigning to it installs this
  // local status. It is set back to null below, before status dies.
  TheJobStatus() = &status;
  callback.NotifyImageInfo("/img/a.003", 3, 5);
  EXPECT_EQ(status.imageKind, 3u);
  EXPECT_EQ(status.imageKindCount, 5u);
  callback.OnMediaOpenBegin();
  EXPECT_TRUE(status.mediaOpening);
  callback.OnMediaOpenEnd();
  EXPECT_FALSE(status.mediaOpening);
  callback.OnMediaCloseBegin();
  EXPECT_TRUE(status.mediaClosing);
  // The total comes first and the part done second: 50 of 200 is reported as 25%. The next call
  // has a total of 0 and adds no entry to the list.
  callback.OnMediaCloseProgress(200, 50);
  callback.OnMediaCloseProgress(0, 0);
  callback.OnMediaCloseEnd();
  EXPECT_FALSE(status.mediaClosing);
  EXPECT_EQ(progressCalls, (std::vector<std::string>{"create", "show", "25%", "close", "destroyed"}));
  EXPECT_EQ(factoryArgs, (std::vector<std::uint32_t>{0, 0, 400, 53}));
  TheJobStatus() = nullptr;
  SetMiniProgressFactory(nullptr);

  // Verification goes on unless a front end says otherwise; an erase reports like a verification.
  EXPECT_EQ(callback.OnVerifyProgress(10, 5), 1u);
  EXPECT_EQ(callback.OnMediaEraseProgress(10, 5), 1u);
}

}  // namespace
