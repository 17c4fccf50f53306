#pragma once
// Naming and creating crash report files, shared by the ordinary writer and the
// fatal-signal path (which may not allocate, so everything here works on fixed buffers).
#include <cstddef>

namespace tessavo::diagnostics::detail {

// Creates a new crash report file "crash-{stamp}.json" in `dir` and returns its open
// descriptor (or -1). A report from the same millisecond is never overwritten: the next
// free name "crash-{stamp}_001.json" … "_999" is taken instead; '_' sorts after '.', so
// names still sort oldest first and keep the "crash-*.json" form. `name_out` receives the
// file name. Async-signal-safe.
int create_crash_file(const char* dir, const char* stamp, char* name_out, std::size_t name_size);

// Creates `dir` and its missing parents; errors are ignored. Async-signal-safe.
void make_dirs(const char* dir);

}  // namespace tessavo::diagnostics::detail
