// A run-time control file for a test: written plain into a temporary folder with this build's key
// and opened as the server opens its own; closed again when the object goes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/operations/run_time_control.h"

namespace zktest {

class ScopedControlFile {
 public:
  explicit ScopedControlFile(const std::string& sections) {
    char pattern[] = "/tmp/zk_ops_rtc.XXXXXX";
    dir_ = ::mkdtemp(pattern);
    const std::string path = dir_ + "/ZKSTGWLL.RTC";
    std::ofstream(path, std::ios::binary) << "FileKey=" << RunTimeControlFileKey() << "\r\n" << sections;
    opened_ = OpenRunTimeControl(path.c_str(), RunTimeControlFileKey(), nullptr) == RTC_OPENED;
  }
  ~ScopedControlFile() {
    CloseRunTimeControl();
    std::filesystem::remove_all(dir_);
  }
  bool opened() const { return opened_; }

 private:
  std::string dir_;
  bool opened_ = false;
};

}  // namespace zktest
