// The page: the console's view as HTML. Every text shown comes from
// snap-ins, storage or other hosts, so every one is escaped, in element
// content and in attribute values alike.
#include <map>

#include "mmc/web.h"

namespace mmc::web {

namespace {

// Builds the console's page and the help page as strings, from a View and the extras alone,
// without changing either. RenderPage puts the parts in order and calls the helpers, which append
// to one output string; nearly every control is an ActionButton form whose hidden fields are the
// ones ParseAction reads. Scope items are addressed by their texts joined with '/', so Tree and
// Paths must build these paths alike. While a dialog or message box is open, the other actions are
// drawn disabled. Text is escaped at the point where it enters the markup, help topics by a filter
// of their own.
std::string N(std::u16string_view s) { return nt::Narrow(s); }
// For text put straight into markup. Values handed to ActionButton as fields go through N instead,
// since it escapes them itself: escaped twice, "R&D" would be posted as "R&amp;D".
std::string E(std::u16string_view s) { return EscapeHtml(N(s)); }

// A button that posts one action: hidden fields, then the button.
std::string ActionButton(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& label,
                         const std::string& attrs = "", bool enabled = true) {
    std::string out = "<form method=\"post\" action=\"/act\" class=\"inline\">";
    // Only the values are escaped here. The field names, the label and attrs go in as they are, so
    // a caller must escape any outside text in them first.
    for (const auto& [name, value] : fields)
        out += "<input type=\"hidden\" name=\"" + name + "\" value=\"" + EscapeHtml(value) + "\">";
    // A disabled button only keeps the browser from submitting; it does not stop a request made in
    // another way.
    out += "<button type=\"submit\"" + attrs + (enabled ? "" : " disabled") + ">" + label + "</button></form>";
    return out;
}

// Draws one node and, by recursion, those below it. The path is the texts from the top node down
// joined with '/', such as "Computer Management (Local)/Widgets (local)", and is what the node's
// buttons post. Both buttons are disabled while a modal window is open.
void Tree(const ScopeNode& node, const std::string& path, bool modal, std::string* out) {
    const std::string text = N(node.text);
    *out += "<li>";
    const bool expanded = node.expanded;
    // The escaped copy is for the data-path attributes; the fields take the plain path.
    const std::string p = EscapeHtml(path);
    *out += ActionButton({{"op", expanded ? "collapse" : "expand"}, {"path", path}}, expanded ? "&minus;" : "+",
                         " class=\"toggle\" data-op=\"" + std::string(expanded ? "collapse" : "expand") +
                             "\" data-path=\"" + p + "\" title=\"" + (expanded ? "Collapse" : "Expand") + "\"",
                         !modal);
    *out += ActionButton({{"op", "select"}, {"path", path}}, EscapeHtml(text),
                         " class=\"node" + std::string(node.selected ? " selected" : "") +
                             "\" data-op=\"select\" data-path=\"" + p + "\"",
                         !modal);
    // An empty list is not written, but a node without children still has its toggle button.
    if (!node.children.empty()) {
        *out += "<ul>";
        for (const auto& c : node.children) Tree(c, path + "/" + N(c.text), modal, out);
        *out += "</ul>";
    }
    *out += "</li>";
}

// The paths of the scope items shown, by id (rows that are scope items
// open them).
void Paths(const ScopeNode& node, const std::u16string& path, std::map<HSCOPEITEM, std::u16string>* out) {
    // The root itself gets no entry and adds nothing to the paths, as in the tree, where drawing
    // starts at its children. A top item's path is therefore its bare text, with no leading '/'.
    for (const auto& c : node.children) {
        const std::u16string p = path.empty() ? c.text : path + u"/" + c.text;
        (*out)[c.id] = p;
        Paths(c, p, out);
    }
}

// Draws a menu and its submenus by recursion. The prefix holds the submenu texts passed so far,
// each followed by '/', so an item Widget in a submenu New posts "New/Widget", the form that
// Action::item takes.
void Menu(const std::vector<MenuItem>& items, const std::u16string& prefix, std::string* out) {
    *out += "<ul class=\"menu\">";
    for (const auto& m : items) {
        if (m.separator) {
            *out += "<li class=\"sep\"><hr></li>";
            continue;
        }
        const std::u16string name = prefix + NoAmpersand(m.text);
        *out += "<li>";
        // An entry with items of its own is only a heading: it posts nothing, and its grayed and
        // disabled flags are not looked at.
        if (!m.items.empty()) {
            *out += "<span class=\"submenu\">" + E(NoAmpersand(m.text)) + " &#9656;</span>";
            Menu(m.items, name + u"/", out);
        } else {
            // The check mark is part of the label alone; the posted name stays without it.
            std::string label = (m.checked ? "&#10003; " : "") + E(NoAmpersand(m.text));
            *out += ActionButton({{"op", "menu"}, {"item", N(name)}}, label,
                                 " data-op=\"menu\" data-item=\"" + E(name) + "\" title=\"" + E(m.statusText) + "\"",
                                 !m.grayed && !m.disabled);
        }
        *out += "</li>";
    }
    *out += "</ul>";
}

// The edit fields and the buttons share one form, so whichever button is pressed posts the fields'
// texts along with it. Close is a form of its own and posts no texts.
void Dialog(const DialogView& d, std::string* out) {
    *out += "<div class=\"modal\"><form method=\"post\" action=\"/act\" id=\"dialog\" class=\"dialog\">";
    *out += "<input type=\"hidden\" name=\"op\" value=\"dialog\">";
    *out += "<h2 class=\"caption\">" + E(d.caption) + "</h2>";
    // Gathered apart so that the buttons stand together below the other controls, wherever they
    // come in the control list.
    std::string buttons;
    for (const auto& c : d.controls) {
        const std::u16string cls = c.windowClass;
        const std::string id = std::to_string(c.id);
        if (cls == u"EDIT" || cls == u"Edit" || cls == u"edit") {
            // A browser still posts a read-only field but leaves out a disabled one, so the texts
            // that arrive may be fewer than the fields shown.
            const bool readOnly = (c.style & ES_READONLY) != 0;
            *out += "<div class=\"field\"><input type=\"text\" name=\"t" + id + "\" data-ctl=\"" + id + "\" value=\"" +
                    E(c.text) + "\"" + (c.limit > 0 ? " maxlength=\"" + std::to_string(c.limit) + "\"" : "") +
                    (readOnly ? " readonly" : "") + (c.enabled ? "" : " disabled") +
                    (c.focused ? " autofocus" : "") + "></div>";
        } else if (cls == u"BUTTON" || cls == u"Button" || cls == u"button") {
            // A group box is also of the button class; the low four bits of the style tell it
            // apart. It becomes a heading, not something to press.
            if ((c.style & 0xF) == BS_GROUPBOX) {
                *out += "<div class=\"group\">" + E(NoAmpersand(c.text)) + "</div>";
                continue;
            }
            // The button itself carries the name "id", and a browser sends only the pressed
            // button's value, so pressing control 1 posts "id=1" with the hidden "op=dialog".
            buttons += "<button type=\"submit\" name=\"id\" value=\"" + id + "\" data-ctl=\"" + id + "\"" +
                       (c.enabled ? "" : " disabled") + ">" + E(NoAmpersand(c.text)) + "</button> ";
        } else {
            // Icons and black frames are left out, as they have no text to show.
            if ((c.style & 0xF) == SS_ICON || (c.style & 0xF) == SS_BLACKFRAME) continue;
            *out += "<div class=\"static\" data-ctl=\"" + id + "\">" + E(NoAmpersand(c.text)) + "</div>";
        }
    }
    *out += "<div class=\"buttons\">" + buttons + "</div></form>";
    *out += ActionButton({{"op", "dialogclose"}}, "Close (Esc)", " data-op=\"dialogclose\"");
    *out += "</div>";
}

void Box(const MessageBoxRecord& box, std::string* out) {
    *out += "<div class=\"modal\"><div id=\"msgbox\" class=\"dialog\">";
    *out += "<h2 class=\"caption\">" + E(box.caption) + "</h2>";
    *out += "<p class=\"boxtext\">" + E(box.text) + "</p><div class=\"buttons\">";
    std::vector<std::pair<int, const char*>> buttons;
    // The low four bits choose the set of buttons and the higher ones the icon and other options:
    // MB_YESNO with MB_ICONQUESTION is 0x24, and 0x24 & 0xF is 4, MB_YESNO again.
    switch (box.style & 0xF) {
        case MB_OKCANCEL: buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}}; break;
        case MB_YESNOCANCEL: buttons = {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}}; break;
        case MB_YESNO: buttons = {{IDYES, "Yes"}, {IDNO, "No"}}; break;
        default: buttons = {{IDOK, "OK"}}; break;
    }
    for (const auto& [id, label] : buttons)
        *out += ActionButton({{"op", "msgbox"}, {"id", std::to_string(id)}}, label,
                             " data-op=\"msgbox\" data-id=\"" + std::to_string(id) + "\"");
    *out += "</div></div></div>";
}

// Written into the page unescaped, so it must stay a constant without outside text. The rule for
// "#help .text" keeps the line breaks of plain topics and depends on the class that TopicDiv sets.
constexpr const char* kStyle =
    "body{font-family:sans-serif;font-size:14px;margin:0}"
    "header{background:#234;color:#fff;padding:6px 10px}"
    "main{display:flex;gap:12px;padding:8px}"
    "#tree{min-width:280px}#tree ul{list-style:none;padding-left:16px;margin:0}"
    "form.inline{display:inline;margin:0}"
    "button.node{border:none;background:none;cursor:pointer}button.node.selected{background:#cde;font-weight:bold}"
    "button.toggle{width:22px;padding:0}"
    "table{border-collapse:collapse}th,td{border:1px solid #bbb;padding:2px 6px;text-align:left}"
    "tr.selected{background:#cde}td.right{text-align:right}"
    ".menu{list-style:none;padding-left:12px}.menu button{min-width:160px;text-align:left}"
    ".modal{border:2px solid #234;background:#f4f4f8;padding:10px;margin:8px;max-width:560px}"
    ".caption{font-size:16px;margin:0 0 8px}.static{margin:4px 0}.field input{width:360px}"
    ".buttons{margin-top:8px}.notice{background:#fee;border:1px solid #c66;padding:4px 8px;margin:8px}"
    "#help .text{white-space:pre-line}#help .topic{border:1px solid #bbb;padding:8px;background:#fff}"
    "#status{border-top:1px solid #bbb;padding:4px 10px;color:#333}";

}  // namespace

std::string HelpTopicHtml(std::string_view t);

namespace {

// A topic with markup flows as its markup says; plain text keeps its lines.
std::string TopicDiv(std::string_view text) {
    const std::string shown = HelpTopicHtml(text);
    // The filter turns each '<' it does not keep into "&lt;", so one still present means a kept
    // element. A topic that only says "a < b" counts as plain text.
    const bool markup = shown.find('<') != std::string::npos;
    return std::string("<div class=\"topic") + (markup ? "" : " text") + "\">" + shown + "</div>";
}

}  // namespace

// Each character is looked at once, so the '&' of an entity just written is not escaped again.
// Going byte by byte does not harm UTF-8, whose multi-byte characters hold no ASCII bytes.
std::string EscapeHtml(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Copies a listed element or entity through whole and escapes everything else one character at a
// time. Anything that does not match exactly becomes visible text: "<b>" is kept, while "<B>",
// "<br/>" and "<p class=x>" are shown as written.
std::string HelpTopicHtml(std::string_view t) {
    static const char* const kTags[] = {"h1", "h2", "h3", "p", "ul", "ol", "li", "b", "i",
                                        "em", "strong", "code", "pre", "br"};
    static const char* const kEntities[] = {"amp", "lt", "gt", "quot", "#39", "nbsp"};
    std::string out;
    for (size_t k = 0; k < t.size(); ++k) {
        const char c = t[k];
        if (c == '<') {
            const size_t close = t.find('>', k);
            if (close != std::string_view::npos) {
                std::string_view name = t.substr(k + 1, close - k - 1);
                // One slash is dropped so that closing tags match the same list; "</b>" is looked
                // up as "b".
                if (!name.empty() && name[0] == '/') name.remove_prefix(1);
                bool known = false;
                for (const char* tag : kTags) known = known || name == tag;
                if (known) {
                    out.append(t.substr(k, close - k + 1));
                    // Stops on the '>' itself, as the loop's increment then steps past it.
                    k = close;
                    continue;
                }
            }
        } else if (c == '&') {
            // The text up to the next ';' must be a listed name. In "R&D; more" the name is "D",
            // so the '&' is escaped and the rest is read on as text.
            const size_t semi = t.find(';', k);
            if (semi != std::string_view::npos) {
                const std::string_view name = t.substr(k + 1, semi - k - 1);
                bool known = false;
                for (const char* e : kEntities) known = known || name == e;
                if (known) {
                    out.append(t.substr(k, semi - k + 1));
                    k = semi;
                    continue;
                }
            }
        }
        // Reached also when no closing '>' or ';' follows, so a stray '<' or '&' at the end is
        // escaped like any other.
        out += EscapeHtml(std::string_view(&t[k], 1));
    }
    return out;
}

// Draws from the view as given: the header, any modal window, the tool bars, the tree, the result
// pane with its menu, then help, events and status.
std::string RenderPage(const View& view, const PageExtras& extras) {
    // Either window blocks the rest of the page. Both may be open at once, a message box over a
    // dialog, and then both are drawn.
    const bool modal = view.dialog.has_value() || extras.box.has_value();
    std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Console";
    if (!extras.computer.empty()) out += " - " + EscapeHtml(extras.computer);
    out += "</title><style>" + std::string(kStyle) + "</style></head><body>";
    out += "<header>Console Root";
    if (!extras.computer.empty()) out += " &mdash; on " + EscapeHtml(extras.computer);
    if (!view.selectedPath.empty()) out += " &mdash; <span id=\"selected\">" + E(view.selectedPath) + "</span>";
    out += "</header>";
    // Outside text cannot imitate the marker, because its '<' is escaped and the topic filter does
    // not keep comments.
    out += std::string(kNoticeMarker);

    if (view.dialog) Dialog(*view.dialog, &out);
    if (extras.box) Box(*extras.box, &out);

    // Tool bars, then the console's Help Topics.
    out += "<div id=\"toolbar\">";
    for (const auto& tb : view.toolbars) {
        out += "<span class=\"toolbar\">";
        for (const auto& b : tb.buttons) {
            // Tested before the separator flag, so a hidden separator leaves no bar behind.
            if (b.hidden) continue;
            if (b.separator) {
                out += " | ";
                continue;
            }
            // A button without text, such as one with only a picture, is labelled with its
            // tooltip.
            const std::string label = (b.checked ? "&#10003; " : "") + E(b.text.empty() ? b.tooltip : b.text);
            out += ActionButton({{"op", "toolbar"}, {"id", std::to_string(b.commandId)}}, label,
                                " data-op=\"toolbar\" data-id=\"" + std::to_string(b.commandId) + "\" title=\"" +
                                    E(b.tooltip) + "\"",
                                b.enabled && !modal);
        }
        out += "</span> ";
    }
    out += ActionButton({{"op", "helptopics"}}, "Help Topics", " data-op=\"helptopics\"", !modal);
    out += "</div>";

    out += "<main><nav id=\"tree\"><div>Console Root</div><ul>";
    for (const auto& c : view.root.children) Tree(c, N(c.text), modal, &out);
    out += "</ul></nav>";

    // The result pane.
    std::map<HSCOPEITEM, std::u16string> paths;
    // Collected before the rows are drawn, so that a row standing for a scope item can be given
    // that item's path.
    Paths(view.root, u"", &paths);
    out += "<section id=\"result\"><table><thead><tr><th></th>";
    for (const auto& col : view.columns) out += "<th>" + E(col.title) + "</th>";
    out += "</tr></thead><tbody>";
    for (size_t r = 0; r < view.rows.size(); ++r) {
        const ResultRow& row = view.rows[r];
        // The first column, with its empty heading, holds the buttons. The number posted is the
        // row's zero-based place in view.rows, so the second row posts "row=1".
        out += "<tr data-row=\"" + std::to_string(r) + "\"" + (row.selected ? " class=\"selected\"" : "") + "><td>";
        out += ActionButton({{"op", "row"}, {"row", std::to_string(r)}}, "Select",
                            " data-op=\"row\" data-row=\"" + std::to_string(r) + "\"", !modal);
        // A row's id is looked up as a scope item only when the row says it is one. An item
        // missing from the tree simply gets no Open button, which posts a "select" like the tree's
        // own even though its data-op reads "open".
        auto p = row.scopeItem ? paths.find(static_cast<HSCOPEITEM>(row.id)) : paths.end();
        if (p != paths.end())
            out += " " + ActionButton({{"op", "select"}, {"path", N(p->second)}}, "Open",
                                      " data-op=\"open\" data-path=\"" + E(p->second) + "\"", !modal);
        out += "</td>";
        // The longer of the two counts, so nothing is dropped: with three columns and two texts
        // the third cell is empty, and a text beyond the last column still gets a cell.
        const size_t columns = std::max(view.columns.size(), row.texts.size());
        for (size_t k = 0; k < columns; ++k) {
            // The bound is tested first because k may run past the columns when a row has more
            // texts.
            const bool right = k < view.columns.size() && view.columns[k].format == LVCFMT_RIGHT;
            out += std::string(right ? "<td class=\"right\">" : "<td>") + (k < row.texts.size() ? E(row.texts[k]) : "") +
                   "</td>";
        }
        out += "</tr>";
    }
    out += "</tbody></table>";
    // The menu is left out while a modal window is open, not drawn disabled like the other
    // controls.
    if (!modal && !extras.menu.empty()) {
        out += "<div id=\"menu\"><div>Actions</div>";
        Menu(extras.menu, u"", &out);
        out += "</div>";
    }
    out += "</section></main>";

    if (view.help) {
        out += "<section id=\"help\"><h2>Help: " + E(view.help->topic) + "</h2>";
        // A topic that was asked for but not found still gets its section, which names the request
        // and has no link to the help page.
        if (view.help->found) {
            out += TopicDiv(view.help->text);
            out += "<a href=\"/help\" id=\"helplink\">Open the topic as a page</a>";
        } else {
            out += "<p class=\"topic\">The help topic " + E(view.help->request) + " cannot be shown.</p>";
        }
        out += "</section>";
    }
    if (!extras.events.empty()) {
        out += "<section id=\"events\"><h2>Console events</h2><ul>";
        for (const auto& e : extras.events) out += "<li>" + EscapeHtml(e) + "</li>";
        out += "</ul></section>";
    }
    out += "<footer id=\"status\">" + E(view.status) + (view.waitCursor ? " (busy)" : "") + "</footer>";
    out += "</body></html>";
    return out;
}

// Needs only the view's help. The page is complete either way: with no topic, or one that was not
// found, it says so and still links back to the console.
std::string RenderHelpPage(const View& view) {
    std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Help";
    if (view.help) out += " - " + E(view.help->topic);
    out += "</title><style>" + std::string(kStyle) + "</style></head><body><section id=\"help\">";
    if (view.help && view.help->found) {
        out += "<h1>" + E(view.help->topic) + "</h1>" + TopicDiv(view.help->text);
    } else {
        out += "<p>No help topic is open.</p>";
    }
    out += "<p><a href=\"/\">Back to the console</a></p></section></body></html>";
    return out;
}

}  // namespace mmc::web
