// The process entry: the tracer switch, the logger set-up and the module manager's run.
#pragma once

// Runs the service on the calling (main) thread; returns the process exit status: 0 after an
// orderly stop, a module's code when a module fails to start, 1 when the log server's thread
// cannot be created. stdout is made line-buffered first.
int cameraMain(int argc, char** argv);
