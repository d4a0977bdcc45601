// Pictures: a window's pixels, and the boxes the tests find in them. One of
// the headers rig.h gathers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rig {

// ---------------------------------------------------------------- pictures

// 24-bit RGB pixels, row after row.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    bool empty() const { return width == 0 || height == 0; }
    const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
    // Mean of the three channels, 0..255.
    int grey(int x, int y) const;
    // As a PNG file, its pixels deflated at zlib's best compression.
    void save_png(const std::filesystem::path& path) const;
};

// Inclusive pixel rectangle.
struct Box {
    int left = 0;
    int top = 0;
    int right = -1;
    int bottom = -1;

    bool empty() const { return right < left || bottom < top; }
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
    double centre_x() const { return (left + right + 1) / 2.0; }
    std::string describe() const;
};

// The bounding box of the pixels in region whose grey level is at least
// threshold (empty Box if none).
Box bright_box(const Image& image, const Box& region, int threshold = 128);
Box whole(const Image& image);

}  // namespace rig
