// Fuzz harness of the property-list layer and of the preference values read through it. The input
// is XML or binary property-list data:
// - a tree that parses is written back as XML and reads again into the same tree (reals bit for
//   bit, dates to the whole second that XML keeps); written as binary it does too (dates within a
//   microsecond) when every key and string is valid UTF-8 (libplist's binary writer cuts other
//   texts short at the first invalid byte); a tree with a date outside 32-bit seconds, which
//   libplist cannot write, is refused in both forms;
// - as the launcher's preference file it gives the domain's values exactly when it parses into a
//   dictionary, every listed key reads back with its kind, and the keys.log dump of the domain is
//   made.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "Platform/Preferences/Preferences.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Registry/Registry.h"

namespace {

namespace PL = Platform::PropertyList;
namespace Preferences = Platform::Preferences;

bool SameReal(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// XML keeps a date's whole seconds (cut toward zero), binary its microseconds (cut likewise).
bool SameDate(double a, double b, PL::Format format)
{
    if (format == PL::Format::Xml)
        return std::fabs(a - b) < 1.0;
    return std::fabs(a - b) <= 1e-6 + std::fabs(a) * 1e-15;
}

bool SameTree(const PL::Value& a, const PL::Value& b, PL::Format format)
{
    if (a.GetType() != b.GetType() || a.GetBoolean() != b.GetBoolean() ||
        a.GetInteger() != b.GetInteger() || a.GetText() != b.GetText() || a.Count() != b.Count())
        return false;
    if (a.Is(PL::Type::Date) ? !SameDate(a.GetReal(), b.GetReal(), format)
                             : !SameReal(a.GetReal(), b.GetReal()))
        return false;
    for (size_t i = 0; i < a.Items().size(); ++i)
        if (!SameTree(a.At(i), b.At(i), format))
            return false;
    for (size_t i = 0; i < a.Entries().size(); ++i)
        if (a.Entries()[i].key != b.Entries()[i].key ||
            !SameTree(a.Entries()[i].value, b.Entries()[i].value, format))
            return false;
    return true;
}

// A date that libplist cannot write (it takes int32_t seconds).
bool HoldsUnwritableDate(const PL::Value& value)
{
    if (value.Is(PL::Type::Date) && !(value.GetReal() > static_cast<double>(INT32_MIN) - 1.0 &&
                                      value.GetReal() < static_cast<double>(INT32_MAX) + 1.0))
        return true;
    for (const PL::Value& item : value.Items())
        if (HoldsUnwritableDate(item))
            return true;
    for (const PL::Entry& entry : value.Entries())
        if (HoldsUnwritableDate(entry.value))
            return true;
    return false;
}

bool TextsAreUTF8(const PL::Value& value)
{
    if (value.Is(PL::Type::String) && !Vellicor::Registry::IsValidUTF8(value.GetText()))
        return false;
    for (const PL::Value& item : value.Items())
        if (!TextsAreUTF8(item))
            return false;
    for (const PL::Entry& entry : value.Entries())
        if (!Vellicor::Registry::IsValidUTF8(entry.key) || !TextsAreUTF8(entry.value))
            return false;
    return true;
}

void CheckRoundTrip(const PL::Value& tree, PL::Format format)
{
    std::string bytes;
    if (HoldsUnwritableDate(tree)) {
        FUZZ_CHECK(!PL::Serialize(tree, format, &bytes));
        return;
    }
    FUZZ_CHECK(PL::Serialize(tree, format, &bytes));
    PL::Value again;
    FUZZ_CHECK(PL::Parse(bytes.data(), bytes.size(), &again));
    FUZZ_CHECK(SameTree(tree, again, format));
}

// The preference file of the domain, in one of two folders by turns: the path changes on every
// input, so the domain's kept copy is always read again however alike two inputs' files are.
void WritePreferenceFile(const std::string& bytes)
{
    static bool second = false;
    second = !second;
    const std::string folder = FuzzSupport::ScratchFolder() + (second ? "/b" : "/a");
    FuzzSupport::WriteScratchFile(
        std::string(second ? "b" : "a") + "/" + Vellicor::Registry::k_domain + ".plist", bytes);
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
}

void CheckPreferences(const std::string& bytes, const PL::Value* parsed)
{
    namespace Registry = Vellicor::Registry;
    WritePreferenceFile(bytes);
    const bool dictionary = parsed && parsed->Is(PL::Type::Dictionary);
    FUZZ_CHECK(Preferences::Synchronize(Registry::k_domain) == dictionary);
    const std::vector<Preferences::KeyInfo> keys = Preferences::CopyKeyList(Registry::k_domain);
    FUZZ_CHECK(keys.size() == (dictionary ? parsed->Entries().size() : 0));
    for (const Preferences::KeyInfo& info : keys) {
        PL::Value value;
        FUZZ_CHECK(Preferences::CopyValue(Registry::k_domain, info.key.c_str(), &value));
        FUZZ_CHECK(Preferences::KindOf(value) == info.kind);
        int64_t number = 0;
        const bool isNumber = info.kind == Preferences::Kind::Number &&
                              !(value.Is(PL::Type::Real) && std::isnan(value.GetReal()));
        FUZZ_CHECK(Preferences::GetInteger(Registry::k_domain, info.key.c_str(), &number) ==
                   isNumber);
        // The collector's reads under the same key name (registry-style, without a path).
        std::string text;
        std::vector<uint8_t> data;
        Registry::ReadInt("", info.key, number);
        Registry::ReadString("", info.key, text, false);
        Registry::ReadBinary("", info.key, data, false);
    }
    const Vellicor::MessageReporter silent;
    Registry::GatherDump(silent);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PL::Value tree;
    const bool parsed = PL::Parse(data, size, &tree);
    if (parsed) {
        CheckRoundTrip(tree, PL::Format::Xml);
        std::string binary;
        if (TextsAreUTF8(tree))
            CheckRoundTrip(tree, PL::Format::Binary);
        else
            FUZZ_CHECK(PL::Serialize(tree, PL::Format::Binary, &binary) ==
                       !HoldsUnwritableDate(tree));
    }
    CheckPreferences(FuzzSupport::Text(data, size), parsed ? &tree : nullptr);
    return 0;
}
