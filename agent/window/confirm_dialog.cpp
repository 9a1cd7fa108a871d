/*
 * Shows a Yes/No question that ends by itself when its time runs out. Begin shows the window and
 * starts the ticker, which runs Tick once a second. The buttons, reject and the last tick all meet
 * in End, which stops the ticker, reports the result and closes the dialog, once. The ticker must
 * not be null when Begin or End runs.
 */
#include "agent/window/confirm_dialog.h"

#include <QtCore/QTimer>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "agent/window/window_icon.h"
#include "agent/window/window_texts.h"

namespace agentwin {

namespace {

class QT_TICKER : public TICKER {
 public:
  QT_TICKER() {
    // Connected once here, so a later Start replaces the callback without adding a second one.
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
      if (m_tick) m_tick();
    });
  }
  void Start(int periodMs, std::function<void()> tick) override {
    m_tick = std::move(tick);
    m_timer.start(periodMs);
  }
  void Stop() override { m_timer.stop(); }

 private:
  QTimer m_timer;
  std::function<void()> m_tick;
};

}  // namespace

std::unique_ptr<TICKER> MakeQtTicker() { return std::make_unique<QT_TICKER>(); }

ConfirmDialog::ConfirmDialog(bool shutdownWording, int seconds, std::unique_ptr<TICKER> ticker, QWidget* parent)
    : QDialog(parent), m_ticker(std::move(ticker)), m_secondsLeft(seconds) {
  setObjectName("ConfirmDialog");
  setWindowTitle(Text(IDD_CONFIRM));
  setWindowIcon(AgentIcon());
  setWindowFlag(Qt::WindowStaysOnTopHint);
  question = new QLabel(Text(shutdownWording ? IDC_SHUTDOWN_QUESTION : IDC_EXECUTE_QUESTION), this);
  question->setObjectName(shutdownWording ? "1034" : "1036");
  question->setWordWrap(true);
  timeText = new QLabel(Text(shutdownWording ? IDC_SHUTDOWN_TIME : IDC_EXECUTE_TIME), this);
  timeText->setObjectName(shutdownWording ? "1035" : "1037");
  this->seconds = new QLineEdit(this);
  this->seconds->setObjectName("1033");
  this->seconds->setReadOnly(true);
  this->seconds->setFocusPolicy(Qt::NoFocus);
  this->seconds->setAlignment(Qt::AlignCenter);
  this->seconds->setFixedWidth(48);
  this->seconds->setText(QString::number(m_secondsLeft));
  yes = new QPushButton(Text(IDYES), this);
  yes->setObjectName("1");
  no = new QPushButton(Text(IDNO), this);
  no->setObjectName("2");
  // Enter then answers No unless the focus was moved to Yes.
  no->setDefault(true);

  auto* icon = new QLabel(this);
  icon->setPixmap(AgentIcon().pixmap(32, 32));
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addWidget(question, 1);
  auto* count = new QHBoxLayout;
  count->addWidget(timeText, 1);
  count->addWidget(this->seconds);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(yes);
  buttons->addWidget(no);
  buttons->addStretch(1);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top);
  all->addLayout(count);
  all->addLayout(buttons);
  setFixedWidth(380);

  QObject::connect(yes, &QPushButton::clicked, this, [this] { End(RESULT::YES); });
  QObject::connect(no, &QPushButton::clicked, this, [this] { End(RESULT::NO); });
}

ConfirmDialog::~ConfirmDialog() {
  if (m_ticker) m_ticker->Stop();
}

void ConfirmDialog::Begin() {
  show();
  raise();
  activateWindow();
  m_ticker->Start(1000, [this] { Tick(); });
}

void ConfirmDialog::Tick() {
  if (m_ended) return;
  // With 3 seconds the ticks show 3, 2 and 1, and the fourth ends the question. A start value of 0
  // or less ends it on the first tick.
  if (m_secondsLeft <= 0) {
    // Set before End, so that onAnswer already finds Answered() false.
    m_answered = false;
    End(RESULT::TIMED_OUT);
    return;
  }
  seconds->setText(QString::number(m_secondsLeft));
  --m_secondsLeft;
}

void ConfirmDialog::reject() { End(RESULT::NO); }

void ConfirmDialog::End(RESULT result) {
  if (m_ended) return;
  // Set first, so that a call back into End from onAnswer or done cannot report a second answer.
  m_ended = true;
  m_ticker->Stop();
  // onAnswer must not delete the dialog, since done still uses it. A time-out closes as Rejected
  // just like No, so the RESULT or Answered() is needed to tell them apart.
  if (onAnswer) onAnswer(result);
  done(result == RESULT::YES ? QDialog::Accepted : QDialog::Rejected);
}

}  // namespace agentwin
