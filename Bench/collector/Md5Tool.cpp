// MD5 tool for md5_vs_md5sum.sh: prints the collector's file MD5 of the file named on the command
// line, as 32 upper-case hexadecimal characters.
#include <cstdio>

#include "Readers/FileReaderBase.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    char digest[33];
    if (!Vellicor::GetFileMD5(argv[1], digest, sizeof digest)) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    std::printf("%s\n", digest);
    return 0;
}
