// Errors of the process's resources, told apart from errors of a file; see ResourceError.h.
#include "Archive/ResourceError.h"

#include <cerrno>
#include <cstring>

namespace Vellicor {

std::string ResourceError::Reason() const
{
    return std::strerror(m_error);
}

bool IsResourceError(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

} // namespace Vellicor
