// JSON in the forms this program reads and writes.
//
// Writing walks an nlohmann value (json for maps with sorted keys,
// ordered_json for records whose keys keep their declared order) and never
// throws: bytes that are not valid UTF-8 become U+FFFD. Reading is lenient
// in the way the server protocol needs: unknown keys are ignored, absent or
// null keys leave the zero value, a key is matched exactly first and then
// without regard to letter case, and bytes inside texts that are not valid
// UTF-8 become U+FFFD. Input nested deeper than kMaxJsonDepth is refused, so
// every value that reading gives can be written back without deep recursion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace ombrix {

using Json = nlohmann::json;                // objects keep their keys sorted
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order

// The deepest nesting of lists and objects that any JSON reader accepts.
inline constexpr int kMaxJsonDepth = 256;

struct JsonStyle {
  int indent = 0;            // 0: compact; otherwise blanks per level, one key per line
  bool escapeHtml = false;   // also write <, > and & as \u003c, \u003e and \u0026
};

void appendJsonString(std::string& out, std::string_view s, bool escapeHtml);

template <class J>
void appendJson(std::string& out, const J& v, const JsonStyle& style, int depth = 0) {
  auto newline = [&](int d) {
    if (style.indent == 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d * style.indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendJsonString(out, it.key(), style.escapeHtml);
        out += style.indent ? ": " : ":";
        appendJson(out, it.value(), style, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        appendJson(out, v[i], style, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      appendJsonString(out, v.template get_ref<const std::string&>(), style.escapeHtml);
      return;
    default:
      out += v.dump();  // null, booleans and numbers hold no text to escape
  }
}

template <class J>
std::string writeJson(const J& v, const JsonStyle& style = {}) {
  std::string out;
  appendJson(out, v, style);
  return out;
}

// Parses a whole JSON text leniently (see above); a parse failure, or
// nesting deeper than kMaxJsonDepth, is an error value.
Result<Json> parseJson(std::string_view text);

// Reads the fields of one JSON object leniently. The first value of a wrong
// type is remembered as the error and the field keeps its zero value.
class JsonFields {
 public:
  explicit JsonFields(const Json& object) : object_(object) {}

  // The value under `key` (exact match first, then case-insensitive), or
  // null when absent or null.
  const Json* find(std::string_view key) const;

  void get(std::string_view key, std::string& out);
  void get(std::string_view key, int64_t& out);
  void get(std::string_view key, int& out);
  void get(std::string_view key, bool& out);
  void get(std::string_view key, std::vector<std::string>& out);
  void get(std::string_view key, std::vector<int>& out);

  // Records: T must have `static void readFrom(JsonFields&, T&)`.
  template <class T>
  void getRecord(std::string_view key, T& out) {
    if (const Json* v = find(key)) readRecord(*v, key, out);
  }
  template <class T>
  void getRecord(std::string_view key, std::optional<T>& out) {
    if (const Json* v = find(key)) readRecord(*v, key, out.emplace());
  }
  template <class T>
  void getRecords(std::string_view key, std::vector<T>& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return mismatch(key, "a list", *v);
    out.clear();
    for (const Json& e : *v) {
      out.emplace_back();
      if (!e.is_null()) readRecord(e, key, out.back());
    }
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  template <class T>
  void readRecord(const Json& v, std::string_view key, T& out) {
    if (!v.is_object()) return mismatch(key, "an object", v);
    JsonFields inner(v);
    T::readFrom(inner, out);
    if (inner.error_ && !error_) error_ = inner.error_;
  }
  void mismatch(std::string_view key, const char* wanted, const Json& found);

  const Json& object_;
  std::optional<Error> error_;
};

// Decodes a JSON text into a record (see JsonFields); the text must hold an
// object or null.
template <class T>
Status decodeRecord(std::string_view text, T& out) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return fail("cannot read a JSON " + std::string(parsed->type_name()) + " as an object");
  JsonFields fields(*parsed);
  T::readFrom(fields, out);
  if (fields.error()) return fail(*fields.error());
  return {};
}

}  // namespace ombrix
