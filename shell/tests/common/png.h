// Writes an RGB picture as a PNG file (8 bits a channel, no interlace), for the window tests'
// screenshots. zlib compresses; the chunks and their CRCs are written here.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvane_test {

// `rgb` holds width * height pixels, row by row, three bytes each. False when the file cannot be
// written.
inline bool write_png(const std::filesystem::path& path, int width, int height, const std::vector<std::uint8_t>& rgb) {
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3) return false;
  std::vector<std::uint8_t> rows;
  rows.reserve(rgb.size() + height);
  for (int y = 0; y < height; ++y) {
    rows.push_back(0);  // filter type: none
    rows.insert(rows.end(), rgb.begin() + static_cast<std::ptrdiff_t>(y) * width * 3,
                rgb.begin() + static_cast<std::ptrdiff_t>(y + 1) * width * 3);
  }
  uLongf packed_size = compressBound(rows.size());
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, rows.data(), rows.size(), Z_BEST_COMPRESSION) != Z_OK) return false;
  packed.resize(packed_size);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [](std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  auto chunk = [&](const char* type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string header;
  be32(header, static_cast<std::uint32_t>(width));
  be32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, truecolour, deflate, no filter choice, no interlace
  chunk("IHDR", header);
  chunk("IDAT", std::string(packed.begin(), packed.end()));
  chunk("IEND", "");
  std::ofstream file(path, std::ios::binary);
  file << out;
  return static_cast<bool>(file.flush());
}

}  // namespace korvane_test
