// The program's two text logs, the log file and the error file, which the command line names.
//
// A plain name is only remembered at open; the file is opened (appended to, or emptied when asked)
// or created at the first line written, so a log that is never written leaves no file behind, and
// one that stayed empty is deleted when closed. A name beginning with '*' is opened at once and
// emptied. Logs refuse a symbolic link as the file itself and anything but a regular file. Writing
// never reports errors: a file that cannot be opened simply receives nothing.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/file_access.h"

class LoggingFile {
 public:
  LoggingFile() = default;
  LoggingFile(const LoggingFile&) = delete;
  LoggingFile& operator=(const LoggingFile&) = delete;
  ~LoggingFile() { Close(); }

  // Ignored when the file is already open or pending.
  void Open(std::string_view name, bool overwrite);
  // Appends the line and "\r\n"; an empty line writes nothing.
  void Write(std::string_view line);
  void Close();
  std::string GetName() const;

 private:
  void OpenPending();

  mutable std::mutex lock_;
  std::string name_;
  FILEHANDLE* handle_ = nullptr;
  std::FILE* stream_ = nullptr;
  bool pending_ = false;
  bool overwrite_ = false;
};

void OpenLogFile(std::string_view name, bool overwrite);
void CloseLogFile();
std::string GetLogFileName();
void WriteLogFile(std::string_view line);
void WriteLogFile(std::u16string_view line);

void OpenErrorFile(std::string_view name, bool overwrite);
void CloseErrorFile();
std::string GetErrorFileName();
void WriteErrorFile(std::string_view line);
void WriteErrorFile(std::u16string_view line);
