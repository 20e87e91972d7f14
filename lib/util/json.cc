#include "util/json.h"

#include <algorithm>
#include <limits>

#include "util/text.h"

namespace ombrix {

namespace {

// Bytes that can be copied as they are: printable ASCII other than the
// quote and the backslash (and, when asked, "<", ">" and "&").
bool plainByte(unsigned char c, bool escapeHtml) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return !(escapeHtml && (c == '<' || c == '>' || c == '&'));
}

// What the parser reads: the text itself, or a repaired copy in `repaired`
// when it holds bytes that are not valid UTF-8 (each becomes U+FFFD; outside
// a text such a byte is a syntax error either way). Nesting is counted here,
// before any tree exists, so that too deep input costs no more than a scan.
Result<std::string_view> lenientText(std::string_view text, std::string& repaired) {
  int depth = 0;
  bool inText = false, escaped = false;
  size_t copied = 0;  // text before this offset is already in `repaired`
  for (size_t i = 0, n = 1; i < text.size(); i += n) {
    auto c = static_cast<unsigned char>(text[i]);
    n = 1;
    if (c >= 0x80) {
      if (decodeRune(text, i, &n) == kReplacementChar && n == 1) {
        repaired.append(text.substr(copied, i - copied));
        appendUtf8(repaired, kReplacementChar);
        copied = i + 1;
      }
      escaped = false;
    } else if (inText) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inText = false;
      }
    } else if (c == '"') {
      inText = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return fail("json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  if (copied == 0) return text;
  repaired.append(text.substr(copied));
  return std::string_view(repaired);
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
  std::string repaired;
  auto lenient = lenientText(text, repaired);
  if (!lenient) return fail(lenient.error());
  try {
    return Json::parse(*lenient);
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

namespace {

// An integer beyond the target's range stands at the nearest end of it, so
// that a huge count or span stays huge instead of wrapping round to a small
// or negative one.
template <class T>
T clampedInteger(const Json& v) {
  constexpr T kMin = std::numeric_limits<T>::min(), kMax = std::numeric_limits<T>::max();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<T>(u);
  }
  return static_cast<T>(std::clamp<int64_t>(v.get<int64_t>(), kMin, kMax));
}

}  // namespace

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
  out = clampedInteger<int64_t>(*v);
}

void JsonFields::get(std::string_view key, int& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_number_integer()) return mismatch(key, "an integer", *v);
  out = clampedInteger<int>(*v);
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
      out.push_back(clampedInteger<int>(e));
    }
  }
}

}  // namespace ombrix
