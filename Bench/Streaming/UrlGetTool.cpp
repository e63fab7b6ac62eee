// bench_streaming_get URL: fetches the URL with the HTTP client's blocking Get into a RawBuffer
// and prints the number of bytes received; exits with 1 when the request fails. The HTTP client
// benchmark times it against curl.
#include <cstdio>
#include <memory>

#include "Packages/URL/HttpClient.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: bench_streaming_get URL\n");
        return 2;
    }
    auto buffer = std::make_shared<Kestrave::URL::RawBuffer>();
    auto request = Kestrave::URL::Get(buffer, 30000);
    if (!Kestrave::URL::PlatformRequest(argv[1], request)) {
        fprintf(stderr, "bench_streaming_get: request ended with %d\n",
                static_cast<int>(request->m_Result));
        return 1;
    }
    printf("%llu\n", static_cast<unsigned long long>(buffer->GetSize()));
    return 0;
}
