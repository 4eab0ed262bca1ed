#include "Entry.h"

int main(int argc, char** argv) {
    return cameraMain(argc, argv);
}
