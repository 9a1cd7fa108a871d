// The command line's service switches: install, remove, start, stop and query the agent's system
// service through the service manager's own tool, systemctl, run with a fixed argument list.
#pragma once

#include <functional>
#include <ostream>
#include <string>

inline constexpr const char* SERVICE_NAME = "ZKClient";
inline constexpr const char* SERVICE_UNIT = "zkclient.service";
inline constexpr const char* SERVICE_DISPLAY_NAME = "Vantelmore Orvalis Agent";

// Service states as the agent reports them.
inline constexpr int SERVICE_STOPPED = 1;
inline constexpr int SERVICE_START_PENDING = 2;
inline constexpr int SERVICE_STOP_PENDING = 3;
inline constexpr int SERVICE_RUNNING = 4;
inline constexpr int SERVICE_CONTINUE_PENDING = 5;
inline constexpr int SERVICE_PAUSE_PENDING = 6;
inline constexpr int SERVICE_PAUSED = 7;

// "Service running." and the others; "Unknown status." for anything else.
const char* ServiceStateText(int state);
// The state from what "systemctl show" prints for LoadState, ActiveState and FreezerState:
// 1..7, 0 when the text names none; -2 when the unit is not installed.
int ServiceStateFromShow(const std::string& show);

// The unit as "-i" writes it: the shipped unit with ExecStart naming the program. Empty when the
// path cannot be written in a unit (a control character in it).
std::string ServiceUnitText(const std::string& programPath);

class SERVICE_CONTROL {
 public:
  // out receives the texts; readKey answers one key typed without echo (or EOF).
  SERVICE_CONTROL(std::ostream& out, std::function<int()> readKey);

  int Install();   // exit code 0 on success, 1 on failure
  int Remove();
  int Start();
  int Stop();
  int Status();
  // The current state, 1..7; 0 when it could not be read (the reason printed).
  int QueryState(bool print);

 private:
  bool Ask(const char* question);
  int Systemctl(std::initializer_list<const char*> args, std::string* output = nullptr);
  bool WaitWhile(int pendingState, int* state);
  std::string UnitPath() const;

  std::ostream& m_out;
  std::function<int()> m_readKey;
};

// One key from the terminal without echo; the next byte of standard input when it is no terminal.
int ReadKeyWithoutEcho();
