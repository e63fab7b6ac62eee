// Perform: a blocking request on the calling thread, or one handed to the download thread.
#include "Packages/URL/ResultCodes.h"
#include "Platform/UrlLoading/CurlAsync.h"
#include "Platform/UrlLoading/CurlBlocking.h"

namespace Platform::UrlLoading {

void Prepare()
{
    GlobalInit();
}

bool Perform(const RequestSpec& spec, const std::shared_ptr<Kestrave::URL::IUrlCallback>& callback)
{
    const bool blocking = callback->IsBlocking();
    auto transfer = std::make_unique<Transfer>(callback, blocking);
    if (!transfer->Setup(spec))
        return false;
    if (!blocking)
        return StartAsync(std::move(transfer));

    // The whole body reaches OnData once, after the transfer (see Transfer::Finish).
    transfer->Finish(RunBlocking(*transfer));
    callback->Wait();
    return transfer->ResultCode() == Kestrave::URL::RESULT_SUCCESS;
}

} // namespace Platform::UrlLoading
