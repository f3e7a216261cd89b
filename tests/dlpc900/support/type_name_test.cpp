/*
 * Checks how exceptions are described for diagnostics, by type name alone and as a trace with
 * nested causes. Each case is a callable that throws, so the exception is live when its name is
 * asked for.
 */
#include "dlpc900/support/type_name.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "dlpc900/errors.hpp"

namespace dlpc900::support {
namespace {

// Not derived from std::exception, so its name must come from the type alone.
struct LocalFailure {};

TEST(TypeName, NamesTheExceptionBeingHandled) {
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[] { throw DLPC900TimeoutError("late"); }, "DLPC900TimeoutError"},
      {[] { throw ValueError("bad"); }, "ValueError"},
      {[] { throw std::out_of_range("far"); }, "std::out_of_range"},
      {[] { throw 7; }, "int"},
      {[] { throw LocalFailure{}; }, "dlpc900::support::(anonymous namespace)::LocalFailure"},
  };
  for (const auto& [raise, name] : cases) {
    try {
      raise();
    } catch (...) {
      EXPECT_EQ(current_exception_type_name(), name);
    }
  }
  EXPECT_EQ(demangled_name(typeid(std::runtime_error)), "std::runtime_error");
  EXPECT_EQ(demangled_name(typeid(unsigned char)), "unsigned char");
}

TEST(ExceptionTrace, NamesKindTextAndEveryNestedCause) {
  // Keeps the exception alive past its handler, so the trace can be built outside the catch block.
  // A callable that throws nothing yields a null pointer.
  auto caught = [](const std::function<void()>& raise) {
    try {
      raise();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[] { throw ValueError("bad value"); }, "ValueError: bad value"},
      {[] { throw std::runtime_error(""); }, "std::runtime_error"},
      {[] { throw 7; }, "int"},
      {[] {
         // std::throw_with_nested captures the exception being handled, so each wrap must happen
         // inside a catch block. The trace then runs from the outermost error to the first cause.
         try {
           try {
             throw std::out_of_range("far");
           } catch (...) {
             std::throw_with_nested(std::runtime_error("middle"));
           }
         } catch (...) {
           std::throw_with_nested(RuntimeError("outer"));
         }
       },
       "RuntimeError: outer\nCaused by: std::runtime_error: middle\nCaused by: std::out_of_range: "
       "far"},
  };
  for (const auto& [raise, trace] : cases) EXPECT_EQ(exception_trace(caught(raise)), trace);
}

}  // namespace
}  // namespace dlpc900::support
