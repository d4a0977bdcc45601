// The piano's whole life once, with every wait as long as a machine many
// times slower than this one needs (another architecture's piano under
// emulation, PIANO_RIG_PROGRAM naming its launcher): its window drawn, a
// key's letter shown and its note heard at its pitch, Q ending it with
// status 0; and a start-up without an X server, its one line and status 1.
// How long each step took is shown, not judged: a slow machine sets it.
#include <elf.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hearing.h"
#include "run.h"
#include "screen_text.h"

namespace e2e {
namespace {

using rig::piano::note_key;

double seconds_since(rig::Clock::time_point from)
{
    return std::chrono::duration<double>(rig::Clock::now() - from).count();
}

// Whether the piano is a 64-bit big-endian program: told by the ELF header
// of the program a launcher runs under an emulator (PIANO_RIG_PROGRAM_ELF,
// as emulated.sh names it), else of this machine's kind, as this test is.
bool piano_is_64_bit_big_endian()
{
    if (const char* elf = std::getenv("PIANO_RIG_PROGRAM_ELF")) {
        unsigned char ident[EI_NIDENT] = {};
        std::ifstream(elf, std::ios::binary).read(reinterpret_cast<char*>(ident), sizeof ident);
        return ident[EI_CLASS] == ELFCLASS64 && ident[EI_DATA] == ELFDATA2MSB;
    }
    return sizeof(long) == 8 && std::endian::native == std::endian::big;
}

TEST(SlowMachine, DrawsSoundsAndEnds)
{
    rig::Rig rig;
    const rig::Clock::time_point launched = rig::Clock::now();
    rig::PianoRun run(rig, rig::RunOptions("slow_machine"));
    const std::string missing = run.wait_ready(rig::SLOW_MACHINE_LIMIT);
    ASSERT_EQ(missing, "") << run.report();
    std::printf("launch to ready (window mapped, title drawn): %.1f s\n", seconds_since(launched));

    // The process the window names as its own (_NET_WM_PID), as window
    // managers and tools find it: the piano's, but on a 64-bit big-endian
    // machine (the README's known limits).
    const std::optional<unsigned long> named = run.window_pid();
    const auto own = static_cast<unsigned long>(run.pid());
    std::printf("the window names process %s; the piano is %lu\n", named ? std::to_string(*named).c_str() : "none",
                own);
    if (piano_is_64_bit_big_endian())
        EXPECT_NE(named, own) << "a 64-bit big-endian piano's window names its own process now: the README's known "
                                 "limit is gone with this library";
    else
        EXPECT_EQ(named, own);

    const rig::piano::NoteKey& key = note_key(0);
    rig::Recorder& recorder = run.record();
    ASSERT_TRUE(recorder.wait_started(rig::SLOW_MACHINE_LIMIT)) << "the recording never started";
    // The held-note line: the key's letter in its place among seven.
    std::string line(rig::piano::NOTE_COUNT, ' ');
    line[static_cast<std::size_t>(key.slot)] = key.letter;
    const rig::KeyTimes down = run.press(key.keysym);
    const auto [image, shown] = run.capture_until(
        [&](const rig::Image& i) { return held_line_errors(i, line).empty(); }, rig::SLOW_MACHINE_LIMIT);
    EXPECT_TRUE(shown) << "the held-note line should read \"" << line << "\":" << held_line_errors(image, line) << "; "
                       << run.keep(image, "held");
    std::printf("key %s to its letter shown: %.1f s\n", key.key, seconds_since(down.sent));

    const rig::HeardNote note = rig::hear_note(recorder, key, down, rig::SLOW_MACHINE_LIMIT);
    ASSERT_TRUE(note.onset) << "no note heard; " << note.fault;
    ASSERT_TRUE(note.hz) << "the note has no pitch; " << note.fault;
    EXPECT_LT(std::abs(*note.hz / key.hz - 1.0), rig::PITCH_TOLERANCE)
        << key.note << " is " << key.hz << " Hz, heard " << *note.hz << " Hz";
    std::printf("key %s to its note heard: %.3f s, at %.1f Hz (%s is %.1f Hz)\n", key.key, *note.onset - note.sent,
                *note.hz, key.note, key.hz);
    run.release(key.keysym);

    const rig::Clock::time_point quit = run.quit();
    const rig::EndCheck end = rig::check_end(run, 0, std::vector<std::string>{}, rig::SLOW_MACHINE_LIMIT);
    EXPECT_EQ(end.faults, "") << run.report();
    std::printf("Q to the end: %.1f s\n", std::chrono::duration<double>(end.result.ended - quit).count());
}

TEST(SlowMachine, WithoutAnXServerSaysSoAndEndsWithStatusOne)
{
    rig::Rig rig;
    rig::RunOptions options("slow_machine_no_display");
    options.environment["DISPLAY"] = std::nullopt;
    const rig::Clock::time_point launched = rig::Clock::now();
    rig::PianoRun run(rig, options);
    const rig::EndCheck end = rig::check_end(run, 1, {"al_create_display failed"}, rig::SLOW_MACHINE_LIMIT);
    EXPECT_EQ(end.faults, "") << run.report();
    std::printf("launch to the end without an X server: %.1f s\n", seconds_since(launched));
}

}  // namespace
}  // namespace e2e
