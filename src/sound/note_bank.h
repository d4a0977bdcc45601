// The sound side of the piano: the output chain (one voice, one mixer) and the
// note bank (seven decoded samples, each with a pool of ready instances).
// The bank owns no storage: main holds every handle and hands it in.
#pragma once

#include <allegro5/allegro_audio.h>

constexpr int NOTE_COUNT = 7;
constexpr int INSTANCES_PER_NOTE = 10000;

// One row per note slot, one column per instance of that note.
using note_pool_row = ALLEGRO_SAMPLE_INSTANCE* [INSTANCES_PER_NOTE];

// Creates the voice and the mixer and attaches one to the other, storing each
// handle as soon as it exists. False after writing the failing call's line.
bool open_output_chain(ALLEGRO_VOICE** voice, ALLEGRO_MIXER** mixer);

// Loads the seven samples and creates and attaches every instance of every
// pool, storing each handle as soon as it exists. False after writing the
// failing call's line; what was made stays stored for release_note_bank.
bool load_note_bank(ALLEGRO_MIXER* mixer, ALLEGRO_SAMPLE* samples[NOTE_COUNT], note_pool_row pool[NOTE_COUNT]);

// Starts the lowest-numbered idle instance of the slot's pool. False when
// every instance of that note is already sounding.
bool play_note(int slot, note_pool_row pool[NOTE_COUNT]);

// Destroys every sample and instance that is not null, whatever was loaded.
void release_note_bank(ALLEGRO_SAMPLE* samples[NOTE_COUNT], note_pool_row pool[NOTE_COUNT]);

// Destroys the mixer, then the voice; either may be null.
void close_output_chain(ALLEGRO_MIXER* mixer, ALLEGRO_VOICE* voice);
