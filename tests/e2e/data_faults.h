// The piano's data spoilt from outside, for the start-ups that fail with no
// preload, whoever plays the piano (the black-box cases, the Windows
// piano's starts): a folder of links to its files to spoil, and the ways to
// spoil it, each with the one line it must bring.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>
#include <vector>

namespace e2e {

// The piano's data as a folder of links to the real files (piano.exe too,
// for the Windows piano, which some starters run from its own folder),
// under the case's artefacts: a fault replaces a link, never a real file.
std::filesystem::path data_folder_copy(const std::filesystem::path& artefacts);

struct DataFault {
    const char* name;
    std::function<void(const std::filesystem::path& work)> spoil;
    const char* line;
};

void PrintTo(const DataFault& fault, std::ostream* out);

// No font, a font that is not one, a missing note, a note that is not Ogg.
const std::vector<DataFault>& data_faults();
// One of them, by its name.
const DataFault& data_fault(std::string_view name);

}  // namespace e2e
