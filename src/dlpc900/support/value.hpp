#pragma once
// Plain data as records store it: null, bool, int, float, text, list and insertion-ordered map,
// plus time stamps that a YAML reader met. Integers and floats stay apart, as they do in the
// stored files, and integers of any size stay exact (beyond 64 bits they are kept as decimal
// text). Lists and maps share their storage and copy it only on write, so passing a Value around
// is cheap.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dlpc900::support {

class Value;
// A list of one list must wrap the inner one: List{Value(inner)}. Written List{inner}, compilers
// disagree (gcc builds the one-element list, clang copies `inner`).
using List = std::vector<Value>;

// Insertion-ordered mapping. Keys are Values (a YAML mapping may have non-text keys); lookups by
// text match text keys only. Assigning an existing key keeps its position.
class Map {
 public:
  using Item = std::pair<Value, Value>;

  Map() = default;
  Map(std::initializer_list<std::pair<std::string, Value>> items);

  // Defined after Value, which these need complete.
  size_t size() const;
  bool empty() const;
  std::vector<Item>::const_iterator begin() const;
  std::vector<Item>::const_iterator end() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const Value* find_item(const Value& key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Throws KeyError when absent.
  const Value& at(std::string_view key) const;
  // The value, or `fallback` when absent.
  Value get(std::string_view key, const Value& fallback) const;

  void set(std::string_view key, Value value);
  // Any key kind (YAML mappings); text keys behave as set() above.
  void set_item(Value key, Value value);
  // The map that set_item() of each item in turn would build (a repeated key keeps its first
  // place and takes the last value), in time linear in the number of items, as readers of files
  // and peers need: set_item() searches the keys so far. The map takes over the vector. Keys are
  // placed by a hash keyed with a secret drawn once per process, so no file can be built to make
  // its keys collide; NaN keys, which never repeat, are not placed at all.
  static Map from_items(std::vector<Item>&& items);
  bool erase(std::string_view key);

  const std::vector<Item>& items() const { return items_; }
  std::vector<Item>& items() { return items_; }

  // The same keys with equal values, in any order: linear in the size, whatever the order.
  bool operator==(const Map& other) const;

 private:
  std::vector<Item> items_;
};

// A date or date-time read from YAML, kept as its text (e.g. "2026-01-02" or
// "2026-01-02 10:00:00+08:00").
struct Timestamp {
  std::string text;
  bool has_time = false;
  bool operator==(const Timestamp&) const = default;
};

// An integer outside the signed 64-bit range, as its canonical decimal text: "-" for negatives,
// then the digits without leading zeros. Values inside the range are never kept this way, so two
// integers are equal exactly when their representations are.
struct BigInt {
  std::string decimal;
  bool operator==(const BigInt&) const = default;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, Text, List, Map, Timestamp };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : data_(v) {}
  template <class T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)Value(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        data_ = BigInt{std::to_string(v)};
        return;
      }
    }
    data_ = static_cast<std::int64_t>(v);
  }
  Value(double v) : data_(v) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(List v) : data_(std::make_shared<const List>(std::move(v))) {}
  Value(Map v) : data_(std::make_shared<const Map>(std::move(v))) {}
  Value(Timestamp v) : data_(std::move(v)) {}

  // An integer written in decimal with an optional sign ("-12", "+99999999999999999999"), exact at
  // any size. Anything else raises ValueError.
  static Value from_decimal(std::string_view text);

  Kind kind() const {
    return data_.index() == kBigIntIndex ? Kind::Int : static_cast<Kind>(data_.index());
  }
  // Python's type name of the value: "NoneType", "bool", "int", "float", "str", "list", "dict",
  // "datetime" or "date"; error texts quote it.
  const char* type_name() const;

  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  // Int or float, not bool.
  bool is_number() const { return is_int() || is_float(); }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_timestamp() const { return kind() == Kind::Timestamp; }

  // An integer beyond the signed 64-bit range.
  bool is_big_int() const { return data_.index() == kBigIntIndex; }

  // Exact accessors: throw TypeError when the kind differs.
  bool as_bool() const;
  // Integers beyond 64 bits raise ValueError (out of range).
  std::int64_t as_int() const;
  // The integer when it lies in 0..2^64-1, else nothing.
  std::optional<std::uint64_t> as_uint64() const;
  // Decimal text of an integer of any size.
  std::string int_text() const;
  // Int or float as double; an integer beyond the double range raises ValueError, as float() of
  // it does.
  double as_double() const;
  const std::string& as_text() const;
  const List& as_list() const;
  const Map& as_map() const;
  const Timestamp& as_timestamp() const;

  // Mutable access to a list or map (copies shared storage first).
  List& list();
  Map& map();

  // Python truth value: null, false, 0, 0.0, "" and empty containers are false.
  bool truthy() const;

  // Equality as Python's == on plain data: 1 == 1.0 and true == 1.
  bool operator==(const Value& other) const;

 private:
  // Kind's order, then the wide integers (which report Kind::Int).
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, Timestamp, BigInt>
      data_;
  static constexpr std::size_t kBigIntIndex = 8;
};

// Where two values stop being the same data, as a path such as "patterns[0].rois[2]" ("" for the
// values themselves), or nothing when they are the same. Stricter than ==: kinds must match (1,
// 1.0 and true differ), floats match bit for bit in value and sign (NaN matches NaN), and maps
// match key by key in the same order.
std::optional<std::string> first_difference(const Value& a, const Value& b);

// Exact integer built digit by digit (value = value * base + digit), for readers of integer
// literals in bases other than 10; the result is an int of any size. Digits are taken a few at a
// time (as many as keep their scale within 2^32: 8 hexadecimal, 32 binary), and each such group
// works over every limb so far, so the cost still grows with the square of the length: callers
// bound the length first.
class IntAccumulator {
 public:
  IntAccumulator() = default;
  IntAccumulator(const IntAccumulator&) = delete;
  IntAccumulator& operator=(const IntAccumulator&) = delete;
  ~IntAccumulator();

  void push(unsigned base, unsigned digit);
  Value value(bool negative);

 private:
  void apply_pending();

  std::vector<std::uint32_t> limbs_;  // base 10^9, least significant first
  std::uint64_t pending_scale_ = 1;   // digits pushed but not yet applied: value * scale + digits
  std::uint64_t pending_ = 0;
  std::uint64_t steps_ = 0;  // limb steps, for work_counts()
};

// Steps taken in this process by the loops whose cost depends on what a file holds: key
// comparisons and table probes of map building, lookup and equality (Map::from_items,
// Map::find_item, Map::operator==), and limb steps of IntAccumulator. Tests guard cost with them
// instead of clocks: a road that turns quadratic shows as a count that grows with the square of
// the input. Each call adds its own count once, so counting costs nothing per step.
struct WorkCounts {
  std::uint64_t key_probes = 0;
  std::uint64_t digit_steps = 0;
};
WorkCounts work_counts();

inline size_t Map::size() const { return items_.size(); }
inline bool Map::empty() const { return items_.empty(); }
inline std::vector<Map::Item>::const_iterator Map::begin() const { return items_.begin(); }
inline std::vector<Map::Item>::const_iterator Map::end() const { return items_.end(); }

// Python's int() and float() of a plain value: numbers, bools and numeric text (surrounding
// blanks and digit-group underscores allowed, as Python allows them). Failures raise ValueError
// or TypeError with Python's wording; an integer that the 64-bit result cannot hold (a big int,
// a float such as 1e300, a long digit string) raises ValueError "integer out of range: <value>".
std::int64_t py_int(const Value& v);
// Python's str() of a scalar: "None", "True"/"False", decimal integers, repr floats, text as it
// is; lists and maps are written as one-line JSON.
std::string py_str(const Value& v);
// py_str() for a field that must hold a scalar: lists, maps and time stamps raise TypeError
// "expected text, not '<type name>'".
std::string py_str_scalar(const Value& v);
double py_float(const Value& v);
// What a decimal real beyond the double range stands for, as float() reads it: infinity when its
// magnitude is too large, zero when too small, with its sign. The magnitude is told from where
// the first significant digit stands and from the exponent, so 0.000...01 without an exponent is
// zero and 1000...0.0e-5 is infinity. `text` is the number as std::from_chars read it, for which
// it reported result_out_of_range: an optional sign, digits with an optional point, an optional
// exponent.
double out_of_range_real(std::string_view text);
// The integer a value stands for when int() of it changes nothing: an integer, a float without
// a fraction (5000.0), or text that int() reads (" 5000", "5_000"). Nothing for booleans,
// fractions, NaN, infinities and any other text or kind. The result may lie beyond 64 bits.
std::optional<Value> exact_int(const Value& v);
// Whether a value box of `minimum`..`maximum` showing `decimals` places keeps `value` as it is:
// inside the range, and unchanged by rounding to its text of that many places.
bool box_holds(double value, double minimum, double maximum, int decimals);

}  // namespace dlpc900::support
