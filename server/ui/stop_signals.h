// SIGINT and SIGTERM end the server program as the operator's Stop does: the session window that
// runs closes through its own close steps (the session ends, its clients are told, the log is
// written) without its question, and the main window closes once the session is over. The signal
// handler only writes to a pipe; the window thread does the rest.
#pragma once

class QObject;

// Catches both signals for the life of `parent` (the application object).
void CatchStopSignals(QObject* parent);
// Whether a stop signal came (also one that came before the windows were there).
bool StopSignalled();
