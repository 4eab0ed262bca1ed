// The process entry: the tracer switch, the logger set-up and the module manager's run.
#pragma once

#include "Types.h"

// The service's logger set-up: level, flags and outputs, the rotating file
// "/tmp/usb-camera.log" and the log server on port 8001. RET_SUCCESS, or the log server's
// error when its thread cannot be created. Main thread, once, before any module starts.
RET_E setUpLogging();

// The free space a snapshot save must leave on the card, from the environment:
// CAMERA_SNAP_RESERVE_MIB (default 8) and CAMERA_SNAP_RESERVE_PERCENT (default 5); the larger
// of the two applies. false, with a message naming the variable on stderr, for a value that is
// not a whole number (or a percentage over 100): the start stops. Main thread, before the camera
// server is initialised.
bool applySnapshotSettings();

// The addresses the two ports listen on, from the environment: CAMERA_HTTP_ADDRESS (port 8329)
// and CAMERA_LOG_ADDRESS (port 8001), each an IPv4 address; unset or empty: every local
// address. 0, or 1 after a message on stderr that names the variable: the start stops. Main
// thread, before setUpLogging.
RET_E readListenAddresses();
// The log server's address that readListenAddresses read (null: every local address).
const char* logServerAddress();
// The camera server's address and access control, from the environment: CAMERA_HTTP_USERS (a
// credentials file of "user:hash" lines; unset or empty: no access control) and
// CAMERA_HTTP_GUARD ("all", the default: every route needs credentials; "writes": only /snap
// does). 0, or 1 after a message on stderr that names the variable (and the file and line): the
// start stops. Main thread, after readListenAddresses, before the camera server is initialised.
RET_E applyHttpSettings();

// The per-peer connection limit of both ports from the environment: CAMERA_PEER_LIMIT (a
// whole number, default TcpServer::DEFAULT_PEER_LIMIT, 0: no limit) and
// CAMERA_PEER_LIMIT_LOOPBACK (0 or 1, default 0: loopback peers are not counted). false, with
// a message naming the variable on stderr, for a bad value. Main thread, before the servers.
bool applyConnectionSettings();

// Makes stdout line-buffered, so that each printed line ("create log file:...", "logserver
// recv:...") leaves when it is printed, also under an init system or into a pipe or file. It must
// come before anything touches stdout: some C libraries (uClibc-ng) refuse to change the
// buffering of a stream once it was used. A refusal is reported on stderr and the service goes
// on with stdout as it is; returns whether the buffering was set. Main thread, first thing.
bool lineBufferStdout();

// The orderly stop asked for by signo cannot complete (why: its grace is over, or a second
// request): logs the snapshot saves left undone, each by name, and ends the process as if signo
// had killed it (its default action; the status 128 + signo where that does not end it). Any
// thread (the signal thread); does not return.
[[noreturn]] void endStopped(int signo, const char* why);

// The stop requests of a process's signal thread (both mains share it; that thread only). The
// first SIGINT, SIGTERM or SIGHUP asks for the orderly stop (SystemNeedQuitEvent) and arms the
// grace timer (alarm); a second request, or SIGALRM once the grace is over, ends the process
// at once (endStopped) and does not return.
class StopRequests {
public:
    explicit StopRequests(unsigned graceSeconds) : m_nGraceSeconds(graceSeconds) {}
    // An orderly stop has been asked for already (the next request ends the process).
    bool asked() const { return m_nRequests > 0; }
    void onSignal(int signo);

private:
    const unsigned m_nGraceSeconds;
    int m_nRequests = 0;  // stop requests so far
    int m_nAsking = 0;    // the signal of the first request
};

// Runs the service on the calling (main) thread; returns the process exit status: 0 after an
// orderly stop, a module's code when a module fails to start, 1 when the log server's thread
// cannot be created or a setting stops the start (readListenAddresses, applyHttpSettings).
// Expects lineBufferStdout() to have run.
int cameraMain(int argc, char** argv);
