// The site scan against fixture sites on loopback: home page attempts,
// title, platform, collaboration and contact pages, addresses, feeds,
// robots files and sitemaps, the refusal of non-public addresses, and the
// bounds on hostile pages and slow sites.
#include "intel/site_scan.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/settings.h"
#include "intel/site_activity.h"
#include "support/test_support.h"
#include "unit/intel/site_fixture.h"

using namespace tv;
using namespace std::chrono_literals;

namespace {

// An RFC 2822 date as feeds write it.
std::string mail_date(int64_t t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string iso_day(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string urlset(int n, const std::string& prefix, const std::string& lastmod = "") {
  std::string s = "<?xml version=\"1.0\"?><urlset>";
  for (int i = 0; i < n; ++i) {
    s += "<url><loc>" + prefix + std::to_string(i) + "</loc>";
    if (!lastmod.empty()) s += "<lastmod>" + lastmod + "</lastmod>";
    s += "</url>\n";
  }
  return s + "</urlset>";
}

std::string sitemap_index(const std::vector<std::string>& children, const std::string& lastmod = "") {
  std::string s = "<?xml version=\"1.0\"?><sitemapindex>";
  for (const auto& c : children) {
    s += "<sitemap><loc>" + c + "</loc>";
    if (!lastmod.empty()) s += "<lastmod>" + lastmod + "</lastmod>";
    s += "</sitemap>";
  }
  return s + "</sitemapindex>";
}

bool was_requested(const std::vector<std::string>& hits, const std::string& address) {
  return std::find(hits.begin(), hits.end(), address) != hits.end();
}

class SiteScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { web_ = new test::FixtureWeb(); }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
  }
  void SetUp() override { web_->clear(); }

  static HttpAgent agent() {
    HttpAgentSettings s;
    s.connect_timeout = 2s;
    s.request_timeout = 5s;
    return make_http_agent(s);
  }
  std::string victim(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(web_->victim_port());
  }

  static test::FixtureWeb* web_;
  test::HttpRoutes routes_{web_->routes()};
};
test::FixtureWeb* SiteScanTest::web_ = nullptr;

}  // namespace

TEST_F(SiteScanTest, AWordPressSiteWithGuestPostAndContactPagesFeedAndSitemapIndex) {
  const int64_t now = now_unix();
  web_->set_page("https://site.test/", R"(<!doctype html><html><head>
<title>Kopi &amp;
  <b>Nusantara</b></title>
<meta name="generator" content="WordPress 6.4.2">
<link rel="alternate" type="application/rss+xml" title="Feed" href="/feed-a/?x=1&amp;y=2">
<link rel="stylesheet" href="https://site.test/wp-content/themes/kopi/style.css">
</head><body>
<a href="https://other.test/write-for-us">Write for us</a>
<a href="/iklan/advertise">Iklan</a>
<a href='#top'>Ke atas</a>
<a class="menu" href="/write-for-us/">Tulis <em>untuk</em> kami</a>
<a href=" /tentang-kami/kontak/ ">Hubungi</a>
<p>partner1@alpha.co.id, partner2@beta.co.id <img src="/img/logo@2x.png"> partner3@gamma.co.id
noreply@site.test</p>
</body></html>)");
  web_->set_page("https://site.test/tentang-kami/kontak/",
                 "<p>partner4@delta.co.id Redaksi@Site.test partner1@alpha.co.id "
                 "iklan@www.site.test partner5@epsilon.co.id partner6@zeta.co.id</p>");
  std::string feed = "<rss><channel><title>Kopi</title>";
  feed += "<item><title>ahead</title><pubDate>" + mail_date(now + 2 * 86400) + "</pubDate></item>";
  feed += "<item><title>last week</title><pubDate>" + mail_date(now - 7 * 86400) + "</pubDate></item>";
  for (int i = 0; i < 10; ++i)
    feed += "<item><pubDate>" + mail_date(now - 30 * 86400) + "</pubDate></item>";
  // A thirteenth item is never looked at.
  feed += "<item><pubDate>" + mail_date(now - 86400) + "</pubDate></item></channel></rss>";
  web_->set_page("https://site.test/feed-a/", feed, "application/rss+xml");
  web_->set_page("https://site.test/robots.txt",
                 "User-agent: *\r\nDisallow: /wp-admin/\r\nSITEMAP: https://site.test/custom-index.xml\r\n",
                 "text/plain");
  std::vector<std::string> children = {"https://site.test/page-sitemap.xml"};
  for (int i = 1; i <= 10; ++i) children.push_back("https://site.test/post-sitemap" + std::to_string(i) + ".xml");
  web_->set_page("https://site.test/custom-index.xml", sitemap_index(children, "2020-01-01"),
                 "application/xml");
  for (int i = 1; i <= 10; ++i)
    web_->set_page("https://site.test/post-sitemap" + std::to_string(i) + ".xml",
                   urlset(100, "https://site.test/p/", "2021-01-01"), "application/xml");

  SiteScan s = scan_site(agent(), "site.test");

  EXPECT_TRUE(s.reachable);
  EXPECT_EQ(s.blocked_status, std::nullopt);
  EXPECT_EQ(s.site_url, "https://site.test/");
  EXPECT_EQ(s.site_title, "Kopi & Nusantara");
  EXPECT_EQ(s.platform, "WordPress");
  // The keyword order decides before the page order; other sites never count.
  EXPECT_EQ(s.guest_url, "https://site.test/write-for-us/");
  EXPECT_EQ(s.guest_label, "Tulis untuk kami");
  EXPECT_EQ(s.contact_url, "https://site.test/tentang-kami/kontak/");
  EXPECT_EQ(s.contact_emails,
            (std::vector<std::string>{"redaksi@site.test", "iklan@www.site.test",
                                      "partner1@alpha.co.id", "partner2@beta.co.id",
                                      "partner3@gamma.co.id", "partner4@delta.co.id"}));
  EXPECT_EQ(s.last_post_at, now - 7 * 86400);
  EXPECT_EQ(s.activity_source, "feed");
  EXPECT_EQ(s.post_count, 1000u);  // 400 in four children, of ten selected
  EXPECT_TRUE(s.post_count_approx);

  const auto hits = web_->hits();
  EXPECT_FALSE(was_requested(hits, "https://site.test/feed/"));
  EXPECT_FALSE(was_requested(hits, "https://site.test/sitemap_index.xml"));
  EXPECT_FALSE(was_requested(hits, "https://site.test/page-sitemap.xml"));
  EXPECT_TRUE(was_requested(hits, "https://site.test/post-sitemap4.xml"));
  EXPECT_FALSE(was_requested(hits, "https://site.test/post-sitemap5.xml"));
}

TEST_F(SiteScanTest, FixtureSitesOfTheCommonPlatforms) {
  struct Case {
    const char* what;
    std::string head;
    std::optional<std::string> platform;
  };
  const std::vector<Case> cases = {
      {"WordPress theme", R"(<link rel="stylesheet" href="/wp-content/themes/a/style.css">)", "WordPress"},
      {"WordPress API", R"(<link rel="https://api.w.org/" href="https://site.test/wp-json/">)", "WordPress"},
      {"WordPress generator", R"(<meta name="generator" content="WordPress 6.5">)", "WordPress"},
      {"WordPress theme, other generator",
       R"(<meta name="generator" content="Ghost 5.7"><script src="/wp-content/x.js"></script>)", "WordPress"},
      {"Blogger widgets", R"(<link href="https://www.blogger.com/static/v1/widgets/css.css">)", "Blogger"},
      {"Blogger hosted", R"(<a href="https://kopi.blogspot.com/2024/">arsip</a>)", "Blogger"},
      {"Blogger generator", R"(<meta content='blogger' name='generator'/><meta name='generator' content='Blogger'/>)", "Blogger"},
      {"Shopify", R"(<script src="https://cdn.shopify.com/s/files/1/theme.js"></script>)", "Shopify"},
      {"Wix", R"(<img src="https://static.wixstatic.com/media/a.jpg">)", "Wix"},
      {"Wix generator", R"(<meta name="generator" content="Wix.com Website Builder">)", "Wix"},
      {"Ghost", R"(<meta name="generator" content="Ghost 5.75">)", "Ghost"},
      {"Squarespace", R"(<script src="https://static1.squarespace.com/static/x.js"></script>)", "Squarespace"},
      {"Webflow", R"(<script src="https://assets.website-files.com/js/webflow.js"></script>)", "Webflow"},
      {"Joomla", R"(<meta name="generator" content="Joomla! - Open Source Content Management">)", "Joomla"},
      {"Drupal", R"x(<meta name="Generator" content="Drupal 10 (https://www.drupal.org)">)x", "Drupal"},
      {"Drupal settings", R"(<script type="application/json" data-drupal-selector="drupal-settings-json">{}</script>)", "Drupal"},
      {"Next.js", R"(<script src="/_next/static/chunks/main.js"></script>)", "Next.js"},
      {"Nuxt", R"(<script src="/_nuxt/entry.js"></script>)", "Nuxt"},
      {"Medium", R"(<meta name="generator" content="Medium"><link rel="canonical" href="https://medium.com/kopi">)", "Medium"},
      {"unknown short generator", R"(<meta name="generator" content="Hugo 0.120.4">)", "Hugo 0.120.4"},
      {"generator of 40 bytes", R"(<meta name="generator" content="A Generator Name Of Forty Bytes In All..">)", std::nullopt},
      {"nothing", "<meta charset=utf-8>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    web_->clear();
    web_->set_page("https://site.test/", "<html><head><title>Situs</title>" + c.head +
                                             "</head><body>Halo</body></html>");
    SiteScan s = scan_site(agent(), "site.test");
    EXPECT_TRUE(s.reachable);
    EXPECT_EQ(s.site_title, "Situs");
    EXPECT_EQ(s.platform, c.platform);
  }
}

TEST_F(SiteScanTest, TitleFallsBackToTheOpenGraphNameAndIsCutAt120Characters) {
  web_->set_page("https://site.test/",
                 R"(<title> </title><meta property="og:site_name" content=" Kopi &amp; Teh ">)");
  EXPECT_EQ(scan_site(agent(), "site.test").site_title, "Kopi & Teh");
  std::string long_title;
  for (int i = 0; i < 130; ++i) long_title += "\xC3\xA9";  // é, two bytes each
  web_->set_page("https://site.test/", "<title>" + long_title + "</title>");
  auto t = scan_site(agent(), "site.test").site_title;
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 240u);
}

TEST_F(SiteScanTest, AGuestLinkWithALongTextTakesTheKeywordsLabel) {
  web_->set_page("https://site.test/",
                 R"(<a href="https://site.test/info/kirim-artikel">Silakan kirimkan artikel terbaik Anda kepada redaksi kami</a>)");
  SiteScan s = scan_site(agent(), "site.test");
  EXPECT_EQ(s.guest_url, "https://site.test/info/kirim-artikel");
  EXPECT_EQ(s.guest_label, "Kirim artikel");
  EXPECT_EQ(s.contact_url, std::nullopt);
  EXPECT_TRUE(s.contact_emails.empty());
}

TEST_F(SiteScanTest, HomePageAttemptsAndRefusals) {
  // Refused everywhere: reachable, with the first status and its address.
  web_->set_default({403, "forbidden"});
  SiteScan blocked = scan_site(agent(), "site.test");
  EXPECT_TRUE(blocked.reachable);
  EXPECT_EQ(blocked.blocked_status, 403);
  EXPECT_EQ(blocked.site_url, "https://site.test/");
  EXPECT_EQ(blocked.site_title, std::nullopt);
  EXPECT_EQ(blocked.post_count, std::nullopt);
  EXPECT_EQ(web_->hits(), (std::vector<std::string>{"https://site.test/", "https://www.site.test/",
                                                    "http://site.test/"}));

  // Refused on the bare domain, served on www after a redirect.
  web_->clear();
  web_->set("https://site.test/", {451, "no"});
  web_->set("https://www.site.test/", {302, "", "", "/beranda"});
  web_->set_page("https://www.site.test/beranda", "<title>Beranda</title>");
  SiteScan www = scan_site(agent(), "site.test");
  EXPECT_TRUE(www.reachable);
  EXPECT_EQ(www.blocked_status, std::nullopt);
  EXPECT_EQ(www.site_url, "https://www.site.test/beranda");
  EXPECT_EQ(www.site_title, "Beranda");

  // Only plain http answers.
  web_->clear();
  web_->set("https://site.test/", {500, "broken"});
  web_->set_page("http://site.test/", "<title>Lama</title>");
  SiteScan plain = scan_site(agent(), "site.test");
  EXPECT_EQ(plain.site_url, "http://site.test/");
  EXPECT_EQ(plain.blocked_status, std::nullopt);

  // A domain that is no host name is not requested at all.
  web_->clear();
  SiteScan bad = scan_site(agent(), "site.test/evil?");
  EXPECT_FALSE(bad.reachable);
  EXPECT_TRUE(web_->hits().empty());
}

TEST_F(SiteScanTest, ASiteThatCannotBeReachedAtAll) {
  const int closed = test::closed_loopback_port();
  test::HttpRoutes nowhere({"site.test:443:127.0.0.1:" + std::to_string(closed),
                            "www.site.test:443:127.0.0.1:" + std::to_string(closed),
                            "site.test:80:127.0.0.1:" + std::to_string(closed)});
  SiteScan s = scan_site(agent(), "site.test");
  EXPECT_FALSE(s.reachable);
  EXPECT_EQ(s.blocked_status, std::nullopt);
  EXPECT_EQ(s.site_url, std::nullopt);
}

TEST_F(SiteScanTest, RedirectsToPrivateAddressesAreNeverFollowed) {
  web_->set("https://site.test/", {302, "", "", victim() + "/"});
  web_->set("https://www.site.test/", {302, "", "", victim("[::ffff:127.0.0.1]") + "/"});
  web_->set("http://site.test/", {302, "", "", victim("localhost") + "/"});
  SiteScan s = scan_site(agent(), "site.test");
  EXPECT_FALSE(s.reachable);
  EXPECT_EQ(s.site_title, std::nullopt);
  EXPECT_EQ(web_->victim_hits(), 0);
  EXPECT_EQ(web_->hits().size(), 3u);
}

TEST_F(SiteScanTest, RobotsFeedsAndLinksPointingAtFilesOrLoopbackAreRefused) {
  web_->set_page("https://site.test/",
                 "<link type='application/atom+xml' href='" + victim() + "/feed'>"
                 "<a href='" + victim("localhost") + "/contact'>Contact</a>");
  web_->set_page("https://site.test/robots.txt",
                 "Sitemap: file:///etc/hosts\nSitemap: " + victim() + "/sitemap.xml\n"
                 "Sitemap: " + victim("[::1]") + "/sitemap.xml\n", "text/plain");
  web_->set_page("https://site.test/sitemap_index.xml", urlset(3, "https://site.test/a/"),
                 "application/xml");
  SiteScan s = scan_site(agent(), "site.test");
  EXPECT_EQ(web_->victim_hits(), 0);
  EXPECT_EQ(s.contact_url, std::nullopt);  // not the same site
  EXPECT_EQ(s.post_count, 3u);              // the fixed paths still serve
  EXPECT_FALSE(s.post_count_approx);
}

TEST_F(SiteScanTest, TheShippedConfigurationNeverFetchesANameThatResolvesToLoopback) {
  // No test route at all: the build's seam lifts nothing.
  set_http_test_routes({}, "");
  auto a = make_http_agent();
  EXPECT_FALSE(fetch_page(a, victim("localhost") + "/"));
  EXPECT_FALSE(fetch_page(a, victim() + "/"));
  EXPECT_FALSE(fetch_page(a, victim("[::ffff:7f00:1]") + "/"));
  EXPECT_EQ(web_->victim_hits(), 0);
  // The same server answers a request that is not held to public addresses.
  HttpRequest plain;
  plain.url = victim("localhost") + "/";
  ASSERT_TRUE(a.send(plain));
  EXPECT_EQ(web_->victim_hits(), 1);
  // Nor does a held request after it ride on the connection the plain one
  // left open in the agent's pool.
  EXPECT_FALSE(fetch_page(a, victim("localhost") + "/"));
  EXPECT_EQ(web_->victim_hits(), 1);

  // Behind a proxy only the address written into the URL can be judged:
  // the proxy is asked for nothing that names a loopback address.
  test::HttpRoutes again(web_->routes());
  HttpAgentSettings proxied;
  proxied.proxy = victim();
  auto p = make_http_agent(proxied);
  EXPECT_FALSE(fetch_page(p, "http://127.0.0.1:9/x"));
  EXPECT_FALSE(fetch_page(p, "http://localhost/x"));
  EXPECT_FALSE(fetch_page(p, "http://[::1]/x"));
  EXPECT_EQ(web_->victim_hits(), 1);
  EXPECT_TRUE(fetch_page(p, "http://other.test/x"));
  EXPECT_EQ(web_->victim_hits(), 2);
}

TEST_F(SiteScanTest, SitemapsWithoutAFeed) {
  const int64_t now = now_unix();
  struct Case {
    const char* what;
    std::map<std::string, std::string> pages;  // address -> body
    std::optional<uint32_t> count;
    bool approx;
    std::optional<int64_t> last_post_at;
  };
  const std::string s = "https://site.test";
  const std::vector<Case> cases = {
      {"plain sitemap with dates", {{s + "/sitemap.xml", urlset(37, s + "/p/", iso_day(now - 3 * 86400))}},
       37, false, now - 3 * 86400},
      {"a date a week ahead spoils the sitemap's date",
       {{s + "/sitemap.xml", urlset(5, s + "/p/", iso_day(now - 86400)) +
                                 "<lastmod>" + iso_day(now + 7 * 86400) + "</lastmod>"}},
       5, false, std::nullopt},
      {"index of three, none about posts",
       {{s + "/sitemap_index.xml", sitemap_index({s + "/a.xml", s + "/b.xml", s + "/c.xml"})},
        {s + "/a.xml", urlset(5, s + "/a/")}, {s + "/b.xml", urlset(6, s + "/b/", "2024-03-05")},
        {s + "/c.xml", urlset(7, s + "/c/")}},
       18, false, 1709596800},
      {"index of exactly four post sitemaps",
       {{s + "/sitemap_index.xml", sitemap_index({s + "/post1.xml", s + "/post2.xml", s + "/post3.xml",
                                                  s + "/post4.xml", s + "/page.xml"})},
        {s + "/post1.xml", urlset(10, s + "/p/")}, {s + "/post2.xml", urlset(10, s + "/p/")},
        {s + "/post3.xml", urlset(10, s + "/p/")}, {s + "/post4.xml", urlset(10, s + "/p/")}},
       40, false, std::nullopt},
      {"index with a failing child still scales by four",
       {{s + "/wp-sitemap.xml", sitemap_index({s + "/post1.xml", s + "/post2.xml", s + "/post3.xml",
                                               s + "/post4.xml", s + "/post5.xml", s + "/post6.xml"})},
        {s + "/post1.xml", urlset(10, s + "/p/")}, {s + "/post2.xml", urlset(10, s + "/p/")},
        {s + "/post4.xml", urlset(10, s + "/p/")}},
       45, true, std::nullopt},
      {"index without location values",
       {{s + "/sitemap.xml", "<sitemapindex><location>x</location><lastmod>2024-03-05</lastmod></sitemapindex>"}},
       std::nullopt, false, std::nullopt},
      {"a sitemap without locations is passed over",
       {{s + "/sitemap_index.xml", "<urlset></urlset>"}}, std::nullopt, false, std::nullopt},
      {"announced sitemaps come first, relative ones fail",
       {{s + "/robots.txt", "sitemap: /relative.xml\nSitemap: " + s + "/announced.xml\n"},
        {s + "/relative.xml", urlset(2, s + "/r/")},
        {s + "/announced.xml", urlset(3, s + "/x/")},
        {s + "/sitemap.xml", urlset(50, s + "/y/")}},
       3, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    web_->clear();
    web_->set_page(s + "/", "<title>Situs</title>");
    for (const auto& [address, body] : c.pages) web_->set_page(address, body, "application/xml");
    SiteScan r = scan_site(agent(), "site.test");
    EXPECT_EQ(r.post_count, c.count);
    EXPECT_EQ(r.post_count_approx, c.approx);
    EXPECT_EQ(r.last_post_at, c.last_post_at);
    EXPECT_EQ(r.activity_source, c.last_post_at ? std::optional<std::string>("sitemap") : std::nullopt);
    EXPECT_FALSE(was_requested(web_->hits(), s + "/relative.xml"));
  }

  // Five announced sitemaps that all fail use up the fetches: the fixed
  // paths are never tried.
  web_->clear();
  web_->set_page(s + "/", "<title>Situs</title>");
  std::string robots;
  for (int i = 0; i < 5; ++i) robots += "Sitemap: " + s + "/gone" + std::to_string(i) + ".xml\n";
  web_->set_page(s + "/robots.txt", robots, "text/plain");
  web_->set_page(s + "/sitemap_index.xml", urlset(9, s + "/p/"));
  SiteScan r = scan_site(agent(), "site.test");
  EXPECT_EQ(r.post_count, std::nullopt);
  EXPECT_TRUE(was_requested(web_->hits(), s + "/gone4.xml"));
  EXPECT_FALSE(was_requested(web_->hits(), s + "/sitemap_index.xml"));
}

TEST_F(SiteScanTest, TheFeedAtTheFixedAddressAndAFeedWithoutUsableDates) {
  const int64_t now = now_unix();
  web_->set_page("https://site.test/",
                 "<link rel=alternate type=\"application/rss+xml\" href=\"/undated.xml\">");
  web_->set_page("https://site.test/undated.xml",
                 "<rss><item><pubDate>kemarin</pubDate></item><item></item></rss>");
  web_->set_page("https://site.test/feed/",
                 "<feed><entry><updated>" + iso_day(now - 86400) + "</updated></entry></feed>");
  SiteScan s = scan_site(agent(), "site.test");
  EXPECT_EQ(s.last_post_at, now - 86400);
  EXPECT_EQ(s.activity_source, "feed");
  EXPECT_EQ(s.post_count, std::nullopt);
}

TEST_F(SiteScanTest, AHostile3MiBPageIsScannedQuickly) {
  // Deep nesting, attributes that never close, and text built to make
  // backtracking matchers run for ever; served for every address, so every
  // pattern of the scan meets it.
  std::string page = "<html><head><title>";
  while (page.size() < 500'000) page += "<div><span class='";
  page += std::string(300'000, 'a');
  for (int i = 0; page.size() < 1'300'000; ++i) page += "<a href='x" + std::to_string(i) + "' ";
  while (page.size() < 1'600'000) page += "aaaaaaaaa@aaaaaaaaa.";
  // Many small links and many distinct addresses: work per match stays small.
  for (int i = 0; page.size() < 2'600'000; ++i)
    page += "<a href=\"/k" + std::to_string(i) + "\">k</a>a" + std::to_string(i) + "@site.test ";
  while (page.size() < 2'900'000) page += "<item><pubDate><loc><lastmod><script><meta name=generator content='";
  // The rest runs past the page limit and is never read.
  while (page.size() < 3 * 1024 * 1024 + 500'000) page += "data-cfemail='0123456789abcdef";
  web_->set_default({200, page});

  const auto t0 = std::chrono::steady_clock::now();
  SiteScan s = scan_site(agent(), "site.test");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(s.reachable);
  EXPECT_EQ(s.site_url, "https://site.test/");
  // The patterns did run over it: home page, feed, robots file, sitemap.
  EXPECT_GE(web_->hits().size(), 4u);
  EXPECT_EQ(s.contact_emails.size(), 6u);
  EXPECT_EQ(s.contact_emails.front(), "a0@site.test");
  // A backtracking matcher needs minutes here; the linear one, with every
  // body cut at the page limit, well under this bound.
  EXPECT_LT(took, 20s * test::kSanitizerSlowdown);
}

TEST_F(SiteScanTest, NoRequestStartsOnceTheScansBudgetIsSpent) {
  web_->set_default({200, "<title>Lambat</title>", "text/html", "", 300});
  const auto t0 = std::chrono::steady_clock::now();
  SiteScan s = scan_site(agent(), "site.test", 700ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(s.site_title, "Lambat");
  // Home page, feed and one or two more: never the eight of a full scan.
  EXPECT_LE(web_->hits().size(), 4u);
  EXPECT_LT(took, 700ms + 2 * 300ms + 500ms * test::kSanitizerSlowdown);
}
