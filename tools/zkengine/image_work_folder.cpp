/*
 * Builds an image in a temporary folder and then renames its files over the old ones. The
 * constructor records the existing spans and makes the folder, the caller writes to the work path,
 * Place() moves the results, and the destructor deletes what remains. While folder_ is empty,
 * Place() does nothing and reports success.
 */
#include "image_work_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace zkengine {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxSpanFiles = 999;

// lstat does not follow links, so a dangling symlink also counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string FolderOf(const std::string& path) {
  // A bare "disk.img" has no parent; "." keeps the joined path from starting at the root.
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// The image of that name and its span files (NAME, then the name with .002, .003 ...), as far as
// they follow each other.
std::vector<std::string> SpansOf(const std::string& image) {
  std::vector<std::string> spans;
  if (!Exists(image)) return spans;
  spans.push_back(image);
  for (unsigned n = 2; n <= kMaxSpanFiles; ++n) {
    char ext[8];
    std::snprintf(ext, sizeof ext, ".%03u", n);
    // The number replaces the last extension: disk.img gives disk.002.
    const std::string span = fs::path(image).replace_extension(ext).string();
    if (!Exists(span)) break;
    spans.push_back(span);
  }
  return spans;
}

}  // namespace

IMAGE_WORK_FOLDER::IMAGE_WORK_FOLDER(const std::string& output) : output_(output), work_(output) {
  struct stat st {};
  if (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  oldSpans_ = SpansOf(output);
  // A sibling folder lets rename() work, as it cannot cross file systems; mkdtemp fills in the X's
  // in place.
  std::string pattern = FolderOf(output) + "/.zkengine-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    error_ = "cannot make a work folder beside " + output + ": " + std::strerror(errno);
    return;
  }
  folder_ = pattern;
  work_ = folder_ + "/" + fs::path(output).filename().string();
}

IMAGE_WORK_FOLDER::~IMAGE_WORK_FOLDER() {
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

std::string IMAGE_WORK_FOLDER::Place() {
  if (folder_.empty()) return {};
  std::vector<std::string> placed;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder_, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::string target = FolderOf(output_) + "/" + e.path().filename().string();
    if (::rename(e.path().c_str(), target.c_str()) != 0)
      return "cannot move the finished image into place as " + target + ": " + std::strerror(errno);
    placed.push_back(target);
  }
  if (ec) return "cannot read the work folder " + folder_ + ": " + ec.message();
  // Span files of the replaced image that the new one has no counterpart for go with it.
  for (const std::string& old : oldSpans_) {
    bool kept = false;
    // Only file names are compared, since "disk.img" is placed as "./disk.img".
    for (const std::string& p : placed) kept = kept || fs::path(p).filename() == fs::path(old).filename();
    // With old spans up to .003 and new ones up to .002, only .003 is unlinked.
    if (!kept) ::unlink(old.c_str());
  }
  return {};
}

}  // namespace zkengine
