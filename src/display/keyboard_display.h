// What the window shows: the title line and, 100 pixels below it, the
// held-note line with the letter of every note key that is down. main holds
// the line, the font and the colours; this side only changes and draws them.
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>

// Seven positions, one per note slot, each a space or that slot's letter.
constexpr int HELD_NOTE_LINE_SIZE = 8;
constexpr char NO_NOTES_HELD[HELD_NOTE_LINE_SIZE] = "       ";

void set_held_note(char held_note_line[HELD_NOTE_LINE_SIZE], int slot);
void clear_held_note(char held_note_line[HELD_NOTE_LINE_SIZE], int slot);
// Whether the line shows the slot's letter.
bool is_note_held(const char held_note_line[HELD_NOTE_LINE_SIZE], int slot);
// Blanks every position: at the start, and when key-ups can no longer
// arrive.
void clear_all_held_notes(char held_note_line[HELD_NOTE_LINE_SIZE]);

// Opens "musicals.ttf" from the working directory; null after writing the
// failure line.
ALLEGRO_FONT* load_display_font();
void release_display_font(ALLEGRO_FONT* font);

// Clears to black, draws both lines in white, centred across the display:
// the title's top at half its height, the held-note line's 100 pixels
// lower; flips.
void draw_frame(ALLEGRO_FONT* font, ALLEGRO_COLOR black, ALLEGRO_COLOR white, int width, int height,
                const char held_note_line[HELD_NOTE_LINE_SIZE]);
