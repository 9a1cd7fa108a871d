// zk_gen_codepage CODEPAGE OUT.bin
//
// Builds the engine's "CODEPAGE_INFO" table of a code page from the C library's iconv data, so
// that no table is typed by hand. Layout (little-endian):
//   0  u32 blob size            4  u32 code-page number
//   8  CPINFO: u32 maximum character size, 2 bytes default character, 12 bytes lead-byte ranges
//  26  u32 n, then n entries {u16 byte, u16 UTF-16}, ascending bytes
//      u32 c (cells; 0 ends the blob), u32 t (first trail byte), u32 L (lead bytes), c x u16
//
// Single-byte entries: every byte that is not a lead byte and that iconv maps to one UTF-16 unit.
// Lead bytes: the bytes that begin at least one two-byte character outside the Private Use Area
// (the user-defined rows of code page 932, 0xF0-0xF9, map only to private-use characters and are
// left out). First trail byte: the lowest second byte of any such character. Cells that iconv
// does not map hold "?" (U+003F).
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

class Decoder {
 public:
  explicit Decoder(const std::string& charset) : cd_(iconv_open("UTF-16LE", charset.c_str())) {}
  ~Decoder() {
    if (ok()) iconv_close(cd_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The one UTF-16 unit that the bytes decode to, or nothing when iconv refuses them or they give
  // more or fewer than one unit.
  std::optional<std::uint16_t> Decode(const unsigned char* bytes, std::size_t count) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char in[2] = {static_cast<char>(bytes[0]), count > 1 ? static_cast<char>(bytes[1]) : '\0'};
    char out[8];
    char* inp = in;
    char* outp = out;
    std::size_t inLeft = count, outLeft = sizeof out;
    if (iconv(cd_, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) return {};
    // A shift-state flush must add nothing either.
    if (iconv(cd_, nullptr, nullptr, &outp, &outLeft) == static_cast<std::size_t>(-1)) return {};
    if (sizeof out - outLeft != 2) return {};
    return static_cast<std::uint16_t>(static_cast<unsigned char>(out[0]) | (static_cast<unsigned char>(out[1]) << 8));
  }

 private:
  iconv_t cd_;
};

bool IsPrivateUse(std::uint16_t u) { return u >= 0xE000 && u <= 0xF8FF; }

void Put16(std::vector<unsigned char>& out, std::uint32_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
void Put32(std::vector<unsigned char>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "zk_gen_codepage: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: zk_gen_codepage CODEPAGE OUT.bin");
  char* end = nullptr;
  unsigned long codePage = std::strtoul(argv[1], &end, 10);
  if (!*argv[1] || *end || codePage == 0 || codePage > 65535) return Fail(std::string("bad code page ") + argv[1]);
  Decoder decoder("CP" + std::to_string(codePage));
  if (!decoder.ok()) return Fail("iconv does not know CP" + std::to_string(codePage));

  // Two-byte characters: which bytes lead, which second bytes occur.
  std::vector<std::uint8_t> leads;
  unsigned firstTrail = 256;
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    const unsigned char leadByte = static_cast<unsigned char>(lead);
    if (decoder.Decode(&leadByte, 1)) continue;  // a single byte
    bool used = false;
    for (unsigned trail = 0; trail <= 0xFF; ++trail) {
      const unsigned char pair[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
      auto u = decoder.Decode(pair, 2);
      if (!u || IsPrivateUse(*u)) continue;
      used = true;
      if (trail < firstTrail) firstTrail = trail;
    }
    if (used) leads.push_back(static_cast<std::uint8_t>(lead));
  }

  std::vector<std::pair<std::uint16_t, std::uint16_t>> singles;
  for (unsigned b = 0; b <= 0xFF; ++b) {
    bool isLead = false;
    for (auto l : leads) isLead = isLead || l == b;
    if (isLead) continue;
    const unsigned char byte = static_cast<unsigned char>(b);
    if (auto u = decoder.Decode(&byte, 1)) singles.emplace_back(static_cast<std::uint16_t>(b), *u);
  }

  // Lead-byte ranges of the CPINFO record: runs of consecutive lead bytes, at most six.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> ranges;
  for (auto l : leads) {
    if (!ranges.empty() && ranges.back().second + 1 == l) ranges.back().second = l;
    else ranges.emplace_back(l, l);
  }
  if (ranges.size() > 6) return Fail("more than six lead-byte ranges");

  std::vector<unsigned char> blob;
  Put32(blob, 0);  // size, filled in below
  Put32(blob, static_cast<std::uint32_t>(codePage));
  Put32(blob, leads.empty() ? 1 : 2);
  blob.push_back('?');
  blob.push_back(0);
  for (std::size_t i = 0; i < 6; ++i) {
    blob.push_back(i < ranges.size() ? ranges[i].first : 0);
    blob.push_back(i < ranges.size() ? ranges[i].second : 0);
  }
  Put32(blob, static_cast<std::uint32_t>(singles.size()));
  for (auto [b, u] : singles) {
    Put16(blob, b);
    Put16(blob, u);
  }
  if (leads.empty()) {
    Put32(blob, 0);
  } else {
    const std::uint32_t width = 256 - firstTrail;
    Put32(blob, static_cast<std::uint32_t>(leads.size()) * width);
    Put32(blob, firstTrail);
    Put32(blob, static_cast<std::uint32_t>(leads.size()));
    for (auto lead : leads) {
      for (unsigned trail = firstTrail; trail <= 0xFF; ++trail) {
        const unsigned char pair[2] = {lead, static_cast<unsigned char>(trail)};
        auto u = decoder.Decode(pair, 2);
        Put16(blob, u && !IsPrivateUse(*u) ? *u : u'?');
      }
    }
  }
  const auto size = static_cast<std::uint32_t>(blob.size());
  for (int i = 0; i < 4; ++i) blob[static_cast<std::size_t>(i)] = static_cast<unsigned char>(size >> (8 * i));

  std::FILE* f = std::fopen(argv[2], "wb");
  if (!f) return Fail(std::string("cannot create ") + argv[2]);
  bool written = std::fwrite(blob.data(), 1, blob.size(), f) == blob.size();
  written = std::fclose(f) == 0 && written;
  if (!written) {
    std::remove(argv[2]);
    return Fail(std::string("cannot write ") + argv[2]);
  }
  return 0;
}
