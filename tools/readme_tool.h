// The README tools' shared main: one argument, the file to make; any error
// said on stderr.
#pragma once

#include <cstdio>
#include <exception>

// Calls make(out) with the one argument and returns its status: 2 with the
// usage line when the argument is missing, 1 when make throws.
inline int run_readme_tool(int argc, char** argv, const char* usage, int (*make)(const char* out))
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    try {
        return make(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
