#pragma once
// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) leave a "panic" crash report and
// a "panic" log line before the process dies with the signal's default action.

namespace tessavo::diagnostics::detail {

// Installs the handlers and an alternate signal stack for the calling thread. The crash
// and log directories are resolved here, once: the handler may not allocate, and by the
// time the hook is installed the start-up step has already exported the final folders.
// Calling it again refreshes those folders.
void install_fatal_signal_handlers();

// Puts the handlers back in front of any that were installed after them (see the .cpp).
void keep_fault_handlers_first();

// Tells the handlers that the coming abort has already been reported (by the terminate
// handler), so the SIGABRT it raises does not write a second report.
void note_abort_reported();

}  // namespace tessavo::diagnostics::detail
