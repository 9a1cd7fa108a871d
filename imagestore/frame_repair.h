// Repair code of container frames with the repair option.
//
// Such a frame is 35 pieces of 8192 bytes: pieces 0 to 31 hold the header and the data area,
// pieces 32 to 34 hold check bytes. For every offset t the 35 bytes at offset t of the pieces form
// one codeword of a Reed-Solomon code over GF(256) (polynomial 0x187, generator
// (x - a^-1)(x - 1)(x - a)), piece 0 being the highest power. A frame whose read failed in up to
// three pieces can be rebuilt from the others.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zk::imagestore {

inline constexpr std::uint32_t kRepairPieceSize = 8192;
inline constexpr std::uint32_t kRepairDataPieces = 32;
inline constexpr std::uint32_t kRepairCheckPieces = 3;
inline constexpr std::uint32_t kRepairPieces = kRepairDataPieces + kRepairCheckPieces;
inline constexpr std::uint32_t kRepairFrameSize = kRepairPieces * kRepairPieceSize;  // 286720
inline constexpr std::uint32_t kRepairMaxBadPieces = kRepairCheckPieces;

// Fills pieces 32 to 34 of a 286720-byte frame from pieces 0 to 31.
void EncodeRepair(std::uint8_t* frame);

// Rebuilds the codewords of a frame whose pieces badPieces[0..count) (increasing, count 0 to 3)
// could not be read. Every codeword the code can correct is corrected; the others are left as
// they are. With at most one named piece, one more wrong byte at an unnamed piece is also found
// and corrected. Answers whether every codeword was consistent or corrected; false also for a
// count above 3 or a list that is not increasing and within 0 to 34 (then nothing changes).
bool RepairFrame(std::uint8_t* frame, std::uint32_t count, const std::uint32_t* badPieces);

// For a frame whose content was damaged without a failed read: the pieces that codewords with a
// single wrong byte point at (bit k for piece k). *unlocated tells whether some inconsistent
// codeword holds more than one wrong byte.
std::uint64_t LocateDamagedPieces(const std::uint8_t* frame, bool* unlocated);

// The field arithmetic, exposed for the tests' own model of the code.
namespace gf {
std::uint8_t Mul(std::uint8_t a, std::uint8_t b);
std::uint8_t Div(std::uint8_t a, std::uint8_t b);  // b != 0
std::uint8_t Exp(int power);                        // a^power, any sign
int Log(std::uint8_t a);                            // a != 0
}  // namespace gf

}  // namespace zk::imagestore
