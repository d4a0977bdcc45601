// The held-note line: one position per note slot, a letter while held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/keyboard_display.h"

namespace {

struct LineCase {
    const char* name;
    std::vector<int> set;
    std::vector<int> cleared;
    const char* expected;
};

// Test names and messages name the case rather than dump its bytes.
void PrintTo(const LineCase& line_case, std::ostream* out)
{
    *out << line_case.name;
}

class HeldNoteLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(HeldNoteLine, ShowsTheLettersOfTheSlotsHeld)
{
    char line[HELD_NOTE_LINE_SIZE];
    std::copy(NO_NOTES_HELD, NO_NOTES_HELD + HELD_NOTE_LINE_SIZE, line);
    for (int slot : GetParam().set)
        set_held_note(line, slot);
    for (int slot : GetParam().cleared)
        clear_held_note(line, slot);
    EXPECT_EQ(std::string(line), GetParam().expected);
    EXPECT_EQ(line[HELD_NOTE_LINE_SIZE - 1], '\0');
    for (int slot = 0; slot < HELD_NOTE_LINE_SIZE - 1; ++slot)
        EXPECT_EQ(is_note_held(line, slot), GetParam().expected[slot] != ' ') << "slot " << slot;
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldNoteLine,
                         ::testing::Values(LineCase{"NothingHeld", {}, {}, "       "},
                                           LineCase{"AllSeven", {0, 1, 2, 3, 4, 5, 6}, {}, "abcdefg"},
                                           LineCase{"ACAndG", {0, 2, 6}, {}, "a c   g"},
                                           LineCase{"SetTwiceShowsOnce", {3, 3}, {}, "   d   "},
                                           LineCase{"ReleasedAgain", {0, 2, 6}, {0, 2, 6}, "       "},
                                           LineCase{"ClearOnlyItsOwnPosition", {0, 1, 2, 3, 4, 5, 6}, {3}, "abc efg"},
                                           LineCase{"ClearWithoutSetChangesNothing", {1}, {5, 5}, " b     "}),
                         [](const auto& info) { return std::string(info.param.name); });

// After the focus moves away, no key-up comes back: the whole line is blanked
// at once, and fills again from later presses only.
TEST(HeldNoteLineCleared, BlanksEveryPositionAndLaterPressesShowAgain)
{
    char line[HELD_NOTE_LINE_SIZE];
    clear_all_held_notes(line);
    EXPECT_EQ(std::string(line), NO_NOTES_HELD);
    for (int slot = 0; slot < 7; ++slot)
        set_held_note(line, slot);
    clear_all_held_notes(line);
    EXPECT_EQ(std::string(line), "       ");
    EXPECT_EQ(line[HELD_NOTE_LINE_SIZE - 1], '\0');
    set_held_note(line, 4);
    EXPECT_EQ(std::string(line), "    e  ");
}

}  // namespace
