// The printed result: one row per figure with its median and largest value
// over the samples taken, and the target it is held to, if any.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

// What a figure should stay within, and which of its statistics is held to it.
struct Target {
    enum class Of { median, max };
    double at_most = 0;
    Of of = Of::median;
};

struct Row {
    std::string key;    // where its samples are kept in Samples; empty for a heading
    std::string label;  // two spaces of indent for each level below another row
    std::string unit;   // "ms", "%", "MiB", or empty for a count
    int decimals = 1;
    std::optional<Target> target;
};

// Samples by figure key, gathered over all runs.
using Samples = std::map<std::string, std::vector<double>>;

double median(std::vector<double> values);
double largest(const std::vector<double>& values);

// Prints the table; returns how many targets were missed (no samples for a
// row with a target counts as missed).
int print_table(std::ostream& out, const std::vector<Row>& rows, const Samples& samples);

}  // namespace bench
