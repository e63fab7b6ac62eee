// URL escaping, header merging and the mapping of transport failures to result codes: pure
// functions of the URL loading layer.
#include <strings.h>

#include "Packages/URL/ResultCodes.h"
#include "Platform/UrlLoading/UrlLoading.h"

namespace Platform::UrlLoading {

using namespace Kestrave::URL;

void SetHeader(HeaderList& headers, const std::string& name, const std::string& value)
{
    for (auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) {
            header.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::string EscapeUrl(const char* url)
{
    static const char k_Hex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char* p = url ? url : ""; *p; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte <= 0x20 || byte >= 0x7f) {
            escaped += '%';
            escaped += k_Hex[byte >> 4];
            escaped += k_Hex[byte & 0xf];
        } else {
            escaped += *p;
        }
    }
    return escaped;
}

int32_t MapCurlError(int curlCode)
{
    if (curlCode == 0)
        return RESULT_SUCCESS;
    switch (curlCode) {
    case 28: // operation timed out
        return RESULT_TIMED_OUT;
    case 5: // proxy not resolved
    case 6: // host not resolved
        return RESULT_HOST_NOT_FOUND;
    case 7:  // could not connect
    case 18: // partial file
    case 52: // empty reply
    case 55: // send error
    case 56: // receive error
        return RESULT_NO_CONNECTION;
    default:
        return RESULT_FAILURE;
    }
}

int32_t MapHttpStatus(int32_t status)
{
    switch (status) {
    case 304:
        return RESULT_NOT_MODIFIED;
    case 400:
        return RESULT_BAD_REQUEST;
    case 403:
        return RESULT_FORBIDDEN;
    case 404:
        return RESULT_NOT_FOUND;
    default:
        return status >= 200 && status <= 299 ? RESULT_SUCCESS : RESULT_FAILURE;
    }
}

} // namespace Platform::UrlLoading
