// The frame every zkengine subcommand runs in: the engine's questions answered on the console, a
// progress line on stderr, and the engine's result codes turned into documented exit statuses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error_mgr.h"
#include "foundation/progress.h"
#include "foundation/result_codes.h"
#include "foundation/ui_bridge.h"

namespace zkengine {

// Exit statuses of zkengine (the README lists them).
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;         // the operation failed; the engine's code and text are printed
inline constexpr int EXIT_USAGE = 2;          // bad subcommand, option or engine switch
inline constexpr int EXIT_NO_DISK = 3;        // no disk to work on (engine code 88)
inline constexpr int EXIT_DECLINED = 4;       // a question was answered no, or the work was cancelled (7, 12)
inline constexpr int EXIT_RESTART_NEEDED = 5; // done, but the host must re-read the partition tables (33)
inline constexpr int EXIT_PROBLEMS_LEFT = 6;   // a check found problems and they were not (all) repaired
inline constexpr int EXIT_PARTS_LEFT_OUT = 7;  // the image was made, but partitions of the disk were left out of it

// What a subcommand answers when it has reported problems itself and they stay (no code to print).
inline constexpr ZKRESULT RESULT_PROBLEMS_LEFT = 0xFFFF0006;
// What an image create answers when the image is whole but partitions it was to hold were left out
// (each named by the subcommand).
inline constexpr ZKRESULT RESULT_PARTS_LEFT_OUT = 0xFFFF0007;

int ExitStatusFor(ZKRESULT code);

// Text of the engine (code page 932) for the terminal (UTF-8).
std::string ToTerminal(std::string_view cp932);
// Text from the terminal (UTF-8) for the engine (code page 932); a character the code page lacks
// becomes '?'.
std::string FromTerminal(std::string_view utf8);

// The text of a filed finding for the terminal, its numbers filled in from the finding's
// parameters; *used (when given) says how many of them the text took.
std::string FindingText(ZKERROR* e, std::uint32_t* used);
// "zkengine: <what>: error <code>: <text of the code>" and, where there is one, what to do, on stderr.
void ReportFailure(std::string_view what, ZKRESULT code);
// A subcommand whose failure the engine has already shown marks its code: the frame then gives
// the exit status without printing the error a second time.
void MarkReported(ZKRESULT code);
bool WasReported(ZKRESULT code);
// A line for stderr that ends the run, after the work's final line (what an image left out);
// TakeClosingLines hands them to the frame once.
void SayAtTheEnd(std::string line);
std::vector<std::string> TakeClosingLines();

// A path the engine works under that the user knows by another name (an image made beside its
// place and moved there when complete): the engine's messages show `shown` in its place. Empty
// `working` ends it.
void ShowPathAs(std::string working, std::string shown);

// How the engine's questions are answered: from --yes or --no, else with the box's default button.
enum class ANSWERS { Default, Yes, No };

// The engine's bridge to the user on a console: messages and error texts go to stderr; a question
// is printed with the answer it gets.
class CONSOLE_BRIDGE : public UIBRIDGE {
 public:
  explicit CONSOLE_BRIDGE(ANSWERS answers) : answers_(answers) {}
  std::uint32_t MessageBox(const char* text, std::uint32_t flags, const char* caption, std::uint32_t extra) override;
  ZKRESULT ShowMessageParams(std::uint32_t code, std::uint32_t type, std::uint32_t count, MSG_PARAM p1,
                             MSG_PARAM p2) override;
  // The answer a box with these flags gets (exposed for the frame's own tests).
  static std::uint32_t AnswerFor(std::uint32_t flags, ANSWERS answers);

 private:
  ANSWERS answers_;
};

// A stop asked from outside (SIGINT, SIGTERM): the progress record answers the engine's next
// progress report with a cancel, so that the work ends at its next safe point through the engine's
// own cancel path, and questions asked after it are answered no. Safe to call from a signal handler.
void RequestStop();
bool StopRequested();

// The progress record while a subcommand runs: one line on stderr, redrawn at most a few times a
// second, with the percent of the main progress, the rate and the time left (when `show`). Work
// that reports progress (long work) is also framed by two lines that come whether or not the line
// is shown: "zkengine: WHAT: started" at its first report, and at Finish the time it took and
// what it read and wrote on the disks.
class CONSOLE_PROGRESS : public PROGRESS_INFO {
 public:
  explicit CONSOLE_PROGRESS(bool show, std::string what = {});
  ~CONSOLE_PROGRESS() override;
  // The started line, once: at the first progress the work reports, or here for work that
  // reports none.
  void Begin();
  // The final line, once, when the work has begun; `done` says whether it succeeded.
  void Finish(bool done);
  // The final line for a time and the sectors read and written.
  static std::string FormatSummary(std::string_view what, bool done, double seconds, std::uint64_t sectorsRead,
                                   std::uint64_t sectorsWritten);
  std::uint32_t Callback(std::uint32_t kind, std::uint32_t cancelAllowed, std::uintptr_t a, std::uint32_t b,
                         std::uint32_t c) override;
  // The line for a percent, megabytes moved and seconds since the start.
  static std::string FormatLine(std::uint32_t percent, double megabytes, double seconds);

 private:
  void Draw(bool force);
  bool show_;
  std::string what_;
  bool drawn_ = false;
  std::atomic<bool> started_{false};
  bool finished_ = false;
  std::chrono::steady_clock::time_point startedAt_;
  std::uint64_t readAtStart_ = 0, writtenAtStart_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace zkengine
