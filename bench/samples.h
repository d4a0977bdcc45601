// A run's raw samples, kept beside its printed table so that two runs can be
// set side by side later: one CSV file, the run's settings first, then every
// sample of every figure, in the table's order and under its headings.
//
//   kind,key,label,unit,decimals,value
//   setting,runs,,,,3
//   sample,first frame,"first frame, from exec",ms,0,756.21
//   heading,,under PulseAudio:,,,
#pragma once

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "table.h"

namespace bench {

struct Setting {
    std::string name;
    std::string value;
};

// Each figure's samples, labelled as the rows print them (the key where no
// row shows it); figures tells each key's figure.
void write_samples(const std::filesystem::path& file, const std::vector<Setting>& settings,
                   const std::vector<Row>& rows, const Samples& samples,
                   const std::map<std::string, const Figure*>& figures);

// Each figure's median in two samples files side by side, with the change
// from the first to the second. Throws std::runtime_error if one cannot be
// read.
void compare(std::ostream& out, const std::filesystem::path& before, const std::filesystem::path& after);

}  // namespace bench
