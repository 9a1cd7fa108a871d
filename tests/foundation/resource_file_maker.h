// Writes engine resource files field by field, including fields that a correct writer never
// produces, so that tests can damage exactly one thing at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/endian.h"
#include "foundation/resource_format.h"

// Tests fill strings and blobs through the Add methods, then change single fields by hand; Make
// lays everything out without checking it. Entries keep the order they were added in, so ids and
// names must be added ascending to give a file the loader accepts.
struct RES_FILE_MAKER {
  struct Str {
    std::uint32_t id;
    std::int32_t length;  // as stored: above 0 a text length, else an alias
    std::string text;     // written to the string data when length > 0
  };
  struct Blob {
    std::string name;
    std::int32_t size;
    std::string data;
  };

  std::string magic = std::string(zk::resfile::kMagic, zk::resfile::kMagicSize);
  std::uint32_t version = 1;
  std::vector<Str> strings;
  std::vector<Blob> blobs;
  // Overrides: when set, written instead of the computed value.
  std::int64_t totalLength = -1;
  // The overrides are 64 bits wide so that -1 can mean "not set" while every 32-bit value,
  // 0xFFFFFFFF included, can still be written.
  std::int64_t stringCount = -1;
  std::int64_t stringDataSize = -1;
  std::int64_t blobCount = -1;
  bool terminateTexts = true;

  // An empty text would be stored with length 0, which reads as an alias of entry 0, not as an
  // empty text.
  void AddText(std::uint32_t id, const std::string& text) {
    strings.push_back({id, static_cast<std::int32_t>(text.size()), text});
  }
  void AddTextAlias(std::uint32_t id, std::int32_t target) { strings.push_back({id, -target, {}}); }
  void AddBlob(const std::string& name, const std::string& data) {
    blobs.push_back({name, static_cast<std::int32_t>(data.size()), data});
  }
  void AddBlobAlias(const std::string& name, std::int32_t target) { blobs.push_back({name, -target, {}}); }

  std::string Make() const {
    std::string index, entries, textData, blobData;
    for (const Str& s : strings) {
      Put(index, s.id);
      Put(index, static_cast<std::uint32_t>(s.length));
      // The whole text is written whatever the positive length says, so a test that changes only
      // the length leaves the data intact.
      if (s.length > 0) {
        textData += s.text;
        if (terminateTexts) textData += '\0';
      }
    }
    Put(entries, blobCount >= 0 ? static_cast<std::uint32_t>(blobCount) : static_cast<std::uint32_t>(blobs.size()));
    for (const Blob& b : blobs) {
      entries += b.name;
      entries += '\0';
      Put(entries, static_cast<std::uint32_t>(b.size));
      if (b.size > 0) blobData += b.data;
    }
    // Cut or padded to the exact size, so a changed magic never shifts the fields after it.
    std::string out = magic.substr(0, zk::resfile::kMagicSize);
    out.resize(zk::resfile::kMagicSize, ' ');
    // 42 is the 26 bytes of magic and four 32-bit fields; entries already includes the 4-byte blob
    // count.
    std::size_t total = 42 + index.size() + entries.size() + textData.size() + blobData.size();
    Put(out, version);
    Put(out, static_cast<std::uint32_t>(totalLength >= 0 ? totalLength : static_cast<std::int64_t>(total)));
    Put(out, static_cast<std::uint32_t>(stringCount >= 0 ? stringCount : static_cast<std::int64_t>(strings.size())));
    Put(out, static_cast<std::uint32_t>(stringDataSize >= 0 ? stringDataSize
                                                             : static_cast<std::int64_t>(textData.size())));
    return out + index + entries + textData + blobData;
  }

  static void Put(std::string& out, std::uint32_t v) {
    char b[4];
    zk::StoreLE32(b, v);
    out.append(b, 4);
  }
};
