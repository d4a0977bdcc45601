/*
 * Stores measured values as comma-separated text, one line per value, and prints two such files
 * side by side with their medians and the change. write_samples sets the layout that read expects:
 * the header, the settings, then headings and samples in table order. compare works from the files
 * alone, taking labels, units and decimals from their lines, so these are repeated with every
 * value. field and fields are each other's counterpart for quoting.
 */
#include "samples.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace bench {

namespace {

// A field quoted where it holds a comma or a quote.
std::string field(const std::string& text)
{
    if (text.find_first_of(",\"") == std::string::npos)
        return text;
    std::string quoted = "\"";
    // Quotes inside are doubled: a "b", c becomes "a ""b"", c".
    for (const char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::vector<std::string> fields(const std::string& line)
{
    // Starts with one empty field and each unquoted comma opens another, so five commas always
    // give six fields, empty ones included.
    std::vector<std::string> found(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // The doubled quote must be tested before the single one, which would otherwise close the
        // field. The increment steps over the second of the pair.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"')
            found.back() += line[++i];
        else if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            found.emplace_back();
        else
            found.back() += c;
    }
    return found;
}

// read compares this line in full and then picks fields by position, so the columns, the count of
// six and the indexes there have to change together.
constexpr const char* HEADER = "kind,key,label,unit,decimals,value";

// A samples file read back.
struct Run {
    std::vector<Setting> settings;
    // The nth empty key belongs to the nth entry of headings; read adds to both at once, and
    // compare counts along to pair them again.
    std::vector<std::string> keys;  // in the file's order, a heading as "" and its label
    std::vector<std::string> headings;
    struct Series {
        std::string label;
        std::string unit;
        int decimals = 0;
        std::vector<double> values;
    };
    std::map<std::string, Series> figures;
};

Run read(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    // A file that cannot be opened fails here as well, since no first line can be had from it.
    if (!std::getline(in, line) || line != HEADER)
        throw std::runtime_error("not a samples file of piano_bench: " + file.string());
    Run run;
    while (std::getline(in, line)) {
        const auto f = fields(line);
        if (f.size() != 6)
            throw std::runtime_error(file.string() + ": a line of " + std::to_string(f.size()) + " fields: " + line);
        if (f[0] == "setting") {
            run.settings.push_back({f[1], f[5]});
            continue;
        }
        if (f[0] == "heading") {
            run.keys.emplace_back();
            run.headings.push_back(f[2]);
            continue;
        }
        // Only the first line of a key sets its place in the order, its label, unit and decimals;
        // later lines just add their value. Every series therefore holds at least one value.
        auto [at, added] = run.figures.try_emplace(f[1]);
        if (added) {
            run.keys.push_back(f[1]);
            at->second.label = f[2];
            at->second.unit = f[3];
            at->second.decimals = std::stoi(f[4]);
        }
        at->second.values.push_back(std::stod(f[5]));
    }
    return run;
}

// Column widths in characters, shared by the settings, the table's head, its rows and the rule
// under the head.
constexpr int LABEL = 54;
constexpr int COUNT = 6;
constexpr int VALUE = 12;

}  // namespace

void write_samples(const std::filesystem::path& file, const std::vector<Setting>& settings,
                   const std::vector<Row>& rows, const Samples& samples,
                   const std::map<std::string, const Figure*>& figures)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file);
    out << HEADER << "\n";
    for (const Setting& setting : settings) {
        // A setting without a value is left out, and compare then shows "-" for it.
        if (!setting.value.empty())
            out << "setting," << field(setting.name) << ",,,," << field(setting.value) << "\n";
    }
    std::set<std::string> written;
    const auto write = [&](const std::string& key, const std::string& label) {
        const auto found = samples.find(key);
        // A key is marked as written only once it has samples. A second row with the same key adds
        // nothing; otherwise its values would be read back twice.
        if (found == samples.end() || !written.insert(key).second)
            return;
        // Throws if a key with samples has no figure, so figures must cover every such key.
        const Figure& figure = *figures.at(key);
        for (const double value : found->second)
            out << "sample," << field(key) << "," << field(label) << "," << figure.unit << "," << figure.decimals << ","
                << std::setprecision(9) << value << "\n";
    };
    for (const Row& row : rows) {
        if (row.figure)
            write(row.key, row.label);
        else
            out << "heading,," << field(row.label) << ",,,\n";
    }
    // Samples that no row asked for come last, with the key as label. Those already written are
    // passed over by the same set.
    for (const auto& [key, values] : samples)
        write(key, key);
    // A stream's error state persists, so a failed opening or an earlier failed write shows here.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

void compare(std::ostream& out, const std::filesystem::path& before, const std::filesystem::path& after)
{
    const Run a = read(before);
    const Run b = read(after);
    out << "before: " << before.string() << "\nafter:  " << after.string() << "\n\n";
    // The settings of each, the first's order; "-" where one has none.
    const auto setting = [](const Run& run, const std::string& name) {
        for (const Setting& s : run.settings) {
            if (s.name == name)
                return s.value;
        }
        return std::string("-");
    };
    std::vector<std::string> names;
    for (const Run* run : {&a, &b}) {
        for (const Setting& s : run->settings) {
            // Keeps the first mention only, so a setting found in both files gets one line.
            if (std::find(names.begin(), names.end(), s.name) == names.end())
                names.push_back(s.name);
        }
    }
    for (const std::string& name : names)
        out << std::left << std::setw(LABEL) << name << setting(a, name) << "  |  " << setting(b, name) << "\n";
    out << "\n"
        << std::left << std::setw(LABEL) << "figure" << std::right << std::setw(COUNT) << "n" << std::setw(VALUE)
        << "before" << std::setw(COUNT) << "n" << std::setw(VALUE) << "after"
        << "   change (medians)\n"
        << std::string(LABEL + 2 * (COUNT + VALUE) + 20, '-') << "\n";
    // The first file gives the order and the headings. Figures found only in the second go to the
    // end, and its headings are dropped: keys x, y against y, z give x, y, z.
    std::vector<std::string> keys = a.keys;
    for (const std::string& key : b.keys) {
        if (!key.empty() && !a.figures.count(key))
            keys.push_back(key);
    }
    std::size_t heading = 0;
    for (const std::string& key : keys) {
        if (key.empty()) {
            out << a.headings[heading++] << "\n";
            continue;
        }
        const auto in_a = a.figures.find(key);
        const auto in_b = b.figures.find(key);
        // Each key came from one of the two files, so if the first lacks it the second has it.
        // Where both do, the first file's label, unit and decimals serve for both columns.
        const auto& any = in_a != a.figures.end() ? in_a->second : in_b->second;
        out << std::left << std::setw(LABEL) << any.label << std::right;
        // Index 0 is before, 1 is after; one stays empty where that file lacks the figure, and no
        // change is printed then.
        std::optional<double> medians[2];
        for (const auto& [found, end, i] :
             {std::tuple{in_a, a.figures.end(), 0}, std::tuple{in_b, b.figures.end(), 1}}) {
            if (found == end) {
                out << std::setw(COUNT) << 0 << std::setw(VALUE) << "-";
                continue;
            }
            medians[i] = median(found->second.values);
            out << std::setw(COUNT) << found->second.values.size() << std::setw(VALUE)
                << number(*medians[i], any.unit, any.decimals);
        }
        if (medians[0] && medians[1]) {
            const double change = *medians[1] - *medians[0];
            out << "   " << (change > 0 ? "+" : "") << number(change, any.unit, any.decimals);
            // A percentage of zero has no meaning, so only the difference is shown. Dividing by
            // the absolute value keeps the sign of the change: from -4 to -2 is +50%, not -50%.
            if (*medians[0] != 0)
                out << " (" << std::showpos << std::fixed << std::setprecision(0)
                    << 100 * change / std::abs(*medians[0]) << std::noshowpos << "%)";
        }
        out << "\n";
    }
}

}  // namespace bench
