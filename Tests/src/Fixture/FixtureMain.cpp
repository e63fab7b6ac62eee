// vellicor-fixture DIR: writes the fixture layout below DIR (made when missing) and prints the
// environment lines that point the collector at it, one "NAME=value" a line:
//
//     T=$(mktemp -d); vellicor-fixture "$T" > "$T/env"; env $(cat "$T/env") vellicor -v
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "FixtureTree.h"

int main(int argc, char** argv)
{
    if (argc != 2 || !argv[1][0]) {
        fprintf(stderr, "usage: vellicor-fixture DIR\n");
        return 2;
    }
    try {
        Fixture::MakeFolder(argv[1]);
        char absolute[PATH_MAX];
        if (!realpath(argv[1], absolute)) {
            fprintf(stderr, "vellicor-fixture: cannot resolve %s\n", argv[1]);
            return 1;
        }
        const Fixture::Layout layout(absolute);
        Fixture::WriteHome(layout);
        Fixture::WriteSystemRoot(layout);
        Fixture::WriteInstallFolder(layout);
        Fixture::WriteHostList(layout);
        Fixture::WritePreferences(layout);
        Fixture::WriteKeyPair(layout);
        for (const std::string& line : Fixture::EnvironmentLines(layout))
            printf("%s\n", line.c_str());
    } catch (const std::exception& error) {
        fprintf(stderr, "vellicor-fixture: %s\n", error.what());
        return 1;
    }
    return 0;
}
