#include "dlpc900/support/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <regex>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::support {

namespace {

const std::regex& bool_re() {
  static const std::regex re(
      "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return re;
}
const std::regex& float_re() {
  static const std::regex re(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?"
      "|\\.[0-9_]+(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(?:inf|Inf|INF)"
      "|\\.(?:nan|NaN|NAN)");
  return re;
}
const std::regex& int_re() {
  static const std::regex re(
      "[-+]?0b[0-1_]+"
      "|[-+]?0[0-7_]+"
      "|[-+]?(?:0|[1-9][0-9_]*)"
      "|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  return re;
}
const std::regex& timestamp_re() {
  static const std::regex re(
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
      "(?:[Tt]|[ \\t]+)[0-9][0-9]?"
      ":[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?");
  return re;
}

std::string without_underscores(std::string_view t) {
  std::string out;
  for (char c : t)
    if (c != '_') out += c;
  return out;
}

std::int64_t parse_base(std::string_view digits, int base) {
  std::int64_t out = 0;
  if (digits.empty()) return 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
    throw ValueError("integer out of range: " + std::string(digits));
  return out;
}

Value construct_int(std::string_view text) {
  std::string v = without_underscores(text);
  std::int64_t sign = 1;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    if (v[0] == '-') sign = -1;
    v.erase(0, 1);
  }
  if (v == "0") return Value(0);
  if (v.rfind("0b", 0) == 0) return Value(sign * parse_base(std::string_view(v).substr(2), 2));
  if (v.rfind("0x", 0) == 0) return Value(sign * parse_base(std::string_view(v).substr(2), 16));
  if (v[0] == '0') return Value(sign * parse_base(v, 8));
  if (v.find(':') != std::string::npos) {
    std::int64_t total = 0;
    size_t start = 0;
    while (true) {
      size_t colon = v.find(':', start);
      total = total * 60 + parse_base(std::string_view(v).substr(start, colon - start), 10);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return Value(sign * total);
  }
  return Value(sign * parse_base(v, 10));
}

double parse_real(std::string_view digits) {
  std::string d(digits);
  if (!d.empty() && d.back() == '.') d += '0';
  if (!d.empty() && d[0] == '.') d.insert(0, "0");
  size_t epos = d.find_first_of("eE");
  if (epos != std::string::npos && epos > 0 && d[epos - 1] == '.') d.insert(epos, "0");
  double out = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    bool tiny = d.find("e-") != std::string::npos || d.find("E-") != std::string::npos;
    return tiny ? 0.0 : HUGE_VAL;
  }
  return out;
}

Value construct_float(std::string_view text) {
  std::string v = without_underscores(text);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double sign = 1;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    if (v[0] == '-') sign = -1;
    v.erase(0, 1);
  }
  if (v == ".inf") return Value(sign * HUGE_VAL);
  if (v == ".nan") return Value(std::nan(""));
  if (v.find(':') != std::string::npos) {
    double total = 0;
    size_t start = 0;
    while (true) {
      size_t colon = v.find(':', start);
      std::string_view part = std::string_view(v).substr(start, colon - start);
      total = total * 60 + parse_real(part);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return Value(sign * total);
  }
  return Value(sign * parse_real(v));
}

}  // namespace

Value resolve_plain_scalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return Value();
  // Each resolver applies only to scalars starting with certain characters; most text starts
  // with none of them and needs no pattern match.
  static constexpr std::string_view kResolvable = "yYnNtTfFoO-+0123456789.~=";
  if (kResolvable.find(text.front()) == std::string_view::npos) return Value(std::string(text));
  // Plain decimal integers are the commonest numbers.
  if (text.size() < 19 && (text.front() != '0' || text.size() == 1) &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return construct_int(text);
  std::string s(text);
  if (std::regex_match(s, bool_re())) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    bool on = c == 'y' || c == 't' || (c == 'o' && (s[1] == 'n' || s[1] == 'N'));
    return Value(on);
  }
  if (std::regex_match(s, float_re())) return construct_float(s);
  if (std::regex_match(s, int_re())) return construct_int(s);
  if (std::regex_match(s, timestamp_re())) return Value(Timestamp{s, s.size() > 10});
  if (s == "=")
    throw ValueError("could not determine a constructor for the tag 'tag:yaml.org,2002:value'");
  return Value(std::move(s));
}

// ---------------------------------------------------------------------------------------------
// Reading (libyaml's YAML 1.1 event parser; our own resolver and constructors)

namespace {

constexpr int kMaxDepth = 512;
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

std::string where(const yaml_mark_t& mark) {
  return format("line %d, column %d", mark.line + 1, mark.column + 1);
}

[[noreturn]] void no_constructor(std::string_view tag, const yaml_mark_t& mark) {
  throw ValueError("could not determine a constructor for the tag '" + std::string(tag) + "' at " +
                   where(mark));
}

Value construct_scalar(const yaml_event_t& event) {
  const auto& s = event.data.scalar;
  std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
  std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
  if (tag.empty() || tag == "!") {
    // Untagged: plain scalars resolve, quoted and block scalars are text.
    if (s.style == YAML_PLAIN_SCALAR_STYLE && tag.empty()) return resolve_plain_scalar(text);
    return Value(std::string(text));
  }
  if (tag == kStrTag) return Value(std::string(text));
  if (tag == "tag:yaml.org,2002:int") {
    if (std::regex_match(std::string(text), int_re())) return construct_int(text);
  } else if (tag == "tag:yaml.org,2002:float") {
    if (std::regex_match(std::string(text), float_re()) ||
        std::regex_match(std::string(text), int_re()))
      return construct_float(text);
  } else if (tag == "tag:yaml.org,2002:bool") {
    Value v = resolve_plain_scalar(text);
    if (v.is_bool()) return v;
  } else if (tag == "tag:yaml.org,2002:null") {
    Value v = resolve_plain_scalar(text);
    if (v.is_null()) return v;
  }
  no_constructor(tag, event.start_mark);
}

void check_collection_tag(const yaml_char_t* raw, std::string_view expected,
                          const yaml_mark_t& mark) {
  if (!raw) return;
  std::string_view tag = reinterpret_cast<const char*>(raw);
  if (tag != "!" && tag != expected) no_constructor(tag, mark);
}

class EventReader {
 public:
  explicit EventReader(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw RuntimeError("YAML parser could not be created");
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~EventReader() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event; the previous one is released.
  const yaml_event_t& next() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      std::string message = parser_.problem ? parser_.problem : "malformed YAML";
      if (parser_.context) message = std::string(parser_.context) + ": " + message;
      throw ValueError(message + " at " + where(parser_.problem_mark));
    }
    has_event_ = true;
    return event_;
  }

  Value document() {
    next();  // stream start
    const yaml_event_t* e = &next();
    if (e->type == YAML_STREAM_END_EVENT) return Value();
    Value root = node(next(), 0);  // after the document start
    next();                        // document end
    e = &next();
    if (e->type != YAML_STREAM_END_EVENT)
      throw ValueError("expected a single document in the stream");
    return root;
  }

 private:
  void remember(const yaml_char_t* anchor, const Value& value) {
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = value;
  }

  Value node(const yaml_event_t& event, int depth) {
    if (depth > kMaxDepth)
      throw ValueError("YAML nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    switch (event.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(reinterpret_cast<const char*>(event.data.alias.anchor));
        if (it == anchors_.end())
          throw ValueError("found undefined alias at " + where(event.start_mark));
        return it->second;
      }
      case YAML_SCALAR_EVENT: {
        Value v = construct_scalar(event);
        remember(event.data.scalar.anchor, v);
        return v;
      }
      case YAML_SEQUENCE_START_EVENT: {
        check_collection_tag(event.data.sequence_start.tag, "tag:yaml.org,2002:seq",
                             event.start_mark);
        std::string anchor = event.data.sequence_start.anchor
                                 ? reinterpret_cast<const char*>(event.data.sequence_start.anchor)
                                 : "";
        List items;
        while (true) {
          const yaml_event_t& child = next();
          if (child.type == YAML_SEQUENCE_END_EVENT) break;
          items.push_back(node(child, depth + 1));
        }
        Value v(std::move(items));
        if (!anchor.empty()) anchors_[anchor] = v;
        return v;
      }
      case YAML_MAPPING_START_EVENT: {
        check_collection_tag(event.data.mapping_start.tag, "tag:yaml.org,2002:map",
                             event.start_mark);
        std::string anchor = event.data.mapping_start.anchor
                                 ? reinterpret_cast<const char*>(event.data.mapping_start.anchor)
                                 : "";
        Map map;
        while (true) {
          const yaml_event_t& key_event = next();
          if (key_event.type == YAML_MAPPING_END_EVENT) break;
          const yaml_mark_t key_mark = key_event.start_mark;
          Value key = node(key_event, depth + 1);
          if (key.is_list() || key.is_map())
            throw ValueError("found unhashable key at " + where(key_mark));
          map.set_item(std::move(key), node(next(), depth + 1));
        }
        Value v(std::move(map));
        if (!anchor.empty()) anchors_[anchor] = v;
        return v;
      }
      default:
        throw ValueError("unexpected YAML event at " + where(event.start_mark));
    }
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
  std::map<std::string, Value> anchors_;
};

}  // namespace

Value parse_yaml(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  EventReader reader(text);
  return reader.document();
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

bool is_special_start(unsigned char c) {
  static const std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  return kIndicators.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether the text can stand unquoted and still read back as the same text.
bool plain_safe(std::string_view t) {
  if (t.empty()) return false;
  if (t.front() == ' ' || t.back() == ' ' || t.back() == ':') return false;
  if (is_special_start(static_cast<unsigned char>(t.front()))) return false;
  if (t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos)
    return false;
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // C1 controls and line/paragraph separators are not printable in YAML.
  if (t.find("\xC2\x85") != std::string_view::npos ||
      t.find("\xE2\x80\xA8") != std::string_view::npos ||
      t.find("\xE2\x80\xA9") != std::string_view::npos ||
      t.find("\xEF\xBB\xBF") != std::string_view::npos)
    return false;
  Value back;
  try {
    back = resolve_plain_scalar(t);
  } catch (const Error&) {
    return false;
  }
  return back.is_text();
}

bool needs_double_quotes(std::string_view t) {
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f) return true;
  return t.find("\xC2\x85") != std::string_view::npos ||
         t.find("\xE2\x80\xA8") != std::string_view::npos ||
         t.find("\xE2\x80\xA9") != std::string_view::npos ||
         t.find("\xEF\xBB\xBF") != std::string_view::npos ||
         (!t.empty() && (t.front() == ' ' || t.back() == ' '));
}

std::string double_quoted(std::string_view t) {
  std::string out = "\"";
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += format("\\x%02X", static_cast<int>(c));
    } else if (t.substr(i, 2) == "\xC2\x85") {
      out += "\\N";
      ++i;
    } else if (t.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\L";
      i += 2;
    } else if (t.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\P";
      i += 2;
    } else if (t.substr(i, 3) == "\xEF\xBB\xBF") {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string text_scalar(std::string_view t) {
  if (plain_safe(t)) return std::string(t);
  if (needs_double_quotes(t)) return double_quoted(t);
  std::string out = "'";
  for (char c : t) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string real_scalar(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string r = repr_float(d);
  auto e = r.find('e');
  if (e != std::string::npos && r.find('.') == std::string::npos) r.insert(e, ".0");
  return r;
}

std::string scalar(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case Value::Kind::Int:
      return std::to_string(v.as_int());
    case Value::Kind::Float:
      return real_scalar(v.as_double());
    case Value::Kind::Text:
      return text_scalar(v.as_text());
    case Value::Kind::Timestamp:
      return v.as_timestamp().text;
    case Value::Kind::List:
      return v.as_list().empty() ? "[]" : "";
    case Value::Kind::Map:
      return v.as_map().empty() ? "{}" : "";
  }
  return "";
}

bool is_block(const Value& v) {
  return (v.is_list() && !v.as_list().empty()) || (v.is_map() && !v.as_map().empty());
}

void emit_node(std::string& out, const Value& v, int indent);

void emit_map(std::string& out, const Map& m, int indent, bool first_inline) {
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!(first && first_inline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    if (k.is_list() || k.is_map()) throw ValueError("cannot write a collection as a YAML key");
    out += scalar(k);
    out += ':';
    if (is_block(v)) {
      out += '\n';
      emit_node(out, v, indent + 2);
    } else {
      out += ' ';
      out += scalar(v);
      out += '\n';
    }
  }
}

void emit_list(std::string& out, const List& l, int indent, bool first_inline) {
  bool first = true;
  for (const auto& item : l) {
    if (!(first && first_inline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    out += "- ";
    if (item.is_map() && !item.as_map().empty()) {
      emit_map(out, item.as_map(), indent + 2, true);
    } else if (item.is_list() && !item.as_list().empty()) {
      emit_list(out, item.as_list(), indent + 2, true);
    } else {
      out += scalar(item);
      out += '\n';
    }
  }
}

void emit_node(std::string& out, const Value& v, int indent) {
  if (v.is_map() && !v.as_map().empty()) {
    emit_map(out, v.as_map(), indent, false);
  } else if (v.is_list() && !v.as_list().empty()) {
    emit_list(out, v.as_list(), indent, false);
  } else {
    out.append(static_cast<size_t>(indent), ' ');
    out += scalar(v);
    out += '\n';
  }
}

}  // namespace

std::string emit_yaml(const Value& value) {
  std::string out;
  emit_node(out, value, 0);
  return out;
}

}  // namespace dlpc900::support
