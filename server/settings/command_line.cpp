/*
 * Turns the server's command line into settings and a verdict for the caller: go on, show the
 * usage box or show an error. Arguments are read in order, matched on an upper-case copy while
 * values come from the original text, and the parse stops at the first bad one; what earlier
 * arguments set stays in the state. Range checks and the needs of /AUTO wait until the last
 * argument is read, and the debug output starts only when they pass. Arguments quoted in the log
 * or the usage box go through ArgumentForLog.
 */
#include "server/settings/command_line.h"

#include <algorithm>

#include "foundation/debug_log.h"
#include "foundation/format.h"
#include "foundation/switch_table.h"
#include "net/net_address.h"
#include "server/settings/debug_output.h"
#include "server/settings/local_adapter.h"

namespace {

// The values index PARSER::given_, so None has to stay last: the size of that array is derived
// from it.
enum class SWITCH {
  ACC, AUTO, DBG, ERR, IMG, LOG, MSN, RPP, TTL, RAV, CBS, HPC, IFC, CCM, MTA, LMTHR, FSD, IP, None
};

struct SWITCH_NAME {
  const char* name;  // upper case; a name with a value ends with "="
  SWITCH id;
};

// In the order the switches are tried.
constexpr SWITCH_NAME SWITCHES[] = {
    {"ACC=", SWITCH::ACC}, {"AUTO", SWITCH::AUTO}, {"DBG", SWITCH::DBG},     {"ERR=", SWITCH::ERR},
    {"IMG=", SWITCH::IMG}, {"LOG=", SWITCH::LOG},  {"MSN=", SWITCH::MSN},    {"RPP", SWITCH::RPP},
    {"TTL=", SWITCH::TTL}, {"RAV", SWITCH::RAV},   {"CBS", SWITCH::CBS},     {"HPC", SWITCH::HPC},
    {"IFC", SWITCH::IFC},  {"CCM", SWITCH::CCM},   {"MTA=", SWITCH::MTA},    {"LMTHR=", SWITCH::LMTHR},
    {"FSD=", SWITCH::FSD}, {"IP=", SWITCH::IP},
};

// Changes a to z alone, whatever the locale, and keeps the length, so positions in the copy match
// those in the original argument.
std::string UpperAscii(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

bool IsSwitchLead(char c) { return c == '/' || c == '-'; }

// The switch the argument names: its name right after the leading "/" or "-"; a switch with a
// value needs its "=", one without must be the whole argument.
SWITCH FindSwitch(const std::string& upper) {
  if (upper.size() < 2 || !IsSwitchLead(upper[0])) return SWITCH::None;
  const std::string_view name = std::string_view(upper).substr(1);
  for (const SWITCH_NAME& s : SWITCHES) {
    const std::string_view n = s.name;
    const bool takesValue = n.back() == '=';
    // /ACC=5 matches "ACC=" by its start, while /ACC without "=" matches nothing. /AUTO must match
    // whole, so /AUTOX is not taken for it.
    if (takesValue ? name.starts_with(n) : name == n) return s.id;
    // The debug switch takes an optional file: /DBG or /DBG=file.
    if (s.id == SWITCH::DBG && name.starts_with("DBG=")) return s.id;
  }
  return SWITCH::None;
}

// True when the argument names one of the engine's switches (/PWD=, /LVL=, /CMD, ...), which the
// engine reads from the same command line.
bool IsEngineSwitch(const std::string& upper) {
  if (upper.size() < 2 || !IsSwitchLead(upper[0])) return false;
  std::string_view name = std::string_view(upper).substr(1);
  // Cuts at the first "=" or ":", so PWD:x is looked up as PWD; a name with neither stays whole.
  name = name.substr(0, name.find_first_of("=:"));
  const SWITCH_RECORD* records = GetSwitchRecords();
  for (std::size_t i = 0; i < SWITCH_COUNT; ++i)
    if (name == records[i].name) return true;
  return false;
}

// The engine switches the server passes on, for the long switch list.
const char* const ENGINE_SWITCH_LIST =
    "\n エンジンのスイッチ:\n"
    "/DBG[=<ファイル名>]\t\tデバッグログ(ZK_DEBUG.TXT)を書き込みます。\n"
    "/LVL=<数値0-7>\t\tデバッグログの詳しさを指定します。\n"
    "/CMD=<ファイル名>\t\tスクリプトのコマンドファイル(スクリプトログSCRLOG.TXTを書き込みます)。\n"
    "/PWD=<パスワード>\t\t保護されたイメージファイルのパスワードを指定します。\n";

// A numeric switch value: digits only, at most SWITCH_NUMBER_DIGITS of them (the empty text is 0).
bool ReadNumber(std::string_view text, std::uint32_t* value) {
  if (!IsDigitsOnly(text) || text.size() > SWITCH_NUMBER_DIGITS) return false;
  // The result is built in a local, so a refused text leaves *value untouched. For "42" it goes
  // from 4 to 4 * 10 + 2.
  std::uint32_t v = 0;
  for (char c : text) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  *value = v;
  return true;
}

bool OutsideRange(std::uint32_t value, std::uint32_t low, std::uint32_t high) { return value < low || value > high; }

// Carries one parse. Run hands the arguments to Argument one by one; false from there means
// result_ is already filled and the parse is over. State and environment are held by reference and
// must outlive the object.
class PARSER {
 public:
  PARSER(COMMAND_LINE_STATE& state, const COMMAND_LINE_ENVIRONMENT& environment)
      : state_(state), env_(environment) {}

  COMMAND_LINE_RESULT Run(std::span<const std::string> arguments) {
    for (const std::string& argument : arguments) {
      if (!Argument(argument)) return result_;
    }
    // The debug log starts once every switch is read, so that /LVL= and /CMD after /DBG count.
    if (FinalChecks() && state_.debug && env_.startDebug) env_.startDebug(env_.programDirectory, state_.engineArguments);
    return result_;
  }

 private:
  // False when the parse ends here.
  bool Argument(const std::string& argument) {
    const std::string upper = UpperAscii(argument);
    if (upper == "/?" || upper == "-?" || upper == "/?*" || upper == "-?*" || upper == "--HELP") {
      Usage();
      if (upper.back() == '*') result_.message.text += ENGINE_SWITCH_LIST;
      // Usage has set the exit code of a bad command line; help that was asked for is no failure,
      // so the code is replaced after the call.
      result_.exitCode = SERVER_EXIT_OK;
      return false;
    }
    const SWITCH id = FindSwitch(upper);
    const std::size_t eq = argument.find('=');
    // Taken from the original argument, so paths and names keep their letter case. Only the first
    // "=" splits: /IMG=a=b gives a=b.
    const std::string value = eq == std::string::npos ? std::string() : argument.substr(eq + 1);
    // Kept in its loggable form because FinalChecks quotes it after the loop has moved on; a
    // repeated switch replaces its earlier entry.
    if (id != SWITCH::None) given_[static_cast<int>(id)] = ArgumentForLog(argument);
    std::uint32_t number = 0;
    switch (id) {
      case SWITCH::None:
        // For an empty argument upper[0] is the terminator, which std::string allows to be read,
        // so it ends up among the ignored ones, as does a lone "/".
        if (IsSwitchLead(upper[0]) && upper.size() > 1) {
          if (!IsEngineSwitch(upper))
            return Usage(zk::Format("不明なスイッチ%sが指定されました。", ArgumentForLog(argument)));
          // In /PWD=abc the separator is at index 4 and the password starts at 5; the size check
          // makes upper[4] readable. The password goes into its own field instead of the argument
          // list for the engine.
          if (upper.size() > 4 && upper.compare(1, 3, "PWD") == 0 && (upper[4] == '=' || upper[4] == ':'))
            state_.imagePassword = argument.substr(5);
          else
            state_.engineArguments.push_back(argument);
          return true;
        }
        // Text that is no switch is logged and skipped; it does not end the parse.
        DbgPrint("ParseCommandLine() ignored %s\r\n", ArgumentForLog(argument));
        return true;
      case SWITCH::ACC:
        if (!ReadNumber(value, &number)) return BadValue(argument);
        state_.autoStartSettings.clientCount = number;
        state_.autoStartSettings.clientCountGiven = true;
        return true;
      case SWITCH::TTL:
        if (!ReadNumber(value, &number)) return BadValue(argument);
        state_.session.TimeToLive = static_cast<std::int32_t>(number);
        // Lets FinalChecks judge the value only when it came from the command line, not a preset
        // one.
        timeToLiveGiven_ = true;
        return true;
      case SWITCH::MTA:
        if (!ReadNumber(value, &number)) return BadValue(argument);
        state_.autoStartSettings.minutes = number;
        state_.autoStartSettings.minutesGiven = true;
        return true;
      case SWITCH::LMTHR:
        if (!ReadNumber(value, &number)) return BadValue(argument);
        // Stored as read: FinalChecks refuses a value above THROTTLE_LEVEL_MAX, whereas the
        // throttle of /FSD= is cut down to it.
        state_.throttleLevel = number;
        return true;
      case SWITCH::FSD:
        // BadValue returns false, so the right side both fills the usage box and ends the parse.
        return FullSpeedDelay(value) || BadValue(argument);
      case SWITCH::IP:
        return AdapterAddress(value, argument);
      case SWITCH::ERR: state_.errorFile = value; return true;
      case SWITCH::IMG: state_.imagePath = value; return true;
      case SWITCH::LOG: state_.logFile = value; return true;
      case SWITCH::MSN: state_.sessionName = value; return true;
      case SWITCH::AUTO: state_.autoStart = true; return true;
      case SWITCH::RPP: state_.resizeProportionally = true; return true;
      case SWITCH::RAV: state_.verifyWrites = true; return true;
      case SWITCH::CBS: state_.checkBadSectors = true; return true;
      case SWITCH::HPC: state_.hideAfterRestore = true; return true;
      case SWITCH::IFC: state_.ignoreFileSystemCheck = true; return true;
      case SWITCH::CCM: state_.customClientMode = true; return true;
      case SWITCH::DBG:
        state_.debug = true;
        // Empty for a plain /DBG. The argument is also passed on, as startDebug gets the engine's
        // arguments.
        state_.debugFile = value;
        state_.engineArguments.push_back(argument);
        return true;
    }
    return true;
  }

  // "seconds[,throttle]": the throttle is kept within 0..999.
  bool FullSpeedDelay(const std::string& value) {
    const std::size_t comma = value.find(',');
    std::uint32_t seconds = 0;
    // Without a comma, substr up to npos takes the whole value. /FSD=30 sets the delay and leaves
    // the throttle alone, while /FSD=30, with nothing after the comma sets the throttle to 0.
    if (!ReadNumber(std::string_view(value).substr(0, comma), &seconds)) return false;
    state_.session.FullSpeedDelay = seconds;
    if (comma != std::string::npos) {
      std::uint32_t throttle = 0;
      if (!ReadNumber(std::string_view(value).substr(comma + 1), &throttle)) return false;
      state_.session.FullSpeedThrottle = std::min<std::uint32_t>(throttle, THROTTLE_LEVEL_MAX);
    }
    return true;
  }

  bool AdapterAddress(const std::string& value, const std::string& argument) {
    // 0xFFFFFFFF marks a text that does not count as an address.
    if (DottedToAddress(value.c_str()) == 0xFFFFFFFFu) return BadValue(argument);
    // Without a check function in the environment no address is accepted. A well-formed address
    // that is not local gets its own error box and exit code instead of the usage text.
    if (!env_.isLocalAdapter || !env_.isLocalAdapter(value.c_str())) {
      result_.action = COMMAND_LINE_ACTION::ShowError;
      result_.exitCode = SERVER_EXIT_ADAPTER;
      result_.message = {zk::Format("指定されたネットワークアダプタのIPアドレス%sは使用できません。", value), "エラー",
                         SETTINGS_BOX_ERROR};
      return false;
    }
    // The session keeps the address in host byte order.
    state_.session.AdapterAddress = NetToHostLong(DottedToAddress(value.c_str()));
    return true;
  }

  // The usage box with the first failing check named; true when every check passes.
  bool FinalChecks() {
    // The marker for a missing /LMTHR= is let through before the limit is applied.
    if (state_.throttleLevel != THROTTLE_LEVEL_NOT_GIVEN && state_.throttleLevel > THROTTLE_LEVEL_MAX)
      return BadValue(given_[static_cast<int>(SWITCH::LMTHR)]);
    if (timeToLiveGiven_ && (state_.session.TimeToLive < 1 || state_.session.TimeToLive > 32))
      return BadValue(given_[static_cast<int>(SWITCH::TTL)]);
    const AUTO_START_SETTINGS& a = state_.autoStartSettings;
    // Count and minutes are checked only when given. An empty /ACC= was read as 0 and is refused
    // here, since the range starts at 1.
    if (a.clientCountGiven && OutsideRange(a.clientCount, 1, 999)) return BadValue(given_[static_cast<int>(SWITCH::ACC)]);
    if (a.minutesGiven && OutsideRange(a.minutes, 1, 999)) return BadValue(given_[static_cast<int>(SWITCH::MTA)]);
    if (state_.autoStart && (state_.sessionName.empty() || state_.imagePath.empty()))
      return Usage("/AUTOには/MSN=と/IMG=の両方が必要です。");
    return true;
  }

  // The usage box after a bad switch, with what was wrong above the switch list; false, so that
  // the parse ends.
  bool Usage(const std::string& problem = {}) {
    result_.action = COMMAND_LINE_ACTION::ShowUsage;
    result_.exitCode = SERVER_EXIT_USAGE;
    const std::string text = problem.empty() ? UsageText(env_.productName) : problem + "\n" + UsageText(env_.productName);
    result_.message = {text, env_.productName, SETTINGS_BOX_INFORMATION};
    return false;
  }
  bool BadValue(const std::string& argument) {
    return Usage(zk::Format("スイッチ%sの値が正しくありません。", ArgumentForLog(argument)));
  }

  COMMAND_LINE_STATE& state_;
  const COMMAND_LINE_ENVIRONMENT& env_;
  COMMAND_LINE_RESULT result_;
  bool timeToLiveGiven_ = false;
  // The last argument of each switch, as the logs may show it.
  std::string given_[static_cast<int>(SWITCH::None) + 1];
};

// Expects an upper-case name and finds the words anywhere in it, so MYPASSWORD and XPWD both
// count.
bool NameHidesValue(std::string_view upperName) {
  return upperName.find("PASS") != std::string_view::npos || upperName.find("PWD") != std::string_view::npos;
}

}  // namespace

// Binds the parser to the program's own adapter check and debug start; both are plain members, so
// a caller can replace them before parsing.
COMMAND_LINE_ENVIRONMENT DefaultCommandLineEnvironment(std::string productName, std::string programDirectory) {
  COMMAND_LINE_ENVIRONMENT env;
  env.productName = std::move(productName);
  env.programDirectory = std::move(programDirectory);
  env.isLocalAdapter = IsLocalAdapterText;
  env.startDebug = StartDebugOutput;
  return env;
}

COMMAND_LINE_RESULT ParseCommandLine(std::span<const std::string> arguments, COMMAND_LINE_STATE& state,
                                     const COMMAND_LINE_ENVIRONMENT& environment) {
  COMMAND_LINE_RESULT result = PARSER(state, environment).Run(arguments);
  // The log shows -1 when the program is to go on, as the exit code matters only for the other
  // actions.
  DbgPrint("ParseCommandLine() %s -> exit code %ld\r\n", CommandLineForLog(arguments),
           result.action == COMMAND_LINE_ACTION::Continue ? -1 : result.exitCode);
  return result;
}

COMMAND_LINE_RESULT ParseCommandLine(int argc, const char* const* argv, COMMAND_LINE_STATE& state,
                                     const COMMAND_LINE_ENVIRONMENT& environment) {
  std::vector<std::string> arguments;
  // Starts at 1 to leave out the program name; a null entry becomes an empty argument, which the
  // parser ignores.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  return ParseCommandLine(arguments, state, environment);
}

std::string UsageText(const std::string& productName) {
  const std::string rule = std::string(79, '-') + "\n";
  std::string text = rule + productName + "\n" + rule;
  text +=
      " 構文:\n ZKLMX32  [/ACC=<数値>] [/IMG=<ファイル名>] [/MSN=<文字列>]\n\n"
      "/ACC=<数値1-999>\t自動起動するクライアント数を指定します。\n"
      "/AUTO\t\t\t\tLumetraセッションを自動的に開始します。\n"
      "/CBS\t\t\t\t不良セクタを診断します。\n"
      "/CCM\t\t\t\t[カスタムクライアント]モードを有効にします。\n"
      "/DBG\t\t\t\tデバッグメッセージを有効にします。\n"
      "/ERR=<ファイル名>\t\tエラー出力ファイルを指定します。\n"
      "/FSD=<数値>[,<スロットル>]\t最高速度到達を遅らせる秒数\n"
      "/HPC\t\t\t\tコピー後にパーティションを非表示にします。\n"
      "/IFC\t\t\t\tファイルシステムのチェックを無視します。\n"
      "/IMG=<ファイル名>\t\tイメージファイルを指定します。\n"
      "/IP=xxx.xxx.xxx.xxx\tネットワークアダプタのIPアドレス\n"
      "/LOG=<ファイル名>\t\tログ出力ファイルを指定します。\n"
      "/MSN=<文字列>\t\tマルチキャストセッション名を指定します。\n"
      "/MTA=<1～999の値>\t自動起動するまでの時間(分)。\n"
      "/LMTHR=<0～999の値>\tLumetraのスロットル。\n"
      "/RAV\t\t\t\tディスクへの書き込み内容をすべて読み込んで検証します。\n"
      "/RPP\t\t\t\t同比率でパーティションのサイズを変更します。\n"
      "/TTL=<数値1-32>\t\t有効時間を指定します。\n";
  return text;
}

// Empty text passes, as all_of holds over nothing; ReadNumber relies on this to read it as 0.
bool IsDigitsOnly(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ArgumentForLog(const std::string& argument) {
  // The engine's rule hides the value of a name that starts with PWD.
  std::string shown = RedactSwitchArgument(argument);
  // A changed text has already been redacted by the engine's rule, and text without a leading "/"
  // or "-" has no switch name to test.
  if (shown != argument || argument.empty() || !IsSwitchLead(argument[0])) return shown;
  // Any other name that speaks of a password hides its value, or the whole rest without "=".
  const std::size_t eq = argument.find('=');
  // The lead character is skipped, so the name is eq - 1 long: in /MYPASS=x the "=" is at 7 and
  // the name has 6 characters.
  const std::string name = UpperAscii(std::string_view(argument).substr(1, eq == std::string::npos ? argument.npos : eq - 1));
  if (!NameHidesValue(name)) return argument;
  // /MYPASS=x becomes /MYPASS=<hidden>. Without "=" the password may be part of the name itself,
  // so only the lead character is kept.
  return argument.substr(0, eq == std::string::npos ? 1 : eq + 1) + "<hidden>";
}

// Each argument is redacted before it is joined, because the finished line no longer shows where
// one argument ends and the next begins.
std::string CommandLineForLog(std::span<const std::string> arguments) {
  std::string line;
  for (const std::string& a : arguments) {
    if (!line.empty()) line += ' ';
    line += ArgumentForLog(a);
  }
  return line;
}
