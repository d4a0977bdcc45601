// The piano's facts. The note names are the build's list (PIANO_NOTES);
// everything else about a note follows from its place in that list.
#include "piano.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace rig::piano {

namespace {

// "C3" -> 130.81: equal temperament, A4 = 440 Hz.
double pitch_of(const std::string& note)
{
    // A letter's position is its semitones above C, the spaces standing for the sharps: E is 4, F
    // is 5, A is 9.
    static const std::string names = "C D EF G A B";
    const auto semitone = names.find(note.at(0));
    if (semitone == std::string::npos || note.size() != 2)
        throw std::logic_error("not a natural note name: " + note);
    const int octave = note[1] - '0';
    // C3 gives 12 * 4 + 0 = 48, which is 21 semitones below A4's 69, so 440 * 2^(-1.75) = 130.81.
    // Dividing by 12.0 keeps the fraction.
    const int midi = 12 * (octave + 1) + static_cast<int>(semitone);
    return 440.0 * std::pow(2.0, (midi - 69) / 12.0);
}

struct Names {
    std::vector<std::string> notes;
    std::vector<std::string> files;
    std::vector<std::string> keys;
};

const Names& names()
{
    // Built once and never changed afterwards, because note_keys() takes c_str() pointers into
    // these strings.
    static const Names all = [] {
        Names n;
        std::istringstream list(PIANO_NOTES);
        for (std::string note; list >> note;) {
            // The key's letter comes from the number of notes stored so far, so this must run
            // before the note itself is added: the first note gets A, the seventh G.
            n.keys.push_back(std::string(1, static_cast<char>('A' + n.notes.size())));
            n.files.push_back("media/Piano.ff." + note + ".ogg");
            n.notes.push_back(note);
        }
        // note_keys() indexes these lists by slot up to NOTE_COUNT, so a list of another length
        // must stop here.
        if (n.notes.size() != NOTE_COUNT)
            throw std::logic_error("PIANO_NOTES does not name seven notes: " PIANO_NOTES);
        return n;
    }();
    return all;
}

}  // namespace

const std::array<NoteKey, NOTE_COUNT>& note_keys()
{
    static const std::array<NoteKey, NOTE_COUNT> table = [] {
        std::array<NoteKey, NOTE_COUNT> t{};
        const Names& n = names();
        for (int slot = 0; slot < NOTE_COUNT; ++slot) {
            const auto i = static_cast<std::size_t>(slot);
            t[i] = {slot,
                    static_cast<char>('a' + slot),
                    n.keys[i].c_str(),
                    XK_a + static_cast<unsigned long>(slot),
                    n.notes[i].c_str(),
                    pitch_of(n.notes[i]),
                    n.files[i].c_str()};
        }
        return t;
    }();
    return table;
}

const NoteKey& note_key(int slot)
{
    // A negative slot turns into a huge index, so at() throws std::out_of_range for it as for one
    // too large.
    return note_keys().at(static_cast<std::size_t>(slot));
}

void PrintTo(const NoteKey& key, std::ostream* out)
{
    *out << "key " << key.key << " (" << key.note << ")";
}

std::vector<unsigned long> note_keysyms()
{
    std::vector<unsigned long> keysyms;
    for (const NoteKey& key : note_keys())
        keysyms.push_back(key.keysym);
    return keysyms;
}

Box title_band()
{
    // The bottom edge is inclusive, so the band is exactly LINE_BAND rows high.
    return {0, TITLE_TOP, WINDOW_WIDTH - 1, TITLE_TOP + LINE_BAND - 1};
}

Box held_band()
{
    return {0, HELD_TOP, WINDOW_WIDTH - 1, HELD_TOP + LINE_BAND - 1};
}

}  // namespace rig::piano
