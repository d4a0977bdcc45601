// Which keys play: A to G are Allegro keycodes 1 to 7, note slots 0 to 6.
#pragma once

#include <allegro5/keycodes.h>

constexpr bool is_note_key(int keycode)
{
    return keycode >= ALLEGRO_KEY_A && keycode <= ALLEGRO_KEY_G;
}

constexpr int note_slot_of_key(int keycode)
{
    return keycode - ALLEGRO_KEY_A;
}

constexpr bool is_quit_key(int keycode)
{
    return keycode == ALLEGRO_KEY_Q || keycode == ALLEGRO_KEY_ESCAPE;
}
