// zkrtc: writes the server's run-time control file from an INI text.
//
//   zkrtc [--plain] [--file-key KEY] INPUT OUTPUT
//
// The output is stored scrambled unless --plain is given; an input that is already scrambled is
// read as well. --file-key sets FileKey before the first section header. The written file is read
// back and checked before the tool reports success.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/file_access.h"
#include "foundation/ini_file.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: zkrtc [--plain] [--file-key KEY] INPUT OUTPUT\n");
  return 2;
}

int Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "zkrtc: %s: %s\n", what, path.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool plain = false;
  const char* fileKey = nullptr;
  const char* paths[2] = {};
  int pathCount = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plain") == 0) {
      plain = true;
    } else if (std::strcmp(argv[i], "--file-key") == 0 && i + 1 < argc) {
      fileKey = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      return Usage();
    } else if (pathCount < 2) {
      paths[pathCount++] = argv[i];
    } else {
      return Usage();
    }
  }
  if (pathCount != 2) return Usage();
  const std::string input = paths[0];
  const std::string output = paths[1];

  // The text is edited in a copy beside the output, which replaces the output only when complete.
  const std::string work = output + ".~zkrtc";
  std::error_code ec;
  std::filesystem::copy_file(input, work, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Fail("cannot read", input);

  INIFILE* ini = OpenIniFile(work.c_str(), FileSysOpen(work.c_str()), false);
  if (!ini) {
    std::filesystem::remove(work, ec);
    return Fail("not an INI text (or too large)", input);
  }
  bool ok = (!fileKey || ini->WriteString(nullptr, "FileKey", fileKey)) && ini->SetScrambled(!plain) && ini->Save();
  ini->Release();
  if (!ok) {
    std::filesystem::remove(work, ec);
    return Fail("cannot write", work);
  }

  // Read it back as the server will.
  INIFILE* check = OpenIniFileReadOnly(work.c_str());
  char key[64] = {};
  ok = check && check->IsScrambled() == !plain &&
       (!fileKey || (check->ReadString(nullptr, "FileKey", key, sizeof key) && std::strcmp(key, fileKey) == 0));
  if (check) check->Release();
  if (!ok) {
    std::filesystem::remove(work, ec);
    return Fail("written file does not read back", work);
  }
  std::filesystem::rename(work, output, ec);
  if (ec) return Fail("cannot replace", output);
  return 0;
}
