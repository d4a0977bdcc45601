// What the window shows: the title, and below it the letters of the note
// keys held down, each in its place.
#include <X11/keysym.h>

#include "screen_text.h"
#include "session.h"

namespace e2e {
namespace {

using namespace rig::piano;

// ---------------------------------------------------------------- title

using Title = PianoSession;

TEST_F(Title, CentredOnTheWindowWithItsTopAtHalfTheHeight)
{
    const auto [image, ok] = wait_for_frame([](const rig::Image& i) { return !i.empty(); });
    ASSERT_TRUE(ok);
    ASSERT_EQ(image.width, WINDOW_WIDTH);
    ASSERT_EQ(image.height, WINDOW_HEIGHT);
    const auto shot = keep(image, "title");
    const rig::Box seen = rig::bright_box(image, rig::whole(image), LIT);

    // Horizontally: the ink is centred to within the difference of the
    // outer side bearings ('a' on the left, 'G' on the right), a pixel or so.
    EXPECT_NEAR(seen.centre_x(), CENTRE_X, 1.5) << "title lit at " << seen.describe() << ", centre " << seen.centre_x()
                                                << " instead of " << CENTRE_X << "; " << shot;
    // Vertically: y is the top of the line, not of the ink. The tallest
    // glyphs (b, d, f) reach up to the font's ascender, which lies below
    // the line top by ascent minus that height (12 px for DejaVu Sans at
    // 72): so the ink starts at or a little below the line top, never above.
    EXPECT_GE(seen.top, TITLE_TOP) << "title lit at " << seen.describe() << ", above the line top " << TITLE_TOP << "; "
                                   << shot;
    EXPECT_LE(seen.top, TITLE_TOP + FONT_SIZE / 4)
        << "title lit at " << seen.describe() << ", far below the line top " << TITLE_TOP << "; " << shot;
    // Exactly where the font puts it, and nowhere else.
    const rig::Box expected = ruler().ink(TITLE, CENTRE_X, TITLE_TOP);
    EXPECT_TRUE(near(seen, expected, 1)) << "title lit at " << seen.describe() << ", the font puts it at "
                                         << expected.describe() << "; " << shot;

    // White on black.
    int brightest[3] = {0, 0, 0};
    for (int y = seen.top; y <= seen.bottom; ++y)
        for (int x = seen.left; x <= seen.right; ++x)
            for (int c = 0; c < 3; ++c)
                brightest[c] = std::max<int>(brightest[c], image.at(x, y)[c]);
    EXPECT_TRUE(brightest[0] >= 250 && brightest[1] >= 250 && brightest[2] >= 250)
        << "title's brightest channels " << brightest[0] << "," << brightest[1] << "," << brightest[2]
        << ", white expected; " << shot;
    EXPECT_EQ(image.at(0, 0)[0] + image.at(0, 0)[1] + image.at(0, 0)[2], 0) << "background not black; " << shot;
}

// ---------------------------------------------------------------- held notes

struct Held {
    const char* name;
    std::vector<unsigned long> keys;  // pressed in this order, modifiers first
    const char* line;                 // what the held-note line should read
};

const Held HELD[] = {
    // Keys that play nothing show nothing. G, pressed last, is drawn only
    // once the keys before it have been handled.
    {"OtherKeysShowNothing", {XK_h, XK_z, XK_1, XK_space, XK_g}, "      g"},
    {"AllSeven", note_keysyms(), "abcdefg"},
    // (A, C and G held, then let go in two steps, is desktop_test's
    // HeldNoteLine, under every desktop.)
    {"GAlone", {XK_g}, "      g"},
    // Shift changes nothing: the letters stay small, the places the same.
    {"ACGWithShift", {XK_Shift_L, XK_a, XK_c, XK_g}, "a c   g"},
};

void PrintTo(const Held& held, std::ostream* out)
{
    *out << held.name << " (\"" << held.line << "\")";
}

class HeldNotes : public PianoSession, public ::testing::WithParamInterface<Held> {};

TEST_P(HeldNotes, ShowTheirLettersInTheirPlacesUntilReleased)
{
    const Held& held = GetParam();
    rig::KeyTimes last;
    for (unsigned long key : held.keys)
        last = run().press(key);
    const auto [image, shown] =
        wait_for_frame(last, [&](const rig::Image& i) { return held_line_errors(i, held.line).empty(); });
    const auto shot = keep(image, "held");
    EXPECT_TRUE(shown) << "held-note line should read \"" << held.line << "\":" << held_line_errors(image, held.line)
                       << " " << shot;
    // The title is untouched by held keys.
    const rig::Box title = rig::bright_box(image, title_band(), LIT);
    EXPECT_TRUE(near(title, ruler().ink(TITLE, CENTRE_X, TITLE_TOP), 1))
        << "title lit at " << title.describe() << " with keys held; " << shot;

    const rig::KeyTimes released = run().release_all();
    const auto [after, cleared] =
        wait_for_frame(released, [](const rig::Image& i) { return rig::bright_box(i, held_band(), LIT).empty(); });
    EXPECT_TRUE(cleared) << "after releasing the keys the held-note line should be empty, lit at "
                         << rig::bright_box(after, held_band(), LIT).describe() << "; " << keep(after, "released");
}

INSTANTIATE_TEST_SUITE_P(Keys, HeldNotes, ::testing::ValuesIn(HELD),
                         [](const auto& info) { return std::string(info.param.name); });

using HeldLetters = PianoSession;

// With all seven held the line reads "abcdefg", drawn as the title's own
// first word: the same pixels, shifted.
TEST_F(HeldLetters, AllSevenMatchTheTitlesFirstWord)
{
    const rig::KeyTimes down = run().press_together(note_keysyms());
    const auto [image, shown] =
        wait_for_frame(down, [](const rig::Image& i) { return held_line_errors(i, "abcdefg").empty(); });
    const auto shot = keep(image, "held");
    ASSERT_TRUE(shown) << "held-note line never read \"abcdefg\":" << held_line_errors(image, "abcdefg") << " " << shot;
    const rig::Box line = rig::bright_box(image, held_band(), LIT);
    const rig::Box title = rig::bright_box(image, title_band(), LIT);
    EXPECT_EQ(line.top - title.top, HELD_TOP - TITLE_TOP)
        << "held line lit at " << line.describe() << ", title at " << title.describe() << "; " << shot;
    int differing = 0;
    int worst = 0;
    for (int y = 0; y < LINE_BAND; ++y) {
        for (int dx = -2; dx < line.width() + 2; ++dx) {
            const int d =
                std::abs(image.grey(title.left + dx, TITLE_TOP + y) - image.grey(line.left + dx, HELD_TOP + y));
            worst = std::max(worst, d);
            differing += d > 16;
        }
    }
    EXPECT_EQ(differing, 0) << differing << " pixels of the held line differ from the title's \"abcdefg\" (by up to "
                            << worst << " grey levels), comparing x from " << line.left << " with x from " << title.left
                            << "; " << shot;
}

}  // namespace
}  // namespace e2e
