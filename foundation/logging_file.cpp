/*
 * Keeps two text logs behind free functions, each backed by one LoggingFile. Open either opens a C
 * stream at once or leaves the name pending, and the first Write turns a pending name into an
 * engine file handle through OpenPending. Close releases whichever of the two is held and resets
 * the object, so that it can be opened again. One mutex per object covers the name, the handle,
 * the stream and the flags.
 */
#include "foundation/logging_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/drive_map.h"
#include "foundation/format.h"

namespace {

// Opens (or creates) a regular file and empties it, never through a symbolic link as its last name.
std::FILE* OpenEmptied(const std::string& name) {
  char canonical[FILESYS_PATH_BUFFER];
  const char* path = CanonicalizePath(name.c_str(), canonical, sizeof canonical) ? canonical : name.c_str();
  if (path == canonical) GetDefaultFileSysExtender()->NormalizePath(canonical);
  auto where = zk::HostPath::Resolve(path);
  if (!where) return nullptr;
  // O_NONBLOCK keeps the open from waiting on a pipe or device; the fstat test then rejects such a
  // name before anything is emptied.
  int fd = where->OpenAt(O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The mode "w+" does not truncate when given to fdopen, which is why ftruncate did the emptying
  // above.
  std::FILE* stream = fdopen(fd, "w+");
  if (!stream) close(fd);
  return stream;
}

}  // namespace

void LoggingFile::Open(std::string_view name, bool overwrite) {
  std::lock_guard guard(lock_);
  if (handle_ || stream_ || pending_) return;
  if (!name.empty() && name[0] == '*') {
    name_.assign(name.substr(1));
    stream_ = OpenEmptied(name_);
    if (stream_) return;
  } else {
    name_.assign(name);
  }
  // Also reached when a name with '*' failed to open at once, so the first Write tries it again
  // like a plain name.
  pending_ = true;
  overwrite_ = overwrite;
}

// Runs with lock_ already held by Write; std::mutex is not recursive, so this must not lock again.
void LoggingFile::OpenPending() {
  if (FILEHANDLE* file = FileSysOpenRegular(name_.c_str())) {
    if (overwrite_) file->SetSize(0);
    file->SetPosition(file->GetSize());
    handle_ = file;
  } else {
    // Create refuses a name that exists in any form, a dangling symbolic link included.
    handle_ = FileSysCreate(name_.c_str());
  }
  // On failure the name stays pending, so the next line written tries again.
  if (handle_) pending_ = false;
}

void LoggingFile::Write(std::string_view line) {
  if (line.empty()) return;
  std::lock_guard guard(lock_);
  if (pending_) OpenPending();
  if (!stream_ && !handle_) return;
  std::string text;
  text.reserve(line.size() + 2);
  text.append(line).append("\r\n");
  if (stream_) {
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fflush(stream_);
  }
  if (handle_) {
    std::uint32_t written = 0;
    handle_->Write(text.data(), static_cast<std::uint32_t>(text.size()), &written);
  }
}

void LoggingFile::Close() {
  std::lock_guard guard(lock_);
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (handle_) {
    // The size has to be read before Release gives the handle up, and the delete follows the
    // release.
    bool empty = handle_->GetSize() == 0;
    handle_->Release();
    handle_ = nullptr;
    if (empty) FileSysDelete(name_.c_str());
  }
  pending_ = false;
  name_.clear();
}

std::string LoggingFile::GetName() const {
  std::lock_guard guard(lock_);
  return name_;
}

namespace {

LoggingFile& LogFile() {
  static LoggingFile file;
  return file;
}
LoggingFile& ErrorFile() {
  static LoggingFile file;
  return file;
}
std::string Narrow(std::u16string_view line) { return zk::Utf16ToUtf8(line); }

}  // namespace

void OpenLogFile(std::string_view name, bool overwrite) { LogFile().Open(name, overwrite); }
void CloseLogFile() { LogFile().Close(); }
std::string GetLogFileName() { return LogFile().GetName(); }
void WriteLogFile(std::string_view line) { LogFile().Write(line); }
void WriteLogFile(std::u16string_view line) { LogFile().Write(Narrow(line)); }

void OpenErrorFile(std::string_view name, bool overwrite) { ErrorFile().Open(name, overwrite); }
void CloseErrorFile() { ErrorFile().Close(); }
std::string GetErrorFileName() { return ErrorFile().GetName(); }
void WriteErrorFile(std::string_view line) { ErrorFile().Write(line); }
void WriteErrorFile(std::u16string_view line) { ErrorFile().Write(Narrow(line)); }
