// Regular files opened as stdio streams for the readers, and their lines.
#include "Readers/RegularStream.h"

#include <unistd.h>

#include "Platform/Posix/WholeIO.h"

namespace Vellicor {

FILE* OpenRegularStream(const char* path)
{
    const int fd = Platform::Posix::OpenRegularFile(path);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "r");
    if (file == nullptr)
        close(fd);
    return file;
}

bool ReadLine(FILE* file, std::string* line)
{
    line->clear();
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n')
        *line += static_cast<char>(c);
    return c != EOF || !line->empty();
}

} // namespace Vellicor
