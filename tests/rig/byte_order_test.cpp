// The byte order of the raw sound the rig exchanges with the sound server:
// parec's recording and pacat's input are s16le, little-endian on every
// machine. Read or written in the machine's own order instead, every
// recording and fed tone on a big-endian machine would be loud noise.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rig.h"

namespace {

TEST(ByteOrder, ReadsLittleEndianSamples)
{
    const std::uint8_t bytes[] = {0x34, 0x12, 0x00, 0x80, 0xff, 0x7f, 0xfe, 0xff};
    EXPECT_EQ(rig::s16le_sample(bytes), 0x1234);
    EXPECT_EQ(rig::s16le_sample(bytes + 2), -32768);
    EXPECT_EQ(rig::s16le_sample(bytes + 4), 32767);
    EXPECT_EQ(rig::s16le_sample(bytes + 6), -2);
}

TEST(ByteOrder, WritesLittleEndianSamples)
{
    const std::vector<std::int16_t> samples = {0x1234, -32768, 32767, -2};
    std::vector<std::uint8_t> bytes;
    rig::append_s16le(bytes, samples);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x34, 0x12, 0x00, 0x80, 0xff, 0x7f, 0xfe, 0xff}));
}

TEST(ByteOrder, RecordingRoundTrip)
{
    // Stereo frames as pacat is fed them and parec returns them: each
    // frame's mono value is the mean of its channels.
    const std::vector<std::int16_t> frames = {16384, 16384, -8192, -8192, 1, -1, 32767, 32767};
    std::vector<std::uint8_t> bytes;
    rig::append_s16le(bytes, frames);
    const rig::Sound sound = rig::mono_of_s16le(bytes);
    ASSERT_EQ(sound.samples.size(), 4u);
    EXPECT_FLOAT_EQ(sound.samples[0], 0.5f);
    EXPECT_FLOAT_EQ(sound.samples[1], -0.25f);
    EXPECT_FLOAT_EQ(sound.samples[2], 0.0f);
    EXPECT_FLOAT_EQ(sound.samples[3], 32767.0f / 32768.0f);
}

TEST(ByteOrder, RecordingOfBytes)
{
    // A frame at half scale on both channels, as parec writes it on any
    // machine.
    const std::vector<std::uint8_t> bytes = {0x00, 0x40, 0x00, 0x40};
    const rig::Sound sound = rig::mono_of_s16le(bytes);
    ASSERT_EQ(sound.samples.size(), 1u);
    EXPECT_FLOAT_EQ(sound.samples[0], 0.5f);
}

}  // namespace
