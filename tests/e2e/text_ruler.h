// Where the font puts text: the same font file and size the program loads,
// measured through the same text library, so that the tests can say where
// each glyph's pixels belong without drawing anything themselves.
#pragma once

#include <string>
#include <vector>

#include "rig.h"

namespace e2e {

struct GlyphPlace {
    char letter;
    rig::Box ink;  // where its lit pixels should be
};

class TextRuler {
public:
    // The program's font file at the program's size (piano::FONT_FILE,
    // FONT_SIZE), from its working folder.
    TextRuler();
    ~TextRuler();
    TextRuler(const TextRuler&) = delete;
    TextRuler& operator=(const TextRuler&) = delete;

    // Advance width of text, as used to centre it.
    int width(const std::string& text) const;
    // The ink box of text drawn centred on centre_x with its line top at top.
    rig::Box ink(const std::string& text, double centre_x, int top) const;
    // The ink box of every non-space character of text, drawn so.
    std::vector<GlyphPlace> glyphs(const std::string& text, double centre_x, int top) const;

private:
    void* font_ = nullptr;
};

}  // namespace e2e
