// Fuzz harness of the transport's stored form: a file kept on the servers in blocks of md5size
// bytes, each followed by the 32 hexadecimal digits of its MD5, cut into pieces "<path>.<n>" of
// splitsize data bytes. The input chooses the stored form, the byte range asked for and how the
// server answers; a download hook plays the server from memory, so every transfer runs the
// transport's piece plan, range checks, digest check and copy without a network.
//
// Input: a 13-byte head, then the bytes.
//   [0]     mode: bit 0 the bytes are the stored form as it is (else the file's bytes, from which
//           the harness writes a correct stored form); bit 1 one stored byte is changed (the
//           position from the offset field); bits 2-3 the server's answer (0 the range asked
//           for, 1 the whole piece with status 200, 2 the range and the rest of the piece, 3 one
//           byte short);
//           bit 4 splitsize taken as it is (else a multiple of md5size); bit 5 offset and count
//           taken as they are; bit 6 no transport item (the file stored whole and plain); bit 7
//           a partial answer holds other bytes of the piece, one stored block (md5size + 32)
//           after the range asked for (or before it, where no block follows), and names them in
//           its Content-Range
//         Partial answers name the range asked for in their Content-Range (with the piece's size,
//         or "*" where more than the range follows).
//   [1..2]  md5size, int16 little-endian
//   [3..4]  splitsize (bit 4) or its multiple of md5size, int16 little-endian
//   [5..8]  offset, [9..12] count, int32 little-endian (folded into the file unless bit 5)
// What must hold: no fault; a transfer that succeeds delivers exactly the file's bytes of the
// range (for a stored form taken as it is: the data bytes at their stored places); an answer for
// other bytes never makes a transfer succeed; a correct stored form served as asked gives every
// range inside the file.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Packages/Streaming/Transport/Transport.h"
#include "Source/Packages/Streaming/Support/StoredForm.h"
#include "System/Log/Log.h"

namespace {

namespace Transport = Kestrave::Streaming::Transport;

constexpr size_t k_Head = 13;
constexpr int64_t k_DigestChars = 32;
constexpr int32_t k_StreamingLogClass = 5;

struct Server
{
    bool plain = false;
    std::string whole;               // the plain file
    std::vector<std::string> pieces; // the pieces of the stored form
    int answer = 0;
    bool otherBytes = false; // bit 7
    int64_t block = 0;       // md5size + 32
    bool shifted = false;    // an answer named other bytes than those asked for
};
Server g_Server;

int32_t ReadInt32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | p[i];
    return static_cast<int32_t>(v);
}

int16_t ReadInt16(const uint8_t* p)
{
    return static_cast<int16_t>(p[0] | p[1] << 8);
}

// The server: the bytes of the piece (or plain file) the path names, answered as the mode asks.
int32_t Serve(const char* path, Kestrave::URL::ServerList*,
              const std::shared_ptr<Kestrave::URL::HttpCallback>& callback)
{
    const std::string name = path ? path : "";
    const std::string* body = nullptr;
    if (g_Server.plain) {
        if (name == "file")
            body = &g_Server.whole;
    } else if (name.rfind("file.", 0) == 0 && name.size() > 5 && name.size() < 15) {
        char* end = nullptr;
        const unsigned long n = strtoul(name.c_str() + 5, &end, 10);
        if (*end == '\0' && n < g_Server.pieces.size())
            body = &g_Server.pieces[n];
    }
    static const std::string none;
    if (!body)
        body = &none; // an empty answer: shorter than asked
    int64_t first = callback->m_Range.first < 0 ? 0 : callback->m_Range.first;
    int64_t last = callback->m_Range.last;
    int status = 206;
    std::string bytes;
    const int64_t size = static_cast<int64_t>(body->size());
    // A whole piece with status 200 holds no range to be other than the one asked for.
    if (g_Server.otherBytes && g_Server.answer != 1 && g_Server.block > 0 && last >= first) {
        const int64_t shift = last + g_Server.block < size  ? g_Server.block
                              : first - g_Server.block >= 0 ? -g_Server.block
                                                            : 0;
        first += shift;
        last += shift;
        g_Server.shifted = g_Server.shifted || shift != 0;
    }
    const int64_t from = std::min(first, size);
    const int64_t wanted = last < first ? 0 : last - first + 1;
    Kestrave::URL::ContentRange named{first, last, size};
    switch (g_Server.answer) {
    case 0:
        bytes = body->substr(static_cast<size_t>(from), static_cast<size_t>(wanted));
        break;
    case 1:
        status = 200;
        bytes = *body;
        break;
    case 2:
        // The range and the rest of the piece after it (an honest server that ignores the
        // range's end).
        bytes = body->substr(static_cast<size_t>(from));
        named.total = -1;
        break;
    default:
        bytes = body->substr(static_cast<size_t>(from), static_cast<size_t>(wanted));
        if (!bytes.empty())
            bytes.pop_back();
        break;
    }
    callback->SetHttpStatus(status);
    callback->OnResponse();
    callback->OnContentLength(static_cast<int32_t>(bytes.size()));
    if (status == 206 && last >= first)
        callback->OnContentRange(named);
    callback->OnData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    callback->OnComplete(0);
    return 1;
}

struct Setup
{
    Setup()
    {
        Transport::SetDownloadHook(&Serve);
        // A failed transfer writes a log line: not for every input.
        Kestrave::Log::SetClassProperty(k_StreamingLogClass, Kestrave::Log::PROPERTY_DISABLED, 1);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size < k_Head)
        return 0;
    const uint8_t mode = data[0];
    const bool raw = mode & 1;
    const bool damaged = mode & 2;
    const bool rawSplit = mode & 16;
    const bool rawRange = mode & 32;
    const bool plain = mode & 64;
    g_Server.answer = (mode >> 2) & 3;
    g_Server.plain = plain;
    g_Server.otherBytes = mode & 128;
    g_Server.shifted = false;
    const int64_t md5Size = ReadInt16(data + 1);
    const int16_t splitField = ReadInt16(data + 3);
    const int64_t splitSize = rawSplit ? splitField : md5Size * (splitField & 0xff);
    g_Server.block = md5Size + k_DigestChars;
    const std::string bytes = FuzzSupport::Text(data + k_Head, size - k_Head);

    // The file's bytes and their stored form.
    std::string file;
    std::string stored;
    if (plain) {
        file = bytes;
    } else if (raw) {
        stored = bytes;
        if (md5Size > 0) {
            const int64_t block = md5Size + k_DigestChars;
            const int64_t blocks = (static_cast<int64_t>(stored.size()) + block - 1) / block;
            const int64_t length = static_cast<int64_t>(stored.size()) - blocks * k_DigestChars;
            for (int64_t x = 0; x < length; ++x)
                file += stored[static_cast<size_t>(x + (x / md5Size) * k_DigestChars)];
        }
    } else {
        file = bytes;
        if (md5Size > 0)
            stored = StreamingTest::StoredForm(file, static_cast<int32_t>(md5Size));
    }
    const int64_t fileSize = static_cast<int64_t>(file.size());
    int64_t offset = ReadInt32(data + 5);
    int64_t count = ReadInt32(data + 9);
    if (!rawRange) {
        offset = fileSize > 0 ? (offset & 0x7fffffff) % fileSize : 0;
        count = fileSize - offset > 0 ? 1 + (count & 0x7fffffff) % (fileSize - offset) : 1;
    }
    // The destination holds count bytes: no room of the input's choosing.
    if (count > (1 << 16))
        return 0;
    if (damaged && !stored.empty())
        stored[static_cast<size_t>(ReadInt32(data + 5) & 0x7fffffff) % stored.size()] ^= 0x01;
    g_Server.whole = plain ? file : std::string();
    g_Server.pieces.clear();
    const int64_t piece = md5Size > 0 ? splitSize + (splitSize / md5Size) * k_DigestChars : 0;
    if (!plain && piece > 0)
        for (size_t at = 0; at < stored.size(); at += static_cast<size_t>(piece))
            g_Server.pieces.push_back(stored.substr(at, static_cast<size_t>(piece)));

    Kestrave::Streaming::Manifests::TransportItem transport("t");
    transport.m_Md5Size = static_cast<int32_t>(md5Size);
    transport.m_SplitSize = static_cast<int32_t>(splitSize);
    Transport::TransferItem item;
    item.m_Transport = plain ? nullptr : &transport;
    item.uncPath = "http://stored.invalid/file";
    item.m_Path = "file";
    item.m_MaxRetry = 1;
    std::vector<char> destination(static_cast<size_t>(count > 0 ? count : 1), '\0');
    const bool ok = Transport::DispatchByScheme(item, destination.data(), fileSize, offset,
                                                static_cast<int32_t>(count));

    const bool inside = offset >= 0 && count > 0 && offset + count <= fileSize;
    const bool sound = plain || (md5Size > 0 && splitSize > 0 && splitSize % md5Size == 0);
    const bool served = g_Server.answer == 0 || g_Server.answer == 2;
    if (ok) {
        FUZZ_CHECK(!g_Server.shifted);
        FUZZ_CHECK(inside);
        FUZZ_CHECK(memcmp(destination.data(), file.data() + offset, static_cast<size_t>(count)) ==
                   0);
    }
    if (!raw && !damaged && inside && sound && served && !g_Server.otherBytes)
        FUZZ_CHECK(ok);
    return 0;
}
