// The window program's side of the agent's control socket: requests to the agent, and the
// standing connection on which the agent asks its confirmations.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

class QSocketNotifier;

namespace agentwin {

// What the agent answered a request: its first line (the word, "" when the agent did not answer)
// and what followed.
struct AGENT_REPLY {
  std::string word;
  std::string body;
  bool Ok() const { return word == "ok"; }
  bool Answered() const { return !word.empty(); }
};

// Lines "Name=value" as a map.
std::map<std::string, std::string> ParseValues(const std::string& body);

// Requests to the agent, one connection each. Every call blocks for at most the time-out.
class AGENT_CLIENT {
 public:
  explicit AGENT_CLIENT(std::string socketPath) : m_path(std::move(socketPath)) {}
  virtual ~AGENT_CLIENT() = default;
  const std::string& Path() const { return m_path; }

  // The request's lines (the first with the verb), the reply split.
  virtual AGENT_REPLY Call(const std::string& lines, int timeoutMs = 10000);

  // "ok", "password", "denied", "wait <seconds>" (wrong passwords came before) or "" (no agent).
  std::string Show(const std::string* password);
  // The window's two check boxes and the protection; false without an agent.
  bool Flags(bool* minimize, bool* hide, bool* protect);
  // The reply word: "ok", "forbidden" (not an administrator) or "" (no agent).
  std::string SetFlags(bool minimize, bool hide);
  AGENT_REPLY Status() { return Call("status\n"); }
  AGENT_REPLY Settings() { return Call("settings\n"); }
  AGENT_REPLY Log() { return Call("log\n"); }
  // The reply word: "ok", "restart", "invalid Name", "failed", "forbidden" or "".
  std::string Apply(const std::string& settingsLines);
  std::string SetPassword(const std::string& password);
  std::string Stop() { return Call("stop\n").word; }

 private:
  const std::string m_path;
};

// The standing connection: registers as the window program and hands each question of the
// agent to onConfirm, whose answer function sends "yes", "no" or "timeout" back. onLost runs
// when the agent lets the connection go (the agent stopped or restarts its sessions): a
// question that is open is then void.
class WINDOW_LINK {
 public:
  enum class ANSWER { YES, NO, TIMEOUT };
  using REPLY = std::function<void(ANSWER)>;

  explicit WINDOW_LINK(std::string socketPath);
  ~WINDOW_LINK();

  // Connects and registers; false when the agent does not take the registration.
  bool Connect();
  bool Connected() const { return m_fd >= 0; }
  void Disconnect();

  std::function<void(bool shutdownWording, int seconds, REPLY reply)> onConfirm;
  std::function<void()> onLost;

 private:
  void OnReadable();

  const std::string m_path;
  int m_fd = -1;
  std::unique_ptr<QSocketNotifier> m_notifier;
  std::string m_pending;
  // Answers belong to the connection they were asked on: a reply after a new connection is void.
  unsigned m_generation = 0;
};

}  // namespace agentwin
