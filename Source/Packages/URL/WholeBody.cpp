// WholeBody: a blocking request's body in one growing block, handed over in one OnData call.
#include "Packages/URL/WholeBody.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "Platform/UrlLoading/UrlLoading.h"
#include "System/Debug/Assert.h"

namespace Kestrave::URL {

namespace {

// The first room of a body without a length; growth doubles it.
constexpr uint64_t k_InitialCapacity = 64 * 1024;
// From this room on the body is written past the cache: it is far larger than the cache, its
// fresh pages were zeroed on other threads, and its reader comes after the transfer.
constexpr uint64_t k_UncachedCapacity = 16 * 1024 * 1024;

} // namespace

WholeBody::~WholeBody()
{
    m_Warmer.Stop();
    free(m_Data);
}

void WholeBody::Grow(uint64_t capacity)
{
    m_Warmer.Stop();
    // A little more than asked for, so that a large block lies in whole huge pages.
    const size_t size = Platform::UrlLoading::HugePageBlockSize(static_cast<size_t>(capacity));
    void* data = realloc(m_Data, size);
    if (!data)
        KESTRAVE_ASSERT_FAILED("block != NULL", "Out of memory");
    m_Data = static_cast<uint8_t*>(data);
    m_Asked = capacity;
    m_Capacity = size;
    // The pages not yet written are filled as huge pages; those written stay as they are.
    Platform::UrlLoading::AdviseHugePages(m_Data, static_cast<size_t>(m_Capacity));
    m_Warmer.Start(m_Data + m_Size, static_cast<size_t>(m_Capacity - m_Size));
}

void WholeBody::Reserve(uint64_t size)
{
    if (size > m_Capacity)
        Grow(size);
}

void WholeBody::Append(const void* data, size_t length)
{
    if (length == 0)
        return;
    const uint64_t needed = m_Size + length;
    if (needed > m_Capacity)
        Grow(std::max({needed, m_Asked * 2, k_InitialCapacity}));
    if (m_Capacity >= k_UncachedCapacity)
        Platform::UrlLoading::CopyUncached(m_Data + m_Size, data, length);
    else
        memcpy(m_Data + m_Size, data, length);
    m_Size = needed;
}

RawBuffer* WholeBody::AdoptingBuffer(IUrlCallback& callback) const
{
    // An exact type: a derived callback may do anything with the data in its own OnData.
    const std::type_info& type = typeid(callback);
    if (type != typeid(HttpCallback) && type != typeid(HttpPostCallback))
        return nullptr;
    auto& http = static_cast<HttpCallback&>(callback);
    // HttpCallback::OnData appends the whole block unchanged only without a range and while the
    // request runs; Append takes at most the int32 range.
    if (http.m_Range.first >= 0 || http.m_Stopped || http.m_Done || m_Size == 0 ||
        m_Size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return nullptr;
    IDownloadBuffer* buffer = http.m_Buffer.get();
    if (!buffer || typeid(*buffer) != typeid(RawBuffer))
        return nullptr;
    auto* raw = static_cast<RawBuffer*>(buffer);
    return raw->GetSize() == 0 ? raw : nullptr;
}

bool WholeBody::Deliver(IUrlCallback& callback)
{
    m_Warmer.Stop();
    const uint8_t* data = m_Data;
    const uint64_t size = m_Size;
    if (RawBuffer* raw = AdoptingBuffer(callback)) {
        raw->AdoptStore(m_Data, m_Capacity, size);
        data = raw->Data();
        m_Data = nullptr;
        m_Capacity = 0;
    }
    const bool accepted = callback.OnData(data, static_cast<uint32_t>(size));
    free(m_Data);
    m_Data = nullptr;
    m_Size = 0;
    m_Capacity = 0;
    m_Asked = 0;
    return accepted;
}

} // namespace Kestrave::URL
