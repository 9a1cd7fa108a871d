// Reader of Windows bitmap files (the pictures that may stand beside the program). Every size and
// offset in the file is checked against the bytes that are there before anything is read, so a
// damaged or hostile file gives an error text and never a read past its end.
//
// Supported: the 12-byte core header and the 40/52/56/108/124-byte info headers; 1, 4 and 8 bits
// per pixel with a palette; 16 and 32 bits uncompressed or with bit-field masks; 24 bits; rows
// bottom-up or (with a negative height) top-down. Run-length compressed and embedded JPEG/PNG
// bitmaps are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct BITMAP_PICTURE {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;  // 0xAARRGGBB, top row first, width * height
};

// The largest picture accepted, in pixels per side.
inline constexpr std::uint32_t kBitmapMaxSide = 16384;

// Reads a bitmap from memory; nullopt with the reason in why (when given) on any fault.
std::optional<BITMAP_PICTURE> ReadWindowsBitmap(std::span<const std::uint8_t> bytes, std::string* why = nullptr);
// Reads a bitmap file; files larger than a picture of the largest size are refused unread.
std::optional<BITMAP_PICTURE> ReadWindowsBitmapFile(const std::string& path, std::string* why = nullptr);
