#include "record/record_schema.h"

#include "record/record_values.h"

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
// blanks, a sign, at most the integer digits and the decimals the PICTURE has.
std::string numeric_pattern(const Field& f) {
  const int int_digits = f.digits - std::max<int>(f.scale, 0);
  const int decimals = std::max<int>(f.scale, 0);
  std::string p = "^ *";
  p += f.is_signed ? "[+-]?" : "[+]?";
  if (f.scale < 0) {
    // P positions on the right: the value is a multiple of 10^-scale.
    p += "0*(([1-9][0-9]{0," + std::to_string(f.digits - 1) + "}0{" + std::to_string(-f.scale) +
         "})|0)(\\.0*)? *$";
    return p;
  }
  if (int_digits > 0) {
    p += "0*([0-9]{1," + std::to_string(int_digits) + "}(\\.[0-9]{0," + std::to_string(decimals) +
         "}0*)?|\\.[0-9]{1," + std::to_string(std::max(decimals, 1)) + "}0*)";
  } else {
    p += "0*(\\.0{" + std::to_string(-int_digits) + "}[0-9]{0," + std::to_string(f.digits) +
         "}0*|\\.0*|0)";
  }
  p += " *$";
  return p;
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
  if (f.usage != Usage::kComp5 || layout.direction() == Direction::kRequest) {
    number["minimum"] = f.is_signed ? decimal_bound(f, true) : Json(0);
    number["maximum"] = decimal_bound(f, false);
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
