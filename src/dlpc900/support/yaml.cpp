#include "dlpc900/support/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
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
// Reading

namespace {

constexpr int kMaxDepth = 512;

std::string where(const YAML::Mark& mark) {
  return format("line %d, column %d", mark.line + 1, mark.column + 1);
}

Value convert(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth)
    throw ValueError("YAML nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  const std::string& tag = node.Tag();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(std::string());
      return Value();
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      if (tag == "?" || tag.empty()) return resolve_plain_scalar(text);
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(text);
      if (tag == "tag:yaml.org,2002:int") return construct_int(text);
      if (tag == "tag:yaml.org,2002:float") return construct_float(text);
      if (tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        Value v = resolve_plain_scalar(text);
        if ((tag.back() == 'l' && v.is_bool()) || (tag.back() != 'l' && v.is_null())) return v;
      }
      throw ValueError("could not determine a constructor for the tag '" + tag + "' at " +
                       where(node.Mark()));
    }
    case YAML::NodeType::Sequence: {
      if (tag != "?" && tag != "!" && tag != "tag:yaml.org,2002:seq" && !tag.empty())
        throw ValueError("could not determine a constructor for the tag '" + tag + "' at " +
                         where(node.Mark()));
      List items;
      items.reserve(node.size());
      for (const auto& child : node) items.push_back(convert(child, depth + 1));
      return Value(std::move(items));
    }
    case YAML::NodeType::Map: {
      if (tag != "?" && tag != "!" && tag != "tag:yaml.org,2002:map" && !tag.empty())
        throw ValueError("could not determine a constructor for the tag '" + tag + "' at " +
                         where(node.Mark()));
      Map map;
      for (const auto& item : node) {
        Value key = convert(item.first, depth + 1);
        if (key.is_list() || key.is_map())
          throw ValueError("found unhashable key at " + where(item.first.Mark()));
        map.set_item(std::move(key), convert(item.second, depth + 1));
      }
      return Value(std::move(map));
    }
  }
  return Value();
}

}  // namespace

Value parse_yaml(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    throw ValueError(e.what());
  }
  if (documents.size() > 1) throw ValueError("expected a single document in the stream");
  if (documents.empty()) return Value();
  return convert(documents.front(), 0);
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
