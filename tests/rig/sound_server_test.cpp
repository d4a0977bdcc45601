// The rig's private PipeWire, read back from the running servers: WirePlumber
// reaches no device of the machine's (sound cards, MIDI ports, cameras,
// Bluetooth), and the graph keeps the period the rig holds it at. A setting
// in the wrong place or format is ignored without a word (WirePlumber 0.5
// skips 0.4's Lua files), so each is checked where it takes effect.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "rig.h"

namespace {

// The device monitors the installed WirePlumber ships, as it names their
// scripts ("monitors/alsa.lua", "monitors/v4l2/create-device.lua"): its
// package's files under scripts/monitors/.
std::set<std::string> monitor_scripts()
{
    std::set<std::string> scripts;
    std::istringstream files(rig::run_tool({"dpkg", "-L", "wireplumber"}).out);
    for (std::string file; std::getline(files, file);)
        if (const auto at = file.find("/scripts/monitors/"); at != std::string::npos && file.ends_with(".lua"))
            scripts.insert(file.substr(at + std::string("/scripts/").size()));
    return scripts;
}

// The scripts WirePlumber has enabled so far, from its log.
std::set<std::string> enabled_scripts(const rig::SoundServer& server)
{
    std::ifstream log(server.log_file("wireplumber"));
    const std::regex enabling("enabling plugin 'script:([^']+)'");
    std::set<std::string> scripts;
    std::smatch match;
    for (std::string line; std::getline(log, line);)
        if (std::regex_search(line, match, enabling))
            scripts.insert(match[1]);
    return scripts;
}

class PrivatePipeWire : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new rig::SoundServer(rig::SoundServerKind::pipewire); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    static rig::SoundServer* server_;
};
rig::SoundServer* PrivatePipeWire::server_ = nullptr;

TEST_F(PrivatePipeWire, WirePlumberStartsNoDeviceMonitor)
{
    const std::set<std::string> monitors = monitor_scripts();
    ASSERT_FALSE(monitors.empty()) << "the wireplumber package lists no monitor scripts";
    // WirePlumber enables its scripts within a fraction of a second of its
    // start, monitors among the last (0.5) or the first (0.4): judged once
    // the list has held still for a second.
    std::set<std::string> enabled = enabled_scripts(*server_);
    auto still_since = rig::Clock::now();
    rig::poll_until(
        [&] {
            std::set<std::string> now = enabled_scripts(*server_);
            if (now != enabled) {
                enabled = std::move(now);
                still_since = rig::Clock::now();
            }
            return !enabled.empty() && rig::Clock::now() - still_since >= std::chrono::seconds{1};
        },
        rig::SERVER_START_LIMIT, rig::milliseconds{50});
    std::ostringstream listed;
    for (const std::string& script : enabled)
        listed << " " << script;
    ASSERT_GE(enabled.size(), 5u) << "WirePlumber's log (" << server_->log_file("wireplumber")
                                  << ") names too few enabled scripts to judge:" << listed.str();
    std::string monitors_enabled;
    for (const std::string& monitor : monitors)
        if (enabled.count(monitor))
            monitors_enabled += " " + monitor;
    EXPECT_EQ(monitors_enabled, "") << "WirePlumber enabled device monitors; it enabled:" << listed.str();
}

TEST_F(PrivatePipeWire, GraphPeriodHeldAt1024FramesOrMore)
{
    const rig::ToolRun metadata = rig::run_tool(
        {"pw-metadata", "-n", "settings", "0", "clock.min-quantum"},
        rig::Environment::inherited().set("PIPEWIRE_RUNTIME_DIR", server_->runtime_dir()), rig::SERVER_COMMAND_LIMIT);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(metadata.out, match, std::regex("value:'([0-9]+)'")))
        << "no clock.min-quantum in the graph's settings; pw-metadata: " << metadata.describe();
    EXPECT_GE(std::stoi(match[1]), 1024) << "pw-metadata: " << metadata.describe();
}

}  // namespace
