#pragma once
// The body conversions: HTML to plain text (the mail store's text body,
// snippet and search index; the text a follow-up quotes or signs with) and
// plain text to HTML (for the reader of a message that came without HTML).
#include <string>
#include <string_view>

namespace tv {

// The rules of an HTML-to-text conversion.  The defaults are the mail
// store's; kQuoteTextRules are those of a follow-up's quote and signature.
struct HtmlTextOptions {
  enum class Markup {
    // Tags as a browser's tokenizer reads them: a tag starts at a '<' before
    // a letter, '/', '!' or '?' and ends at a '>' outside quoted attribute
    // values (an unclosed one runs to the end); comments are dropped, so is
    // the content of head, style, script and template elements up to their
    // closing tag (a head also ends where the body begins); a br tag of any
    // form and a closing p tag become line feeds.
    html,
    // Tags as text patterns: first an element opened by a tag whose name
    // starts with style, script or head is dropped up to the first closing
    // style, script or head tag after it; then "<br>", "<br/>" and "<br />"
    // and the closing tags of p, div, li, tr, h1 to h6, blockquote and table,
    // in any case but written exactly so, become line feeds; every other '<'
    // up to the next '>' is dropped, and a '<' without one stays.
    patterns,
  };
  enum class Text {
    // Character references decoded within the text between two tags (the
    // named ones that occur in mail and every numeric one); runs of white
    // space collapse to one space, with no space at the start and none after
    // a line feed, so a tag does not separate the words around it; invalid
    // UTF-8 becomes U+FFFD and NUL characters are dropped.
    words,
    // Only "&nbsp;" (to a space), "&lt;", "&gt;", "&quot;", "&#39;" and
    // "&amp;" decoded, once the markup is gone; white space removed at the
    // end of every line, at most one empty line in a row, the whole trimmed.
    lines,
  };
  Markup markup = Markup::html;
  Text text = Text::words;
};

inline constexpr HtmlTextOptions kQuoteTextRules{HtmlTextOptions::Markup::patterns,
                                                 HtmlTextOptions::Text::lines};

std::string html_to_text(std::string_view html, const HtmlTextOptions& options = {});

// "<html><body>", the text with line feeds as "<br/>", carriage returns left
// out and '<' written "&lt;", then "</body></html>".
std::string text_to_html(std::string_view text);

}  // namespace tv
