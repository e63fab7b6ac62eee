// locality_child <path> <bitCount> <bitToSet>: attaches the chunk-locality map of <path> through
// the shared factory with an all-present map of its own, prints the map's bytes as it then sees
// them in hexadecimal on one line, sets bit <bitToSet> and exits. The locality tests run it while
// they hold the same map, to see the two processes share one block.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Packages/Streaming/PartialFiles/BitfieldFactory.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: locality_child <path> <bitCount> <bitToSet>\n");
        return 2;
    }
    using namespace Kestrave::Storage;
    int32_t bits = std::atoi(argv[2]);
    InstallLocalityFactory(0);
    IBitfieldFactory* factory = GetBitfieldFactory();
    Kestrave::Util::BitField* mine = factory->Create(bits);
    std::memset(mine->Data(), 0xFF, size_t(mine->Length()));
    Kestrave::Util::BitField* map = factory->Attach(argv[1], bits, mine);
    if (!map) {
        std::printf("no map\n");
        return 1;
    }
    for (int32_t i = 0; i < map->Length(); ++i)
        std::printf("%02X", map->Data()[i]);
    std::printf("\n");
    SetBitAtomic(map, std::atoi(argv[3]));
    factory->Free(map);
    RemoveBitfieldFactory();
    return 0;
}
