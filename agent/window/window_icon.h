// The agent's icon (resource 130): drawn by the program, for the windows and the tray.
#pragma once

#include <QtGui/QIcon>

namespace agentwin {

QIcon AgentIcon();

}  // namespace agentwin
