// Test fixture generator: the launcher's preferences and a key pair for keys.log.
//
// The preference file holds one value for each kind of line of the collector's dump, with the
// encrypted values encrypted the way the launcher does it for the user who runs the generator
// (the build's pass-phrase constant and salt, that user's login name). The key pair replaces the
// maker's key: the public key (PKCS#1 DER) is what VELLICOR_PUBLIC_KEY names, the private key
// (PKCS#8 DER) beside it reads keys.log (Tests/src/Collector/decrypt_keys_log.sh).
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <stdexcept>
#include <string>

#include "FixtureTree.h"
#include "Platform/PropertyList/PropertyList.h"
#include "src/KeysSupport/KeysTestSupport.h"

namespace Fixture {
namespace {

namespace PL = Platform::PropertyList;

PL::Value Data(const std::string& bytes)
{
    return PL::Value::MakeData(bytes.data(), bytes.size());
}

} // namespace

std::string PublicKeyPath(const Layout& layout)
{
    return layout.dir + "/keys/public.der";
}

void WritePreferences(const Layout& layout)
{
    const std::string cacheKey("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
                               16);
    PL::Value root = PL::Value::MakeDictionary();
    root.Set("EncryptionKey/CacheDatabase", Data(KeysTest::EncryptLauncherValue(cacheKey)));
    root.Set("Region", PL::Value::MakeString("eu"));
    root.Set("LaunchCount", PL::Value::MakeInteger(12));
    root.Set("WindowScale", PL::Value::MakeReal(1.5));
    root.Set("SavedLogin", Data(KeysTest::EncryptLauncherValue("player@example.invalid")));
    root.Set("Avatar", Data("\x89PNG\r\n\x1a\n"));
    root.Set("StartMinimised", PL::Value::MakeBoolean(false));
    // Names with a '\' are looked up under '/': the collector finds no value for them.
    root.Set("Accounts\\LastRegion", PL::Value::MakeInteger(3));
    root.Set("Accounts\\LastTicket", Data("ticket"));
    root.Set("Accounts\\LastName", PL::Value::MakeString("Ann"));
    const std::string path = layout.home + "/.config/net.orvanto.plist";
    MakeFolder(layout.home + "/.config");
    if (!PL::WriteFile(path.c_str(), root, PL::Format::Xml))
        throw std::runtime_error("cannot write " + path);
}

void WriteKeyPair(const Layout& layout)
{
    const KeysTest::KeyPair pair = KeysTest::MakeKeyPair(2048);
    WriteFile(PublicKeyPath(layout), pair.publicKey);
    WriteFile(layout.dir + "/keys/private.der", pair.privateKey);
}

} // namespace Fixture
