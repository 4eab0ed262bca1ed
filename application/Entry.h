// The process entry: the tracer switch, the logger set-up and the module manager's run.
#pragma once

// Runs the service on the calling (main) thread; returns the process exit status. stdout is
// made line-buffered first.
int cameraMain(int argc, char** argv);
