// Which keys play which note slot, and which keys quit.
#include <gtest/gtest.h>

#include <allegro5/keycodes.h>

#include "app/note_keys.h"

namespace {

TEST(NoteKeys, LettersAToGAreSlotsZeroToSix)
{
    // The order matters: a key's index in this array is the slot expected of it.
    const int keys[] = {ALLEGRO_KEY_A, ALLEGRO_KEY_B, ALLEGRO_KEY_C, ALLEGRO_KEY_D,
                        ALLEGRO_KEY_E, ALLEGRO_KEY_F, ALLEGRO_KEY_G};
    for (int slot = 0; slot < 7; ++slot) {
        EXPECT_TRUE(is_note_key(keys[slot])) << "slot " << slot;
        EXPECT_EQ(note_slot_of_key(keys[slot]), slot);
        // No note key may also quit, or playing that note would end the program.
        EXPECT_FALSE(is_quit_key(keys[slot]));
    }
}

TEST(NoteKeys, OtherKeysPlayNothing)
{
    // In Allegro's key codes 0 lies just below A and H just above G, so a range one too wide at
    // either end fails here.
    const int keys[] = {0,
                        ALLEGRO_KEY_H,
                        ALLEGRO_KEY_Q,
                        ALLEGRO_KEY_Z,
                        ALLEGRO_KEY_ESCAPE,
                        ALLEGRO_KEY_LSHIFT,
                        ALLEGRO_KEY_RSHIFT,
                        ALLEGRO_KEY_LCTRL,
                        ALLEGRO_KEY_CAPSLOCK,
                        ALLEGRO_KEY_PAD_1,
                        ALLEGRO_KEY_1};
    for (int keycode : keys)
        EXPECT_FALSE(is_note_key(keycode)) << "keycode " << keycode;
}

TEST(NoteKeys, QAndEscapeQuit)
{
    EXPECT_TRUE(is_quit_key(ALLEGRO_KEY_Q));
    EXPECT_TRUE(is_quit_key(ALLEGRO_KEY_ESCAPE));
    // The first test already holds A to G to not quitting; these two stand for other keys.
    EXPECT_FALSE(is_quit_key(ALLEGRO_KEY_W));
    EXPECT_FALSE(is_quit_key(ALLEGRO_KEY_SPACE));
}

}  // namespace
