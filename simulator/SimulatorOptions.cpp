/*
 * Sorts the command line in one pass: the simulator's own options set fields, and an argument that
 * matches none and lacks a leading double dash goes to serviceArgs in order. The first bad option
 * ends the pass, with earlier fields already set.
 */
#include "SimulatorOptions.h"

#include <cstring>

bool SimulatorOptions::parse(int argc, char** argv, std::string& error) {
    serviceArgs.clear();
    // Gives the service's entry a program name even when argv is empty.
    serviceArgs.emplace_back(argc > 0 ? argv[0] : "usb-camera-sim");
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            bHelp = true;
        } else if (strcmp(a, "--no-huffman") == 0) {
            bNoHuffman = true;
        } else if (strcmp(a, "--pattern") == 0) {
            // The later source option wins: "--jpeg-dir A --pattern" ends with the test pattern.
            strJpegDir.clear();
        } else if (strcmp(a, "--jpeg-dir") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                error = "--jpeg-dir needs a folder";
                return false;
            }
            // Steps over the folder, which would otherwise be passed on to the service.
            strJpegDir = argv[++i];
        } else if (strncmp(a, "--jpeg-dir=", 11) == 0 && a[11] != '\0') {
            strJpegDir = a + 11;
        } else if (strncmp(a, "--", 2) == 0) {
            // Also reached by "--jpeg-dir=" with nothing after the equals sign.
            error = std::string("unknown option ") + a;
            return false;
        } else {
            serviceArgs.emplace_back(a);
        }
    }
    return true;
}

const char* SimulatorOptions::usage() {
    return "usage: usb-camera-sim [--pattern | --jpeg-dir DIR] [--no-huffman] [-p [n]]\n"
           "  Runs the camera service with a simulated USB camera (05a3:9230, /dev/video0).\n"
           "  --pattern        moving test pattern with frame number and time (default)\n"
           "  --jpeg-dir DIR   the *.jpg / *.jpeg files of DIR, in name order, in a loop\n"
           "  --no-huffman     frames without Huffman tables (DHT), as many USB cameras send\n"
           "                   them; the capture puts the standard tables back in\n"
           "  -p [n]           passed on to the service (tracer switch)\n"
           "Signals: SIGUSR1 unplugs the camera, SIGUSR2 plugs it back in,\n"
           "SIGINT (Ctrl-C) or SIGTERM stop the service; a second one ends it at once.\n";
}
