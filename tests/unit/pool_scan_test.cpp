// The pool scan of play_note, on real Allegro instances (audio_addon.h).
// The mixer is attached to no voice, so nothing is ever mixed: an instance set
// playing stays playing until the test stops it, which makes every pool state
// reachable at will.
#include <gtest/gtest.h>

#include <allegro5/allegro.h>
#include <allegro5/allegro_audio.h>
#include <memory>
#include <vector>

#include "audio_addon.h"
#include "promises.h"
#include "rig.h"
#include "sound/note_bank.h"

namespace {

using rig::promise::SOUNDINGS_PER_NOTE;

constexpr int SLOT = 2;

class PoolScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(start_audio_addon()); }

    void SetUp() override
    {
        mixer = al_create_mixer(rig::SAMPLE_RATE, ALLEGRO_AUDIO_DEPTH_FLOAT32, ALLEGRO_CHANNEL_CONF_2);
        ASSERT_NE(mixer, nullptr);
        sample = al_create_sample(frames.data(), frames.size(), rig::SAMPLE_RATE, ALLEGRO_AUDIO_DEPTH_INT16,
                                  ALLEGRO_CHANNEL_CONF_1, false);
        ASSERT_NE(sample, nullptr);
        // Two full rows, so a test can see that one row's state leaves the other alone.
        for (int slot : {SLOT, SLOT + 1}) {
            for (ALLEGRO_SAMPLE_INSTANCE*& instance : pool[slot]) {
                instance = al_create_sample_instance(sample);
                ASSERT_NE(instance, nullptr);
                ASSERT_TRUE(al_attach_sample_instance_to_mixer(instance, mixer));
            }
        }
    }

    void TearDown() override
    {
        samples[SLOT] = sample;
        samples[SLOT + 1] = nullptr;  // one sample serves both rows: destroy it once
        release_note_bank(samples, pool.get());
        for (ALLEGRO_SAMPLE_INSTANCE* instance : pool[SLOT + 1])
            al_destroy_sample_instance(instance);
        al_destroy_mixer(mixer);
    }

    std::vector<int> playing(int slot) const
    {
        std::vector<int> indices;
        for (int i = 0; i < SOUNDINGS_PER_NOTE; ++i) {
            if (al_get_sample_instance_playing(pool[slot][i]))
                indices.push_back(i);
        }
        return indices;
    }

    std::vector<int16_t> frames = std::vector<int16_t>(4410, 1000);
    ALLEGRO_MIXER* mixer = nullptr;
    ALLEGRO_SAMPLE* sample = nullptr;
    ALLEGRO_SAMPLE* samples[NOTE_COUNT] = {};
    std::unique_ptr<note_pool_row[]> pool = std::make_unique<note_pool_row[]>(NOTE_COUNT);
};

TEST_F(PoolScan, EachPressTakesTheLowestIdleInstance)
{
    EXPECT_TRUE(play_note(SLOT, pool.get()));
    EXPECT_EQ(playing(SLOT), (std::vector<int>{0}));
    EXPECT_TRUE(play_note(SLOT, pool.get()));
    EXPECT_TRUE(play_note(SLOT, pool.get()));
    EXPECT_EQ(playing(SLOT), (std::vector<int>{0, 1, 2}));

    // Instance 1 finishes: the next press takes it again, not instance 3.
    al_set_sample_instance_playing(pool[SLOT][1], false);
    EXPECT_TRUE(play_note(SLOT, pool.get()));
    EXPECT_EQ(playing(SLOT), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(playing(SLOT + 1).empty());
}

TEST_F(PoolScan, AFullRowGivesFalseAndStartsNothing)
{
    for (int i = 0; i < SOUNDINGS_PER_NOTE; ++i)
        ASSERT_TRUE(play_note(SLOT, pool.get())) << "press " << i;
    EXPECT_FALSE(play_note(SLOT, pool.get()));
    EXPECT_EQ(playing(SLOT).size(), static_cast<size_t>(SOUNDINGS_PER_NOTE));

    // The other notes still sound on their keys.
    EXPECT_TRUE(play_note(SLOT + 1, pool.get()));
    EXPECT_EQ(playing(SLOT + 1), (std::vector<int>{0}));
}

}  // namespace
