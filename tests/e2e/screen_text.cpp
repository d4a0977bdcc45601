/*
 * Compares the boxes of lit pixels in a window image with the ink boxes the font gives each glyph,
 * letter by letter, then blacks those places out and looks for light left over.
 */
#include "screen_text.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "session.h"

namespace e2e {

const TextRuler& ruler()
{
    static const TextRuler instance;
    return instance;
}

rig::Box grown(const rig::Box& b, int by)
{
    return {b.left - by, b.top - by, b.right + by, b.bottom + by};
}

bool near(const rig::Box& seen, const rig::Box& expected, int tolerance)
{
    return !seen.empty() && std::abs(seen.left - expected.left) <= tolerance &&
           std::abs(seen.right - expected.right) <= tolerance && std::abs(seen.top - expected.top) <= tolerance &&
           std::abs(seen.bottom - expected.bottom) <= tolerance;
}

std::string held_line_errors(const rig::Image& image, const std::string& text)
{
    std::ostringstream errors;
    std::vector<rig::Box> letters;
    for (const GlyphPlace& g : ruler().glyphs(text, rig::piano::CENTRE_X, rig::piano::HELD_TOP)) {
        // The search reaches one pixel past the ink, so that a letter drawn one pixel off is still
        // seen whole and passes.
        const rig::Box seen = rig::bright_box(image, grown(g.ink, 1), LIT);
        if (!near(seen, g.ink, 1))
            errors << " '" << g.letter << "' expected at " << g.ink.describe() << ", lit there: " << seen.describe()
                   << ";";
        letters.push_back(grown(g.ink, 2));
    }
    // Anything lit outside the letters' places is out of place.
    rig::Image rest = image;
    // Clamped, since a box near the border may reach outside the image and rgb would be written
    // out of bounds. Pixels are three bytes, row by row: at width 640, pixel (2, 1) starts at (640
    // + 2) * 3 = 1926.
    for (const rig::Box& b : letters)
        for (int y = std::max(b.top, 0); y <= std::min(b.bottom, rest.height - 1); ++y)
            for (int x = std::max(b.left, 0); x <= std::min(b.right, rest.width - 1); ++x)
                std::fill_n(&rest.rgb[(static_cast<std::size_t>(y) * rest.width + x) * 3], 3, 0);
    const rig::Box stray = rig::bright_box(rest, rig::piano::held_band(), LIT);
    if (!stray.empty())
        errors << " lit where no letter belongs: " << stray.describe() << ";";
    return errors.str();
}

}  // namespace e2e
