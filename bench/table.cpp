/*
 * Builds the rows of the result table and prints them against the samples. A row carries the key
 * made by key_of, and print_table looks its samples up under that same key, so samples have to be
 * stored under key_of's result to show. The statistics are worked out from the raw samples at
 * printing time, and number formats both them and the targets.
 */
#include "table.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace bench {

// Sorts its own copy, so the caller's samples keep the order they were taken in. An even count
// gives the mean of the middle two: 1, 2, 4, 10 gives 3.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double largest(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string key_of(const std::string& scope, const Figure& figure)
{
    return scope.empty() ? std::string(figure.key) : scope + "/" + figure.key;
}

Row row(const std::string& scope, const Figure& figure, int depth, std::optional<Target> target,
        const std::string& label)
{
    // Two spaces for each level of depth, which must not be negative: the cast to an unsigned size
    // would turn it into a huge length.
    return {std::string(2 * static_cast<std::size_t>(depth), ' ') + (label.empty() ? figure.label : label), &figure,
            key_of(scope, figure), target};
}

Row heading(const std::string& label)
{
    // The null figure is what print_table knows a heading by.
    return {label, nullptr, {}, {}};
}

std::string number(double value, const std::string& unit, int decimals)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    // A count has no unit and gets no trailing space; a percent sign follows its number directly.
    if (!unit.empty())
        text << (unit == "%" ? "" : " ") << unit;
    return text.str();
}

namespace {

// Column widths in characters. They are minimums: a longer label is printed whole and pushes the
// rest of its row to the right.
constexpr int LABEL = 54;
constexpr int COUNT = 6;
constexpr int VALUE = 12;
constexpr int TARGET = 20;

}  // namespace

int print_table(std::ostream& out, const std::vector<Row>& rows, const Samples& samples)
{
    int missed = 0;
    out << std::left << std::setw(LABEL) << "figure" << std::right << std::setw(COUNT) << "n" << std::setw(VALUE)
        << "median" << std::setw(VALUE) << "max"
        << "   " << std::left << std::setw(TARGET) << "target"
        << "\n"
        << std::string(LABEL + COUNT + 2 * VALUE + 3 + TARGET + 6, '-') << "\n";
    for (const Row& row : rows) {
        if (!row.figure) {
            out << row.label << "\n";
            continue;
        }
        const auto found = samples.find(row.key);
        // A key with an empty list is treated like an absent one, so the 0 that median gives for
        // no values is never printed as a measurement.
        const bool have = found != samples.end() && !found->second.empty();
        out << std::left << std::setw(LABEL) << row.label << std::right << std::setw(COUNT)
            << (have ? found->second.size() : 0);
        if (have) {
            out << std::setw(VALUE) << number(median(found->second), row.figure->unit, row.figure->decimals)
                << std::setw(VALUE) << number(largest(found->second), row.figure->unit, row.figure->decimals);
        } else {
            out << std::setw(VALUE) << "-" << std::setw(VALUE) << "-";
        }
        if (row.target) {
            const bool of_max = row.target->of == Target::Of::max;
            const std::string target = (of_max ? "max <= " : "median <= ") +
                                       number(row.target->at_most, row.figure->unit, row.figure->decimals);
            bool met = false;
            if (have) {
                const double value = of_max ? largest(found->second) : median(found->second);
                // Compares the unrounded value: 10.04 against at most 10 is missed, though with
                // one decimal it prints as 10.0.
                met = value <= row.target->at_most;
            }
            out << "   " << std::left << std::setw(TARGET) << target
                << (have ? (met ? "met" : "MISSED") : "MISSED (no data)");
            // Adds one for a missed target; without samples met is still false, so that counts
            // too.
            missed += !met;
        }
        out << "\n";
    }
    return missed;
}

}  // namespace bench
