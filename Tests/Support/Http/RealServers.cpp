// RealServers: nginx, squid and openssl as child processes on loopback ports.
#include "Support/Http/RealServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Support/WaitFor.h"

namespace TestSupport {

namespace {

// A file that does not exist yet gives an empty string, so logs can be polled before the server
// has created them.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes a real connection and drops it at once, so the server sees a client that sends no request.
// On loopback a port without a listener refuses immediately, which makes this cheap to poll.
bool Accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Blocks until the program has ended, so that the files it writes are complete for the next step;
// an exit code other than 0 becomes an exception carrying its error output.
void Run(const std::string& program, const std::vector<std::string>& arguments)
{
    ChildOptions options;
    options.limit = std::chrono::seconds(60);
    Child child(program, arguments, options);
    const ChildResult result = child.Wait();
    if (!result.ExitedWith(0))
        throw std::runtime_error(program + " failed: " + result.err + result.error);
}

// Every folder from the path up to the temporary base may be entered by the servers' own users.
void OpenToAll(const std::string& path)
{
    // chmod is not subject to the umask, unlike the mode given when a folder is created.
    chmod(path.c_str(), 0777);
}

} // namespace

// The socket is closed again before the return so that a server can bind the number. Nothing
// reserves it from then on, so callers start their server soon after.
int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    close(fd);
    // The port is stored in network byte order: 8080 is the bytes 1F 90, which a little-endian
    // machine would read as 36895 without ntohs.
    return ntohs(address.sin_port);
}

// access does not search PATH, so the program must be given with its full path.
bool Installed(const std::string& program)
{
    return access(program.c_str(), X_OK) == 0;
}

TestAuthority::TestAuthority()
{
    const std::string openssl = "/usr/bin/openssl";
    const std::string ecKey = "ec";
    caFile = folder.Path("ca.pem");
    const std::string caKey = folder.Path("ca.key");
    // With -x509 the request becomes a self-signed certificate directly. -nodes leaves the key
    // unencrypted, so that neither openssl nor a server asks for a passphrase.
    Run(openssl,
        {"req", "-x509", "-newkey", ecKey, "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", caKey, "-out", caFile, "-days", "2", "-subj", "/CN=Vellicor Test Authority"});
    // Works in two steps: a new key with a signing request, then a certificate signed by the
    // authority. The alternative name comes from the extension file at the signing step, because
    // clients check the address against it and not against the CN. The paths go out through cert
    // and key.
    auto issue = [&](const std::string& name, const std::string& altName, std::string& cert,
                     std::string& key) {
        key = folder.Path(name + ".key");
        cert = folder.Path(name + ".pem");
        const std::string request = folder.Path(name + ".csr");
        const std::string extensions =
            folder.File(name + ".ext", "subjectAltName=" + altName + "\n");
        Run(openssl, {"req", "-newkey", ecKey, "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", key, "-out", request, "-subj", "/CN=" + name});
        Run(openssl, {"x509", "-req", "-in", request, "-CA", caFile, "-CAkey", caKey,
                      "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extensions});
    };
    issue("right", "IP:127.0.0.1", rightCert, rightKey);
    issue("misnamed", "DNS:other.invalid", misnamedCert, misnamedKey);
}

// A certificate file alone decides on TLS; keyFile must then be set too, since it is written into
// the configuration unchecked.
NginxServer::NginxServer(const std::string& root, const NginxOptions& options)
    : m_Tls(!options.certFile.empty())
{
    OpenToAll(m_Folder.Root());
    OpenToAll(root);
    // nginx creates the last level of its temporary paths, such as temp/body, but not the folders
    // above, so these must exist before Start.
    m_Folder.Folder("logs");
    m_Folder.Folder("temp");
    OpenToAll(m_Folder.Path("logs"));
    OpenToAll(m_Folder.Path("temp"));
    m_Port = FreeLoopbackPort();
    std::string listen = "listen 127.0.0.1:" + std::to_string(m_Port);
    std::string tls;
    if (m_Tls) {
        listen += " ssl";
        tls = "ssl_certificate " + options.certFile + ";\nssl_certificate_key " + options.keyFile +
              ";\n";
    }
    const std::string temp = m_Folder.Path("temp");
    // With the master process and daemon mode off, nginx stays the very process that Child
    // started, so a signal to its pid reaches the server. The log format yields lines such as "7
    // GET /a.txt HTTP/1.1 200", which Requests searches. options.serverLines goes into the server
    // block as it stands, so each directive in it needs its own semicolon.
    m_Conf = m_Folder.File(
        "nginx.conf", "master_process off;\ndaemon off;\nworker_processes 1;\n"
                      "pid " +
                          m_Folder.Path("nginx.pid") +
                          ";\n"
                          "error_log " +
                          m_Folder.Path("logs/error.log") +
                          " warn;\n"
                          "events { worker_connections 64; }\n"
                          "http {\n"
                          "  log_format conn '$connection $request $status';\n"
                          "  access_log " +
                          m_Folder.Path("logs/access.log") +
                          " conn;\n"
                          "  client_body_temp_path " +
                          temp + "/body;\n  proxy_temp_path " + temp +
                          "/proxy;\n"
                          "  fastcgi_temp_path " +
                          temp + "/fastcgi;\n  uwsgi_temp_path " + temp +
                          "/uwsgi;\n"
                          "  scgi_temp_path " +
                          temp +
                          "/scgi;\n"
                          "  types { text/plain txt; }\n  default_type application/octet-stream;\n"
                          "  server {\n    " +
                          listen + ";\n    root " + root + ";\n" + tls + options.serverLines +
                          "\n  }\n}\n");
    Start();
}

NginxServer::~NginxServer()
{
    Stop();
}

std::string NginxServer::Url(const std::string& path) const
{
    return std::string(m_Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_Port) + path;
}

// Uses only the stored port and configuration, so a start after Stop comes back under the same
// Url. The -e option sends errors found before the configuration is read to the same log that is
// quoted on failure.
void NginxServer::Start()
{
    ChildOptions options;
    options.limit = std::chrono::minutes(10);
    m_Child = std::make_unique<Child>("/usr/sbin/nginx",
                                      std::vector<std::string>{"-p", m_Folder.Root(), "-e",
                                                               m_Folder.Path("logs/error.log"),
                                                               "-c", m_Conf},
                                      options);
    // A child that dies at once is noticed only when this wait runs out. If the exception leaves
    // the constructor, ~NginxServer does not run and m_Child's own destructor does the cleanup.
    if (!WaitFor([this] { return Accepts(m_Port); }, std::chrono::seconds(10),
                 std::chrono::milliseconds(5)))
        throw std::runtime_error("nginx did not listen: " +
                                 ReadFile(m_Folder.Path("logs/error.log")));
}

// May be called repeatedly: the reset at the end makes a second call, such as the destructor's,
// return at once.
void NginxServer::Stop()
{
    if (!m_Child)
        return;
    // The check matters because kill with 0 or -1 would signal the process group or every process
    // it may reach.
    if (m_Child->Pid() > 0)
        kill(m_Child->Pid(), SIGTERM);
    m_Child->Wait();
    m_Child.reset();
}

std::string NginxServer::AccessLog() const
{
    // A request is logged once its answer has gone out, which the client may have read already:
    // the log is read once it has stayed the same for 50 ms (at most 2 s).
    std::string log = ReadFile(m_Folder.Path("logs/access.log"));
    // Each round compares with the previous reading, so one new line costs at least one more
    // round. A log that keeps growing is returned as last read after 40 rounds of 50 ms.
    for (int round = 0; round < 40; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string again = ReadFile(m_Folder.Path("logs/access.log"));
        if (again == log)
            break;
        log = std::move(again);
    }
    return log;
}

// Waits for the awaited number of requests, then counts again in a settled log. With awaited 2 and
// a third request logged 20 ms later the result is 3, so surplus requests show up as well.
size_t NginxServer::Requests(const std::string& path, size_t awaited) const
{
    // The closing space makes the path match whole: "/a" finds neither "/a.txt" nor "/a?x=1". Only
    // GET is counted, and a query must be part of path.
    const std::string needle = " GET " + path + " ";
    auto count = [&needle](const std::string& log) {
        size_t found = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++found;
        return found;
    };
    // The outcome is ignored on purpose: after 5 s without enough requests the smaller count is
    // returned for the caller to judge.
    WaitFor([&] { return count(ReadFile(m_Folder.Path("logs/access.log"))) >= awaited; },
            std::chrono::seconds(5), std::chrono::milliseconds(10));
    return count(AccessLog());
}

SquidProxy::SquidProxy()
{
    OpenToAll(m_Folder.Root());
    m_Port = FreeLoopbackPort();
    std::random_device random;
    // Squid instances are told apart by their service name, so a random one lets several run side
    // by side. Letters with at most nine digits keep it short and alphanumeric.
    m_Name = "vtest" + std::to_string(random() % 1000000000u);
    // Caching is denied so that repeated requests still go to the origin server. A shutdown
    // lifetime of 0 stops squid from waiting for open client connections on SIGTERM, and
    // unbuffered logs let AccessLog see entries without waiting for a full buffer.
    const std::string conf =
        m_Folder.File("squid.conf", "http_port 127.0.0.1:" + std::to_string(m_Port) +
                                        "\n"
                                        "http_access allow all\n"
                                        "cache deny all\ncache_mem 8 MB\n"
                                        "access_log stdio:" +
                                        m_Folder.Path("access.log") +
                                        "\n"
                                        "cache_log " +
                                        m_Folder.Path("cache.log") +
                                        "\n"
                                        "cache_store_log none\n"
                                        "pid_filename " +
                                        m_Folder.Path("squid.pid") +
                                        "\n"
                                        "coredump_dir " +
                                        m_Folder.Root() +
                                        "\n"
                                        "shutdown_lifetime 0 seconds\n"
                                        "logfile_rotate 0\n"
                                        "buffered_logs off\n");
    ChildOptions options;
    options.limit = std::chrono::minutes(10);
    // -N keeps squid in the foreground as a single process, so the child's pid is the one to
    // signal.
    m_Child = std::make_unique<Child>(
        "/usr/sbin/squid", std::vector<std::string>{"-N", "-n", m_Name, "-f", conf}, options);
    if (!WaitFor([this] { return Accepts(m_Port); }, std::chrono::seconds(30),
                 std::chrono::milliseconds(20)))
        throw std::runtime_error("squid did not listen: " + ReadFile(m_Folder.Path("cache.log")));
}

SquidProxy::~SquidProxy()
{
    // Waiting for the exit here keeps m_Folder in place while squid may still write its logs and
    // pid file there.
    if (m_Child && m_Child->Pid() > 0) {
        kill(m_Child->Pid(), SIGTERM);
        m_Child->Wait();
    }
}

// Reads once without waiting for the log to settle, unlike NginxServer::AccessLog, so an entry for
// an answer just received may not be there yet.
std::string SquidProxy::AccessLog() const
{
    return ReadFile(m_Folder.Path("access.log"));
}

} // namespace TestSupport
