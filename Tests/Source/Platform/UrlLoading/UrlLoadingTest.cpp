// The URL loading layer's pure parts: failure mapping, URL escaping and header merging.
#include <gtest/gtest.h>

#include "Platform/UrlLoading/UrlLoading.h"

namespace {

using namespace Platform::UrlLoading;

TEST(UrlLoading, CurlErrorsMapToResultCodes)
{
    struct Case
    {
        int curl;
        int32_t async;
    };
    const Case cases[] = {
        {0, 0},  {28, 2}, {5, 7}, {6, 7}, {7, 8},  {18, 8}, {52, 8},
        {55, 8}, {56, 8}, {1, 1}, {3, 1}, {23, 1}, {35, 1}, {47, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curl);
        EXPECT_EQ(MapCurlError(c.curl, false), c.async);
        // A blocking request reports every failure as "no connection".
        EXPECT_EQ(MapCurlError(c.curl, true), c.curl == 0 ? 0 : 8);
    }
}

TEST(UrlLoading, FinalStatusesOutside2xxRefuseTheResponse)
{
    const std::pair<int32_t, int32_t> cases[] = {{200, 0},  {206, 0}, {299, 0}, {304, 4},
                                                 {400, 10}, {403, 6}, {404, 3}, {302, 1},
                                                 {500, 1},  {199, 1}, {-1, 1}};
    for (const auto& [status, code] : cases)
        EXPECT_EQ(MapHttpStatus(status), code) << status;
}

TEST(UrlLoading, EscapesControlsSpacesAndNonAsciiOnly)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/a b", "http://h/a%20b"},
        {"http://h/%41%zz", "http://h/%41%zz"}, // escapes present stay, nothing is escaped twice
        {"http://h/\t\r\n\x7f", "http://h/%09%0D%0A%7F"},
        {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9"},
        {"http://h/?q=a&b=c#f", "http://h/?q=a&b=c#f"},
        {"", ""},
    };
    for (const auto& [url, escaped] : cases)
        EXPECT_EQ(EscapeUrl(url), escaped) << url;
    EXPECT_EQ(EscapeUrl(nullptr), "");
}

TEST(UrlLoading, OneHeaderPerNameTheLaterWins)
{
    HeaderList headers;
    SetHeader(headers, "Range", "bytes=0-1");
    SetHeader(headers, "User-Agent", "a");
    SetHeader(headers, "user-agent", "b");
    SetHeader(headers, "RANGE", "bytes=2-3");
    SetHeader(headers, "Host", "x.invalid");
    EXPECT_EQ(headers,
              (HeaderList{{"Range", "bytes=2-3"}, {"User-Agent", "b"}, {"Host", "x.invalid"}}));
}

} // namespace
