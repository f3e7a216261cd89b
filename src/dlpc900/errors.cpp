/*
 * Builds the texts and export forms of device failures. A DmdError keeps its base message and
 * derives a longer string form once, in its constructor, so what() and message() can differ; the
 * two export methods start from the base message and list the fields separately.
 * DLPC900CommandError instead formats everything up front and passes it down as the message, so
 * both accessors return the same text.
 */
#include "dlpc900/errors.hpp"

#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

using support::hex;
using support::json_quote;

// Suggestion and technical detail stay out of the string form and appear only in the exports. The
// body must read fields_, since the parameter has been moved from.
DmdError::DmdError(std::string message, Fields fields)
    : Error(std::move(message)), fields_(std::move(fields)) {
  std::string items;
  auto add = [&](const std::string& item) {
    if (!items.empty()) items += ", ";
    items += item;
  };
  if (fields_.operation && !fields_.operation->empty()) add("operation=" + *fields_.operation);
  if (fields_.command) add("command=" + hex(*fields_.command, 4));
  if (fields_.retryable) add("retryable=yes");
  // "Busy" with operation "start" and retryable set becomes "Busy (operation=start,
  // retryable=yes)". With no items the text stays unset and what() falls back to the message.
  if (!items.empty()) set_text(this->message() + " (" + items + ")");
}

std::string DmdError::as_json() const {
  // An empty string is exported as "", unlike an absent one, which becomes null.
  auto text = [](const std::optional<std::string>& v) {
    return v ? json_quote(*v) : std::string("null");
  };
  std::string out = "{\"type\": " + json_quote(type_name());
  out += ", \"message\": " + json_quote(message());
  out += ", \"operation\": " + text(fields_.operation);
  // Decimal here, because JSON has no hexadecimal numbers: 0x1A00 is written as 6656.
  out += ", \"command\": " +
         (fields_.command ? std::to_string(*fields_.command) : std::string("null"));
  out += std::string(", \"retryable\": ") + (fields_.retryable ? "true" : "false");
  out += ", \"suggestion\": " + text(fields_.suggestion);
  out += ", \"technical_detail\": " + text(fields_.technical_detail);
  return out + "}";
}

support::Map DmdError::as_dict() const {
  using support::Value;
  auto text = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
  return support::Map{
      {"type", Value(type_name())},
      {"message", Value(message())},
      {"operation", text(fields_.operation)},
      {"command", fields_.command ? Value(static_cast<std::int64_t>(*fields_.command)) : Value()},
      {"retryable", Value(fields_.retryable)},
      {"suggestion", text(fields_.suggestion)},
      {"technical_detail", text(fields_.technical_detail)},
  };
}

namespace {
std::string command_error_text(int code, const std::string& description,
                               const std::optional<std::string>& operation,
                               const std::optional<std::uint16_t>& command) {
  std::string items;
  if (operation && !operation->empty()) items = *operation;
  if (command) items += (items.empty() ? "" : ", ") + hex(*command, 4);
  std::string suffix;
  if (operation || command) suffix = " [" + items + "]";
  return "DLPC900 error " + std::to_string(code) + ": " + description + suffix;
}
}  // namespace

// The base is initialised before the members, so the text is composed before description and
// operation are moved away.
DLPC900CommandError::DLPC900CommandError(int code, std::string description,
                                         std::optional<std::string> operation,
                                         std::optional<std::uint16_t> command)
    : RuntimeError(command_error_text(code, description, operation, command)),
      code_(code),
      description_(std::move(description)),
      operation_(std::move(operation)),
      command_(command) {}

}  // namespace dlpc900
