// The archive signature checks and the signing entry points.
#include "Packages/Tesral/Signatures/SFileAuthenticate.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/Signatures/SSignature.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "System/Debug/Assert.h"
#include "System/Debug/ErrorStack.h"

using Kestrave::Tesral::SFILE_ERROR_NOT_AUTHENTICATED;
using System_SFile::Archive;
using System_Tesral::ArchiveLock;
using System_Tesral::StackedHandleRef;

namespace {

// Checks an archive by streaming its bytes from the header to the end, then the caller's text,
// then the stored signature block through one signature token. The entry points choose the key and
// hold the archive lock, while SFileAuthenticateArchiveEx does a single pass under that lock. A
// mismatch leads to one repair of the block's range and a second full pass. The order of the three
// inputs matters, because the token takes whatever was fed last as the block.
constexpr uint32_t kReadSize = 0x10000;

void NotAuthenticated(const char* text)
{
    SFileSetLastError(SFILE_ERROR_NOT_AUTHENTICATED);
    Kestrave::Debug::PushError(SFILE_ERROR_NOT_AUTHENTICATED, text,
                               Kestrave::Tesral::kErrorCategory);
}

bool IsZero(const uint8_t* bytes, uint32_t length)
{
    // An empty range counts as zero too.
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

// The archive's signing key record: the buffers are wiped before they are freed.
class SigningKeyRecord : public System_SFile::ArchiveSigner
{
public:
    SigningKeyRecord()
    {
        first.reserve(4);
        second.reserve(256);
        third.reserve(256);
    }
    ~SigningKeyRecord() override
    {
        for (std::vector<uint8_t>* buffer : {&first, &second, &third})
            Wipe(buffer);
        std::fill(text.begin(), text.end(), '\0');
    }
    static void Wipe(std::vector<uint8_t>* buffer)
    {
        // The bytes are overwritten first because clear only sets the size to zero and leaves them
        // in the buffer.
        std::fill(buffer->begin(), buffer->end(), 0);
        buffer->clear();
    }
    static void Store(std::vector<uint8_t>* buffer, const uint8_t* bytes, uint32_t length)
    {
        // Wiping before the assignment matters when the new value needs a larger buffer: the old
        // one is then freed with zeros in it. Null bytes store an empty value.
        Wipe(buffer);
        buffer->assign(bytes, bytes + (bytes ? length : 0));
    }
    std::vector<uint8_t> first, second, third;
    std::string text;
};

} // namespace

bool SFileAuthenticateArchive(HSArchive archive, uint32_t* result)
{
    // Any failure is reported as 0, a mismatch included; callers that need to tell the two apart
    // use SFileAuthenticateArchiveWithKey.
    if (SFileAuthenticateArchiveWithKey(archive, result, nullptr, 0, nullptr, 0, ""))
        return true;
    *result = SFILE_AUTH_UNCHECKED;
    NotAuthenticated("SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

bool SFileAuthenticateArchiveWithKey(HSArchive archive, uint32_t* result, const uint8_t* modulus,
                                     uint32_t modulusLength, const uint8_t* exponent,
                                     uint32_t exponentLength, const char* text)
{
    *result = SFILE_AUTH_UNCHECKED;
    std::vector<uint8_t> settingModulus, settingExponent;
    if (modulus == nullptr && exponent == nullptr) {
        // The key is copied into local vectors, so the pointers taken from them stay valid for
        // both passes even if another thread changes the setting.
        SFileGetSignatureKey(&settingModulus, &settingExponent);
        modulus = settingModulus.data();
        modulusLength = uint32_t(settingModulus.size());
        exponent = settingExponent.data();
        exponentLength = uint32_t(settingExponent.size());
    }
    // The modulus divides every step of the check: a zero one is refused, and so is a length
    // whose signature block size does not fit 32 bits.
    if (modulus == nullptr || modulusLength == 0 ||
        modulusLength > UINT32_MAX - System_SSignature::kTagSize || IsZero(modulus, modulusLength))
        return false;
    // A null exponent becomes an empty number, and its bytes are never read.
    if (exponent == nullptr)
        exponentLength = 0;

    ArchiveLock lock(archive);
    // An archive open for changes (its commit runs at close) is not checked.
    if (!lock || lock->m_storageHandle == nullptr || lock->m_closeCallback != nullptr)
        return false;
    if (SFileAuthenticateArchiveEx(lock, result, modulus, modulusLength, exponent, exponentLength,
                                   text))
        return *result = SFILE_AUTH_AUTHENTIC, true;
    // Without a mismatch the pass failed earlier, for example on reading the block, and there is
    // no retry.
    if (*result != SFILE_AUTH_MISMATCH)
        return false;
    // Only the signature block's range is repaired, but the whole archive is hashed again because
    // the first token is gone. If the repair fails, the result stays at mismatch.
    StackedHandleRef holder(lock->m_storageHandle);
    if (!SFileRepairSignatureRange(&holder, lock->m_archiveEnd,
                                   SFileGetSignatureBlockSize(modulusLength)))
        return false;
    if (!SFileAuthenticateArchiveEx(lock, result, modulus, modulusLength, exponent, exponentLength,
                                    text))
        return false;
    *result = SFILE_AUTH_AUTHENTIC;
    return true;
}

bool SFileAuthenticateArchiveEx(ArchiveLock& lock, uint32_t* result, const uint8_t* modulus,
                                uint32_t modulusLength, const uint8_t* exponent,
                                uint32_t exponentLength, const char* text)
{
    using namespace System_SSignature;
    *result = SFILE_AUTH_UNCHECKED;
    SSignature* token = SSignatureCreate(modulusLength, exponentLength);
    if (token == nullptr) {
        KESTRAVE_ASSERT_FAILED("token", "");
        return false;
    }
    const Archive* archive = lock.Get();
    StackedHandleRef holder(archive->m_storageHandle);
    // The storage handle reads at positions relative to the archive's header.
    const int64_t size = archive->m_archiveEnd - archive->m_headerOffset;
    std::vector<uint8_t> buffer(kReadSize);
    for (int64_t position = 0; position < size;) {
        uint32_t want = uint32_t(std::min<int64_t>(kReadSize, size - position));
        uint32_t amount = want;
        // A failed or short read ends the hashing but not the check: if the block can still be
        // read, the incomplete hash shows up as a mismatch, which lets the caller try the repair.
        if (!System_Tesral::StackedRead(&holder, buffer.data(), position, &amount) ||
            amount != want)
            break;
        SSignatureUpdate(token, buffer.data(), amount);
        position += amount;
    }
    if (text != nullptr)
        SSignatureUpdate(token, text, uint32_t(std::strlen(text)));

    uint32_t blockSize = SFileGetSignatureBlockSize(modulusLength);
    // A long key can make the block larger than one read piece.
    buffer.resize(std::max(kReadSize, blockSize));
    uint32_t amount = blockSize;
    // The block starts right after the archive: with the header at 0x200 and the end at 0x10200,
    // it is read at 0x10000.
    if (!System_Tesral::StackedRead(&holder, buffer.data(), size, &amount) || amount != blockSize) {
        // This path has to free the token itself; after SSignatureVerify it is already freed.
        SSignatureFree(token);
        return false;
    }
    // The block is exactly as long as the token's window, so this call pushes all archive and text
    // bytes still held back into the hash.
    SSignatureUpdate(token, buffer.data(), blockSize);
    if (!SSignatureVerify(token, modulus, exponent)) {
        *result = SFILE_AUTH_MISMATCH;
        NotAuthenticated("SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
        return false;
    }
    return true;
}

bool SFileSignArchive(HSArchive)
{
    KESTRAVE_ASSERT_FAILED("!\"Signing is disabled\"", "");
    return false;
}

bool SFileSetArchiveSigningKey(HSArchive archive, const uint8_t* first, uint32_t firstLength,
                               const uint8_t* second, uint32_t secondLength, const uint8_t* third,
                               uint32_t thirdLength, const char* text)
{
    ArchiveLock lock(archive);
    if (!lock)
        return false;
    if (lock->m_signer == nullptr)
        lock->m_signer = std::make_unique<SigningKeyRecord>();
    // The signer slot holds a base class pointer, so a signer of another type is left untouched
    // and the call fails.
    auto* record = dynamic_cast<SigningKeyRecord*>(lock->m_signer.get());
    if (record == nullptr)
        return false;
    SigningKeyRecord::Store(&record->first, first, firstLength);
    SigningKeyRecord::Store(&record->second, second, secondLength);
    SigningKeyRecord::Store(&record->third, third, thirdLength);
    record->text = text ? text : "";
    return true;
}

bool SFileRepairSignatureRange(const StackedHandleRef* holder, int64_t offset, int64_t length)
{
    return System_Tesral::RepairRange(holder, offset, length);
}

uint32_t SFileGetSignatureBlockSize(uint32_t keyLength)
{
    // Has to equal the token's window size: a 256-byte key gives 260. Callers keep the length low
    // enough for the sum not to wrap.
    return keyLength + 4;
}
