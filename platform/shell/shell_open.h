// Opening a document or a web page in the desktop's own program (xdg-open), as the user who runs
// the window, without a shell. The opener is watched for a while: one that cannot be started, or
// that ends with a failure soon after its start (no program for the kind of file, no browser), is
// reported, so that the window can say so instead of leaving the message on the standard error.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zkshell {

// How long after its start an opener that ends with a failure is taken for one that could not open
// the document. A viewer that runs longer and fails later is no longer the opener's failure.
inline constexpr int kOpenWatchMs = 10000;

// Called on a thread of its own with what went wrong, e.g. "xdg-open ended with status 3".
using OpenFailure = std::function<void(const std::string& why)>;

// Starts argv (argv[0] looked up on the PATH, no shell reads anything), in a session of its own
// and with no descriptor of this program beyond the standard three. Answers false, with *why,
// when it cannot be started. Otherwise a watcher reaps it and calls failed when it ends within
// watchMs with a non-zero status or by a signal.
bool StartWatched(const std::vector<std::string>& argv, OpenFailure failed, int watchMs = kOpenWatchMs,
                  std::string* why = nullptr);

}  // namespace zkshell
