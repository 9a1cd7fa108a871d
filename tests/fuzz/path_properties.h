// Properties of path canonicalisation and drive-path resolution that must hold for any input:
// checked by the fuzz target and, over the seed corpus, by the foundation tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/drive_map.h"
#include "foundation/file_access.h"

namespace zk_fuzz {

// A mapped folder with a file, a sub-folder and links that lead out of it, beside a file that no
// drive path may reach.
class PathWorld {
 public:
  PathWorld() {
    std::string pattern = "/tmp/zkpaths-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    base_ = pattern;
    root_ = base_ + "/drive";
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/Sub").c_str(), 0755);
    WriteFile(base_ + "/secret", "secret");
    WriteFile(root_ + "/File.txt", "file");
    WriteFile(root_ + "/Sub/inner", "inner");
    symlink("..", (root_ + "/up").c_str());
    symlink((base_ + "/secret").c_str(), (root_ + "/abs").c_str());
    symlink("Sub", (root_ + "/same").c_str());
    char real[PATH_MAX];
    if (realpath(root_.c_str(), real)) realRoot_ = real;
    zk::SetDriveMap("C=" + root_);
  }
  ~PathWorld() {
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  PathWorld(const PathWorld&) = delete;
  PathWorld& operator=(const PathWorld&) = delete;

  bool Ready() const { return !realRoot_.empty(); }
  const std::string& RealRoot() const { return realRoot_; }

 private:
  static void WriteFile(const std::string& path, const char* text) {
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fputs(text, f);
      std::fclose(f);
    }
  }
  std::string base_, root_, realRoot_;
};

inline bool HasDotDotComponent(std::string_view rel) {
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    if (rel.substr(pos, slash - pos) == "..") return true;
    pos = slash + 1;
  }
  return false;
}

// Empty when every property holds, else what failed.
inline std::string CheckPath(const PathWorld& world, std::string_view input) {
  if (input.find('\0') != std::string_view::npos) input = input.substr(0, input.find('\0'));
  std::string source(input);

  // The target is exactly as large as the caller says, so any write past it is caught.
  for (std::size_t size : {source.size() + 1, source.size() + 2, FILESYS_PATH_BUFFER}) {
    std::vector<char> target(size, 'Z');
    if (!CanonicalizePath(source.c_str(), target.data(), size)) continue;
    std::size_t length = strnlen(target.data(), size);
    if (length >= size) return "result not terminated inside the buffer";
    std::string out(target.data(), length);
    if (out.find('/') != std::string::npos) return "'/' left in the result: " + out;
    // A UNC root is cut at '\\' before '/', so a '/' inside its server or share part is kept as a
    // separator there and a second pass may cut it differently; other paths are fixed points.
    bool unc = source.size() >= 2 && (source[0] == '/' || source[0] == '\\') && (source[1] == '/' || source[1] == '\\');
    if (unc) continue;
    std::vector<char> again(size, 'Z');
    if (!CanonicalizePath(out.c_str(), again.data(), size) || out != again.data())
      return "not idempotent: " + out;
  }

  // A drive path, in every form the input can make of it, stays inside the mapped folder.
  for (std::string path : {"C:\\" + source, "C:" + source, "c:/" + source}) {
    char canonical[FILESYS_PATH_BUFFER];
    std::vector<std::string> forms = {path};
    if (CanonicalizePath(path.c_str(), canonical, sizeof canonical)) forms.emplace_back(canonical);
    for (const std::string& form : forms) {
      auto where = zk::HostPath::Resolve(form);
      if (!where) continue;
      if (!where->IsDrive()) return "drive path resolved as a host path: " + form;
      if (!where->Text().empty() && where->Text()[0] == '/') return "absolute part kept: " + form;
      if (HasDotDotComponent(where->Text())) return "'..' kept: " + form;
      int fd = where->OpenAt(O_PATH);
      if (fd < 0) continue;
      char link[64], real[PATH_MAX];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      ssize_t n = readlink(link, real, sizeof real - 1);
      close(fd);
      if (n < 0) continue;
      std::string_view opened(real, static_cast<std::size_t>(n));
      const std::string& root = world.RealRoot();
      if (opened != root && opened.substr(0, root.size() + 1) != root + "/")
        return "left the mapped folder: " + form + " -> " + std::string(opened);
    }
  }
  return {};
}

}  // namespace zk_fuzz
