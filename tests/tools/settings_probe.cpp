// settings_probe: the server's start with its settings, without windows. Loads the run-time
// control file beside itself, reads the registry settings, parses the command line and resolves
// the throttle; prints the resulting state as "name=value" lines (or the box the program would
// show, on the error output) and ends with the exit code the server would end with.
#include <cstdio>
#include <string>

#include "server/settings/command_line.h"
#include "server/settings/load_run_time_control.h"
#include "server/settings/registry_settings.h"
#include "engine/operations/run_time_control.h"
#include "server/settings/throttle.h"

namespace {

void ShowBox(const SETTINGS_MESSAGE& m) {
  std::fprintf(stderr, "[%s]\n%s\n", m.caption.c_str(), m.text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string programDirectory = ProgramDirectory();
  const RUN_TIME_CONTROL_LOAD load = LoadRunTimeControl(programDirectory);
  if (!load.ok) {
    ShowBox(load.message);
    return load.exitCode;
  }

  COMMAND_LINE_STATE state;
  state.session.FullSpeedDelay = static_cast<std::uint32_t>(ReadFullSpeedDelay(load.keys.settingsKey));
  const COMMAND_LINE_RESULT parsed =
      ParseCommandLine(argc, argv, state, DefaultCommandLineEnvironment(load.texts.productName, programDirectory));
  if (parsed.action != COMMAND_LINE_ACTION::Continue) {
    if (parsed.action == COMMAND_LINE_ACTION::ShowUsage && parsed.exitCode == SERVER_EXIT_OK) {
      std::printf("%s", parsed.message.text.c_str());
    } else {
      ShowBox(parsed.message);
    }
    return parsed.exitCode;
  }
  const std::int32_t level = ResolveThrottle(state.throttleLevel);

  // The values the command line set are kept for the next start.
  if (state.session.TimeToLive != -1) {
    WriteMaxTimeToLive(load.keys.settingsKey, state.session.TimeToLive);
  } else {
    state.session.TimeToLive = ReadMaxTimeToLive(load.keys.settingsKey);
  }
  if (static_cast<std::int32_t>(state.session.FullSpeedDelay) != ReadFullSpeedDelay(load.keys.settingsKey))
    WriteFullSpeedDelay(load.keys.settingsKey, static_cast<std::int32_t>(state.session.FullSpeedDelay));

  const THROTTLE_PAIR pair = GetThrottle();
  std::printf("ProductName=%s\n", load.texts.productName.c_str());
  std::printf("SettingsKey=%s\n", load.keys.settingsKey.c_str());
  std::printf("SessionName=%s\n", state.sessionName.c_str());
  std::printf("ImagePath=%s\n", state.imagePath.c_str());
  std::printf("AutoStart=%d\n", state.autoStart ? 1 : 0);
  std::printf("TimeToLive=%d\n", state.session.TimeToLive);
  std::printf("FullSpeedDelay=%u\n", state.session.FullSpeedDelay);
  std::printf("FullSpeedThrottle=%u\n", state.session.FullSpeedThrottle);
  std::printf("ThrottleLevel=%d\n", level);
  std::printf("ThrottleBurst=%u\n", pair.burst);
  std::printf("ThrottleDelay=%u\n", pair.delay);
  return SERVER_EXIT_OK;
}
