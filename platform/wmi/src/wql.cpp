// The WQL subset.

#include "wmi/wql.h"

#include <cctype>
#include <charconv>

#include "nt/ntdef.h"
#include "wmi/schema.h"

namespace wmi {

namespace {

// A cursor that moves forward over the query, skipping white space before each token. It views the
// text without copying it, so the text must outlive the scanner. Quoted and Number may leave the
// position moved on failure; ParseWql refuses at once when they do.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    void Space() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    bool AtEnd() {
        Space();
        return pos_ >= s_.size();
    }
    std::optional<std::string> Ident() {
        Space();
        size_t b = pos_;
        if (pos_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
            while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
            return std::string(s_.substr(b, pos_ - b));
        }
        return std::nullopt;
    }
    // Reads a whole identifier before comparing, so FROMAGE is not taken for FROM, while SELECT*
    // works because the star ends the word. On a mismatch the position goes back and the caller
    // can try something else.
    bool Keyword(const char* k) {
        size_t save = pos_;
        auto id = Ident();
        if (id && EqualNoCase(*id, k)) return true;
        pos_ = save;
        return false;
    }
    bool Char(char c) {
        Space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool Peek(char c) {
        Space();
        return pos_ < s_.size() && s_[pos_] == c;
    }
    // The closing quote must be the same kind as the opening one; the other kind may stand inside.
    // A backslash may only precede a backslash or a quote, so MPIO\\Disk0_0 gives MPIO\Disk0_0 and
    // MPIO\Disk0_0 is refused.
    std::optional<std::string> Quoted() {
        Space();
        if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return std::nullopt;
        const char q = s_[pos_++];
        std::string out;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == q) return out;
            if (c == '\\') {
                if (pos_ >= s_.size()) return std::nullopt;
                char e = s_[pos_++];
                if (e != '\\' && e != '"' && e != '\'') return std::nullopt;
                out += e;
            } else {
                out += c;
            }
        }
        return std::nullopt;
    }
    std::optional<int64_t> Number() {
        Space();
        size_t b = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        // Without this, 12x would be read as 12 and 1.5 as 1.
        if (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) return std::nullopt;
        int64_t v = 0;
        auto r = std::from_chars(s_.data() + b, s_.data() + pos_, v);
        // from_chars fails on no digits, on a lone minus and on a number outside int64_t, such as
        // 9223372036854775808.
        if (r.ec != std::errc() || r.ptr != s_.data() + pos_) return std::nullopt;
        return v;
    }

private:
    std::string_view s_;
    size_t pos_ = 0;
};

std::optional<WqlQuery> Refuse(std::string* error, const char* why) {
    if (error) *error = why;
    return std::nullopt;
}

}  // namespace

// Accepts SELECT * FROM class, with at most one condition of the form property = literal. The
// error text is written only on refusal, and error may be null.
std::optional<WqlQuery> ParseWql(std::string_view text, std::string* error) {
    Scanner s(text);
    WqlQuery q;
    if (!s.Keyword("SELECT")) return Refuse(error, "the query must begin with SELECT");
    if (!s.Char('*')) return Refuse(error, "only SELECT * is supported");
    if (!s.Keyword("FROM")) return Refuse(error, "expected FROM");
    auto cls = s.Ident();
    // WHERE would pass as an identifier, and a query with no class name would then name a class
    // called WHERE.
    if (!cls || EqualNoCase(*cls, "WHERE")) return Refuse(error, "expected a class name");
    q.className = *cls;
    if (s.AtEnd()) return q;
    if (!s.Keyword("WHERE")) return Refuse(error, "expected WHERE or the end of the query");
    auto prop = s.Ident();
    if (!prop) return Refuse(error, "expected a property name");
    if (!s.Char('=')) return Refuse(error, "only '=' is supported");
    WqlQuery::Condition c{*prop, int64_t{0}};
    // Peek leaves the quote in place, since Quoted needs it to know which mark closes the literal.
    if (s.Peek('"') || s.Peek('\'')) {
        auto lit = s.Quoted();
        if (!lit) return Refuse(error, "bad string literal");
        c.literal = nt::Widen(*lit);
    } else {
        auto n = s.Number();
        if (!n) return Refuse(error, "expected a string or a number");
        c.literal = *n;
    }
    // Refuses a second condition: in A = 1 AND B = 2, the text from AND on is left over.
    if (!s.AtEnd()) return Refuse(error, "unexpected text after the condition");
    q.where = std::move(c);
    return q;
}

}  // namespace wmi
