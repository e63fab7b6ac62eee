// The measure of an XML property list: one pass over the text that follows the nesting of its
// elements by their tags, past comments, CDATA sections, processing instructions and
// declarations, without building anything.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "Platform/PropertyList/ListBounds.h"

namespace Platform::PropertyList {
namespace {

// The "plist" element and the root value inside it take the first two levels.
constexpr size_t k_MaxOpen = MAX_DEPTH + 2;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The element name at the start of the text: up to a space, '/' or '>'.
std::string_view NameAt(std::string_view text)
{
    size_t n = 0;
    while (n < text.size() && !IsSpace(text[n]) && text[n] != '/' && text[n] != '>')
        ++n;
    return text.substr(0, n);
}

// The position just past the '>' that ends a start tag, npos when the text ends first. A '>'
// inside a double-quoted attribute value does not end the tag (single quotes are no quotes to
// libplist). `empty` tells a tag closed by "/>".
size_t StartTagEnd(std::string_view text, bool* empty)
{
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == '>' && !quoted) {
            *empty = i > 0 && text[i - 1] == '/';
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Markup that runs from its opening to the first closing text after it, in the order tried: the
// last is a closing tag, which ends a start tag's element.
struct Markup
{
    std::string_view opening;
    std::string_view closing;
    const char* unclosed; // the reason when the closing text never comes
};
constexpr Markup k_Markup[] = {
    {"<!--", "-->", "a comment that is not closed"},
    {"<![CDATA[", "]]>", "a CDATA section that is not closed"},
    {"<?", "?>", "a processing instruction that is not closed"},
    {"<!", ">", "a declaration that is not closed"},
    {"</", ">", "a tag that is not closed"},
};
constexpr const Markup* k_ClosingTag = &k_Markup[std::size(k_Markup) - 1];

} // namespace

bool XmlWithinBounds(const char* data, size_t length)
{
    const std::string_view text(data, length);
    // The elements the budget leaves room for beside the text itself.
    const size_t cost = ExpansionBudget(length);
    const size_t room = cost > TEXT_COST * length ? (cost - TEXT_COST * length) / VALUE_COST : 0;
    const size_t budget = std::min(ValueBudget(length), room);
    // The names of the open elements, innermost last, and the keys met so far directly in each.
    // A closing tag that names another element closes nothing here: the nesting counted is never
    // less than the parser's.
    std::vector<std::string_view> open;
    std::vector<size_t> keys;
    open.reserve(k_MaxOpen);
    keys.reserve(k_MaxOpen);
    size_t elements = 0;
    uint64_t entityWork = 0;
    size_t runStart = 0; // where the text before the markup at `at` begins
    size_t at = text.find('<');
    while (at != std::string_view::npos) {
        // The text run before this markup: each entity in it costs the run's length.
        const std::string_view run = text.substr(runStart, at - runStart);
        const size_t entities = size_t(std::count(run.begin(), run.end(), '&'));
        if (entities != 0) {
            entityWork += uint64_t(entities) * run.size();
            if (entityWork > MAX_ENTITY_WORK)
                return TooLarge(MAX_ENTITY_WORK,
                                "bytes of entity work (entities times the length of their text)");
        }
        const std::string_view rest = text.substr(at);
        const Markup* markup = k_Markup;
        while (markup != std::end(k_Markup) && !rest.starts_with(markup->opening))
            ++markup;
        size_t end = std::string_view::npos;
        if (markup != std::end(k_Markup)) {
            end = rest.find(markup->closing, markup->opening.size());
            if (end == std::string_view::npos)
                return Malformed(markup->unclosed);
            end += markup->closing.size();
            if (markup == k_ClosingTag && !open.empty() && NameAt(rest.substr(2)) == open.back()) {
                open.pop_back();
                keys.pop_back();
            }
        } else {
            bool empty = false;
            end = StartTagEnd(rest.substr(1), &empty);
            if (end == std::string_view::npos)
                return Malformed("a tag that is not closed");
            ++end; // the '<'
            if (++elements > budget)
                return TooLarge(budget, "elements for a list of its size");
            const std::string_view name = NameAt(rest.substr(1));
            if (name == "key" && !open.empty() && open.back() == "dict" &&
                ++keys.back() > MAX_XML_DICTIONARY_KEYS)
                return TooLarge(MAX_XML_DICTIONARY_KEYS, "keys in one dictionary");
            if (!empty) {
                if (open.size() == k_MaxOpen)
                    return TooDeep();
                open.push_back(name);
                keys.push_back(0);
            }
        }
        runStart = at + end;
        at = text.find('<', at + end);
    }
    return true;
}

} // namespace Platform::PropertyList
