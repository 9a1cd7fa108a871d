// The service's event log (the system log, under the name "zkclient") and the audit trail of the
// console's commands. A program run in a terminal also sees every line on its standard error.
#pragma once

#include <string_view>

// Levels as the agent log's: 1 information, 2 warning, 3 error.
void LogEvent(std::string_view text, int level);
// One line per console command that the agent carries out, whatever the log settings say.
void AuditCommand(std::string_view consoleAddress, int clientType, long id, long type, std::string_view maskedText);
// Copies every event and audit line to standard error as well.
void MirrorEventsToStderr(bool on);
