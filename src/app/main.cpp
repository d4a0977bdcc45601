// The piano's shell: acquires every facility and resource in one order, runs
// the event loop that turns note keys into sounds and redraws the window, and
// releases what it acquired through one release path, after a quit as after
// a failed start. What one system alone needs (platform.h) guards it: there
// a window system's fault may end the process at once, and so may a close of
// the sound output that outlasts its deadline.
#include <allegro5/allegro.h>
#include <allegro5/allegro_acodec.h>
#include <allegro5/allegro_audio.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_ttf.h>
#include <cstdio>

#include "display/keyboard_display.h"
#include "loop_timing.h"
#include "note_keys.h"
#include "platform.h"
#include "sound/note_bank.h"

namespace {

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
    double frame_due;
    bool events_undrawn = false;
    char held_note_line[HELD_NOTE_LINE_SIZE];
    clear_all_held_notes(held_note_line);

    start_platform();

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

    // While nothing happens the window is drawn every FRAME_INTERVAL, on a
    // fixed cadence: the time that waking and drawing take does not add up
    // from one frame to the next. After an event the loop waits KEY_GRACE
    // for the next before it draws, also when a frame falls due meanwhile,
    // so that the keys of a chord are all taken first.
    frame_due = al_get_time() + FRAME_INTERVAL;
    for (;;) {
        const int width = al_get_display_width(display);
        const int height = al_get_display_height(display);
        const double until_frame = frame_due - al_get_time();
        ALLEGRO_TIMEOUT until;
        al_init_timeout(&until, events_undrawn ? KEY_GRACE : until_frame);
        ALLEGRO_EVENT event;
        if (al_wait_for_event_until(queue, &event, &until)) {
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
            events_undrawn = true;
            continue;
        }
        draw_frame(font, black, white, width, height, held_note_line);
        events_undrawn = false;
        // A frame drawn for events leaves the cadence as it was. One drawn
        // more than an interval late (the program held up) starts it anew
        // instead of drawing again at once to catch up.
        const double drawn = al_get_time();
        if (drawn >= frame_due) {
            frame_due += FRAME_INTERVAL;
            if (frame_due <= drawn)
                frame_due = drawn + FRAME_INTERVAL;
        }
    }
    ret = 0;

release:
    // The output chain first, though it was made before the note bank: with
    // the sound server gone its mixing thread never sleeps, and holds the
    // lock that every instance the bank releases must take. Then the note
    // bank and the font, in the order they were made, and the queue and the
    // display, newest first. Each step skips what was never made.
    arm_close_deadline(ret);
    close_output_chain(mixer, voice);
    disarm_close_deadline();
    release_note_bank(samples, pool);
    release_display_font(font);
    if (queue)
        al_destroy_event_queue(queue);
    if (display)
        al_destroy_display(display);
    // Last, on every path: also after a failed start, whose partial work it
    // undoes, as the library allows it to be called at any time.
    al_uninstall_system();
    finish_platform(ret);
    return ret;
}
