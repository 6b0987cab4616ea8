// A connection is used for a next request only after an exchange that ended
// with a 2xx answer: after any other status or a failed request the client
// opens a new connection, so an answer that a server sends out of step can
// never be taken for the answer to a later request.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/http_client.h"
#include "client/testsupport/client_fixtures.h"

namespace client {
namespace {

using testsupport::TestServer;

TEST(ConnectionReuseTest, OnlyA2xxExchangeKeepsItsConnection) {
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> first;  // the answer to the first request
    bool first_ok;                                  // Do() succeeds
    bool reused;                                    // the second request takes the same connection
  };
  const Case cases[] = {
      {"200", [](httplib::Response& res) { res.set_content("{}", "application/json"); }, true,
       true},
      {"204", [](httplib::Response& res) { res.status = 204; }, true, true},
      {"400 with keep-alive",
       [](httplib::Response& res) {
         res.status = 400;
         res.set_content("{\"error\":\"bad\"}", "application/json");
       },
       true, false},
      {"414", [](httplib::Response& res) { res.status = 414; }, true, false},
      {"500", [](httplib::Response& res) { res.status = 500; }, true, false},
      {"401", [](httplib::Response& res) { res.status = 401; }, true, false},
      {"a redirect (refused)",
       [](httplib::Response& res) {
         res.status = 302;
         res.set_header("Location", "/elsewhere");
       },
       false, false},
      {"an answer over the size cap (a failed request)",
       [](httplib::Response& res) { res.set_content(std::string(2000, 'x'), "text/plain"); },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    int served = 0;
    server.SetHandler([&](const httplib::Request&, httplib::Response& res) {
      if (served++ == 0) {
        c.first(res);
      } else {
        res.set_content("{}", "application/json");
      }
    });
    HttpClientOptions o;
    o.url = server.Url();
    o.max_answer_bytes = 1000;
    HttpClient client(o);
    HttpAnswer answer;
    const util::Status first = client.Do("PUT", "/services/rest/transfers/v1/files", "{}", &answer);
    EXPECT_EQ(first.ok(), c.first_ok) << first.message();
    const util::Status second =
        client.Do("PUT", "/services/rest/transfers/v1/files", "{}", &answer);
    ASSERT_TRUE(second.ok()) << second.message();
    EXPECT_EQ(answer.status, 200);
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].remote_port == seen[1].remote_port, c.reused)
        << "ports " << seen[0].remote_port << " and " << seen[1].remote_port;
  }
}

}  // namespace
}  // namespace client
