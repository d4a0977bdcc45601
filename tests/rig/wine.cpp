// The Windows piano under Wine: the rig's prefix and the launch through it.
#include "wine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "internal.h"

namespace rig {

namespace {

// One prefix for every run of a test program: made on the first, ended and
// removed with the program. Wine keeps its server's socket in a folder of
// /tmp named after the prefix, which goes too.
class WinePrefix {
public:
    WinePrefix() : dir_(detail::make_temp_dir("piano-rig-wine"))
    {
        std::filesystem::create_directories(home());
        const ToolRun boot = run_tool({"wineboot", "-i"}, environment(Environment::inherited()), WINE_PREFIX_LIMIT);
        // The first start's server lingers a few seconds: waited for, so
        // that the prefix is whole on disk before the piano's first run.
        const ToolRun settled =
            run_tool({"wineserver", "-w"}, environment(Environment::inherited()), WINE_PREFIX_LIMIT);
        if (!boot.succeeded() || !settled.succeeded()) {
            remove();
            throw std::runtime_error("wineboot could not make the rig's Wine prefix: " + boot.describe() +
                                     settled.describe());
        }
    }
    ~WinePrefix() { remove(); }
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    // base, with the prefix, its home and Wine's settings for the rig.
    Environment environment(Environment base) const
    {
        for (const char* name :
             {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            base.unset(name);
        const Environment homed = Environment::homed_in(home());
        for (const char* name :
             {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            base.set(name, *homed.get(name));
        // No Mono or Gecko to offer to download, no menu entries or file
        // types for the user's desktop; none of Wine's own lines on stderr;
        // a stream long enough that Wine's player keeps it fed (with its
        // default, each note had gaps).
        base.set("WINEPREFIX", prefix().string())
            .set("WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe=")
            .set("WINEDEBUG", "-all")
            .set("PULSE_LATENCY_MSEC", "60");
        return base;
    }

    void end_processes() const
    {
        run_tool({"wineserver", "-k"}, environment(Environment::inherited()), SERVER_STOP_LIMIT);
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path prefix() const { return dir_ / "prefix"; }

    void remove() const
    {
        end_processes();
        run_tool({"wineserver", "-w"}, environment(Environment::inherited()), SERVER_STOP_LIMIT);
        std::error_code ignored;
        // Debian's Wine names its server's folder in the prefix; upstream's
        // is /tmp/.wine-<uid>/server-<device>-<inode> of the prefix.
        std::string named;
        std::ifstream(prefix() / "wineserver") >> named;
        if (!named.empty() && named.find('/') == std::string::npos)
            std::filesystem::remove_all(std::filesystem::path("/tmp") / named, ignored);
        struct stat st {};
        if (::stat(prefix().c_str(), &st) == 0) {
            char server[64];
            std::snprintf(server, sizeof server, "server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                          static_cast<unsigned long long>(st.st_ino));
            const std::filesystem::path uid_dir = "/tmp/.wine-" + std::to_string(::getuid());
            std::filesystem::remove_all(uid_dir / server, ignored);
            std::filesystem::remove(uid_dir, ignored);  // only if now empty
        }
        std::filesystem::remove_all(dir_, ignored);
    }
};

std::mutex prefix_lock;
std::unique_ptr<WinePrefix> the_prefix;

// Removes the prefix at the test program's end, its last run over.
void remove_prefix()
{
    const std::scoped_lock hold(prefix_lock);
    the_prefix.reset();
}

const WinePrefix& prefix()
{
    const std::scoped_lock hold(prefix_lock);
    if (!the_prefix) {
        the_prefix = std::make_unique<WinePrefix>();
        std::atexit(remove_prefix);
    }
    return *the_prefix;
}

}  // namespace

std::optional<std::filesystem::path> windows_piano()
{
    const char* exe = std::getenv("PIANO_RIG_WINDOWS_PIANO");
    if (!exe || !*exe)
        return std::nullopt;
    return std::filesystem::absolute(exe);
}

const char* line_ending()
{
    return windows_piano() ? "\r\n" : "\n";
}

bool runs_under_wine(const std::filesystem::path& binary)
{
    return binary.extension() == ".exe";
}

void launch_under_wine(LaunchOptions& launch)
{
    launch.args.insert(launch.args.begin(), launch.binary.string());
    launch.binary = "wine";
    launch.environment = prefix().environment(std::move(launch.environment));
}

void end_wine()
{
    prefix().end_processes();
}

}  // namespace rig
