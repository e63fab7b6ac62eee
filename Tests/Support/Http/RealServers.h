// Test helper: servers and tools that nobody here wrote, from Debian, run as child processes on
// 127.0.0.1: nginx (a folder served with the configuration lines a test adds, over TLS too), squid
// (a forwarding proxy that logs each request) and a small certificate authority made with openssl.
// Each listens on a port found free by binding port 0; a test skips itself when the program is
// not installed.
#pragma once

#include <memory>
#include <string>

#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"

namespace TestSupport {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and let go).
int FreeLoopbackPort();
// Whether the program exists and can be run.
bool Installed(const std::string& program);

// Certificates made with openssl: a test authority, and certificates it signed for the name
// "127.0.0.1" (as an IP address) and for another name.
struct TestAuthority
{
    // Makes them in a folder of its own; throws std::runtime_error when openssl fails.
    TestAuthority();
    TempFolder folder;
    std::string caFile;                    // the authority's certificate (PEM)
    std::string rightCert, rightKey;       // for 127.0.0.1
    std::string misnamedCert, misnamedKey; // for "other.invalid" only
};

struct NginxOptions
{
    std::string serverLines; // more lines for the server block (e.g. "max_ranges 0;")
    std::string certFile;    // set: the port speaks TLS with this certificate
    std::string keyFile;
};

class NginxServer
{
public:
    // Serves the folder (read by the server's own processes: made readable to all) and waits up
    // to 10 s until it accepts connections; throws std::runtime_error when it does not.
    NginxServer(const std::string& root, const NginxOptions& options = {});
    // Stops the server (its children too).
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int Port() const { return m_Port; }
    // "http://127.0.0.1:<port>" (or https) followed by the path.
    std::string Url(const std::string& path = "/") const;
    // Stops the server; Start starts it again on the same port.
    void Stop();
    void Start();
    // The access log once it has settled: one line per request, "<connection> <request line>
    // <status>".
    std::string AccessLog() const;
    // How many requests the log shows for the path, once it shows at least `awaited` of them (or
    // 5 s have passed) and has settled.
    size_t Requests(const std::string& path, size_t awaited = 0) const;

private:
    TempFolder m_Folder;
    std::string m_Conf;
    int m_Port = 0;
    bool m_Tls = false;
    std::unique_ptr<Child> m_Child;
};

class SquidProxy
{
public:
    // Waits up to 30 s until it accepts connections; throws std::runtime_error when it does not.
    SquidProxy();
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    int Port() const { return m_Port; }
    // The access log (one line per request, the URL among its fields).
    std::string AccessLog() const;

private:
    TempFolder m_Folder;
    int m_Port = 0;
    std::string m_Name;
    std::unique_ptr<Child> m_Child;
};

} // namespace TestSupport
