#pragma once
// Enum members and the tokens that records store for them, as constexpr tables of pairs:
//   constexpr std::pair<Kind, std::string_view> kKinds[] = {{Kind::A, "a"}, {Kind::B, "b"}};

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::support {

// The member stored as `token`; an unknown token raises ValueError(error_prefix + token), the
// token cut as messages show values.
template <class E, std::size_t N>
E enum_from_token(std::string_view token, const std::pair<E, std::string_view> (&table)[N],
                  const char* error_prefix) {
  for (const auto& [value, text] : table) {
    if (text == token) return value;
  }
  throw ValueError(std::string(error_prefix) + shown_value(token));
}

// The token of `value`, or "" for a member the table lacks.
template <class E, std::size_t N>
std::string_view enum_token(E value, const std::pair<E, std::string_view> (&table)[N]) {
  for (const auto& [v, text] : table) {
    if (v == value) return text;
  }
  return "";
}

}  // namespace dlpc900::support
