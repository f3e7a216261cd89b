#include "dlpc900/support/value.hpp"

#include "dlpc900/errors.hpp"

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

const Value& Map::get(std::string_view key, const Value& fallback) const {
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

}  // namespace dlpc900::support
