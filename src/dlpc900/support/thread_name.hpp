#pragma once
// Thread names as log lines show them. The kernel keeps at most 15 characters, and names such as
// "dmd-command-queue" are longer, so the full name is kept here as well.

#include <string>

namespace dlpc900::support {

// Names the calling thread (the OS name gets the first 15 bytes).
void set_current_thread_name(const std::string& name);

// The calling thread's name: the one set above, else "MainThread" for the thread that started the
// process, else "Thread-<n>" numbered in order of first asking.
std::string current_thread_name();

}  // namespace dlpc900::support
