// The window program's one-per-user lock on a computer with another user who tries to hold it
// first: with two local users made for the test, the lock calls run with the first user's ids.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../local_users.h"
#include "agent/window/window_lock.h"

namespace {

namespace fs = std::filesystem;
using agentwin::TakeWindowLock;
using agentwin::WINDOW_LOCK;

// Runs fn on a thread of its own with the user's effective ids.
void RunAs(const zkagent_test::LOCAL_USER& user, const std::function<void()>& fn) {
  std::thread([&] {
    if (::syscall(SYS_setresgid, -1, user.gid, -1) != 0 || ::syscall(SYS_setresuid, -1, user.uid, -1) != 0) {
      ADD_FAILURE() << "cannot take the ids of " << user.name;
      return;
    }
    fn();
    [[maybe_unused]] long back = ::syscall(SYS_setresuid, -1, 0, -1);
    back = ::syscall(SYS_setresgid, -1, 0, -1);
  }).join();
}

class WindowLock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!users.Make("79w", &why)) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/zkwinlock-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir = tmpl;
    shared = dir / "tmp";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);  // as the shared temporary folder is
    ::chmod(dir.c_str(), 0755);
    ownFolder = shared / ("zkclient-window-" + std::to_string(users.first.uid));
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  // The lock as the first user takes it; the descriptor stays with the test.
  WINDOW_LOCK Take(const std::string& runtimeDir, std::string* note = nullptr) {
    WINDOW_LOCK result = WINDOW_LOCK::NONE;
    std::string text;
    RunAs(users.first, [&] {
      int fd = -1;
      result = TakeWindowLock(runtimeDir, shared.string(), users.first.uid, &fd, &text);
      if (fd >= 0) held.push_back(fd);
    });
    if (note) *note = text;
    return result;
  }
  void Release() {
    for (int fd : held) ::close(fd);
    held.clear();
  }
  // A file or folder made by the second user.
  void PlantAsSecond(const std::function<void()>& plant) { RunAs(users.second, plant); }

  zkagent_test::LOCAL_USERS users;
  fs::path dir, shared, ownFolder;
  std::vector<int> held;
};

TEST_F(WindowLock, OneWindowPerUserInItsOwnFolder) {
  // Without a runtime folder: a folder of the user's own in the shared one, private.
  EXPECT_EQ(WINDOW_LOCK::TAKEN, Take(""));
  EXPECT_EQ(WINDOW_LOCK::RUNNING, Take(""));
  struct stat st {};
  ASSERT_EQ(0, ::lstat(ownFolder.c_str(), &st));
  EXPECT_EQ(users.first.uid, st.st_uid);
  EXPECT_EQ(0700u, st.st_mode & 07777);
  Release();
  EXPECT_EQ(WINDOW_LOCK::TAKEN, Take(""));
  Release();

  // With one: the lock lives there.
  const fs::path runtime = dir / "run-user";
  fs::create_directory(runtime);
  ::chown(runtime.c_str(), users.first.uid, users.first.gid);
  ::chmod(runtime.c_str(), 0700);
  EXPECT_EQ(WINDOW_LOCK::TAKEN, Take(runtime.string()));
  EXPECT_EQ(WINDOW_LOCK::RUNNING, Take(runtime.string()));
  EXPECT_TRUE(fs::exists(runtime / "zkclient-window.lock"));
  Release();
}

TEST_F(WindowLock, WhatAnotherUserPlantsNeverKeepsTheWindowAway) {
  const std::string otherFolder = (shared / "elsewhere").string();
  struct CASE {
    const char* name;
    std::function<void()> plant;  // run as the second user
    std::string runtimeDir;
  } cases[] = {
      {"the user's folder, made first and holding a locked file",
       [&] {
         ::mkdir(ownFolder.c_str(), 0777);
         ::chmod(ownFolder.c_str(), 0777);
         std::ofstream((ownFolder / "zkclient-window.lock").string()) << "";
       },
       ""},
      {"a link in place of the user's folder",
       [&] {
         ::mkdir(otherFolder.c_str(), 0777);
         ::symlink(otherFolder.c_str(), ownFolder.c_str());
       },
       ""},
      {"a runtime folder that is not the user's", [&] { ::mkdir(otherFolder.c_str(), 0700); }, otherFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ownFolder);
    fs::remove_all(otherFolder);
    PlantAsSecond(c.plant);
    // The second user's program holds whatever lock file it made.
    int planted = ::open((ownFolder / "zkclient-window.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (planted >= 0) ASSERT_EQ(0, ::flock(planted, LOCK_EX | LOCK_NB));
    std::string note;
    const WINDOW_LOCK got = Take(c.runtimeDir, &note);
    EXPECT_NE(WINDOW_LOCK::RUNNING, got) << note;
    if (got == WINDOW_LOCK::NONE) EXPECT_FALSE(note.empty());
    Release();
    if (planted >= 0) ::close(planted);
  }
  // A lock file in the user's own runtime folder that belongs to someone else is not honoured.
  const fs::path runtime = dir / "run-user";
  fs::create_directory(runtime);
  ::chown(runtime.c_str(), users.first.uid, users.first.gid);
  ::chmod(runtime.c_str(), 0700);
  std::ofstream((runtime / "zkclient-window.lock").string()) << "";  // root's
  int planted = ::open((runtime / "zkclient-window.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(0, ::flock(planted, LOCK_EX | LOCK_NB));
  EXPECT_EQ(WINDOW_LOCK::NONE, Take(runtime.string()));
  ::close(planted);
}

TEST_F(WindowLock, ASecondStartOfTheUserBringsUpTheFirstAndNobodyElseCan) {
  std::string folder, note;
  int listening = -1;
  RunAs(users.first, [&] {
    int fd = -1;
    ASSERT_EQ(WINDOW_LOCK::TAKEN, TakeWindowLock("", shared.string(), users.first.uid, &fd, &note, &folder));
    held.push_back(fd);
    listening = agentwin::ListenForKnock(folder);
  });
  ASSERT_GE(listening, 0);
  const struct {
    const char* who;
    const zkagent_test::LOCAL_USER* user;
    bool heard;
  } cases[] = {{"the same user", &users.first, true}, {"another user", &users.second, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // The second program finds the lock held and knocks; the first hears it on its window thread.
    std::string again;
    WINDOW_LOCK second = WINDOW_LOCK::NONE;
    bool knocked = false;
    std::thread knocker([&] {
      RunAs(*c.user, [&] {
        int fd = -1;
        second = TakeWindowLock("", shared.string(), c.user->uid, &fd, &note, &again);
        if (fd >= 0) ::close(fd);
        knocked = agentwin::KnockOnWindow(folder);
      });
    });
    bool accepted = false;
    if (c.heard) {
      pollfd p{listening, POLLIN, 0};
      accepted = ::poll(&p, 1, 5000) == 1 && agentwin::AcceptKnock(listening, users.first.uid);
    }
    knocker.join();
    if (!c.heard) {
      pollfd p{listening, POLLIN, 0};
      accepted = ::poll(&p, 1, 0) == 1 && agentwin::AcceptKnock(listening, users.first.uid);
    }
    EXPECT_EQ(c.heard, accepted);
    EXPECT_EQ(c.heard, knocked);
    if (c.heard) {
      EXPECT_EQ(WINDOW_LOCK::RUNNING, second);
      EXPECT_EQ(folder, again);
    }
  }
  ::close(listening);
  Release();
  // Nobody listens: the knock is not heard.
  EXPECT_FALSE(agentwin::KnockOnWindow(folder));
}

}  // namespace
