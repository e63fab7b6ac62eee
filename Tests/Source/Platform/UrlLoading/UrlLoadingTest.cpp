// The URL loading layer's pure parts: failure mapping, URL escaping, header merging and the
// copy into large download blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Platform/UrlLoading/UrlLoading.h"

namespace {

using namespace Platform::UrlLoading;

TEST(UrlLoading, CurlErrorsMapToResultCodes)
{
    struct Case
    {
        int curl;
        int32_t code;
    };
    // Blocking requests and others alike: a certificate refused (60) is a failure, told apart
    // from a connection refused (7) and a time-out (28).
    const Case cases[] = {
        {0, 0},  {28, 2}, {5, 7}, {6, 7},  {7, 8},  {18, 8}, {52, 8}, {55, 8},
        {56, 8}, {1, 1},  {3, 1}, {23, 1}, {35, 1}, {47, 1}, {60, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curl);
        EXPECT_EQ(MapCurlError(c.curl), c.code);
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

TEST(UrlLoading, UncachedCopyWritesExactlyTheRangeAtAnyAlignment)
{
    // Lengths around the 64-byte stores and targets on every offset in a 16-byte unit: the head
    // and tail copied apart from the streamed middle, nothing written before or after the range.
    const size_t lengths[] = {0, 1, 15, 16, 63, 64, 79, 80, 127, 128, 1000, 4096 + 33};
    std::vector<uint8_t> source(4096 + 64 + 64);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t length : lengths) {
        for (size_t offset = 0; offset < 17; ++offset) {
            SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset);
            std::vector<uint8_t> target(length + 64, 0xEE);
            const size_t from = (offset * 5) % 16; // a source misaligned apart from the target
            CopyUncached(target.data() + offset, source.data() + from, length);
            for (size_t i = 0; i < target.size(); ++i) {
                const bool inside = i >= offset && i < offset + length;
                ASSERT_EQ(target[i], inside ? source[from + i - offset] : 0xEE) << "byte " << i;
            }
        }
    }
}

} // namespace
