// The piano as its Debian package installs it: what the package declares,
// the tree dpkg lays out from it, the installed launcher started from an
// unrelated folder under the test rig (a note heard, the window seen, a
// clean quit), and a removal that leaves nothing behind. The same launcher
// is also run from a `cmake --install` prefix, through a link to it.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "hearing.h"
#include "piano.h"
#include "rig.h"
#include "run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path deb_file = PACKAGE_DEB;
const fs::path font_file = PACKAGE_FONT;
// Relative to the prefix: bin, libexec/piano, share/piano.
const fs::path launcher_dir = PACKAGE_LAUNCHER_DIR;
const fs::path program_dir = PACKAGE_PROGRAM_DIR;
const fs::path data_dir = PACKAGE_DATA_DIR;
// "/usr" in the package.
const fs::path package_prefix = fs::path(PACKAGE_PREFIX).relative_path();

// Key A and the note it sounds.
const rig::piano::NoteKey& key_a = rig::piano::note_key(0);

using rig::read_file;

// A Depends field as package name -> its version constraint, such as
// ">= 2:5.2.0" ("" when it has none); of alternatives, the first.
std::map<std::string, std::string> depends_constraints(const std::string& field)
{
    std::map<std::string, std::string> constraints;
    std::istringstream list(field);
    std::string item;
    while (std::getline(list, item, ',')) {
        std::istringstream words(item);
        std::string name;
        if (!(words >> name))
            continue;
        std::string constraint;
        if ((words >> std::ws).peek() == '(')
            std::getline(words.ignore(), constraint, ')');
        constraints[name] = constraint;
    }
    return constraints;
}

// Lines of text, each without its newline.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Text with each run of white space made one space, trimmed.
std::string one_spaced(const std::string& text)
{
    std::istringstream words(text);
    std::string out;
    for (std::string word; words >> word;)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

// A package's long description (after its synopsis line), by paragraph.
std::vector<std::string> description_paragraphs(const std::string& field)
{
    std::vector<std::string> paragraphs(1);
    const std::vector<std::string> lines = lines_of(field);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (one_spaced(lines[i]) == ".")
            paragraphs.emplace_back();
        else
            paragraphs.back() += " " + lines[i];
    }
    for (std::string& paragraph : paragraphs)
        paragraph = one_spaced(paragraph);
    return paragraphs;
}

// The <p> paragraphs of an AppStream description, as plain text.
std::vector<std::string> metainfo_paragraphs(const std::string& description)
{
    std::vector<std::string> paragraphs;
    for (std::size_t from = description.find("<p>"); from != std::string::npos;
         from = description.find("<p>", from + 1)) {
        const std::size_t to = description.find("</p>", from);
        std::string text = one_spaced(description.substr(from + 3, to - from - 3));
        for (const auto& [entity, character] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
            for (std::size_t at; (at = text.find(entity)) != std::string::npos;)
                text.replace(at, std::string(entity).size(), character);
        paragraphs.push_back(text);
    }
    return paragraphs;
}

// The libraries program names in its ELF headers (NEEDED), each with the
// file the dynamic loader finds for it on this machine ("" if none).
std::map<std::string, fs::path> linked_libraries(const fs::path& program)
{
    const rig::ToolRun headers = rig::run_tool({"/usr/bin/objdump", "--private-headers", program});
    EXPECT_TRUE(headers.succeeded()) << headers.describe();
    const rig::ToolRun loader = rig::run_tool({"/usr/bin/ldd", program});
    EXPECT_TRUE(loader.succeeded()) << loader.describe();
    // ldd: "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)"
    std::map<std::string, fs::path> found;
    for (const std::string& line : lines_of(loader.out)) {
        std::istringstream words(line);
        std::string name, arrow, path;
        if (words >> name >> arrow >> path && arrow == "=>")
            found[name] = path;
    }
    std::map<std::string, fs::path> needed;
    for (const std::string& line : lines_of(headers.out)) {
        std::istringstream words(line);
        std::string tag, name;
        if (words >> tag >> name && tag == "NEEDED")
            needed[name] = found.count(name) ? found[name] : fs::path();
    }
    return needed;
}

// The packages dpkg says ship file. A package lists a file under the path
// it ships it at, which on a merged /usr is either the /lib or the /usr/lib
// one, and a library under its soname link or the file that link names:
// each is asked for in turn.
std::set<std::string> packages_shipping(const fs::path& file)
{
    std::vector<fs::path> paths = {file};
    std::error_code error;
    const fs::path real = fs::canonical(file, error);
    if (!error)
        paths.push_back(real);
    for (std::size_t i = 0, n = paths.size(); i < n; ++i) {
        const std::string path = paths[i].string();
        paths.push_back(path.starts_with("/usr/") ? path.substr(4) : "/usr" + path);
    }
    std::set<std::string> packages;
    for (const fs::path& path : paths) {
        // "liballegro5.2:amd64: /usr/lib/...", several packages joined by ", "
        const rig::ToolRun query = rig::run_tool({"/usr/bin/dpkg-query", "--search", path});
        if (!query.succeeded())
            continue;
        for (const std::string& line : lines_of(query.out)) {
            const auto colon = line.find(": /");
            if (colon == std::string::npos)
                continue;
            std::istringstream names(line.substr(0, colon));
            for (std::string name; std::getline(names >> std::ws, name, ',');)
                packages.insert(name.substr(0, name.find(':')));
        }
        if (!packages.empty())
            break;
    }
    return packages;
}

// Whether package's symbols file (dpkg-shlibdeps' source for versions) asks
// for no version, "0", of every symbol the program takes from it: then a
// Depends without a version is what the packaging tools rightly write.
bool asks_no_version(const fs::path& program, const std::string& package)
{
    const rig::ToolRun control = rig::run_tool({"/usr/bin/dpkg-query", "--control-path", package, "symbols"});
    const std::vector<std::string> paths = lines_of(control.out);
    if (!control.succeeded() || paths.empty())
        return false;
    // " XSetIOErrorHandler@Base 0"
    std::map<std::string, std::string> minimum;
    for (const std::string& line : lines_of(read_file(paths.front()))) {
        std::istringstream words(line);
        std::string symbol, version;
        if (line.starts_with(" ") && words >> symbol >> version)
            minimum[symbol.substr(0, symbol.find('@'))] = version;
    }
    // objdump: "0000000000000000      DF *UND*  0000000000000000  Base        XSetIOErrorHandler"
    const rig::ToolRun imports = rig::run_tool({"/usr/bin/objdump", "--dynamic-syms", program});
    bool any = false;
    for (const std::string& line : lines_of(imports.out)) {
        if (line.find("*UND*") == std::string::npos)
            continue;
        const std::string symbol = line.substr(line.find_last_of(" \t") + 1);
        if (const auto found = minimum.find(symbol); found != minimum.end()) {
            any = true;
            if (found->second != "0")
                return false;
        }
    }
    return any;
}

bool executable(const fs::path& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// The title line "abcdefg ABCDEFG" drawn across the middle of the window,
// centred, with nothing bright elsewhere (no note key is held yet).
bool title_drawn(const rig::Image& image)
{
    if (image.empty())
        return false;
    const rig::Box box = rig::bright_box(image, rig::whole(image));
    return !box.empty() && box.width() >= 400 && std::abs(box.centre_x() - image.width / 2.0) < 40 &&
           box.top >= image.height / 2 - 20 && box.bottom < image.height / 2 + 100;
}

// Starts the piano through launcher from an empty folder, with an argument
// it must ignore; sees the title drawn, hears key A sound its note, quits
// with Q. program: the installed program the launcher must have become.
// name: the run's artefacts folder.
void play_and_quit(const fs::path& launcher, const fs::path& program, const std::string& name)
{
    rig::Rig rig;
    const fs::path dir = rig::artefacts_dir(name);
    // Nothing here to find: the launcher has to bring the data folder.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);

    rig::RunOptions options(name);
    options.binary = launcher;
    options.working_dir = elsewhere;
    options.args = {"--an-argument-it-ignores"};
    rig::PianoRun piano(rig, options);
    rig::Recorder& recorder = piano.record();
    // The pid is the program's own only if the launcher execs it.
    const std::string missing = piano.wait_ready(rig::READY_LIMIT);
    ASSERT_EQ(missing, "") << piano.report();
    const auto [image, drawn] = piano.capture_until(title_drawn, rig::SHOW_LIMIT);
    if (!drawn)
        piano.keep(image, "window");
    ASSERT_TRUE(drawn) << "title not drawn as it should be, bright box "
                       << rig::bright_box(image, rig::whole(image)).describe() << "; " << piano.report();

    // The launcher execs the program: no shell stays behind it, and the
    // pid a desktop started (and signals) is the piano's own.
    std::error_code error;
    const fs::path image_file = fs::read_symlink("/proc/" + std::to_string(piano.pid()) + "/exe", error);
    EXPECT_EQ(image_file, fs::canonical(program)) << "the launched process is not the program";

    const rig::HeardNote note = rig::hear_note(recorder, key_a, piano.press(key_a.keysym));
    piano.release(key_a.keysym);
    ASSERT_TRUE(note.onset && note.hz) << note.fault << "; " << piano.report();
    EXPECT_EQ(note.fault, "");
    std::cout << "key A heard " << std::lround((*note.onset - note.handled) * 1000) << " ms after the press, at "
              << *note.hz << " Hz\n";

    piano.quit();
    EXPECT_EQ(rig::check_end(piano, 0).faults, "") << "Q should end the installed piano quietly with status 0";
}

// Everything under root, as paths relative to it.
std::set<std::string> tree(const fs::path& root)
{
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        paths.insert(fs::relative(entry.path(), root).string());
    return paths;
}

}  // namespace

TEST(Package, DeclaresItselfAndItsRunTimeDependencies)
{
    const fs::path dir = rig::artefacts_dir("package-fields");
    ASSERT_TRUE(fs::exists(deb_file)) << deb_file << " missing (made by the test package_build)";
    auto field = [&](const std::string& name) {
        const rig::ToolRun run = rig::run_tool({"/usr/bin/dpkg-deb", "--field", deb_file, name});
        EXPECT_TRUE(run.succeeded()) << run.describe();
        std::string value = run.out;
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    };
    EXPECT_EQ(field("Package"), PACKAGE_NAME);
    EXPECT_EQ(field("Version"), PACKAGE_VERSION);
    EXPECT_EQ(field("Section"), "sound");
    EXPECT_NE(field("Maintainer"), "");
    // A synopsis line and a long description below it.
    const std::string description = field("Description");
    EXPECT_GE(std::count(description.begin(), description.end(), '\n'), 3) << description;

    // Each library the packed program links comes from a package it
    // depends on, with a version (unless that package's symbols ask none
    // for what the program calls), whatever this release names that
    // package; among those libraries, every one the build asks for.
    const std::string field_depends = field("Depends");
    const auto depends = depends_constraints(field_depends);
    const rig::ToolRun unpack = rig::run_tool({"/usr/bin/dpkg-deb", "--extract", deb_file, dir / "unpacked"});
    ASSERT_TRUE(unpack.succeeded()) << unpack.describe();
    const fs::path program = dir / "unpacked" / package_prefix / program_dir / "piano";
    const auto libraries = linked_libraries(program);
    std::istringstream build_libraries(PACKAGE_BUILD_LIBRARIES);
    for (std::string name; build_libraries >> name;) {
        const std::string soname = "lib" + name + ".so.";
        EXPECT_TRUE(std::any_of(libraries.begin(), libraries.end(),
                                [&](const auto& library) { return library.first.starts_with(soname); }))
            << "the packed program does not link " << soname << "*";
    }
    for (const auto& [name, file] : libraries) {
        const auto packages = file.empty() ? std::set<std::string>() : packages_shipping(file);
        if (packages.size() != 1) {
            ADD_FAILURE() << name << " (" << file << ") comes from " << testing::PrintToString(packages)
                          << ", not from one package";
            continue;
        }
        const std::string& package = *packages.begin();
        const auto depend = depends.find(package);
        EXPECT_TRUE(depend != depends.end() && (!depend->second.empty() || asks_no_version(program, package)))
            << "Depends lacks " << package << " with a version, for " << name << ": " << field_depends;
    }
    // The font it links to: fonts-dejavu-core ships it on this machine too.
    EXPECT_EQ(packages_shipping(font_file), std::set<std::string>{"fonts-dejavu-core"}) << font_file;
    EXPECT_TRUE(depends.count("fonts-dejavu-core")) << "Depends lacks fonts-dejavu-core: " << field_depends;
}

TEST(Package, InstallsPlaysAndRemovesCleanly)
{
    const fs::path dir = rig::artefacts_dir("package-dpkg");
    ASSERT_TRUE(fs::exists(deb_file)) << deb_file << " missing (made by the test package_build)";

    // A scratch root with an empty dpkg database: a real install by dpkg,
    // except that the dependencies, installed on this machine, are not
    // looked for in it.
    const fs::path root = dir / "root";
    for (const char* sub : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
        fs::create_directories(root / sub);
    std::ofstream(root / "var/lib/dpkg/status").close();
    std::ofstream(root / "var/lib/dpkg/available").close();
    const std::set<std::string> before = tree(root);

    const rig::ToolRun install =
        rig::run_tool({"/usr/bin/dpkg", "--root=" + root.string(), "--force-depends", "--install", deb_file});
    ASSERT_TRUE(install.succeeded()) << install.describe();

    const fs::path usr = root / package_prefix;
    const fs::path launcher = usr / launcher_dir / "piano";
    const fs::path data = usr / data_dir;
    EXPECT_TRUE(executable(launcher));
    EXPECT_EQ(read_file(launcher).rfind("#!/bin/sh\n", 0), 0u) << "the launcher is a sh script";
    EXPECT_TRUE(executable(usr / program_dir / "piano"));
    EXPECT_EQ(read_file(usr / program_dir / "piano").substr(0, 4),
              "\x7f"
              "ELF");
    for (const rig::piano::NoteKey& key : rig::piano::note_keys())
        EXPECT_TRUE(fs::is_regular_file(data / key.file)) << key.file;
    // The font is the system's, reached by a link relative inside /usr.
    const fs::path font_link = data / rig::piano::FONT_FILE;
    ASSERT_TRUE(fs::is_symlink(font_link));
    const fs::path link_target = fs::read_symlink(font_link);
    EXPECT_TRUE(link_target.is_relative()) << link_target;
    EXPECT_EQ(fs::weakly_canonical(font_link.parent_path() / link_target),
              fs::weakly_canonical(root / font_file.relative_path()));
    for (const char* file : {"share/applications/piano.desktop", "share/icons/hicolor/scalable/apps/piano.svg",
                             "share/icons/hicolor/48x48/apps/piano.png", "share/man/man1/piano.1.gz",
                             "share/doc/piano/copyright", "share/doc/piano/changelog.Debian.gz"})
        EXPECT_TRUE(fs::is_regular_file(usr / file)) << file;

    // fonts-dejavu-core, as installed on this machine, stands in the root.
    const fs::path font_folder = root / font_file.parent_path().relative_path();
    fs::create_directories(font_folder.parent_path());
    fs::create_directory_symlink(font_file.parent_path(), font_folder);

    // The installed note is the one key A must sound.
    const rig::Sound note = rig::load_sample_file(data / key_a.file);
    const auto note_pitch = rig::pitch_hz(note.between(0.05, 0.35), note.rate);
    ASSERT_TRUE(note_pitch);
    EXPECT_NEAR(*note_pitch, key_a.hz, key_a.hz * 0.03);

    play_and_quit(launcher, usr / program_dir / "piano", "package-dpkg-run");

    // Purged, the package leaves the root as it found it.
    fs::remove(font_folder);
    fs::remove(font_folder.parent_path());
    fs::remove(font_folder.parent_path().parent_path());
    const rig::ToolRun purge = rig::run_tool({"/usr/bin/dpkg", "--root=" + root.string(), "--purge", PACKAGE_NAME});
    ASSERT_TRUE(purge.succeeded()) << purge.describe();
    std::vector<std::string> left;
    for (const std::string& path : tree(root))
        if (!before.count(path) && path.rfind("var/lib/dpkg/", 0) != 0)
            left.push_back(path);
    EXPECT_TRUE(left.empty()) << "left behind: " << testing::PrintToString(left);
}

// What software centres list: the AppStream metadata the package installs,
// valid (errors and warnings fail; infos, such as an older appstreamcli not
// knowing a newer tag, do not), starting the desktop entry the package
// installs, and saying what the package says of the release.
TEST(Package, SoftwareCentresListItsInstalledDesktopEntry)
{
    const fs::path dir = rig::artefacts_dir("package-metainfo");
    ASSERT_TRUE(fs::exists(deb_file)) << deb_file << " missing (made by the test package_build)";
    const rig::ToolRun unpack = rig::run_tool({"/usr/bin/dpkg-deb", "--extract", deb_file, dir / "unpacked"});
    ASSERT_TRUE(unpack.succeeded()) << unpack.describe();
    const fs::path usr = dir / "unpacked" / package_prefix;
    const fs::path metainfo = usr / "share/metainfo" / (std::string(PACKAGE_APP_ID) + ".metainfo.xml");
    ASSERT_TRUE(fs::is_regular_file(metainfo)) << metainfo << " is not in the package";

    const std::string xml = read_file(metainfo);
    // The text of the first element that opens with start, up to its end tag.
    const auto element = [&](const std::string& start, const std::string& end) {
        const auto from = xml.find(start);
        if (from == std::string::npos)
            return std::string();
        const auto to = xml.find(end, from + start.size());
        return to == std::string::npos ? std::string() : xml.substr(from + start.size(), to - from - start.size());
    };
    EXPECT_EQ(element("<id>", "</id>"), PACKAGE_APP_ID);
    const std::string desktop_id = element("<launchable type=\"desktop-id\">", "</launchable>");
    ASSERT_NE(desktop_id, "") << "no desktop-id launchable in " << metainfo;
    EXPECT_TRUE(fs::is_regular_file(usr / "share/applications" / desktop_id))
        << "the launchable " << desktop_id << " is not a desktop entry the package installs";

    // The package says what the release says: its version is the release's
    // and a Debian revision, dated on or after the release; its home page
    // and its long description, paragraph for paragraph, are the release's.
    const auto field = [&](const std::string& name) {
        const rig::ToolRun run = rig::run_tool({"/usr/bin/dpkg-deb", "--field", deb_file, name});
        EXPECT_TRUE(run.succeeded()) << run.describe();
        return run.out;
    };
    const std::string package_version = lines_of(field("Version")).at(0);
    EXPECT_EQ(element("<release version=\"", "\""), package_version.substr(0, package_version.rfind('-')))
        << "the newest release is not the package's version " << package_version;
    const rig::ToolRun changelog_time =
        rig::run_tool({"/usr/bin/dpkg-parsechangelog", "-l", PACKAGE_CHANGELOG, "-S", "Timestamp"});
    ASSERT_TRUE(changelog_time.succeeded()) << changelog_time.describe();
    const std::time_t package_time = std::stoll(changelog_time.out);
    char package_day[16];
    std::strftime(package_day, sizeof package_day, "%Y-%m-%d", std::gmtime(&package_time));
    const std::string release_day = element("date=\"", "\"");
    EXPECT_GE(std::string(package_day), release_day)
        << "debian/changelog dates the package before the release it packages";
    EXPECT_EQ(lines_of(field("Homepage")).at(0), element("<url type=\"homepage\">", "</url>"));
    EXPECT_EQ(description_paragraphs(field("Description")),
              metainfo_paragraphs(element("<description>", "</description>")));

    if (!fs::exists("/usr/bin/appstreamcli"))
        FAIL() << "appstreamcli is missing: apt-get install appstream";
    const rig::ToolRun validate = rig::run_tool({"/usr/bin/appstreamcli", "validate", "--no-net", metainfo});
    std::cout << "appstreamcli validate --no-net:\n" << validate.out << validate.err;
    EXPECT_TRUE(validate.succeeded()) << validate.describe();
    for (const std::string& line : lines_of(validate.out + validate.err))
        EXPECT_FALSE(line.starts_with("E:") || line.starts_with("W:")) << line;
}

TEST(Package, PrefixInstallRunsThroughALinkToTheLauncher)
{
    const fs::path dir = rig::artefacts_dir("package-prefix");
    const fs::path prefix = dir / "prefix";
    const rig::ToolRun install = rig::run_tool(
        {CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix", prefix.string(), "--component", "piano"});
    ASSERT_TRUE(install.succeeded()) << install.describe();

    // Outside /usr the link to the font is absolute, and valid as it is.
    const fs::path font_link = prefix / data_dir / rig::piano::FONT_FILE;
    ASSERT_TRUE(fs::is_symlink(font_link));
    EXPECT_EQ(fs::read_symlink(font_link), font_file);

    // A link on some other folder, as a user might put in ~/bin: the
    // launcher finds its tree from where the link points.
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_symlink(prefix / launcher_dir / "piano", bin / "piano");

    play_and_quit(bin / "piano", prefix / program_dir / "piano", "package-prefix-run");
}
