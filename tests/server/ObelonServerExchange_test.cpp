// Exchange records: the response builders, header handling and the masked
// text form.
#include "server/qor_ObelonServerExchange.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qor::HeaderList;
using qor::ObelonServerRequest;
using qor::ObelonServerResponse;

// A reply as the transport would hand it over, counting body reads.
class FakeLiveReply : public qor::ServerLiveReply {
 public:
  FakeLiveReply(int status, std::string reason, std::vector<HeaderList::Entry> headers, std::string body)
      : status_(status), reason_(std::move(reason)), headers_(std::move(headers)), body_(std::move(body)) {}
  int status() const override { return status_; }
  std::string reason() const override { return reason_; }
  const std::vector<HeaderList::Entry>& header_pairs() const override { return headers_; }
  std::string read_body() override {
    ++body_reads;
    if (fail_body) throw std::runtime_error("connection reset while reading");
    return body_;
  }
  int body_reads = 0;
  bool fail_body = false;

 private:
  int status_;
  std::string reason_;
  std::vector<HeaderList::Entry> headers_;
  std::string body_;
};

ObelonServerRequest cue_post_request() {
  return ObelonServerRequest("obelon.example", "/api/collection/v2/data", true, false, "POST",
                             HeaderList{{"User-Agent", "OWK-Obelon-Agent/4.23.0"},
                                        {std::string(qor::kClientTokenHeaderName), "client-secret-77"},
                                        {"Content-Length", "13"},
                                        {"Content-Type", "application/json"}},
                             std::string("{\"id\": \"c1\"}\n"));
}

ObelonServerRequest enrolment_request() {
  return ObelonServerRequest("obelon.example", "/api/authorize", true, false, "POST",
                             HeaderList{{"User-Agent", "OWK-Obelon-Agent/4.23.0"},
                                        {"Server-Token", "server-secret-42"},
                                        {"Content-Length", "2"},
                                        {"Content-Type", "application/json"}},
                             std::string("{}"));
}

TEST(HeaderList, SetReplacesInPlaceAndKeepsExactNames) {
  HeaderList list;
  list.set("A", "1").set("b", "2").set("A", "3").set("a", "4");
  const std::vector<HeaderList::Entry> expected = {{"A", "3"}, {"b", "2"}, {"a", "4"}};
  EXPECT_EQ(list.entries(), expected);
  ASSERT_NE(list.find("A"), nullptr);
  EXPECT_EQ(*list.find("A"), "3");
  EXPECT_EQ(list.find("B"), nullptr);

  HeaderList extra{{"b", "20"}, {"C", "5"}};
  list.merge(extra);
  const std::vector<HeaderList::Entry> merged = {{"A", "3"}, {"b", "20"}, {"a", "4"}, {"C", "5"}};
  EXPECT_EQ(list.entries(), merged);
  EXPECT_TRUE(list.erase("a"));
  EXPECT_FALSE(list.erase("a"));
  EXPECT_EQ(list.size(), 3u);
}

TEST(ObelonServerResponse, BodyIsReadOnlyForTheSuccessStatuses) {
  struct Case {
    int status;
    std::string sent_body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {200, "", std::string("")},  // a 200 without a body has empty bytes, not none
      {200, "{\"a\": 1}", std::string("{\"a\": 1}")},
      {201, "{\"apiKey\": \"k\"}", std::string("{\"apiKey\": \"k\"}")},
      {202, "x", std::string("x")},
      {204, "ignored", std::nullopt},
      {304, "ignored", std::nullopt},
      {404, "not found page", std::nullopt},
      {500, "trace", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeLiveReply reply(c.status, "Reason", {{"Server", "double"}}, c.sent_body);
    const auto response = ObelonServerResponse::from_request_data_and_response(cue_post_request(), reply);
    EXPECT_EQ(response.response_status, c.status);
    EXPECT_EQ(response.response_reason, "Reason");
    EXPECT_EQ(response.response_body, c.expected);
    EXPECT_EQ(reply.body_reads, c.expected ? 1 : 0);
    // The request fields travel unchanged.
    const auto request = cue_post_request();
    EXPECT_EQ(response.host, request.host);
    EXPECT_EQ(response.url, request.url);
    EXPECT_EQ(response.request_headers, request.request_headers);
    EXPECT_EQ(response.request_body, request.request_body);
  }
}

TEST(ObelonServerResponse, RepeatedHeadersKeepFirstPlaceAndLastValue) {
  FakeLiveReply reply(200, "OK",
                      {{"Set-Cookie", "a=1"}, {"ETag", "\"v1\""}, {"Set-Cookie", "b=2"}, {"etag", "\"lower\""}},
                      "");
  const auto response = ObelonServerResponse::from_request_data_and_response(cue_post_request(), reply);
  const std::vector<HeaderList::Entry> expected = {
      {"Set-Cookie", "b=2"}, {"ETag", "\"v1\""}, {"etag", "\"lower\""}};
  EXPECT_EQ(response.response_headers.entries(), expected);
}

TEST(ObelonServerResponse, ReplyFailuresPassToTheCaller) {
  FakeLiveReply reply(200, "OK", {}, "body");
  reply.fail_body = true;
  EXPECT_THROW(ObelonServerResponse::from_request_data_and_response(cue_post_request(), reply),
               std::runtime_error);
}

TEST(ObelonServerResponse, TextFormOfANetworkFailure) {
  const ObelonServerRequest request("obelon.example", "/api/collection/settings?key=a", true, true, "GET",
                                    HeaderList{{"User-Agent", "UA"}}, std::nullopt);
  const auto failure = ObelonServerResponse::from_request_data(request, 0, "", {}, std::nullopt);
  EXPECT_EQ(failure.text_form(),
            "ObelonServerResponse(host=obelon.example, url=/api/collection/settings?key=a, secure=True, "
            "connection_debug=True, request_method=GET, request_headers={'User-Agent': 'UA'}, "
            "request_body=None, response_status=0, response_reason=, response_headers={}, "
            "response_body=None)");
  EXPECT_EQ(failure.py_str(), failure.text_form());

  // Ten arguments leave the body none.
  const ObelonServerResponse ten("h", "/", false, false, "GET", {}, std::nullopt, 204, "No Content", {});
  EXPECT_FALSE(ten.response_body.has_value());
  const std::string text = ten.text_form();
  EXPECT_TRUE(text.ends_with(", response_body=None)")) << text;
}

TEST(ObelonServerResponse, CuePostShowsBodiesAndMasksTheClientToken) {
  const auto response = ObelonServerResponse::from_request_data(
      cue_post_request(), 200, "OK", HeaderList{{"Content-Type", "application/json"}},
      std::string("{\"hashes\": {}}"));
  const std::string text = response.text_form();
  EXPECT_EQ(text.find("client-secret-77"), std::string::npos) << text;
  EXPECT_NE(text.find("'U-193jkp76-h298-1010-4328-60qf57458473': '********'"), std::string::npos) << text;
  EXPECT_NE(text.find("request_body=b'{\"id\": \"c1\"}\\n'"), std::string::npos) << text;
  EXPECT_NE(text.find("response_body=b'{\"hashes\": {}}')"), std::string::npos) << text;
}

TEST(ObelonServerResponse, EnrolmentShowsNeitherTokenNorTheIssuedToken) {
  const auto response = ObelonServerResponse::from_request_data(
      enrolment_request(), 201, "Created", HeaderList{{"Content-Type", "application/json"}},
      std::string("{\"apiKey\": \"issued-client-token\"}"));
  const std::string text = response.text_form();
  EXPECT_EQ(text.find("server-secret-42"), std::string::npos) << text;
  EXPECT_EQ(text.find("issued-client-token"), std::string::npos) << text;
  EXPECT_NE(text.find("'Server-Token': '********'"), std::string::npos) << text;
  EXPECT_NE(text.find("response_body=********)"), std::string::npos) << text;
}

TEST(ObelonServerResponse, TokenHeadersAreMaskedWhateverTheirLetterCase) {
  ObelonServerRequest request = cue_post_request();
  request.request_headers.set("server-token", "lower-case-secret");
  request.request_headers.set("u-193JKP76-h298-1010-4328-60qf57458473", "odd-case-secret");
  const auto response = ObelonServerResponse::from_request_data(request, 201, "Created", {},
                                                                std::string("issued-secret"));
  const std::string text = response.text_form();
  for (const char* secret : {"lower-case-secret", "odd-case-secret", "issued-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

}  // namespace
