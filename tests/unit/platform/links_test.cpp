// Where the web view may go, which addresses may be opened, and the local
// paths of a file drop.
#include "platform/links.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(Navigation, OnlyTheBridgeOriginStaysAndUserLinksGoToTheBrowser) {
  const std::string origin = "http://127.0.0.1:4321";
  struct Case {
    const char* uri;
    bool user;
    NavDecision want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4321/", false, NavDecision::allow},
      {"http://127.0.0.1:4321/#t=abc", false, NavDecision::allow},
      {"http://127.0.0.1:4321", false, NavDecision::allow},
      {"HTTP://127.0.0.1:4321/app.js?x=1", false, NavDecision::allow},
      {"about:blank", false, NavDecision::allow},
      {"about:srcdoc", false, NavDecision::allow},
      // Look-alikes of the origin.
      {"http://127.0.0.1:43210/", false, NavDecision::block},
      {"http://127.0.0.1:4321@evil.example/", false, NavDecision::block},
      {"http://127.0.0.1:4321.evil.example/", false, NavDecision::block},
      {"https://127.0.0.1:4321/", false, NavDecision::block},
      {"http://localhost:4321/", false, NavDecision::block},
      // Elsewhere: the browser, but only for a user's click on http(s).
      {"https://example.com/page", true, NavDecision::open_external},
      {"http://example.com/", true, NavDecision::open_external},
      {"https://127.0.0.1:4321@evil.example/", true, NavDecision::open_external},
      {"https://example.com/page", false, NavDecision::block},
      {"mailto:a@example.com", true, NavDecision::block},
      {"file:///etc/passwd", true, NavDecision::block},
      {"javascript:alert(1)", true, NavDecision::block},
      {"data:text/html,<b>x</b>", true, NavDecision::block},
      {"ftp://example.com/", true, NavDecision::block},
      {"https:///nohost", true, NavDecision::block},
      {"", true, NavDecision::block},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_navigation(c.uri, origin, c.user), c.want) << c.uri << " user=" << c.user;
}

TEST(UrlOpenable, HttpHttpsMailtoTelOnly) {
  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"HTTP://Example.com", true},
      {"mailto:budi@example.com?subject=Halo", true},
      {"tel:+62211234567", true},
      {"mailto:", false},
      {"https://", false},
      {"http:example.com", false},
      {"file:///home/user/x.pdf", false},
      {"javascript:alert(1)", false},
      {"smb://server/share", false},
      {"x-scheme-handler:whatever", false},
      {"https://example.com/\nX-Injected: 1", false},
      {std::string("https://example.com/\0x", 21), false},
      {"https://example.com/" + std::string(9000, 'a'), false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_openable(c.url), c.want) << c.url;
}

TEST(DropPaths, LocalFileUrisBecomeDecodedAbsolutePaths) {
  const std::string list =
      "# a comment\r\n"
      "file:///home/budi/Dokumen/proposal%20final.pdf\r\n"
      "file://localhost/tmp/a.txt\r\n"
      "file://otherhost/share/b.txt\r\n"
      "https://example.com/c.txt\r\n"
      "\r\n"
      "file:///tmp/%E2%82%AC.txt";
  const std::vector<std::string> want = {"/home/budi/Dokumen/proposal final.pdf", "/tmp/a.txt",
                                         "/tmp/\u20ac.txt"};
  EXPECT_EQ(local_paths_from_uri_list(list), want);
  EXPECT_TRUE(local_paths_from_uri_list("").empty());
  EXPECT_TRUE(local_paths_from_uri_list("not a uri\n").empty());
}

}  // namespace
}  // namespace tv
