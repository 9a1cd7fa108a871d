// Message boxes of the agent's windows. Where nobody can answer (the offscreen platform) a box
// is written to standard error and never blocks; tests catch the boxes with SetBoxSink.
#pragma once

#include <QtCore/QString>

#include <functional>

class QWidget;

namespace agentwin {

enum class BOX { INFORMATION, ERROR };

void ShowBox(QWidget* parent, BOX kind, const QString& text);
// Every box goes to the sink instead of the screen while one is set (empty: none).
void SetBoxSink(std::function<void(BOX, const QString&)> sink);

}  // namespace agentwin
