/*
 * Turns the bytes of an INF text into sections of keyed lines, in two passes. Parse decodes the
 * bytes to UTF-16 and walks the lines, handing those that are not blank, comments or headers to
 * SplitLine; once all sections are known, Substitute replaces the %names%. Both helpers report
 * failure as false with a text, to which Parse adds the line number, and no partial File is
 * returned. Find and FindLine return pointers into the File, so these last only while it lives and
 * its vectors are unchanged.
 */
#include "inf_parser.h"

#include "nt/ntdef.h"

namespace win32::inf {

namespace {

// Counted in UTF-16 units on the raw line, before blanks and the carriage return are trimmed.
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxFields = 64;

// Folds ASCII letters only, whatever the locale; other letters must match exactly.
char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The carriage return is dropped at the end only, which takes care of CR LF text, since Parse
// splits at the line feed.
std::u16string Trim(std::u16string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == u' ' || s[a] == u'\t')) ++a;
    while (b > a && (s[b - 1] == u' ' || s[b - 1] == u'\t' || s[b - 1] == u'\r')) --b;
    return std::u16string(s.substr(a, b - a));
}

std::u16string Decode(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
        std::u16string out;
        // Low byte first: 41 00 becomes 0x0041, 'A'. The casts keep bytes of 0x80 and up from
        // being sign-extended, and an odd last byte is ignored.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            out += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
        return out;
    }
    // Left in, the mark would become the first character of line one and hide a '[' there.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return nt::Widen(bytes);
}

// One raw line into key and fields: commas split outside quotes, '=' before
// the first comma or quote ends the key, ';' outside quotes ends the line.
bool SplitLine(std::u16string_view text, Line* line, std::string* what) {
    std::vector<std::u16string> fields;
    std::u16string cur;
    bool quoted = false, sawQuote = false, keyDone = false;
    size_t quotedEnd = 0;  // blanks after the closing quote are dropped
    // A quoted field keeps the blanks inside its quotes. For " a " followed by two blanks, cur has
    // five characters and quotedEnd is 3, so only the last two go.
    auto finish = [&](std::u16string& f) {
        if (!sawQuote) return Trim(f);
        size_t end = f.size();
        while (end > quotedEnd && (f[end - 1] == u' ' || f[end - 1] == u'\t' || f[end - 1] == u'\r')) --end;
        return f.substr(0, end);
    };
    std::u16string key;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (quoted) {
            if (c == u'"') {
                // A doubled quote inside quotes stands for one: "a""b" gives a"b.
                if (i + 1 < text.size() && text[i + 1] == u'"') {
                    cur += u'"';
                    ++i;
                } else {
                    quoted = false;
                    quotedEnd = cur.size();
                }
            } else {
                cur += c;
            }
            // Inside quotes a comma, semicolon or equals sign is plain text, so the checks below
            // are skipped.
            continue;
        }
        if (c == u'"') {
            // Blanks before the opening quote are not part of the field.
            if (!sawQuote && Trim(cur).empty()) cur.clear();
            quoted = sawQuote = true;
            continue;
        }
        if (c == u';') break;
        // Only the first '=' can end a key: A=b=c gives the key A and the field b=c.
        if (c == u'=' && !keyDone && fields.empty() && !sawQuote) {
            key = Trim(cur);
            if (key.empty()) {
                *what = "a key is empty";
                return false;
            }
            keyDone = true;
            cur.clear();
            continue;
        }
        if (c == u',') {
            fields.push_back(finish(cur));
            cur.clear();
            sawQuote = false;
            quotedEnd = 0;
            if (fields.size() > kMaxFields) {
                *what = "too many fields";
                return false;
            }
            continue;
        }
        cur += c;
    }
    if (quoted) {
        *what = "a quote is not closed";
        return false;
    }
    // The last field has no comma after it, so it is added here. A trailing comma therefore yields
    // an empty last field.
    fields.push_back(finish(cur));
    // Needed besides the check in the loop: 64 commas pass there with 64 fields, and the push
    // above makes it 65.
    if (fields.size() > kMaxFields) {
        *what = "too many fields";
        return false;
    }
    // A lone empty field is an empty value ("Key =").
    line->key = std::move(key);
    line->fields = std::move(fields);
    return true;
}

// %name% from [Strings]; %% is a percent sign.
bool Substitute(std::u16string* field, const Section* strings, std::string* what) {
    if (field->find(u'%') == std::u16string::npos) return true;
    // The result is built aside, so a failure leaves the field as it was. Inserted text is not
    // scanned again, so a percent sign in a definition stays as it is.
    std::u16string out;
    for (size_t i = 0; i < field->size(); ++i) {
        if ((*field)[i] != u'%') {
            out += (*field)[i];
            continue;
        }
        size_t end = field->find(u'%', i + 1);
        if (end == std::u16string::npos) {
            *what = "a %string% is not closed";
            return false;
        }
        std::u16string_view name(field->data() + i + 1, end - i - 1);
        if (name.empty()) {
            out += u'%';
        } else if (name == u"10" || name == u"11" || name == u"12") {
            // The system folders' directory IDs.
            out += name == u"10" ? u"C:\\Windows" : name == u"11" ? u"C:\\Windows\\System32" : u"C:\\Windows\\System32\\drivers";
        } else {
            // The search does not stop at a match, so the last of several definitions with the
            // same key is used.
            const Line* def = nullptr;
            if (strings)
                for (const auto& l : strings->lines)
                    if (EqualNoCase(l.key, name)) def = &l;
            if (!def || def->fields.empty()) {
                *what = "[Strings] has no " + nt::Narrow(std::u16string(name));
                return false;
            }
            out += def->fields[0];
        }
        // Continues after the closing percent sign, which must not open another name.
        i = end;
    }
    *field = std::move(out);
    return true;
}

}  // namespace

// Comparing lengths first is valid because Fold maps one unit to one unit.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

const Section* File::Find(std::u16string_view name) const {
    for (const auto& s : sections)
        if (EqualNoCase(s.name, name)) return &s;
    return nullptr;
}

// Null means either no such section or no such key. Keys are compared after substitution, and an
// empty key finds the first line that has none.
const Line* File::FindLine(std::u16string_view section, std::u16string_view key) const {
    const Section* s = Find(section);
    if (!s) return nullptr;
    for (const auto& l : s->lines)
        if (EqualNoCase(l.key, key)) return &l;
    return nullptr;
}

// The error pointer may be null; it is written only on failure.
std::optional<File> Parse(std::string_view bytes, ParseError* error) {
    const std::u16string text = Decode(bytes);
    File file;
    Section* current = nullptr;
    unsigned number = 0;
    size_t pos = 0;
    // Captures number by reference, so it reports the line being worked on when it is called.
    auto fail = [&](std::string what) -> std::optional<File> {
        if (error) *error = {number, std::move(what)};
        return std::nullopt;
    };
    while (pos <= text.size()) {
        size_t end = text.find(u'\n', pos);
        if (end == std::u16string::npos) end = text.size();
        std::u16string_view raw(text.data() + pos, end - pos);
        pos = end + 1;
        ++number;
        if (raw.size() > kMaxLine) return fail("the line is too long");
        const std::u16string t = Trim(raw);
        if (t.empty() || t[0] == u';') continue;
        if (t[0] == u'[') {
            size_t close = t.find(u']');
            if (close == std::u16string::npos) return fail("a section header is not closed");
            std::u16string name = Trim(std::u16string_view(t).substr(1, close - 1));
            if (name.empty()) return fail("a section has no name");
            const std::u16string rest = Trim(std::u16string_view(t).substr(close + 1));
            if (!rest.empty() && rest[0] != u';') return fail("text after a section header");
            // A section named twice continues where it was.
            current = nullptr;
            for (auto& s : file.sections)
                if (EqualNoCase(s.name, name)) current = &s;
            if (!current) {
                // Adding a section may move the others in memory, so current is taken afresh from
                // the vector afterwards.
                file.sections.push_back({std::move(name), {}});
                current = &file.sections.back();
            }
            continue;
        }
        if (!current) return fail("a line before the first section");
        Line line;
        line.number = number;
        std::string what;
        if (!SplitLine(t, &line, &what)) return fail(what);
        current->lines.push_back(std::move(line));
        if (pos > text.size()) break;
    }
    // Strings are replaced once the whole file is read: [Strings] may come last.
    const Section* strings = file.Find(u"Strings");
    Section stringsCopy;
    if (strings) stringsCopy = *strings;
    for (auto& s : file.sections) {
        // Definitions stay as written; a %name% inside [Strings] is not replaced.
        if (EqualNoCase(s.name, u"Strings")) continue;
        for (auto& l : s.lines) {
            // Points errors at the line being substituted rather than at the last line read.
            number = l.number;
            std::string what;
            if (!Substitute(&l.key, strings ? &stringsCopy : nullptr, &what)) return fail(what);
            for (auto& f : l.fields)
                if (!Substitute(&f, strings ? &stringsCopy : nullptr, &what)) return fail(what);
        }
    }
    return file;
}

}  // namespace win32::inf
