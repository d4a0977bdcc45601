// Prints, one line per file, the gain in dB that brings the K-weighted
// loudness of the file's first second to the target: the build's levelling of
// the rendered notes. Usage: note_gain TARGET_LUFS FILE...
// Each FILE is raw 32-bit float stereo at 44.1 kHz (as sox writes -t f32).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "loudness.h"

constexpr int RATE = 44100;
constexpr int CHANNELS = 2;
constexpr double MEASURED_SECONDS = 1.0;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: note_gain TARGET_LUFS FILE...\n";
        return 2;
    }
    const double target = std::atof(argv[1]);
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<float> frames(static_cast<std::size_t>(MEASURED_SECONDS * RATE) * CHANNELS);
        in.read(reinterpret_cast<char*>(frames.data()), static_cast<std::streamsize>(frames.size() * sizeof(float)));
        if (in.gcount() != static_cast<std::streamsize>(frames.size() * sizeof(float))) {
            std::cerr << "note_gain: " << argv[i] << ": shorter than " << MEASURED_SECONDS << " s of stereo\n";
            return 1;
        }
        std::printf("%.3f\n", target - k_loudness(frames, CHANNELS, RATE));
    }
    return 0;
}
