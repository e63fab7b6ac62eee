// File API: matching a name against a wildcard pattern ('*' any run, '?' one character, '\\'
// makes the next character literal), without regard to case.
#include <cctype>

#include "System/File/File.h"

namespace Kestrave::File {

namespace {

char Lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// One pattern element at p: '*', '?' or a literal character (after an escape). Advances p.
enum class Token
{
    End,
    Star,
    Any,
    Literal,
};

Token NextToken(const char*& p, char& literal)
{
    if (!*p)
        return Token::End;
    char c = *p++;
    if (c == '*') {
        while (*p == '*')
            ++p;
        return Token::Star;
    }
    if (c == '?')
        return Token::Any;
    if (c == '\\' && *p)
        c = *p++; // a '\\' at the end of the pattern is itself literal
    literal = Lower(c);
    return Token::Literal;
}

} // namespace

bool WildcardMatch(const char* name, const char* pattern)
{
    if (!name)
        name = "";
    if (!pattern)
        pattern = "";
    // Greedy matching with one restart point: after the last '*' seen, a mismatch retries the
    // rest of the pattern one character further on in the name. Runs in O(name x pattern).
    const char* n = name;
    const char* p = pattern;
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    for (;;) {
        char literal = 0;
        Token token = NextToken(p, literal);
        if (token == Token::Star) {
            starPattern = p;
            starName = n;
            continue;
        }
        if (token == Token::End && !*n)
            return true;
        bool matched = false;
        if (token == Token::Any)
            matched = *n != '\0';
        else if (token == Token::Literal)
            matched = *n != '\0' && Lower(*n) == literal;
        if (matched) {
            ++n;
            continue;
        }
        if (!starPattern || !*starName)
            return false;
        ++starName;
        n = starName;
        p = starPattern;
    }
}

} // namespace Kestrave::File
