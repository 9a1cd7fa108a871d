// The user seated at the computer: the one whose window program answers the agent's questions and
// may read its status. The settings may name that user (WindowUser); otherwise it is the user of
// the login manager's active session on the first seat, as the login manager records it in its
// run folder.
#pragma once

#include <sys/types.h>

#include <string>

// Where the login manager records the first seat's state.
inline constexpr const char* SEAT0_STATE_FILE = "/run/systemd/seats/seat0";

// The uid of the seated user. windowUser: the user the settings name (a name or a decimal uid),
// empty to ask the seat. False when nobody is seated or the named user does not exist.
bool SeatedUser(const std::string& windowUser, const std::string& seatFile, uid_t* uid);

// The uid that the seat file's "ACTIVE_UID=" line gives; false without a well-formed one.
bool ActiveUidFromSeatText(const std::string& text, uid_t* uid);
