// Makes the README's picture: the piano under a private X server with the
// keys A, C and G held, saved as a PNG. Usage: readme_screenshot OUT.png
#include <cstdio>
#include <exception>

#include "piano.h"
#include "readme_tool.h"
#include "rig.h"
#include "run.h"

namespace {

using rig::piano::note_key;

// True once the held-note line shows three separate letters: a, c and g.
bool three_letters_shown(const rig::Image& image)
{
    const rig::Box band = rig::piano::held_band();
    int letters = 0;
    bool in_letter = false;
    for (int x = 0; x < image.width; ++x) {
        const bool lit = !rig::bright_box(image, {x, band.top, x, band.bottom}).empty();
        letters += lit && !in_letter;
        in_letter = lit;
    }
    return letters == 3;
}

int make_screenshot(const char* out)
{
    rig::Rig rig;
    rig::PianoRun piano(rig, rig::RunOptions("readme_screenshot"));
    // Keys pressed before it is ready would go unheard: the piano listens
    // to the keyboard only once everything is loaded.
    if (const std::string missing = piano.wait_ready(); !missing.empty()) {
        std::fprintf(stderr, "the piano did not get ready: %s\n%s\n", missing.c_str(), piano.report().c_str());
        return 1;
    }
    const std::vector<unsigned long> keys = {note_key(0).keysym, note_key(2).keysym, note_key(6).keysym};
    for (unsigned long key : keys)
        piano.press(key);
    const auto [image, shown] = piano.capture_until(three_letters_shown);
    piano.release_all();
    piano.quit();
    piano.wait_end();
    if (!shown) {
        std::fprintf(stderr, "the held letters were not drawn\n%s\n", piano.report().c_str());
        return 1;
    }
    image.save_png(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return run_readme_tool(argc, argv, "readme_screenshot OUT.png", make_screenshot);
}
