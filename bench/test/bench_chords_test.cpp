// Which mixer blocks a chord's notes were heard in, told from a recording
// made here of the piano's own note files: notes placed on the mixer's
// blocks, under notes still sounding from before and from an earlier chord,
// as in the benchmark's runs.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "chord_blocks.h"

namespace {

using rig::MIXER_BLOCK;
using rig::piano::NOTE_COUNT;

const std::array<rig::Sound, NOTE_COUNT>& files()
{
    static const std::array<rig::Sound, NOTE_COUNT> all = [] {
        std::array<rig::Sound, NOTE_COUNT> loaded;
        for (int slot = 0; slot < NOTE_COUNT; ++slot)
            loaded[static_cast<std::size_t>(slot)] =
                rig::load_sample_file(rig::build_dir() / rig::piano::note_key(slot).file);
        return loaded;
    }();
    return all;
}

// Where the mixer's blocks start in the recording.
long block_start(int block)
{
    constexpr long FIRST_BLOCK = 3000;
    return FIRST_BLOCK + block * MIXER_BLOCK;
}

// A note's call returns this long before the block that starts it.
constexpr double CALL_AHEAD = 0.040;

struct ChordCase {
    const char* name;
    std::vector<int> slots;   // in the order called
    std::vector<int> blocks;  // each note's block after the chord's first, in the order called
    // A dropout amid the earlier chord, which delays the rest of the
    // recording (the sink fell behind); or in the recording's first 50 ms,
    // amid a note that sounded before it began, delaying all that follows;
    // or amid this chord's notes, which replaces what they played then.
    enum class Dropout { none, delaying_before, delaying_at_the_start, replacing_amid } dropout = Dropout::none;
    // Expected:
    bool told = true;
    bool split = false;
    std::optional<std::vector<std::size_t>> split_after_calls;
};

void PrintTo(const ChordCase& c, std::ostream* out)
{
    *out << c.name;
}

class ChordBlocks : public testing::TestWithParam<ChordCase> {};

TEST_P(ChordBlocks, NotesToldByTheirMixerBlock)
{
    const ChordCase& c = GetParam();
    const std::vector<int> all_slots = {0, 1, 2, 3, 4, 5, 6};
    // Key-to-ear notes before the chords, placed as found; an earlier chord
    // in one block; then the chord of the case, about 0.2 s later.
    std::vector<rig::Placed> sounding = {
        {&files()[0], block_start(0)}, {&files()[3], block_start(19)}, {&files()[6], block_start(38)}};
    // A note that began before the recording: sound amid which a dropout in
    // its first 50 ms is heard as one.
    constexpr long BEFORE_THE_RECORDING = -20000;
    if (c.dropout == ChordCase::Dropout::delaying_at_the_start)
        sounding.insert(sounding.begin(), {&files()[5], BEFORE_THE_RECORDING});
    const int earlier_chord = 60, chord = 69;
    std::vector<rig::Placed> played = sounding;
    std::vector<bench::ChordPlayed> chords(2);
    const auto called = [](int block, std::size_t k) {
        return static_cast<double>(block_start(block)) / rig::SAMPLE_RATE - CALL_AHEAD +
               0.0001 * static_cast<double>(k);
    };
    for (std::size_t k = 0; k < all_slots.size(); ++k) {
        played.push_back({&files()[static_cast<std::size_t>(all_slots[k])], block_start(earlier_chord)});
        chords[0].slots.push_back(all_slots[k]);
        chords[0].called.push_back(called(earlier_chord, k));
    }
    for (std::size_t k = 0; k < c.slots.size(); ++k) {
        played.push_back({&files()[static_cast<std::size_t>(c.slots[k])], block_start(chord + c.blocks[k])});
        chords[1].slots.push_back(c.slots[k]);
        chords[1].called.push_back(called(chord + c.blocks[k], k));
    }
    // The chord is looked for from CHORD_LEAD before its first call, on the
    // timeline with the dropouts cut out, whatever dropped out before it.
    const long looked_from =
        std::lround(chords[1].called.front() * rig::SAMPLE_RATE) - std::lround(bench::CHORD_LEAD * rig::SAMPLE_RATE);
    const long length = block_start(chord + 12);
    rig::Sound recording;
    recording.samples = rig::mix(played, static_cast<std::size_t>(length));
    // As the sink hands it over: 16 bits.
    for (float& sample : recording.samples)
        sample = static_cast<float>(std::lround(sample * 32767.0) / 32767.0);
    constexpr long GAP = 300;
    if (c.dropout == ChordCase::Dropout::delaying_before) {
        recording.samples.insert(recording.samples.begin() + block_start(earlier_chord) + 3000, GAP, 0.0f);
        for (std::size_t k = 0; k < chords[1].called.size(); ++k)
            chords[1].called[k] += static_cast<double>(GAP) / rig::SAMPLE_RATE;
    } else if (c.dropout == ChordCase::Dropout::delaying_at_the_start) {
        // 5 ms into the recording (a dropout is seen only after 5 ms of
        // sound), 50 ms long: everything after it, the notes found before
        // the chords as well, lies that much later in the recording. The
        // lead before a chord, taken through the timeline's mapping as if it
        // were a time, would lose the 45 ms of it in the first 50 ms.
        constexpr long AT = 221, LONG_GAP = 2205;
        recording.samples.insert(recording.samples.begin() + AT, LONG_GAP, 0.0f);
        for (rig::Placed& note : sounding)
            if (note.start > AT)
                note.start += LONG_GAP;
        for (bench::ChordPlayed& played_chord : chords)
            for (double& call : played_chord.called)
                call += static_cast<double>(LONG_GAP) / rig::SAMPLE_RATE;
    } else if (c.dropout == ChordCase::Dropout::replacing_amid) {
        std::fill_n(recording.samples.begin() + block_start(chord) + 1500, GAP, 0.0f);
    }

    const auto heard =
        bench::hear_chords(recording, sounding, chords, static_cast<double>(length) / recording.rate, files());
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].untold, "");
    EXPECT_FALSE(heard[0].split());
    EXPECT_EQ(heard[0].blocks, std::vector<int>(NOTE_COUNT, 0));

    EXPECT_EQ(heard[1].untold.empty(), c.told) << heard[1].untold;
    EXPECT_EQ(heard[1].from, looked_from);
    if (c.dropout == ChordCase::Dropout::replacing_amid) {
        EXPECT_NE(heard[1].untold.find("a dropout of 7 ms amid it"), std::string::npos) << heard[1].untold;
    }
    if (!c.told)
        return;
    EXPECT_EQ(heard[1].split(), c.split);
    const int first = *std::min_element(c.blocks.begin(), c.blocks.end());
    std::vector<int> blocks;
    for (std::size_t k = 0; k < c.blocks.size(); ++k) {
        blocks.push_back(c.blocks[k] - first);
        // On the recording with its dropouts cut out: where the program put it.
        EXPECT_NEAR(heard[1].starts[k], block_start(chord + c.blocks[k]), 2) << "note called " << k + 1;
    }
    EXPECT_EQ(heard[1].blocks, blocks);
    EXPECT_EQ(heard[1].split_after_calls(), c.split_after_calls);
}

using Dropout = ChordCase::Dropout;
using Calls = std::vector<std::size_t>;

INSTANTIATE_TEST_SUITE_P(
    Cases, ChordBlocks,
    testing::Values(
        ChordCase{"one_block", {3, 1, 4, 0, 6, 2, 5}, {0, 0, 0, 0, 0, 0, 0}, Dropout::none, true, false, Calls{}},
        ChordCase{"split_after_the_fifth_call",
                  {0, 1, 2, 3, 4, 5, 6},
                  {0, 0, 0, 0, 0, 1, 1},
                  Dropout::none,
                  true,
                  true,
                  Calls{5}},
        ChordCase{"the_last_called_a_block_late",
                  {6, 5, 4, 3, 2, 1, 0},
                  {0, 0, 0, 0, 0, 0, 1},
                  Dropout::none,
                  true,
                  true,
                  Calls{6}},
        ChordCase{"the_first_called_a_block_late",
                  {2, 0, 1, 3, 4, 5, 6},
                  {1, 0, 0, 0, 0, 0, 0},
                  Dropout::none,
                  true,
                  true,
                  std::nullopt},
        ChordCase{
            "over_three_blocks", {0, 1, 2, 3, 4, 5, 6}, {0, 0, 1, 1, 2, 2, 2}, Dropout::none, true, true, Calls{2, 4}},
        ChordCase{"split_after_a_dropout_that_delayed_the_rest",
                  {0, 1, 2, 3, 4, 5, 6},
                  {0, 0, 0, 1, 1, 1, 1},
                  Dropout::delaying_before,
                  true,
                  true,
                  Calls{3}},
        ChordCase{"after_a_dropout_in_the_first_50_ms",
                  {0, 1, 2, 3, 4, 5, 6},
                  {0, 0, 0, 0, 0, 0, 0},
                  Dropout::delaying_at_the_start,
                  true,
                  false,
                  Calls{}},
        ChordCase{"a_dropout_that_replaced_its_sound",
                  {0, 1, 2, 3, 4, 5, 6},
                  {0, 0, 0, 0, 0, 0, 0},
                  Dropout::replacing_amid,
                  false,
                  false,
                  std::nullopt}),
    [](const testing::TestParamInfo<ChordCase>& info) { return std::string(info.param.name); });

}  // namespace
