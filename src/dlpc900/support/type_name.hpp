#pragma once
// Readable C++ type names for log lines and failure reasons.

#include <exception>
#include <string>
#include <typeinfo>

namespace dlpc900::support {

// The demangled name, e.g. "std::out_of_range"; the raw name when it cannot be demangled.
std::string demangled_name(const std::type_info& type);

// The class name of the exception being handled: an `Error`'s type_name() (e.g.
// "DLPC900TimeoutError"), else the demangled type that was thrown. Only inside a catch block: it
// rethrows the exception in flight, and with none that terminates.
std::string current_exception_type_name();

// What a log line shows of a failure, as the trace under its message: "<kind>: <text>" (the kind
// alone when the text is empty), then one "Caused by: <kind>: <text>" line for every cause nested
// with std::throw_with_nested, outermost first.
std::string exception_trace(const std::exception_ptr& failure);

}  // namespace dlpc900::support
