/*
 * Prepares a server for a multicast session and runs it. The restore profile is stored first, then
 * the session path is cut down to the name to announce, and the outcome of the blocking run is
 * turned into a result code and a log entry.
 */
#include "server/ops/multicast_send.h"

#include <cstring>
#include <strings.h>

#include "foundation/debug_log.h"
#include "foundation/logging_file.h"
#include "server/multicast/mc_server.h"
#include "server/multicast/mc_session.h"

namespace {
constexpr std::size_t kSessionPathKept = 255;
}

std::string SessionNameOf(const char* sessionPath) {
  if (!sessionPath) return {};
  // strnlen bounds the read, so a longer path is cut at 255 bytes.
  std::string path(sessionPath, ::strnlen(sessionPath, kSessionPathKept));
  const std::size_t prefix = sizeof(kSessionPathPrefix) - 1;
  // The character after the prefix is dropped whatever it is; a path that is the prefix alone
  // gives an empty name.
  if (path.size() >= prefix && ::strncasecmp(path.c_str(), kSessionPathPrefix, prefix) == 0)
    return path.size() > prefix ? path.substr(prefix + 1) : std::string();
  return path;
}

ZKRESULT SendImageToSession(const MULTICAST_SEND& send) {
  if (!send.server || !send.spanFiles || !send.spanFiles[0]) return ERR_INVALID_PARAMETER;
  if (!send.server->SetBinary(RESTORE_PROFILE_VALUE_NAME, &send.profile, sizeof(send.profile))) {
    DbgPrint("RunMulticastSend: the server cannot hold the restore profile\n");
    return ERR_OUT_OF_MEMORY;
  }
  const std::string name = SessionNameOf(send.sessionPath);
  if (send.server->RunSession(name.c_str(), send.spanFiles, send.ui, send.interfaceAddress, send.secondAddress,
                              send.ttl)) {
    // The run's rate, resent share and processor time, for the operator's log.
    if (auto* server = dynamic_cast<_MCSERVER*>(send.server); server && server->Session())
      WriteLogFile(FormatSessionStats(server->Session()->Stats()));
    return ZK_OK;
  }
  std::string why;
  // LastRunError belongs to the concrete server type, so another kind of server logs "no reason
  // given".
  if (auto* server = dynamic_cast<_MCSERVER*>(send.server)) why = server->LastRunError();
  DbgPrint("RunMulticastSend: the session failed: %s\n", why.empty() ? "no reason given" : why.c_str());
  return ERR_MCAST_DRIVER;
}
