/*
 * Reads CREATE statements by splitting them into a flat list of words, quoted tokens and single
 * punctuation characters, then walking that list by index. created_object reads the head of the
 * statement; column_definitions uses it to confirm a table, then cuts the parenthesised list at
 * its outermost commas. Definitions and whole statements are compared through one normal spelling
 * of their tokens, so case, spacing and comments drop out. No state is kept between calls, and
 * text that does not fit gives an empty optional from both readers.
 */
#include "core/engine/schema_sql.hpp"

#include <cstddef>

namespace bc::core::engine {

namespace {

// The kind decides how a token may be used: keywords are matched on words alone, so a quoted
// "check" can still name a column.
struct Token {
  enum Kind { word, quoted, punct } kind;
  std::string text;  // a word in lower case; a quoted token's inside (doubled quotes undone)
  char quote = 0;    // the opening quote of a quoted token
};

// Bytes from 0x80 up count as word characters, so a UTF-8 name stays one token. The cast is needed
// because plain char may be signed, which would make those bytes negative.
bool word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || u >= 0x80;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The tokens of `sql`; none when a quote or a comment is left open.
std::optional<std::vector<Token>> tokens_of(std::string_view sql) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const auto end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (c == '"' || c == '\'' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      Token token{Token::quoted, {}, c};
      ++i;
      for (;;) {
        if (i >= sql.size()) return std::nullopt;
        if (sql[i] == close) {
          // A doubled quote stands for one character of the text: 'it''s' yields it's. Brackets
          // have no such escape, so the first ] ends the token.
          if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
            token.text.push_back(close);
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        token.text.push_back(sql[i++]);
      }
      out.push_back(std::move(token));
    } else if (word_char(c)) {
      Token token{Token::word, {}, 0};
      while (i < sql.size() && word_char(sql[i])) token.text.push_back(lower(sql[i++]));
      out.push_back(std::move(token));
    } else {
      // Operators are not grouped: "||" gives two tokens, and 1.5 gives the word 1, a dot and the
      // word 5.
      out.push_back({Token::punct, std::string(1, c), 0});
      ++i;
    }
  }
  return out;
}

bool is_word(const Token& token, std::string_view word) {
  return token.kind == Token::word && token.text == word;
}

// A name token: a word, or a quoted token other than a string literal's.
bool is_name(const Token& token) { return token.kind == Token::word || token.kind == Token::quoted; }

// How two spellings of one token compare: words in lower case, quoted text as it is.
std::string shown(const Token& token) {
  if (token.kind != Token::quoted) return token.text;
  // A name in "", `` or [] is one name however it is quoted; a string literal stays one.
  return token.quote == '\'' ? "'" + token.text + "'" : "\"" + token.text + "\"";
}

// Covers the half-open range from..to; an empty range gives an empty string, as for a column
// declared with a name alone.
std::string joined(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out.push_back(' ');
    out += shown(tokens[i]);
  }
  return out;
}

// A name as SQLite knows it: a quoted one without its quotes.
const std::string& name_text(const Token& token) { return token.text; }

// Reads "name" or "schema.name" at `at`; moves `at` past it.
std::optional<std::string> read_name(const std::vector<Token>& tokens, std::size_t& at) {
  if (at >= tokens.size() || !is_name(tokens[at])) return std::nullopt;
  std::string name = name_text(tokens[at++]);
  // For main.t the name becomes t and `at` moves three tokens in all. A dot with no name after it
  // is left unread.
  if (at + 1 < tokens.size() && tokens[at].kind == Token::punct && tokens[at].text == "." &&
      is_name(tokens[at + 1])) {
    name = name_text(tokens[at + 1]);
    at += 2;
  }
  return name;
}

}  // namespace

// Folds ASCII letters only; other bytes, including those of UTF-8 letters, must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<CreatedObject> created_object(std::string_view sql) {
  const auto tokens = tokens_of(sql);
  if (!tokens || tokens->empty() || !is_word((*tokens)[0], "create")) return std::nullopt;
  std::size_t at = 1;
  // Skips the modifiers that may stand before the kind, so "create unique index" reports index and
  // "create virtual table" reports table.
  while (at < tokens->size() && ((*tokens)[at].kind == Token::word) &&
         ((*tokens)[at].text == "temp" || (*tokens)[at].text == "temporary" ||
          (*tokens)[at].text == "unique" || (*tokens)[at].text == "virtual")) {
    ++at;
  }
  if (at >= tokens->size() || (*tokens)[at].kind != Token::word) return std::nullopt;
  CreatedObject out;
  out.kind = (*tokens)[at].text;
  if (out.kind != "table" && out.kind != "index" && out.kind != "trigger" && out.kind != "view") {
    return std::nullopt;
  }
  ++at;
  // All three words are required, and as unquoted words, so a table named "if" in quotes is still
  // read as a name.
  if (at + 2 < tokens->size() && is_word((*tokens)[at], "if") &&
      is_word((*tokens)[at + 1], "not") && is_word((*tokens)[at + 2], "exists")) {
    at += 3;
  }
  auto name = read_name(*tokens, at);
  if (!name) return std::nullopt;
  out.name = *name;
  out.table = out.name;
  if (out.kind == "index" || out.kind == "trigger") {
    // The table follows the first ON (a trigger's WHEN and body come after it).
    while (at < tokens->size() && !is_word((*tokens)[at], "on")) ++at;
    if (at >= tokens->size()) return std::nullopt;
    ++at;
    auto table = read_name(*tokens, at);
    if (!table) return std::nullopt;
    out.table = *table;
  }
  return out;
}

std::optional<std::vector<ColumnDefinition>> column_definitions(std::string_view sql) {
  const auto tokens = tokens_of(sql);
  if (!tokens) return std::nullopt;
  const auto made = created_object(sql);
  if (!made || made->kind != "table") return std::nullopt;
  // Looks no further than the first parenthesis, since VIRTUAL inside the list can belong to a
  // generated column of an ordinary table.
  for (const auto& token : *tokens) {
    if (token.kind == Token::punct && token.text == "(") break;
    if (is_word(token, "virtual")) return std::nullopt;  // its columns are its module's
  }
  std::size_t at = 0;
  while (at < tokens->size() && !((*tokens)[at].kind == Token::punct && (*tokens)[at].text == "(")) {
    ++at;
  }
  if (at >= tokens->size()) return std::nullopt;
  ++at;
  std::vector<ColumnDefinition> out;
  int depth = 0;
  std::size_t item = at;
  // `item` is the first token of the current entry and `depth` counts parentheses opened inside
  // it. For (a INTEGER, b DECIMAL(10, 2), PRIMARY KEY (a)) the comma after 10 is at depth 1 and
  // splits nothing, so the result is a with "integer" and b with "decimal ( 10 , 2 )"; the last
  // entry is dropped as a constraint.
  for (; at < tokens->size(); ++at) {
    const Token& token = (*tokens)[at];
    const bool open = token.kind == Token::punct && token.text == "(";
    const bool close = token.kind == Token::punct && token.text == ")";
    const bool comma = token.kind == Token::punct && token.text == ",";
    if (open) ++depth;
    if (close && depth > 0) {
      --depth;
      continue;
    }
    if ((comma && depth == 0) || (close && depth == 0)) {
      // An entry without tokens, as in "()" or after a trailing comma, rejects the whole
      // statement.
      if (item >= at) return std::nullopt;
      const Token& first = (*tokens)[item];
      const bool constraint = first.kind == Token::word &&
                              (first.text == "constraint" || first.text == "primary" ||
                               first.text == "unique" || first.text == "check" ||
                               first.text == "foreign");
      if (!constraint) {
        if (!is_name(first)) return std::nullopt;
        // An unquoted name arrives here in lower case while a quoted one keeps its case, so names
        // should be compared with same_name.
        out.push_back({name_text(first), joined(*tokens, item + 1, at)});
      }
      item = at + 1;
      // The parenthesis at depth 0 ends the list; table options after it, such as WITHOUT ROWID,
      // are not looked at.
      if (close) return out;
    }
  }
  return std::nullopt;
}

bool same_statement(std::string_view a, std::string_view b) {
  const auto ta = tokens_of(a), tb = tokens_of(b);
  // If either text cannot be split into tokens, only byte-for-byte equality counts as the same.
  if (!ta || !tb) return a == b;
  return joined(*ta, 0, ta->size()) == joined(*tb, 0, tb->size());
}

}  // namespace bc::core::engine
