// Starting inputs for the older-image fuzz target and its corpus test: small images of the test
// writer (every data code, split spans, an early header, span 0 with updates, protection), each
// encoded as one fuzz input.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imagestore/older_password.h"
#include "tests/fuzz/older_image_input.h"
#include "tests/imagestore/older_image_writer.h"

namespace zk::imagestore::fuzz {

// Writes five images of three parts each with the test writer, reads their span files back into
// memory and encodes each image as one input, so input i comes from specs[i].
inline std::vector<std::vector<std::uint8_t>> OlderSeedInputs(const std::string& folder) {
  using test::MakeOlderPart;
  using test::OlderImageSpec;
  // Stretches of 64 bytes in turn: one of pseudo-random bytes, then two of repeated text, so a
  // packing code meets data that shrinks and data that does not. The same seed gives the same
  // bytes.
  auto sample = [](std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> b(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
      x = x * 1103515245 + 12345;
      b[i] = (i / 64) % 3 == 0 ? static_cast<std::uint8_t>(x >> 24) : static_cast<std::uint8_t>("older image "[i % 12]);
    }
    return b;
  };
  std::vector<OlderImageSpec> specs(5);
  const std::uint32_t codes[5][3] = {{0, 5, 101}, {200, 300, 1}, {0, 105, 0}, {5, 0, 209}, {8, 100, 305}};
  for (std::size_t i = 0; i < specs.size(); ++i)
    for (std::uint32_t k = 0; k < 3; ++k)
      specs[i].parts.push_back(MakeOlderPart(4, codes[i][k], sample(4 * 4096, static_cast<std::uint32_t>(i * 3 + k))));
  // Of each part's 16384 bytes 5504 are noise (86 stretches of 64), 16512 over the three parts, so
  // the noise alone is more than one span of 12000 bytes.
  specs[1].spanLimit = 12000;
  specs[2].earlyHeader = true;
  specs[3].recordsInSpan0 = true;
  specs[3].updates = {{1, "UPDATED"}};
  for (auto& p : specs[3].parts) p.password = ConvertPasswordString("seed");
  specs[4].parts[0].compressBitmap = true;
  specs[4].updates = {{3, "NEW"}};
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const test::OlderLayout layout = test::WriteOlderImage(folder + "/seed" + std::to_string(i) + ".zki", specs[i]);
    std::vector<std::vector<std::uint8_t>> spans(layout.spans.size());
    for (std::size_t n = 0; n < layout.spans.size() && n < 4; ++n) {
      // An unnamed span stays an empty vector at its own index, which EncodeOlderInput leaves out,
      // so later spans keep their numbers.
      if (layout.spans[n].empty()) continue;
      std::ifstream in(layout.spans[n], std::ios::binary);
      spans[n].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      std::filesystem::remove(layout.spans[n]);
    }
    inputs.push_back(EncodeOlderInput(spans));
  }
  return inputs;
}

}  // namespace zk::imagestore::fuzz
