// bench_streaming_transport: the transport's driver of transport_vs_curl.sh, on a file stored with
// md5size 16384 and splitsize 4 MiB.
//   store SOURCE FOLDER NAME         writes the stored form of SOURCE as FOLDER/NAME.0, NAME.1 ...
//                                    and prints the number of pieces
//   fetch BASE NAME SIZE [SOURCE]    copies the SIZE bytes of NAME from the server at BASE with
//                                    DispatchByScheme in 1 MiB ranges, each into the same buffer
//                                    of one range (as the storage's chunk pool reads into chunks
//                                    it reuses), compares each range with SOURCE when given, and
//                                    prints the number of bytes copied
//   plan NAME SIZE                   prints the requests those ranges make, one a line: the piece
//                                    name and its first and last stored byte, so that another
//                                    client can ask the same
// Exits with 1 when a step fails.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Packages/Streaming/Transport/Transport.h"
#include "Packages/Streaming/Transport/TransportPieces.h"
#include "Support/StoredForm.h"

namespace {

constexpr int32_t k_Md5Size = 16384;
constexpr int32_t k_SplitSize = 4 * 1024 * 1024;
constexpr int32_t k_Range = 1024 * 1024;

bool ReadWhole(const char* path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.good() || in.eof();
}

int Store(const char* source, const std::string& folder, const std::string& name)
{
    std::string data;
    if (!ReadWhole(source, data)) {
        fprintf(stderr, "bench_streaming_transport: cannot read %s\n", source);
        return 1;
    }
    const std::vector<std::string> pieces =
        StreamingTest::StoredPieces(data, k_Md5Size, k_SplitSize);
    for (size_t n = 0; n < pieces.size(); ++n) {
        const std::string path = folder + "/" + name + "." + std::to_string(n);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(pieces[n].data(), static_cast<std::streamsize>(pieces[n].size()));
        if (!out) {
            fprintf(stderr, "bench_streaming_transport: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    printf("%zu\n", pieces.size());
    return 0;
}

int Fetch(const char* base, const char* name, int64_t size, const char* source)
{
    Kestrave::Streaming::Manifests::TransportItem stored("bench");
    stored.m_Md5Size = k_Md5Size;
    stored.m_SplitSize = k_SplitSize;
    auto* list = new Kestrave::URL::ServerList();
    list->AddRef();
    list->AddServer(base);
    Kestrave::Streaming::Transport::TransferItem item;
    item.m_Transport = &stored;
    item.uncPath = std::string(base) + name;
    item.m_Path = name;
    item.m_ServerList = list;

    std::string expected;
    if (source && (!ReadWhole(source, expected) || static_cast<int64_t>(expected.size()) != size)) {
        fprintf(stderr, "bench_streaming_transport: cannot read %lld bytes of %s\n",
                static_cast<long long>(size), source);
        return 1;
    }
    // One range's buffer, left uninitialised as a caller's is and reused for every range.
    std::unique_ptr<char[]> bytes(new char[k_Range]);
    int64_t copied = 0;
    bool same = true;
    while (copied < size) {
        const int32_t count = static_cast<int32_t>(std::min<int64_t>(k_Range, size - copied));
        if (!Kestrave::Streaming::Transport::DispatchByScheme(item, bytes.get(), size, copied,
                                                              count))
            break;
        if (source)
            same = same && memcmp(expected.data() + copied, bytes.get(), count) == 0;
        copied += count;
    }
    list->Release();
    if (copied != size) {
        fprintf(stderr, "bench_streaming_transport: the range at %lld failed\n",
                static_cast<long long>(copied));
        return 1;
    }
    if (!same) {
        fprintf(stderr, "bench_streaming_transport: the bytes differ from %s\n", source);
        return 1;
    }
    printf("%lld\n", static_cast<long long>(copied));
    return 0;
}

int Plan(const char* name, int64_t size)
{
    Kestrave::Streaming::Manifests::TransportItem stored("bench");
    stored.m_Md5Size = k_Md5Size;
    stored.m_SplitSize = k_SplitSize;
    for (int64_t offset = 0; offset < size; offset += k_Range) {
        const int32_t count = static_cast<int32_t>(std::min<int64_t>(k_Range, size - offset));
        std::vector<Kestrave::Streaming::Transport::PieceRequest> pieces;
        int32_t skip = 0;
        if (!Kestrave::Streaming::Transport::PlanPieces(&stored, name, size, offset, count, pieces,
                                                        skip)) {
            fprintf(stderr, "bench_streaming_transport: no plan for the range at %lld\n",
                    static_cast<long long>(offset));
            return 1;
        }
        for (const auto& piece : pieces)
            printf("%s %lld %lld\n", piece.m_Name.c_str(), static_cast<long long>(piece.m_First),
                   static_cast<long long>(piece.m_Last));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "store") == 0)
        return Store(argv[2], argv[3], argv[4]);
    if ((argc == 5 || argc == 6) && strcmp(argv[1], "fetch") == 0)
        return Fetch(argv[2], argv[3], atoll(argv[4]), argc == 6 ? argv[5] : nullptr);
    if (argc == 4 && strcmp(argv[1], "plan") == 0)
        return Plan(argv[2], atoll(argv[3]));
    fprintf(stderr, "usage: bench_streaming_transport store SOURCE FOLDER NAME\n"
                    "       bench_streaming_transport fetch BASE NAME SIZE [SOURCE]\n"
                    "       bench_streaming_transport plan NAME SIZE\n");
    return 2;
}
