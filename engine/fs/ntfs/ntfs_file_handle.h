// NTFS_FILE_HANDLE: an open file's unnamed $DATA stream with a byte position, handed out by
// NTFS_FILESYSTEM::OpenFile / OpenFile2 and freed by NTFS_FILESYSTEM::CloseFile.
#pragma once

#include <cstdint>

#include "foundation/memory.h"

class NTFS_ATTRIBUTE;
class NTFS_FRS;

struct NTFS_FILE_HANDLE : public ENGINE_OBJECT {
  static constexpr std::uint32_t kReadOnly = 0x01;      // writes are refused
  static constexpr std::uint32_t kWritten = 0x02;       // written since it was opened
  static constexpr std::uint32_t kNamedStreams = 0x04;  // the file has more than one $DATA attribute
  static constexpr std::uint32_t kCutAtClose = 0x10;    // the file ends at the position when closed

  NTFS_ATTRIBUTE* data = nullptr;
  NTFS_FRS* frs = nullptr;
  std::uint32_t position = 0;
  std::uint32_t flags = 0;
};
