/*
 * Builds a scratch folder of symbolic links to the piano's data and keeps the table of ways to
 * damage it. A case makes the folder first, hands it to one row's spoil, then starts the piano
 * there and expects that row's line.
 */
#include "data_faults.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include "piano.h"
#include "rig.h"
#include "wine.h"

namespace e2e {
namespace {

using namespace rig::piano;

void replace_with_text(const std::filesystem::path& path, const std::string& text)
{
    // Removing the link comes first: opening it for writing would follow it and overwrite the real
    // file in the build folder.
    std::filesystem::remove(path);
    std::ofstream(path) << text;
}

}  // namespace

// Needs an artefacts folder without these links: create_symlink throws if a name is taken, so a
// second call on the same folder fails.
std::filesystem::path data_folder_copy(const std::filesystem::path& artefacts)
{
    const std::filesystem::path work = artefacts / "work";
    // The notes' relative paths include media/, so that folder must exist before their links are
    // made.
    std::filesystem::create_directories(work / "media");
    for (const NoteKey& key : note_keys())
        std::filesystem::create_symlink(rig::build_dir() / key.file, work / key.file);
    std::filesystem::create_symlink(rig::build_dir() / FONT_FILE, work / FONT_FILE);
    if (const auto exe = rig::windows_piano())
        std::filesystem::create_symlink(*exe, work / "piano.exe");
    return work;
}

void PrintTo(const DataFault& fault, std::ostream* out)
{
    *out << fault.name;
}

// A function's own table: the suites take it while their tests register,
// before any other file's statics are sure to be made.
const std::vector<DataFault>& data_faults()
{
    // Slots count from 0, so note_key(3) is F3, and its line spells out that path by hand:
    // renaming a note file means changing both.
    static const std::vector<DataFault> faults = {
        {"NoFont", [](const auto& work) { std::filesystem::remove(work / FONT_FILE); }, "al_load_ttf_font failed"},
        {"FontNotAFont", [](const auto& work) { replace_with_text(work / FONT_FILE, "not a font\n"); },
         "al_load_ttf_font failed"},
        {"MissingNote", [](const auto& work) { std::filesystem::remove(work / note_key(3).file); },
         "al_load_sample media/Piano.ff.F3.ogg failed"},
        {"NoteNotOgg",
         [](const auto& work) { replace_with_text(work / note_key(5).file, "a text file, not a sound\n"); },
         "al_load_sample media/Piano.ff.A3.ogg failed"},
    };
    return faults;
}

// The reference stays valid, as the table is static; an unknown name throws.
const DataFault& data_fault(std::string_view name)
{
    for (const DataFault& fault : data_faults())
        if (fault.name == name)
            return fault;
    throw std::invalid_argument("no data fault named " + std::string(name));
}

}  // namespace e2e
