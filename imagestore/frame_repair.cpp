#include "imagestore/frame_repair.h"

#include <array>
#include <cstring>

namespace zk::imagestore {
namespace {

constexpr unsigned kFieldPolynomial = 0x187;
constexpr std::uint8_t kGeneratorMiddle = 192;  // g(x) = x^3 + 192 x^2 + 192 x + 1
constexpr std::uint8_t kAlpha = 2;
constexpr std::uint8_t kAlphaInverse = 195;

struct FieldTables {
  std::array<std::uint8_t, 510> exp{};    // a^0 .. a^254 twice over: sums of logarithms need no reduction
  std::array<int, 256> log{};
  std::array<std::uint8_t, 256> mul192{};
  std::array<std::uint8_t, 256> mulAlpha{};
  std::array<std::uint8_t, 256> mulAlphaInverse{};

  FieldTables() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = exp[i + 255] = static_cast<std::uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= kFieldPolynomial;
    }
    log[0] = -1;
    for (int v = 0; v < 256; ++v) {
      mul192[v] = Product(static_cast<std::uint8_t>(v), kGeneratorMiddle);
      mulAlpha[v] = Product(static_cast<std::uint8_t>(v), kAlpha);
      mulAlphaInverse[v] = Product(static_cast<std::uint8_t>(v), kAlphaInverse);
    }
  }
  std::uint8_t Product(std::uint8_t a, std::uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + log[b]];
  }
  std::uint8_t Quotient(std::uint8_t a, std::uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + 255 - log[b]];
  }
};

const FieldTables& Tables() {
  static const FieldTables tables;  // built once, on first use, never freed
  return tables;
}

using Syndromes = std::array<std::uint8_t, kRepairPieceSize>;

// Syndromes S-1 = R(a^-1), S0 = R(1), S1 = R(a) of every codeword, by Horner's rule piece by piece.
void ComputeSyndromes(const std::uint8_t* frame, Syndromes& sm, Syndromes& s0, Syndromes& s1) {
  const FieldTables& t = Tables();
  sm.fill(0);
  s0.fill(0);
  s1.fill(0);
  for (std::uint32_t k = 0; k < kRepairPieces; ++k) {
    const std::uint8_t* r = frame + k * kRepairPieceSize;
    for (std::uint32_t i = 0; i < kRepairPieceSize; ++i) {
      sm[i] = t.mulAlphaInverse[sm[i]] ^ r[i];
      s0[i] ^= r[i];
      s1[i] = t.mulAlpha[s1[i]] ^ r[i];
    }
  }
}

inline std::uint8_t* Piece(std::uint8_t* frame, std::uint32_t k) { return frame + k * kRepairPieceSize; }

// Locator of piece p: a^(34 - p).
inline std::uint8_t Locator(std::uint32_t piece) { return gf::Exp(static_cast<int>(kRepairPieces - 1 - piece)); }

// Solves the 3x3 system  [1/X_i] e = S-1, [1] e = S0, [X_i] e = S1  once per frame: the inverse
// matrix then turns each codeword's syndromes into its three error magnitudes.
bool InvertErasureMatrix(const std::uint8_t x[3], std::uint8_t inverse[3][3]) {
  std::uint8_t a[3][6] = {};
  for (int i = 0; i < 3; ++i) {
    a[0][i] = gf::Div(1, x[i]);
    a[1][i] = 1;
    a[2][i] = x[i];
    a[i][3 + i] = 1;
  }
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    while (pivot < 3 && a[pivot][col] == 0) ++pivot;
    if (pivot == 3) return false;
    if (pivot != col) std::swap(a[pivot], a[col]);
    const std::uint8_t scale = gf::Div(1, a[col][col]);
    for (int j = 0; j < 6; ++j) a[col][j] = gf::Mul(a[col][j], scale);
    for (int row = 0; row < 3; ++row) {
      if (row == col || a[row][col] == 0) continue;
      const std::uint8_t factor = a[row][col];
      for (int j = 0; j < 6; ++j) a[row][j] ^= gf::Mul(factor, a[col][j]);
    }
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) inverse[i][j] = a[i][3 + j];
  return true;
}

}  // namespace

namespace gf {
std::uint8_t Mul(std::uint8_t a, std::uint8_t b) { return Tables().Product(a, b); }
std::uint8_t Div(std::uint8_t a, std::uint8_t b) { return Tables().Quotient(a, b); }
std::uint8_t Exp(int power) {
  power %= 255;
  if (power < 0) power += 255;
  return Tables().exp[power];
}
int Log(std::uint8_t a) { return Tables().log[a]; }
}  // namespace gf

void EncodeRepair(std::uint8_t* frame) {
  const FieldTables& t = Tables();
  std::uint8_t* r2 = Piece(frame, kRepairDataPieces);
  std::uint8_t* r1 = Piece(frame, kRepairDataPieces + 1);
  std::uint8_t* r0 = Piece(frame, kRepairDataPieces + 2);
  std::memset(r2, 0, kRepairCheckPieces * kRepairPieceSize);
  // Piece by piece over all 8192 codewords at once: the same shift register per codeword, walked
  // along the memory instead of across it.
  for (std::uint32_t k = 0; k < kRepairDataPieces; ++k) {
    const std::uint8_t* data = Piece(frame, k);
    for (std::uint32_t i = 0; i < kRepairPieceSize; ++i) {
      const std::uint8_t f = r2[i] ^ data[i];
      const std::uint8_t g = t.mul192[f];
      r2[i] = g ^ r1[i];
      r1[i] = g ^ r0[i];
      r0[i] = f;
    }
  }
}

bool RepairFrame(std::uint8_t* frame, std::uint32_t count, const std::uint32_t* badPieces) {
  if (count > kRepairMaxBadPieces) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (badPieces[i] >= kRepairPieces || (i > 0 && badPieces[i] <= badPieces[i - 1])) return false;
  }
  static thread_local Syndromes sm, s0, s1;
  ComputeSyndromes(frame, sm, s0, s1);

  std::uint8_t x[3] = {};
  for (std::uint32_t i = 0; i < count; ++i) x[i] = Locator(badPieces[i]);
  std::uint8_t inverse[3][3] = {};
  if (count == 3 && !InvertErasureMatrix(x, inverse)) return false;

  bool allConsistent = true;
  auto fix = [&](std::uint32_t piece, std::uint32_t offset, std::uint8_t magnitude) {
    Piece(frame, piece)[offset] ^= magnitude;
  };
  for (std::uint32_t i = 0; i < kRepairPieceSize; ++i) {
    const std::uint8_t a = sm[i], b = s0[i], c = s1[i];
    if ((a | b | c) == 0) continue;
    switch (count) {
      case 0: {  // one byte error at an unknown piece: S0 / S-1 = X, S0 * X = S1
        if (a == 0 || b == 0) { allConsistent = false; break; }
        const int k = (gf::Log(b) - gf::Log(a) + 255) % 255;
        if (k < static_cast<int>(kRepairPieces) && gf::Mul(b, gf::Exp(k)) == c)
          fix(kRepairPieces - 1 - static_cast<std::uint32_t>(k), i, b);
        else
          allConsistent = false;
        break;
      }
      case 1: {
        if (gf::Mul(b, x[0]) == c && gf::Mul(a, x[0]) == b) {  // the named piece alone is wrong
          fix(badPieces[0], i, b);
          break;
        }
        // The named piece and one unknown piece: X2 = (S1 + X1 S0) / (S0 + X1 S-1).
        const std::uint8_t num = c ^ gf::Mul(x[0], b);
        const std::uint8_t den = b ^ gf::Mul(x[0], a);
        if (num == 0 || den == 0) { allConsistent = false; break; }
        const std::uint8_t x2 = gf::Div(num, den);
        const int k = gf::Log(x2);
        if (k >= static_cast<int>(kRepairPieces) || x2 == x[0]) { allConsistent = false; break; }
        const std::uint8_t e2 = gf::Div(num, x2 ^ x[0]);
        fix(badPieces[0], i, b ^ e2);
        fix(kRepairPieces - 1 - static_cast<std::uint32_t>(k), i, e2);
        break;
      }
      case 2: {  // magnitudes from S0 and S1, confirmed by S-1
        const std::uint8_t e2 = gf::Div(c ^ gf::Mul(x[0], b), x[0] ^ x[1]);
        const std::uint8_t e1 = b ^ e2;
        if ((gf::Div(e1, x[0]) ^ gf::Div(e2, x[1])) != a) { allConsistent = false; break; }
        fix(badPieces[0], i, e1);
        fix(badPieces[1], i, e2);
        break;
      }
      default: {  // three named pieces: the three syndromes fix the three magnitudes
        for (int j = 0; j < 3; ++j) {
          const std::uint8_t e = gf::Mul(inverse[j][0], a) ^ gf::Mul(inverse[j][1], b) ^ gf::Mul(inverse[j][2], c);
          fix(badPieces[j], i, e);
        }
        break;
      }
    }
  }
  return allConsistent;
}

std::uint64_t LocateDamagedPieces(const std::uint8_t* frame, bool* unlocated) {
  static thread_local Syndromes sm, s0, s1;
  ComputeSyndromes(frame, sm, s0, s1);
  std::uint64_t pieces = 0;
  bool rest = false;
  for (std::uint32_t i = 0; i < kRepairPieceSize; ++i) {
    const std::uint8_t a = sm[i], b = s0[i], c = s1[i];
    if ((a | b | c) == 0) continue;
    if (a == 0 || b == 0) {
      rest = true;
      continue;
    }
    const int k = (gf::Log(b) - gf::Log(a) + 255) % 255;
    if (k < static_cast<int>(kRepairPieces) && gf::Mul(b, gf::Exp(k)) == c)
      pieces |= std::uint64_t{1} << (kRepairPieces - 1 - static_cast<std::uint32_t>(k));
    else
      rest = true;
  }
  if (unlocated) *unlocated = rest;
  return pieces;
}

}  // namespace zk::imagestore
