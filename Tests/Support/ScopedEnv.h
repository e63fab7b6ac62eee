// Test helper: sets (or, with a null value, unsets) environment variables for one scope and puts
// the previous values back at its end.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <list>
#include <map>
#include <optional>
#include <string>

namespace TestSupport {

class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A name to value map; a value of std::nullopt removes the variable.
using Environment = std::map<std::string, std::optional<std::string>>;

// Several variables at once.
class ScopedEnvironment
{
public:
    explicit ScopedEnvironment(const Environment& values)
    {
        for (const auto& [name, value] : values)
            m_variables.emplace_back(name.c_str(), value ? value->c_str() : nullptr);
    }
    ScopedEnvironment(std::initializer_list<Environment::value_type> values)
        : ScopedEnvironment(Environment(values))
    {}
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::list<ScopedEnv> m_variables;
};

} // namespace TestSupport
