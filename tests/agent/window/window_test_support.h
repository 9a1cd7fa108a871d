// What the window tests share: the application (offscreen), a daemon's control socket in a
// folder of the test's own with hooks the test sets, a hand-driven ticker, captured boxes and
// screenshots.
#pragma once

#include <QtWidgets/QWidget>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_log.h"
#include "agent/control_socket.h"
#include "agent/window/confirm_dialog.h"
#include "agent/window/window_boxes.h"

namespace agentwin_test {

void EnsureApp();
// Runs the application's events until done() or the time runs out; answers done().
bool SpinUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Writes a grab of the widget (its caption drawn above it) as <name>.png into the screenshot
// folder; answers the path.
std::string SaveScreenshot(QWidget& widget, const std::string& name);

// A ticker that ticks only when the test says so.
class FAKE_TICKER : public agentwin::TICKER {
 public:
  struct STATE {
    int period = 0;
    bool running = false;
    std::function<void()> tick;
  };
  explicit FAKE_TICKER(std::shared_ptr<STATE> state) : m_state(std::move(state)) {}
  void Start(int periodMs, std::function<void()> tick) override {
    m_state->period = periodMs;
    m_state->running = true;
    m_state->tick = std::move(tick);
  }
  void Stop() override { m_state->running = false; }

 private:
  std::shared_ptr<STATE> m_state;
};

// The boxes shown while it lives.
class BOXES {
 public:
  BOXES();
  ~BOXES();
  std::vector<std::pair<agentwin::BOX, std::string>> shown;
  std::string Last() const { return shown.empty() ? std::string() : shown.back().second; }
};

// A daemon's control socket with hooks over plain values.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path dir;
  std::string socketPath;
  AGENT_LOG log;
  std::unique_ptr<CONTROL_SERVER> server;

  // What the hooks answer and record.
  bool protect = false;
  std::string password = "Pw 1";
  bool minimize = false;
  bool hide = false;
  std::string statusText = "ConsoleIP=10.1.2.3\nInterface=UDP & TCP\nLocalIP=10.1.2.9\nMacAddress=02-00-5E-10-00-01\n";
  std::string settingsText;
  std::string applied;
  std::string applyAnswer = "ok";
  std::string newPassword;
  std::string logText = "12/15/26 03:00:00 Vantelmore Orvalis Agent\r\n";
  int stops = 0;
  long long seatedUid = -1;  // the user at the computer; -1: nobody
};

}  // namespace agentwin_test
