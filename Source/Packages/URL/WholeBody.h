// The body of a blocking request: gathered in one block while the transfer runs, then handed to
// the request's callback with a single OnData call.
//
// The block comes from malloc and grows with realloc, which lets the kernel move a large block
// to its new size instead of copying it. A plain HttpCallback writing into an empty RawBuffer
// takes the block over as the buffer's store, so OnData finds the data already in place: the body
// is neither copied a second time nor written into a second set of fresh pages. The fresh pages
// of a large block are faulted in ahead of the transfer by a page warmer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Packages/URL/UrlCallback.h"
#include "Platform/UrlLoading/PageWarmer.h"

namespace Kestrave::URL {

class WholeBody
{
public:
    WholeBody() = default;
    ~WholeBody();
    WholeBody(const WholeBody&) = delete;
    WholeBody& operator=(const WholeBody&) = delete;

    // Makes room for at least the size, keeping the content.
    void Reserve(uint64_t size);
    // Appends the block, growing the room to at least twice its size when it is full.
    void Append(const void* data, size_t length);
    uint64_t Size() const { return m_Size; }

    // Passes the whole body to the callback's OnData, once, and returns its answer. The body is
    // empty afterwards.
    bool Deliver(IUrlCallback& callback);

private:
    // The callback's RawBuffer when it may take the block over: the callback is a plain
    // HttpCallback (or HttpPostCallback) that will append the whole body to an empty RawBuffer.
    RawBuffer* AdoptingBuffer(IUrlCallback& callback) const;
    void Grow(uint64_t capacity);

    Platform::UrlLoading::PageWarmer m_Warmer; // stopped before the block moves or goes
    uint8_t* m_Data = nullptr;
    uint64_t m_Size = 0;
    uint64_t m_Capacity = 0;
    uint64_t m_Asked = 0; // the room last asked for, which growth doubles
};

} // namespace Kestrave::URL
