// Two local users made for a test (removed again at its end), and connections to a Unix socket
// made with a user's credentials from within the test process: the connecting thread alone takes
// the user's effective ids for the connect, so the kernel names that user to the server.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace zkagent_test {

struct LOCAL_USER {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

class LOCAL_USERS {
 public:
  // Makes the users "zk<tag><pid>a" and "...b"; false (with *why) where the machine refuses.
  bool Make(const std::string& tag, std::string* why) {
    if (::geteuid() != 0) {
      *why = "making local users needs root";
      return false;
    }
    for (LOCAL_USER* user : {&first, &second}) {
      user->name = "zk" + tag + std::to_string(::getpid()) + (user == &first ? "a" : "b");
      const std::string make = "useradd -M -N -s /usr/sbin/nologin " + user->name + " 2>/dev/null";
      if (!Retried(make)) {
        *why = "useradd refused to make " + user->name;
        user->name.clear();
        return false;
      }
      passwd* pw = ::getpwnam(user->name.c_str());
      if (pw == nullptr) {
        *why = "the user " + user->name + " was made but cannot be found";
        return false;
      }
      user->uid = pw->pw_uid;
      user->gid = pw->pw_gid;
    }
    return true;
  }
  ~LOCAL_USERS() {
    for (LOCAL_USER* user : {&first, &second}) {
      if (!user->name.empty()) Retried("userdel " + user->name + " 2>/dev/null");
    }
  }

  LOCAL_USER first;   // the one at the computer in the tests
  LOCAL_USER second;  // another local user

 private:
  // The user database is locked while another test changes it: the command is tried again.
  static bool Retried(const std::string& command) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (std::system(command.c_str()) == 0) return true;
      ::usleep(50000);
    }
    return false;
  }
};

// A connection to the socket at path made as the user (uid 0: as root); -1 when refused.
inline int ConnectAs(uid_t uid, gid_t gid, const std::string& path) {
  int fd = -1;
  std::thread([&] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Only this thread changes its ids (the system call, not the library call that changes every
    // thread's), and it changes them back before it ends.
    if (::syscall(SYS_setresgid, -1, gid, -1) != 0 || ::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) fd = s;
    else if (s >= 0) ::close(s);
    [[maybe_unused]] long back = ::syscall(SYS_setresuid, -1, 0, -1);
    back = ::syscall(SYS_setresgid, -1, 0, -1);
  }).join();
  return fd;
}

// Sends the lines on the connection and answers everything that comes back until the server
// closes it (or timeoutMs passes); the connection is closed.
inline std::string TalkOn(int fd, const std::string& lines, int timeoutMs = 10000) {
  std::string answer;
  if (fd < 0) return answer;
  if (::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(lines.size())) {
    ::shutdown(fd, SHUT_WR);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace zkagent_test
