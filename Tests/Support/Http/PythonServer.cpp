// PythonServer: python3 as a child process, its port read from the file it writes.
#include "Support/Http/PythonServer.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "Support/WaitFor.h"

namespace TestSupport {

namespace {

constexpr const char* k_Python = "/usr/bin/python3";

// Python's http.server over argv[2], silent (a child's captured output is read only at its end).
constexpr const char* k_FolderScript = R"(
import functools, http.server, os, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(
    ('127.0.0.1', 0), functools.partial(Quiet, directory=sys.argv[2]))
with open(sys.argv[1] + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + '.tmp', sys.argv[1])
server.serve_forever()
)";

// The frame of RawSocketServer around the test's serve function.
constexpr const char* k_RawHead = R"(
import os, socket, sys, threading, time
)";
// The port file is written only after listen, so a client that has read the port can connect. The
// head is read in chunks of up to 4096 bytes, so request may also hold the start of a body; a
// client that closes before the blank line never reaches serve. The list held keeps a reference to
// each connection, without which Python would close the socket as soon as serve returned.
constexpr const char* k_RawLoop = R"(
def run(connection):
    request = b''
    while b'\r\n\r\n' not in request:
        chunk = connection.recv(4096)
        if not chunk:
            return
        request += chunk
    serve(connection, request)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', 0))
listener.listen(64)
with open(sys.argv[1] + '.tmp', 'w') as f:
    f.write(str(listener.getsockname()[1]))
os.rename(sys.argv[1] + '.tmp', sys.argv[1])
held = []
while True:
    connection, _ = listener.accept()
    held.append(connection)
    threading.Thread(target=run, args=(connection,), daemon=True).start()
)";

} // namespace

PythonServer::PythonServer(const std::string& script, const std::vector<std::string>& arguments)
{
    const std::string portFile = m_Folder.Path("port");
    // With -c, Python puts "-c" in sys.argv[0], so the port file is sys.argv[1] and the caller's
    // arguments start at sys.argv[2].
    std::vector<std::string> all = {"-c", script, portFile};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ChildOptions options;
    options.limit = std::chrono::minutes(10);
    m_Child = std::make_unique<Child>(k_Python, all, options);
    if (m_Child->Pid() < 0)
        throw std::runtime_error(std::string("PythonServer: cannot start ") + k_Python);
    // A missing or empty file counts as not ready yet. A script that renames a finished file into
    // place keeps a port such as 54321 from being read half written as 54.
    const bool ready = WaitFor(
        [&] {
            std::ifstream in(portFile);
            return in && (in >> m_Port) && m_Port > 0;
        },
        std::chrono::seconds(20));
    if (!ready) {
        // The script may be serving forever without having written a port; killing it first lets
        // Wait return with its error output instead of lasting until the ten-minute limit.
        kill(m_Child->Pid(), SIGKILL);
        throw std::runtime_error("PythonServer: the server wrote no port: " + m_Child->Wait().err);
    }
}

std::unique_ptr<PythonServer> PythonServer::FolderServer(const std::string& folder)
{
    return std::make_unique<PythonServer>(k_FolderScript, std::vector<std::string>{folder});
}

std::unique_ptr<PythonServer>
PythonServer::RawSocketServer(const std::string& serve, const std::vector<std::string>& arguments)
{
    // The text of serve lands at the top level of the script, so its def must start in the first
    // column. k_RawLoop begins with a line break, so serve need not end with one.
    return std::make_unique<PythonServer>(k_RawHead + serve + k_RawLoop, arguments);
}

// Members go in reverse order of declaration: m_Child ends before m_Folder, which holds its port
// file.
PythonServer::~PythonServer() = default;

std::string PythonServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_Port) + path;
}

} // namespace TestSupport
