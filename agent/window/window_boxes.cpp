/*
 * Gives each message one of three ways out, tried in this order: the installed sink, standard
 * error on Qt's offscreen platform, or a modal message box.
 */
#include "agent/window/window_boxes.h"

#include <QtGui/QGuiApplication>
#include <QtWidgets/QMessageBox>

#include <cstdio>

#include "agent/window/window_texts.h"

namespace agentwin {

namespace {

// Held in a function so that it is built at the first call, whatever the order of static
// initialisation.
std::function<void(BOX, const QString&)>& Sink() {
  static std::function<void(BOX, const QString&)> sink;
  return sink;
}

}  // namespace

void SetBoxSink(std::function<void(BOX, const QString&)> sink) { Sink() = std::move(sink); }

void ShowBox(QWidget* parent, BOX kind, const QString& text) {
  if (Sink()) {
    Sink()(kind, text);
    return;
  }
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    std::fprintf(stderr, "zkclient-window: %s\n", text.toUtf8().constData());
    return;
  }
  QMessageBox box(kind == BOX::ERROR ? QMessageBox::Critical : QMessageBox::Information, Text(IDD_STATUS), text,
                  QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace agentwin
