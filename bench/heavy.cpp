// Heavy playing: presses at a steady rate spread over the keys, so that
// every press layers onto a full set of soundings; the CPU it takes, how
// many notes sound at once, and the dropouts in the recording of it.
#include <algorithm>
#include <iomanip>
#include <sstream>
#include <thread>

#include "bench.h"
#include "figures.h"

namespace bench {

namespace {

// After the longest note has built the soundings up, this much more.
constexpr auto HEAVY_FULL = 2s;
// After the last press, still sounding.
constexpr double HEAVY_TAIL = 1.0;
// The stretch judged starts this long after the first press: the sink's
// first moments are the server's.
constexpr double HEAVY_SKIP = 0.1;

// The piano's starts of the notes pressed from before on: key to start, and
// the most notes sounding at once.
void note_starts(Bench& bench, CallLog& log, std::size_t before,
                 const std::vector<std::pair<int, Clock::time_point>>& presses, const std::string& scope)
{
    using namespace figure;
    const bool all_started = rig::wait_for_note_starts(log, before + presses.size(), rig::CALL_LOG_LIMIT);
    const auto calls = rig::note_starts(log);
    const std::size_t started = calls.size() - before;
    if (!all_started)
        remark(bench, scope + ": " + std::to_string(started) + " of " + std::to_string(presses.size()) +
                          " presses started a note");
    // Presses and starts pair up in order while none was lost.
    std::size_t most = 0;
    std::size_t first_sounding = 0;  // the oldest press whose note may still sound
    for (std::size_t i = 0; i < std::min(started, presses.size()); ++i) {
        const Call& call = calls[before + i];
        if (all_started)
            add(bench, scope, HEAVY_KEY_TO_START, ms(call.end - presses[i].second));
        std::size_t playing = 0;
        for (std::size_t j = first_sounding; j <= i; ++j) {
            const auto note = std::chrono::duration<double>(bench.notes[presses[j].first].seconds);
            const bool sounds = call.end - calls[before + j].end < note;
            playing += sounds;
            if (!sounds && j == first_sounding && seconds(call.end - calls[before + j].end) > bench.longest_note)
                ++first_sounding;
        }
        most = std::max(most, playing);
    }
    add(bench, scope, SOUNDINGS, static_cast<double>(most));
}

}  // namespace

Clock::duration heavy_length(const Bench& bench)
{
    return duration_of(bench.longest_note) + HEAVY_FULL;
}

Sounding play_heavily(const Bench& bench, const rig::Recorder& recorder, int rate, Clock::duration length,
                      const std::function<Clock::time_point(int slot)>& press, const std::function<void()>& built_up)
{
    const auto interval = duration_of(1.0 / rate);
    // The soundings are full once the first notes are about to end.
    const auto full = std::min(duration_of(bench.longest_note), length / 2);
    const auto start = Clock::now();
    Clock::time_point first, last;
    bool told = !built_up;
    auto next = start;
    for (int i = 0; next < start + length; ++i, next += interval) {
        std::this_thread::sleep_until(next);
        if (!told && Clock::now() >= start + full) {
            built_up();
            told = true;
        }
        // Spread over the keys, no key twice in a row.
        last = press((i * 3) % NOTE_COUNT);
        if (i == 0)
            first = last;
    }
    return {recorder.position_at(first) + HEAVY_SKIP, recorder.position_at(last) + HEAVY_TAIL};
}

Sounding heavy(Bench& bench, rig::PianoRun& piano, CallLog& log, const rig::Recorder& recorder, int rate,
               Clock::duration length, const std::string& scope)
{
    using namespace figure;
    log.update();
    const std::size_t before = rig::note_starts(log).size();
    const pid_t pid = piano.pid();
    const pid_t sound_server = bench.rig->sound()->pid();
    std::vector<std::pair<int, Clock::time_point>> presses;
    std::vector<ThreadTime> cpu_before, sound_before;
    Clock::time_point cpu_from;
    const Sounding sounding = play_heavily(
        bench, recorder, rate, length,
        [&](int slot) {
            const unsigned long key = rig::piano::note_key(slot).keysym;
            presses.emplace_back(slot, piano.press(key).handled);
            piano.release(key);
            return presses.back().second;
        },
        [&] {
            // From here on every press layers onto a full set of soundings:
            // the CPU figures are taken over the rest.
            cpu_from = Clock::now();
            cpu_before = thread_times(pid);
            sound_before = thread_times(sound_server);
        });
    const auto cpu_to = Clock::now();
    const auto use = cpu_use(pid, cpu_before, thread_times(pid), cpu_to - cpu_from);
    add(bench, scope, HEAVY_PROCESS, use.process);
    add(bench, scope, HEAVY_MAIN, use.main_thread);
    add(bench, scope, HEAVY_BUSIEST, busiest_other_thread(use, pid));
    add(bench, scope, HEAVY_SOUND_SERVER,
        cpu_use(sound_server, sound_before, thread_times(sound_server), cpu_to - cpu_from).process);
    log.update();
    add(bench, scope, HEAVY_FRAMES, frames_per_second(log, cpu_from, cpu_to));
    note_starts(bench, log, before, presses, scope);
    return sounding;
}

Gaps dropouts(Bench& bench, const rig::Sound& sound, const std::vector<rig::Dropout>& server_gaps, Sounding sounding,
              const std::string& scope, const std::string& what)
{
    rig::Sound stretch;
    stretch.rate = sound.rate;
    const auto span = sound.between(sounding.from, sounding.to);
    stretch.samples.assign(span.begin(), span.end());
    const std::vector<rig::Dropout> found = rig::dropouts(stretch);
    Gaps gaps;
    gaps.count = static_cast<int>(found.size());
    double longest = 0;
    std::ostringstream where;
    where << what << ": dropouts (seconds of its recording)";
    // The first few are told where; the rest only counted.
    constexpr std::size_t TOLD = 5;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i < TOLD)
            where << " at " << std::fixed << std::setprecision(2) << sounding.from + found[i].at << " s ("
                  << std::setprecision(1) << found[i].seconds * 1000 << " ms);";
        longest = std::max(longest, found[i].seconds * 1000);
    }
    if (found.size() > TOLD)
        where << " and " << found.size() - TOLD << " more;";
    const auto in_stretch = [&](const rig::Dropout& gap) { return gap.at >= sounding.from && gap.at < sounding.to; };
    const auto control = std::count_if(server_gaps.begin(), server_gaps.end(), in_stretch);
    where << " the control stream " << control << " meanwhile; load average " << load_average();
    gaps.where = where.str();
    add(bench, scope, figure::GAPS, gaps.count);
    add(bench, scope, figure::LONGEST_GAP, longest);
    add(bench, scope, figure::CONTROL_GAPS, static_cast<double>(control));
    if (sounding.to > sound.seconds())
        remark(bench, what + ": the recording ended before the playing's notes did");
    return gaps;
}

}  // namespace bench
