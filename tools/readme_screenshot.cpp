// Makes the README's picture: the piano under a private X server with the
// keys A, C and G held, saved as a PNG. Usage: readme_screenshot OUT.png
#include <X11/keysym.h>

#include <cstdio>
#include <exception>

#include "rig.h"

namespace {

constexpr rig::milliseconds LIMIT{15000};

// Whether anything is drawn in the rows of the title (its top at y = 450) or
// of the held-note line 100 pixels below it.
bool title_shown(const rig::Image& image)
{
    return !rig::bright_box(image, {0, 450, image.width - 1, 540}).empty();
}

// True once the held-note line shows three separate letters: a, c and g.
bool three_letters_shown(const rig::Image& image)
{
    int letters = 0;
    bool in_letter = false;
    for (int x = 0; x < image.width; ++x) {
        const bool lit = !rig::bright_box(image, {x, 550, x, 640}).empty();
        letters += lit && !in_letter;
        in_letter = lit;
    }
    return letters == 3;
}

int make_screenshot(const char* out)
{
    rig::Rig rig;
    rig::LaunchOptions options;
    options.environment = rig.program_environment();
    options.output_dir = rig::artifacts_dir("readme_screenshot");
    rig::Program piano(options);
    rig::XClient x(rig.x()->display());
    const auto window = x.find_window(piano.pid(), LIMIT);
    if (!window || !x.wait_mapped(*window, LIMIT)) {
        std::fprintf(stderr, "the piano's window did not appear\n");
        return 1;
    }
    // Keys pressed before the first frame would go unheard: the piano
    // listens to the keyboard only once everything is loaded.
    if (!x.wait_for_image(*window, title_shown, LIMIT).second) {
        std::fprintf(stderr, "the piano drew no title\n");
        return 1;
    }
    const unsigned long keys[] = {XK_a, XK_c, XK_g};
    for (unsigned long key : keys)
        x.press(key);
    const auto [image, shown] = x.wait_for_image(*window, three_letters_shown, LIMIT);
    for (unsigned long key : keys)
        x.release(key);
    x.press(XK_q);
    x.release(XK_q);
    piano.wait(LIMIT);
    if (!shown) {
        std::fprintf(stderr, "the held letters were not drawn\n");
        return 1;
    }
    image.save_png(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: readme_screenshot OUT.png\n");
        return 2;
    }
    try {
        return make_screenshot(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
