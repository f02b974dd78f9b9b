#pragma once
// The fake of the maker's services behind one loopback HTTPS server: the
// API host, both update hosts and the sign-up host are routed to it, and it
// tells them apart by the Host header.
#include <string>
#include <vector>

#include "fake_maker.h"
#include "support/https_fixture.h"
#include "team/maker_http.h"

namespace tv::test {

class FakeMakerHttps {
 public:
  explicit FakeMakerHttps(FakeMaker& fake) : fake_(fake) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      FakeCall call;
      call.host = req.get_header_value("Host");
      if (size_t colon = call.host.find(':'); colon != std::string::npos)
        call.host.resize(colon);
      call.method = req.method;
      call.path = req.path;
      call.action = req.get_param_value("a");
      call.authorization = req.get_header_value("Authorization");
      call.content_type = req.get_header_value("Content-Type");
      call.body = req.body;
      FakeAnswer a = fake_.handle(call);
      if (a.hang) fake_.wait_hang();
      if (!a.location.empty()) return res.set_redirect(a.location, a.status);
      res.status = a.status;
      if (!a.cut_off) {
        res.set_content(a.body, "application/json");
        return;
      }
      // The head promises the whole body; half of it is sent, then the
      // connection ends.
      const std::string body = a.body;
      res.set_content_provider(body.size(), "application/json",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body.data(), body.size() / 2);
                                 return false;
                               });
    };
    server_.server().Get(".*", serve);
    server_.server().Post(".*", serve);
    server_.start();
    route_also({});
  }
  // Routes the fake's hosts and `more` connect-to entries.
  void route_also(std::vector<std::string> more) {
    for (const char* h : {FakeMaker::kApiHost, FakeMaker::kPrimaryHost, FakeMaker::kFallbackHost,
                          FakeMaker::kLeadsHost})
      more.push_back(server_.route(h));
    set_http_test_routes(more, (fixture_cert_dir() / "ca.pem").string());
  }
  ~FakeMakerHttps() {
    fake_.release();
    set_http_test_routes({}, "");
    server_.stop();
  }
  FakeMakerHttps(const FakeMakerHttps&) = delete;
  FakeMakerHttps& operator=(const FakeMakerHttps&) = delete;

 private:
  FakeMaker& fake_;
  FixtureHttpsServer server_;
};

}  // namespace tv::test
