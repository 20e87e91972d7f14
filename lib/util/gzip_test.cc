#include "util/gzip.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <optional>
#include <vector>

namespace ombrix {
namespace {

TEST(GunzipTest, MembersAndTrailingBytes) {
  std::string a = gzipCompress("first ", 1), b = gzipCompress(std::string(100000, 'b'), kGzipDefaultLevel),
              empty = gzipCompress("", 9);
  struct Case {
    std::string data;
    std::optional<std::string> out;  // none: an error
  } cases[] = {
      {a, "first "},
      {a + b, "first " + std::string(100000, 'b')},
      {a + empty + a, "first first "},
      {a + "garbage", std::nullopt},
      {a + std::string(8, '\0'), std::nullopt},
      {a + "\x1f", std::nullopt},
      {a + b.substr(0, b.size() - 4), std::nullopt},
      {a.substr(0, a.size() - 1), std::nullopt},
      // A trailer whose size is wrong, too small or too large for the data.
      {b.substr(0, b.size() - 4) + std::string(4, '\0'), std::nullopt},
      {b.substr(0, b.size() - 4) + "\xff\xff\xff\x7f", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto out = gunzip(c.data, 1 << 20);
    ASSERT_EQ(out.has_value(), c.out.has_value()) << c.data.size() << (out ? "" : out.error().message());
    if (out) {
      EXPECT_EQ(*out, *c.out);
    }
  }
}

TEST(GunzipTest, CapCountsEveryMember) {
  std::string two = gzipCompress("12345", 1) + gzipCompress("67890", 1);
  EXPECT_EQ(gunzip(two, 7).value(), "1234567");
  EXPECT_EQ(gunzip(two + "garbage", 5).value(), "12345");  // nothing past the cap is read
}

TEST(GzipMembersTest, EachMemberWholeAndDamageAtTheEnd) {
  std::string big(3u << 20, 'b');  // past the first room: it grows
  std::string data = gzipCompress("one", 1) + gzipCompress(big, 1) + gzipCompress("", 1) + gzipCompress("two", 6);
  auto members = [](std::string_view d) {
    std::vector<std::string> out;
    GzipMembers reader(d);
    for (;;) {
      auto next = reader.next();
      if (!next) return std::optional<std::vector<std::string>>();
      if (!*next) return std::optional(out);
      out.emplace_back(**next);
    }
  };
  EXPECT_EQ(members(data), (std::vector<std::string>{"one", big, "", "two"}));
  EXPECT_EQ(members(""), std::vector<std::string>{});
  EXPECT_FALSE(members(data + "garbage"));
  EXPECT_FALSE(members(data.substr(0, data.size() - 1)));
  EXPECT_FALSE(members("not gzip at all, but long enough"));
}

// A header CRC (flag FHCRC) is checked whichever decoder reads the member,
// so a cap too small for the whole output never changes the answer.
TEST(GunzipTest, HeaderCrcIsCheckedAtEveryCap) {
  std::string text(5000, 'x'), plain = gzipCompress(text, 1);
  std::string header = plain.substr(0, 10);
  header[3] |= 0x02;
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), 10);
  std::string good = header + char(crc & 0xff) + char(crc >> 8 & 0xff) + plain.substr(10);
  std::string bad = header + std::string(2, '\x55') + plain.substr(10);
  for (size_t cap : {size_t{100}, size_t{1} << 20}) {
    EXPECT_EQ(gunzip(good, cap).value(), text.substr(0, cap)) << cap;
    EXPECT_FALSE(gunzip(bad, cap).has_value()) << cap;
  }
  EXPECT_EQ(*GzipMembers(good).next().value(), text);
  EXPECT_FALSE(GzipMembers(bad).next());
  // A name and a comment before the CRC, which covers them too.
  std::string named = header + "name" + '\0' + "comment" + '\0';
  named[3] |= 0x08 | 0x10;
  crc = crc32(0, reinterpret_cast<const Bytef*>(named.data()), static_cast<uInt>(named.size()));
  named += std::string{char(crc & 0xff), char(crc >> 8 & 0xff)} + plain.substr(10);
  EXPECT_EQ(gunzip(named, 100).value(), text.substr(0, 100));
  EXPECT_EQ(gunzip(named, 1 << 20).value(), text);
}

TEST(GzipCompressTest, AnyGzipReaderReadsIt) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  for (int level : {1, kGzipDefaultLevel}) {
    std::string packed = gzipCompress(text, level);
    EXPECT_LT(packed.size(), text.size() / 3);
    ASSERT_GE(packed.size(), 10u);
    EXPECT_EQ(packed.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));  // no name, comment or extra field
    EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0'));                  // no modification time
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(text.size() + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace ombrix
