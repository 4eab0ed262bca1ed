// The fatal-signal report: a handler for the fatal signals that writes a report line to
// standard output, may start a new copy of the program, asks the process to quit, and ends the
// process with status 9 once `limit` signals have been handled. The system does not install it.
// The handler runs on whichever thread received the signal and does only async-signal-safe
// work; it hands the quit request to the thread "sigquit", which publishes SystemNeedQuitEvent
// on EventBus<SystemNeedQuitEvent> (so the subscribers run on that thread, not in the handler).
#pragma once

#include "Time.h"
#include "Types.h"

// Installs the handler (SA_SIGINFO | SA_RESETHAND, empty mask) for SIGTERM, SIGINT, SIGQUIT,
// SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGHUP, SIGSEGV, SIGIO, SIGSYS, SIGTRAP, SIGTSTP, SIGXCPU and
// SIGXFSZ, ignores SIGPIPE, and starts the "sigquit" thread on first use. Always 0.
//
// The report line goes to standard output; its address is the faulting address of a SIGILL,
// SIGFPE, SIGSEGV or SIGBUS raised by the kernel, and 0 for other signals and for signals sent
// with kill or raise (whose information holds no address).
// Each handled signal counts once. A signal that brings the count to `limit` (or beyond; a
// limit of 0 or less ends the process at the first signal) ends the process with _exit(9),
// after waiting up to 2 s for "sigquit" to finish publishing the quit events of the signals
// handled so far (not waited for when the signal hit "sigquit" itself). Below the limit the
// handler returns; the signal's action is then back at its default.
//
// restart: a new copy of the program is started after a fatal signal, and the limit becomes 1.
// A detached process (new session, descriptors 3 to 255 closed) waits `delay`, prints its
// command and its pid ("kill -9 <old pid>   (sub_fd:<pid>)"), kills the old process with
// SIGKILL in case it is still there, waits 3 s and executes argv[0] with argv. The command
// names only the failing process: the intermediate child has ended by then, and its pid may
// belong to an unrelated process once the old process is gone.
int installSignalHandler(bool restart, char** argv, const Time& delay, int limit);

// Formats "\n\n* System is terminated . signal(<sig>) addr(<addr>) \n" into buf, the address
// as printf's "%#lx" writes it ("0" for zero, otherwise 0x and lower-case hex digits), without
// printf so that the handler may use it. Returns the length, without the NUL; the text is cut
// to size - 1 characters when buf is too small.
u32 formatFatalSignalReport(char* buf, u32 size, int sig, unsigned long addr);
