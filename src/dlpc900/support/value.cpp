/*
 * Implements a dynamic value with Python's rules for equality, truth, conversion and text,
 * together with the insertion-ordered map that holds such values. Integers beyond 64 bits are kept
 * as decimal text, which from_decimal brings to a single form so that comparing the text compares
 * the numbers. Lists and maps sit behind shared pointers and are copied only when a shared one is
 * about to be written. Maps scan short contents and use a temporary hash table for long ones when
 * built in bulk or compared. Process-wide atomic counters record how much key and digit work was
 * done.
 */
#include "dlpc900/support/value.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/keyed_hash.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::support {

// Goes through set(), so a repeated key keeps its first place and takes the last value.
Map::Map(std::initializer_list<std::pair<std::string, Value>> items) {
  for (const auto& [k, v] : items) set(k, v);
}

// Only text keys can match: the integer key 1 is not found by "1". The pointer refers into the
// item vector, so adding or erasing items can invalidate it.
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

namespace {

// Running totals for the whole process. Relaxed order is enough because no other data is published
// through them.
std::atomic<std::uint64_t> key_probes_done{0};
std::atomic<std::uint64_t> digit_steps_done{0};

void count_key_probes(std::uint64_t n) {
  if (n) key_probes_done.fetch_add(n, std::memory_order_relaxed);
}

// Whether set_item() takes two keys as one: the same kind and equal (so 0.0 and -0.0 are one
// key, and NaN is never the same as any key).
bool same_key(const Value& a, const Value& b) {
  if (a.is_text()) return b.is_text() && a.as_text() == b.as_text();
  // The kinds are compared first because == alone treats 1, 1.0 and True as equal, while as keys
  // they must stay apart.
  return a.kind() == b.kind() && a == b;
}

bool is_nan_key(const Value& k) { return k.is_float() && std::isnan(k.as_double()); }

// A hash that agrees with same_key (never asked of NaN). Keys of different kinds are never the
// same, so their hashes need not differ. Collections are never keys of what a reader builds;
// they all share one hash.
std::uint64_t key_hash(const HashKey& key, const Value& k) {
  switch (k.kind()) {
    case Value::Kind::Text:
      return keyed_hash(key, k.as_text());
    case Value::Kind::Int:
      return k.is_big_int() ? keyed_hash(key, k.int_text())
                            : keyed_hash_of_word(key, static_cast<std::uint64_t>(k.as_int()));
    case Value::Kind::Float: {
      const double d = k.as_double();
      // 0.0 and -0.0 are the same key but have different bits, so both are hashed as 0.0.
      return keyed_hash_of_word(key, std::bit_cast<std::uint64_t>(d == 0 ? 0.0 : d));
    }
    case Value::Kind::Bool:
      return keyed_hash_of_word(key, k.as_bool() ? 1 : 0);
    case Value::Kind::Timestamp:
      return keyed_hash(key, k.as_timestamp().text);
    default:
      // One shared hash only makes the probe runs longer; same_key still tells such keys apart.
      return 0;
  }
}

// Most mappings are short records, for which a scan beats building a table.
constexpr std::size_t kScanUpTo = 32;

// Open addressing over places in `items` of distinct keys, with at least twice as many slots as
// keys. Counts every slot it looks at.
class KeyTable {
 public:
  // Sizes the table to a power of two of at least twice the keys: 33 keys need 66 slots and get
  // 128. The empty slots that are left guarantee that each search ends.
  KeyTable(const std::vector<Map::Item>& items, std::size_t keys)
      : items_(items.data()), key_(hash_key()) {
    while ((std::size_t{1} << bits_) < keys * 2) ++bits_;
    slots_.assign(std::size_t{1} << bits_, kEmpty);
  }

  // The place of the key the same as `key` among those added; when there is none, `place` is
  // added as the place of `key` (if `add`). NaN keys must not come here.
  std::optional<std::uint32_t> find(const Value& key, std::uint32_t place, bool add) {
    const std::size_t mask = slots_.size() - 1;
    // The top bits of the hash pick the first slot, and the search then walks on, wrapping at the
    // end. bits_ starts at 1, so the shift is never by the full 64 bits, which would be undefined.
    for (std::size_t s = key_hash(key_, key) >> (64 - bits_);; s = (s + 1) & mask) {
      ++probes;
      const std::uint32_t at = slots_[s];
      // Entries are never removed, so an empty slot proves that the key is not further along.
      if (at == kEmpty) {
        if (add) slots_[s] = place;
        return std::nullopt;
      }
      if (same_key(items_[at].first, key)) return at;
    }
  }

  std::uint64_t probes = 0;

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  const Map::Item* items_;  // the vector's, which must not grow while the table lives
  HashKey key_;
  int bits_ = 1;
  std::vector<std::uint32_t> slots_;
};

}  // namespace

// Matches as same_key does, so a NaN key is never found. The keys compared are added to the
// process-wide total once, after the scan.
const Value* Map::find_item(const Value& key) const {
  std::uint64_t compared = 0;
  const Value* found = nullptr;
  for (const auto& [k, v] : items_) {
    ++compared;
    if (k.kind() == key.kind() && k == key) {
      found = &v;
      break;
    }
  }
  count_key_probes(compared);
  return found;
}

const Value& Map::at(std::string_view key) const {
  if (auto v = find(key)) return *v;
  throw KeyError(std::string(key));
}

Value Map::get(std::string_view key, const Value& fallback) const {
  auto v = find(key);
  return v ? *v : fallback;
}

// An existing key keeps its place in the order and only its value changes; a new key goes to the
// end.
void Map::set(std::string_view key, Value value) {
  if (auto v = find(key)) {
    *v = std::move(value);
    return;
  }
  items_.emplace_back(Value(key), std::move(value));
}

// The set() of keys of any kind. A NaN key equals nothing, not even itself, so it is always
// appended.
void Map::set_item(Value key, Value value) {
  for (auto& [k, v] : items_) {
    if (k.kind() == key.kind() && k == key) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(key), std::move(value));
}

// Gives what calling set_item on each item in turn would, reusing the vector's storage. a=1, b=2,
// a=3 becomes a=3, b=2: the first key and place, the last value.
Map Map::from_items(std::vector<Item>&& items) {
  // Each item either joins the kept ones, moved down to the next place, or gives its value to the
  // kept item of the same key.
  std::size_t kept = 0;
  const auto keep = [&](std::size_t i) {
    // Skips the move while nothing has been dropped yet, as an item must not be moved onto itself.
    if (i != kept) items[kept] = std::move(items[i]);
    ++kept;
  };
  std::uint64_t probes = 0;
  if (items.size() <= kScanUpTo) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Only the kept part is searched, since the places from there up to i hold items already
      // moved away.
      const auto end = items.begin() + static_cast<std::ptrdiff_t>(kept);
      const auto same = std::find_if(items.begin(), end, [&](const Item& k) {
        ++probes;
        return same_key(k.first, items[i].first);
      });
      if (same != end)
        same->second = std::move(items[i].second);
      else
        keep(i);
    }
  } else {
    KeyTable table(items, items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // NaN is never the same key as another: it is kept without a look at the table.
      if (is_nan_key(items[i].first)) {
        keep(i);
        continue;
      }
      // A new key is entered under place `kept` before its item is there; keep(i) must move it
      // there before the next lookup, which compares against the items at the stored places.
      if (const auto at = table.find(items[i].first, static_cast<std::uint32_t>(kept), true))
        items[*at].second = std::move(items[i].second);
      else
        keep(i);
    }
    probes = table.probes;
  }
  count_key_probes(probes);
  // Drops the tail, whose items were moved down or gave up their values.
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  Map map;
  map.items_ = std::move(items);
  return map;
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

// Order does not matter for equality. A map with a NaN key is unequal even to itself, since no key
// matches NaN.
bool Map::operator==(const Map& other) const {
  if (size() != other.size()) return false;
  const std::vector<Item>& mine = items_;
  const std::vector<Item>& theirs = other.items_;
  // Maps read from the same text, or copied, hold their keys in the same order.
  std::size_t i = 0;
  // Walks the common prefix without any searching. The first pair of different keys ends the walk,
  // while a different value under the same key settles the answer.
  for (; i < mine.size() && same_key(mine[i].first, theirs[i].first); ++i)
    if (!(mine[i].second == theirs[i].second)) {
      count_key_probes(i + 1);
      return false;
    }
  std::uint64_t probes = i;
  bool equal = true;
  // From here one direction is enough: both rests have the same size and keys within a map are
  // distinct, so if each of mine is found in theirs, none of theirs is left over.
  if (mine.size() - i <= kScanUpTo) {
    for (std::size_t j = i; equal && j < mine.size(); ++j) {
      const Value* found = nullptr;
      for (std::size_t k = i; k < theirs.size(); ++k) {
        ++probes;
        if (same_key(theirs[k].first, mine[j].first)) {
          found = &theirs[k].second;
          break;
        }
      }
      equal = found && *found == mine[j].second;
    }
  } else {
    // The rest in another order: their keys in a table, each of mine looked up there.
    KeyTable table(theirs, theirs.size() - i);
    // NaN keys stay out of the table, which must not be asked about them. One of mine then fails
    // the lookup below and makes the maps unequal.
    for (std::size_t k = i; k < theirs.size(); ++k)
      if (!is_nan_key(theirs[k].first))
        table.find(theirs[k].first, static_cast<std::uint32_t>(k), true);
    for (std::size_t j = i; equal && j < mine.size(); ++j) {
      const auto at =
          is_nan_key(mine[j].first) ? std::nullopt : table.find(mine[j].first, 0, false);
      equal = at && theirs[*at].second == mine[j].second;
    }
    probes += table.probes;
  }
  count_key_probes(probes);
  return equal;
}

// The two counters are read one after the other, so under concurrent work the pair is not one
// consistent moment.
WorkCounts work_counts() {
  return {key_probes_done.load(std::memory_order_relaxed),
          digit_steps_done.load(std::memory_order_relaxed)};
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

[[noreturn]] void out_of_range(const std::string& value) {
  throw ValueError("integer out of range: " + shown_value(value));
}

bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

// Accepts an optional sign and decimal digits only, without spaces or underscores. Whatever fits a
// signed 64-bit integer is stored as one, and the rest as text without a plus or leading zeros, so
// a given number has exactly one form.
Value Value::from_decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits)) throw ValueError("invalid decimal integer: " + repr_value(text));
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  std::uint64_t magnitude = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // An error here can only mean that the digits exceed 64 unsigned bits. Numbers from 2^63 to 2^64
  // - 1 parse but still fall through to the text form below.
  if (r.ec == std::errc()) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative && magnitude <= kMax) return Value(static_cast<std::int64_t>(magnitude));
    // The negative range reaches one further. Its last magnitude, 2^63, is mapped straight to the
    // minimum because it does not fit the signed type and so cannot be negated there.
    if (negative && magnitude <= kMax + 1)
      return Value(magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude));
  }
  Value out;
  out.data_ = BigInt{(negative ? "-" : "") + std::string(digits)};
  return out;
}

// The steps are added to the shared total once, here, so that the digit loop touches no atomic.
IntAccumulator::~IntAccumulator() {
  if (steps_) digit_steps_done.fetch_add(steps_, std::memory_order_relaxed);
}

// Collects digits in a small pending number and multiplies the whole limb array only when that is
// full. In base 10 this is once per nine digits, in base 16 once per eight, as 16^8 is exactly
// 2^32.
void IntAccumulator::push(unsigned base, unsigned digit) {
  // A limb below 10^9 times a scale up to 2^32, plus the carry, stays within 64 bits.
  constexpr std::uint64_t kMostScale = std::uint64_t(1) << 32;
  if (pending_scale_ * base > kMostScale) apply_pending();
  pending_scale_ *= base;
  pending_ = pending_ * base + digit;
}

// Computes number * pending_scale_ + pending_ over limbs of nine decimal digits, lowest first. For
// 1234567890 the first pass stores 123456789; the second, with scale 10 and pending 0, leaves
// 234567890 in that limb and carries 1 into a new one.
void IntAccumulator::apply_pending() {
  if (pending_scale_ == 1) return;
  steps_ += limbs_.size() + 1;
  std::uint64_t carry = pending_;
  for (auto& limb : limbs_) {
    const std::uint64_t v = std::uint64_t(limb) * pending_scale_ + carry;
    limb = static_cast<std::uint32_t>(v % 1000000000u);
    carry = v / 1000000000u;
  }
  // Nothing is pushed for a zero carry, so leading zeros create no limbs and the number zero has
  // none at all.
  while (carry) {
    limbs_.push_back(static_cast<std::uint32_t>(carry % 1000000000u));
    carry /= 1000000000u;
  }
  pending_scale_ = 1;
  pending_ = 0;
}

// Folds in the digits still pending before reading the limbs, or the last few would be missing.
// Zero comes out as plain 0 whatever the sign.
Value IntAccumulator::value(bool negative) {
  apply_pending();
  if (limbs_.empty()) return Value(0);
  std::string text = negative ? "-" : "";
  text += std::to_string(limbs_.back());
  char buf[16];
  for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
    // Each limb below the highest must fill nine places: limbs 1 and 5 mean 1000000005, not 15.
    std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(*it));
    text += buf;
  }
  return Value::from_decimal(text);
}

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind(*this, "bool");
  return std::get<bool>(data_);
}

std::int64_t Value::as_int() const {
  if (!is_int()) wrong_kind(*this, "int");
  // An integer that is too large is a ValueError and another kind a TypeError, so callers can tell
  // the two apart.
  if (is_big_int()) out_of_range(std::get<BigInt>(data_).decimal);
  return std::get<std::int64_t>(data_);
}

// Returns nothing for a negative number or one above 2^64 - 1; only a value that is not an integer
// throws. Booleans are refused as well.
std::optional<std::uint64_t> Value::as_uint64() const {
  if (!is_int()) wrong_kind(*this, "int");
  if (!is_big_int()) {
    const std::int64_t v = std::get<std::int64_t>(data_);
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  const std::string& d = std::get<BigInt>(data_).decimal;
  std::uint64_t out = 0;
  // Parsing into an unsigned type rejects a leading minus, so large negative numbers end as
  // nothing too.
  auto r = std::from_chars(d.data(), d.data() + d.size(), out);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
  return out;
}

std::string Value::int_text() const {
  if (!is_int()) wrong_kind(*this, "int");
  if (is_big_int()) return std::get<BigInt>(data_).decimal;
  return std::to_string(std::get<std::int64_t>(data_));
}

// Integers are accepted and widened, but booleans are not.
double Value::as_double() const {
  if (is_big_int()) {
    // Correctly rounded, as float() of an int is; beyond the double range Python raises.
    const std::string& d = std::get<BigInt>(data_).decimal;
    double out = 0;
    auto r = std::from_chars(d.data(), d.data() + d.size(), out);
    if (r.ec != std::errc()) throw ValueError("int too large to convert to float");
    return out;
  }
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

namespace {

// Makes `p` the sole owner of its storage, copying it when other Values share it. use_count() is a
// relaxed read: seeing 1 does not by itself order this thread's coming writes after what another
// thread did with its copy before dropping it (a worker reading a snapshot, say). Taking and
// dropping one more reference is an acquire-release operation on the same count, which
// synchronises with those releases (an acquire fence would too, but the thread sanitizer cannot
// see fences).
template <class T>
T& sole(std::shared_ptr<const T>& p) {
  if (p.use_count() > 1) {
    // Elements that are lists or maps are still shared with the old storage after this copy; each
    // is separated when it is itself opened for writing.
    p = std::make_shared<const T>(*p);
  } else {
    std::shared_ptr<const T> synchronise = p;
  }
  return const_cast<T&>(*p);
}

}  // namespace

// Use the reference before copying this Value. A copy made later shares the same storage, and
// writing through the old reference would change both.
List& Value::list() {
  return sole(std::get<std::shared_ptr<const List>>(data_));  // bad_variant_access on misuse
}

Map& Value::map() { return sole(std::get<std::shared_ptr<const Map>>(data_)); }

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Null:
      return false;
    case Kind::Bool:
      return std::get<bool>(data_);
    case Kind::Int:
      // A big integer is never zero, since from_decimal stores zero as a 64-bit one.
      return is_big_int() || std::get<std::int64_t>(data_) != 0;
    case Kind::Float:
      // NaN counts as true, as in Python, because it compares unequal to zero.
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

// Booleans, integers and floats compare by number across kinds, so True, 1 and 1.0 are equal.
// Other kinds must match first, and lists and maps then compare their contents through this same
// operator.
bool Value::operator==(const Value& other) const {
  auto numeric = [](const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); };
  if (numeric(*this) && numeric(other)) {
    if (is_big_int() || other.is_big_int()) {
      const Value& big = is_big_int() ? *this : other;
      const Value& rest = is_big_int() ? other : *this;
      if (rest.is_big_int()) return big.int_text() == rest.int_text();
      // Only a float can equal an integer beyond 64 bits: exactly, when it is integral.
      if (!rest.is_float()) return false;
      const double d = rest.as_double();
      if (!std::isfinite(d) || d != std::trunc(d)) return false;
      // The largest double has 309 digits before the point, so 400 bytes hold any finite value
      // with its sign.
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0f", d);
      return big.int_text() == buf;
    }
    auto num = [](const Value& v) {
      return v.is_bool() ? (std::get<bool>(v.data_) ? 1.0 : 0.0) : v.as_double();
    };
    if (is_float() || other.is_float()) return num(*this) == num(other);
    // Without a float the comparison stays in integers, as doubles would merge 9007199254740992
    // and 9007199254740993.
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

// Joins keys with dots and leaves out the dot at the root: key "b" under "a" gives "a.b".
std::string key_path(const std::string& at, const Value& key) {
  const std::string name = key.is_text() ? key.as_text() : py_str(key);
  return at.empty() ? name : at + "." + name;
}

// Stricter than ==: 1 and 1.0 differ by kind, 0.0 and -0.0 by sign, and maps must have the same
// key order. Two NaN floats, on the other hand, count as the same.
std::optional<std::string> difference(const Value& a, const Value& b, const std::string& at) {
  if (a.kind() != b.kind()) return at;
  switch (a.kind()) {
    case Value::Kind::Float: {
      const double x = a.as_double(), y = b.as_double();
      if (std::isnan(x) && std::isnan(y)) return std::nullopt;
      if (x == y && std::signbit(x) == std::signbit(y)) return std::nullopt;
      return at;
    }
    case Value::Kind::Int:
      return a.int_text() == b.int_text() ? std::nullopt : std::optional(at);
    case Value::Kind::List: {
      const List& x = a.as_list();
      const List& y = b.as_list();
      // Lists of different length are reported as a whole, without looking for the first element
      // that differs.
      if (x.size() != y.size()) return at;
      for (size_t i = 0; i < x.size(); ++i)
        if (auto d = difference(x[i], y[i], at + "[" + std::to_string(i) + "]")) return d;
      return std::nullopt;
    }
    case Value::Kind::Map: {
      const auto& x = a.as_map().items();
      const auto& y = b.as_map().items();
      // Compares pair by pair before the sizes, so a difference inside the common part is named
      // exactly; only a pure surplus of items is reported as the map itself.
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        // When the keys differ, the path names the key on a's side.
        if (auto d = difference(x[i].first, y[i].first, at)) return key_path(at, x[i].first);
        if (auto d = difference(x[i].second, y[i].second, key_path(at, x[i].first))) return d;
      }
      if (x.size() != y.size()) return at;
      return std::nullopt;
    }
    default:
      return a == b ? std::nullopt : std::optional(at);
  }
}

}  // namespace

// An empty string means that the two values differ at the root; only nullopt means no difference.
// An element deeper down is named like "a.b[2]".
std::optional<std::string> first_difference(const Value& a, const Value& b) {
  return difference(a, b, "");
}

namespace {

// Removes single underscores between digits; returns false where Python refuses them.
bool drop_underscores(std::string_view t, std::string& out) {
  out.clear();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      // Both neighbours must be digits, so "1_000" becomes "1000" while "_1", "1_" and "1__0" are
      // refused. On refusal `out` holds only part of the text.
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

// Converts where as_int only reads: booleans become 0 or 1, floats lose their fraction towards
// zero (-2.9 gives -2) and text is parsed. The result must fit 64 bits.
std::int64_t py_int(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return v.as_bool() ? 1 : 0;
    case Value::Kind::Int:
      return v.as_int();
    case Value::Kind::Float: {
      double d = v.as_double();
      // NaN and infinities have to be turned away before the cast, which is undefined for them.
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // -2^63 <= t < 2^63, both bounds exact doubles.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) out_of_range(repr_float(d));
      return static_cast<std::int64_t>(t);
    }
    case Value::Kind::Text: {
      const std::string stripped = py_strip(v.as_text());
      std::string_view t = stripped;
      std::string digits;
      bool ok = drop_underscores(t, digits) && !digits.empty();
      std::string_view d = digits;
      // std::from_chars does not take a leading plus, so it is removed first.
      if (ok && d[0] == '+') d.remove_prefix(1);
      std::int64_t out = 0;
      if (ok && !d.empty() && d[0] != '+' && (d[0] != '-' || d.size() > 1)) {
        auto r = std::from_chars(d.data(), d.data() + d.size(), out);
        // Stopping short of the end means a foreign character, as in "12a", and falls through to
        // the invalid literal error. Digits that are all valid but too many get the range error
        // instead.
        if (r.ptr == d.data() + d.size()) {
          if (r.ec == std::errc()) return out;
          if (r.ec == std::errc::result_out_of_range) out_of_range(stripped);
        }
      }
      throw ValueError("invalid literal for int() with base 10: " + repr_value(v.as_text()));
    }
    default:
      throw TypeError(
          std::string(
              "int() argument must be a string, a bytes-like object or a real number, not '") +
          v.type_name() + "'");
  }
}

// Text may carry outer white space and underscores between digits. A number too large or too small
// for a double becomes an infinity or zero and does not fail.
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
        // The lower-case copy serves only to recognise the words for infinity and NaN; the number
        // itself is parsed from `body`.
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
          // On a range error from_chars leaves `out` unchanged and does not say which end was
          // passed, so the text has to decide: 1e400 gives infinity and 1e-400 gives 0.
          if (r.ec == std::errc::result_out_of_range) out = out_of_range_real(b);
          return out;
        }
      }
      throw ValueError("could not convert string to float: " + repr_value(v.as_text()));
    }
    default:
      throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                      v.type_name() + "'");
  }
}

// Expects a number that a parse has already found out of range, and decides only between infinity
// and zero, keeping the sign. It finds the power of ten of the first significant digit from the
// digits and the exponent together.
double out_of_range_real(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  // Significant digits before the point, and zeros after it ahead of the first significant one.
  std::int64_t integer_digits = 0, fraction_zeros = 0;
  bool significant = false, fraction = false;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      fraction = true;
    } else if (!significant && text[i] == '0') {
      // Zeros before the point carry no weight, but each one after it lowers the first significant
      // digit by a power of ten.
      if (fraction) ++fraction_zeros;
    } else {
      significant = true;
      if (!fraction) ++integer_digits;
    }
  }
  // With no significant digit the number is zero, whatever its exponent says.
  if (!significant) return negative ? -0.0 : 0.0;
  // The exponent, held far beyond any count of digits a text can have.
  std::int64_t exponent = 0;
  if (i < text.size()) {
    std::string_view digits = text.substr(i + 1);
    const bool below = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (digits.size() > 15 ||
        std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc())
      exponent = std::int64_t{1} << 50;
    if (below) exponent = -exponent;
  }
  // The power of ten of the first significant digit: beyond the range above 1, below it under 1.
  const std::int64_t lead = integer_digits > 0 ? integer_digits - 1 : -(fraction_zeros + 1);
  // The sign of the power is enough because the text is known to be out of range. "0.001e400" has
  // lead -3, and 397 gives infinity; "123e-400" has lead 2, and -398 gives zero.
  const double magnitude = lead + exponent >= 0 ? HUGE_VAL : 0.0;
  return negative ? -magnitude : magnitude;
}

// Converts only when nothing is lost: 12.0 gives 12, while 12.5, booleans and the text "12.0" give
// nothing. The result may exceed 64 bits.
std::optional<Value> exact_int(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return v;
    case Value::Kind::Float: {
      const double d = v.as_double();
      if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
      // Integral doubles print exactly ("%.0f" of 1e300 is its 301 digits).
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0f", d);
      // A negative zero prints as "-0", which from_decimal turns into plain 0.
      return Value::from_decimal(buf);
    }
    case Value::Kind::Text: {
      std::string digits;
      if (!drop_underscores(py_strip(v.as_text()), digits)) return std::nullopt;
      try {
        // A refusal is caught here, so text that is no integer gives nothing instead of an
        // exception.
        return Value::from_decimal(digits);
      } catch (const ValueError&) {
        return std::nullopt;
      }
    }
    default:
      return std::nullopt;
  }
}

// Text is returned bare, without quotes. Lists and maps are written as JSON, not in Python's own
// notation.
std::string py_str(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "None";
    case Value::Kind::Bool:
      return v.as_bool() ? "True" : "False";
    case Value::Kind::Int:
      return v.int_text();
    case Value::Kind::Float:
      return repr_float(v.as_double());
    case Value::Kind::Text:
      return v.as_text();
    case Value::Kind::Timestamp:
      return v.as_timestamp().text;
    default: {
      JsonDumpOptions o;
      // Keeps characters outside ASCII readable instead of escaping them.
      o.ensure_ascii = false;
      return dump_json(v, o);
    }
  }
}

// Refuses lists, maps and time stamps with a TypeError; null still passes and gives "None".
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

// Tells whether a value lies within the bounds and survives being written with the given number of
// decimals. With one decimal, 0.25 does not read back as 0.25 and fails; with two it passes.
bool box_holds(double value, double minimum, double maximum, int decimals) {
  // Written as a negated test so that NaN, for which both comparisons are false, is refused here.
  if (!(value >= minimum && value <= maximum)) return false;
  char text[400];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  double shown = 0.0;
  std::from_chars(text, written.ptr, shown);
  return shown == value;
}

}  // namespace dlpc900::support
