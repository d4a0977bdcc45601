// The piano's shell: acquires every facility and resource in one order, runs
// the event loop that turns note keys into sounds and redraws the window, and
// releases what it acquired through one release path on every way out.
#include <allegro5/allegro.h>
#include <allegro5/allegro_acodec.h>
#include <allegro5/allegro_audio.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_ttf.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "display/keyboard_display.h"
#include "note_keys.h"
#include "sound/note_bank.h"

// After Allegro's headers: Xlib's macros (None, Bool, Status) would clash.
#include <X11/Xlib.h>

namespace {

// The longest the window goes without a redraw while nothing happens.
constexpr double FRAME_INTERVAL = 0.06;

// Taken by the first thread to find the X server gone.
std::atomic_flag x_server_lost = ATOMIC_FLAG_INIT;

// Xlib calls this in every thread that finds the X server gone (the session
// ended, the server died): the library's event thread, and the main thread
// inside a frame. Xlib's own handler calls exit(1) in each of them, and two
// exits at once run the exit handlers twice and crash, or the second waits
// for the first while it holds the display lock that the first one's GL
// teardown waits for, for good. The library offers no way around that, so
// the program installs its own: the first thread here writes one line and
// ends the process at once, exit handlers unrun (with the X server gone
// there is nothing left for them to do); any other waits for that end.
int end_on_lost_x_server(Display* x_display)
{
    if (!x_server_lost.test_and_set()) {
        std::fprintf(stderr, "lost the connection to X server %s\n", DisplayString(x_display));
        _exit(1);
    }
    for (;;)
        pause();
}

// Xlib calls this for a request the X server refused. When a compositor
// ends (as at logout) it destroys the window before the connection drops,
// and both threads then meet such errors (BadWindow, BadDrawable), for
// which Xlib's own handler calls exit(1) in each, as above. Like Xlib's,
// this one ends the process on any error, but once, at once.
int end_on_x_error(Display* x_display, XErrorEvent* error)
{
    if (!x_server_lost.test_and_set()) {
        char text[80];
        XGetErrorText(x_display, error->error_code, text, sizeof text);
        std::fprintf(stderr, "X error %s on X server %s\n", text, DisplayString(x_display));
        _exit(1);
    }
    for (;;)
        pause();
}

// A press of a note key: its key-down, or a repeat the line does not show
// held. The library takes a press of the key pressed last for an auto-repeat
// until that key goes up inside the window, also when it went up while
// another window had the focus: back here, its first press comes as a
// repeat alone. The line was cleared when the focus left, and a key held
// here shows held from its key-down on, so its own repeats start nothing.
bool is_note_press(const ALLEGRO_EVENT& event, const char held_note_line[HELD_NOTE_LINE_SIZE])
{
    if (event.type == ALLEGRO_EVENT_KEY_DOWN)
        return is_note_key(event.keyboard.keycode);
    return event.type == ALLEGRO_EVENT_KEY_CHAR && event.keyboard.repeat && is_note_key(event.keyboard.keycode) &&
           !is_note_held(held_note_line, note_slot_of_key(event.keyboard.keycode));
}

}  // namespace

int main()
{
    int ret = 1;
    ALLEGRO_DISPLAY* display = nullptr;
    ALLEGRO_EVENT_QUEUE* queue = nullptr;
    ALLEGRO_VOICE* voice = nullptr;
    ALLEGRO_MIXER* mixer = nullptr;
    ALLEGRO_SAMPLE* samples[NOTE_COUNT] = {};
    note_pool_row pool[NOTE_COUNT] = {};
    ALLEGRO_FONT* font = nullptr;
    ALLEGRO_COLOR black;
    ALLEGRO_COLOR white;
    char held_note_line[HELD_NOTE_LINE_SIZE];
    clear_all_held_notes(held_note_line);

    // Before the library opens any connection to the X server.
    XSetIOErrorHandler(end_on_lost_x_server);
    XSetErrorHandler(end_on_x_error);

    // Nothing is handed to atexit: the library is shut down at the end of the
    // release path below, on this thread, never by an exit from another.
    if (!al_install_system(ALLEGRO_VERSION_INT, nullptr)) {
        std::fprintf(stderr, "al_init failed\n");
        goto release;
    }
    if (!al_install_keyboard()) {
        std::fprintf(stderr, "al_install_keyboard failed\n");
        goto release;
    }
    if (!al_install_audio()) {
        std::fprintf(stderr, "al_install_audio failed\n");
        goto release;
    }
    if (!al_init_acodec_addon()) {
        std::fprintf(stderr, "al_init_acodec_addon failed\n");
        goto release;
    }
    if (!al_init_font_addon()) {
        std::fprintf(stderr, "al_init_font_addon failed\n");
        goto release;
    }
    if (!al_init_ttf_addon()) {
        std::fprintf(stderr, "al_init_ttf_addon failed\n");
        goto release;
    }
    display = al_create_display(1440, 900);
    if (!display) {
        std::fprintf(stderr, "al_create_display failed\n");
        goto release;
    }
    queue = al_create_event_queue();
    if (!queue) {
        std::fprintf(stderr, "al_create_event_queue failed\n");
        goto release;
    }
    if (!open_output_chain(&voice, &mixer))
        goto release;
    if (!load_note_bank(mixer, samples, pool))
        goto release;
    font = load_display_font();
    if (!font)
        goto release;

    // Registered only now: keys pressed while loading are not queued.
    al_register_event_source(queue, al_get_display_event_source(display));
    al_register_event_source(queue, al_get_keyboard_event_source());
    black = al_map_rgb(0, 0, 0);
    white = al_map_rgb(255, 255, 255);

    for (;;) {
        const int width = al_get_display_width(display);
        const int height = al_get_display_height(display);
        // Renewed before every wait: the loop sleeps while nothing happens
        // and still redraws at least every FRAME_INTERVAL.
        ALLEGRO_TIMEOUT frame_deadline;
        al_init_timeout(&frame_deadline, FRAME_INTERVAL);
        ALLEGRO_EVENT event;
        if (al_wait_for_event_until(queue, &event, &frame_deadline)) {
            if (event.type == ALLEGRO_EVENT_KEY_UP) {
                if (is_note_key(event.keyboard.keycode))
                    clear_held_note(held_note_line, note_slot_of_key(event.keyboard.keycode));
            } else if (event.type == ALLEGRO_EVENT_DISPLAY_CLOSE) {
                break;
            } else if (event.type == ALLEGRO_EVENT_DISPLAY_SWITCH_OUT) {
                // Keys let go while another window has the focus send no
                // key-up here: the line could show them held for good.
                clear_all_held_notes(held_note_line);
            } else if (is_note_press(event, held_note_line)) {
                const int slot = note_slot_of_key(event.keyboard.keycode);
                set_held_note(held_note_line, slot);
                // A press that finds every instance sounding is dropped.
                play_note(slot, pool);
            } else if (event.type == ALLEGRO_EVENT_KEY_DOWN && is_quit_key(event.keyboard.keycode)) {
                break;
            }
            // Work off what is queued before drawing, so the notes of a
            // chord start together rather than one frame apart.
            if (!al_is_event_queue_empty(queue))
                continue;
        }
        draw_frame(font, black, white, width, height, held_note_line);
    }
    ret = 0;

release:
    // Newest first, but for the output chain, which stops first: with the
    // sound server gone its mixing thread never sleeps, and holds the lock
    // that every instance the bank releases must take. Each step skips what
    // was never made.
    close_output_chain(mixer, voice);
    release_note_bank(samples, pool);
    release_display_font(font);
    if (queue)
        al_destroy_event_queue(queue);
    if (display)
        al_destroy_display(display);
    // Last, on every path: also after a failed start, whose partial work it
    // undoes, as the library allows it to be called at any time.
    al_uninstall_system();
    return ret;
}
