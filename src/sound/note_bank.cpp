// Output chain and note bank. Everything here is created at start-up, so a key
// press only scans one pool row and sets one instance playing.
#include "note_bank.h"

#include <cstdio>

namespace {

// Slot i sounds the i-th note of the C3 major scale: key A is C3, not A3.
const char sample_paths[NOTE_COUNT][22] = {
    "media/Piano.ff.C3.ogg", "media/Piano.ff.D3.ogg", "media/Piano.ff.E3.ogg", "media/Piano.ff.F3.ogg",
    "media/Piano.ff.G3.ogg", "media/Piano.ff.A3.ogg", "media/Piano.ff.B3.ogg",
};

}  // namespace

bool open_output_chain(ALLEGRO_VOICE** voice, ALLEGRO_MIXER** mixer)
{
    *voice = al_create_voice(44100, ALLEGRO_AUDIO_DEPTH_INT16, ALLEGRO_CHANNEL_CONF_2);
    if (!*voice) {
        std::fprintf(stderr, "al_create_voice failed\n");
        return false;
    }
    // The mixer sums in floats; the voice converts to 16-bit on output.
    *mixer = al_create_mixer(44100, ALLEGRO_AUDIO_DEPTH_FLOAT32, ALLEGRO_CHANNEL_CONF_2);
    if (!*mixer) {
        std::fprintf(stderr, "al_create_mixer failed\n");
        return false;
    }
    if (!al_attach_mixer_to_voice(*mixer, *voice)) {
        std::fprintf(stderr, "al_attach_mixer_to_voice failed\n");
        return false;
    }
    return true;
}

bool load_note_bank(ALLEGRO_MIXER* mixer, ALLEGRO_SAMPLE* samples[NOTE_COUNT], note_pool_row pool[NOTE_COUNT])
{
    for (int slot = 0; slot < NOTE_COUNT; ++slot) {
        const char* path = sample_paths[slot];
        samples[slot] = al_load_sample(path);
        if (!samples[slot]) {
            std::fprintf(stderr, "al_load_sample %s failed\n", path);
            return false;
        }
        for (int i = 0; i < INSTANCES_PER_NOTE; ++i) {
            pool[slot][i] = al_create_sample_instance(samples[slot]);
            if (!pool[slot][i]) {
                std::fprintf(stderr, "al_create_sample_instance %s[%d] failed\n", path, i);
                return false;
            }
            if (!al_attach_sample_instance_to_mixer(pool[slot][i], mixer)) {
                std::fprintf(stderr, "al_attach_sample_instance_to_mixer %s[%d] failed\n", path, i);
                return false;
            }
        }
    }
    return true;
}

bool play_note(int slot, note_pool_row pool[NOTE_COUNT])
{
    // An idle once-mode instance already stands at the start of its sample,
    // so starting it is all a new sounding takes.
    for (ALLEGRO_SAMPLE_INSTANCE* instance : pool[slot]) {
        if (!al_get_sample_instance_playing(instance))
            return al_set_sample_instance_playing(instance, true);
    }
    return false;
}

void release_note_bank(ALLEGRO_SAMPLE* samples[NOTE_COUNT], note_pool_row pool[NOTE_COUNT])
{
    // The last slot first; in each, its sample, then the instances made from
    // it, the newest first. The output chain is closed by now, so no mixing
    // thread reads these instances any more.
    for (int slot = NOTE_COUNT - 1; slot >= 0; --slot) {
        if (!samples[slot])
            continue;
        al_destroy_sample(samples[slot]);
        for (int i = INSTANCES_PER_NOTE - 1; i >= 0; --i) {
            if (pool[slot][i])
                al_destroy_sample_instance(pool[slot][i]);
        }
    }
}

void close_output_chain(ALLEGRO_MIXER* mixer, ALLEGRO_VOICE* voice)
{
    if (mixer)
        al_destroy_mixer(mixer);
    if (voice)
        al_destroy_voice(voice);
}
