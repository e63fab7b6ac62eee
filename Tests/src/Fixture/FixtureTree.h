// Test fixture generator: a home folder, a system root and an install folder outside the roots,
// laid out the way a machine with the launcher and its three games looks to the collector, so the
// tool can be tried and tested on a machine without the launcher.
//
// Layout below DIR: home (the home folder, with Desktop and the XDG folders), root (the system
// root: the shared launcher folder and "/Applications" with the three games), install (a game
// install folder that only the launcher's databases name), keys (a key pair for keys.log), hosts
// (the network table's host list).
#pragma once

#include <string>
#include <vector>

namespace Fixture {

struct Layout
{
    std::string dir;      // absolute
    std::string home;     // dir + "/home"
    std::string root;     // dir + "/root"
    std::string install;  // dir + "/install"
    std::string hostList; // dir + "/hosts", the network table's hosts

    explicit Layout(const std::string& absoluteDir);
};

// Small file makers; parents are made as needed. Each throws std::runtime_error on failure.
void WriteFile(const std::string& path, const std::string& content);
void MakeFolder(const std::string& path);
void MakeLink(const std::string& path, const std::string& target);

void WriteHome(const Layout& layout);
void WriteSystemRoot(const Layout& layout);
void WriteInstallFolder(const Layout& layout);
void WriteHostList(const Layout& layout);

// The launcher's preferences (home/.config/net.orvanto.plist) and a key pair for keys.log:
// keys/public.der (PKCS#1, for VELLICOR_PUBLIC_KEY) and keys/private.der (PKCS#8)
// (FixtureKeys.cpp).
void WritePreferences(const Layout& layout);
void WriteKeyPair(const Layout& layout);
std::string PublicKeyPath(const Layout& layout);

// The environment that points the collector at the layout, one "NAME=value" each.
std::vector<std::string> EnvironmentLines(const Layout& layout);

} // namespace Fixture
