// Where the registry roots are kept on disk, and how a root file is read and replaced.
#pragma once

#include <optional>
#include <string>

#include "platform/registry/registry.h"
#include "platform/registry/registry_tree.h"

namespace zk::registry {

enum class ROOT { User, Machine };

// The file of a root as the environment names it now (see registry.h); empty when no folder can be
// found for the user root (no $ZK_REGISTRY_DIR, $XDG_CONFIG_HOME or home folder).
std::string RootFilePath(ROOT root);

// Reads a root file. A missing file is an empty tree. ERROR_BADDB when it does not parse or is not
// a regular file, ERROR_ACCESS_DENIED when it may not be read.
LSTATUS LoadRoot(const std::string& file, TREE* tree);

// Holds the writers' lock of one root file while a change is read, made and written back.
class ROOT_WRITE_LOCK {
 public:
  ROOT_WRITE_LOCK() = default;
  ~ROOT_WRITE_LOCK();
  ROOT_WRITE_LOCK(const ROOT_WRITE_LOCK&) = delete;
  ROOT_WRITE_LOCK& operator=(const ROOT_WRITE_LOCK&) = delete;

  // Makes the file's folder when missing and takes the lock.
  LSTATUS Acquire(const std::string& file);

 private:
  int fd_ = -1;
};

// Replaces the root file with the tree's text: a temporary file beside it (mode 0600) is written,
// flushed and renamed over the old one, and the folder is flushed. On failure the old file stays as
// it was and no temporary file is left.
LSTATUS SaveRoot(const std::string& file, const TREE& tree);

}  // namespace zk::registry
