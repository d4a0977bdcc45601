// The note keys by their labels, on the keyboard layouts people type on.
// Each layout is set on the X server (as setxkbmap does) before the piano
// starts, and its keys are found from it by their labels, never by fixed
// key codes: the keys labelled A to G play C3 to B3 and show their
// letters, the key labelled Q ends the piano, and so does Escape.
#include <X11/keysym.h>

#include <iostream>
#include <sstream>

#include "hearing.h"
#include "screen_text.h"
#include "session.h"

namespace e2e {
namespace {

using namespace rig::piano;

struct Layout {
    const char* name;
    const char* layouts;  // setxkbmap -layout
    const char* variant;  // setxkbmap -variant, "" for none
    int group;            // the group locked while the piano runs: 0 the first layout
};

const Layout LAYOUTS[] = {
    {"Us", "us", "", 0},
    // AZERTY: A and Q trade places.
    {"French", "fr", "", 0},
    // QWERTZ: A to G where US has them.
    {"German", "de", "", 0},
    // A alone keeps its place; B to G all move.
    {"UsDvorak", "us", "dvorak", 0},
    // Latin and Cyrillic, the Cyrillic group active, as while typing
    // Russian: the keys play by their labels in the Latin layout (the first
    // group), whatever the active group puts on them; the key labelled A
    // there types Ф and plays C3, the key labelled Q types Й and ends it.
    {"UsRuWithRuActive", "us,ru", "", 1},
};

void PrintTo(const Layout& layout, std::ostream* out)
{
    *out << layout.layouts << (*layout.variant ? " " : "") << layout.variant << ", group " << layout.group + 1
         << " active";
}

class OnLayout : public PianoSession, public ::testing::WithParamInterface<Layout> {
protected:
    // Before the piano starts: it reads the layout once, at its start.
    void configure(rig::RunOptions&) const override
    {
        const Layout& layout = GetParam();
        rig::set_keyboard_layout(display(), layout.layouts, layout.variant);
        rig::XClient(display()).lock_group(layout.group);
    }

    std::string display() const { return the_rig().display(); }

    // The key labelled keysym on the layout set; fails the test if none is.
    static unsigned int labelled(rig::XClient& keyboard, unsigned long keysym, const char* label)
    {
        const unsigned int code = keyboard.key_labelled(keysym);
        EXPECT_NE(code, 0u) << "no key labelled " << label << " on layout " << ::testing::PrintToString(GetParam());
        return code;
    }

    // Presses and lets go of the key with code, the first key of the run,
    // and hears note at its pitch, in time.
    void expect_heard(rig::XClient& keyboard, unsigned int code, const NoteKey& note)
    {
        rig::Recorder& recorder = record();
        const rig::KeyTimes down = keyboard.press_key(code);
        const rig::HeardNote heard = rig::hear_note(recorder, note, down);
        keyboard.release_key(code);
        EXPECT_EQ(heard.fault, "") << "key " << code << ", labelled " << note.key;
    }
};

// The piano ended with status 0, said nothing and left nothing running.
void expect_clean_end(rig::PianoRun& run, const std::string& how)
{
    EXPECT_EQ(rig::check_end(run, 0).faults, "") << how << " should end the piano quietly with status 0";
}

// Each test hears one key, the first pressed in its run: one of the scale's
// ends, the lowest in one test and the highest in the other, so that keys
// taken in another order would be heard. Which note each of the others
// plays, their letters tell: the piano draws a key's letter and plays its
// note by the same slot.
TEST_P(OnLayout, KeysLabelledAToGShowTheirLettersAAtC3AndQEndsIt)
{
    const Layout& layout = GetParam();
    rig::XClient& keyboard = client();
    std::vector<unsigned int> codes;
    std::ostringstream found;
    for (const NoteKey& key : note_keys()) {
        codes.push_back(labelled(keyboard, key.keysym, key.key));
        found << " " << key.key << "=" << codes.back();
    }
    const unsigned int key_q = labelled(keyboard, QUIT_KEY, "Q");
    ASSERT_FALSE(HasFailure());
    found << " Q=" << key_q;
    std::cout << "[ layout   ] " << ::testing::PrintToString(layout) << ": key codes" << found.str() << "\n";
    ASSERT_EQ(keyboard.locked_group(), layout.group) << "the layout's group is not the active one";

    expect_heard(keyboard, codes.front(), note_key(0));

    // All seven held, then each alone: its own letter in its own place.
    rig::KeyTimes last;
    for (const unsigned int code : codes)
        last = keyboard.press_key(code);
    const auto [all, shown] =
        wait_for_frame(last, [](const rig::Image& i) { return held_line_errors(i, "abcdefg").empty(); });
    EXPECT_TRUE(shown) << "with the keys labelled A to G held (" << found.str() << ") the line should read "
                       << "\"abcdefg\":" << held_line_errors(all, "abcdefg") << " " << keep(all, "held-all");
    last = keyboard.release_all();
    for (std::size_t slot = 0; slot < codes.size(); ++slot) {
        const NoteKey& key = note_key(static_cast<int>(slot));
        std::string line(NOTE_COUNT, ' ');
        line[slot] = key.letter;
        const auto [before, empty] =
            wait_for_frame(last, [](const rig::Image& i) { return rig::bright_box(i, held_band(), LIT).empty(); });
        EXPECT_TRUE(empty) << "before key " << key.key << ", the line should be empty; "
                           << keep(before, std::string("before-") + key.letter);
        const rig::KeyTimes down = keyboard.press_key(codes[slot]);
        const auto [image, right] =
            wait_for_frame(down, [&](const rig::Image& i) { return held_line_errors(i, line).empty(); });
        EXPECT_TRUE(right) << "key " << codes[slot] << ", labelled " << key.key << ", held: the line should read \""
                           << line << "\":" << held_line_errors(image, line) << " "
                           << keep(image, std::string("held-") + key.letter);
        last = keyboard.release_key(codes[slot]);
    }

    keyboard.press_key(key_q);
    keyboard.release_key(key_q);
    expect_clean_end(run(), "the key labelled Q (" + std::to_string(key_q) + ")");
}

TEST_P(OnLayout, KeyGSoundsB3AndEscapeEndsIt)
{
    rig::XClient& keyboard = client();
    const NoteKey& g = note_key(NOTE_COUNT - 1);
    const unsigned int key_g = labelled(keyboard, g.keysym, g.key);
    const unsigned int escape = labelled(keyboard, ESCAPE_KEY, "Escape");
    ASSERT_FALSE(HasFailure());
    expect_heard(keyboard, key_g, g);
    keyboard.press_key(escape);
    keyboard.release_key(escape);
    expect_clean_end(run(), "Escape");
}

INSTANTIATE_TEST_SUITE_P(Layouts, OnLayout, ::testing::ValuesIn(LAYOUTS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
