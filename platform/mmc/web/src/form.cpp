// The actions a page posts: the form body decoded and checked field by
// field before anything of it reaches the console.
#include <charconv>
#include <map>

#include "mmc/web.h"

namespace mmc::web {

namespace {

// Turns a posted form body into one checked Action, or into an error text. The body is split at
// '&' and '=' first, then each piece goes through Unescape and Utf8ToUtf16, so an escaped
// separator stays part of its value. ParseAction collects the fields in one pass and reads them by
// op in a second, so their order in the body does not matter. Nothing here asks the console
// whether a path, row or id exists.
constexpr size_t kMaxBody = 64 * 1024;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent escapes and '+' decoded; false for a broken escape.
bool Unescape(std::string_view in, std::string* out) {
    out->clear();
    for (size_t k = 0; k < in.size(); ++k) {
        const char c = in[k];
        if (c == '+') {
            *out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the input: "%41" has size 3 and passes at k = 0, while
            // "%4" has size 2 and is refused.
            if (k + 2 >= in.size()) return false;
            const int hi = HexDigit(in[k + 1]), lo = HexDigit(in[k + 2]);
            if (hi < 0 || lo < 0) return false;
            *out += static_cast<char>(hi * 16 + lo);
            k += 2;
        } else {
            *out += c;
        }
    }
    return true;
}

// Strict UTF-8 to UTF-16: no overlong forms, no surrogates, nothing past
// U+10FFFF, no NUL.
bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
    out->clear();
    for (size_t i = 0; i < in.size();) {
        const auto b = static_cast<unsigned char>(in[i]);
        char32_t cp;
        size_t need;
        // The smallest code point that needs this many bytes. The bytes C0 AF decode to 0x2F,
        // below 0x80, and so are refused as an overlong form.
        char32_t min;
        if (b < 0x80) {
            cp = b, need = 0, min = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F, need = 1, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F, need = 2, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07, need = 3, min = 0x10000;
        } else {
            return false;
        }
        // Index i + need is the last byte of the sequence, so a text cut off in mid-character
        // fails here before the loop reads past the end.
        if (i + need >= in.size()) return false;
        for (size_t k = 1; k <= need; ++k) {
            const auto c = static_cast<unsigned char>(in[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) return false;
        if (cp >= 0x10000) {
            // A surrogate pair carries the 20 bits left after the subtraction: U+1F600 leaves
            // 0xF600, which gives D83D and DE00.
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        i += need + 1;
    }
    return true;
}

// A decimal number in [min, max], digits only.
bool Number(std::string_view text, long long min, long long max, long long* value) {
    // Eighteen digits always fit a long long, so the conversion cannot overflow. Leading zeros
    // count towards the limit.
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
    *value = v;
    return true;
}

}  // namespace

// On failure the reason goes to *error, if one is given; on success *error is left untouched.
std::optional<Action> ParseAction(std::string_view body, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<Action> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    if (body.size() > kMaxBody) return fail("the form is too large");

    // Every field once; a dialog's edit fields ("t<id>") kept in order.
    std::map<std::string, std::u16string> fields;
    std::vector<std::pair<int, std::u16string>> texts;
    size_t start = 0;
    // The bound is inclusive so that an empty body or a trailing '&' gives one last empty pair,
    // which ends the loop. After a last pair that is not empty, start is size + 1.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view pair = body.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) {
            if (end == body.size()) break;
            continue;
        }
        // Without '=' the whole pair is the name and the value is empty; later '=' signs belong to
        // the value.
        const size_t eq = pair.find('=');
        std::string name, raw;
        if (!Unescape(pair.substr(0, eq), &name) ||
            !Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &raw))
            return fail("a broken percent escape");
        std::u16string value;
        if (!Utf8ToUtf16(raw, &value)) return fail("the field " + name + " is not UTF-8 text");
        // Only 't' followed by digits names an edit field; a bare "t" falls through to the unknown
        // names.
        if (name.size() > 1 && name[0] == 't' && name.find_first_not_of("0123456789", 1) == std::string::npos) {
            long long id = 0;
            if (!Number(std::string_view(name).substr(1), 0, 0xFFFF, &id)) return fail("a bad control id " + name);
            // Compared by number, so "t7" and "t07" count as the same field given twice.
            for (const auto& t : texts)
                if (t.first == id) return fail("the field " + name + " is given twice");
            texts.emplace_back(static_cast<int>(id), std::move(value));
            continue;
        }
        if (name != "op" && name != "path" && name != "item" && name != "row" && name != "id")
            return fail("an unknown field " + name);
        if (!fields.emplace(name, std::move(value)).second) return fail("the field " + name + " is given twice");
    }

    // An empty value counts as missing here. The edit fields do not pass through this, so a
    // dialog's text may be emptied.
    auto field = [&](const char* name) -> const std::u16string* {
        auto it = fields.find(name);
        return it == fields.end() || it->second.empty() ? nullptr : &it->second;
    };
    auto number = [&](const char* name, long long min, long long max, long long* v) {
        const std::u16string* f = field(name);
        if (!f) return false;
        std::string ascii;
        for (char16_t c : *f) {
            // Checked before the cast, which would otherwise cut U+0131 down to 0x31, the digit
            // '1'.
            if (c > 0x7F) return false;
            ascii += static_cast<char>(c);
        }
        return Number(ascii, min, max, v);
    };

    const std::u16string* op = field("op");
    if (!op) return fail("no op");
    Action a;
    static const std::map<std::u16string, Action::Kind> kinds = {
        {u"expand", Action::Expand},         {u"collapse", Action::Collapse},
        {u"select", Action::Select},         {u"row", Action::SelectRow},
        {u"menu", Action::Menu},             {u"toolbar", Action::Toolbar},
        {u"helptopics", Action::HelpTopics}, {u"dialog", Action::DialogButton},
        {u"dialogclose", Action::DialogClose}, {u"msgbox", Action::MessageBox},
    };
    auto kind = kinds.find(*op);
    if (kind == kinds.end()) return fail("an unknown op");
    a.kind = kind->second;
    long long v = 0;
    // Known fields that the op does not need are dropped without an error:
    // "op=expand&path=X&row=3" gives an Expand with index 0.
    switch (a.kind) {
        case Action::Expand:
        case Action::Collapse:
        case Action::Select:
            if (!field("path")) return fail("no path");
            a.path = *field("path");
            break;
        case Action::SelectRow:
            if (!number("row", 0, 1'000'000, &v)) return fail("no row number");
            a.index = static_cast<size_t>(v);
            break;
        case Action::Menu:
            if (!field("item")) return fail("no menu item");
            a.item = *field("item");
            break;
        case Action::Toolbar:
        case Action::DialogButton:
        case Action::MessageBox:
            // The upper bound is the largest 32-bit int, so the cast below loses nothing.
            if (!number("id", 0, 0x7FFFFFFF, &v)) return fail("no id");
            a.id = static_cast<int>(v);
            break;
        case Action::HelpTopics:
        case Action::DialogClose:
            break;
    }
    // Checked only now because the edit fields may come before the op in the body.
    if (a.kind != Action::DialogButton && !texts.empty()) return fail("edit fields belong to a dialog");
    a.texts = std::move(texts);
    return a;
}

}  // namespace mmc::web
