// POSIX file layer: path queries that need no file (root length, absolute or not) and the making
// of absolute, normalised paths with links optionally resolved.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "System/File/File.h"
#include "System/File/FileErrors.h"
#include "System/File/File_PosixInternal.h"
#include "System/String/Path.h"

namespace System_File {

using namespace Kestrave::File;

namespace {

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Removes "./" components, folds "component/../" and empty components, scanning from the second
// character so that a leading "//" stays.
void Normalize(std::string& s)
{
    size_t from = 1;
    for (;;) {
        size_t pos = s.find('/', from);
        if (pos == std::string::npos)
            break;
        if (s.compare(pos + 1, 2, "./") == 0) {
            s.erase(pos + 1, 2);
            from = pos;
        } else if (s.compare(pos + 1, 3, "../") == 0) {
            size_t start = pos == 0 ? 0 : s.rfind('/', pos - 1);
            start = start == std::string::npos ? 0 : start + 1;
            s.erase(start, pos + 4 - start);
            // Look again at the separator before the removed component, so that a following
            // "../" folds the component before it too.
            from = start > 1 ? start - 1 : 1;
        } else if (pos != 1 && pos + 1 < s.size() && s[pos + 1] == '/') {
            s.erase(pos, 1);
            from = pos;
        } else {
            from = pos + 1;
        }
    }
    if (s.size() > 2 && s.compare(s.size() - 2, 2, "/.") == 0)
        s.pop_back();
}

// Rebuilds the path component by component, replacing what was built by its resolved form
// wherever realpath succeeds.
void ResolveLinks(std::string& s)
{
    std::string built;
    size_t i = 0;
    while (i < s.size()) {
        size_t end = s.find('/', i);
        bool withSeparator = end != std::string::npos;
        end = withSeparator ? end + 1 : s.size();
        built.append(s, i, end - i);
        i = end;
        char* resolved = realpath(built.c_str(), nullptr);
        if (resolved) {
            built.assign(resolved);
            std::free(resolved);
            if (withSeparator && built.back() != '/')
                built.push_back('/');
        }
    }
    s.swap(built);
}

} // namespace

bool PosixGetRootLength(StackedFileRef*, StackRequest* request)
{
    const char* path = request->path;
    int64_t length = 0;
    if (path && IsSeparator(path[0])) {
        length = 1;
        if (strncasecmp(path + 1, "Volumes", 7) == 0 && IsSeparator(path[8])) {
            // The volume name ends at the next separator or at the end of the path; the
            // character that ends it counts.
            size_t end = 9;
            while (path[end] && !IsSeparator(path[end]))
                ++end;
            length = static_cast<int64_t>(end) + 1;
        }
    }
    request->offset = length;
    return true;
}

bool PosixIsAbsolutePath(StackedFileRef*, StackRequest* request)
{
    return request->path && IsSeparator(request->path[0]);
}

bool PosixMakeAbsolutePath(StackedFileRef*, StackRequest* request)
{
    if (!request->path || !request->outBuffer || request->outSize <= 0) {
        SetCode(kErrorInvalid);
        return false;
    }
    std::string work;
    if (!IsAbsolutePath(request->path)) {
        char cwd[PATH_MAX];
        if (!GetWorkingDirectory(cwd, sizeof(cwd)) || !cwd[0])
            return false;
        work.assign(cwd);
        if (work.back() == '\\')
            work.back() = '/';
        else if (work.back() != '/')
            work.push_back('/');
    }
    work.append(request->path);
    for (char& c : work)
        if (c == '\\')
            c = '/';

    Normalize(work);
    if (request->resolveLinks)
        ResolveLinks(work);

    // A result that does not fit is refused rather than cut.
    if (work.size() >= static_cast<size_t>(request->outSize)) {
        request->outBuffer[0] = '\0';
        return Kestrave::Path::FailTooLong("MakeAbsolutePath", work.c_str(), work.size(),
                                           static_cast<size_t>(request->outSize) - 1);
    }
    std::memcpy(request->outBuffer, work.c_str(), work.size() + 1);
    return !work.empty();
}

} // namespace System_File
