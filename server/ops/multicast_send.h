// The multicast send of an image: the restore profile goes into the server's named values, then
// the session runs over the image's span files until the operator stops it.
#pragma once

#include <string>

#include "foundation/result_codes.h"
#include "server/ops/disk_operation.h"
#include "server/ops/restore_profile.h"

class MCSERVER;
class MCSERVERUI;

// The name a session announces for a session path: the path (at most 255 characters) without
// the prefix and the character after it when it starts with the prefix in any letter case,
// else the whole path.
std::string SessionNameOf(const char* sessionPath);

struct MULTICAST_SEND {
  MCSERVER* server = nullptr;
  MCSERVERUI* ui = nullptr;
  RESTORE_PROFILE profile{};
  const char* sessionPath = "";
  const char* const* spanFiles = nullptr;  // null-terminated
  const char* interfaceAddress = "";
  const char* secondAddress = "";
  int ttl = -1;
};

// Stores the profile and runs the session; blocks until the session ends. 0 after a session that
// ran; ERR_OUT_OF_MEMORY when the server cannot hold the profile (nothing is sent then);
// ERR_MCAST_DRIVER when the session could not start or had to end early (its reason goes to the
// debug log).
ZKRESULT SendImageToSession(const MULTICAST_SEND& send);
