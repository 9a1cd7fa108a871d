/*
 * Runs programs as child processes and returns their exit codes, and offers the log-on and
 * command-line splitting that prepare such a run. LogOnUser checks a password through PAM and
 * fills in an account. CreateChildProcess takes the slot, so that callers take turns, prepares
 * arguments and environment, forks, and waits for the end; ExecChild does the child's half. Once
 * the slot is taken, each way out has to release it by hand.
 */
#include "agent/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <security/pam_appl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <thread>

#include "agent/agent_log.h"

// A negative timeout waits without limit, and 0 only tests. The slot is not recursive: a thread
// that takes it again before a Release waits for itself.
bool CHILD_SLOT::Acquire(int timeoutMs) {
  std::unique_lock<std::mutex> hold(m_lock);
  auto free = [this] { return !m_held; };
  if (timeoutMs < 0) m_freed.wait(hold, free);
  else if (!m_freed.wait_for(hold, std::chrono::milliseconds(timeoutMs), free)) return false;
  m_held = true;
  return true;
}

void CHILD_SLOT::Release() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_held = false;
  m_freed.notify_all();
}

namespace {

struct PAM_CREDENTIALS {
  const std::string* password;
};

// Answers PAM's password prompt with the given password; nothing else is asked of a daemon.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  auto* creds = static_cast<PAM_CREDENTIALS*>(data);
  // PAM takes over this array and its strings and releases them with free, hence calloc and
  // strdup. Zeroed entries leave resp null for messages that are not prompts.
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF || messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      answers[i].resp = ::strdup(creds->password->c_str());
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

}  // namespace

bool LogOnUser(const std::string& pamService, const std::string& userName, const std::string& password,
               CHILD_USER* user, std::string* problem) {
  PAM_CREDENTIALS creds{&password};
  pam_conv conversation{Converse, &creds};
  pam_handle_t* handle = nullptr;
  int rc = ::pam_start(pamService.c_str(), userName.c_str(), &conversation, &handle);
  // Each step runs only if the one before succeeded: a right password is not enough when
  // pam_acct_mgmt refuses the account, for example as expired.
  if (rc == PAM_SUCCESS) rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_SILENT);
  if (rc != PAM_SUCCESS) {
    *problem = handle ? ::pam_strerror(handle, rc) : "the log-on service could not start";
    if (handle) ::pam_end(handle, rc);
    return false;
  }
  ::pam_end(handle, rc);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    *problem = "the user has no account on this computer";
    return false;
  }
  // The entry's strings point into buffer, which ends with this function, so they are copied.
  user->uid = found->pw_uid;
  user->gid = found->pw_gid;
  user->name = found->pw_name;
  user->home = found->pw_dir ? found->pw_dir : "/";
  return true;
}

// Splits at spaces and tabs outside quotes. Quotes are dropped but still mark an argument, so ""
// gives an empty one; an unclosed quote runs to the end of the text.
std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> args;
  std::string current;
  bool inArg = false, quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      std::size_t n = 0;
      while (i < text.size() && text[i] == '\\') ++n, ++i;
      if (i < text.size() && text[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2) current += '"';
        else quoted = !quoted;
      } else {
        current.append(n, '\\');
        --i;
      }
      inArg = true;
    } else if (c == '"') {
      quoted = !quoted;
      inArg = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArg) args.push_back(current);
      current.clear();
      inArg = false;
    } else {
      current += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(current);
  return args;
}

namespace {

// In the child: drop to the user, move to the folder, run the program. Never returns.
[[noreturn]] void ExecChild(const CHILD_REQUEST& request, const std::vector<char*>& argv,
                            const std::vector<char*>& envp) {
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    if (null > 2) ::close(null);
  }
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  if (request.user) {
    // setuid comes last: once the process has given up root, it may no longer change its groups.
    if (::setgid(request.user->gid) != 0 || ::initgroups(request.user->name.c_str(), request.user->gid) != 0 ||
        ::setuid(request.user->uid) != 0) {
      ::_exit(127);
    }
  }
  // Done after the switch of user, so it is that user who needs access to the folder.
  if (!request.workingFolder.empty() && ::chdir(request.workingFolder.c_str()) != 0) ::_exit(127);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

// Returns the exit code, 0 to 255, or -1 when the slot, the start or the wait failed or a signal
// ended the program. 127 can also mean that ExecChild gave up before the program ran.
int CreateChildProcess(CHILD_SLOT& slot, AGENT_LOG& log, const CHILD_REQUEST& request) {
  if (!slot.Acquire(request.slotWaitMs)) {
    log.AgentLog("CreateChildProcess: WAIT FAILURE", LOG_INFORMATION);
    return -1;
  }
  std::string line;
  for (const auto& a : request.argv) line += (line.empty() ? "" : " ") + a;
  log.AgentLog(line, LOG_INFORMATION);

  int result = -1;
  if (request.argv.empty() || request.argv[0].empty() || request.argv[0][0] != '/') {
    log.AgentLog("Create process failed", LOG_ERROR);
    slot.Release();
    return -1;
  }
  // Everything the child needs is made before the fork.
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
  // The suite's programs (the multicast server) read the same machine registry as the agent.
  if (const char* registry = std::getenv("ZK_REGISTRY_DIR"); registry && *registry)
    env.push_back(std::string("ZK_REGISTRY_DIR=") + registry);
  if (request.user) {
    env.push_back("HOME=" + request.user->home);
    env.push_back("USER=" + request.user->name);
    env.push_back("LOGNAME=" + request.user->name);
  }
  // These point into the strings of request.argv and env, so env must be complete by now: a later
  // push_back could move its strings.
  std::vector<char*> argv, envp;
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // A program that is not there is not started (the child could only say so by its exit code).
  if (::access(request.argv[0].c_str(), X_OK) != 0) {
    log.Printf(LOG_ERROR, "Create process failed: %s: %s", request.argv[0].c_str(), std::strerror(errno));
    slot.Release();
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) ExecChild(request, argv, envp);
  if (pid < 0) {
    log.AgentLog("Create process failed", LOG_ERROR);
    slot.Release();
    return -1;
  }
  // A pidfd becomes readable when the process ends, which gives the wait a time limit that waitpid
  // lacks. If none can be opened, ended stays false and the child is left to the thread below.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, request.waitMs); while (rc < 0 && errno == EINTR);
    ended = rc > 0;
    ::close(pidfd);
  }
  int status = 0;
  if (ended && ::waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) {
      result = WEXITSTATUS(status);
    } else {
      log.AgentLog("CreateChildProcess: PROCESS FAILED WITH ERROR RETURN", LOG_INFORMATION);
    }
  } else {
    log.AgentLog("CreateChildProcess: WAIT FOR PROCESS FAILURE", LOG_INFORMATION);
    // The child keeps running; it is reaped when it ends.
    std::thread([pid] {
      int s;
      while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  // Released even when the wait ran out, so the next caller may start a program while this one
  // still runs.
  slot.Release();
  return result;
}
