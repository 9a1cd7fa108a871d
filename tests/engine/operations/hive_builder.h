// A test-only writer of small registry hives: keys with values, "lf" or "lh" subkey lists, data
// inline or in cells of their own. It also gives the empty hive that hivexsh grows into the
// fixtures, and the cell offsets of what it wrote so that tests can break them on purpose.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <strings.h>

#include "engine/operations/registry_hive_format.h"

namespace zktest {

struct HIVE_VALUE {
  std::string name;  // "" for the default value
  std::uint32_t type = 3;
  std::vector<std::uint8_t> data;
};

struct HIVE_KEY {
  std::string name;
  std::vector<HIVE_KEY> subkeys;
  std::vector<HIVE_VALUE> values;
};

class HIVE_BUILDER {
 public:
  // Subkey lists as "lf" (first four characters as the hint) or "lh" (hash of the name).
  explicit HIVE_BUILDER(bool lf = false) : lf_(lf) {}

  // The whole hive file; `where` receives the cell offsets by path ("Key/Sub" for a key node,
  // "Key/Sub:list" for its subkey list, "Key/Sub:values" for its value list, "Key/Sub|Value" for
  // a value cell and "Key/Sub|Value:data" for its data cell).
  std::string Build(const HIVE_KEY& root) {
    bins_.clear();
    where.clear();
    const std::uint32_t security = AddSecurity();
    const std::uint32_t rootCell = AddKey(root, "", 0xFFFFFFFF, security, true);
    // Round the bin up to 4096 bytes; the rest is one free cell.
    const std::size_t used = bins_.size();
    std::size_t total = (used + 4095) / 4096 * 4096;
    if (total - used < 8) total += 4096;
    bins_.resize(total, 0);
    Put32(used, static_cast<std::uint32_t>(total - used));
    std::memcpy(bins_.data(), "hbin", 4);
    Put32(4, 0);
    Put32(8, static_cast<std::uint32_t>(total));
    std::string file(4096, '\0');
    auto base = reinterpret_cast<std::uint8_t*>(file.data());
    std::memcpy(base, "regf", 4);
    zk::StoreLE32(base + 4, 1);
    zk::StoreLE32(base + 8, 1);
    zk::StoreLE32(base + 20, 1);
    zk::StoreLE32(base + 24, 3);
    zk::StoreLE32(base + 32, 1);
    zk::StoreLE32(base + 36, rootCell);
    zk::StoreLE32(base + 40, static_cast<std::uint32_t>(total));
    zk::StoreLE32(base + 44, 1);
    const char16_t name[] = u"\\System32\\Config\\SYSTEM";
    for (std::size_t i = 0; name[i] && 48 + 2 * i < 48 + 64; ++i) zk::StoreLE16(base + 48 + 2 * i, name[i]);
    std::uint32_t sum = 0;
    for (int i = 0; i < 127; ++i) sum ^= zk::LoadLE32(base + 4 * i);
    zk::StoreLE32(base + zk::kRegfChecksumOffset, sum);
    return file + std::string(bins_.begin(), bins_.end());
  }

  std::map<std::string, std::uint32_t> where;

 private:
  void Put32(std::size_t at, std::uint32_t v) { zk::StoreLE32(bins_.data() + at, v); }

  std::uint32_t AddCell(const std::vector<std::uint8_t>& data) {
    if (bins_.empty()) bins_.resize(32, 0);  // the bin header
    const std::uint32_t offset = static_cast<std::uint32_t>(bins_.size());
    const std::size_t size = (data.size() + 4 + 7) / 8 * 8;
    bins_.resize(offset + size, 0);
    Put32(offset, static_cast<std::uint32_t>(-static_cast<std::int32_t>(size)));
    std::memcpy(bins_.data() + offset + 4, data.data(), data.size());
    return offset;
  }

  std::uint32_t AddSecurity() {
    std::vector<std::uint8_t> sk(24 + 20, 0);
    sk[0] = 's';
    sk[1] = 'k';
    const std::uint32_t self = static_cast<std::uint32_t>(bins_.empty() ? 32 : bins_.size());
    zk::StoreLE32(sk.data() + 4, self);
    zk::StoreLE32(sk.data() + 8, self);
    zk::StoreLE32(sk.data() + 12, 1000);  // references: more than this hive will ever need
    zk::StoreLE32(sk.data() + 16, 20);
    sk[20] = 1;                                // revision
    zk::StoreLE16(sk.data() + 22, 0x8004);     // self-relative, with an empty DACL
    return AddCell(sk);
  }

  static std::uint32_t Hint(bool lf, const std::string& name) {
    if (lf) {
      std::uint8_t b[4] = {};
      for (std::size_t i = 0; i < 4 && i < name.size(); ++i) b[i] = static_cast<std::uint8_t>(name[i]);
      return zk::LoadLE32(b);
    }
    std::uint32_t h = 0;
    for (char c : name) h = h * 37 + static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }

  std::uint32_t AddKey(const HIVE_KEY& key, const std::string& path, std::uint32_t parent, std::uint32_t security,
                       bool root) {
    std::vector<std::uint8_t> nk(76 + key.name.size(), 0);
    zk::StoreLE16(nk.data(), zk::kSigNk);
    zk::StoreLE16(nk.data() + 2, root ? 0x2C : 0x20);
    zk::StoreLE32(nk.data() + 16, parent);
    zk::StoreLE32(nk.data() + 20, static_cast<std::uint32_t>(key.subkeys.size()));
    zk::StoreLE32(nk.data() + 28, 0xFFFFFFFF);
    zk::StoreLE32(nk.data() + 32, 0xFFFFFFFF);
    zk::StoreLE32(nk.data() + 36, static_cast<std::uint32_t>(key.values.size()));
    zk::StoreLE32(nk.data() + 40, 0xFFFFFFFF);
    zk::StoreLE32(nk.data() + 44, security);
    zk::StoreLE32(nk.data() + 48, 0xFFFFFFFF);
    zk::StoreLE16(nk.data() + 72, static_cast<std::uint16_t>(key.name.size()));
    std::memcpy(nk.data() + 76, key.name.data(), key.name.size());
    const std::uint32_t self = AddCell(nk);
    where[path] = self;
    std::vector<std::uint8_t>& node = nk;  // patched into the cell below
    if (!key.values.empty()) {
      std::vector<std::uint8_t> list;
      for (const HIVE_VALUE& v : key.values) {
        const std::uint32_t cell = AddValue(v, path);
        list.resize(list.size() + 4);
        zk::StoreLE32(list.data() + list.size() - 4, cell);
      }
      const std::uint32_t listCell = AddCell(list);
      where[path + ":values"] = listCell;
      zk::StoreLE32(node.data() + 40, listCell);
    }
    if (!key.subkeys.empty()) {
      // Entries sorted by name, as Windows keeps them.
      std::vector<const HIVE_KEY*> sorted;
      for (const HIVE_KEY& k : key.subkeys) sorted.push_back(&k);
      std::sort(sorted.begin(), sorted.end(), [](const HIVE_KEY* a, const HIVE_KEY* b) {
        return strcasecmp(a->name.c_str(), b->name.c_str()) < 0;
      });
      std::vector<std::uint8_t> list(4 + 8 * sorted.size(), 0);
      zk::StoreLE16(list.data(), lf_ ? zk::kSigLf : zk::kSigLh);
      zk::StoreLE16(list.data() + 2, static_cast<std::uint16_t>(sorted.size()));
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::string childPath = path.empty() ? sorted[i]->name : path + "/" + sorted[i]->name;
        zk::StoreLE32(list.data() + 4 + 8 * i, AddKey(*sorted[i], childPath, self, security, false));
        zk::StoreLE32(list.data() + 8 + 8 * i, Hint(lf_, sorted[i]->name));
      }
      const std::uint32_t listCell = AddCell(list);
      where[path + ":list"] = listCell;
      zk::StoreLE32(node.data() + 28, listCell);
    }
    std::memcpy(bins_.data() + self + 4, node.data(), node.size());
    return self;
  }

  std::uint32_t AddValue(const HIVE_VALUE& v, const std::string& keyPath) {
    std::vector<std::uint8_t> vk(20 + v.name.size(), 0);
    zk::StoreLE16(vk.data(), zk::kSigVk);
    zk::StoreLE16(vk.data() + 2, static_cast<std::uint16_t>(v.name.size()));
    zk::StoreLE32(vk.data() + 12, v.type);
    zk::StoreLE16(vk.data() + 16, 1);  // 8-bit name
    std::memcpy(vk.data() + 20, v.name.data(), v.name.size());
    const std::string path = keyPath + "|" + v.name;
    if (v.data.size() <= 4) {
      zk::StoreLE32(vk.data() + 4, zk::kVkInlineData | static_cast<std::uint32_t>(v.data.size()));
      std::memcpy(vk.data() + 8, v.data.data(), v.data.size());
    } else {
      const std::uint32_t dataCell = AddCell(v.data);
      where[path + ":data"] = dataCell;
      zk::StoreLE32(vk.data() + 4, static_cast<std::uint32_t>(v.data.size()));
      zk::StoreLE32(vk.data() + 8, dataCell);
    }
    const std::uint32_t cell = AddCell(vk);
    where[path] = cell;
    return cell;
  }

  bool lf_;
  std::vector<std::uint8_t> bins_;
};

}  // namespace zktest
