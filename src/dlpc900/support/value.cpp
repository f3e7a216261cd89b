#include "dlpc900/support/value.hpp"

#include <charconv>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::support {

Map::Map(std::initializer_list<std::pair<std::string, Value>> items) {
  for (const auto& [k, v] : items) set(k, v);
}

const Value* Map::find(std::string_view key) const {
  for (const auto& [k, v] : items_)
    if (k.is_text() && k.as_text() == key) return &v;
  return nullptr;
}

Value* Map::find(std::string_view key) {
  for (auto& [k, v] : items_)
    if (k.is_text() && k.as_text() == key) return &v;
  return nullptr;
}

const Value* Map::find_item(const Value& key) const {
  for (const auto& [k, v] : items_)
    if (k.kind() == key.kind() && k == key) return &v;
  return nullptr;
}

const Value& Map::at(std::string_view key) const {
  if (auto v = find(key)) return *v;
  throw KeyError(std::string(key));
}

Value Map::get(std::string_view key, const Value& fallback) const {
  auto v = find(key);
  return v ? *v : fallback;
}

void Map::set(std::string_view key, Value value) {
  if (auto v = find(key)) {
    *v = std::move(value);
    return;
  }
  items_.emplace_back(Value(key), std::move(value));
}

void Map::set_item(Value key, Value value) {
  for (auto& [k, v] : items_) {
    if (k.kind() == key.kind() && k == key) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(key), std::move(value));
}

bool Map::erase(std::string_view key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first.is_text() && it->first.as_text() == key) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}

bool Map::operator==(const Map& other) const {
  if (size() != other.size()) return false;
  for (const auto& [k, v] : items_) {
    const Value* o = other.find_item(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

const char* Value::type_name() const {
  switch (kind()) {
    case Kind::Null:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Text:
      return "str";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "dict";
    case Kind::Timestamp:
      return as_timestamp().has_time ? "datetime" : "date";
  }
  return "object";
}

namespace {
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
  throw TypeError(std::string("expected ") + wanted + ", got " + v.type_name());
}
}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind(*this, "bool");
  return std::get<bool>(data_);
}

std::int64_t Value::as_int() const {
  if (!is_int()) wrong_kind(*this, "int");
  return std::get<std::int64_t>(data_);
}

double Value::as_double() const {
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(data_));
  if (!is_float()) wrong_kind(*this, "float");
  return std::get<double>(data_);
}

const std::string& Value::as_text() const {
  if (!is_text()) wrong_kind(*this, "str");
  return std::get<std::string>(data_);
}

const List& Value::as_list() const {
  if (!is_list()) wrong_kind(*this, "list");
  return *std::get<std::shared_ptr<const List>>(data_);
}

const Map& Value::as_map() const {
  if (!is_map()) wrong_kind(*this, "dict");
  return *std::get<std::shared_ptr<const Map>>(data_);
}

const Timestamp& Value::as_timestamp() const {
  if (!is_timestamp()) wrong_kind(*this, "datetime");
  return std::get<Timestamp>(data_);
}

List& Value::list() {
  auto& p = std::get<std::shared_ptr<const List>>(data_);  // throws bad_variant_access on misuse
  if (p.use_count() > 1) p = std::make_shared<const List>(*p);
  return const_cast<List&>(*p);
}

Map& Value::map() {
  auto& p = std::get<std::shared_ptr<const Map>>(data_);
  if (p.use_count() > 1) p = std::make_shared<const Map>(*p);
  return const_cast<Map&>(*p);
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Null:
      return false;
    case Kind::Bool:
      return std::get<bool>(data_);
    case Kind::Int:
      return std::get<std::int64_t>(data_) != 0;
    case Kind::Float:
      return std::get<double>(data_) != 0.0;
    case Kind::Text:
      return !std::get<std::string>(data_).empty();
    case Kind::List:
      return !as_list().empty();
    case Kind::Map:
      return !as_map().empty();
    case Kind::Timestamp:
      return true;
  }
  return false;
}

bool Value::operator==(const Value& other) const {
  auto numeric = [](const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); };
  if (numeric(*this) && numeric(other)) {
    auto num = [](const Value& v) {
      return v.is_bool() ? (std::get<bool>(v.data_) ? 1.0 : 0.0) : v.as_double();
    };
    if (is_float() || other.is_float()) return num(*this) == num(other);
    auto integer = [](const Value& v) {
      return v.is_bool() ? (std::get<bool>(v.data_) ? 1 : 0) : std::get<std::int64_t>(v.data_);
    };
    return integer(*this) == integer(other);
  }
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null:
      return true;
    case Kind::Text:
      return as_text() == other.as_text();
    case Kind::List:
      return as_list() == other.as_list();
    case Kind::Map:
      return as_map() == other.as_map();
    case Kind::Timestamp:
      return as_timestamp() == other.as_timestamp();
    default:
      return false;
  }
}

namespace {

// Removes single underscores between digits; returns false where Python refuses them.
bool drop_underscores(std::string_view t, std::string& out) {
  out.clear();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      bool ok = i > 0 && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i - 1])) &&
                std::isdigit(static_cast<unsigned char>(t[i + 1]));
      if (!ok) return false;
      continue;
    }
    out += t[i];
  }
  return true;
}

}  // namespace

std::int64_t py_int(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return v.as_bool() ? 1 : 0;
    case Value::Kind::Int:
      return v.as_int();
    case Value::Kind::Float: {
      double d = v.as_double();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case Value::Kind::Text: {
      const std::string stripped = py_strip(v.as_text());
      std::string_view t = stripped;
      std::string digits;
      bool ok = drop_underscores(t, digits) && !digits.empty();
      std::string_view d = digits;
      if (ok && d[0] == '+') d.remove_prefix(1);
      std::int64_t out = 0;
      if (ok && !d.empty() && d[0] != '+' && (d[0] != '-' || d.size() > 1)) {
        auto r = std::from_chars(d.data(), d.data() + d.size(), out);
        if (r.ec == std::errc() && r.ptr == d.data() + d.size()) return out;
      }
      throw ValueError("invalid literal for int() with base 10: " + repr_text(v.as_text()));
    }
    default:
      throw TypeError(
          std::string(
              "int() argument must be a string, a bytes-like object or a real number, not '") +
          v.type_name() + "'");
  }
}

double py_float(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return v.as_bool() ? 1.0 : 0.0;
    case Value::Kind::Int:
    case Value::Kind::Float:
      return v.as_double();
    case Value::Kind::Text: {
      const std::string stripped = py_strip(v.as_text());
      std::string_view t = stripped;
      std::string body;
      if (drop_underscores(t, body) && !body.empty()) {
        std::string lower;
        for (char c : body) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view l = lower;
        double sign = 1.0;
        if (!l.empty() && (l[0] == '+' || l[0] == '-')) {
          sign = l[0] == '-' ? -1.0 : 1.0;
          l.remove_prefix(1);
        }
        if (l == "inf" || l == "infinity") return sign * HUGE_VAL;
        if (l == "nan") return std::nan("");
        double out = 0;
        std::string_view b = body;
        if (!b.empty() && b[0] == '+') b.remove_prefix(1);
        auto r = std::from_chars(b.data(), b.data() + b.size(), out);
        if (r.ptr == b.data() + b.size() &&
            (r.ec == std::errc() || r.ec == std::errc::result_out_of_range)) {
          if (r.ec == std::errc::result_out_of_range) {
            bool tiny = l.find("e-") != std::string_view::npos;
            out = tiny ? 0.0 : HUGE_VAL;
            if (b[0] == '-') out = -out;
          }
          return out;
        }
      }
      throw ValueError("could not convert string to float: " + repr_text(v.as_text()));
    }
    default:
      throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                      v.type_name() + "'");
  }
}

std::string py_str(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "None";
    case Value::Kind::Bool:
      return v.as_bool() ? "True" : "False";
    case Value::Kind::Int:
      return std::to_string(v.as_int());
    case Value::Kind::Float:
      return repr_float(v.as_double());
    case Value::Kind::Text:
      return v.as_text();
    case Value::Kind::Timestamp:
      return v.as_timestamp().text;
    default: {
      JsonDumpOptions o;
      o.ensure_ascii = false;
      return dump_json(v, o);
    }
  }
}

std::string py_str_scalar(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Map:
    case Value::Kind::Timestamp:
      throw TypeError(std::string("expected text, not '") + v.type_name() + "'");
    default:
      return py_str(v);
  }
}

}  // namespace dlpc900::support
