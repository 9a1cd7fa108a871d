// Inputs shared by the codec tests: small, deterministic, and each with a reason to be there.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zk::imagestore::test {

using Bytes = std::vector<std::uint8_t>;

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
inline Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Text-like runs, zero stretches, random stretches and small repeating records: a stand-in for a
// partition's used blocks.
inline Bytes MixedBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"partition ", "image ", "frame ", "the ", "sector ", "cluster ", "\n", "0x1F ", "boot "};
  Bytes b;
  b.reserve(n);
  // The last run may go past n and is cut by the resize below, so the result has exactly n bytes.
  // The generator picks both the kind and the length of a run, so one draw more or less changes
  // everything after it.
  while (b.size() < n) {
    switch (rng() % 4) {
      case 0:
        for (int i = 0, k = 50 + static_cast<int>(rng() % 400); i < k; ++i)
          for (const char* w = words[rng() % 9]; *w; ++w) b.push_back(static_cast<std::uint8_t>(*w));
        break;
      // Between 512 and 8192 zero bytes, in steps of 512.
      case 1: b.insert(b.end(), 512 * (1 + rng() % 16), 0); break;
      case 2:
        for (int i = 0, k = 256 + static_cast<int>(rng() % 4096); i < k; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
        break;
      default: {
        std::uint8_t rec[32];
        for (auto& x : rec) x = static_cast<std::uint8_t>(rng());
        // Repeats one 32-byte record 10 to 109 times with only its first byte counting up, so
        // neighbouring records are nearly alike.
        for (int i = 0, k = 10 + static_cast<int>(rng() % 100); i < k; ++i) {
          rec[0] = static_cast<std::uint8_t>(i);
          b.insert(b.end(), rec, rec + 32);
        }
      }
    }
  }
  b.resize(n);
  return b;
}

struct NamedInput {
  std::string name;
  Bytes data;
};

// The table every codec round-trips.
inline std::vector<NamedInput> RoundTripInputs() {
  std::vector<NamedInput> v;
  v.push_back({"empty", {}});
  v.push_back({"one byte", {0x41}});
  v.push_back({"two bytes", {0x00, 0xFF}});
  v.push_back({"incompressible 64 KiB", RandomBytes(65536, 1)});
  v.push_back({"zeros 300 KiB", Bytes(300 * 1024, 0)});
  Bytes pattern;
  // Has a period of five bytes, so matches never line up with powers of two.
  for (int i = 0; i < 200000; ++i) pattern.push_back(static_cast<std::uint8_t>("abcab"[i % 5]));
  v.push_back({"repeating pattern", pattern});
  v.push_back({"mixed 1 MiB", MixedBytes(1 << 20, 7)});
  return v;
}

}  // namespace zk::imagestore::test
