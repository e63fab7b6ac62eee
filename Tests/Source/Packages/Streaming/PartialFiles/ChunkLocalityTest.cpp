// Chunk-locality factories: the local one hands maps back as given, the installed one can be
// replaced or removed, and the shared one lets two processes see one map.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <string>

#include "Packages/Streaming/PartialFiles/BitfieldFactory.h"
#include "Packages/Streaming/PartialFiles/PartialFile.h"
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"
#include "Support/AssertRecorder.h"
#include "Support/ChildProcess.h"
#include "Support/StreamingTestSupport.h"

using namespace Kestrave::Storage;
using namespace StreamingTest;

namespace {

using ChunkLocality = StorageFixture;

// Stands in as a working factory, since it inherits everything from the local one, and writes
// through the caller's pointer when it is destroyed. The bool must outlive the factory.
class DeletionWitness : public LocalBitfieldFactory
{
public:
    explicit DeletionWitness(bool* deleted) : m_deleted(deleted) {}
    ~DeletionWitness() override { *m_deleted = true; }

private:
    bool* m_deleted;
};

TEST_F(ChunkLocality, LocalAttachGivesBackItsArgumentAndRefusesNull)
{
    IBitfieldFactory* local = GetLocalBitfieldFactory();
    EXPECT_EQ(GetBitfieldFactory(), local);
    Kestrave::Util::BitField* map = local->Create(20);
    ASSERT_NE(map, nullptr);
    // Length counts bytes, not bits: 20 bits round up to 3 bytes.
    EXPECT_EQ(map->Length(), 3);
    EXPECT_EQ(map->CountSet(), 0);
    // The result is the same pointer as the argument, so the map is freed once below, not once per
    // name.
    EXPECT_EQ(local->Attach("any", 20, map), map);
    local->Free(map);
    local->Free(nullptr);

    // Zero bits still give a real object of length 0, which has to be freed like any other.
    Kestrave::Util::BitField* empty = local->Create(0);
    EXPECT_EQ(empty->Length(), 0);
    local->Free(empty);

    // The recorder starts here so that the null Attach is the call it hears from.
    TestSupport::AssertRecorder asserts;
    EXPECT_EQ(local->Attach("any", 8, nullptr), nullptr);
    EXPECT_TRUE(asserts.Saw("initData"));
}

TEST_F(ChunkLocality, ReplacedFactoriesAreDeletedAndNoFactoryFailsTheTrailerReader)
{
    bool deleted = false;
    // Installing hands the factory over: it stays alive while installed and is deleted by the next
    // SetBitfieldFactory, so the test holds no pointer to it.
    SetBitfieldFactory(new DeletionWitness(&deleted));
    EXPECT_FALSE(deleted);
    SetBitfieldFactory(GetLocalBitfieldFactory());
    EXPECT_TRUE(deleted);

    temp.File("file.bin", PartialImage(Pattern(2 * K), "\x03", K, 1));
    ReadStream stream(temp.Path("file.bin"));
    EXPECT_TRUE(ReadPartialFileInfo(stream.Get(), nullptr, nullptr, nullptr, nullptr));
    RemoveBitfieldFactory();
    EXPECT_EQ(GetBitfieldFactory(), nullptr);
    // Stream and bytes are the ones that passed above. With no output arguments the reader still
    // needs an installed factory, so its absence alone turns the answer to false.
    EXPECT_FALSE(ReadPartialFileInfo(stream.Get(), nullptr, nullptr, nullptr, nullptr));
    // Removing the static factory never deletes it.
    SetBitfieldFactory(GetLocalBitfieldFactory());
    RemoveBitfieldFactory();
    SetBitfieldFactory(GetLocalBitfieldFactory());
    EXPECT_TRUE(ReadPartialFileInfo(stream.Get(), nullptr, nullptr, nullptr, nullptr));
}

TEST_F(ChunkLocality, TwoProcessesShareOneMapAndTheFirstContentWins)
{
    std::string path = temp.File("shared.bin", "x");
    InstallLocalityFactory(0);
    IBitfieldFactory* shared = GetBitfieldFactory();
    ASSERT_NE(shared, GetLocalBitfieldFactory());
    Kestrave::Util::BitField* initial = shared->Create(20);
    // Bits count from the low end of each byte: bit 0 makes byte 0 equal 01 and bit 9 makes byte 1
    // equal 02, which is the 010200 expected from the child.
    initial->Set(0);
    initial->Set(9);
    // After Attach only the returned map is used and freed; the initial one is no longer the
    // test's to touch.
    Kestrave::Util::BitField* map = shared->Attach(path.c_str(), 20, initial);
    ASSERT_NE(map, nullptr);
    ASSERT_NE(map->Data(), nullptr);
    EXPECT_EQ(map->Get(9), 1);

    // The child runs while this process still holds its map. Bit 17 would turn the last byte into
    // 02, so the printed 010200 is the map as the child found it, before its own change.
    TestSupport::ChildResult child = TestSupport::RunChild(LOCALITY_CHILD_PATH, {path, "20", "17"});
    ASSERT_TRUE(child.ExitedWith(0)) << child.err << child.error;
    EXPECT_EQ(child.out, "010200\n"); // our bits, not the child's all-present map
    EXPECT_EQ(map->Get(17), 1);       // the child's change
    EXPECT_EQ(map->CountSet(), 3);
    shared->Free(map);
}

// A factory whose Attach never gives a map, as a shared one that cannot open its block.
class NoAttachFactory : public LocalBitfieldFactory
{
public:
    // A failed Attach still consumes the map it was given, so it is freed here and the caller must
    // not use it afterwards.
    Kestrave::Util::BitField* Attach(const char*, int32_t, Kestrave::Util::BitField* map) override
    {
        Free(map);
        return nullptr;
    }
};

TEST_F(ChunkLocality, WithoutAnAttachedMapAFileKeepsAPrivateOneReadFromDisk)
{
    // 0x05 is binary 101: chunks 0 and 2 are present and chunk 1 is absent.
    std::string path = temp.File("file.bin", PartialImage(Pattern(3 * K), "\x05", K, 1));
    SetBitfieldFactory(new NoAttachFactory);
    std::unique_ptr<PartialFile> file(PartialFile::Open(path.c_str(), 3 * K, 1, nullptr));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->IsRangeLocal(0, K));
    EXPECT_FALSE(file->IsRangeLocal(K, K));
    EXPECT_TRUE(file->IsRangeLocal(2 * K, K));
    // No file exists at this path, so the private map starts empty and the one chunk written is
    // all that counts as local.
    std::unique_ptr<PartialFile> fresh(
        PartialFile::Open(temp.Path("fresh.bin").c_str(), 3 * K, 1, nullptr));
    ASSERT_TRUE(fresh);
    std::string chunk = Pattern(K);
    EXPECT_TRUE(fresh->WriteChunks(chunk.data(), K, K));
    EXPECT_EQ(fresh->GetLocalSize(), K);
}

TEST_F(ChunkLocality, SharedFactoryGivesTwoOpensOfOneFileOneMap)
{
    std::string path = temp.File("file.bin", PartialImage(Pattern(3 * K), "\x01", K, 1));
    InstallLocalityFactory(0);
    // Order matters: the first open takes the lock and may write, the second finds it held and is
    // read-only.
    std::unique_ptr<PartialFile> writer(PartialFile::Open(path.c_str(), 3 * K, 1, nullptr));
    std::unique_ptr<PartialFile> reader(PartialFile::Open(path.c_str(), 3 * K, 1, nullptr));
    ASSERT_TRUE(writer && reader);
    ASSERT_TRUE(reader->IsReadOnly());
    std::string chunk = Pattern(K);
    ASSERT_TRUE(writer->WriteChunks(chunk.data(), 2 * K, K));
    EXPECT_TRUE(reader->IsRangeLocal(2 * K, K)); // seen without any flush
    // Chunk 0 came from the trailer and chunk 2 from the writer just now, hence two chunks.
    EXPECT_EQ(reader->GetLocalSize(), 2 * K);
}

TEST_F(ChunkLocality, RaisingTheOpenFileLimitNeverLowersIt)
{
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit high = before;
    // The soft limit may not pass the hard one, so 20000 is cut to what the system allows.
    high.rlim_cur = std::min<rlim_t>(before.rlim_max, 20000);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &high), 0);
    EXPECT_TRUE(RaiseOpenFileLimit());
    struct rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    // With a hard limit of 20000 or more the soft limit stays at 20000, above the 10240 asked for;
    // with a hard limit of 4096 both sides come to 4096.
    EXPECT_EQ(after.rlim_cur, std::max(high.rlim_cur, std::min<rlim_t>(before.rlim_max, 10240)));
    // The limit belongs to the whole process, so it is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &before);
}

} // namespace
