// The pure routines of the site scan: link resolution, HTML text, dates,
// contact addresses, robots lines and sitemap readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "intel/date_text.h"
#include "intel/site_activity.h"
#include "intel/site_page.h"
#include "intel/site_scan.h"
#include "intel/web_url.h"

using namespace tv;

namespace {

struct UrlCase {
  const char* link;
  std::optional<std::string> want;
};

}  // namespace

TEST(WebUrl, LinksResolveAgainstAPageAsBrowsersResolveThem) {
  const std::string base = "https://example.com/a/b/c?q=1#f";
  const std::vector<UrlCase> cases = {
      // relative paths and dot segments
      {"d", "https://example.com/a/b/d"},
      {"./d", "https://example.com/a/b/d"},
      {"../d", "https://example.com/a/d"},
      {"../../../../d", "https://example.com/d"},
      {".", "https://example.com/a/b/"},
      {"..", "https://example.com/a/"},
      {"d/.", "https://example.com/a/b/d/"},
      {"/d/./e/../f", "https://example.com/d/f"},
      {"d/%2e%2E/g", "https://example.com/a/b/g"},
      {"d/.%2e/./g", "https://example.com/a/b/g"},
      // empty links, queries and fragments
      {"", "https://example.com/a/b/c?q=1"},
      {"   ", "https://example.com/a/b/c?q=1"},
      {"  d  ", "https://example.com/a/b/d"},
      {"?x=2", "https://example.com/a/b/c?x=2"},
      {"#top", "https://example.com/a/b/c?q=1#top"},
      {"d?x#y z", "https://example.com/a/b/d?x#y%20z"},
      {"?it's", "https://example.com/a/b/c?it%27s"},
      // other hosts, schemes and ports
      {"//other.org/p", "https://other.org/p"},
      {"http://other.org", "http://other.org/"},
      {"HTTP://Other.ORG:80/x", "http://other.org/x"},
      {"https://other.org:8443/x", "https://other.org:8443/x"},
      {"https://other.org:0443/", "https://other.org/"},
      {"http://other.org:443/", "http://other.org:443/"},
      {"https://other.org:/", "https://other.org/"},
      {"https://other.org:99999/", std::nullopt},
      {"https://other.org:12ab/", std::nullopt},
      {"https:d", "https://example.com/a/b/d"},
      {"http:d", "http://d/"},
      {"https:////other.org///x", "https://other.org///x"},
      {"mailto:someone@example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ftp://other.org/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"data:text/html,x", std::nullopt},
      // backslashes and stray tabs or line breaks
      {"\\d\\e", "https://example.com/d/e"},
      {"\\\\other.org\\x", "https://other.org/x"},
      {"/d\t/\ne", "https://example.com/d/e"},
      // international and odd hosts
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://B\xC3\x9C" "CHER.Example/", "https://xn--bcher-kva.example/"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
      {"https://m\xC3\xBCnchen.de:8080/stra\xC3\x9F" "e?\xC3\xA4=1#\xC3\xB6",
       "https://xn--mnchen-3ya.de:8080/stra%C3%9Fe?%C3%A4=1#%C3%B6"},
      {"https://exa mple.com/", std::nullopt},
      {"https://exa%20mple.com/", std::nullopt},
      {"https://example.com@/", std::nullopt},
      {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://1.2.3.256/", std::nullopt},
      {"https://[0:0::1]:8080/", "https://[::1]:8080/"},
      {"https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]/"},
      {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
      {"https://[::1/", std::nullopt},
      // characters that paths encode
      {"/a b<c>\"`{}", "https://example.com/a%20b%3Cc%3E%22%60%7B%7D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(absolute_url(base, c.link), c.want);
  }
  // A base that does not parse resolves nothing.
  EXPECT_EQ(absolute_url("not an address", "d"), std::nullopt);
  EXPECT_EQ(absolute_url("", "https://example.com/"), std::nullopt);
}

TEST(WebUrl, TheOriginHasSchemeHostAndOnlyAPortThatIsNotTheDefault) {
  auto a = parse_web_url("https://Site.test:443/x/y?z");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->origin(), "https://site.test");
  auto b = parse_web_url("http://site.test:8080/x");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->origin(), "http://site.test:8080");
}

TEST(SitePage, SameSiteMeansTheRegistrableDomainOfTheHost) {
  EXPECT_TRUE(is_same_site("https://site.test/a", "site.test"));
  EXPECT_TRUE(is_same_site("https://www.site.test/a", "site.test"));
  EXPECT_TRUE(is_same_site("http://blog.shop.site.test:8080/", "site.test"));
  EXPECT_TRUE(is_same_site("https://news.example.co.id/", "example.co.id"));
  EXPECT_FALSE(is_same_site("https://site.test.evil.example/", "site.test"));
  EXPECT_FALSE(is_same_site("https://other.test/", "site.test"));
  EXPECT_FALSE(is_same_site("mailto:a@site.test", "site.test"));
  EXPECT_FALSE(is_same_site("/relative/path", "site.test"));
}

TEST(SitePage, HtmlBecomesOneLineOfText) {
  EXPECT_EQ(html_to_text("  Tom <b>&amp;</b>\n  Jerry<br/>\t&lt;3 "), "Tom & Jerry <3");
  EXPECT_EQ(html_to_text("<p></p>"), "");
  EXPECT_EQ(html_to_text("a<span\nclass='x'>b</span>c"), "a b c");
  EXPECT_EQ(decode_html_entities("&amp;lt;b&amp;gt; &quot;x&quot; &#039;y&#39; a&nbsp;b "
                                 "1&#8211;2 it&#8217;s &copy;"),
            "<b> \"x\" 'y' a b 1\u20132 it\u2019s &copy;");
}

TEST(DateText, ReadsMailAndIsoDatesAndALeadingDay) {
  EXPECT_EQ(parse_date_text("Tue, 05 Mar 2024 08:00:00 +0700"), 1709600400);
  EXPECT_EQ(parse_date_text("  5 Mar 2024 01:00 GMT "), 1709600400);
  EXPECT_EQ(parse_date_text("2024-03-05T01:00:00+00:00"), 1709600400);
  EXPECT_EQ(parse_date_text("2024-03-05 01:00:00Z"), 1709600400);
  EXPECT_EQ(parse_date_text("2024-03-05t03:30:00.123+02:30"), 1709600400);
  EXPECT_EQ(parse_date_text("2024-03-05"), 1709596800);
  EXPECT_EQ(parse_date_text("2024-03-05T01:00"), 1709596800);
  EXPECT_EQ(parse_date_text("2024-03-05T01:00:00+24:00"), 1709596800);  // only the day reads
  EXPECT_EQ(parse_date_text("05/03/2024"), std::nullopt);
  EXPECT_EQ(parse_date_text("2024-3-5"), std::nullopt);
  EXPECT_EQ(parse_date_text("2024-02-30"), std::nullopt);
  EXPECT_EQ(parse_date_text("Fri, 05 Mar 2024 08:00:00 +0700 trailing"), std::nullopt);
  EXPECT_EQ(parse_date_text(""), std::nullopt);
}

TEST(ContactEmails, VisibleAndProtectedAddressesWithoutAssetsOrPlaceholders) {
  // "info@site.test" hidden with the key 0x42.
  std::string hidden = "42";
  for (unsigned char c : std::string("Info@Site.test")) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c ^ 0x42);
    hidden += buf;
  }
  const std::string html =
      "<p>Mail <a href='mailto:Redaksi@Site.test'>Redaksi@Site.test</a> or sales@partner.co.id"
      " (not shop@example.com, logo@2x.png, icon@site.test.svg, noreply@site.test,"
      " u003cinfo@site.test, john@yourdomain.net)</p>"
      "<script>var a = 'hidden@site.test';</script><style>x{}/* css@site.test */</style>"
      "<noscript>ns@site.test</noscript>"
      "<a href='/cdn-cgi/l/email-protection#" + hidden + "'>[email&#160;protected]</a>"
      "<span data-cfemail=\"" + hidden + "\"></span>"
      "<span data-cfemail='42'></span>";
  EXPECT_EQ(extract_contact_emails(html),
            (std::vector<std::string>{"redaksi@site.test", "sales@partner.co.id",
                                      "info@site.test"}));
  // Protected addresses are read inside scripts too.
  EXPECT_EQ(extract_contact_emails("<script>x='email-protection#" + hidden + "'</script>"),
            (std::vector<std::string>{"info@site.test"}));
}

TEST(ContactEmails, WordBoundariesJudgeAMatchWithWhatStandsBeforeIt) {
  // The second match starts right where the first ends, at a full stop
  // that is a word boundary only because of the letter before it.
  EXPECT_EQ(extract_contact_emails("a@b.com.x@y.org"),
            (std::vector<std::string>{"a@b.com", ".x@y.org"}));
}

TEST(SiteActivityText, RobotsLinesSitemapsAndFeedItems) {
  EXPECT_EQ(robots_sitemaps("SITEMAP: https://site.test/s.xml  "), "https://site.test/s.xml");
  EXPECT_EQ(robots_sitemaps("  sitemap:"), "");
  EXPECT_EQ(robots_sitemaps("Sitemaps: x"), std::nullopt);
  EXPECT_EQ(robots_sitemaps("Disallow: /sitemap:"), std::nullopt);

  const std::string sitemap =
      "<urlset><url><loc> https://site.test/a?x=1&amp;y=2 </loc><lastmod>2024-01-02</lastmod>"
      "</url><url><LOC>https://site.test/b</LOC><lastmod>not a date</lastmod></url>"
      "<url><loc>https://site.test/c</loc><lastmod>2024-03-05T01:00:00Z</lastmod></url></urlset>";
  EXPECT_EQ(read_sitemap_index(sitemap),
            (std::vector<std::string>{"https://site.test/a?x=1&y=2", "https://site.test/b",
                                      "https://site.test/c"}));
  EXPECT_EQ(read_sitemap_dates(sitemap), 1709600400);
  EXPECT_EQ(read_sitemap_dates("<lastmod>soon</lastmod>"), std::nullopt);

  EXPECT_TRUE(is_post_sitemap("https://site.test/POST-sitemap2.xml"));
  EXPECT_FALSE(is_post_sitemap("https://site.test/page-sitemap.xml"));

  EXPECT_EQ(feed_item_date("<item><title>x</title><updated>2024-03-05</updated>"
                           "<pubDate>Tue, 05 Mar 2024 08:00:00 +0700</pubDate></item>"),
            1709596800);
  EXPECT_EQ(feed_item_date("<entry><dc:date>\n 2024-03-05T01:00:00Z \n</dc:date></entry>"),
            1709600400);
  EXPECT_EQ(feed_item_date("<item><pubDate>yesterday</pubDate></item>"), std::nullopt);
}
