// The question before a shutdown or a command that the console asked for: Yes, No, or no answer
// when the countdown runs out.
#pragma once

#include <QtWidgets/QDialog>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace agentwin {

// The dialog's one-second timer; tests tick it by hand.
class TICKER {
 public:
  virtual ~TICKER() = default;
  virtual void Start(int periodMs, std::function<void()> tick) = 0;
  virtual void Stop() = 0;
};
// Over a Qt timer.
std::unique_ptr<TICKER> MakeQtTicker();

class ConfirmDialog : public QDialog {
 public:
  enum class RESULT { YES, NO, TIMED_OUT };

  // shutdownWording: the shutdown texts, else the execute texts; seconds: the wait.
  ConfirmDialog(bool shutdownWording, int seconds, std::unique_ptr<TICKER> ticker, QWidget* parent = nullptr);
  ~ConfirmDialog() override;

  // Set once the dialog ends, before finished: the answer.
  std::function<void(RESULT)> onAnswer;

  // Shows the dialog and starts the countdown.
  void Begin();
  int SecondsLeft() const { return m_secondsLeft; }
  bool Answered() const { return m_answered; }
  // The ticker's tick: shows the seconds left and counts down; a tick that finds 0 ends the
  // question unanswered.
  void Tick();

  QLabel* question = nullptr;   // 1034 or 1036
  QLabel* timeText = nullptr;   // 1035 or 1037
  QLineEdit* seconds = nullptr;  // 1033
  QPushButton* yes = nullptr;
  QPushButton* no = nullptr;

 protected:
  void reject() override;  // Escape and the window's close button answer No

 private:
  void End(RESULT result);

  std::unique_ptr<TICKER> m_ticker;
  int m_secondsLeft;
  bool m_answered = true;
  bool m_ended = false;
};

}  // namespace agentwin
