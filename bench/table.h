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

// One measured quantity. Its key names its samples within a scope (a sound
// server, a stretch of heavy playing...): the table and the measurements
// both refer to the Figure, never to the key itself.
struct Figure {
    const char* key;
    const char* label;
    const char* unit;  // "ms", "%", "MiB", or "" for a count
    int decimals;
};

// "scope/key", or the key alone in the empty scope.
std::string key_of(const std::string& scope, const Figure& figure);

struct Row {
    std::string label;  // indented; a heading alone when figure is null
    const Figure* figure = nullptr;
    std::string key;  // key_of(scope, *figure)
    std::optional<Target> target;
};

// A row of figure in scope, indented by depth levels, with its own label
// unless one is given.
Row row(const std::string& scope, const Figure& figure, int depth, std::optional<Target> target = {},
        const std::string& label = {});
Row heading(const std::string& label);

// Samples by figure key, gathered over all runs.
using Samples = std::map<std::string, std::vector<double>>;

double median(std::vector<double> values);
double largest(const std::vector<double>& values);

// A value with the figure's decimals and unit: "12.5 ms", "8.44%".
std::string number(double value, const std::string& unit, int decimals);

// Prints the table; returns how many targets were missed (no samples for a
// row with a target counts as missed).
int print_table(std::ostream& out, const std::vector<Row>& rows, const Samples& samples);

}  // namespace bench
