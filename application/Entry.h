// The process entry: the tracer switch, the logger set-up and the module manager's run.
#pragma once

// Runs the service on the calling (main) thread; returns the process exit status.
int cameraMain(int argc, char** argv);
