// Test helper: installs an assertion handler that records every failure it receives and puts the
// previous handler back when it goes out of scope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "System/Debug/Assert.h"

namespace TestSupport {

struct RecordedAssertion
{
    std::string expression;
    std::string message;
};

class AssertRecorder
{
public:
    AssertRecorder();
    ~AssertRecorder();
    AssertRecorder(const AssertRecorder&) = delete;
    AssertRecorder& operator=(const AssertRecorder&) = delete;

    std::vector<RecordedAssertion> Assertions() const;
    size_t Count() const;
    // True when some recorded failure has exactly this expression text.
    bool Saw(const std::string& expression) const;
    bool Saw(const std::string& expression, const std::string& message) const;
    void Clear();

private:
    static void Handler(const char* expression, const char* message, const char* sourceFile,
                        int line);

    Kestrave::Debug::AssertHandler m_Previous;
};

} // namespace TestSupport
