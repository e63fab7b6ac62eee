// User facts: the password entry of the real user, its login name and full name.
#include "Platform/SystemInfo/User.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace Platform::SystemInfo {
namespace {

// Owns copies of the two texts, so they outlive the buffer that the password lookup fills.
struct PasswordEntry
{
    std::string login;
    std::string gecos;
};

bool ReadEntry(PasswordEntry* out)
{
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 for "no fixed limit"; 16384 bytes are used then.
    std::vector<char> buffer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // A user without an entry is no error to getpwuid_r: it returns 0 with found null, hence both
    // tests.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    // These strings point into buffer, which is freed on return, so they are copied here.
    out->login = found->pw_name ? found->pw_name : "";
    out->gecos = found->pw_gecos ? found->pw_gecos : "";
    return true;
}

// Writes the text whole or leaves "". Empty text counts as failure, so the callers pass "" to
// clear the buffer and return false in one step.
bool Put(char* out, size_t size, const std::string& text)
{
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    if (text.empty() || text.size() >= size)
        return false;
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

bool GetLoginName(char* out, size_t size)
{
    PasswordEntry entry;
    if (!ReadEntry(&entry))
        return Put(out, size, "");
    return Put(out, size, entry.login);
}

// With the login "guest", the field "& Example,Room 4" gives "Guest Example": '&' becomes the
// capitalised login and the comma ends the name.
bool FullNameFromGecos(const char* gecos, const char* login, char* out, size_t size)
{
    std::string name;
    std::string capitalised = login ? login : "";
    // An empty login has no first letter to change, and each '&' then adds nothing.
    if (!capitalised.empty())
        capitalised[0] = static_cast<char>(toupper(static_cast<unsigned char>(capitalised[0])));
    for (const char* p = gecos ? gecos : ""; *p && *p != ','; ++p) {
        if (*p == '&')
            name += capitalised;
        else
            name += *p;
    }
    return Put(out, size, name);
}

bool GetUserFullName(char* out, size_t size)
{
    PasswordEntry entry;
    if (!ReadEntry(&entry))
        return Put(out, size, "");
    return FullNameFromGecos(entry.gecos.c_str(), entry.login.c_str(), out, size);
}

} // namespace Platform::SystemInfo
