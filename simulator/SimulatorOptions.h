// The simulator's command line: its own options, and what is left for the service's entry
// (the tracer switch "-p [n]").
#pragma once

#include <string>
#include <vector>

struct SimulatorOptions {
    std::string strJpegDir;   // empty: the moving test pattern
    bool bNoHuffman = false;  // frames without their Huffman tables, as many cameras send them
    bool bHelp = false;
    std::vector<std::string> serviceArgs;  // argv[0] first, then everything not ours

    // Parses argv; false with error set on a bad option.
    bool parse(int argc, char** argv, std::string& error);
    static const char* usage();
};
