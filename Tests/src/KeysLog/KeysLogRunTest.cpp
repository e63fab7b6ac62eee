// keys.log in collection runs over the fixture layout: written into the work folder, queued so
// that the log reader claims it for the archive, readable with the fixture's private key, and
// removed with the bundle; the warnings when it cannot be written; and the whole program, whose
// archive carries keys.log for the holder of the private key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "CollectorMessages.h"
#include "Run/LogBundle.h"
#include "RunSupport.h"
#include "src/KeysSupport/KeysTestSupport.h"

namespace {

using TestRun::FixtureRun;

// The dump of the fixture's preferences.
const char* const kFixtureDump =
    "[BINARY,32],Software\\Kestrave Entertainment\\Orvanto\\EncryptionKey,CacheDatabase,"
    "00112233445566778899aabbccddeeff\n"
    "[BINARY,0],,EncryptionKey/CacheDatabase,Has Encrypted Value\n"
    "[STRING,2],,Region,eu\n"
    "[INT],,LaunchCount,12\n"
    "[INT],,WindowScale,1\n"
    "[BINARY,0],,SavedLogin,Has Encrypted Value\n"
    "[BINARY,0],,Avatar,Has Non-Encrypted Value\n"
    "[UNKNOWN],,StartMinimised,\n"
    "[INT],,Accounts\\LastRegion,\n"
    "[BINARY,0],,Accounts\\LastTicket,Has No Value\n"
    "[STRING,0],,Accounts\\LastName,\n";

struct BundleRun
{
    FixtureRun fixture;
    FixtureRun::ScopedEnvironment environment{fixture.FixtureEnvironment()};
    TestCollector::Messages messages;

    // keys.log of the bundle's run, in its own folder inside the work folder.
    static std::string KeysLog(const Vellicor::LogBundle& bundle)
    {
        return bundle.RunFolder() + "/keys.log";
    }
    std::string PrivateKey() const { return fixture.Dir() + "/keys/private.der"; }
};

// The labels of the readers that claimed the path.
std::vector<std::string> Claimants(const Vellicor::LogBundle& bundle, const std::string& path)
{
    std::vector<std::string> labels;
    for (const auto& reader : bundle.Readers()) {
        const std::vector<std::string> files = reader->Files();
        if (std::count(files.begin(), files.end(), path))
            labels.push_back(reader->Label());
    }
    return labels;
}

std::string Output(const std::string& command, int* status)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    *status = pclose(pipe);
    return out;
}

} // namespace

TEST(KeysLog, WrittenQueuedAndRemovedWithTheBundle)
{
    BundleRun run;
    std::string keysLog;
    {
        Vellicor::LogBundle bundle(run.messages.reporter);
        ASSERT_TRUE(bundle.Initialize());
        ASSERT_TRUE(bundle.GatherData());
        keysLog = run.KeysLog(bundle);
        EXPECT_EQ(run.messages.Count(Vellicor::Warning), 0u);
        EXPECT_TRUE(run.messages.Contains(Vellicor::Progress, "Gathering registry info..."));

        const std::string bytes = KeysTest::ReadFile(run.KeysLog(bundle));
        const KeysTest::KeysLogParts parts = KeysTest::SplitKeysLog(bytes);
        ASSERT_TRUE(parts.ok);
        EXPECT_EQ(parts.length, 256u) << "the fixture's key has 2048 bits";
        EXPECT_EQ(KeysTest::DecryptKeysLog(bytes, KeysTest::ReadFile(run.PrivateKey())),
                  std::string(kFixtureDump) + '\0');

        // Queued: the log reader claims it, and that reader's files go into the archive.
        EXPECT_EQ(Claimants(bundle, run.KeysLog(bundle)), std::vector<std::string>{"Logs"});
        for (const auto& reader : bundle.Readers()) {
            if (std::string(reader->Label()) == "Logs") {
                EXPECT_TRUE(reader->IncludeInArchive());
            }
        }
    }
    EXPECT_FALSE(std::filesystem::exists(keysLog));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(keysLog).parent_path()));
}

TEST(KeysLog, GatherRegistryInfoUnderTheTestsOwnKeyPair)
{
    BundleRun run;
    const KeysTest::KeyPair pair = KeysTest::MakeKeyPair(2048);
    run.fixture.Tree().File("own-public.der", pair.publicKey);
    FixtureRun::ScopedEnvironment key(
        {{"VELLICOR_PUBLIC_KEY", run.fixture.Dir() + "/own-public.der"}});
    // One value without the cache-database key: a dump of 15 bytes.
    Platform::PropertyList::Value root = Platform::PropertyList::Value::MakeDictionary();
    root.Set("Abcde", Platform::PropertyList::Value::MakeInteger(1));
    ASSERT_TRUE(KeysTest::WritePreferences(run.fixture.Home() + "/.config", root));

    Vellicor::LogBundle bundle(run.messages.reporter);
    ASSERT_TRUE(bundle.Initialize());
    ASSERT_FALSE(bundle.Classifier().HasWork());
    bundle.GatherRegistryInfo();
    EXPECT_TRUE(run.messages.Contains(Vellicor::Progress, "Gathering registry info..."));
    EXPECT_EQ(run.messages.Count(Vellicor::Warning), 1u);
    EXPECT_TRUE(run.messages.Contains(Vellicor::Warning, "Failed to read desired registry value"));

    const std::string bytes = KeysTest::ReadFile(run.KeysLog(bundle));
    const KeysTest::KeysLogParts parts = KeysTest::SplitKeysLog(bytes);
    ASSERT_TRUE(parts.ok);
    EXPECT_EQ(parts.length, 256u);
    EXPECT_EQ(parts.aes.size(), 32u) << "15 bytes and the NUL, padded";
    EXPECT_EQ(KeysTest::DecryptKeysLog(bytes, pair.privateKey),
              std::string("[INT],,Abcde,1\n") + '\0');
    EXPECT_TRUE(bundle.Classifier().HasWork()) << "queued for the classifier";
}

TEST(KeysLog, RunsThatCannotWriteItGoOn)
{
    // The public key does not decode: a warning, no file, nothing queued.
    {
        BundleRun run;
        run.fixture.Tree().File("bad.der", "not a key");
        FixtureRun::ScopedEnvironment key(
            {{"VELLICOR_PUBLIC_KEY", run.fixture.Dir() + "/bad.der"}});
        Vellicor::LogBundle bundle(run.messages.reporter);
        ASSERT_TRUE(bundle.Initialize());
        ASSERT_TRUE(bundle.GatherData());
        EXPECT_TRUE(run.messages.Contains(Vellicor::Warning,
                                          "keys.log is not written: the public key in " +
                                              run.fixture.Dir() + "/bad.der does not decode"));
        EXPECT_FALSE(std::filesystem::exists(run.KeysLog(bundle)));
        EXPECT_TRUE(Claimants(bundle, run.KeysLog(bundle)).empty());
    }
    // A folder in its place: the write fails, the folder stays, the run goes on.
    {
        BundleRun run;
        Vellicor::LogBundle bundle(run.messages.reporter);
        ASSERT_TRUE(bundle.Initialize());
        std::filesystem::create_directories(run.KeysLog(bundle));
        ASSERT_TRUE(bundle.GatherData());
        EXPECT_TRUE(
            run.messages.Contains(Vellicor::Warning, "Failed to write " + run.KeysLog(bundle)));
        EXPECT_TRUE(std::filesystem::is_directory(run.KeysLog(bundle)));
    }
    // No work folder: nothing is written anywhere else.
    {
        BundleRun run;
        run.fixture.Tree().File("blocked", "a file");
        FixtureRun::ScopedEnvironment data({{"XDG_DATA_HOME", run.fixture.Dir() + "/blocked"}});
        Vellicor::LogBundle bundle(run.messages.reporter);
        ASSERT_TRUE(bundle.Initialize());
        ASSERT_TRUE(bundle.GatherData());
        EXPECT_TRUE(
            run.messages.Contains(Vellicor::Warning, "No work folder: keys.log is not written"));
        EXPECT_FALSE(std::filesystem::exists("keys.log"));
    }
}

TEST(KeysLog, TheArchiveCarriesItForTheHolderOfThePrivateKey)
{
    FixtureRun fixture;
    const TestRun::Outcome run = fixture.RunCollector({});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(TestRun::ListFiles(fixture.WorkFolder()), std::vector<std::string>{})
        << "removed at the end of the run";

    std::string zip;
    for (const auto& entry : std::filesystem::directory_iterator(fixture.Desktop()))
        if (entry.path().filename().string().rfind("KestraveLogs-", 0) == 0 &&
            entry.path().extension() == ".zip")
            zip = entry.path().string();
    ASSERT_FALSE(zip.empty()) << "the run wrote no archive to take keys.log from";
    ASSERT_EQ(std::system("command -v unzip > /dev/null 2>&1"), 0) << "no unzip command";

    const std::string keys = fixture.Dir() + "/keys.log";
    ASSERT_EQ(std::system(("unzip -p '" + zip + "' keys.log > '" + keys + "'").c_str()), 0);
    int status = 0;
    const std::string dump =
        Output(std::string(VELLICOR_SOURCE_DIR) + "/Tests/src/Collector/decrypt_keys_log.sh '" +
                   keys + "' '" + fixture.Dir() + "/keys/private.der'",
               &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dump, kFixtureDump);
}
