// The item classes of a transfer manifest: files, servers, server paths, time slots, transport
// settings and parameters. Each item takes the property keys of its kind (SetValue, keys compared
// ignoring case) and writes itself back as manifest text (Write).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "System/Time/Time.h"

namespace Kestrave::Streaming::Manifests {

class ManifestItem
{
public:
    ManifestItem() = default;
    explicit ManifestItem(const char* name) : m_ItemName(name ? name : "") {}
    virtual ~ManifestItem() = default;

    // True when the item takes the key; the base takes none.
    virtual bool SetValue(const char* key, const char* value);
    // Appends the item's text to the bounded buffer; the base writes nothing. False when the
    // text did not fit and was cut: it must not be written.
    virtual bool Write(char* out, uint64_t outMax) const;

    std::string m_ItemName;
};

class TransportItem : public ManifestItem
{
public:
    using ManifestItem::ManifestItem;
    bool SetValue(const char* key, const char* value) override;
    bool Write(char* out, uint64_t outMax) const override;

    int32_t m_Md5Size = 0;
    int32_t m_SplitSize = 0;
};

class FileItem : public ManifestItem
{
public:
    using ManifestItem::ManifestItem;
    bool SetValue(const char* key, const char* value) override;
    bool Write(char* out, uint64_t outMax) const override;

    std::string m_FileName;
    std::string m_ServerPath;
    std::string m_LocalPath;
    std::string m_RemotePath;
    std::string m_TransportName;
    int64_t m_Size = 0;
    TransportItem* m_TransportItem = nullptr;
    int32_t m_Flags = 0;
    bool m_Available = true;
    int32_t m_FileVersion = 0;
    int32_t m_Priority = -1;
    std::vector<std::string> m_ValidServers;
    std::vector<std::string> m_Tags;
    // The serverpath item named when read; the written form names it again after the link
    // replaced m_ServerPath by the item's path.
    std::string m_ServerPathName;
};

struct SchedulePoint
{
    Kestrave::Time::Timestamp time;
    int32_t usage;
};

class ServerItem : public ManifestItem
{
public:
    explicit ServerItem(const char* name = nullptr);
    bool SetValue(const char* key, const char* value) override;
    bool Write(char* out, uint64_t outMax) const override;

    std::string m_Location;
    std::vector<std::string> m_TimeslotIds;
    std::vector<SchedulePoint> m_Schedule;
    int32_t m_UseCount = 0;
    int32_t m_CanDeactivate = 0;
    int32_t m_MaxRetry = 10;
    bool m_Enabled = true;
    // Set anew for every item made, kept by copies: tells an entry replaced under the same name
    // (perhaps at the same address) from the one a reader holds.
    uint64_t m_Serial;
};

class ServerPathItem : public ManifestItem
{
public:
    using ManifestItem::ManifestItem;
    bool SetValue(const char* key, const char* value) override;
    bool Write(char* out, uint64_t outMax) const override;

    std::string m_Path;
};

class TimeslotItem : public ManifestItem
{
public:
    using ManifestItem::ManifestItem;
    bool SetValue(const char* key, const char* value) override;

    int64_t m_StartTime = 0;
    int64_t m_EndTime = 0;
    int32_t m_Usage = 0;
};

class ParameterItem : public ManifestItem
{
public:
    using ManifestItem::ManifestItem;
    bool SetValue(const char* key, const char* value) override;

    std::string m_Value;
};

// "%d:%d" as hours and minutes of 2000-01-01 UTC; fields that do not parse stay 0.
Kestrave::Time::Timestamp ParseTimeOfDay(const char* text);

} // namespace Kestrave::Streaming::Manifests
