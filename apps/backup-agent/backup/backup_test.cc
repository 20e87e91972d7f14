#include "backup.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "chunker.h"
#include "manifest.h"
#include "platform/fs.h"
#include "platform/priority.h"
#include "testing/temp_dir.h"
#include "uploader.h"
#include "util/gzip.h"
#include "util/json.h"
#include "util/sha256.h"

namespace ombrix {
namespace {

TEST(UnchangedTest, EveryMarkMustMatch) {
  FileInfo info;
  info.size = 10;
  info.mtime = {1700000000, 500};
  info.ctime = {1700000001, 0};
  info.fileId = 42;
  info.fileIdHigh = 7;
  const cached same{10, info.mtime.nanos(), std::vector<std::string>{"c"}, info.ctime.nanos(), 42, 7};
  struct Case {
    const char* what;
    cached record;
    bool unchanged;
  } cases[] = {
      {"all the same", same, true},
      {"other size", {11, same.MtimeNs, same.Chunks, same.CtimeNs, 42, 7}, false},
      {"time 100 ns apart", {10, same.MtimeNs + 100, same.Chunks, same.CtimeNs, 42, 7}, false},
      {"other change time (touch -r)", {10, same.MtimeNs, same.Chunks, *same.CtimeNs + 1, 42, 7}, false},
      {"other file in its place", {10, same.MtimeNs, same.Chunks, same.CtimeNs, 43, 7}, false},
      {"other file with the same lower half of its ID", {10, same.MtimeNs, same.Chunks, same.CtimeNs, 42, 8}, false},
      {"older index without change time", {10, same.MtimeNs, same.Chunks, std::nullopt, 42, 7}, false},
      {"older index without identity", {10, same.MtimeNs, same.Chunks, same.CtimeNs, std::nullopt, 7}, false},
      {"older index with 64-bit identities", {10, same.MtimeNs, same.Chunks, same.CtimeNs, 42, std::nullopt}, false},
      {"no chunk list", {10, same.MtimeNs, std::nullopt, same.CtimeNs, 42, 7}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(unchanged(c.record, info), c.unchanged) << c.what;
  // Where identities fit in 64 bits, an older index's record still matches:
  // no file is read again after an upgrade.
  info.fileIdHigh = 0;
  EXPECT_TRUE(unchanged({10, same.MtimeNs, same.Chunks, same.CtimeNs, 42, std::nullopt}, info));
}

TEST(CompressibleTest, ByExtension) {
  struct Case {
    const char* path;
    bool compressible;
  } cases[] = {
      {"C:\\x\\photo.JPG", false}, {"/x/archive.tar.gz", false}, {"report.txt", true},
      {"/x/Makefile", true},       {"/x/.gitignore", true},      {"/x/name.", true},
      {"/x.zip/readme", true},     {"C:\\a.b\\c", true},         {"movie.MKV", false},
  };
  for (const Case& c : cases) EXPECT_EQ(compressible(c.path), c.compressible) << c.path;
}

TEST(ManifestTest, LineForms) {
  std::string out;
  appendManifestHeader(out, "1.2.1", 1714557600, "pc", "job<1>", "windows");
  Entry dir{"C:/Data", "d", 0, 1714557600, 0777, {}, ""};
  Entry file{"C:/Data/a&b\xe2\x80\xa8.txt", "f", 5, 1714557601, 0666, {"c1", "c2"}, ""};
  Entry empty{"C:/Data/empty", "f", 0, 1, 0444, {}, ""};
  Entry link{"C:/Data/l", "l", 0, 2, 0666, {}, "..\\target"};
  for (const Entry* e : {&dir, &file, &empty, &link}) appendManifestEntry(out, *e);
  EXPECT_EQ(out,
            "{\"agent\":\"1.2.1\",\"created\":1714557600,\"host\":\"pc\",\"job\":\"job\\u003c1\\u003e\",\"os\":"
            "\"windows\",\"v\":1}\n"
            "{\"p\":\"C:/Data\",\"t\":\"d\",\"m\":1714557600,\"mode\":511}\n"
            "{\"p\":\"C:/Data/a\\u0026b\\u2028.txt\",\"t\":\"f\",\"s\":5,\"m\":1714557601,\"mode\":438,\"c\":[\"c1\","
            "\"c2\"]}\n"
            "{\"p\":\"C:/Data/empty\",\"t\":\"f\",\"m\":1,\"mode\":292}\n"
            "{\"p\":\"C:/Data/l\",\"t\":\"l\",\"m\":2,\"mode\":438,\"target\":\"..\\\\target\"}\n");
}

// The pieces are the whole text cut at multiples of the piece size,
// however the lines fall, with no empty piece at the end.
TEST(ManifestTest, PiecesAreCutAtFixedOffsets) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> pieces;
  } cases[] = {
      {{"abc\n"}, {"abc\n"}},
      {{"abcdefg\n"}, {"abcdefg\n"}},
      {{"abcdefg\nh\n"}, {"abcdefg\n", "h\n"}},
      {{"abc\n", "defghijklmnopqrs\n", "t\n"}, {"abc\ndefg", "hijklmno", "pqrs\nt\n"}},
      {{"abcdefghijklmno\n"}, {"abcdefgh", "ijklmno\n"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces;
    PieceCutter cutter([&](std::string piece) {
      pieces.push_back(std::move(piece));
      return Status();
    }, 8);
    for (const std::string& line : c.lines) {
      cutter.text() += line;
      ASSERT_TRUE(cutter.cut());
    }
    ASSERT_TRUE(cutter.finish());
    EXPECT_EQ(pieces, c.pieces) << c.lines[0];
  }

  PieceCutter refused([](std::string) { return Status(fail("no room")); }, 4);
  refused.text() = "abcdef";
  EXPECT_EQ(refused.cut().error().message(), "no room");
}

// Bytes that level-1 gzip cannot shrink.
std::string noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>((seed = seed * 1664525 + 1013904223) >> 24);
  return out;
}

TEST(GzipBodyTest, TheSampleDecides) {
  const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < (4u << 20); ++i) t += "line " + std::to_string(i % 977) + " of the report\n";
    return t.substr(0, 4u << 20);
  }();
  const std::string random = noise(4u << 20, 1);
  struct Case {
    const char* what;
    std::string data;
    bool allowed;
    const char* encoding;
  } cases[] = {
      {"text", text, true, "gzip"},
      {"text, compression not allowed", text, false, "raw"},
      {"random data", random, true, "raw"},
      {"random data after a text sample: the whole is tried, and shrinks a little",
       text.substr(0, kSampleBytes) + random.substr(kSampleBytes), true, "gzip"},
      {"text after a random sample: sent raw unseen", random.substr(0, kSampleBytes) + text.substr(kSampleBytes), true,
       "raw"},
      {"small random chunk: no sample, whole tried", random.substr(0, 1000), true, "raw"},
      {"small text chunk", text.substr(0, 1000), true, "gzip"},
      {"exactly one sample of text", text.substr(0, kSampleBytes), true, "gzip"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> body = gzipBody(c.data, c.allowed);
    EXPECT_EQ(body ? "gzip" : "raw", std::string(c.encoding)) << c.what;
    if (body) {
      EXPECT_LT(body->size(), c.data.size()) << c.what;
      EXPECT_EQ(gunzip(*body, c.data.size() + 1).value(), c.data) << c.what;
    }
  }
}

TEST(GzipBodyTest, SampleMustSaveAFewPercent) {
  // A sample of noise with a run of zeros saves about as much as the run.
  auto sampleWithZeros = [](size_t zeros) {
    std::string s = noise(kSampleBytes, 2);
    std::fill_n(s.begin(), zeros, '\0');
    return s + noise(kSampleBytes, 3);
  };
  EXPECT_FALSE(sampleShrinks(sampleWithZeros(kSampleBytes / 100))) << "1% saved";
  EXPECT_TRUE(sampleShrinks(sampleWithZeros(kSampleBytes / 10))) << "10% saved";
}

// A server that lacks every chunk and notes whether each upload came from
// a thread in background mode.
class UploadPriorities : public HttpTransport {
 public:
  Result<HttpResponse> exchange(const HttpRequest& request) override {
    if (request.url.ends_with("/chunks/check")) return HttpResponse{200, {}, missingAll(*request.body)};
    std::lock_guard lock(mu_);
    (inBackgroundMode() ? background : normal) += 1;
    return HttpResponse{200, {}, ""};
  }
  static std::string missingAll(std::string_view check) {
    auto asked = parseJson(check);
    return Json{{"missing", asked ? (*asked)["hashes"] : Json::array()}}.dump();
  }

  std::mutex mu_;
  int background = 0, normal = 0;
};

// The sender and its workers follow the thread that adds the chunks: a
// job's uploads in background mode, those of `backup-now` at normal
// priority.
TEST(UploaderTest, UploadsRunAtThePriorityOfTheThreadThatAddsTheChunks) {
  TempDir dir;
  ScopedEnv home("OMBRIX_BACKUP_HOME", dir.path());
  for (bool background : {false, true}) {
    auto server = std::make_shared<UploadPriorities>();
    Client client("http://127.0.0.1:1", "token", server);
    std::thread([&] {
      if (background) {
        ASSERT_TRUE(enterBackgroundMode());
      }
      Uploader uploader(client);
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(uploader.add(shaHex(std::to_string(i)), std::to_string(i), false));
      ASSERT_TRUE(uploader.flush());
    }).join();
    EXPECT_EQ(server->background, background ? 8 : 0) << background;
    EXPECT_EQ(server->normal, background ? 0 : 8) << background;
  }
}

}  // namespace
}  // namespace ombrix
