#include "UvcProber.h"

#include <cstdio>
#include <cstdlib>

#include "File.h"

UvcProber* UvcProber::getInstance() {
    static UvcProber s_prober;
    return &s_prober;
}

void UvcProber::setPath(const std::string& path) {
    std::lock_guard<std::mutex> lk(m_mtxPath);
    m_strPath = path;
}

std::string UvcProber::getPath() {
    std::lock_guard<std::mutex> lk(m_mtxPath);
    return m_strPath;
}

i32 UvcProber::probe(u16 vendor, u16 product) {
    char* line = static_cast<char*>(malloc(LINE_SIZE));
    if (line == nullptr) return -1;
    File file;
    if (file.open(getPath(), FILE_MODE_READ) != 0) {
        free(line);
        return -1;
    }

    PROBE_STATE_E state = PROBE_SEARCHING;
    int event = 0;
    while (state != PROBE_HANDLER_FOUND && !file.isEof()) {
        if (file.readLine(line, LINE_SIZE) != 0) break;
        if (line[0] == '\n') continue;
        if (line[0] == 'I') {
            unsigned int bus = 0, ven = 0, prod = 0, ver = 0;
            int n =
                sscanf(line, "I: Bus=%x Vendor=%x Product=%x Version=%x", &bus, &ven, &prod, &ver);
            // Three parsed fields are enough because only vendor and product are compared; a
            // missing version does no harm.
            if (n >= 3 && ven == vendor && prod == product) state = PROBE_DEVICE_FOUND;
        } else if (line[0] == 'H' && state == PROBE_DEVICE_FOUND) {
            // A handler line of another shape leaves the event number at 0.
            if (sscanf(line, "H: Handlers=kbd event%d", &event) != 1) event = 0;
            state = PROBE_HANDLER_FOUND;
        }
    }
    file.close();
    free(line);

    if (state != PROBE_HANDLER_FOUND) return -1;
    // Event 7 gives video 2; event 3 would give -2 and is raised to 0, which keeps -1 for a camera
    // that was not found.
    int video = event - EVENT_TO_VIDEO;
    return video < 0 ? 0 : video;
}
