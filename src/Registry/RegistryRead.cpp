// Reads of the launcher's preference values and the listing of its domain.
#include "Registry/Registry.h"

#include "Platform/Preferences/Preferences.h"
#include "Platform/PropertyList/PropertyList.h"

namespace Vellicor::Registry {
namespace {

namespace PL = Platform::PropertyList;
namespace Preferences = Platform::Preferences;

static_assert(static_cast<int>(Preferences::Kind::Other) == k_kindUnknown &&
                  static_cast<int>(Preferences::Kind::String) == k_kindString &&
                  static_cast<int>(Preferences::Kind::Data) == k_kindBinary &&
                  static_cast<int>(Preferences::Kind::Number) == k_kindInteger,
              "the listing's kinds are the preference store's");

} // namespace

void Synchronize()
{
    Preferences::Synchronize(k_domain);
}

bool ReadBinary(const std::string& path, const std::string& name, std::vector<uint8_t>& out,
                bool decrypt)
{
    Synchronize();
    return ReadKeptBinary(path, name, out, decrypt);
}

bool ReadKeptBinary(const std::string& path, const std::string& name, std::vector<uint8_t>& out,
                    bool decrypt)
{
    for (const std::string& key : KeyNames(path, name)) {
        PL::Value value;
        if (!Preferences::CopyValue(k_domain, key.c_str(), &value) || !value.Is(PL::Type::Data))
            continue;
        const std::string& bytes = value.GetText();
        if (!decrypt) {
            out.assign(bytes.begin(), bytes.end());
            return true;
        }
        std::vector<uint8_t> plain;
        if (DecryptValue(bytes, &plain)) {
            out = std::move(plain);
            return true;
        }
    }
    return false;
}

bool ReadInt(const std::string& path, const std::string& name, int64_t& out)
{
    Synchronize();
    return ReadKeptInt(path, name, out);
}

bool ReadKeptInt(const std::string& path, const std::string& name, int64_t& out)
{
    for (const std::string& key : KeyNames(path, name)) {
        int64_t value = 0;
        if (Preferences::GetInteger(k_domain, key.c_str(), &value)) {
            out = value;
            return true;
        }
    }
    return false;
}

bool ReadString(const std::string& path, const std::string& name, std::string& out, bool decrypt)
{
    Synchronize();
    return ReadKeptString(path, name, out, decrypt);
}

bool ReadKeptString(const std::string& path, const std::string& name, std::string& out,
                    bool decrypt)
{
    for (const std::string& key : KeyNames(path, name)) {
        PL::Value value;
        if (!Preferences::CopyValue(k_domain, key.c_str(), &value))
            continue;
        if (!decrypt && value.Is(PL::Type::String)) {
            out = value.GetText();
            return true;
        }
        std::vector<uint8_t> plain;
        if (decrypt && value.Is(PL::Type::Data) && DecryptValue(value.GetText(), &plain)) {
            out.assign(plain.begin(), plain.end());
            return true;
        }
    }
    return false;
}

void ListKeys(const std::string& path, std::vector<KeyRecord>& out)
{
    Synchronize();
    ListKeptKeys(path, out);
}

void ListKeptKeys(const std::string& /*path*/, std::vector<KeyRecord>& out)
{
    for (const Preferences::KeyInfo& info : Preferences::CopyKeyList(k_domain)) {
        KeyRecord record;
        record.m_values.push_back(KeyValue{info.key, static_cast<int>(info.kind)});
        out.push_back(std::move(record));
    }
}

} // namespace Vellicor::Registry
