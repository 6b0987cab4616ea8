#include "client/api_client.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "client/testsupport/client_fixtures.h"
#include "obfuscation/obfuscation.h"

namespace client {
namespace {

using testsupport::LogCapture;
using testsupport::RawLog;
using testsupport::Received;
using testsupport::TestServer;

constexpr const char* kStats = "/services/rest/transfers/v1/files/stats";
constexpr const char* kFiles = "/services/rest/transfers/v1/files";

conf::Server MakeServer(std::string url, std::string name = "srv", int64_t id = 0) {
  conf::Server s;
  s.ID = id;
  s.Name = std::move(name);
  s.URL = std::move(url);
  return s;
}

conf::Config MakeConfig(std::vector<conf::Server> servers) {
  conf::Config c;
  c.ValidatorID = "validator-1";
  c.Servers = std::move(servers);
  return c;
}

std::string ListedFiles(int64_t result_count, int files) {
  api::ApiResponse r;
  r.FileTransferStatisticsResult.ResultCount = result_count;
  for (int i = 0; i < files; ++i) {
    api::FileTransferStatistic f;
    f.FileId = "f" + std::to_string(i);
    f.Path = "/in/" + std::to_string(i);
    r.FileTransferStatisticsResult.FileTransferStatistics.push_back(f);
  }
  return api::ToJson(r);
}

TEST(APIClientTest, QueryAndUpdateRequests) {
  TestServer server;
  server.SetHandler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "PUT") {
      res.status = 204;
      return;
    }
    res.set_content(ListedFiles(1, 1), "application/json");
  });
  LogCapture log;
  conf::Config config = MakeConfig({MakeServer(server.Url() + "/")});
  auto client = APIClient::New(&config);

  const int64_t before = time(nullptr);
  util::Status err;
  api::ApiResponse r = client->RequestTransfers(0, &err);
  const int64_t after = time(nullptr);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(r.FileTransferStatisticsResult.FileTransferStatistics.size(), 1u);

  api::FileTransferStatistics update{"validator-1", {}};
  api::FileTransferStatistic f;
  f.FileId = "f0";
  f.SessionUuid = "s";
  f.Status = "valid";
  update.Files.push_back(f);
  EXPECT_EQ(client->UpdateFilesStatus(0, update, &err), 204);
  EXPECT_TRUE(err.ok()) << err.message();

  const std::vector<Received> got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, kStats);
  EXPECT_EQ(got[1].method, "PUT");
  EXPECT_EQ(got[1].path, kFiles);
  for (const Received& req : got) {
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Accept"), "application/json");
    EXPECT_NE(req.Header("User-Agent"), "");
    EXPECT_FALSE(req.HasHeader("Authorization"));
    EXPECT_FALSE(req.HasHeader("Expect"));
  }
  // The query body: the defaults with the current time as max_file_end_date.
  bool matched = false;
  for (int64_t t = before; t <= after; ++t) {
    matched =
        matched || got[0].body == R"({"validation":{"validator_id":"validator-1"},)"
                                  R"("file_transfer_filter":{"file_statuses":["to_be_validated"],)"
                                  R"("max_file_end_date":")" +
                                      api::Rfc3339Local(t) + R"(","max_results":25}})";
  }
  EXPECT_TRUE(matched) << got[0].body;
  EXPECT_EQ(got[1].body, api::ToJson(update));
}

TEST(APIClientTest, FileWaitAndQueueLimitShapeTheQuery) {
  TestServer server;
  conf::Config config = MakeConfig({MakeServer(server.Url())});
  config.FileWait = 3600;
  config.FileQueueLimit = 0;
  config.ValidatorID = "";
  auto client = APIClient::New(&config);
  const int64_t before = time(nullptr);
  client->RequestTransfers(0);
  const int64_t after = time(nullptr);
  ASSERT_EQ(server.Requests().size(), 1u);
  api::ApiFilter filter;
  ASSERT_TRUE(api::FromJson(server.Requests()[0].body, &filter).ok());
  EXPECT_EQ(filter.FileTransferFilter.MaxResults, 0);
  EXPECT_EQ(server.Requests()[0].body.find("max_results"), std::string::npos);
  EXPECT_NE(server.Requests()[0].body.find(R"("validator_id":"")"), std::string::npos);
  const std::string& date = filter.FileTransferFilter.MaxFileEndDate;
  EXPECT_TRUE(date == api::Rfc3339Local(before - 3600) || date == api::Rfc3339Local(after - 3600))
      << date;
}

TEST(APIClientTest, BaseUrlAndPathPrefix) {
  TestServer server;
  struct Case {
    std::string suffix;
    std::string want_path;
  };
  const Case cases[] = {
      {"", kStats},
      {"/", kStats},
      {"///", kStats},
      {"/prefix", std::string("/prefix") + kStats},
      {"/prefix//", std::string("/prefix") + kStats},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    conf::Config config = MakeConfig({MakeServer(server.Url() + c.suffix)});
    auto client = APIClient::New(&config);
    const size_t n = server.Requests().size();
    client->RequestTransfers(0);
    ASSERT_EQ(server.Requests().size(), n + 1);
    EXPECT_EQ(server.Requests().back().path, c.want_path);
    // The configured URL is kept as it was.
    EXPECT_EQ(client->ServerURL(0).value(), server.Url() + c.suffix);
  }
}

TEST(APIClientTest, ServersAreNumberedByPosition) {
  TestServer a, b;
  a.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(ListedFiles(1, 1), "application/json");
  });
  b.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(ListedFiles(2, 2), "application/json");
  });
  LogCapture log;
  conf::Server first = MakeServer(a.Url(), "alpha", 7);
  first.User = "user";
  first.Pass = "secret";
  conf::Config config = MakeConfig({first, MakeServer(b.Url() + "/", "beta", 3)});
  auto client = APIClient::New(&config);

  EXPECT_EQ(config.Servers[0].ID, 0);
  EXPECT_EQ(config.Servers[1].ID, 1);
  EXPECT_EQ(client->ServerIDs(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(client->ServerName(1).value(), "beta");
  EXPECT_EQ(client->ServerURL(1).value(), b.Url() + "/");
  for (int64_t bad : {-1, 2, 7}) {
    EXPECT_EQ(client->ServerName(bad).status().message(), "Invalid server ID");
    EXPECT_EQ(client->ServerURL(bad).status().message(), "Invalid server ID");
  }

  const auto files_a =
      client->RequestTransfers(0).FileTransferStatisticsResult.FileTransferStatistics;
  const auto files_b =
      client->RequestTransfers(1).FileTransferStatisticsResult.FileTransferStatistics;
  ASSERT_EQ(files_a.size(), 1u);
  ASSERT_EQ(files_b.size(), 2u);
  EXPECT_EQ(files_a[0].ServerId, 0);
  EXPECT_EQ(files_a[0].ServerName, "alpha");
  EXPECT_EQ(files_b[1].ServerId, 1);
  EXPECT_EQ(files_b[1].ServerName, "beta");

  EXPECT_TRUE(log.Has("Initializing 2 servers", "debug"));
  // Logged before renumbering, with the password masked.
  EXPECT_TRUE(log.Has("Initializing server 0: &{7 alpha " + a.Url() + " user ****** }", "debug"));
  EXPECT_TRUE(log.Has("Initializing server 1: &{3 beta " + b.Url() + "/   }", "debug"));
  EXPECT_EQ(RawLog(log).find("secret"), std::string::npos);

  // The info line for a result_count above 0, with its fields.
  int info = 0;
  for (const auto& e : log.Entries()) {
    if (e.value("msg", "") != "Recieved files from api") continue;
    ++info;
    EXPECT_EQ(e.value("level", ""), "info");
    EXPECT_EQ(e["ResultCount"], info);
    EXPECT_EQ(e["ServerId"], info - 1);
  }
  EXPECT_EQ(info, 2);
}

TEST(APIClientTest, InvalidServerId) {
  TestServer server;
  LogCapture log;
  conf::Config config = MakeConfig({MakeServer(server.Url())});
  auto client = APIClient::New(&config);
  util::Status err;
  EXPECT_TRUE(client->RequestTransfers(1, &err)
                  .FileTransferStatisticsResult.FileTransferStatistics.empty());
  EXPECT_EQ(err.message(), "Invalid serverID: 1");
  EXPECT_EQ(client->UpdateFilesStatus(-1, api::FileTransferStatistics{}, &err), 0);
  EXPECT_EQ(err.message(), "Invalid serverID: -1");
  EXPECT_TRUE(log.Has("Invalid serverID: 1", "error"));
  EXPECT_TRUE(log.Has("Invalid serverID: -1", "error"));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(APIClientTest, BasicAuthentication) {
  TestServer server;
  const std::string obfuscated = obfuscation::ObfuscatePassword("restored");
  struct Case {
    const char* name;
    std::string user, pass, obfuscated_pass;
    std::string want;  // Authorization header; empty for none
  };
  const Case cases[] = {
      {"pass", "user", "secret", "", "Basic dXNlcjpzZWNyZXQ="},
      {"obfuscated pass", "user", "", obfuscated, "Basic dXNlcjpyZXN0b3JlZA=="},
      {"pass wins", "user", "secret", obfuscated, "Basic dXNlcjpzZWNyZXQ="},
      {"invalid obfuscated pass sends the empty password", "user", "", "zz", "Basic dXNlcjo="},
      {"no user", "", "secret", obfuscated, ""},
      {"no password", "user", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    conf::Server s = MakeServer(server.Url());
    s.User = c.user;
    s.Pass = c.pass;
    s.ObfuscatedPass = c.obfuscated_pass;
    conf::Config config = MakeConfig({s});
    auto client = APIClient::New(&config);
    client->RequestTransfers(0);
    client->UpdateFilesStatus(0, api::FileTransferStatistics{});
    const auto got = server.Requests();
    ASSERT_GE(got.size(), 2u);
    for (size_t i = got.size() - 2; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Header("Authorization"), c.want);
      EXPECT_EQ(got[i].HasHeader("Authorization"), !c.want.empty());
    }
    // Plain HTTP with credentials: the warning on the client's log, per request.
    int warnings = 0;
    for (const auto& e : log.Entries()) {
      const std::string msg = e.value("msg", "");
      if (msg.find("WARNING - Using Basic Auth in HTTP mode is not secure.") == std::string::npos) {
        continue;
      }
      ++warnings;
      EXPECT_EQ(e.value("level", ""), "debug");
      EXPECT_EQ(e.value("source", ""), "libcurl");
      EXPECT_EQ(msg.rfind("LIBCURL ", 0), 0u) << msg;
    }
    EXPECT_EQ(warnings, c.want.empty() ? 0 : 2);
  }
}

TEST(APIClientTest, ErrorAnswersGiveAnEmptyList) {
  TestServer server;
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool want_error_log;
    std::string log_text;
    bool want_err;
    size_t want_files;
    bool want_info;
  };
  const Case cases[] = {
      {"unauthorized", 401, "{}", true,
       "Error requesting file transfer statistics: 401 Unauthorized", false, 0, false},
      {"unavailable", 503, ListedFiles(1, 1), true,
       "Error requesting file transfer statistics: 503 Service Unavailable", false, 0, false},
      // 400 is the first error status: a body listing files is not a list.
      {"bad request, empty body", 400, "", true,
       "Error requesting file transfer statistics: 400 Bad Request", false, 0, false},
      {"bad request listing files", 400, ListedFiles(2, 2), true,
       "Error requesting file transfer statistics: 400 Bad Request", false, 0, false},
      {"not found", 404, ListedFiles(1, 1), true,
       "Error requesting file transfer statistics: 404 Not Found", false, 0, false},
      {"empty body", 200, "", false, "", false, 0, false},
      {"null body", 200, "null", false, "", false, 0, false},
      {"undecodable", 200,
       R"({"file_transfer_statistics_result":{"file_transfer_statistics":[{"file_id":"a"},{"size":"12"}]}})",
       false, "", true, 0, false},
      {"not json", 200, "<html>", false, "", true, 0, false},
      {"files without count", 200, ListedFiles(0, 3), false, "", false, 3, false},
      {"count without files", 200, ListedFiles(5, 0), false, "", false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetHandler([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
    LogCapture log;
    conf::Config config = MakeConfig({MakeServer(server.Url())});
    auto client = APIClient::New(&config);
    util::Status err;
    const api::ApiResponse r = client->RequestTransfers(0, &err);
    EXPECT_EQ(r.FileTransferStatisticsResult.FileTransferStatistics.size(), c.want_files);
    EXPECT_EQ(!err.ok(), c.want_err) << err.message();
    const auto errors = log.Messages("error");
    if (c.want_error_log) {
      EXPECT_EQ(errors, std::vector<std::string>{c.log_text});
    } else {
      EXPECT_TRUE(errors.empty());
    }
    EXPECT_EQ(log.Has("Recieved files from api", "info"), c.want_info);
  }
}

// Every failed file query names its server: the position and the URL, with
// the URL's password masked.
TEST(APIClientTest, QueryFailureLinesNameTheServer) {
  TestServer server;
  server.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("{}", "application/json");
  });
  int dead_port;
  {
    TestServer gone;
    dead_port = gone.port();
  }
  const std::string live = "127.0.0.1:" + std::to_string(server.port());
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port);
  struct Case {
    const char* name;
    std::string url;
    std::string want_url;
  };
  const Case cases[] = {
      {"error answer", "http://u:s3cr3t-pw@" + live, "http://u:***@" + live},
      {"no connection", "http://u:s3cr3t-pw@" + dead, "http://u:***@" + dead},
      {"no password in the URL", "http://" + live, "http://" + live},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    conf::Config config =
        MakeConfig({MakeServer("http://" + live, "first"), MakeServer(c.url, "second", 7)});
    auto client = APIClient::New(&config);
    (void)client->RequestTransfers(1, nullptr);
    int lines = 0;
    for (const auto& e : log.Entries()) {
      if (e.value("msg", "").rfind("Error requesting file transfer statistics: ", 0) != 0) continue;
      ++lines;
      EXPECT_EQ(e.value("ServerId", -1), 1);
      EXPECT_EQ(e.value("URL", ""), c.want_url);
    }
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(RawLog(log).find("s3cr3t-pw"), std::string::npos) << RawLog(log);
  }
}

TEST(APIClientTest, TransportFailure) {
  int port;
  {
    TestServer gone;  // a port that nobody listens on any more
    port = gone.port();
  }
  LogCapture log;
  conf::Config config = MakeConfig({MakeServer("http://127.0.0.1:" + std::to_string(port))});
  auto client = APIClient::New(&config);
  util::Status err;
  EXPECT_TRUE(client->RequestTransfers(0, &err)
                  .FileTransferStatisticsResult.FileTransferStatistics.empty());
  ASSERT_FALSE(err.ok());
  const std::string want_prefix =
      "Post \"http://127.0.0.1:" + std::to_string(port) + kStats + "\": ";
  EXPECT_EQ(err.message().rfind(want_prefix, 0), 0u) << err.message();
  EXPECT_EQ(
      log.Messages("error"),
      std::vector<std::string>{"Error requesting file transfer statistics: " + err.message()});

  EXPECT_EQ(client->UpdateFilesStatus(0, api::FileTransferStatistics{}, &err), 0);
  EXPECT_EQ(err.message().rfind("Put \"http://127.0.0.1:", 0), 0u) << err.message();
  EXPECT_EQ(log.Messages("error").size(), 1u);  // the update logs nothing
}

TEST(APIClientTest, RedirectsAreRefused) {
  TestServer server;
  server.SetHandler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/elsewhere") {
      res.set_content(ListedFiles(1, 1), "application/json");
      return;
    }
    res.status = req.method == "PUT" ? 307 : 302;
    res.set_header("Location", "/elsewhere");
  });
  LogCapture log;
  conf::Config config = MakeConfig({MakeServer(server.Url())});
  auto client = APIClient::New(&config);
  util::Status err;
  EXPECT_TRUE(client->RequestTransfers(0, &err)
                  .FileTransferStatisticsResult.FileTransferStatistics.empty());
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.message().ends_with("auto redirect is disabled")) << err.message();
  EXPECT_TRUE(log.Has("Error requesting file transfer statistics: ", "error"));
  EXPECT_TRUE(log.Has("auto redirect is disabled", "error"));

  EXPECT_EQ(client->UpdateFilesStatus(0, api::FileTransferStatistics{}, &err), 307);
  EXPECT_TRUE(err.message().ends_with("auto redirect is disabled")) << err.message();
  for (const Received& r : server.Requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST(APIClientTest, ConcurrentCallsShareCookiesAndReuseConnections) {
  TestServer server;
  server.SetHandler([](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Cookie")) res.set_header("Set-Cookie", "session=abc123; Path=/");
    res.set_content(ListedFiles(0, 1), "application/json");
  });
  TestServer other;
  conf::Config config = MakeConfig({MakeServer(server.Url()), MakeServer(other.Url())});
  auto client = APIClient::New(&config);

  // The first answer sets the cookie; every later request to that server
  // carries it, from whichever thread.
  client->RequestTransfers(0);
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::atomic<int> files{0}, updates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        files += static_cast<int>(
            client->RequestTransfers(0).FileTransferStatisticsResult.FileTransferStatistics.size());
        if (client->UpdateFilesStatus(0, api::FileTransferStatistics{}) == 200) ++updates;
        client->RequestTransfers(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(files.load(), kThreads * kCalls);
  EXPECT_EQ(updates.load(), kThreads * kCalls);

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u + 2 * kThreads * kCalls);
  EXPECT_FALSE(got[0].HasHeader("Cookie"));
  std::set<int> ports;
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Header("Cookie"), "session=abc123");
    ports.insert(got[i].remote_port);
  }
  // Connections are reused: far fewer than one per request.
  EXPECT_LT(ports.size(), got.size() / 2);
  // The other server has its own cookie store.
  for (const Received& r : other.Requests()) EXPECT_FALSE(r.HasHeader("Cookie"));
  EXPECT_EQ(other.Requests().size(), static_cast<size_t>(kThreads * kCalls));
}

TEST(APIClientTest, UrlPasswordsAreMaskedInTheLogAndInServerURL) {
  TestServer server;
  LogCapture log;
  const std::string url = "http://user:pa55word@127.0.0.1:" + std::to_string(server.port()) + "/";
  conf::Config config = MakeConfig({MakeServer(url, "srv", 4)});
  auto client = APIClient::New(&config);
  EXPECT_TRUE(log.Has("Initializing server 0: &{4 srv http://user:***@127.0.0.1:" +
                          std::to_string(server.port()) + "/   }",
                      "debug"))
      << RawLog(log);
  EXPECT_EQ(client->ServerURL(0).value(),
            "http://user:***@127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(RawLog(log).find("pa55word"), std::string::npos);
  EXPECT_EQ(config.Servers[0].URL, url);  // the record itself is unchanged
}

// A JSON answer listing `files` empty records.
std::string EmptyRecords(int files) {
  std::string body = R"({"file_transfer_statistics_result":{"file_transfer_statistics":[)";
  for (int i = 0; i < files; ++i) body += i ? ",{}" : "{}";
  return body + "]}}";
}

TEST(APIClientTest, AnswersOverTheCapsAreFailedQueries) {
  struct Case {
    const char* name;
    int64_t queue_limit;
    int files;
    bool want_ok;
    std::string want_log;  // part of the error line; empty: no error line
  };
  const Case cases[] = {
      {"10,000 files: the floor of the cap", 25, 10000, true, ""},
      {"one more", 25, 10001, false, "file_transfer_statistics: more than 10000 files"},
      {"4 x FileQueueLimit above the floor", 5000, 20000, true, ""},
      {"one more than 4 x FileQueueLimit", 5000, 20001, false, "more than 20000 files"},
      {"max_results omitted", 0, 10001, false, "more than 10000 files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    const std::string body = EmptyRecords(c.files);
    server.SetHandler([&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    LogCapture log;
    conf::Config config = MakeConfig({MakeServer(server.Url())});
    config.FileQueueLimit = c.queue_limit;
    auto client = APIClient::New(&config);
    util::Status err;
    const size_t got = client->RequestTransfers(0, &err)
                           .FileTransferStatisticsResult.FileTransferStatistics.size();
    EXPECT_EQ(err.ok(), c.want_ok) << err.message();
    EXPECT_EQ(got, c.want_ok ? static_cast<size_t>(c.files) : 0u);
    if (c.want_log.empty()) {
      EXPECT_FALSE(log.Has("Error requesting file transfer statistics", "error")) << RawLog(log);
    } else {
      EXPECT_TRUE(log.Has("Error requesting file transfer statistics: ", "error"));
      EXPECT_TRUE(log.Has(c.want_log, "error")) << RawLog(log);
    }
  }
}

TEST(APIClientTest, BodyCapGrowsWithTheQueueLimit) {
  // 9 MiB of blanks around an empty result: over the default 8 MiB cap, under
  // the 8 KiB per file asked for of FileQueueLimit 2000 (15.6 MiB).
  const std::string body = "{}" + std::string(9 << 20, ' ');
  TestServer server;
  server.SetHandler([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  for (int64_t limit : {25, 2000}) {
    SCOPED_TRACE(limit);
    LogCapture log;
    conf::Config config = MakeConfig({MakeServer(server.Url())});
    config.FileQueueLimit = limit;
    auto client = APIClient::New(&config);
    util::Status err;
    client->RequestTransfers(0, &err);
    EXPECT_EQ(err.ok(), limit == 2000) << err.message();
    EXPECT_EQ(log.Has("answer body larger than 8388608 bytes", "error"), limit == 25)
        << RawLog(log);
  }
}

}  // namespace
}  // namespace client
