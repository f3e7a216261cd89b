#include "dlpc900/support/type_name.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "dlpc900/errors.hpp"

namespace dlpc900::support {

std::string demangled_name(const std::type_info& type) {
  int status = 0;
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

}  // namespace dlpc900::support
