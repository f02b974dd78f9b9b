#pragma once
// The tolerant date reader of the web lookups: registration dates of the
// registration data service and the dates of feeds and sitemaps.  Pure;
// any thread may call it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tv {

// Unix seconds of an RFC 2822 date and time (as in mail and RSS), an
// RFC 3339 date and time, or the midnight (UTC) of a leading
// "year-month-day"; nothing for anything else.
std::optional<int64_t> parse_date_text(std::string_view text);

// Unix seconds of a "%Y%m%d%H%M%S" time stamp in UTC (the web archive's
// capture times); nothing for anything else.
std::optional<int64_t> parse_capture_stamp(std::string_view text);

}  // namespace tv
