// Starting a PC emulator that boots a raw disk image with its serial port written to a file, for
// the tests that run our boot code.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace zktest {

// Boots `image` in `qemu` (its full path) with 16 MiB, no network, no screen and no reboot; the
// serial port goes to `serial`. The firmware's serial console is pointed at port 0x3F8 through
// `portFile` (written when missing), so what the boot code prints through the firmware shows there
// too; the debug-exit device at 0xF4 lets a test program end the machine. The emulator's own
// output goes to /dev/null. Answers its pid, -1 when it cannot start.
inline pid_t StartQemuBoot(const std::string& qemu, const std::string& image, const std::string& serial,
                           const std::string& portFile) {
  if (access(portFile.c_str(), F_OK) != 0) std::ofstream(portFile, std::ios::binary) << std::string("\xF8\x03", 2);
  std::vector<std::string> args = {qemu, "-machine", "pc", "-m", "16", "-nic", "none", "-vga", "none",
                                   "-display", "none", "-no-reboot", "-monitor", "none",
                                   "-drive", "file=" + image + ",format=raw,if=ide",
                                   "-serial", "file:" + serial,
                                   "-fw_cfg", "name=etc/sercon-port,file=" + portFile,
                                   "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, qemu.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace zktest
