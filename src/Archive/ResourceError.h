// A file the archive step could not open or read for want of something the process lacks (file
// descriptors, kernel memory) rather than for anything about the file. Such a file is never taken
// for an unreadable one, which the step would leave out: the error is thrown, so that the work
// goes to fewer threads or, when even that fails, the step fails with the reason.
#pragma once

#include <string>

namespace Vellicor {

class ResourceError
{
public:
    explicit ResourceError(int error) : m_error(error) {}
    int Error() const { return m_error; }
    // The strerror text of the error.
    std::string Reason() const;

private:
    int m_error;
};

// Whether a failed open or read with this errno says the process lacks a resource (EMFILE,
// ENFILE, ENOMEM, ENOBUFS).
bool IsResourceError(int error);

} // namespace Vellicor
