/*
 * Measures text with Allegro's font calls and turns the results into inclusive pixel boxes. Both
 * box methods start half the advance width left of the centre, and glyphs() places each letter by
 * handing ink() that letter's own centre.
 */
#include "text_ruler.h"

#include "piano.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_ttf.h>

#include <cmath>
#include <stdexcept>

namespace e2e {

namespace {

ALLEGRO_FONT* as_font(void* f)
{
    return static_cast<ALLEGRO_FONT*>(f);
}

// The pixel column where a glyph edge at x lands: pixel i covers [i, i+1).
int column(double x)
{
    // Halves go up, below zero too: 2.5 gives 3 and -0.5 gives 0.
    return static_cast<int>(std::floor(x + 0.5));
}

}  // namespace

TextRuler::TextRuler()
{
    // Runs once per process; a failed start is remembered, so later rulers throw too.
    static const bool ready = al_init() && al_init_font_addon() && al_init_ttf_addon();
    if (!ready)
        throw std::runtime_error("the font addons did not start");
    const auto path = rig::build_dir() / rig::piano::FONT_FILE;
    font_ = al_load_ttf_font(path.c_str(), rig::piano::FONT_SIZE, 0);
    if (!font_)
        throw std::runtime_error("cannot load " + path.string());
}

TextRuler::~TextRuler()
{
    if (font_)
        al_destroy_font(as_font(font_));
}

int TextRuler::width(const std::string& text) const
{
    return al_get_text_width(as_font(font_), text.c_str());
}

rig::Box TextRuler::ink(const std::string& text, double centre_x, int top) const
{
    int bx = 0, by = 0, bw = 0, bh = 0;
    al_get_text_dimensions(as_font(font_), text.c_str(), &bx, &by, &bw, &bh);
    const double left = centre_x - width(text) / 2.0 + bx;
    // Both edges are inclusive: centre 100, width 21, bx 1 and bw 8 give left 90.5, so columns 91
    // to 98.
    return {column(left), top + by, column(left) + bw - 1, top + by + bh - 1};
}

std::vector<GlyphPlace> TextRuler::glyphs(const std::string& text, double centre_x, int top) const
{
    std::vector<GlyphPlace> out;
    const double line_left = centre_x - width(text) / 2.0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ')
            continue;
        const std::string letter(1, text[i]);
        // The pen position of letter i, kerning with its left neighbour
        // included.
        const int pen = width(text.substr(0, i + 1)) - width(letter);
        // ink() takes half the letter's width off again, so the letter's origin lands at line_left
        // + pen.
        out.push_back({text[i], ink(letter, line_left + pen + width(letter) / 2.0, top)});
    }
    return out;
}

}  // namespace e2e
