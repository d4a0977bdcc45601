#include "audio_addon.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_audio.h>

#include <cstdlib>

#include "rig.h"

bool start_audio_addon()
{
    // Made before al_init, so it stops after the library's own shutdown at
    // exit has closed the addon's connection to it.
    static const rig::SoundServer sound_server;
    const rig::Environment client = sound_server.client_environment(rig::Environment::empty());
    for (const char* name : {"PULSE_SERVER", "PULSE_COOKIE"})
        setenv(name, client.get(name)->c_str(), 1);
    return al_init() && al_install_audio();
}
