/*
 * Splits a statement into tokens in one pass from left to right, ending at the first error. Run
 * picks the token kind from the current byte and leaves quoted forms to quoted(), which moves the
 * shared pos_ past the closing quote. White space separates tokens but produces none, and keywords
 * and numbers both come out as Word.
 */
#include "support/influxql_reader.hpp"

namespace skelmor::testing {
namespace {

constexpr std::string_view kMicro = "\xC2\xB5";

bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  brix::Result<std::vector<InfluxqlToken>> Run() {
    std::vector<InfluxqlToken> tokens;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
        continue;
      }
      if (c == ';') return fail("unquoted semicolon");
      // Must precede the symbol and regex cases, since - and / are accepted alone: "--" would
      // otherwise pass as two Symbols.
      if (rest().starts_with("--") || rest().starts_with("/*")) return fail("comment");
      if (c == '"' || c == '\'') {
        auto text = quoted(c);
        if (!text) return std::unexpected(text.error());
        tokens.push_back(
            {c == '"' ? InfluxqlToken::Kind::Identifier : InfluxqlToken::Kind::String, *text});
        continue;
      }
      if (c == '/' && !tokens.empty() &&
          tokens.back() == InfluxqlToken{InfluxqlToken::Kind::Symbol, "."}) {
        auto text = quoted('/');
        if (!text) return std::unexpected(text.error());
        tokens.push_back({InfluxqlToken::Kind::Regex, *text});
        continue;
      }
      // Digits are word bytes too: 10µs is one Word, but 1.5 becomes Word 1, Symbol . and Word 5.
      if (wordByte(c) || rest().starts_with(kMicro)) {
        std::string word;
        while (pos_ < text_.size() && (wordByte(text_[pos_]) || rest().starts_with(kMicro))) {
          const std::size_t n = wordByte(text_[pos_]) ? 1 : kMicro.size();
          word.append(text_.substr(pos_, n));
          pos_ += n;
        }
        tokens.push_back({InfluxqlToken::Kind::Word, std::move(word)});
        continue;
      }
      if (std::string_view("(),.*=<>!-+:/").find(c) == std::string_view::npos)
        return fail("stray byte");
      // Operators are not joined: >= gives two Symbols, > and =.
      tokens.push_back({InfluxqlToken::Kind::Symbol, std::string(1, c)});
      ++pos_;
    }
    return tokens;
  }

 private:
  std::string_view rest() const { return text_.substr(pos_); }

  // A quoted token from its opening `quote` on; a regular expression keeps its escapes but \/.
  brix::Result<std::string> quoted(char quote) {
    std::string out;
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == quote) return out;
      if (c == '\n') return fail("line feed inside quotes");
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last byte has nothing to escape, so it ends as unbalanced quotes.
      if (pos_ >= text_.size()) break;
      const char next = text_[pos_++];
      if (quote == '/') {
        if (next != '/') out += '\\';
        out += next;
      } else if (next == 'n') {
        out += '\n';
      } else if (next == '\\' || next == '"' || next == '\'') {
        out += next;
      } else {
        return fail("bad escape");
      }
    }
    return fail("unbalanced quotes");
  }

  // Outside quotes pos_ is the offending byte itself. Inside them the byte has already been
  // consumed: a line feed at byte 2 is reported at byte 3.
  std::unexpected<brix::Error> fail(std::string_view reason) const {
    return brix::Fail("{} at byte {}", reason, pos_);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

brix::Result<std::vector<InfluxqlToken>> ScanInfluxql(std::string_view statement) {
  return Scanner(statement).Run();
}

}  // namespace skelmor::testing
