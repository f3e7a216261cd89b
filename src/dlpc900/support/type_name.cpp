/*
 * Names exceptions by inspecting the one in flight: a bare rethrow sorts it into the program's own
 * errors and everything else, whose C++ type name is demangled. The trace repeats this for each
 * nested cause, so its helpers rely on being called from inside its catch block.
 */
#include "dlpc900/support/type_name.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "dlpc900/errors.hpp"

namespace dlpc900::support {

std::string demangled_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates the name with malloc, so it must be released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string current_exception_type_name() {
  try {
    throw;
  } catch (const Error& e) {
    return e.type_name();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangled_name(*type) : "unknown";
  }
}

namespace {

// std::throw_with_nested wraps the thrown type; the wrapper's name says nothing to a reader.
std::string unwrap_nested_name(std::string name) {
  static constexpr std::string_view kWrapper = "std::_Nested_exception<";
  // Cuts the wrapper and its closing bracket, so "std::_Nested_exception<Foo>" becomes "Foo".
  if (name.starts_with(kWrapper) && name.ends_with('>'))
    return name.substr(kWrapper.size(), name.size() - kWrapper.size() - 1);
  return name;
}

}  // namespace

std::string exception_trace(const std::exception_ptr& failure) {
  // A cause chain is finite unless someone builds a cycle by hand; the cap keeps a log line sane.
  constexpr int kMaxDepth = 32;
  std::string out;
  std::exception_ptr current = failure;
  for (int depth = 0; current && depth < kMaxDepth; ++depth) {
    std::string line;
    std::exception_ptr cause;
    try {
      std::rethrow_exception(current);
    } catch (...) {
      line = unwrap_nested_name(current_exception_type_name());
      try {
        // The exception is thrown again for each question, since it may be a std::exception, a
        // nested_exception, both or neither.
        throw;
      } catch (const std::exception& e) {
        if (*e.what()) line += std::string(": ") + e.what();
      } catch (...) {
      }
      try {
        throw;
      } catch (const std::nested_exception& nested) {
        // Null when nothing was being handled at the time of the throw, which ends the chain.
        cause = nested.nested_ptr();
      } catch (...) {
      }
    }
    if (depth > 0) out += "\nCaused by: ";
    out += line;
    current = cause;
  }
  return out;
}

}  // namespace dlpc900::support
