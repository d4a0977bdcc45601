// The piano's shell: acquires every facility and resource in one order, runs
// the event loop that turns note keys into sounds and redraws the window, and
// releases what it acquired through one release path on every way out.
#include <allegro5/allegro.h>
#include <allegro5/allegro_acodec.h>
#include <allegro5/allegro_audio.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_ttf.h>
#include <cstdio>

#include "display/keyboard_display.h"
#include "note_keys.h"
#include "sound/note_bank.h"

namespace {

// The longest the window goes without a redraw while nothing happens.
constexpr double FRAME_INTERVAL = 0.06;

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

    // Nothing is handed to atexit: the library is shut down at the end of the
    // release path below. Left to the exit handlers, its shutdown deadlocks
    // with the GL driver's own when Xlib ends the process on a lost X server.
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
            } else if (event.type == ALLEGRO_EVENT_KEY_DOWN) {
                if (is_note_key(event.keyboard.keycode)) {
                    const int slot = note_slot_of_key(event.keyboard.keycode);
                    set_held_note(held_note_line, slot);
                    // A press that finds every instance sounding is dropped.
                    play_note(slot, pool);
                } else if (is_quit_key(event.keyboard.keycode)) {
                    break;
                }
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
