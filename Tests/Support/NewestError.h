// The text of the newest entry of the calling thread's error stack, for tests of the reasons that
// false answers leave.
#pragma once

#include <string>

#include "System/Debug/ErrorStack.h"

namespace TestSupport {

inline std::string NewestErrorText()
{
    const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
    return top ? top->text : "";
}

} // namespace TestSupport
