// Property keys and written form of the manifest items.
#include "Packages/Streaming/Manifests/ManifestItems.h"

#include <strings.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "System/String/String.h"

namespace Kestrave::Streaming::Manifests {
namespace {

// Turns manifest properties into typed fields and those fields back into manifest text. A reader
// offers each key and value to the current item's SetValue; false means the key is no property of
// that item and may open a new one. Write appends through Line, which measures the text already in
// the output, so the buffer must hold terminated text from the start. Server items draw their
// serials from this shared counter, which is atomic so that items made on several threads get
// different numbers.
std::atomic<uint64_t> s_NextServerSerial{0};

bool Is(const char* key, const char* name)
{
    return strcasecmp(key, name) == 0;
}

// Formats one line into a buffer of 1024 characters and appends it within the output's size;
// false when the line or the output was cut.
bool Line(char* out, uint64_t outMax, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool Line(char* out, uint64_t outMax, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    const size_t before = strnlen(out, static_cast<size_t>(outMax));
    const size_t after = Kestrave::String::Append(out, line, static_cast<size_t>(outMax));
    // vsnprintf gives the full length even when it cut the text, so a line of 1024 or more
    // characters fails the first test. The second compares lengths: with 10 characters already
    // present and a line of 20, any result but 30 means the output was cut.
    return length >= 0 && static_cast<size_t>(length) < sizeof(line) &&
           after == before + static_cast<size_t>(length);
}

} // namespace

bool ManifestItem::SetValue(const char*, const char*)
{
    return false;
}

bool ManifestItem::Write(char*, uint64_t) const
{
    return true;
}

bool TransportItem::SetValue(const char* key, const char* value)
{
    if (Is(key, "md5size"))
        m_Md5Size = atoi(value);
    else if (Is(key, "splitsize"))
        m_SplitSize = atoi(value);
    else
        return false;
    return true;
}

bool TransportItem::Write(char* out, uint64_t outMax) const
{
    bool ok = true;
    // Line stands before ok, so later lines are still tried after a failure while the false result
    // sticks.
    ok = Line(out, outMax, "transport=%s\r\n", m_ItemName.c_str()) && ok;
    ok = Line(out, outMax, "\tmd5size=%d\r\n", m_Md5Size) && ok;
    ok = Line(out, outMax, "\tsplitsize=%d\r\n", m_SplitSize) && ok;
    return ok;
}

// Each validserver or tag line adds an entry, while a repeated line of another key overwrites the
// earlier value. Text that is no number reads as 0 in the numeric fields. The key transport is
// refused here, so in the reader it opens an item of its own; transportitem names the one to use.
bool FileItem::SetValue(const char* key, const char* value)
{
    if (Is(key, "name"))
        m_FileName = value;
    else if (Is(key, "path"))
        m_ServerPath = m_ServerPathName = value;
    else if (Is(key, "transportitem"))
        m_TransportName = value;
    else if (Is(key, "size"))
        m_Size = atoll(value);
    else if (Is(key, "flags"))
        m_Flags = atoi(value);
    else if (Is(key, "fileversion"))
        m_FileVersion = atoi(value);
    else if (Is(key, "priority"))
        m_Priority = atoi(value);
    else if (Is(key, "validserver"))
        m_ValidServers.emplace_back(value);
    else if (Is(key, "tag"))
        m_Tags.emplace_back(value);
    else
        return false;
    return true;
}

bool FileItem::Write(char* out, uint64_t outMax) const
{
    // A file without a positive size leaves no text and still returns true, since false would tell
    // the caller that the output was cut.
    if (m_Size < 1)
        return true;
    bool ok = true;
    ok = Line(out, outMax, "file=%s\r\n", m_ItemName.c_str()) && ok;
    ok = Line(out, outMax, "\tname=%s\r\n", m_FileName.c_str()) && ok;
    ok = Line(out, outMax, "\tsize=%lld\r\n", static_cast<long long>(m_Size)) && ok;
    ok = Line(out, outMax, "\tfileversion=%d\r\n", m_FileVersion) && ok;
    ok = Line(out, outMax, "\tflags=%d\r\n", m_Flags) && ok;
    ok = Line(out, outMax, "\tpath=%s\r\n", m_ServerPathName.c_str()) && ok;
    if (!m_TransportName.empty())
        ok = Line(out, outMax, "\ttransportitem=%s\r\n", m_TransportName.c_str()) && ok;
    // The default of -1 stands for no priority given; 0 is a real value and is written.
    if (m_Priority >= 0)
        ok = Line(out, outMax, "\tpriority=%d\r\n", m_Priority) && ok;
    for (const std::string& tag : m_Tags)
        ok = Line(out, outMax, "\ttag=%s\r\n", tag.c_str()) && ok;
    return ok;
}

// The counter's first serial is 1, which leaves 0 for the reader to use when no server is current.
// The schedule starts as one point of usage 100 at time 0, which holds until a time slot changes
// it.
ServerItem::ServerItem(const char* name)
    : ManifestItem(name), m_Schedule{{0, 100}}, m_Serial(s_NextServerSerial.fetch_add(1) + 1)
{}

bool ServerItem::SetValue(const char* key, const char* value)
{
    if (Is(key, "location"))
        m_Location = value;
    else if (Is(key, "timeslotid"))
        m_TimeslotIds.emplace_back(value);
    else if (Is(key, "candeactivate"))
        m_CanDeactivate = atoi(value);
    else if (Is(key, "maxretry"))
        m_MaxRetry = atoi(value);
    else
        return false;
    return true;
}

bool ServerItem::Write(char* out, uint64_t outMax) const
{
    bool ok = true;
    ok = Line(out, outMax, "server=%s\r\n", m_ItemName.c_str()) && ok;
    ok = Line(out, outMax, "\tlocation=%s\r\n", m_Location.c_str()) && ok;
    return ok;
}

bool ServerPathItem::SetValue(const char* key, const char* value)
{
    if (!Is(key, "path"))
        return false;
    m_Path = value;
    return true;
}

bool ServerPathItem::Write(char* out, uint64_t outMax) const
{
    bool ok = true;
    ok = Line(out, outMax, "serverpath=%s\r\n", m_ItemName.c_str()) && ok;
    ok = Line(out, outMax, "\tpath=%s\r\n", m_Path.c_str()) && ok;
    return ok;
}

bool TimeslotItem::SetValue(const char* key, const char* value)
{
    if (Is(key, "starttime"))
        m_StartTime = ParseTimeOfDay(value);
    else if (Is(key, "endtime"))
        m_EndTime = ParseTimeOfDay(value);
    else if (Is(key, "usage"))
        m_Usage = atoi(value);
    else
        return false;
    return true;
}

bool ParameterItem::SetValue(const char* key, const char* value)
{
    if (!Is(key, "value"))
        return false;
    m_Value = value;
    return true;
}

// The fixed date makes two results differ by hours and minutes alone, and CurrentTimeOfDay builds
// on the same date, so schedule points compare with it. "7:30" gives 7 and 30, while "7" gives
// 7:00 because sscanf leaves the minutes at 0.
Kestrave::Time::Timestamp ParseTimeOfDay(const char* text)
{
    int hours = 0;
    int minutes = 0;
    if (text)
        sscanf(text, "%d:%d", &hours, &minutes);
    Kestrave::Time::Calendar calendar{};
    calendar.year = 2000;
    calendar.month = 1;
    calendar.day = 1;
    calendar.hour = hours;
    calendar.minute = minutes;
    // A time of day too far out for a Timestamp reads as midnight, as an unreadable one does.
    Kestrave::Time::Timestamp time = 0;
    if (!Kestrave::Time::FromCalendar(&calendar, &time))
        return 0;
    return time;
}

} // namespace Kestrave::Streaming::Manifests
