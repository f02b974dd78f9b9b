#pragma once
// The words of the full-text index of the messages: the token the index's
// own tokenizer makes of a search word, and the words of the index that
// begin with a given token.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"

namespace tv {

class IndexWords {
 public:
  // The tokenizer declared by `messages_fts`, and a per-connection vocabulary
  // table over it.  None (no error) when the declaration names options this
  // reader does not follow or a tokenizer the connection does not know: the
  // caller then asks the index about the prefix as it is.
  static Result<std::optional<IndexWords>> open(Conn& c);

  IndexWords(IndexWords&& o) noexcept;
  IndexWords& operator=(IndexWords&& o) noexcept;
  IndexWords(const IndexWords&) = delete;
  ~IndexWords();

  // The one token the tokenizer makes of `word` as a query; none when it
  // makes several (a word the tokenizer splits) or none at all.
  std::optional<std::string> token(std::string_view word) const;

  // The words of the index that begin with `prefix` (a token), in byte
  // order; none when there are more than `limit`, or when one of them would
  // not come back as itself from the tokenizer (a query for it would not
  // find it).  Words left only by deleted rows may be among them.
  Result<std::optional<std::vector<std::string>>> with_prefix(std::string_view prefix,
                                                              size_t limit) const;

 private:
  std::optional<std::string> only_token(std::string_view text, int flags) const;
  IndexWords(Conn& c, const fts5_tokenizer& functions, Fts5Tokenizer* tokenizer)
      : c_(&c), fn_(functions), tok_(tokenizer) {}
  Conn* c_;
  fts5_tokenizer fn_;
  Fts5Tokenizer* tok_;
};

// The arguments of a `tokenize` option in an FTS5 table's CREATE statement
// (the tokenizer's name first); {"unicode61"} when there is none, none when
// the statement's text is not read to the end.
std::optional<std::vector<std::string>> fts5_tokenize_args(std::string_view create_sql);

}  // namespace tv
