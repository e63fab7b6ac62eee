// The literal texts that a whole-text pattern requires: read off the pattern's own text (runs of
// plain and escaped characters that no quantifier makes optional, groups of such alternatives),
// they are a set of which every text the pattern matches contains at least one. A text that holds
// none of them cannot match, so the pattern need not run on it. Characters are compared as the
// compiled pattern compares them: through its locale's lower-case mapping when it ignores case.
// A pattern whose form the reading does not follow has no required texts, and every text passes.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/regex.hpp>

namespace Vellicor {

class RequiredText
{
public:
    // From the compiled pattern: its text, its flags and its locale.
    explicit RequiredText(const boost::regex& pattern);

    // False only when the text contains none of the required texts: the pattern cannot match it.
    bool MayMatch(const char* begin, const char* end) const;
    bool MayMatch(const std::string& text) const
    {
        return MayMatch(text.data(), text.data() + text.size());
    }

    // The required texts as compared (lower case when the pattern ignores case); empty when
    // every text passes.
    const std::vector<std::string>& Texts() const { return m_texts; }

private:
    bool Contains(const char* begin, const char* end, const std::string& needle) const;

    std::vector<std::string> m_texts;
    // Each byte as the pattern compares it.
    std::array<unsigned char, 256> m_fold{};
};

} // namespace Vellicor
