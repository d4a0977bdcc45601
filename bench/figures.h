// Every figure the benchmark measures, each named once, and the tables that
// print them. A part adds a sample with add(bench, scope, figure, value);
// the table lists the same Figure in the same scope.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "table.h"

namespace bench::figure {

// ---- start-up (the piano's runs under the first sound server)
inline constexpr Figure FIRST_FRAME{"first frame", "first frame, from exec", "ms", 0};
inline constexpr Figure LIBRARIES{"first frame/libraries", "loading the libraries (exec to preload)", "ms", 1};
inline constexpr Figure ADDONS{"first frame/addons", "library and addons (al_install_system to ttf addon)", "ms", 1};
inline constexpr Figure DISPLAY{"first frame/display", "display", "ms", 1};
inline constexpr Figure OUTPUT{"first frame/output", "sound output (voice, mixer)", "ms", 1};
inline constexpr Figure BANK{"first frame/bank", "note bank", "ms", 0};
inline constexpr Figure DECODES{"first frame/bank/decodes", "seven decodes", "ms", 1};
inline constexpr Figure INSTANCES{"first frame/bank/instances", "70,000 instances, created and attached", "ms", 0};
inline constexpr Figure FONT{"first frame/font", "font", "ms", 1};
inline constexpr Figure DRAWING{"first frame/drawing", "font loaded to first frame shown", "ms", 1};

// ---- quitting: after Q, and after the font failed to load; the parts of
// the release are the same figures in the scopes QUIT and FONT_MISSING.
inline constexpr const char* QUIT_SCOPE = "quit";
inline constexpr const char* FONT_MISSING_SCOPE = "font missing";
inline constexpr Figure QUIT{"quit", "quit, Q key-down to process end", "ms", 0};
inline constexpr Figure FONT_MISSING{"font missing", "font-missing exit, failure to process end", "ms", 0};
inline constexpr Figure FONT_MISSING_FROM_EXEC{"from exec", "from exec", "ms", 0};
inline constexpr Figure TO_RELEASE{"to release", "key-down to release start", "ms", 1};
inline constexpr Figure OUTPUT_RELEASE{"output", "output chain (mixer, voice)", "ms", 1};
inline constexpr Figure BANK_RELEASE{"bank", "note bank release", "ms", 1};
inline constexpr Figure REST_RELEASE{"rest", "font, queue, display", "ms", 1};
inline constexpr Figure SHUTDOWN{"shutdown", "library shutdown (al_uninstall_system)", "ms", 1};
inline constexpr Figure EXIT{"exit", "unloading and process end", "ms", 1};
// After the sound server went away under the idle piano, in
// server_gone_scope(): its mixing thread, whose writes now fail at once,
// and then Q, with the release's parts as above, and whether the program's
// deadline ended it. The quit's target, held by the largest over runs: Q
// key-down to process end within the promise
// (rig::promise::QUIT_WITH_SOUND_GONE).
inline constexpr Figure SERVER_GONE_QUIT{"quit", "Q after the server went away, to process end", "ms", 0};
inline constexpr Figure SERVER_GONE_BUSIEST{"busiest", "before it, busiest other thread (mixing)", "%", 1};
inline constexpr Figure SERVER_GONE_CUT{"deadline", "ended by the deadline, per run (1: yes)", "", 0};

// ---- idle: in the empty scope under the first server, the process and
// the sound server's in each server's scope as well
// How long the piano is left idle while it is measured.
inline constexpr std::chrono::seconds IDLE_STRETCH{5};
inline constexpr Figure IDLE_PROCESS{"idle/process", "idle CPU, whole process", "%", 2};
inline constexpr Figure IDLE_MAIN{"idle/main", "idle CPU, main thread", "%", 2};
inline constexpr Figure IDLE_BUSIEST{"idle/busiest", "busiest other thread (mixing)", "%", 2};
inline constexpr Figure IDLE_FRAMES{"idle/frames", "frames drawn per second", "", 1};
inline constexpr Figure IDLE_X_SERVER{"idle/x server", "meanwhile, the X server (Xvfb)", "%", 2};
inline constexpr Figure IDLE_SOUND_SERVER{"idle/sound server", "meanwhile, the sound server", "%", 2};
inline constexpr Figure IDLE_OTHERS{"idle/others", "meanwhile, other programs' load (% of all cores)", "%", 0};

// ---- the key path (under the first server)
inline constexpr Figure KEY_TO_START{"key to start", "key to start, single presses", "ms", 3};
inline constexpr Figure TO_CALL{"key to start/to call", "key-down to the call", "ms", 3};
inline constexpr Figure INSIDE_CALL{"key to start/call", "inside al_set_sample_instance_playing", "ms", 3};
inline constexpr Figure XTEST{"key to start/xtest", "XTest round trip (uncertainty of key-down)", "ms", 3};
inline constexpr Figure FROM_SENT{"key to start/from sent", "from the XTest request sent (upper bound)", "ms", 3};
inline constexpr Figure LOST{"key to start/lost", "presses that started nothing", "", 0};
// A chord's notes sound at the mixer's next block: what is heard is whether
// they all fell in one (counted in each run), not how long the calls took.
inline constexpr Figure CHORDS_SPLIT{"chords split", "chords of seven split across a mixer block, per run", "", 0};
inline constexpr Figure CHORDS_UNTOLD{"chords split/untold", "chords not told apart in the recording", "", 0};
// A frame drawn between a chord's first and last note start (a flip in the
// call log between the two): the loop drew before it had taken all its keys.
inline constexpr Figure CHORDS_FRAME_INSIDE{"chords split/frame inside", "chords with a frame drawn amid their notes",
                                            "", 0};
inline constexpr Figure CHORD{"chord", "the last of its notes to start, from the key-down", "ms", 3};
inline constexpr Figure CHORD_CALLS{"chord/calls", "its calls, from the first's start to the last's end", "ms", 3};
inline constexpr Figure CHORD_SPAN{"chord/span", "its notes, from the first's start to the last's", "ms", 3};
inline constexpr Figure MEMORY{"memory", "peak resident memory (VmHWM)", "MiB", 1};

// ---- key to ear, in a server's scope, the peer's or a latency's
inline constexpr Figure EAR{"ear", "key to ear (note start to onset in the recording)", "ms", 1};
inline constexpr Figure EAR_FROM_KEY_DOWN{"ear/from key-down", "from the key-down", "ms", 1};
// A plain tone played by pacat in the library's blocks and buffer, in the
// same scope: the sound server's part of key to ear. From its first block
// handed to pacat (the buffer and the server), and from the moment it was
// asked for, anywhere in the block's cycle (the wait for the next block too).
inline constexpr Figure TONE_EAR{"tone", "pacat tone, same blocks and buffer: key to ear", "ms", 1};
inline constexpr Figure TONE_EAR_FROM_ASKED{"tone/asked", "from the moment asked, with the wait for its block", "ms",
                                            1};

// ---- a stretch of heavy playing, in heavy_scope(), the peer's or a
// latency's
inline constexpr Figure SOUNDINGS{"soundings", "soundings at once", "", 0};
inline constexpr Figure HEAVY_PROCESS{"process", "CPU, whole process", "%", 1};
inline constexpr Figure HEAVY_MAIN{"main", "CPU, main thread", "%", 1};
inline constexpr Figure HEAVY_BUSIEST{"busiest", "CPU, busiest other thread (mixing)", "%", 1};
inline constexpr Figure HEAVY_SOUND_SERVER{"sound server", "CPU, the sound server", "%", 1};
inline constexpr Figure HEAVY_FRAMES{"frames", "frames drawn per second", "", 0};
inline constexpr Figure HEAVY_KEY_TO_START{"key to start", "key to start", "ms", 3};
inline constexpr Figure GAPS{"gaps", "dropouts (digital silence amid the notes)", "", 0};
inline constexpr Figure LONGEST_GAP{"longest gap", "longest dropout", "ms", 1};
// The rig's control stream (a steady tone through the same server,
// recorded at the same time): the gaps the server made for every client.
inline constexpr Figure CONTROL_GAPS{"control gaps", "meanwhile, the control stream's dropouts", "", 0};

// ---- the peer, in peer_scope()
inline constexpr Figure PEER_PERIOD{"period", "its period (-z): smallest clean, else largest", "", 0};

}  // namespace bench::figure

namespace bench {

// The scopes of a sound server's figures.
std::string heavy_scope(const std::string& server, int rate);
std::string peer_scope(const std::string& server);
std::string server_gone_scope(const std::string& server);
// A period tried in the peer's search.
std::string peer_try_scope(const std::string& server, int period);
std::string latency_scope(const std::string& server, int msec);
std::string latency_heavy_scope(const std::string& server, int msec, int rate);

// The table of a benchmark of the piano's runs, and of --latency.
std::vector<Row> session_rows();
std::vector<Row> latency_rows(const std::vector<int>& latencies);

}  // namespace bench
