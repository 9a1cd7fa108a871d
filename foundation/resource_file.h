// The engine resource file: message texts by number and named blobs (code-page tables, boot code),
// read from the file image stored in the program.
//
// A file is checked completely before anything is taken from it: every offset, index, alias,
// length and terminator. A file that fails leaves empty tables and reports what was wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/memory.h"

// Why a file was refused.
enum class RESOURCE_FAULT : std::uint32_t {
  NONE = 0,
  TOO_SHORT,              // not longer than the magic and a version word
  BAD_MAGIC,
  BAD_VERSION,
  LENGTH_MISMATCH,        // the total-length field differs from the data's length
  INDEX_OUTSIDE,          // the string index or the blob count runs past the end
  IDS_NOT_ASCENDING,
  BAD_STRING_ALIAS,       // out of range, to itself or to another alias
  STRING_DATA_OUTSIDE,    // S runs past the end, or a text past S
  STRING_SIZE_MISMATCH,   // the texts do not add up to S
  TEXT_UNTERMINATED,      // a text not followed by its NUL
  BLOB_ENTRY_OUTSIDE,     // a blob name or size runs past the end
  BLOB_NAMES_NOT_ASCENDING,
  BAD_BLOB_ALIAS,
  BLOB_DATA_OUTSIDE,      // the blobs do not fit, or do not fill, the blob data
  BLOB_REFUSED,           // the code-page loader refused a "CODEPAGE_INFO" or "ALT_FORMS" blob
  OUT_OF_MEMORY,
};

const char* DescribeResourceFault(RESOURCE_FAULT fault);

// Receives each "CODEPAGE_INFO" and "ALT_FORMS" blob of a file being loaded (name is "GROUP NAME").
// Answering false refuses the file. The code-page tables are built from these blobs.
using CODEPAGE_BLOB_HOOK = bool (*)(void* context, std::string_view name, const std::uint8_t* data,
                                    std::uint32_t size);
// Called when the last resource-file object goes away, to drop what the hook built.
using RESOURCE_RELEASE_HOOK = void (*)();

class ResourceFile : public ENGINE_OBJECT {
 public:
  struct STRING_ENTRY {
    std::uint32_t id;
    const char* text;
  };
  struct BLOB_ENTRY {
    char* name;  // "GROUP NAME", owned
    const std::uint8_t* data;
    std::int32_t size;
  };

  ResourceFile();
  ~ResourceFile();
  ResourceFile(const ResourceFile&) = delete;
  ResourceFile& operator=(const ResourceFile&) = delete;

  // Checks the file and builds the string table and blob directory. Without the copy flag the
  // tables point into the image, which must outlive them; with it the texts and blobs are copied
  // and the code-page blobs are left out of the directory (the hook has taken them).
  bool LoadResourceStrings(const void* data, std::size_t length, bool copy);
  RESOURCE_FAULT LastFault() const { return fault_; }
  void Clear();

  // The text of an id (code page 932), or null.
  const char* FindString(std::uint32_t id) const;
  // Size copied; minus the blob's size when the buffer is null or too small; 0 when there is none.
  std::int32_t GetBlob(const char* name, const char* group, void* buffer, std::uint32_t size) const;
  const BLOB_ENTRY* FindBlob(std::string_view group, std::string_view name) const;

  std::size_t StringCount() const { return stringCount_; }
  const STRING_ENTRY& StringAt(std::size_t i) const { return strings_[i]; }
  std::size_t BlobCount() const { return blobCount_; }
  const BLOB_ENTRY& BlobAt(std::size_t i) const { return blobs_[i]; }

  // Engine mode: 1 the NT boot-time mode, 0 the normal mode; the server passes 2.
  void SetMode(std::uint32_t mode) { mode_ = mode; }
  std::uint32_t GetMode() const { return mode_; }
  void SetUserCodePageSlot(short slot) { userSlot_ = slot; }
  short GetUserCodePageSlot() const { return userSlot_; }

  static void SetCodePageBlobHook(CODEPAGE_BLOB_HOOK hook, void* context);
  static void SetReleaseHook(RESOURCE_RELEASE_HOOK hook);

 private:
  bool Fail(RESOURCE_FAULT fault);

  STRING_ENTRY* strings_ = nullptr;
  std::size_t stringCount_ = 0;
  BLOB_ENTRY* blobs_ = nullptr;
  std::size_t blobCount_ = 0;
  char* ownedStrings_ = nullptr;
  std::uint8_t* ownedBlobs_ = nullptr;
  bool copied_ = false;
  short userSlot_ = 2;
  std::uint32_t mode_ = 0;
  RESOURCE_FAULT fault_ = RESOURCE_FAULT::NONE;
};

// The program's one resource-file object.
extern ResourceFile theResourceFile;

bool LoadResourceStrings(const void* data, std::size_t length, bool copy);
std::int32_t GetResourceBlob(const char* name, const char* group, void* buffer, std::uint32_t size);
std::uint32_t GetEngineMode();
void SetEngineMode(std::uint32_t mode);

// The resource file stored in the program (generated from data/ at build time).
void GetResourceFileImage(const void** data, std::size_t* size);
