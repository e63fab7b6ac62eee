// Walkers over one logical range of an archive member: they find how the range is stored (a
// delta, the whole member, a compressed member whose stored span must be mapped, a plain range)
// and hand it to the step of their kind - answer presence, add up present bytes, or request it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Packages/Streaming/Archives/ArchiveMembers.h"
#include "Packages/Tesral/Members/FileRead.h"

namespace Kestrave::Streaming {

class LocalityHelper
{
public:
    // Where the member comes from: looked up by name, or an open member.
    class Source
    {
    public:
        virtual ~Source() = default;
        // Maps a logical range to the member's stored span (relative to its block offset).
        virtual bool MapToPhysical(int64_t* offset, int64_t* length) = 0;
        virtual const char* GetFileName() const = 0;
        virtual HSArchive GetArchive() const { return m_record.archive; }
        const System_SFile::BlockEntry& GetBlockEntry() const { return m_record.entry; }
        const TsrLocalityRecord& GetRecord() const { return m_record; }
        File::StreamRecord* GetArchiveStream() const { return m_record.stream; }
        // A loose file's own stream (members of archives have none).
        virtual File::StreamRecord* GetFileStream() const { return nullptr; }
        bool IsValid() const { return m_valid; }
        // While set, a mapping fails unless the sector table and its MD5s are present.
        void SetStreaming(bool streaming) { m_streaming = streaming; }

    protected:
        TsrLocalityRecord m_record;
        bool m_valid = false;
        bool m_streaming = true;
    };
    class PathSource;
    class HSFileSource;

    LocalityHelper(std::unique_ptr<Source> source, int64_t offset, int64_t length);
    virtual ~LocalityHelper() = default;
    LocalityHelper(const LocalityHelper&) = delete;
    LocalityHelper& operator=(const LocalityHelper&) = delete;

    virtual bool Run();

protected:
    virtual bool OnPatchedFile() = 0;
    virtual bool OnWholeFile() = 0;
    virtual bool OnPastEnd() = 0;
    virtual bool OnMapFailure() = 0;
    virtual bool OnRange() = 0;

    // Whether the member of the source has chunk MD5s and an archive stream.
    bool InArchive() const { return m_source && m_source->GetArchiveStream(); }

    std::unique_ptr<Source> m_source;
    System_SFile::BlockEntry m_entry;
    int64_t m_offset;
    int64_t m_length;
};

class LocalityHelper::PathSource : public LocalityHelper::Source
{
public:
    PathSource(HSArchive archive, const char* name);
    ~PathSource() override;
    PathSource(const PathSource&) = delete;
    PathSource& operator=(const PathSource&) = delete;
    bool MapToPhysical(int64_t* offset, int64_t* length) override;
    const char* GetFileName() const override { return m_name.c_str(); }

private:
    std::string m_name;
    HSFile m_file = nullptr;
};

class LocalityHelper::HSFileSource : public LocalityHelper::Source
{
public:
    explicit HSFileSource(HSFile file);
    bool MapToPhysical(int64_t* offset, int64_t* length) override;
    const char* GetFileName() const override;
    File::StreamRecord* GetFileStream() const override;

private:
    System_Tesral::StackedHandleRef m_file;
};

// Whether the range is present.
class IsLogicalLocalHelper : public LocalityHelper
{
public:
    using LocalityHelper::LocalityHelper;

protected:
    bool OnPatchedFile() override;
    bool OnWholeFile() override;
    bool OnPastEnd() override { return true; }
    bool OnMapFailure() override { return false; }
    bool OnRange() override;
};

// Adds the range's present and asked bytes to the accumulators.
class GetIsLogicalLocalAmountHelper : public LocalityHelper
{
public:
    GetIsLogicalLocalAmountHelper(std::unique_ptr<Source> source, int64_t offset, int64_t length,
                                  int64_t* present, int64_t* asked);

protected:
    bool OnPatchedFile() override { return Count(); }
    bool OnWholeFile() override { return Count(); }
    bool OnPastEnd() override { return true; }
    bool OnMapFailure() override { return false; }
    bool OnRange() override { return Count(); }

private:
    bool Count();
    int64_t* m_present;
    int64_t* m_asked;
};

// Requests the range (a delta member with its chain).
class MakeLogicalLocalHelper : public LocalityHelper
{
public:
    MakeLogicalLocalHelper(std::unique_ptr<Source> source, int64_t offset, int64_t length,
                           const RequestMode& mode);
    bool Run() override;
    // The range again after the sector table arrived: mapped and requested.
    bool RunMapped();

protected:
    bool OnPatchedFile() override;
    bool OnWholeFile() override;
    bool OnPastEnd() override;
    bool OnMapFailure() override;
    bool OnRange() override;

private:
    RequestMode m_mode;
};

} // namespace Kestrave::Streaming
