#pragma once
// The two body conversions of the mail store: HTML to plain text (for the
// text body, the snippet and the search index) and plain text to HTML (for
// the reader of a message that came without HTML).
#include <string>
#include <string_view>

namespace tv {

// Markup and comments are dropped, so is the content of head, style, script
// and template elements; <br> and </p> become line feeds; character
// references are decoded; runs of white space collapse to one space, with no
// space at the start and none after a line feed.  A tag does not separate
// the words around it.
std::string html_to_text(std::string_view html);

// "<html><body>", the text with line feeds as "<br/>", carriage returns left
// out and '<' written "&lt;", then "</body></html>".
std::string text_to_html(std::string_view text);

}  // namespace tv
