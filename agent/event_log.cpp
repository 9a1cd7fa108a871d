/*
 * Sends event and audit lines to syslog through Emit, which opens the log on first use and, while
 * the mirror flag is set, copies the line to standard error.
 */
#include "agent/event_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> g_mirror{false};
std::once_flag g_opened;

void Emit(int priority, const std::string& text) {
  std::call_once(g_opened, [] { ::openlog("zkclient", LOG_PID, LOG_DAEMON); });
  ::syslog(priority, "%s", text.c_str());
  if (g_mirror.load()) std::fprintf(stderr, "zkclient: %s\n", text.c_str());
}

}  // namespace

void LogEvent(std::string_view text, int level) {
  int priority = level == 3 ? LOG_ERR : level == 2 ? LOG_WARNING : LOG_INFO;
  Emit(LOG_DAEMON | priority, std::string(text));
}

void AuditCommand(std::string_view consoleAddress, int clientType, long id, long type, std::string_view maskedText) {
  std::string line = "audit: console " + std::string(consoleAddress) + " client type " + std::to_string(clientType) +
                     " command id " + std::to_string(id) + " type " + std::to_string(type) + ": " +
                     std::string(maskedText);
  // Uses a fixed facility and priority instead of a level from the caller; the text must arrive
  // already masked, as nothing is masked here.
  Emit(LOG_AUTHPRIV | LOG_NOTICE, line);
}

void MirrorEventsToStderr(bool on) { g_mirror.store(on); }
