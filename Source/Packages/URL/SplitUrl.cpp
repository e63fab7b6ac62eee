// SplitUrl: scheme, host, port and path of an http, https or file URL.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "Packages/URL/HttpClient.h"
#include "System/Debug/ErrorStack.h"
#include "System/String/String.h"

namespace Kestrave::URL {

namespace {

constexpr int32_t k_CategoryTransport = 21;

// Returns false in every case, so SplitUrl can report and fail in one statement. At most 1024
// characters of the URL are printed; the 13 before them and the terminator fit in the extra 32.
bool Invalid(const char* url)
{
    char text[1024 + 32];
    snprintf(text, sizeof text, "Invalid url: %.1024s", url ? url : "<NULL>");
    Kestrave::Debug::PushError(1, text, k_CategoryTransport);
    return false;
}

// Writes the terminator itself, since the host is cut from the middle of the URL.
template <size_t N>
void CopyInto(Kestrave::SmallBuffer<char, N>& buffer, const char* from, size_t length)
{
    buffer.Resize(length + 1);
    memcpy(buffer.Data(), from, length);
    buffer[length] = '\0';
}

} // namespace

bool IsHttpUrl(const char* text)
{
    return text && (strncasecmp(text, "http://", 7) == 0 || strncasecmp(text, "https://", 8) == 0);
}

bool SplitUrl(UrlParts& parts, const char* url)
{
    if (!url || !*url)
        return Invalid(url);
    parts.url = url;
    const char* separator = strstr(url, "://");
    // Without "://" this points at the terminator, so no '/' is found and the URL is refused.
    const char* hostStart = separator ? separator + 3 : url + strlen(url);
    const char* pathStart = strchr(hostStart, '/');
    if (!pathStart)
        return Invalid(url); // no path behind the host
    // The search stops at the path, so a colon inside the path is not taken for a port.
    const char* colon = static_cast<const char*>(memchr(hostStart, ':', pathStart - hostStart));

    // Includes the "://" to match the table's texts, so http gives 7.
    const size_t schemeLength = static_cast<size_t>(hostStart - url);
    struct Scheme
    {
        const char* text;
        int32_t id;
        int32_t port;
    };
    static const Scheme k_Schemes[] = {
        {"http://", SCHEME_HTTP, 80}, {"https://", SCHEME_HTTPS, 443}, {"file://", SCHEME_FILE, 0}};
    const Scheme* scheme = nullptr;
    for (const Scheme& candidate : k_Schemes) {
        if (schemeLength == strlen(candidate.text) &&
            strncasecmp(url, candidate.text, schemeLength) == 0)
            scheme = &candidate;
    }
    if (!scheme)
        return Invalid(url);

    const char* hostEnd = colon ? colon : pathStart;
    // Only a file URL may have an empty host; its path then starts right behind the "://".
    if (scheme->id != SCHEME_FILE && hostEnd == hostStart)
        return Invalid(url);

    int32_t port = scheme->port;
    if (colon) {
        const size_t portText = static_cast<size_t>(pathStart - colon); // with the colon
        // Allows one to five characters after the colon: ":8080" counts 5, a lone ":" counts 1 and
        // is refused.
        if (portText < 2 || portText > 6)
            return Invalid(url);
        port = atoi(colon + 1);
        if (port == 0)
            return Invalid(url);
    }

    // Reached only after every check, so a refused URL leaves these fields untouched, although
    // parts.url is already set.
    parts.scheme = scheme->id;
    parts.port = port;
    CopyInto(parts.host, hostStart, static_cast<size_t>(hostEnd - hostStart));
    CopyInto(parts.path, pathStart, strlen(pathStart));
    return true;
}

} // namespace Kestrave::URL
