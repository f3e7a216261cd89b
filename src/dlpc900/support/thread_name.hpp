#pragma once
// Thread names as log lines show them. The kernel keeps at most 15 characters, and names such as
// "dmd-command-queue" are longer, so the full name is kept here as well. And the priority of
// threads that write in the background.

#include <string>

namespace dlpc900::support {

// Names the calling thread (the OS name gets the first 15 bytes).
void set_current_thread_name(const std::string& name);

// The calling thread's name: the one set above, else "MainThread" for the thread that started the
// process, else "Thread-<n>" numbered in order of first asking.
std::string current_thread_name();

// Lowers the calling thread's priority (nice 10): for background writers such as checkpoints,
// which no one waits for and which must yield the core to the GUI thread on a small machine.
void lower_current_thread_priority();

}  // namespace dlpc900::support
