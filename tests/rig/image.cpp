// Pictures: bright-pixel boxes and a small PNG writer for artefacts.
#include <zlib.h>
#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "rig.h"

namespace rig {

int Image::grey(int x, int y) const
{
    // The channels are added as int, so the sum cannot wrap at 255, and the division rounds down:
    // 255, 255, 254 gives 254. The coordinates go unchecked into the pixel array, so callers must
    // keep them inside the image.
    const std::uint8_t* p = at(x, y);
    return (p[0] + p[1] + p[2]) / 3;
}

std::string Box::describe() const
{
    if (empty())
        return "nothing";
    return "x " + std::to_string(left) + ".." + std::to_string(right) + ", y " + std::to_string(top) + ".." +
           std::to_string(bottom) + " (" + std::to_string(width()) + "x" + std::to_string(height()) + ")";
}

Box whole(const Image& image)
{
    // Box edges are inclusive, hence the minus one; an image without columns or rows gives an
    // empty box.
    return {0, 0, image.width - 1, image.height - 1};
}

Box bright_box(const Image& image, const Box& region, int threshold)
{
    // Starts inside out, so that the first bright pixel sets all four edges; right stays -1 only
    // if no pixel reaches the threshold.
    Box box{image.width, image.height, -1, -1};
    // The region may reach past the image, and grey() checks nothing, so it is cut to the image
    // first. A region wholly outside leaves a range that runs backwards, and the loops do nothing.
    const int x0 = std::max(region.left, 0);
    const int x1 = std::min(region.right, image.width - 1);
    const int y0 = std::max(region.top, 0);
    const int y1 = std::min(region.bottom, image.height - 1);
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            if (image.grey(x, y) >= threshold) {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
            }
        }
    }
    if (box.right < 0)
        return Box{};
    return box;
}

// ---------------------------------------------------------------- PNG

namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    // Highest byte first, as PNG wants its integers: 258 becomes 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(std::ofstream& file, const char* type, const std::vector<std::uint8_t>& body)
{
    std::vector<std::uint8_t> out;
    // The length counts the body alone, while the checksum below covers type and body, hence its
    // skip of the first four bytes.
    put32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<std::uint32_t>(::crc32(0, out.data() + 4, static_cast<uInt>(out.size() - 4))));
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

}  // namespace

void Image::save_png(const std::filesystem::path& path) const
{
    std::ofstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    file.write(reinterpret_cast<const char*>(signature), 8);

    std::vector<std::uint8_t> header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    chunk(file, "IHDR", header);

    // Scanlines with filter 0, deflated.
    std::vector<std::uint8_t> raw;
    // Each row takes one filter byte ahead of its pixels: a 2x2 image makes 2 * (1 + 6) = 14 raw
    // bytes.
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), rgb.begin() + static_cast<std::ptrdiff_t>(y * row),
                   rgb.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
    }
    // Holds the worst-case size going in and the true size after compress2; without the resize
    // below, the chunk would carry unused bytes after the deflated data.
    uLongf size = compressBound(raw.size());
    std::vector<std::uint8_t> z(size);
    if (compress2(z.data(), &size, raw.data(), raw.size(), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("cannot compress " + path.string());
    z.resize(size);
    chunk(file, "IDAT", z);
    chunk(file, "IEND", {});
}

}  // namespace rig
