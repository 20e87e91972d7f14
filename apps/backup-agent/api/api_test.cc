// The request core and the endpoints, over real HTTP against the scripted
// server (OMBRIX_SCRIPT_SERVER) and, for certificate checks, the same server
// behind a self-signed certificate (OMBRIX_TLS_SERVER).
#include "api.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/env.h"
#include "testing/temp_dir.h"
#include "util/base64.h"

namespace ombrix {
namespace {

std::string serverAddress(const char* var) {
  auto v = getEnv(var);
  if (!v) ADD_FAILURE() << var << " is not set; run this test through scripts/with-server";
  return v.value_or("http://127.0.0.1:1");
}

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() : base_(serverAddress("OMBRIX_SCRIPT_SERVER")), control_(base_, "") {
    client_.wait = [this](std::chrono::seconds s) { waits_.push_back(static_cast<int>(s.count())); };
  }

  // Queues canned answers and clears the request log.
  void script(const Json& answers) { ASSERT_TRUE(control_.doRequest("POST", "/_control/script", answers.dump(), "")); }

  Json requests() {
    auto a = control_.doRequest("GET", "/_control/log", std::nullopt, "");
    EXPECT_TRUE(a);
    return a ? Json::parse(a->body) : Json::array();
  }

  std::string base_;
  Client control_;
  Client client_{base_ + "///", "secret-token"};
  std::vector<int> waits_;
};

TEST_F(ApiTest, SendsAgentHeadersAndNoAuthorizationWithoutToken) {
  script(Json::array({{{"status", 200}, {"body", "{}"}}, {{"status", 200}, {"body", "{}"}}}));
  ASSERT_TRUE(client_.postJSON("/api/v1/x", Json{{"b", 1}, {"a", 2}}));
  Client anonymous(base_, "");
  ASSERT_TRUE(anonymous.doRequest("GET", "/api/v1/y", std::nullopt, ""));

  Json log = requests();
  ASSERT_EQ(log.size(), 2u);
  const Json& h = log[0]["headers"];
  EXPECT_EQ(log[0]["target"], "/api/v1/x");  // trailing slashes of the address are gone
  EXPECT_EQ(log[0]["body"], R"({"a":2,"b":1})");
  EXPECT_EQ(h["User-Agent"], std::string("ombrix-backup/1.2.1 (") + kOSName + "/amd64)");
  EXPECT_EQ(h["X-Agent-Version"], "1.2.1");
  EXPECT_EQ(h["Authorization"], "Bearer secret-token");
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_FALSE(log[1]["headers"].contains("Authorization"));
  EXPECT_FALSE(log[1]["headers"].contains("Content-Type"));
}

// The scripted server as a plain HTTP proxy named by http_proxy and
// https_proxy (names both platforms read; one proxy for both, the form
// Wine's WinHTTP takes too): the variable's credentials reach it only in
// Proxy-Authorization once it asks, never in the address; a proxy that
// asks for credentials the agent lacks, or refuses them, ends the request
// at once with a sentence that says so.
TEST_F(ApiTest, AProxysCredentialsComeFromItsVariableOnlyWhenItAsks) {
  std::string proxy = base_.substr(base_.find("://") + 3);
  Json challenge = {{"status", 407}, {"headers", {{"Proxy-Authenticate", "Basic realm=\"corp\""}}}};
  const std::string wanted =
      "GET http://backup.example.invalid/api/v1/x: the proxy asks for credentials (407 Proxy Authentication "
      "Required); give them in HTTPS_PROXY as http://USER:PASSWORD@HOST:PORT";
  struct Case {
    const char* what;
    std::string variable;
    Json answers;
    std::string error;  // empty: the request goes through
    size_t requests;
  } cases[] = {
      {"credentials", "http://ann:pa%40ss@" + proxy, Json::array({challenge, {{"status", 200}, {"body", "{}"}}}), "", 2},
      {"none", "http://" + proxy, Json::array({challenge}), wanted, 1},
      {"refused", "http://ann:wrong@" + proxy, Json::array({challenge, challenge}), wanted, 2},
  };
  for (const Case& c : cases) {
    script(c.answers);
    {
      // libcurl reads the variable at each request: the test's own go
      // without it.
      ScopedEnv http("http_proxy", c.variable), https("https_proxy", c.variable);
      Client proxied("http://backup.example.invalid", "token");
      proxied.wait = [this](std::chrono::seconds s) { waits_.push_back(static_cast<int>(s.count())); };
      auto answer = proxied.doRequest("GET", "/api/v1/x", std::nullopt, "");
      EXPECT_EQ(answer ? "" : answer.error().message(), c.error) << c.what;
    }
    Json log = requests();
    ASSERT_EQ(log.size(), c.requests) << c.what << log.dump();
    // Wine's WinHTTP names the default port.
    std::string target = log[0]["target"];
    if (auto at = target.find(":80/"); at != std::string::npos) target.erase(at, 3);
    EXPECT_EQ(target, "http://backup.example.invalid/api/v1/x") << c.what;
    EXPECT_EQ(log[0]["headers"]["Host"], "backup.example.invalid") << c.what;
    EXPECT_FALSE(log[0]["headers"].contains("Proxy-Authorization")) << c.what;
    if (c.requests == 2) {
      std::string user = c.error.empty() ? "ann:pa@ss" : "ann:wrong";
      EXPECT_EQ(log[1]["headers"]["Proxy-Authorization"], "Basic " + encodeBase64(user)) << c.what;
    }
  }
  EXPECT_TRUE(waits_.empty()) << "a proxy that wants credentials is not asked again and again";
}

TEST_F(ApiTest, RetriesServerErrorsSixTimesWithGrowingWaits) {
  script(Json::array({{{"status", 503}, {"times", 10}}}));
  auto a = client_.doRequest("GET", "/api/v1/backup/agent/config", std::nullopt, "");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "server said 503: Service Unavailable");
  EXPECT_EQ(waits_, (std::vector<int>{2, 4, 8, 16, 32}));
  EXPECT_EQ(requests().size(), 6u);
}

TEST_F(ApiTest, EachRetryIsToldBeforeItsWait) {
  script(Json::array({{{"status", 503}, {"times", 2}}, {{"status", 200}, {"body", "{}"}}}));
  std::vector<std::string> told;
  client_.onRetry = [&](const Error& cause, std::chrono::seconds wait, int attempt, int attempts) {
    told.push_back(cause.message() + " | " + std::to_string(wait.count()) + " | " + std::to_string(attempt) + "/" +
                   std::to_string(attempts) + " | waited " + std::to_string(waits_.size()));
  };
  ASSERT_TRUE(client_.doRequest("GET", "/api/v1/backup/agent/config", std::nullopt, ""));
  EXPECT_EQ(told, (std::vector<std::string>{"server said 503: Service Unavailable | 2 | 2/6 | waited 0",
                                            "server said 503: Service Unavailable | 4 | 3/6 | waited 1"}));
}

// An exchange that the stop ends is not announced as tried again.
TEST(ClientStopTest, AnExchangeEndedByTheStopIsNotRetried) {
  struct EndedByTheStop : HttpTransport {
    StopSignal* stop;
    int exchanges = 0;
    Result<HttpResponse> exchange(const HttpRequest&) override {
      ++exchanges;
      stop->request();
      return fail("the exchange was ended");
    }
  };
  StopSignal stop;
  auto transport = std::make_shared<EndedByTheStop>();
  transport->stop = &stop;
  Client client("http://127.0.0.1:1", "token", transport);
  client = client.withStop(&stop);
  int told = 0;
  client.onRetry = [&](const Error&, std::chrono::seconds, int, int) { ++told; };
  auto a = client.doRequest("GET", "/api/v1/backup/agent/config", std::nullopt, "");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().find<Stopped>()) << a.error().message();
  EXPECT_EQ(told, 0);
  EXPECT_EQ(transport->exchanges, 1);
}

TEST_F(ApiTest, RetriedBodyIsSentWholeEachTime) {
  script(Json::array({{{"status", 429}, {"times", 2}}, {{"status", 200}, {"body", "{}"}}}));
  std::string body(100000, 'b');
  ASSERT_TRUE(client_.doRequest("PUT", "/api/v1/chunk", body, "application/octet-stream"));
  Json log = requests();
  ASSERT_EQ(log.size(), 3u);
  for (const Json& r : log) EXPECT_EQ(r["body"], body);
  EXPECT_EQ(waits_, (std::vector<int>{2, 4}));
}

TEST_F(ApiTest, ClientErrorsAreNotRetried) {
  for (int status : {401, 403, 404, 409, 410}) {
    script(Json::array({{{"status", status}, {"body", R"({"detail":"no"})"}, {"times", 3}}}));
    auto a = client_.doRequest("GET", "/api/v1/z", std::nullopt, "");
    ASSERT_FALSE(a);
    ASSERT_NE(a.error().find<APIError>(), nullptr);
    EXPECT_EQ(a.error().find<APIError>()->Status, status);
    EXPECT_EQ(requests().size(), 1u) << status;
  }
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ApiTest, ErrorDetailIsReadFromTheBody) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    std::vector<std::string> missing;
  } cases[] = {
      {404, "not json", "server said 404: Not Found", {}},
      {400, R"({"detail":"bad code"})", "server said 400: bad code", {}},
      {400, R"({"detail":""})", "server said 400: Bad Request", {}},
      {400, R"({"detail":{"b":1,"a":2}})", R"(server said 400: {"a":2,"b":1})", {}},
      {400, R"({"detail":[1,true]})", "server said 400: [1,true]", {}},
      {409, R"({"missing":["aa","bb"]})", "server said 409: Conflict", {"aa", "bb"}},
      {409, R"({"detail":"x","missing":[1]})", "server said 409: Conflict", {}},
      {499, "", "server said 499: ", {}},
      {400, R"({"detail":)" + std::string(200000, '[') + std::string(200000, ']') + "}", "server said 400: Bad Request", {}},
      {400, R"({"detail":)" + std::string(200000, '[') + "}", "server said 400: Bad Request", {}},
  };
  for (const Case& c : cases) {
    script(Json::array({{{"status", c.status}, {"body", c.body}}}));
    auto a = client_.doRequest("POST", "/api/v1/e", "", "");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.text) << c.body.substr(0, 40);
    EXPECT_EQ(a.error().find<APIError>()->Missing, c.missing) << c.body.substr(0, 40);
  }
}

TEST_F(ApiTest, StatusWithoutReasonPhraseGivesEmptyMessage) {
  Error e = apiError(599, "");
  EXPECT_EQ(e.message(), "server said 599: ");
  EXPECT_EQ(apiError(503, "").message(), "server said 503: Service Unavailable");
}

TEST_F(ApiTest, UndecodableSuccessIsNotRetried) {
  script(Json::array({{{"status", 200}, {"body", "{not json"}}}));
  auto c = client_.config();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("unexpected answer from /api/v1/backup/agent/config: "))
      << c.error().message();
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(ApiTest, EmptySuccessLeavesTheRecordEmpty) {
  script(Json::array({{{"status", 200}, {"body", ""}}}));
  auto c = client_.config();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->Jobs.empty());
  EXPECT_FALSE(c->Update);
}

TEST_F(ApiTest, AnswersAreCutAt64MiB) {
  script(Json::array({{{"status", 200}, {"body_size", (64u << 20) + 1000}}}));
  auto a = client_.doRequest("GET", "/api/v1/big", std::nullopt, "");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->body.size(), 64u << 20);
}

// A body cut off short of the length its answer announced is a failed
// transfer on both transports, kept or handed on piece by piece, and the
// client tries it again as it tries any transfer that failed.
TEST_F(ApiTest, ABodyCutShortOfItsLengthFailsAndIsTriedAgain) {
  const Json cut = {{"status", 200}, {"body_size", 100000}, {"cut_at", 5000}};
  for (bool handedOn : {false, true}) {
    script(Json::array({cut}));
    HttpRequest req;
    req.method = "GET";
    req.url = base_ + "/api/v1/cut";
    if (handedOn) req.onBody = [](int, std::string_view) { return true; };
    auto a = newHttpTransport()->exchange(req);
    ASSERT_FALSE(a) << handedOn;
    EXPECT_EQ(a.error().message(), "GET " + req.url + ": transfer closed with 95000 bytes remaining to read")
        << handedOn;
  }
  script(Json::array({cut, {{"status", 200}, {"body", "whole"}}}));
  auto a = client_.doRequest("GET", "/api/v1/backup/agent/chunks/x", std::nullopt, "");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->body, "whole");
  EXPECT_EQ(waits_, (std::vector<int>{2}));
}

TEST_F(ApiTest, TheDeadlineCoversTheWholeExchange) {
  // Each byte arrives well within a per-read time-out, so only a deadline
  // for the whole exchange ends the wait; it may overrun by one slow read.
  script(Json::array({{{"status", 200}, {"body", "trickled body"}, {"trickle_ms", 600}}}));
  HttpRequest req;
  req.method = "GET";
  req.url = base_ + "/api/v1/slow";
  req.timeout = std::chrono::milliseconds(2000);
  auto start = std::chrono::steady_clock::now();
  auto a = newHttpTransport()->exchange(req);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_FALSE(a);
  EXPECT_GE(took.count(), 1900);
  EXPECT_LT(took.count(), 2900);
}

TEST_F(ApiTest, FourThreadsShareOneClient) {
  std::vector<std::thread> threads;
  std::vector<std::string> answers(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = "/api/v1/t" + std::to_string(t) + "/" + std::to_string(i);
        auto a = client_.doRequest("PUT", path, std::string(1000 * t, 'z'), "application/octet-stream");
        if (!a || Json::parse(a->body)["echo_target"] != path) answers[t] = "wrong answer for " + path;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& a : answers) EXPECT_EQ(a, "");
}

TEST_F(ApiTest, DecodesAgentConfigLeniently) {
  script(Json::array({{{"status", 200},
                       {"body", R"({"DEVICE":{"id":"d1","name":"pc"},"poll_seconds":60,"extra":1,
                          "jobs":[{"id":"j1","Name":"Docs","paths":["C:\\x"],"excludes":null,
                                   "schedule":{"type":"daily","time":"02:30","days":[0,6]},
                                   "enabled":true,"run_requested_at":null}],
                          "restores":[{"id":"r1","snapshot_id":"s1","paths":["C:/x"],"target_dir":null}],
                          "update":null})"}}}));
  auto c = client_.config();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Device.Name, "pc");
  EXPECT_EQ(c->PollSeconds, 60);
  ASSERT_EQ(c->Jobs.size(), 1u);
  EXPECT_EQ(c->Jobs[0].Name, "Docs");
  EXPECT_EQ(c->Jobs[0].Schedule.Days, (std::vector<int>{0, 6}));
  EXPECT_TRUE(c->Jobs[0].Excludes.empty());
  EXPECT_EQ(c->Jobs[0].RunRequestedAt, "");
  ASSERT_EQ(c->Restores.size(), 1u);
  EXPECT_FALSE(c->Restores[0].TargetDir);
  EXPECT_FALSE(c->Update);
}

TEST_F(ApiTest, EndpointBodies) {
  script(Json::array({{{"status", 200}, {"body", R"({"missing":[]})"}},
                      {{"status", 200}, {"body", R"({"id":"s1","state":"complete"})"}},
                      {{"status", 200}, {"body", ""}},
                      {{"status", 200}, {"body", ""}}}));
  auto missing = client_.missing({"a1", "b2"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto snap = client_.completeSnapshot("s1", {"m1"}, {}, 0, 42);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->State, "complete");
  RestoreReport report;
  report.Message = std::string(1899, 'm') + "\xc3\xa9";  // é straddles the 1,900-byte cut
  ASSERT_TRUE(client_.finishRestore("r1", report));
  ASSERT_TRUE(client_.finishRestore("r2", RestoreReport{}));

  Json log = requests();
  EXPECT_EQ(log[0]["body"], R"({"hashes":["a1","b2"]})");
  EXPECT_EQ(log[1]["target"], "/api/v1/backup/agent/snapshots/s1/complete");
  EXPECT_EQ(log[1]["body"], R"({"error_count":0,"errors":[],"manifest":["m1"],"uploaded_bytes":42})");
  EXPECT_EQ(log[2]["body"], R"({"ok":false,"files":0,"bytes":0,"skipped":0,"failed":0,"errors":[],"message":")" +
                                std::string(1899, 'm') + "\"}");
  EXPECT_EQ(log[3]["body"], R"({"ok":false,"files":0,"bytes":0,"skipped":0,"failed":0,"errors":[]})");
}

// Ids and chunk names come from the server, a manifest or the command line:
// each is one piece of the path, whatever it holds.
TEST_F(ApiTest, IdsAndNamesStayOnePieceOfThePath) {
  script(Json::array({{{"status", 200}, {"body", R"({"id":"s1"})"}},
                      {{"status", 200}, {"body", "abc"}},
                      {{"status", 200}, {"body", R"({"snapshots":[]})"}},
                      {{"status", 200}, {"body", ""}}}));
  ASSERT_TRUE(client_.snapshot("../config"));
  ASSERT_TRUE(client_.getChunk("../../x?y=1#z"));
  ASSERT_TRUE(client_.snapshots("job_1 %2f"));
  ASSERT_TRUE(client_.finishRestore("r-1.~", RestoreReport{}));
  Json log = requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["target"], "/api/v1/backup/agent/snapshots/%2E%2E%2Fconfig");
  EXPECT_EQ(log[1]["target"], "/api/v1/backup/agent/chunks/%2E%2E%2F%2E%2E%2Fx%3Fy%3D1%23z");
  EXPECT_EQ(log[2]["target"], "/api/v1/backup/agent/jobs/job_1%20%252f/snapshots");
  EXPECT_EQ(log[3]["target"], "/api/v1/backup/agent/restores/r-1%2E~/finish");
}

TEST_F(ApiTest, GetChunkReportsTheStoredEncoding) {
  script(Json::array({{{"status", 200}, {"body", "abc"}},
                      {{"status", 200}, {"body", "gzip bytes"}, {"headers", {{"X-Chunk-Encoding", "gzip"}}}}}));
  auto raw = client_.getChunk("aa");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->encoding, "raw");
  EXPECT_EQ(raw->bytes, "abc");
  auto gz = client_.getChunk("bb");
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->encoding, "gzip");
  EXPECT_EQ(gz->bytes, "gzip bytes");
}

TEST_F(ApiTest, MalformedAddressFailsAtOnce) {
  Client bad("notascheme://x", "");
  bad.wait = client_.wait;
  EXPECT_FALSE(bad.doRequest("GET", "/api/v1/x", std::nullopt, ""));
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ApiTest, UnreachableServerIsRetriedAndTheTokenStaysHidden) {
  Client down("http://127.0.0.1:1", "secret-token");
  down.wait = client_.wait;
  auto a = down.doRequest("GET", "/api/v1/x", std::nullopt, "");
  ASSERT_FALSE(a);
  EXPECT_EQ(waits_.size(), 5u);
  EXPECT_EQ(a.error().message().find("secret-token"), std::string::npos);
}

// A redirect is followed, but the token goes only to the scheme, host and
// port of the server's address: 127.0.0.1 and localhost are two hosts.
// OMBRIX_OTHER_SERVER is a second scripted server on another port.
TEST_F(ApiTest, RedirectsCarryTheTokenOnlyToTheSameOrigin) {
  std::string other = serverAddress("OMBRIX_OTHER_SERVER");
  Client otherControl(other, "");
  auto portOf = [](const std::string& address) { return address.substr(address.rfind(':')); };
  struct Case {
    int status;
    std::string location;
    bool landsOnOther;
    bool token;
  } cases[] = {
      {302, "/api/v1/landed", false, true},
      {307, base_ + "/api/v1/landed", false, true},
      {302, "http://LocalHost" + portOf(base_) + "/api/v1/landed", false, false},  // another host
      {301, other + "/api/v1/landed", true, false},                                // another port
      {308, "http://localhost" + portOf(other) + "/api/v1/landed", true, false},   // both
  };
  for (const Case& c : cases) {
    script(Json::array({{{"status", c.status}, {"headers", {{"Location", c.location}}}}}));
    ASSERT_TRUE(otherControl.doRequest("POST", "/_control/script", "[]", ""));
    auto a = client_.doRequest("GET", "/api/v1/backup/agent/config", std::nullopt, "");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(Json::parse(a->body)["echo_target"], "/api/v1/landed") << c.location;
    Json first = requests();
    Json landed = c.landsOnOther ? Json::parse(otherControl.doRequest("GET", "/_control/log", std::nullopt, "")->body)
                                 : first;
    ASSERT_EQ(landed.back()["target"], "/api/v1/landed") << c.location;
    EXPECT_EQ(first[0]["headers"]["Authorization"], "Bearer secret-token");
    EXPECT_EQ(landed.back()["headers"].contains("Authorization"), c.token) << c.location;
    EXPECT_EQ(landed.back()["headers"]["X-Agent-Version"], "1.2.1") << c.location;
  }
}

// A 303 goes on as a GET without body; a 307 sends the same request again.
TEST_F(ApiTest, RedirectsKeepOrDropTheBodyByTheirKind) {
  std::string other = serverAddress("OMBRIX_OTHER_SERVER");
  Client otherControl(other, "");
  for (int status : {303, 307}) {
    script(Json::array({{{"status", status}, {"headers", {{"Location", other + "/api/v1/landed"}}}}}));
    ASSERT_TRUE(otherControl.doRequest("POST", "/_control/script", "[]", ""));
    ASSERT_TRUE(client_.postJSON("/api/v1/x", Json{{"a", 1}}));
    Json landed = Json::parse(otherControl.doRequest("GET", "/_control/log", std::nullopt, "")->body);
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0]["method"], status == 303 ? "GET" : "POST");
    EXPECT_EQ(landed[0]["body"], status == 303 ? "" : R"({"a":1})");
    EXPECT_FALSE(landed[0]["headers"].contains("Authorization"));
  }
}

TEST(TlsTest, SelfSignedCertificateIsRefused) {
  Client client(serverAddress("OMBRIX_TLS_SERVER"), "");
  int attempts = 0;
  client.wait = [&](std::chrono::seconds) { ++attempts; };
  auto a = client.doRequest("GET", "/api/v1/x", std::nullopt, "");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().find<APIError>(), nullptr) << a.error().message();
}

}  // namespace
}  // namespace ombrix
