#include "util/json.h"

#include "util/text.h"

namespace ombrix {

namespace {

// Bytes that can be copied as they are: printable ASCII other than the
// quote and the backslash (and, when asked, "<", ">" and "&").
bool plainByte(unsigned char c, bool escapeHtml) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return !(escapeHtml && (c == '<' || c == '>' || c == '&'));
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s, bool escapeHtml) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0, n; i < s.size(); i += n) {
    size_t run = i;
    while (run < s.size() && plainByte(static_cast<unsigned char>(s[run]), escapeHtml)) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      n = run - i;
      continue;
    }
    char32_t r = decodeRune(s, i, &n);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
    }
    bool escape = r < 0x20 || r == 0x2028 || r == 0x2029 || (escapeHtml && (r == '<' || r == '>' || r == '&'));
    if (escape) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else if (r == kReplacementChar && n == 1) {
      appendUtf8(out, kReplacementChar);
    } else {
      out.append(s.substr(i, n));
    }
  }
  out += '"';
}

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

const Json* JsonFields::find(std::string_view key) const {
  const Json* found = nullptr;
  auto exact = object_.find(key);
  if (exact != object_.end()) {
    found = &*exact;
  } else {
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (equalFold(it.key(), key)) {
        found = &it.value();
        break;
      }
    }
  }
  return (found && !found->is_null()) ? found : nullptr;
}

void JsonFields::mismatch(std::string_view key, const char* wanted, const Json& found) {
  if (!error_) {
    error_ = Error("json: cannot read " + std::string(found.type_name()) + " as " + wanted + " for key " +
                   quote(key));
  }
}

void JsonFields::get(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_string()) return mismatch(key, "a text", *v);
  out = v->get<std::string>();
}

void JsonFields::get(std::string_view key, int64_t& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_number_integer()) return mismatch(key, "an integer", *v);
  out = v->get<int64_t>();
}

void JsonFields::get(std::string_view key, int& out) {
  int64_t wide = out;
  get(key, wide);
  out = static_cast<int>(wide);
}

void JsonFields::get(std::string_view key, bool& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_boolean()) return mismatch(key, "true or false", *v);
  out = v->get<bool>();
}

void JsonFields::get(std::string_view key, std::vector<std::string>& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_array()) return mismatch(key, "a list", *v);
  out.clear();
  for (const Json& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (!e.is_string()) {
      return mismatch(key, "a list of texts", *v);
    } else {
      out.push_back(e.get<std::string>());
    }
  }
}

void JsonFields::get(std::string_view key, std::vector<int>& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_array()) return mismatch(key, "a list", *v);
  out.clear();
  for (const Json& e : *v) {
    if (e.is_null()) {
      out.push_back(0);
    } else if (!e.is_number_integer()) {
      return mismatch(key, "a list of integers", *v);
    } else {
      out.push_back(e.get<int>());
    }
  }
}

}  // namespace ombrix
