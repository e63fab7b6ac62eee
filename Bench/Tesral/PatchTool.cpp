// Tool of patch_vs_bspatch.sh:
//   make OLD NEW SEED     writes a 32 MiB old file and a new one with scattered edits
//   convert BSDIFF PATCH  turns bsdiff's patch into a chunked patch around the 32-bit difference
//   apply OLD PATCH NEW   applies the chunked patch with Kestrave::Patch::Apply
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Packages/Util/MD5.h"
#include "Packages/Util/Patch/Patch.h"
#include "Support/BSDiffConvert.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file into out, replacing what it held. The size comes from seeking to the end,
// so the path has to name a seekable file; a short read returns false.
bool Load(const char* path, Bytes* out)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    out->resize(size_t(size));
    const bool ok = std::fread(out->data(), 1, out->size(), file) == out->size();
    std::fclose(file);
    return ok;
}

bool Save(const char* path, const Bytes& bytes)
{
    std::FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The close comes first in the test so that the file is closed even after a failed write, and
    // so that an error while flushing also makes the save fail.
    return std::fclose(file) == 0 && ok;
}

// Appends the value with its lowest byte first whatever the machine's byte order: 0x12345678
// becomes 78 56 34 12.
void Put32(Bytes* out, uint32_t value)
{
    for (int n = 0; n < 4; ++n)
        out->push_back(uint8_t(value >> (8 * n)));
}

int Make(const char* oldPath, const char* newPath, unsigned seed)
{
    // One generator drives the old file's filler, the edit positions and the edits, so the same
    // seed gives the same pair of files. Adding or reordering a draw changes everything after it.
    std::mt19937 random(seed);
    Bytes old(size_t(32) << 20);
    // Structured data: repeated records with counters, so that bsdiff finds long matches.
    for (size_t n = 0; n < old.size(); ++n)
        old[n] = uint8_t((n % 64 < 40) ? (n / 64 * 31 + n % 64) : random() % 16);
    // 4000 edits at sorted positions: changed bytes, insertions and deletions.
    std::vector<size_t> positions(4000);
    for (auto& at : positions)
        at = random() % (old.size() - 64);
    // The loop copies the old file from front to back in one pass, so it needs the positions in
    // rising order.
    std::sort(positions.begin(), positions.end());
    Bytes updated;
    updated.reserve(old.size() + 65536);
    size_t from = 0;
    for (size_t edit = 0; edit < positions.size(); ++edit) {
        // An earlier edit may already have used up this position. If a change at 100 moved from to
        // 108, an edit drawn at 103 happens at 108 and nothing is copied in between.
        const size_t at = std::max(positions[edit], from);
        updated.insert(updated.end(), old.begin() + long(from), old.begin() + long(at));
        from = at;
        switch (edit % 3) {
        case 0:
            // Eight old bytes are replaced one for one. The mask is between 1 and 255, never 0, so
            // each of them really differs.
            for (int n = 0; n < 8; ++n)
                updated.push_back(uint8_t(old[from++] ^ uint8_t(1 + random() % 255)));
            break;
        case 1:
            // Inserts 1 to 32 copies of one byte; from stays put, so the old bytes behind it
            // follow unchanged.
            updated.insert(updated.end(), 1 + random() % 32, uint8_t(random()));
            break;
        default:
            // Deletes 1 to 32 old bytes by stepping over them without copying.
            from += 1 + random() % 32;
            break;
        }
    }
    // The rest of the old file follows the last edit; the clamp keeps the start of the range from
    // passing its end.
    updated.insert(updated.end(), old.begin() + long(std::min(from, old.size())), old.end());
    return Save(oldPath, old) && Save(newPath, updated) ? 0 : 1;
}

// Wraps the converted difference in a header and two chunks. The old and new files are needed only
// for their sizes and MD5 digests, which go into the patch.
int Convert(const char* bsdiffPath, const char* patchPath, const char* oldPath, const char* newPath)
{
    Bytes file;
    Bytes old;
    Bytes updated;
    if (!Load(bsdiffPath, &file) || !Load(oldPath, &old) || !Load(newPath, &updated))
        return 1;
    Bytes difference;
    std::string error;
    if (!TestSupport::ConvertBSDiff(file, &difference, &error)) {
        std::fprintf(stderr, "convert: %s\n", error.c_str());
        return 1;
    }
    Bytes patch = {'P', 'T', 'C', 'H'};
    Put32(&patch, 0);
    Put32(&patch, uint32_t(old.size()));
    Put32(&patch, uint32_t(updated.size()));
    patch.insert(patch.end(), {'M', 'D', '5', '_'});
    // A chunk's size counts its own tag and size field: 4 + 4 bytes and two digests of 16 make 40.
    Put32(&patch, 40);
    // The order matters: the digest of the old file first, then that of the new one.
    for (const Bytes* b : {&old, &updated}) {
        const auto digest = Kestrave::Util::MD5::Digest(b->data(), int32_t(b->size()));
        patch.insert(patch.end(), digest.bytes, digest.bytes + 16);
    }
    patch.insert(patch.end(), {'X', 'F', 'R', 'M'});
    // The 12 covers this chunk's tag, its size field and the BSDP tag in front of the difference,
    // so a difference of 1000 bytes gives 1012.
    Put32(&patch, uint32_t(12 + difference.size()));
    patch.insert(patch.end(), {'B', 'S', 'D', 'P'});
    patch.insert(patch.end(), difference.begin(), difference.end());
    return Save(patchPath, patch) ? 0 : 1;
}

int ApplyPatch(const char* oldPath, const char* patchPath, const char* newPath)
{
    Bytes old;
    Bytes patch;
    if (!Load(oldPath, &old) || !Load(patchPath, &patch))
        return 1;
    std::string message;
    auto parsed = Kestrave::Patch::Parse(
        Kestrave::Patch::StreamBuffer::FromMemory(patch.data(), uint32_t(patch.size())), &message);
    if (!parsed) {
        std::fprintf(stderr, "apply: %s\n", message.c_str());
        return 1;
    }
    // The patch is parsed first only to learn how large the output must be. Apply then gets the
    // raw patch bytes again, so the parsed form can go before it runs.
    Bytes updated(parsed->GetSizeAfter());
    parsed.reset();
    if (!Kestrave::Patch::Apply(patch.data(), uint32_t(patch.size()), updated.data(),
                                uint32_t(updated.size()), old.data(), uint32_t(old.size()))) {
        std::fprintf(stderr, "apply: the patch did not apply\n");
        return 1;
    }
    return Save(newPath, updated) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "make") == 0)
        return Make(argv[2], argv[3], unsigned(std::stoul(argv[4])));
    // Convert takes two more paths than the other files' roles suggest: the old and new files
    // follow the patch, in that order.
    if (argc == 6 && std::strcmp(argv[1], "convert") == 0)
        return Convert(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 5 && std::strcmp(argv[1], "apply") == 0)
        return ApplyPatch(argv[2], argv[3], argv[4]);
    std::fprintf(
        stderr,
        "usage: %s make OLD NEW SEED | convert BSDIFF PATCH OLD NEW | apply OLD PATCH NEW\n",
        argv[0]);
    return 2;
}
