#include "util/timefmt.h"

#include <algorithm>
#include <cstdio>

namespace ombrix {
namespace {

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date and back (H. Hinnant).
void civilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Civil civil(int64_t sec) {
  Civil c;
  int64_t days = floorDiv(sec, 86400);
  int64_t rem = sec - days * 86400;
  civilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string rfc3339(Time t, bool fraction, const TimeZone& zone) {
  int offset = t.isZero() ? 0 : zone(t.sec);
  Civil c = civil(t.sec + offset);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year),
                        c.month, c.day, c.hour, c.minute, c.second);
  std::string out(buf, n);
  if (fraction && t.nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nsec);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  int a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, a / 60 % 60);
  return out + buf;
}

std::string localForm(Time t, const char* format, const TimeZone& zone) {
  Civil c = civil(t.sec + zone(t.sec));
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string formatRFC3339(Time t, const TimeZone& zone) { return rfc3339(t, true, zone); }
std::string formatRFC3339Seconds(Time t, const TimeZone& zone) { return rfc3339(t, false, zone); }

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail("cannot parse " + std::string(s) + " as an RFC 3339 time"); };
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &month) || s[7] != '-' ||
      !digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &hour) || s[13] != ':' ||
      !digits(s, 14, 2, &minute) || s[16] != ':' || !digits(s, 17, 2, &second))
    return bad();
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++n, ++pos;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) nsec *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, &om))
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t sec = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time{sec, nsec};
}

int64_t localSeconds(Time t, const TimeZone& zone) { return t.sec + zone(t.sec); }

// Real zones change their offset at most once within a day, so the offsets
// a day before and a day after are the only candidates.
Time fromLocalSeconds(int64_t local, const TimeZone& zone) {
  int before = zone(local - 86400), after = zone(local + 86400);
  Time first{local - before}, second{local - after};
  bool firstHolds = zone(first.sec) == before, secondHolds = zone(second.sec) == after;
  if (firstHolds && secondHolds) return std::min(first, second);
  if (secondHolds) return second;
  return first;  // holds, or the time was skipped: the offset before the gap moves it forward
}

std::string formatLocalMinutes(Time t, const TimeZone& zone) { return localForm(t, "%04lld-%02d-%02d %02d:%02d", zone); }
std::string formatLogStamp(Time t, const TimeZone& zone) { return localForm(t, "%04lld/%02d/%02d %02d:%02d:%02d", zone); }

}  // namespace ombrix
