// usb-camera-sim: the camera service with a simulated USB camera installed behind the capture's
// device interface, for machines without the camera. Writes the input-device list that names
// the camera into a private temporary folder, points the prober at it, and runs the service
// entry. Control signals are read by the "simcontrol" thread: SIGUSR1 unplugs, SIGUSR2 plugs
// back in, SIGINT/SIGTERM ask the service for its orderly stop (a second one, or 10 s without
// the stop completing, ends the process at once); the temporary folder is removed either way.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Entry.h"
#include "JpegFolder.h"
#include "Log.h"
#include "SignalControl.h"
#include "SimulatedCamera.h"
#include "SimulatorOptions.h"
#include "TablelessSource.h"
#include "TestPattern.h"
#include "UvcProber.h"
#include "VideoDevice.h"

namespace {

constexpr unsigned STOP_GRACE_SECONDS = 10;

std::string g_strTempDir;  // set once by main before the control thread starts
std::string g_strListPath;

void removeTempFiles() {
    if (!g_strListPath.empty()) unlink(g_strListPath.c_str());
    if (!g_strTempDir.empty()) rmdir(g_strTempDir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    SimulatorOptions options;
    std::string error;
    if (!options.parse(argc, argv, error)) {
        fprintf(stderr, "usb-camera-sim: %s\n%s", error.c_str(), SimulatorOptions::usage());
        return 2;
    }
    if (options.bHelp) {
        fputs(SimulatorOptions::usage(), stdout);
        return 0;
    }
    // Before any thread exists, so every thread of the service inherits the mask.
    const sigset_t controlSignals =
        SignalControl::makeSet({SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP, SIGALRM});
    if (!SignalControl::blockSignals(controlSignals)) {
        perror("usb-camera-sim: blocking the control signals");
        return 1;
    }

    std::unique_ptr<IFrameSource> source;
    if (options.strJpegDir.empty()) {
        source.reset(new TestPattern());
    } else {
        std::unique_ptr<JpegFolder> folder(new JpegFolder());
        if (folder->load(options.strJpegDir, SimulatedCamera::BUFFER_LENGTH) == 0) {
            fprintf(stderr, "usb-camera-sim: no JPEG picture in %s\n", options.strJpegDir.c_str());
            return 1;
        }
        source = std::move(folder);
    }
    if (options.bNoHuffman) source.reset(new TablelessSource(std::move(source)));
    const std::string description = source->describe();
    SimulatedCamera camera(std::move(source));

    char dirTemplate[] = "/tmp/usb-camera-sim.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        perror("usb-camera-sim: creating the temporary folder");
        return 1;
    }
    g_strTempDir = dirTemplate;
    g_strListPath = g_strTempDir + "/devices";
    if (!camera.setInputDeviceList(g_strListPath)) {
        fprintf(stderr, "usb-camera-sim: cannot write %s\n", g_strListPath.c_str());
        removeTempFiles();
        return 1;
    }
    UvcProber::getInstance()->setPath(g_strListPath);
    setVideoDevice(&camera);

    const int pid = static_cast<int>(getpid());
    StopRequests stops(STOP_GRACE_SECONDS);  // control thread only
    SignalControl control;
    const bool started = control.start(controlSignals, "simcontrol", [&](int signo) {
        switch (signo) {
            case SIGUSR1:
                camera.unplug();
                printf("usb-camera-sim: camera unplugged (kill -USR2 %d plugs it back in)\n", pid);
                break;
            case SIGUSR2:
                camera.replug();
                printf("usb-camera-sim: camera plugged in again\n");
                break;
            case SIGALRM:
                printf("usb-camera-sim: the service did not stop within %u s, ending it\n",
                       STOP_GRACE_SECONDS);
                fflush(stdout);
                removeTempFiles();
                stops.onSignal(signo);  // ends the process
                break;
            default:  // SIGINT, SIGTERM, SIGHUP: a second one ends the process
                if (stops.asked()) removeTempFiles();
                stops.onSignal(signo);
                printf("usb-camera-sim: stopping (again to end at once)\n");
                break;
        }
        fflush(stdout);
    });
    if (!started) {
        fprintf(stderr, "usb-camera-sim: cannot start the control thread\n");
        setVideoDevice(nullptr);
        removeTempFiles();
        return 1;
    }

    printf("usb-camera-sim: simulated camera %04x:%04x at %s, %s (pid %d)\n",
           SimulatedCamera::VENDOR, SimulatedCamera::PRODUCT, SimulatedCamera::NODE,
           description.c_str(), pid);
    printf("usb-camera-sim: unplug: kill -USR1 %d   replug: kill -USR2 %d   stop: Ctrl-C\n", pid,
           pid);
    fflush(stdout);

    std::vector<char*> args;
    for (std::string& a : options.serviceArgs) args.push_back(&a[0]);
    args.push_back(nullptr);
    const int status = cameraMain(static_cast<int>(args.size()) - 1, args.data());

    alarm(0);
    control.stop();
    setVideoDevice(nullptr);
    removeTempFiles();
    // The log file and server leave the log event bus now, while it exists: left to the
    // destructors at exit, they would unsubscribe from a bus already destroyed.
    Log::shutdownOutputs();
    printf("usb-camera-sim: stopped\n");
    return status;
}
