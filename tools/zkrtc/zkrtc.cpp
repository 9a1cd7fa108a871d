// zkrtc: writes the server's run-time control file from an INI text.
//
//   zkrtc [--plain] [--file-key KEY] INPUT OUTPUT
//
// The output is stored scrambled unless --plain is given; an input that is already scrambled is
// read as well. FileKey (before the first section header) becomes KEY; without --file-key it keeps
// the input's FileKey, or gets the key this build's server expects when the input has none. The
// written file is read back and checked before the tool reports success.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/file_access.h"
#include "foundation/ini_file.h"

namespace {

constexpr const char* kBuildFileKey = ZK_RTC_FILE_KEY;

const char kUsage[] =
    "usage: zkrtc [--plain] [--file-key KEY] INPUT OUTPUT\n"
    "       zkrtc --help\n"
    "Writes the server's run-time control file OUTPUT (ZKSTGWLL.RTC beside zklmx32) from the INI\n"
    "text INPUT, scrambled unless --plain is given. FileKey becomes KEY; without --file-key the\n"
    "input's FileKey is kept, and an input without one gets this build's key, \"%s\".\n"
    "exit codes: 0 written, 1 the input cannot be read or the output cannot be written, 2 bad\n"
    "command line\n";

int Usage(const char* problem) {
  std::fprintf(stderr, "zkrtc: %s (zkrtc --help shows the usage)\n", problem);
  return 2;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "zkrtc: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool plain = false;
  const char* fileKey = nullptr;
  const char* paths[2] = {};
  int pathCount = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(kUsage, kBuildFileKey);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plain") == 0) {
      plain = true;
    } else if (std::strcmp(argv[i], "--file-key") == 0) {
      if (i + 1 >= argc) return Usage("--file-key needs a key");
      fileKey = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return Usage((std::string("unknown option ") + argv[i]).c_str());
    } else if (pathCount < 2) {
      paths[pathCount++] = argv[i];
    } else {
      return Usage("give one input and one output");
    }
  }
  if (pathCount != 2) return Usage("give one input and one output");
  const std::string input = paths[0];
  const std::string output = paths[1];

  // The input is looked at first, so that a missing input is not taken for an unwritable output.
  {
    const int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail("cannot read " + input + ": " + std::strerror(errno));
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return Fail("cannot read " + input + ": not a regular file");
  }

  // The text is edited in a copy beside the output, which replaces the output only when complete.
  const std::string work = output + ".~zkrtc";
  std::error_code ec;
  std::filesystem::copy_file(input, work, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Fail("cannot write beside " + output + " (" + work + "): " + ec.message());

  INIFILE* ini = OpenIniFile(work.c_str(), FileSysOpen(work.c_str()), false);
  if (!ini) {
    std::filesystem::remove(work, ec);
    return Fail(input + " is not an INI text (or is too large)");
  }
  char present[64] = {};
  const bool hasKey = ini->ReadString(nullptr, "FileKey", present, sizeof present);
  const std::string key = fileKey ? fileKey : hasKey ? present : kBuildFileKey;
  if (!fileKey && hasKey && key != kBuildFileKey)
    std::fprintf(stderr, "zkrtc: note: the input's FileKey \"%s\" is not the one this build's server expects (\"%s\")\n",
                 key.c_str(), kBuildFileKey);
  bool ok = (hasKey && key == present) || ini->WriteString(nullptr, "FileKey", key.c_str());
  ok = ok && ini->SetScrambled(!plain) && ini->Save();
  ini->Release();
  if (!ok) {
    std::filesystem::remove(work, ec);
    return Fail("cannot write " + work);
  }

  // Read it back as the server will.
  INIFILE* check = OpenIniFileReadOnly(work.c_str());
  char readBack[64] = {};
  ok = check && check->IsScrambled() == !plain && check->ReadString(nullptr, "FileKey", readBack, sizeof readBack) &&
       key == readBack;
  if (check) check->Release();
  if (!ok) {
    std::filesystem::remove(work, ec);
    return Fail("the written file does not read back: " + work);
  }
  std::filesystem::rename(work, output, ec);
  if (ec) {
    const std::string why = ec.message();
    std::filesystem::remove(work, ec);
    return Fail("cannot replace " + output + ": " + why);
  }
  return 0;
}
