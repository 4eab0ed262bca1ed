// usb-camera: the camera service. SIGINT, SIGTERM and SIGHUP ask for the orderly stop (the
// modules stop and uninitialise, the snapshot saver writes what waits, the log is closed); a
// second one, or STOP_GRACE_SECONDS without the stop completing, ends the process at once, as
// if killed by the asking signal, after logging the snapshot saves left undone.
// The signals are blocked in every thread and read by the thread "stopsignals", so no work
// runs inside a signal handler.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "Entry.h"
#include "Log.h"
#include "SignalControl.h"

namespace {

constexpr unsigned STOP_GRACE_SECONDS = 10;

}  // namespace

int main(int argc, char** argv) {
    // The first use of stdout: its buffering can be set only before anything is written.
    lineBufferStdout();
    // Before any thread exists, so every thread of the service inherits the mask.
    const sigset_t stopSignals = SignalControl::makeSet({SIGINT, SIGTERM, SIGHUP, SIGALRM});
    if (!SignalControl::blockSignals(stopSignals)) {
        perror("usb-camera: blocking the stop signals");
        return 1;
    }
    StopRequests stops(STOP_GRACE_SECONDS);  // signal thread only
    SignalControl control;
    const bool started =
        control.start(stopSignals, "stopsignals", [&](int signo) { stops.onSignal(signo); });
    if (!started) {
        fprintf(stderr, "usb-camera: cannot start the signal thread\n");
        return 1;
    }
    const int status = cameraMain(argc, argv);
    alarm(0);
    control.stop();
    // The log file and server leave the log event bus now, while it exists.
    Log::shutdownOutputs();
    return status;
}
