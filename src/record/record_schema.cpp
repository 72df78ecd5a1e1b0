#include "record/record_schema.h"

#include "record/record_values.h"

#include <algorithm>
#include <cstdint>

namespace vnl::record {
namespace {

// The largest stored value as a JSON number with the field's scale.
Json decimal_bound(const Field& f, bool negative) {
  std::string text;
  append_decimal(text, negative, std::string(static_cast<std::size_t>(f.digits), '9'), f.scale);
  if (f.scale <= 0) return json_integer(text);
  return Json(std::strtod(text.c_str(), nullptr));
}

// A numeric text the request reader accepts for this field, as a pattern:
// blanks, a sign (for unsigned fields "-" only before a zero), at most the
// integer digits and the decimals the PICTURE has, trailing zeros free.
std::string numeric_pattern(const Field& f) {
  const int int_digits = f.digits - f.scale;  // may be negative (VPP99) or above digits (99PP)
  const std::string zero = "0+(\\.0*)?|0*\\.0+";
  std::string body;
  if (f.scale < 0) {
    // P positions on the right: a multiple of 10^-scale.
    body = "0*[1-9][0-9]{0," + std::to_string(f.digits - 1) + "}0{" + std::to_string(-f.scale) +
           "}(\\.0*)?|" + zero;
  } else if (int_digits > 0) {
    const std::string decimals = std::to_string(f.scale);
    body = "0*[0-9]{1," + std::to_string(int_digits) + "}(\\.[0-9]{0," + decimals + "}0*)?|" +
           (f.scale > 0 ? "0*\\.[0-9]{1," + decimals + "}0*" : std::string("0*\\.0+"));
  } else {
    // VPP99: zeros first after the point.
    body = zero + "|0*\\.0{" + std::to_string(-int_digits) + "}[0-9]{" +
           (int_digits == 0 ? "1," : "0,") + std::to_string(f.digits) + "}0*";
  }
  const std::string sign = f.is_signed ? "[+-]?(" + body + ")" : "\\+?(" + body + ")|-(" + zero + ")";
  return "^ *(" + sign + ") *$";
}

// The numbers from `low` to `high`, digit strings of one length, as a
// pattern: digit by digit, splitting where the first digits differ.
std::string same_length_range(const std::string& low, const std::string& high) {
  if (low == high) return low;
  if (low.size() == 1) return "[" + low + "-" + high + "]";
  const std::string first_low = low.substr(0, 1), first_high = high.substr(0, 1);
  if (low[0] == high[0]) return first_low + "(" + same_length_range(low.substr(1), high.substr(1)) + ")";
  const std::size_t rest = low.size() - 1;
  std::string out = first_low + "(" + same_length_range(low.substr(1), std::string(rest, '9')) + ")";
  if (high[0] - low[0] > 1)
    out += "|[" + std::string(1, static_cast<char>(low[0] + 1)) + "-" +
           std::string(1, static_cast<char>(high[0] - 1)) + "][0-9]{" + std::to_string(rest) + "}";
  return out + "|" + first_high + "(" + same_length_range(std::string(rest, '0'), high.substr(1)) + ")";
}

// The integers from `low` (at least 1) to `high`, written without leading zeros.
std::string integer_range(std::uint64_t low, std::uint64_t high) {
  std::string out;
  for (std::uint64_t from = low, top = 9; from <= high; top = top * 10 + 9) {
    if (from > top) continue;
    const std::uint64_t to = std::min(high, top);
    out += (out.empty() ? "(" : "|(") + same_length_range(std::to_string(from), std::to_string(to)) + ")";
    from = to + 1;
  }
  return out;
}

// A numeric text giving an OCCURS DEPENDING ON count from `low` to `high`,
// in the forms numeric_pattern allows an integer.
std::string count_pattern(std::uint64_t low, std::uint64_t high) {
  const std::string zero = "[+-]?(0+(\\.0*)?|0*\\.0+)";
  std::string body;
  if (high >= std::max<std::uint64_t>(low, 1))
    body = "\\+?0*(" + integer_range(std::max<std::uint64_t>(low, 1), high) + ")(\\.0*)?";
  if (low == 0) body = body.empty() ? zero : zero + "|" + body;
  return "^ *(" + body + ") *$";
}

Json element_schema(const RecordLayout& layout, const Field& f);

Json object_schema(const RecordLayout& layout, const Field& g) {
  const auto& fields = layout.fields();
  const bool request = layout.direction() == Direction::kRequest;
  Json schema = Json::object();
  schema["type"] = "object";
  Json props = Json::object();
  Json required = Json::array();
  for (std::int32_t mi : g.members) {
    const Field& m = fields[mi];
    Json s;
    if (m.occurs_max > 0) {
      s = Json::object();
      s["type"] = request ? Json::array({"array", "null"}) : Json("array");
      s["items"] = element_schema(layout, m);
      s["maxItems"] = m.occurs_max;
      if (!request && m.depending == kNoField) s["minItems"] = m.occurs_max;
      if (!request && m.depending != kNoField) s["minItems"] = m.occurs_min;
    } else {
      s = element_schema(layout, m);
      if (request) s = Json::object({{"anyOf", Json::array({s, Json::object({{"type", "null"}})})}});
    }
    s["x-cobol-name"] = m.qualified;
    props[m.json_name] = std::move(s);
    required.push_back(m.json_name);
    if (!request && m.conditions_in_json && m.occurs_max == 0)
      for (const FieldCondition& c : m.conditions) {
        props[c.json_name] = Json::object({{"type", "boolean"}, {"x-cobol-name", c.name}});
        required.push_back(c.json_name);
      }
  }
  schema["properties"] = std::move(props);
  if (!request) schema["required"] = std::move(required);
  if (!request || !layout.lenient()) schema["additionalProperties"] = false;
  return schema;
}

Json element_schema(const RecordLayout& layout, const Field& f) {
  const bool request = layout.direction() == Direction::kRequest;
  if (f.category == Category::kGroup) return object_schema(layout, f);
  Json s = Json::object();
  if (f.category != Category::kNumeric) {
    s["type"] = "string";
    // Bytes in the service's encoding: one byte a character except in UTF-8,
    // where the byte limit is checked by the gateway and maxLength bounds it.
    s["maxLength"] = f.size;
    if (f.closed) {
      Json values = Json::array();
      for (const FieldCondition& c : f.conditions)
        for (const ConditionRange& r : c.ranges)
          if (r.from == r.thru && r.literal.kind == Literal::Kind::kText) {
            std::string v = r.literal.text;
            while (!v.empty() && v.back() == ' ') v.pop_back();
            if (request) {
              // Any trailing spaces up to the field's size give the same bytes.
              values.push_back(v);
            } else {
              values.push_back(v);
            }
          }
      if (!values.empty()) s["enum"] = std::move(values);
    }
    return s;
  }
  if (f.usage == Usage::kFloat || f.usage == Usage::kDouble) {
    s["type"] = "number";
    s["format"] = f.usage == Usage::kFloat ? "float" : "double";
    return s;
  }
  Json number = Json::object();
  number["type"] = f.scale <= 0 ? "integer" : "number";
  std::string count_pattern_text;  // a DEPENDING ON count's, when the client gives it
  if (f.usage != Usage::kComp5 || layout.direction() == Direction::kRequest) {
    number["minimum"] = f.is_signed ? decimal_bound(f, true) : Json(0);
    number["maximum"] = decimal_bound(f, false);
    if (request && f.counts != kNoField) {
      // A DEPENDING ON count the client gives must fit its table.
      const Field& table = layout.fields()[f.counts];
      std::uint64_t largest = table.occurs_max;
      if (f.digits < 10) {
        std::uint64_t stored = 1;
        for (int k = 0; k < f.digits; ++k) stored *= 10;
        largest = std::min<std::uint64_t>(largest, stored - 1);
      }
      number["minimum"] = table.occurs_min;
      number["maximum"] = largest;
      count_pattern_text = count_pattern(table.occurs_min, largest);
    }
  } else if (!f.is_signed) {
    number["minimum"] = 0;
  }
  if (f.scale > 0) {
    std::string step = "0.";
    step.append(static_cast<std::size_t>(f.scale - 1), '0');
    step.push_back('1');
    number["multipleOf"] = std::strtod(step.c_str(), nullptr);
  } else if (f.scale < 0) {
    std::string step = "1";
    step.append(static_cast<std::size_t>(-f.scale), '0');
    number["multipleOf"] = json_integer(step);
  }
  if (f.closed) {
    Json values = Json::array();
    for (const FieldCondition& c : f.conditions)
      for (const ConditionRange& r : c.ranges)
        if (r.from == r.thru && r.literal.kind == Literal::Kind::kNumber) {
          std::string text;
          append_decimal(text, r.from_negative, std::string_view(r.from).substr(r.from.size() - f.digits),
                         f.scale);
          values.push_back(f.scale <= 0 ? json_integer(text) : Json(std::strtod(text.c_str(), nullptr)));
        }
    if (!values.empty()) number["enum"] = std::move(values);
  }
  if (!request) return number;
  Json text = Json::object({{"type", "string"}, {"pattern", numeric_pattern(f)}});
  if (!count_pattern_text.empty()) text["pattern"] = count_pattern_text;
  return Json::object({{"anyOf", Json::array({number, text})}});
}

}  // namespace

Json record_json_schema(const RecordLayout& layout) {
  Json schema = object_schema(layout, layout.root());
  schema["x-cobol-name"] = layout.root().qualified;
  schema["x-record-length"] = layout.size();
  return schema;
}

}  // namespace vnl::record
