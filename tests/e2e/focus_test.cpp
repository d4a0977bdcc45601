// The keyboard focus moving to another window while note keys are held: the
// keys go up over there, where the piano cannot see it. Its held-note line
// must not keep showing them, and once the focus is back every key plays and
// shows as before, the ones let go elsewhere too: the library takes such a
// key's next press for an auto-repeat, which the program still has to sound.
// (A key held in the window, repeated by the server, is desktop_test's
// HeldKeySoundsOnce; A held, let go elsewhere and pressed again once back,
// its FocusAwayAndBack: both under every desktop, the bare X server too.)

#include "hearing.h"
#include "screen_text.h"
#include "session.h"

// After the test framework: Xlib defines macros (None, Bool) that clash
// with its names.
#include <X11/keysym.h>

namespace e2e {
namespace {

using rig::piano::note_key;

struct FocusCase {
    const char* name;
    std::vector<int> held;    // slots down while the focus leaves, released elsewhere
    const char* held_line;    // what the line reads while they are down
    std::vector<int> played;  // slots pressed once the focus is back, in order
    const char* played_line;  // what the line reads then
};

const FocusCase CASES[] = {
    {"ACG", {0, 2, 6}, "a c   g", {1, 3}, " b d   "},
    {"AllButG", {0, 1, 2, 3, 4, 5}, "abcdef ", {6}, "      g"},
    {"AllSeven", {0, 1, 2, 3, 4, 5, 6}, "abcdefg", {}, "       "},
    {"ACGThenGAndA", {0, 2, 6}, "a c   g", {6, 0}, "a     g"},
};

void PrintTo(const FocusCase& focus_case, std::ostream* out)
{
    *out << focus_case.name;
}

std::vector<unsigned long> keysyms(const std::vector<int>& slots)
{
    std::vector<unsigned long> keys;
    for (int slot : slots)
        keys.push_back(note_key(slot).keysym);
    return keys;
}

std::string describe(const std::vector<int>& slots)
{
    std::string notes;
    for (int slot : slots)
        notes += std::string(" ") + (slot >= 0 && slot < rig::piano::NOTE_COUNT ? note_key(slot).note : "?");
    return notes.empty() ? " none" : notes;
}

class FocusMovesAway : public PianoSession, public ::testing::WithParamInterface<FocusCase> {
protected:
    // The held keys pressed in the piano, and shown.
    void hold(const FocusCase& c)
    {
        const rig::KeyTimes down = run().press_together(keysyms(c.held));
        const auto [holding, shown] =
            wait_for_frame(down, [&](const rig::Image& i) { return held_line_errors(i, c.held_line).empty(); });
        ASSERT_TRUE(shown) << "with the keys held the line should read \"" << c.held_line
                           << "\":" << held_line_errors(holding, c.held_line) << " " << keep(holding, "holding");
    }

    // The focus taken by the other window and the held keys let go there:
    // the line must be empty. Then the focus back in the piano.
    void release_elsewhere(const FocusCase& c, rig::XClient& other, rig::WindowId own)
    {
        const rig::WindowId piano = run().window();
        ASSERT_TRUE(other.focus(own, rig::SHOW_LIMIT)) << "the other client could not take the focus";
        const rig::KeyTimes up = run().release_together(keysyms(c.held));
        const auto [away, cleared] =
            wait_for_frame(up, [](const rig::Image& i) { return held_line_errors(i, "       ").empty(); });
        EXPECT_TRUE(cleared) << "the keys went up while another window had the focus: the held-note line should "
                                "be empty, but it is"
                             << held_line_errors(away, "       ") << " " << keep(away, "focus-away");
        ASSERT_TRUE(other.focus(piano, rig::SHOW_LIMIT)) << "the focus did not come back to the piano";
        ASSERT_TRUE(run().running()) << "the piano ended while the focus was away";
    }

    // Back in the piano the other keys play: the first one's note heard,
    // all of them shown.
    void play(const FocusCase& c, const rig::Recorder& recorder)
    {
        const rig::piano::NoteKey& first = note_key(c.played.front());
        rig::KeyTimes last = run().press(first.keysym);
        const rig::HeardNote note = rig::hear_note(recorder, first, last);
        ASSERT_TRUE(note.onset && note.hz) << "back in the piano: " << note.fault;
        EXPECT_EQ(note.fault, "") << "back in the piano";

        for (std::size_t i = 1; i < c.played.size(); ++i)
            last = run().press(note_key(c.played[i]).keysym);
        const auto [back, drawn] =
            wait_for_frame(last, [&](const rig::Image& i) { return held_line_errors(i, c.played_line).empty(); });
        EXPECT_TRUE(drawn) << "back in the piano the line should read \"" << c.played_line
                           << "\":" << held_line_errors(back, c.played_line) << " " << keep(back, "back");
    }
};

TEST_P(FocusMovesAway, KeysReleasedElsewhereLeaveTheLineAndTheOtherKeysPlay)
{
    const FocusCase& c = GetParam();
    rig::Recorder& recorder = record();
    rig::XClient& other = client();
    const rig::WindowId own = other.own_window(rig::SHOW_LIMIT);
    ASSERT_NE(own, 0u) << "the other client's window never mapped";
    ASSERT_TRUE(other.focus(run().window(), rig::SHOW_LIMIT)) << "the piano did not get the focus back";

    ASSERT_NO_FATAL_FAILURE(hold(c));
    ASSERT_NO_FATAL_FAILURE(release_elsewhere(c, other, own));
    if (c.played.empty())
        return;
    // The held notes ring to their samples' end; the next note is heard
    // alone once they are over.
    ASSERT_TRUE(rig::wait_rung_out(recorder, c.held)) << "the held notes never fell silent";
    ASSERT_NO_FATAL_FAILURE(play(c, recorder));

    // One sounding per press: the held keys', then one for each press back
    // in the window, in order.
    std::vector<int> expected = c.held;
    expected.insert(expected.end(), c.played.begin(), c.played.end());
    calls().update();
    const std::vector<int> started = rig::started_slots(calls().calls());
    EXPECT_EQ(started, expected) << "the program should have started" << describe(expected) << ", it started"
                                 << describe(started);
}

INSTANTIATE_TEST_SUITE_P(Held, FocusMovesAway, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
