// The program's own table of its notes, held against the build's list
// (PIANO_NOTES, as rig::piano reads it): a note key for every note of the
// list and no more (app/note_keys.h), and in each note slot the sample file
// the build rendered for that slot's note (sound/note_bank.cpp).
#include <gtest/gtest.h>

#include <allegro5/allegro.h>
#include <allegro5/allegro_acodec.h>
#include <allegro5/allegro_audio.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "app/note_keys.h"
#include "audio_addon.h"
#include "piano.h"
#include "rig.h"
#include "sound/note_bank.h"

namespace {

using rig::piano::note_keys;
using rig::piano::NoteKey;

int keycode_of(const NoteKey& key)
{
    return ALLEGRO_KEY_A + (key.letter - 'a');
}

TEST(ProgramNotes, AKeyForEveryNoteOfTheBuildAndNoMore)
{
    EXPECT_EQ(NOTE_COUNT, static_cast<int>(note_keys().size())) << "note slots in the program's note bank";
    for (const NoteKey& key : note_keys()) {
        EXPECT_TRUE(is_note_key(keycode_of(key))) << "key " << key.key << " should play " << key.note;
        EXPECT_EQ(note_slot_of_key(keycode_of(key)), key.slot) << "key " << key.key;
    }
    const int after_last = keycode_of(note_keys().back()) + 1;
    EXPECT_FALSE(is_note_key(after_last)) << "the key after " << note_keys().back().key << " plays a note";
}

bool same_sound(ALLEGRO_SAMPLE* a, ALLEGRO_SAMPLE* b)
{
    const auto bytes = [](ALLEGRO_SAMPLE* s) {
        return al_get_sample_length(s) * al_get_channel_count(al_get_sample_channels(s)) *
               al_get_audio_depth_size(al_get_sample_depth(s));
    };
    return bytes(a) == bytes(b) && std::memcmp(al_get_sample_data(a), al_get_sample_data(b), bytes(a)) == 0;
}

// The bank is loaded in a working folder that holds the build's notes and
// nothing else, so a file name of the program's own that is not the build's
// fails the load; each slot's sample is then compared with the build's file
// for that slot's note, so two notes swapped in the table fail too.
TEST(ProgramNotes, EachSlotLoadsTheBuildsFileForItsNote)
{
    const std::filesystem::path artefacts = rig::artefacts_dir("unit-program-notes");
    const std::filesystem::path work = artefacts / "work";
    std::filesystem::create_directories(work / "media");
    for (const NoteKey& key : note_keys())
        std::filesystem::create_symlink(rig::build_dir() / key.file, work / key.file);

    ASSERT_TRUE(start_audio_addon());
    ASSERT_TRUE(al_init_acodec_addon());
    ALLEGRO_MIXER* mixer = al_create_mixer(rig::SAMPLE_RATE, ALLEGRO_AUDIO_DEPTH_FLOAT32, ALLEGRO_CHANNEL_CONF_2);
    ASSERT_NE(mixer, nullptr);
    ALLEGRO_SAMPLE* samples[NOTE_COUNT] = {};
    const auto pool = std::make_unique<note_pool_row[]>(NOTE_COUNT);

    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(work);
    const bool loaded = load_note_bank(mixer, samples, pool.get());
    std::filesystem::current_path(here);
    EXPECT_TRUE(loaded) << "the program's note bank names a file the build does not make (its line is above)";

    for (const NoteKey& key : note_keys()) {
        ALLEGRO_SAMPLE* built = al_load_sample((rig::build_dir() / key.file).c_str());
        ASSERT_NE(built, nullptr) << "cannot load " << rig::build_dir() / key.file;
        EXPECT_TRUE(samples[key.slot] && same_sound(samples[key.slot], built))
            << "note slot " << key.slot << " (key " << key.key << ") does not sound " << key.file;
        al_destroy_sample(built);
    }
    release_note_bank(samples, pool.get());
    al_destroy_mixer(mixer);
    if (!::testing::Test::HasFailure())
        std::filesystem::remove_all(artefacts);
}

}  // namespace
