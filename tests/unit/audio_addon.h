// Allegro's audio addon for the unit tests that need real sample instances
// and a mixer.
#pragma once

// Starts the audio addon (and Allegro itself). The addon only starts with a
// sound server to talk to, so the first call starts the rig's private one,
// kept until the test program ends, and points this process at it. Whether
// the addon runs.
bool start_audio_addon();
