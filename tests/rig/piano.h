// What the piano is, as every test and tool needs to know it: its note keys
// (key, keysym, note, pitch, sample file), its quit keys, its data files and
// the layout of its window. The one place these facts are written down on
// the test side; the note names come from the build's own list (PIANO_NOTES
// in the top CMakeLists.txt), which also renders and installs the notes.
#pragma once

#include <X11/keysym.h>

#include <array>
#include <ostream>
#include <vector>

#include "rig.h"

namespace rig::piano {

constexpr int NOTE_COUNT = 7;

struct NoteKey {
    int slot;              // 0..6, the program's note slot
    char letter;           // 'a'..'g', as the held-note line shows it
    const char* key;       // "A".."G", for names and messages
    unsigned long keysym;  // XK_a..XK_g
    const char* note;      // "C3".."B3"
    double hz;             // its fundamental, equal temperament from A4 = 440 Hz
    const char* file;      // "media/Piano.ff.C3.ogg", relative to the working folder
};

// Key A is C3, not A3: the keys walk up the C major scale from C3.
const std::array<NoteKey, NOTE_COUNT>& note_keys();
const NoteKey& note_key(int slot);
// "key A (C3)", for gtest's messages about a parameter.
void PrintTo(const NoteKey& key, std::ostream* out);
// XK_a..XK_g: all seven note keys, for a chord.
std::vector<unsigned long> note_keysyms();

// Q and Escape end the program.
constexpr unsigned long QUIT_KEY = XK_q;
constexpr unsigned long ESCAPE_KEY = XK_Escape;

// The display font, relative to the working folder.
constexpr const char* FONT_FILE = "musicals.ttf";
constexpr int FONT_SIZE = 72;

// The window: 1440x900 and black; the title's line top at half the height,
// the held-note line 100 pixels lower, both centred on half the width.
constexpr const char* TITLE = "abcdefg ABCDEFG";
constexpr int WINDOW_WIDTH = 1440;
constexpr int WINDOW_HEIGHT = 900;
constexpr double CENTRE_X = WINDOW_WIDTH / 2.0;
constexpr int TITLE_TOP = WINDOW_HEIGHT / 2;
constexpr int HELD_TOP = TITLE_TOP + 100;
constexpr int LINE_BAND = 100;  // rows from a line's top that its glyphs fill

// The bands of rows each line's glyphs can occupy, the window wide.
Box title_band();
Box held_band();

}  // namespace rig::piano
