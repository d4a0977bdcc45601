// Held-note line, display font and frame drawing.
#include "keyboard_display.h"

#include <allegro5/allegro_ttf.h>
#include <algorithm>
#include <cstdio>

namespace {

// Letter of each note slot; by keycode, so Shift and Caps Lock never matter.
const char abcdefg[8] = "abcdefg";

}  // namespace

void set_held_note(char held_note_line[HELD_NOTE_LINE_SIZE], int slot)
{
    held_note_line[slot] = abcdefg[slot];
}

void clear_held_note(char held_note_line[HELD_NOTE_LINE_SIZE], int slot)
{
    held_note_line[slot] = ' ';
}

bool is_note_held(const char held_note_line[HELD_NOTE_LINE_SIZE], int slot)
{
    return held_note_line[slot] == abcdefg[slot];
}

void clear_all_held_notes(char held_note_line[HELD_NOTE_LINE_SIZE])
{
    std::copy(NO_NOTES_HELD, NO_NOTES_HELD + HELD_NOTE_LINE_SIZE, held_note_line);
}

ALLEGRO_FONT* load_display_font()
{
    // Size 72 is the em square in pixels; the addon keeps the file open and
    // renders glyphs as they are first drawn.
    ALLEGRO_FONT* font = al_load_ttf_font("musicals.ttf", 72, 0);
    if (!font)
        std::fprintf(stderr, "al_load_ttf_font failed\n");
    return font;
}

void release_display_font(ALLEGRO_FONT* font)
{
    if (font)
        al_destroy_font(font);
}

void draw_frame(ALLEGRO_FONT* font, ALLEGRO_COLOR black, ALLEGRO_COLOR white, int width, int height,
                const char held_note_line[HELD_NOTE_LINE_SIZE])
{
    al_clear_to_color(black);
    // Exact halves, unsnapped: an odd width puts the centre on a half pixel.
    const float x = static_cast<float>(width * 0.5);
    const float title_y = static_cast<float>(height * 0.5);
    const float held_y = static_cast<float>(height * 0.5 + 100);
    al_draw_text(font, white, x, title_y, ALLEGRO_ALIGN_CENTRE, "abcdefg ABCDEFG");
    al_draw_text(font, white, x, held_y, ALLEGRO_ALIGN_CENTRE, held_note_line);
    al_flip_display();
}
