/*
 * Carries out console messages that arrive as a list of text fields and answers through the
 * session that brought them. DoAction reads the action number from field 2, asks for confirmation
 * where wanted, logs a user on for the actions that can run under another identity, and then
 * branches. Programs start through Run, which builds a request for the child slot that the object
 * shares by reference; the file copy and the shutdown fork on their own. A message may be shorter
 * than an action expects, so fields are reached through Blank and Field or after a size check.
 */
#include "agent/agent_actions.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/agent_log.h"
#include "agent/agent_session.h"
#include "agent/console_message.h"

namespace {

// The wire convention for the log-on password: each byte is combined with a key byte that
// depends on its position. It hides nothing from a listener; it only keeps the text unreadable
// at a glance, as the console expects.
unsigned char KeyByte(std::size_t i) { return static_cast<unsigned char>(0x5A + 7 * i); }

// A lone space counts as blank, just like a missing or empty field. After false, fields[i] exists
// and may be indexed directly.
bool Blank(const std::vector<std::string>& fields, std::size_t i) {
  return fields.size() <= i || fields[i] == " " || fields[i].empty();
}

// The result is a reference, so the fallback is a static string that outlives the call.
const std::string& Field(const std::vector<std::string>& fields, std::size_t i) {
  static const std::string none;
  return fields.size() > i ? fields[i] : none;
}

// Copies source to destination as the user (or as the agent), in a child that took the user's
// identity; 0 or the errno that stopped it. The destination is never followed through a link.
int CopyAsUser(const CHILD_USER* user, const std::string& source, const std::string& destination, bool overwrite) {
  // The change of identity happens in a child because the agent could not take it back. The child
  // reports through its exit status: a source that does not exist ends it with ENOENT, and that
  // number becomes the return value.
  pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    // The groups are set before setuid, since a process that has become an ordinary user may no
    // longer change them. Without a user the copy runs under the agent's own identity.
    if (user && (::setgid(user->gid) != 0 || ::initgroups(user->name.c_str(), user->gid) != 0 ||
                 ::setuid(user->uid) != 0)) {
      ::_exit(EPERM);
    }
    // Both files are opened after the change of identity, so the user's permissions decide what
    // can be read and written.
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) ::_exit(errno);
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) ::_exit(EINVAL);
    // Without overwrite, O_EXCL makes an existing destination fail with EEXIST; with it, the old
    // content is cut to nothing first.
    int out = ::open(destination.c_str(),
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL), 0644);
    if (out < 0) ::_exit(errno);
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0) ::_exit(errno);
      if (n == 0) break;
      // A write may take less than it was offered. If 65536 bytes were read and 40000 written, the
      // next round offers the remaining 25536 from offset 40000.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0) ::_exit(errno);
        done += w;
      }
    }
    ::_exit(::close(out) == 0 ? 0 : errno);
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so only EINTR repeats it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  // A child ended by a signal has no exit code, and EIO stands in for one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
}

}  // namespace

std::string UnscrambleWirePassword(const std::string& text) {
  std::string password;
  // Each byte takes two digits, so text of odd length is refused whole. An empty result therefore
  // means either bad text or an empty password.
  if (text.size() % 2) return {};
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The bytes decoded so far are already part of a password, so they are wiped before the text
      // is refused.
      OPENSSL_cleanse(password.data(), password.size());
      return {};
    }
    // Index i counts digits and i / 2 counts bytes. "1B03" gives 0x1B ^ 0x5A = 'A' and then 0x03 ^
    // 0x61 = 'b'.
    password.push_back(static_cast<char>((hi << 4 | lo) ^ KeyByte(i / 2)));
  }
  return password;
}

// XOR with the same key byte undoes itself, so this is the exact inverse of
// UnscrambleWirePassword: "Ab" becomes "1B03".
std::string ScrambleWirePassword(const std::string& password) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < password.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(password[i]) ^ KeyByte(i);
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

int ShutdownSystem(int kind) {
  // Power down and power off share one verb. A kind without a verb returns 0 before anything is
  // forked.
  const char* verb = kind == SHUTDOWN_RESTART ? "reboot"
                     : (kind == SHUTDOWN_POWER_DOWN || kind == SHUTDOWN_POWER_OFF) ? "poweroff"
                                                                                    : nullptr;
  if (verb == nullptr) return 0;
  pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>("/usr/bin/systemctl"), const_cast<char*>(verb), nullptr};
    // The child gets this fixed environment instead of the agent's variables. If execve fails,
    // exit code 127 makes the parent return 0.
    char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  // The sense is the reverse of an exit code: 1 means systemctl accepted the request, and DoAction
  // treats 0 as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

// The log and the slot are kept as references and must outlive this object. The configuration is
// fixed here; later settings can take effect only through the replaceable functions.
AGENT_ACTIONS::AGENT_ACTIONS(AGENT_LOG& log, ACTION_CONFIG config, CHILD_SLOT& slot)
    : m_log(log), m_config(std::move(config)), m_slot(slot) {}

int AGENT_ACTIONS::Run(std::vector<std::string> argv, const CHILD_USER* user, const std::string& folder) {
  CHILD_REQUEST request;
  request.argv = std::move(argv);
  request.user = user;
  // An empty folder means the agent's own folder, so callers without a preference pass {}.
  request.workingFolder = folder.empty() ? m_config.agentFolder : folder;
  request.slotWaitMs = m_config.slotWaitMs;
  return CreateChildProcess(m_slot, m_log, request);
}

void AGENT_ACTIONS::RunScript(AgentSession& session, const std::vector<std::string>& fields) {
  if (fields.size() < 3) {
    session.SendResult(RESULT_FAILURE, 1);
    return;
  }
  // No user is passed, so the line runs under the agent's identity. A nonzero result goes back to
  // the console as the failure code.
  int code = Run({"/bin/sh", "-c", fields[2]}, nullptr, {});
  if (code == 0) session.SendResult(RESULT_SUCCESS, 0);
  else session.SendResult(RESULT_FAILURE, code);
}

void AGENT_ACTIONS::VirtualFloppy(AgentSession& session, long action) {
  const std::string folder = m_config.agentFolder + "boot/";
  m_log.AgentLog("VFloppy called", LOG_INFORMATION);
  // The path contains a slash, so the loader opens exactly this file and does not search its
  // library folders. A library that is absent and one without the entry point both end in the
  // answer -1.
  void* library = ::dlopen((folder + "libzkvfloppy.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  using ENTRY = int (*)(const char*, int, int);
  ENTRY entry = library ? reinterpret_cast<ENTRY>(::dlsym(library, "EnableVirtualFloppy")) : nullptr;
  if (entry == nullptr) {
    if (library) ::dlclose(library);
    session.SendResult(RESULT_FAILURE, -1);
    m_log.Printf(LOG_INFORMATION, "ShutDown Client Failed : Return code %ld", -1L);
    return;
  }
  // For action 7 the success answer leaves before the entry runs; a nonzero return then sends a
  // failure after it.
  if (action == ACTION_SHUTDOWN) session.SendResult(RESULT_SUCCESS, 0);
  int r = entry(folder.c_str(), 1, 1);
  ::dlclose(library);
  if (r == 0) {
    m_log.Printf(LOG_INFORMATION, "ShutDown Client success : Return code %ld", 0L);
  } else {
    session.SendResult(RESULT_FAILURE, r);
    m_log.Printf(LOG_INFORMATION, "ShutDown Client Failed : Return code %ld", static_cast<long>(r));
  }
}

void AGENT_ACTIONS::CopyFile(AgentSession& session, const std::vector<std::string>& fields, const CHILD_USER* user) {
  const std::string& source = Field(fields, 5);
  std::string destination = Field(fields, 6);
  m_log.Printf(LOG_INFORMATION, "CopyFile Source = %s Destination = %s", source.c_str(), destination.c_str());
  struct stat st {};
  if (!destination.empty() && ::stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (destination.back() != '/') destination += '/';
    // A destination that is a folder takes the source's last name: "/a/b.txt" to "/srv" becomes
    // "/srv/b.txt". For a source without a slash, npos + 1 wraps to 0 and the whole name is used.
    destination += source.substr(source.find_last_of('/') + 1);
  }
  // Overwriting is asked for by the mere presence of field 7, whatever its text.
  int error = source.empty() || destination.empty() ? EINVAL : CopyAsUser(user, source, destination, fields.size() > 7);
  if (error == 0) {
    session.SendResult(RESULT_SUCCESS, 0);
    m_log.AgentLog("File Successfully Transfered", LOG_INFORMATION);
  } else {
    m_log.AgentLog(std::strerror(error), LOG_ERROR);
    session.SendResult(RESULT_FAILURE, 1);
    m_log.AgentLog("Copy File Unsuccessful", LOG_ERROR);
  }
}

void AGENT_ACTIONS::DoAction(AgentSession& session, std::vector<std::string>& fields) {
  // With fewer than three fields the action is 0, which the range check below answers with a
  // failure.
  const long action = fields.size() > 2 ? FieldNumber(fields[2]) : 0;
  const bool shutdownWording = action == 1 || action == 2 || action == 3 || action == ACTION_SHUTDOWN;
  // Once asksFirst is set it replaces the configuration's prompt flags entirely.
  const bool asks = asksFirst ? (shutdownWording || action == ACTION_EXECUTE) && asksFirst(shutdownWording)
                              : (m_config.promptShutdown && shutdownWording) || (m_config.promptExec && action == ACTION_EXECUTE);
  if (asks) {
    // The two settings mean "cancel when nobody answers", hence the negation: canShutdown true
    // gives goOn false.
    bool goOn = confirm ? confirm(shutdownWording)
                        : !(shutdownWording ? m_config.canShutdown : m_config.canExecute);
    if (!goOn) {
      m_log.AgentLog("Cancelled by user...", LOG_WARNING);
      session.SendResult(RESULT_FAILURE, 1);
      return;
    }
  }
  if (action < 1 || action > 13) {
    session.SendResult(RESULT_FAILURE, 1);
    m_log.AgentLog("Specified action not found", LOG_ERROR);
    return;
  }

  // The user is declared outside the log-on block because asUser points to it until the switch is
  // done.
  CHILD_USER user;
  const CHILD_USER* asUser = nullptr;
  const bool logsOn = action == ACTION_RUN_DEPLOY_TOOL || action == ACTION_COPY_FILE || action == ACTION_EXECUTE ||
                      action == ACTION_RUN_TASK;
  // A blank user name is no error: asUser stays null and the action runs under the agent's
  // identity.
  if (logsOn && !Blank(fields, 3)) {
    const std::string& who = fields[3];
    // "HOST\ann" splits into HOST and ann; plain "ann" gets the domain ".", which stands for this
    // computer.
    const std::size_t cut = who.find('\\');
    const std::string domain = cut == std::string::npos ? "." : who.substr(0, cut);
    const std::string name = cut == std::string::npos ? who : who.substr(cut + 1);
    // The last byte is kept back from gethostname, so the name stays terminated even when it is
    // cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string password = Blank(fields, 4) ? std::string() : UnscrambleWirePassword(fields[4]);
    std::string problem;
    bool ok = false;
    if (domain != "." && strcasecmp(domain.c_str(), host) != 0) {
      problem = "only users of this computer can log on";
    } else {
      ok = LogOnUser(m_config.pamService, name, password, &user, &problem);
    }
    // The decoded password and its wire text are both overwritten whether or not the log-on
    // worked, which is why the fields arrive modifiable.
    OPENSSL_cleanse(password.data(), password.size());
    if (fields.size() > 4) OPENSSL_cleanse(fields[4].data(), fields[4].size());
    if (!ok) {
      m_log.Printf(LOG_ERROR, "Log-on of %s failed: %s", who.c_str(), problem.c_str());
      session.SendResult(RESULT_FAILURE, 1);
      return;
    }
    asUser = &user;
  }

  switch (action) {
    case 1:
    case 2:
    case 3:
      VirtualFloppy(session, action);
      break;
    case ACTION_RUN_DEPLOY_TOOL: {
      const std::string& program = Field(fields, 5);
      int code;
      if (program.rfind("\\\\", 0) == 0) {
        // A program on a network share has no path on this computer.
        m_log.Printf(LOG_ERROR, "Network program paths are not run: %s", program.c_str());
        code = -1;
      } else {
        // Field 5 only decides whether to refuse; the program started here is fixed.
        code = Run({m_config.agentFolder + "boot/xw"}, asUser, {});
      }
      if (code == 0) {
        session.SendResult(RESULT_SUCCESS, 0);
        m_log.Printf(LOG_INFORMATION, "Delta deploy succeeded with code %ld", 0L);
      } else {
        session.SendResult(RESULT_FAILURE, code);
        m_log.Printf(LOG_INFORMATION, "Delta deploy failed with error code %ld", static_cast<long>(code));
      }
      break;
    }
    case ACTION_COPY_FILE:
      CopyFile(session, fields, asUser);
      break;
    case ACTION_EXECUTE: {
      const std::string folder = Blank(fields, 7) ? std::string() : fields[7];
      const std::string line = Field(fields, 5) + " " + Field(fields, 6);
      int code = Run({"/bin/sh", "-c", line}, asUser, folder);
      // Here -1 means that no child came up, and the console gets 1 in its place; other codes are
      // passed on unchanged.
      if (code == -1) {
        session.SendResult(RESULT_FAILURE, 1);
        m_log.AgentLog("Command Line Failed: Process could not be created.", LOG_INFORMATION);
      } else if (code != 0) {
        session.SendResult(RESULT_FAILURE, code);
        m_log.Printf(LOG_INFORMATION, "Command Line Failed : Return code %ld", static_cast<long>(code));
      } else {
        session.SendResult(RESULT_SUCCESS, 0);
        m_log.Printf(LOG_INFORMATION, "Command Line Executed. Return code %ld.", 0L);
      }
      break;
    }
    case ACTION_SHUTDOWN: {
      const long kind = FieldNumber(Field(fields, 5));
      if (kind == SHUTDOWN_VIRTUAL_FLOPPY) {
        VirtualFloppy(session, action);
        break;
      }
      // The console hears of success before the computer goes down.
      session.SendResult(RESULT_SUCCESS, 0);
      if (shutdown(static_cast<int>(kind)) == 0) session.SendResult(RESULT_FAILURE, 1);
      break;
    }
    case ACTION_RUN_TASK: {
      int code = Blank(fields, 5) ? -1 : Run({"/bin/sh", "-c", fields[5]}, asUser, {});
      if (code == 0) {
        session.SendResult(RESULT_SUCCESS, 0);
        m_log.Printf(LOG_INFORMATION, "Task builder task succeeded with code %ld", 0L);
      } else {
        session.SendResult(RESULT_FAILURE, code);
        m_log.Printf(LOG_INFORMATION, "Task builder task failed with error code %ld", static_cast<long>(code));
      }
      break;
    }
    case ACTION_INSTALL_BIS:
    case ACTION_REMOVE_BIS: {
      int code = Run({m_config.agentFolder + "tallowmere"}, nullptr, {});
      if (code == 0) {
        session.SendResult(RESULT_SUCCESS, 0);
        m_log.Printf(LOG_INFORMATION, "Install/Remove BIS done : Return code %ld", 0L);
      } else {
        session.SendResult(RESULT_FAILURE, code);
        m_log.Printf(LOG_INFORMATION, "Install/Remove BIS Failed : Return code %ld", static_cast<long>(code));
      }
      break;
    }
    case ACTION_START_MULTICAST_SERVER: {
      // Only a missing or empty field is refused. A single space passes, although Blank counts it
      // as blank, and so serves as a way to give no parameters.
      if (Blank(fields, 5) && Field(fields, 5) != " ") {
        session.SendResult(RESULT_FAILURE, 1);
        m_log.AgentLog("Invalid parameters for Lumetra Server", LOG_INFORMATION);
        break;
      }
      // The parameter text becomes the server's arguments; it never extends the program's name.
      std::vector<std::string> argv = {m_config.agentFolder + "boot/zklmx32"};
      for (auto& a : SplitCommandLine(fields[5])) argv.push_back(a);
      int code = Run(argv, nullptr, {});
      if (code == 0) {
        session.SendResult(RESULT_SUCCESS, 0);
        m_log.Printf(LOG_INFORMATION, "Lumetra Server succeeded with code %ld", 0L);
      } else {
        session.SendResult(RESULT_FAILURE, code);
        m_log.Printf(LOG_INFORMATION, "Lumetra server failed with error code %ld", static_cast<long>(code));
      }
      break;
    }
    default:  // 8 and 13: nothing, no answer
      break;
  }
}

// The facts are asked for again on each call, so a document reflects the moment it is made.
bool AGENT_ACTIONS::SystemDocument(std::string* document) {
  return BuildSystemDocument(m_config.agentFolder, systemFacts(), m_slot, m_log, document);
}

bool AGENT_ACTIONS::VolumeDocument(std::string* document) { return BuildVolumeDocument(m_config.agentFolder, document); }
