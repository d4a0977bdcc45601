// The piano as its user meets it, on every system the rig runs it (wine.h):
// the native build, and the Windows build under Wine, into which no preload
// sees. So nothing here reads the program's calls: each case is judged from
// the keys the rig sent, the window's pixels and the sound heard at the
// sound server, against the promises. The window, each key's note, presses
// that layer and sound on after their release, a chord, the three ways to
// end it and the start-ups that fail on the piano's own data. How long
// things take is printed as figures, not judged: under Wine, Wine sets it.
#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "data_faults.h"
#include "hearing.h"
#include "keys_heard.h"
#include "promises.h"
#include "screen_text.h"
#include "session.h"

namespace e2e {
namespace {

using namespace rig::piano;

double ms_between(rig::Clock::time_point from, rig::Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// How long the piano may take to start: under Wine, Wine's own server and
// desktop process start first.
rig::milliseconds start_limit()
{
    return rig::windows_piano() ? rig::WINE_READY_LIMIT : rig::READY_LIMIT;
}

// Every run as it comes, nothing preloaded.
class BlackBox : public PianoSession {
protected:
    void configure(rig::RunOptions& options) const override { options.preload.reset(); }
};

// ---------------------------------------------------------------- the window

using Window = BlackBox;

// 1440 x 900, black but for the title, white, exactly where the font puts
// it: centred, its line's top at half the height.
TEST_F(Window, BlackWithTheTitleWhereTheFontPutsIt)
{
    const rig::Box expected = ruler().ink(TITLE, CENTRE_X, TITLE_TOP);
    const auto [image, drawn] = run().capture_until(
        [&](const rig::Image& i) { return near(rig::bright_box(i, rig::whole(i), LIT), expected, 1); });
    const auto shot = keep(image, "title");
    ASSERT_EQ(image.width, WINDOW_WIDTH) << shot;
    ASSERT_EQ(image.height, WINDOW_HEIGHT) << shot;
    EXPECT_TRUE(drawn) << "title lit at " << rig::bright_box(image, rig::whole(image), LIT).describe()
                       << ", the font puts it at " << expected.describe() << "; " << shot;
    const rig::Box around = grown(expected, 2);
    int lit_elsewhere = 0;
    int white = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const auto* p = image.at(x, y);
            const bool inside = x >= around.left && x <= around.right && y >= around.top && y <= around.bottom;
            lit_elsewhere += !inside && (p[0] | p[1] | p[2]) != 0;
            white += inside && p[0] >= 250 && p[1] >= 250 && p[2] >= 250;
        }
    }
    EXPECT_EQ(lit_elsewhere, 0) << lit_elsewhere << " pixels not black outside the title; " << shot;
    EXPECT_GT(white, 0) << "the title has no white pixel; " << shot;
}

struct Held {
    const char* name;
    std::vector<unsigned long> keys;
    const char* line;
};

void PrintTo(const Held& held, std::ostream* out)
{
    *out << held.name << " (\"" << held.line << "\")";
}

const Held HELD[] = {
    {"ACG", {XK_a, XK_c, XK_g}, "a c   g"},
    {"AllSeven", note_keysyms(), "abcdefg"},
};

class HeldLine : public BlackBox, public ::testing::WithParamInterface<Held> {};

// The letters of the keys held, each in its place below the title, which
// stays as it was; gone once they are let go.
TEST_P(HeldLine, ShowsTheKeysHeldUntilLetGo)
{
    const Held& held = GetParam();
    run().press_together(held.keys);
    const auto [image, shown] =
        run().capture_until([&](const rig::Image& i) { return held_line_errors(i, held.line).empty(); });
    const auto shot = keep(image, "held");
    EXPECT_TRUE(shown) << "the held-note line should read \"" << held.line
                       << "\":" << held_line_errors(image, held.line) << " " << shot;
    const rig::Box title = rig::bright_box(image, title_band(), LIT);
    EXPECT_TRUE(near(title, ruler().ink(TITLE, CENTRE_X, TITLE_TOP), 1))
        << "title lit at " << title.describe() << " with keys held; " << shot;
    run().release_all();
    const auto [after, cleared] =
        run().capture_until([](const rig::Image& i) { return rig::bright_box(i, held_band(), LIT).empty(); });
    EXPECT_TRUE(cleared) << "with the keys let go the held-note line should be empty, lit at "
                         << rig::bright_box(after, held_band(), LIT).describe() << "; " << keep(after, "released");
}

INSTANTIATE_TEST_SUITE_P(Keys, HeldLine, ::testing::ValuesIn(HELD),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the notes

class NoteKeys : public BlackBox, public ::testing::WithParamInterface<NoteKey> {};

// Each key's note, at its pitch, no sooner than the key and soon after it.
TEST_P(NoteKeys, SoundTheirNoteAtItsPitch)
{
    const NoteKey& key = GetParam();
    rig::Recorder& recorder = record();
    const rig::KeyTimes down = run().press(key.keysym);
    const rig::HeardNote note = rig::hear_note(recorder, key, down);
    run().release(key.keysym);
    ASSERT_TRUE(note.onset) << note.fault;
    EXPECT_EQ(note.fault, "");
    std::cout << "[ figures  ] key " << key.key << " to the ear: " << 1000.0 * (*note.onset - note.sent) << " ms, "
              << note.hz.value_or(0) << " Hz (" << key.note << " is " << key.hz << " Hz)\n";
}

INSTANTIATE_TEST_SUITE_P(Keys, NoteKeys, ::testing::ValuesIn(note_keys()),
                         [](const auto& info) { return std::string(info.param.key) + "_" + info.param.note; });

using Presses = BlackBox;

// Three presses of a key, each let go after a moment: three whole notes
// layered, each sounding on to the end of its sample.
TEST_F(Presses, LayerAndSoundOnAfterTheirRelease)
{
    const NoteKey& key = note_key(0);
    const rig::Sound note = note_file(key);
    rig::Recorder& recorder = record();
    const Stimulus keys = press_repeatedly(run(), key);
    ASSERT_NO_FATAL_FAILURE(check_spacing(keys));
    const rig::Heard heard = rig::hear(recorder, note.seconds() + 0.6, rig::RING_OUT_LIMIT);
    ASSERT_TRUE(heard.onset) << "nothing heard after " << PRESSES << " presses of key " << key.key << "; "
                             << heard.mended.describe();
    // Each note after its key, wherever the system's mixer put it.
    std::vector<double> pressed_at;
    for (const rig::KeyTimes& press : keys.pressed)
        pressed_at.push_back(recorder.position_at(press.sent));
    const rig::FoundNotes found = rig::find_layered_after_keys(heard, note, pressed_at);
    judge_layered(found, note, where_layered(keys, recorder, pressed_at, found),
                  rig::windows_piano() ? MixerSteps::free : MixerSteps::whole_blocks);
}

using Chord = BlackBox;

// The seven keys in one burst: the seven notes, equally loud, none before
// its key, all within promise::CHORD_WITHIN_BLOCKS mixer blocks of the
// first.
TEST_F(Chord, SevenKeysInOneBurstSoundTogether)
{
    const std::vector<rig::Sound> notes = note_files();
    rig::Recorder& recorder = record();
    const rig::KeyTimes down = run().press_together(note_keysyms());
    const rig::Heard heard = rig::hear(recorder, 1.2, HEAR_LIMIT);
    // All seven reached it: held, they all show.
    const auto [image, shown] =
        run().capture_until([](const rig::Image& i) { return held_line_errors(i, "abcdefg").empty(); });
    EXPECT_TRUE(shown) << "with the seven keys held the held-note line should read \"abcdefg\":"
                       << held_line_errors(image, "abcdefg") << " " << keep(image, "held");
    run().release_together(note_keysyms());
    ASSERT_TRUE(heard.onset) << "nothing heard after pressing A to G together; " << heard.mended.describe();
    // Each note looked for no later than the promise lets it start (a
    // block more, to tell a late one): one found further on would only
    // stand in for part of another's sound.
    constexpr double BLOCK_S = static_cast<double>(rig::MIXER_BLOCK) / rig::SAMPLE_RATE;
    const rig::FoundNotes chord = rig::find_together(heard, notes, (rig::promise::CHORD_WITHIN_BLOCKS + 1) * BLOCK_S);
    std::vector<double> ms;
    const std::string starts = chord_starts(chord, *heard.onset, ms);
    judge_chord_sound(chord, *heard.onset, recorder.position_at(down.sent), starts);
    const double spread = *std::max_element(ms.begin(), ms.end()) - *std::min_element(ms.begin(), ms.end());
    constexpr double BLOCK_MS = rig::MIXER_BLOCK * 1000.0 / rig::SAMPLE_RATE;
    EXPECT_LE(spread, rig::promise::CHORD_WITHIN_BLOCKS * BLOCK_MS + 1.0)
        << "the chord's notes should start within " << rig::promise::CHORD_WITHIN_BLOCKS
        << " mixer blocks of each other; starts (ms after the first sound):" << starts << "; "
        << chord.mended.describe();
    std::cout << "[ chord    ] starts (ms after the first sound):" << starts << "\n";
}

// ---------------------------------------------------------------- idle

// Left alone for a few seconds it still shows its title; what the idle
// window costs (the piano's process, from /proc) is a figure.
using Idle = BlackBox;

double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Past the name in parentheses, which may hold spaces: utime and stime
    // are the 12th and 13th fields after it.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(Idle, KeepsItsTitleWhileLeftAlone)
{
    constexpr auto LEFT_ALONE = std::chrono::seconds{3};
    const double before = cpu_seconds(run().pid());
    const auto from = rig::Clock::now();
    // A figure over a stretch of time, not a wait for a result.
    std::this_thread::sleep_for(LEFT_ALONE);
    const double used = cpu_seconds(run().pid()) - before;
    const double seconds = std::chrono::duration<double>(rig::Clock::now() - from).count();
    std::cout << "[ figures  ] idle: " << 100.0 * used / seconds << " % of a core over " << seconds << " s\n";
    const rig::Box expected = ruler().ink(TITLE, CENTRE_X, TITLE_TOP);
    const auto [image, drawn] = run().capture_until(
        [&](const rig::Image& i) { return near(rig::bright_box(i, rig::whole(i), LIT), expected, 1); });
    EXPECT_TRUE(drawn) << "after " << seconds << " s alone the window no longer shows its title; "
                       << keep(image, "idle");
}

// ---------------------------------------------------------------- the start

class FirstFrame : public BlackBox {
protected:
    bool starts_ready() const override { return false; }
};

TEST_F(FirstFrame, IsTheTitle)
{
    const auto launched = rig::Clock::now();
    ASSERT_EQ(run().wait_ready(start_limit()), "");
    std::cout << "[ figures  ] launch to the title drawn: " << ms_between(launched, rig::Clock::now()) << " ms\n";
}

// ---------------------------------------------------------------- the end

struct Ending {
    const char* name;
    std::function<void(rig::PianoRun&)> request;
};

void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

const Ending ENDINGS[] = {
    {"Q", [](rig::PianoRun& run) { run.quit(); }},
    {"Escape",
     [](rig::PianoRun& run) {
         run.press(ESCAPE_KEY);
         run.release(ESCAPE_KEY);
     }},
    {"CloseButton", [](rig::PianoRun& run) { run.close(); }},
};

class Ends : public BlackBox, public ::testing::WithParamInterface<Ending> {};

// With status 0, saying nothing, nothing of it left running.
TEST_P(Ends, WithStatusZeroSayingNothing)
{
    const auto asked = rig::Clock::now();
    GetParam().request(run());
    const rig::EndCheck end = rig::check_end(run(), 0);
    EXPECT_EQ(end.faults, "");
    if (end.result.exited)
        std::cout << "[ figures  ] " << GetParam().name
                  << " to the end of the process: " << ms_between(asked, end.result.ended) << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Requests, Ends, ::testing::ValuesIn(ENDINGS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- start-ups that fail

class FailedStart : public BlackBox, public ::testing::WithParamInterface<DataFault> {
protected:
    bool starts_ready() const override { return false; }
    void configure(rig::RunOptions& options) const override
    {
        BlackBox::configure(options);
        options.working_dir = data_folder_copy(rig::artefacts_dir(options.name));
        GetParam().spoil(options.working_dir);
    }
};

// Its one line, ended as the system ends a line, and status 1.
TEST_P(FailedStart, SaysItsLineAndEndsWithStatusOne)
{
    const rig::EndCheck end = rig::check_end(run(), 1, {GetParam().line}, start_limit());
    EXPECT_EQ(end.faults, "");
}

INSTANTIATE_TEST_SUITE_P(Data, FailedStart, ::testing::ValuesIn(data_faults()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
