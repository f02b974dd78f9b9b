#include "mail/index_words.h"

#include <memory>
#include <utility>

#include "core/text.h"

namespace tv {

namespace {

bool is_option_space(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f';
}
bool is_option_quote(char ch) { return ch == '\'' || ch == '"' || ch == '`' || ch == '['; }

size_t skip_option_spaces(std::string_view s, size_t i) {
  while (i < s.size() && is_option_space(s[i])) ++i;
  return i;
}

// Reads the quoted string at `i` ('..', "..", `..` with the quote doubled
// inside, or [..]) and moves `i` past it; none when it is not closed.
std::optional<std::string> read_quoted(std::string_view s, size_t& i) {
  const char close = s[i] == '[' ? ']' : s[i];
  std::string out;
  for (size_t k = i + 1; k < s.size(); ++k) {
    if (s[k] != close) {
      out += s[k];
    } else if (close != ']' && k + 1 < s.size() && s[k + 1] == close) {
      out += close;
      ++k;
    } else {
      i = k + 1;
      return out;
    }
  }
  return std::nullopt;
}

// A quoted string or a bareword (up to white space, a comma or a closing
// parenthesis); none for an unclosed quote.
std::optional<std::string> read_word(std::string_view s, size_t& i) {
  if (is_option_quote(s[i])) return read_quoted(s, i);
  const size_t b = i;
  while (i < s.size() && !is_option_space(s[i]) && s[i] != ',' && s[i] != ')') {
    if (is_option_quote(s[i])) return std::nullopt;
    ++i;
  }
  return std::string(s.substr(b, i - b));
}

}  // namespace

std::optional<std::vector<std::string>> fts5_tokenize_args(std::string_view sql) {
  size_t i = sql.find('(');
  if (i == std::string_view::npos) return std::nullopt;
  std::optional<std::string> value;
  // The module's arguments: a column name or `key = value`, up to a comma.
  for (++i;;) {
    i = skip_option_spaces(sql, i);
    if (i >= sql.size()) return std::nullopt;
    if (sql[i] == ')') break;
    std::string key;
    for (; i < sql.size(); ++i) {
      const char ch = sql[i];
      if (!is_ascii_alnum(ch) && ch != '_') break;
      key += ascii_lower(ch);
    }
    i = skip_option_spaces(sql, i);
    if (key == "tokenize" && i < sql.size() && sql[i] == '=') {
      i = skip_option_spaces(sql, i + 1);
      if (i >= sql.size() || value) return std::nullopt;
      value = read_word(sql, i);
      if (!value) return std::nullopt;
    }
    // The rest of the argument (a column's type, another option's value).
    while (i < sql.size() && sql[i] != ',' && sql[i] != ')') {
      if (is_option_quote(sql[i])) {
        if (!read_quoted(sql, i)) return std::nullopt;
      } else {
        ++i;
      }
    }
    if (i < sql.size() && sql[i] == ',') ++i;
  }
  if (!value) return std::vector<std::string>{"unicode61"};
  // The option's own text: the tokenizer's name and its arguments.
  std::vector<std::string> args;
  const std::string_view v = *value;
  for (size_t k = 0; (k = skip_option_spaces(v, k)) < v.size();) {
    auto w = read_word(v, k);
    if (!w || (k < v.size() && !is_option_space(v[k]))) return std::nullopt;
    args.push_back(std::move(*w));
  }
  if (args.empty()) return std::nullopt;
  return args;
}

namespace {

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, &sqlite3_finalize);
  sqlite3_bind_pointer(raw, 1, &api, "fts5_api_ptr", nullptr);
  if (sqlite3_step(raw) != SQLITE_ROW) return nullptr;
  return api;
}

// Every token, colocated ones (synonyms) too: a query for a word that
// gives more than one token asks for more than one word.
int collect_token(void* ctx, int, const char* token, int n, int, int) {
  static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, static_cast<size_t>(n));
  return SQLITE_OK;
}

// The vocabulary of the index with one row per occurrence: unlike the kinds
// with counts per word, which read the word's whole list, it reads a word's
// list only as far as it is stepped, so the next word is found by stepping
// over a rare word's occurrences or by a seek past a common one.
constexpr const char* kCreateVocab =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.messages_fts_vocab "
    "USING fts5vocab(main, messages_fts, instance)";
constexpr const char* kWordsFrom =
    "SELECT term FROM temp.messages_fts_vocab WHERE term >= ?1 AND term < ?2";
// Occurrences stepped over before a seek to the next word, which costs
// about as much as this many steps.
constexpr int kStepsBeforeSeek = 64;

}  // namespace

Result<std::optional<IndexWords>> IndexWords::open(Conn& c) {
  using Opened = std::optional<IndexWords>;
  std::optional<std::vector<std::string>> args;
  {
    TV_ASSIGN(Stmt st, c.prepare("SELECT sql FROM main.sqlite_schema WHERE type = 'table' AND "
                                 "name = 'messages_fts'"));
    TV_ASSIGN(bool row, st.step());
    if (!row) return Opened{};
    RowReader r(st);
    const std::string sql = r.loose_text();
    TV_TRY(r.done());
    args = fts5_tokenize_args(sql);
  }
  if (!args) return Opened{};
  fts5_api* api = fts5_api_of(c.raw());
  if (!api) return Opened{};
  void* user = nullptr;
  fts5_tokenizer fn{};
  if (api->xFindTokenizer(api, (*args)[0].c_str(), &user, &fn) != SQLITE_OK) return Opened{};
  std::vector<const char*> argv;
  for (size_t k = 1; k < args->size(); ++k) argv.push_back((*args)[k].c_str());
  Fts5Tokenizer* tok = nullptr;
  if (fn.xCreate(user, argv.data(), static_cast<int>(argv.size()), &tok) != SQLITE_OK)
    return Opened{};
  Opened words(IndexWords(c, fn, tok));
  TV_TRY(c.execute(kCreateVocab));
  return words;
}

IndexWords::IndexWords(IndexWords&& o) noexcept : c_(o.c_), fn_(o.fn_), tok_(o.tok_) {
  o.tok_ = nullptr;
}

IndexWords& IndexWords::operator=(IndexWords&& o) noexcept {
  std::swap(c_, o.c_);
  std::swap(fn_, o.fn_);
  std::swap(tok_, o.tok_);
  return *this;
}

IndexWords::~IndexWords() {
  if (tok_) fn_.xDelete(tok_);
}

std::optional<std::string> IndexWords::token(std::string_view word) const {
  return only_token(word, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX);
}

std::optional<std::string> IndexWords::only_token(std::string_view text, int flags) const {
  std::vector<std::string> tokens;
  if (fn_.xTokenize(tok_, &tokens, flags, text.data(), static_cast<int>(text.size()),
                    &collect_token) != SQLITE_OK ||
      tokens.size() != 1) {
    return std::nullopt;
  }
  return std::move(tokens[0]);
}

Result<std::optional<std::vector<std::string>>> IndexWords::with_prefix(std::string_view prefix,
                                                                        size_t limit) const {
  using Words = std::optional<std::vector<std::string>>;
  // Every word that begins with the prefix lies below the prefix with its
  // last byte raised (no byte of UTF-8 text is 0xFF).
  if (prefix.empty() || static_cast<unsigned char>(prefix.back()) == 0xFF) return Words{};
  std::string end(prefix);
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  std::vector<std::string> words;
  std::string from(prefix);
  for (bool more = true; more;) {
    TV_ASSIGN(Stmt st, c_->prepare(kWordsFrom));
    st.bind_all({from, end});
    more = false;
    for (int steps = 0;;) {
      TV_ASSIGN(bool row, st.step());
      if (!row) break;
      RowReader r(st);
      std::string w = r.loose_text();
      TV_TRY(r.done());
      if (!words.empty() && w == words.back()) {
        if (++steps < kStepsBeforeSeek) continue;
        // The next word: no word holds a NUL, so none lies between the
        // last one and it followed by \x01.
        from = w + '\x01';
        more = true;
        break;
      }
      if (words.size() == limit) return Words{};
      // The word as a query of its own: no longer a prefix.
      if (only_token(w, FTS5_TOKENIZE_QUERY) != w) return Words{};
      words.push_back(std::move(w));
      steps = 0;
    }
  }
  return Words{std::move(words)};
}

}  // namespace tv
