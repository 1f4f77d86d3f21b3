/*
 * Builds a PNG and a two-page PDF byte by byte in memory and runs a GStreamer child process for a
 * WebM, so callers get real files to open. The PNG path makes raw scanlines, wraps them as zlib
 * data and frames each section with its length and CRC. The PDF path notes where every object
 * begins while appending it, then writes the cross-reference table from those offsets. The two
 * in-memory writers return nothing, while the video writer waits for its child and reports whether
 * a usable file exists.
 */
#pragma once

// Small media files made at test time: a PNG (stored deflate blocks, so no compressor is
// needed), a two-page PDF of filled shapes, and a video-only WebM made by GStreamer's own
// encoder and muxer (gst-launch-1.0 with vp8enc and webmmux).

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace vessly::test::desktop {

namespace media_detail {

inline std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char c : bytes) {
    crc ^= c;
    // The mask 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// Most significant byte first, the order of PNG fields and of the zlib checksum: 320 is appended
// as 00 00 01 40.
inline void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The length counts the data alone, while the CRC covers the type as well. With empty data, as for
// IEND, the length is 0 and the CRC is that of the four type letters.
inline std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  out += type + data;
  put32(out, crc32(type + data));
  return out;
}

// zlib data of `raw` in stored (uncompressed) deflate blocks.
inline std::string stored_zlib(const std::string& raw) {
  std::string out = "\x78\x01";
  std::size_t at = 0;
  // The body runs at least once, so empty input still yields the final block a decoder needs.
  do {
    // A stored block has a 16-bit length: 70000 bytes become blocks of 65535 and 4465.
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes: for the single byte 97 both sums are 98, giving
  // 0x00620062.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

}  // namespace media_detail

// A PNG of `width` x `height`: a blue-to-teal gradient with an orange block in its middle.
inline void write_png(const std::filesystem::path& path, int width, int height) {
  using namespace media_detail;
  std::string raw;
  for (int y = 0; y < height; ++y) {
    // Every scanline starts with its filter type; 0 means the pixels follow unfiltered.
    raw += '\0';
    for (int x = 0; x < width; ++x) {
      const bool block = x > width / 3 && x < 2 * width / 3 && y > height / 3 && y < 2 * height / 3;
      raw += static_cast<char>(block ? 245 : 40);
      raw += static_cast<char>(block ? 140 : 90 + 120 * y / height);
      raw += static_cast<char>(block ? 40 : 230 - 60 * x / width);
    }
  }
  std::string header;
  put32(header, static_cast<std::uint32_t>(width));
  put32(header, static_cast<std::uint32_t>(height));
  // The length is given because the literal holds NUL bytes, which would otherwise cut it short.
  // The fields are 8 bits per sample, RGB colour, and zero for compression, filter and interlace.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "\x89PNG\r\n\x1a\n" << chunk("IHDR", header) << chunk("IDAT", stored_zlib(raw))
      << chunk("IEND", "");
}

// A PDF of two A4 pages, each with filled rectangles (no fonts).
inline void write_pdf(const std::filesystem::path& path) {
  const std::array<std::string, 2> drawings = {
      "0.16 0.41 0.97 rg 60 560 475 220 re f 0.96 0.55 0.16 rg 60 300 220 200 re f",
      "0.2 0.6 0.4 rg 100 100 395 640 re f",
  };
  // An object's number is its position plus one, so references such as "4 0 R" hold only while
  // this order is kept.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", drawings[0].size(), drawings[0]),
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 6 0 R /Resources << >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", drawings[1].size(), drawings[1]),
  };
  std::string text = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(text.size());
    text += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = text.size();
  // Object 0 is the head of the free list, so six objects make seven entries. Each entry must be
  // exactly 20 bytes, which is why a space precedes the newline.
  text += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const auto offset : offsets) text += fmt::format("{:010} 00000 n \n", offset);
  text += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                      objects.size() + 1, xref);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A two-second VP8 WebM of 320 x 240 without sound; false when gst-launch-1.0 failed.
inline bool write_webm(const std::filesystem::path& path) {
  const std::string location = "location=" + path.string();
  std::vector<std::string> arguments = {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=30",
                                        "!", "video/x-raw,width=320,height=240,framerate=15/1",
                                        "!", "vp8enc", "!", "webmmux", "!", "filesink", location};
  // These pointers borrow the strings' own buffers, so the arguments must stay unchanged until the
  // spawn call has returned.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "gst-launch-1.0", nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(path) &&
         std::filesystem::file_size(path) > 0;
}

}  // namespace vessly::test::desktop
