// One window program per user: a lock file that only the user's own folder can hold. The folder is
// the user's runtime folder when the session has one, else a folder of the user's own in the
// shared temporary folder, made 0700 and checked to belong to the user. A folder or file that
// belongs to someone else is never used: another user cannot keep the window from starting.
#pragma once

#include <sys/types.h>

#include <string>

namespace agentwin {

enum class WINDOW_LOCK {
  TAKEN,    // this program holds the lock while it runs
  RUNNING,  // another window program of the user holds it
  NONE,     // no lock could be had safely; the program runs without one (*note says why)
};

// runtimeDir: $XDG_RUNTIME_DIR or ""; sharedTmp: the shared temporary folder ("/tmp"). *fd gets
// the lock's descriptor (kept open while the program runs) when TAKEN.
// *folder gets the folder of the lock (TAKEN or RUNNING).
WINDOW_LOCK TakeWindowLock(const std::string& runtimeDir, const std::string& sharedTmp, uid_t uid, int* fd,
                           std::string* note, std::string* folder = nullptr);

// The window program that holds the lock listens beside it for a second one of the same user,
// which asks it to show its window (the second then ends). Answers the listening descriptor, or -1.
int ListenForKnock(const std::string& folder);
// A knock that was heard on the listening descriptor: true when it came from this user and asked
// for the window. Never blocks.
bool AcceptKnock(int listenFd, uid_t uid);
// The second program's knock: true when the first one heard it.
bool KnockOnWindow(const std::string& folder);

}  // namespace agentwin
