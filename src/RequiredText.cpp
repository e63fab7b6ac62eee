// Required texts of a pattern: a reading of the pattern's text that follows plain and escaped
// characters, '.', character sets, groups, alternatives, anchors, boundaries and quantifiers, and
// gives up on everything else (special groups, back references, letters after '\' other than the
// class escapes, braces and brackets out of place, options beyond ignoring case). Along with the
// texts it counts what comes before them that the matcher could try in more than one way.
#include "RequiredText.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <locale>

namespace Vellicor {
namespace {

// Sets larger than this are not kept: the pattern then requires nothing that is followed.
constexpr size_t kMostTexts = 32;
// Required texts are used only where at most this many unbounded repeats of one character come
// before them, and nothing else that can be matched in more than one way (optional items, counted
// repeats, repeated groups). A text without any of them then fails every way of matching at the
// texts' place after at most one pass over the text, so the pattern's own matching would have
// ended with "no match" well inside the library's complexity allowance: turning the text away
// gives the same answer, and no warning is lost.
constexpr int kMostRepeatsBefore = 1;
// The count of a part that can be matched in too many ways to follow.
constexpr int kMany = 1 << 20;

int Add(int a, int b)
{
    return std::min(kMany, a + b);
}
// Groups nested deeper than this are not followed.
constexpr int kDeepestGroup = 32;

// What a part of the pattern requires of the text it matches.
struct Need
{
    enum Kind
    {
        k_nothing,  // nothing that is followed
        k_contains, // the text holds one of `texts`
        k_exact,    // the text is one of `texts`
    };
    Kind kind = k_nothing;
    std::vector<std::string> texts;
    int before = 0;  // unbounded repeats (or kMany) that come before the texts within the part
    int repeats = 0; // unbounded repeats (or kMany) of the whole part
};

// The shortest text of a set: the better of two sets is the one whose shortest text is longer.
size_t Shortest(const std::vector<std::string>& texts)
{
    size_t shortest = SIZE_MAX;
    for (const std::string& text : texts)
        shortest = std::min(shortest, text.size());
    return texts.empty() ? 0 : shortest;
}

bool Better(const std::vector<std::string>& candidate, const std::vector<std::string>& best)
{
    const size_t a = Shortest(candidate);
    const size_t b = Shortest(best);
    return a > b || (a == b && a != 0 && candidate.size() < best.size());
}

void AddUnique(std::vector<std::string>& set, const std::vector<std::string>& more)
{
    for (const std::string& text : more)
        if (std::find(set.begin(), set.end(), text) == set.end())
            set.push_back(text);
}

class PatternReader
{
public:
    PatternReader(const std::string& pattern, const std::array<unsigned char, 256>& fold)
        : m_text(pattern), m_fold(fold)
    {}

    // False when the pattern has a form that is not followed.
    bool Read(Need* out) { return Alternatives(out) && m_at == m_text.size(); }

private:
    bool AtEnd() const { return m_at >= m_text.size(); }
    char Peek() const { return m_text[m_at]; }

    bool Alternatives(Need* out)
    {
        bool nothing = false;
        bool exact = true;
        std::vector<std::string> texts;
        int before = 0;
        int repeats = 0;
        for (;;) {
            Need branch;
            if (!Sequence(&branch))
                return false;
            nothing = nothing || branch.kind == Need::k_nothing;
            exact = exact && branch.kind == Need::k_exact;
            AddUnique(texts, branch.texts);
            // The branches are tried one after another: the most any of them has counts.
            before = std::max(before, branch.before);
            repeats = std::max(repeats, branch.repeats);
            if (AtEnd() || Peek() != '|')
                break;
            ++m_at;
        }
        *out = Need{};
        out->repeats = repeats;
        if (nothing || texts.size() > kMostTexts)
            return true;
        out->kind = exact ? Need::k_exact : Need::k_contains;
        out->texts = std::move(texts);
        out->before = before;
        return true;
    }

    bool Sequence(Need* out)
    {
        bool allExact = true;
        bool runOpen = false;
        std::vector<std::string> run{""};
        int runBefore = 0;
        std::vector<std::string> best;
        int bestBefore = 0;
        int spent = 0; // unbounded repeats of the items so far
        // Only texts with few repeats before them are candidates.
        const auto consider = [&](const std::vector<std::string>& texts, int before) {
            if (before <= kMostRepeatsBefore && Better(texts, best)) {
                best = texts;
                bestBefore = before;
            }
        };
        const auto endRun = [&] {
            if (runOpen)
                consider(run, runBefore);
            run = {""};
            runOpen = false;
        };
        while (!AtEnd() && Peek() != '|' && Peek() != ')') {
            Need item;
            if (!Item(&item))
                return false;
            if (item.kind != Need::k_exact) {
                allExact = false;
                endRun();
                if (item.kind == Need::k_contains)
                    consider(item.texts, Add(spent, item.before));
                spent = Add(spent, item.repeats);
                continue;
            }
            if (run.size() * item.texts.size() > kMostTexts) {
                allExact = false;
                endRun();
            }
            if (!runOpen)
                runBefore = spent;
            std::vector<std::string> joined;
            for (const std::string& head : run)
                for (const std::string& tail : item.texts)
                    joined.push_back(head + tail);
            run = std::move(joined);
            runOpen = true;
            spent = Add(spent, item.repeats);
        }
        if (!AtEnd() && Peek() == ')' && m_depth == 0)
            return false;
        *out = Need{};
        out->repeats = spent;
        if (allExact) {
            out->kind = Need::k_exact;
            out->texts = std::move(run);
            return true;
        }
        endRun();
        if (Shortest(best) != 0) {
            out->kind = Need::k_contains;
            out->texts = std::move(best);
            out->before = bestBefore;
        }
        return true;
    }

    bool Item(Need* out)
    {
        const bool group = !AtEnd() && Peek() == '(';
        if (!Atom(out))
            return false;
        if (AtEnd())
            return true;
        const char c = Peek();
        // A repeated group, an optional item and a counted repeat can each be matched in many
        // ways; an unbounded repeat of one character counts once.
        const int repeats = group || c == '?' || c == '{' ? kMany : 1;
        if (c == '*' || c == '?') {
            *out = Need{};
        } else if (c == '+') {
            // At least once: the text holds one of the item's texts, perhaps repeated.
            if (out->kind == Need::k_exact)
                out->kind = Need::k_contains;
        } else if (c == '{') {
            const size_t close = m_text.find('}', m_at);
            if (close == std::string::npos)
                return false;
            m_at = close;
            *out = Need{};
        } else {
            return true;
        }
        out->repeats = repeats;
        ++m_at;
        // A lazy or possessive quantifier.
        if (!AtEnd() && (Peek() == '?' || Peek() == '+'))
            ++m_at;
        return true;
    }

    bool Atom(Need* out)
    {
        *out = Need{};
        const char c = Peek();
        switch (c) {
        case '.':
        case '^':
        case '$':
            ++m_at;
            return true;
        case '[':
            return SkipSet();
        case '(':
            return Group(out);
        case '\\': {
            if (m_at + 1 >= m_text.size())
                return false;
            const char escaped = m_text[m_at + 1];
            m_at += 2;
            // One character of a class; anything else spelled with a letter or digit is not
            // followed.
            if (std::isalnum(static_cast<unsigned char>(escaped)))
                return std::strchr("dDwWsS", escaped) != nullptr;
            // Word and text boundaries match no character.
            if (std::strchr("<>`'", escaped) == nullptr)
                Literal(escaped, out);
            return true;
        }
        case '*':
        case '+':
        case '?':
        case '{':
        case '}':
        case ']':
            return false;
        default:
            ++m_at;
            Literal(c, out);
            return true;
        }
    }

    void Literal(char c, Need* out) const
    {
        out->kind = Need::k_exact;
        out->texts = {std::string(1, static_cast<char>(m_fold[static_cast<unsigned char>(c)]))};
    }

    bool Group(Need* out)
    {
        ++m_at;
        if (AtEnd() || Peek() == '?' || m_depth >= kDeepestGroup)
            return false;
        ++m_depth;
        const bool read = Alternatives(out);
        --m_depth;
        if (!read || AtEnd() || Peek() != ')')
            return false;
        ++m_at;
        return true;
    }

    // A character set matches one character of its own: nothing that is followed.
    bool SkipSet()
    {
        ++m_at;
        if (!AtEnd() && Peek() == '^')
            ++m_at;
        if (!AtEnd() && Peek() == ']')
            ++m_at;
        while (!AtEnd()) {
            const char c = Peek();
            if (c == ']') {
                ++m_at;
                return true;
            }
            if (c == '\\') {
                m_at += 2;
            } else if (c == '[' && m_at + 1 < m_text.size() &&
                       std::strchr(":.=", m_text[m_at + 1]) != nullptr) {
                const char closing[] = {m_text[m_at + 1], ']', '\0'};
                const size_t close = m_text.find(closing, m_at + 2);
                if (close == std::string::npos)
                    return false;
                m_at = close + 2;
            } else {
                ++m_at;
            }
        }
        return false;
    }

    const std::string& m_text;
    const std::array<unsigned char, 256>& m_fold;
    size_t m_at = 0;
    int m_depth = 0;
};

} // namespace

RequiredText::RequiredText(const boost::regex& pattern)
{
    const bool icase = (pattern.flags() & boost::regex::icase) != 0;
    const std::ctype<char>& ctype = std::use_facet<std::ctype<char>>(pattern.getloc());
    for (size_t b = 0; b < m_fold.size(); ++b) {
        const char c = static_cast<char>(b);
        m_fold[b] = static_cast<unsigned char>(icase ? ctype.tolower(c) : c);
    }
    // Only the plain syntax, with or without ignoring case, is read.
    if (pattern.empty() || (pattern.flags() & ~boost::regex::icase) != 0)
        return;
    Need need;
    if (!PatternReader(pattern.str(), m_fold).Read(&need) || need.kind == Need::k_nothing ||
        Shortest(need.texts) == 0 || need.before > kMostRepeatsBefore)
        return;
    m_texts = std::move(need.texts);
}

bool RequiredText::Contains(const char* begin, const char* end, const std::string& needle) const
{
    const size_t length = needle.size();
    if (static_cast<size_t>(end - begin) < length)
        return false;
    const auto first = static_cast<unsigned char>(needle[0]);
    for (const char* at = begin; at + length <= end; ++at) {
        if (m_fold[static_cast<unsigned char>(*at)] != first)
            continue;
        size_t i = 1;
        while (i < length &&
               m_fold[static_cast<unsigned char>(at[i])] == static_cast<unsigned char>(needle[i]))
            ++i;
        if (i == length)
            return true;
    }
    return false;
}

bool RequiredText::MayMatch(const char* begin, const char* end) const
{
    if (m_texts.empty())
        return true;
    for (const std::string& text : m_texts)
        if (Contains(begin, end, text))
            return true;
    return false;
}

} // namespace Vellicor
