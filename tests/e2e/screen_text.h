// Reading the window's two lines back: where the font puts each letter, and
// whether the held-note line shows exactly a given text.
#pragma once

#include <string>

#include "rig.h"
#include "text_ruler.h"

namespace e2e {

// Lit means at least half white; the text is antialiased at its edges.
constexpr int LIT = 128;

// The program's font at the program's size, measured once.
const TextRuler& ruler();

// b with by pixels more on every side.
rig::Box grown(const rig::Box& b, int by);
// seen is not empty and each edge within tolerance of expected's.
bool near(const rig::Box& seen, const rig::Box& expected, int tolerance);

// What is wrong with the held-note line in image, if it should read text:
// every letter where the font puts it (to a pixel), nothing lit elsewhere.
// Empty when it is right.
std::string held_line_errors(const rig::Image& image, const std::string& text);

}  // namespace e2e
