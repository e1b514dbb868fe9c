// A small, strict recursive-descent parser for MOF class declarations.

#include "wmi/mof.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace wmi {

namespace {

enum class Tok { End, Ident, String, Number, Punct, Pragma };

// The position is that of the token's first character, counted from 1. A default Token is the end
// marker, which Next returns as it is when the text runs out.
struct Token {
    Tok kind = Tok::End;
    std::string text;  // identifier, unescaped string, number text, punctuation
    int line = 1;
    int column = 1;
};

// Not derived from std::exception, so a handler for that type does not stop it on its way to
// ParseMof.
struct Failure {
    int line, column;
    std::string message;
};

// Keeps a view and no copy, so the text must outlive the lexer. Columns count chars, and a tab
// counts as one.
class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s) {}

    Token Next() {
        SkipSpace();
        Token t;
        t.line = line_;
        t.column = col_;
        if (pos_ >= s_.size()) return t;
        const char c = s_[pos_];
        if (c == '#') {
            Advance();
            t.kind = Tok::Pragma;
            while (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) t.text += Take();
            if (t.text != "pragma") throw Failure{t.line, t.column, "only #pragma directives are allowed"};
            return t;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            t.kind = Tok::Ident;
            while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
                t.text += Take();
            return t;
        }
        // Letters are taken too, so 0x1F is one token and 12ab reaches Number whole, where it is
        // refused, instead of splitting into a number and a name. A minus counts only with a digit
        // right after it.
        if (std::isdigit(static_cast<unsigned char>(c)) || (c == '-' && pos_ + 1 < s_.size() &&
                                                            std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])))) {
            t.kind = Tok::Number;
            t.text += Take();
            while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])))) t.text += Take();
            return t;
        }
        if (c == '"') {
            t.kind = Tok::String;
            Advance();
            for (;;) {
                // A string must close on its own line, and the error points to its opening quote.
                if (pos_ >= s_.size() || s_[pos_] == '\n') throw Failure{t.line, t.column, "unterminated string"};
                char d = Take();
                if (d == '"') break;
                if (d == '\\') {
                    // Take has already moved past the backslash, so one is subtracted: a backslash
                    // in column 5 leaves col_ at 6.
                    const int el = line_, ec = col_ - 1;  // the backslash
                    if (pos_ >= s_.size()) throw Failure{line_, col_, "unterminated string"};
                    char e = Take();
                    switch (e) {
                    case '\\': t.text += '\\'; break;
                    case '"': t.text += '"'; break;
                    case '\'': t.text += '\''; break;
                    case 'n': t.text += '\n'; break;
                    case 't': t.text += '\t'; break;
                    case 'r': t.text += '\r'; break;
                    case '0': t.text += '\\'; t.text += '0'; break;  // "MS\0x409" keeps its text
                    default: throw Failure{el, ec, std::string("unknown escape \\") + e};
                    }
                } else {
                    t.text += d;
                }
            }
            return t;
        }
        if (std::string_view("[](){},;:=").find(c) != std::string_view::npos) {
            t.kind = Tok::Punct;
            t.text = std::string(1, Take());
            return t;
        }
        throw Failure{t.line, t.column, std::string("unexpected character '") + c + "'"};
    }

private:
    char Take() {
        char c = s_[pos_];
        Advance();
        return c;
    }
    // Reads the current character before stepping over it, so pos_ must be inside the text. Other
    // position changes would leave line_ and col_ wrong.
    void Advance() {
        if (s_[pos_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++pos_;
    }
    void SkipSpace() {
        // Loops because spaces and comments may alternate in any number.
        for (;;) {
            while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) Advance();
            if (pos_ + 1 < s_.size() && s_[pos_] == '/' && s_[pos_ + 1] == '/') {
                while (pos_ < s_.size() && s_[pos_] != '\n') Advance();
            } else if (pos_ + 1 < s_.size() && s_[pos_] == '/' && s_[pos_ + 1] == '*') {
                const int l = line_, c = col_;
                Advance();
                Advance();
                while (pos_ + 1 < s_.size() && !(s_[pos_] == '*' && s_[pos_ + 1] == '/')) Advance();
                if (pos_ + 1 >= s_.size()) throw Failure{l, c, "unterminated comment"};
                Advance();
                Advance();
            } else {
                return;
            }
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    int line_ = 1;
    int col_ = 1;
};

// Flavors are checked against this list, ignoring case, and then dropped; the resulting Qualifier
// does not record them.
constexpr const char* kFlavors[] = {"amended", "ToInstance", "ToSubclass", "DisableOverride", "EnableOverride",
                                    "Restricted", "Translatable"};

class Parser {
public:
    // Loads the first token, which can already throw a Failure, so the parser must be constructed
    // inside ParseMof's try block.
    Parser(std::string_view text, std::string ns) : lex_(text), ns_(std::move(ns)) { Shift(); }

    std::vector<Class> File() {
        std::vector<Class> classes;
        while (cur_.kind != Tok::End) {
            if (cur_.kind == Tok::Pragma) {
                Pragma();
                continue;
            }
            if (IsPunct(";")) {
                Shift();
                continue;
            }
            std::vector<Qualifier> q;
            if (IsPunct("[")) q = QualifierList();
            if (!IsWord("class")) Fail("expected 'class'");
            // Saved now because cur_ will be past the whole class when the duplicate check runs.
            // That check compares names without case and does not look at the namespace.
            const int line = cur_.line, col = cur_.column;
            Shift();
            Class c = ClassBody();
            c.qualifiers = std::move(q);
            for (const auto& other : classes)
                if (EqualNoCase(other.name, c.name)) throw Failure{line, col, "class " + c.name + " is declared twice"};
            classes.push_back(std::move(c));
        }
        return classes;
    }

private:
    [[noreturn]] void Fail(const std::string& m) { throw Failure{cur_.line, cur_.column, m}; }
    void Shift() { cur_ = lex_.Next(); }
    bool IsPunct(const char* p) const { return cur_.kind == Tok::Punct && cur_.text == p; }
    bool IsWord(const char* w) const { return cur_.kind == Tok::Ident && EqualNoCase(cur_.text, w); }
    void Expect(const char* p) {
        if (!IsPunct(p)) Fail(std::string("expected '") + p + "'");
        Shift();
    }
    std::string Ident(const char* what) {
        if (cur_.kind != Tok::Ident) Fail(std::string("expected ") + what);
        std::string s = cur_.text;
        Shift();
        return s;
    }

    // autorecover takes no argument. The other two take one or more strings, of which only the
    // first one of namespace has an effect; classflags is checked for form and ignored. No
    // semicolon is required.
    void Pragma() {
        Shift();
        const int line = cur_.line, col = cur_.column;
        const std::string name = Ident("a pragma name");
        if (EqualNoCase(name, "autorecover")) return;
        if (!EqualNoCase(name, "namespace") && !EqualNoCase(name, "classflags"))
            throw Failure{line, col, "unknown pragma " + name};
        Expect("(");
        if (cur_.kind != Tok::String) Fail("expected a string");
        std::string arg = cur_.text;
        Shift();
        while (IsPunct(",")) {
            Shift();
            if (cur_.kind != Tok::String) Fail("expected a string");
            Shift();
        }
        Expect(")");
        if (EqualNoCase(name, "namespace")) ns_ = NormalizeNamespace(arg);
    }

    std::string Strings() {
        // Adjacent strings are joined, so "ab" "cd" gives abcd. Callers check first that a string
        // is there, since none would give an empty result.
        std::string s;
        while (cur_.kind == Tok::String) {
            s += cur_.text;
            Shift();
        }
        return s;
    }

    // cur_ must be a Number token; its text and position are copied before Shift replaces them,
    // for use in the error.
    int64_t Number() {
        std::string t = cur_.text;
        const int line = cur_.line, col = cur_.column;
        Shift();
        bool neg = !t.empty() && t[0] == '-';
        std::string_view d(t);
        if (neg) d.remove_prefix(1);
        int base = 10;
        // The sign is already off, so -0x10 gives -16. Without the prefix the number is decimal
        // even with a leading zero: 010 is 10.
        if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
            base = 16;
            d.remove_prefix(2);
        }
        uint64_t v = 0;
        auto r = std::from_chars(d.data(), d.data() + d.size(), v, base);
        // The pointer test refuses leftovers, such as the "ab" of 12ab. The limit keeps the cast
        // and the negation within int64_t, so the largest size is 9223372036854775807 with either
        // sign.
        if (r.ec != std::errc() || r.ptr != d.data() + d.size() || v > static_cast<uint64_t>(INT64_MAX))
            throw Failure{line, col, "bad number '" + t + "'"};
        return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    }

    // A qualifier's scalar value, as text (numbers kept as text in arrays).
    Qualifier QualifierValue(std::string name) {
        // A qualifier without a value means true, as in [key].
        Qualifier q{std::move(name), true};
        if (IsPunct("(")) {
            Shift();
            if (cur_.kind == Tok::String) {
                q.value = Strings();
            } else if (cur_.kind == Tok::Number) {
                q.value = Number();
            } else if (IsWord("true") || IsWord("false")) {
                q.value = IsWord("true");
                Shift();
            } else {
                Fail("expected a qualifier value");
            }
            Expect(")");
        } else if (IsPunct("{")) {
            Shift();
            std::vector<std::string> items;
            for (;;) {
                if (cur_.kind == Tok::String) {
                    items.push_back(Strings());
                } else if (cur_.kind == Tok::Number) {
                    // The text is kept as written, so 0x10 stays "0x10". It must be copied before
                    // Number, which is called only to check the token and move on.
                    items.push_back(cur_.text);
                    Number();
                } else {
                    Fail("expected a string or a number in the qualifier's array");
                }
                if (IsPunct("}")) break;
                Expect(",");
            }
            Shift();
            q.value = std::move(items);
        }
        if (IsPunct(":")) {
            Shift();
            // One or more flavors follow the colon without commas; the comma or bracket after them
            // ends the loop.
            do {
                bool known = false;
                for (const char* f : kFlavors) known = known || IsWord(f);
                if (!known) Fail("unknown qualifier flavor");
                Shift();
            } while (cur_.kind == Tok::Ident);
        }
        return q;
    }

    std::vector<Qualifier> QualifierList() {
        Expect("[");
        std::vector<Qualifier> list;
        for (;;) {
            const int line = cur_.line, col = cur_.column;
            std::string name = Ident("a qualifier name");
            // cpp_quote lines go to a generated header, one qualifier per
            // line; any other qualifier may be given once.
            if (!EqualNoCase(name, "cpp_quote"))
                for (const auto& q : list)
                    if (EqualNoCase(q.name, name)) throw Failure{line, col, "qualifier " + name + " given twice"};
            list.push_back(QualifierValue(std::move(name)));
            if (IsPunct("]")) break;
            Expect(",");
        }
        Shift();
        return list;
    }

    // A type: a CIM type name, "object", or an embedded class's name.
    void Type(Property* p) {
        const std::string t = Ident("a type");
        // Known CIM names come first, and any other identifier is taken as an embedded class's
        // name, without a check here that such a class is declared.
        if (auto ct = CimTypeFromName(t)) {
            p->type = *ct;
            if (p->type == CimType::Object && IsPunct(":")) {
                Shift();
                p->objectClass = Ident("a class name after 'object:'");
            }
        } else {
            p->type = CimType::Object;
            p->objectClass = t;
        }
        if (IsWord("ref")) {
            Shift();
            // Replaces the type but keeps objectClass, so "Foo ref" is a reference that still
            // names Foo.
            p->type = CimType::Reference;
        }
    }

    void ArraySuffix(Property* p) {
        if (!IsPunct("[")) return;
        Shift();
        p->array = true;
        // Empty brackets mean an array without a fixed count; a given count must be from 1 to
        // 65535.
        if (cur_.kind == Tok::Number) {
            const int line = cur_.line, col = cur_.column;
            int64_t n = Number();
            if (n <= 0 || n > 65535) throw Failure{line, col, "bad array size"};
            p->fixedCount = static_cast<uint32_t>(n);
        }
        Expect("]");
    }

    // "object:NAME" in a CIMTYPE qualifier names the embedded class.
    static void ApplyCimType(Property* p) {
        auto t = p->TextQualifier("CIMTYPE");
        if (!t) return;
        std::string_view s = *t;
        // "object:" is 7 characters long, so a longer text is needed for a name to follow. A class
        // already named in the declaration takes precedence over the qualifier.
        if (s.size() > 7 && EqualNoCase(s.substr(0, 7), "object:") && p->type == CimType::Object &&
            p->objectClass.empty())
            p->objectClass = std::string(s.substr(7));
    }

    Value DefaultValue(const Property& p) {
        if (cur_.kind == Tok::String) return Value::Str(nt::Widen(Strings()));
        // A negative default is kept as its 64-bit two's complement pattern: -1 is stored as
        // 18446744073709551615.
        if (cur_.kind == Tok::Number) return Value::Int(static_cast<uint64_t>(Number()));
        if (IsWord("true") || IsWord("false")) {
            bool b = IsWord("true");
            Shift();
            return Value::Bool(b);
        }
        if (IsWord("null")) {
            Shift();
            return Value::Null();
        }
        (void)p;
        Fail("expected a default value");
    }

    // Starts on the class name. A property and a method look alike until the token after the name,
    // so both are first read into a Property, and a "(" moves the qualifiers and type into a
    // Method.
    Class ClassBody() {
        Class c;
        c.name = Ident("a class name");
        c.ns = ns_;
        if (IsPunct(":")) {
            Shift();
            c.superclass = Ident("a superclass name");
        }
        Expect("{");
        while (!IsPunct("}")) {
            std::vector<Qualifier> q;
            if (IsPunct("[")) q = QualifierList();
            Property p;
            p.qualifiers = std::move(q);
            const bool isVoid = IsWord("void");
            if (isVoid) Shift();
            else Type(&p);
            const int line = cur_.line, col = cur_.column;
            p.name = Ident("a property or method name");
            if (IsPunct("(")) {
                Method m;
                m.qualifiers = std::move(p.qualifiers);
                m.name = p.name;
                if (!isVoid) m.returnType = p.type;
                Shift();
                while (!IsPunct(")")) {
                    Parameter a;
                    if (IsPunct("[")) a.qualifiers = QualifierList();
                    Type(&a);
                    const int pline = cur_.line, pcol = cur_.column;
                    a.name = Ident("a parameter name");
                    ArraySuffix(&a);
                    ApplyCimType(&a);
                    a.in = a.Has("in");
                    a.out = a.Has("out");
                    // A parameter may be both in and out, but needs at least one of the two.
                    if (!a.in && !a.out) throw Failure{pline, pcol, "parameter " + a.name + " is neither in nor out"};
                    if (auto id = a.IntQualifier("ID")) {
                        if (*id < 0 || *id > 255) Fail("bad ID");
                        a.id = static_cast<uint32_t>(*id);
                    }
                    m.parameters.push_back(std::move(a));
                    if (IsPunct(")")) break;
                    Expect(",");
                }
                Shift();
                // Names are compared without case and parameters are not considered, so a method
                // cannot be overloaded.
                for (const auto& other : c.methods)
                    if (EqualNoCase(other.name, m.name)) throw Failure{line, col, "method " + m.name + " declared twice"};
                c.methods.push_back(std::move(m));
            } else {
                if (isVoid) throw Failure{line, col, "a property cannot be void"};
                ArraySuffix(&p);
                ApplyCimType(&p);
                if (IsPunct("=")) {
                    Shift();
                    p.defaultValue = DefaultValue(p);
                }
                if (c.PropertyIndex(p.name) >= 0) throw Failure{line, col, "property " + p.name + " declared twice"};
                // A size property must be an integer declared before the array it sizes.
                if (auto size = p.TextQualifier("WmiSizeIs")) {
                    // p is not in the list yet, so an array can name neither itself nor a later
                    // property. With uint32 Count declared first, WmiSizeIs("Count") finds it; an
                    // array as the size is refused.
                    int i = c.PropertyIndex(*size);
                    if (i < 0 || !IsInteger(c.properties[static_cast<size_t>(i)].type) ||
                        c.properties[static_cast<size_t>(i)].array)
                        throw Failure{line, col, "WmiSizeIs of " + p.name + " names no integer property"};
                }
                if (auto id = p.IntQualifier("WmiDataId")) {
                    if (*id < 1 || *id > 65535) throw Failure{line, col, "bad WmiDataId"};
                    // The id must be unique among this class's own properties; the superclass is
                    // not consulted. A property without the qualifier yields an empty optional,
                    // which never equals id.
                    for (const auto& other : c.properties)
                        if (other.IntQualifier("WmiDataId") == id)
                            throw Failure{line, col, "WmiDataId " + std::to_string(*id) + " used twice"};
                }
                c.properties.push_back(std::move(p));
            }
            Expect(";");
        }
        Shift();
        Expect(";");
        // Comes after the last member has been added and all checks have passed.
        c.Seal();
        return c;
    }

    Lexer lex_;
    Token cur_;
    std::string ns_;
};

}  // namespace

// Brings different spellings of a namespace to one form, so that they compare equal: lower case,
// backslashes and none at the end. Slashes are turned first, so the server test below needs to
// know only one separator.
std::string NormalizeNamespace(std::string_view ns) {
    std::string s(ns);
    for (char& c : s) {
        if (c == '/') c = '\\';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (s.size() > 2 && s[0] == '\\' && s[1] == '\\') {
        // Drops the server part: \\.\root\cimv2 has its next backslash at index 3, and what
        // follows is root\cimv2. A server with no namespace after it gives an empty string.
        size_t end = s.find('\\', 2);
        s = end == std::string::npos ? std::string() : s.substr(end + 1);
    }
    while (!s.empty() && s.back() == '\\') s.pop_back();
    return s;
}

// The result is all or nothing: after an error no classes are returned, not even those parsed
// before it. Only Failure is caught, so running out of memory still reaches the caller as an
// exception.
MofResult ParseMof(std::string_view text, std::string_view defaultNamespace) {
    MofResult r;
    try {
        Parser p(text, NormalizeNamespace(defaultNamespace));
        r.classes = p.File();
    } catch (const Failure& f) {
        r.ok = false;
        r.classes.clear();
        r.error = {f.line, f.column, f.message};
    }
    return r;
}

}  // namespace wmi
