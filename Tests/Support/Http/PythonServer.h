// Test helper: an HTTP server that nobody here wrote, run as a child process: a Python program
// (the system's python3) listening on 127.0.0.1. FolderServer serves a folder with Python's own
// http.server; a test may also hand its own script, which gets the path of a port file as its
// first argument (the test's arguments follow) and must write the number of the port it listens
// on into that file once it listens (ideally by renaming a finished temporary file).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"

namespace TestSupport {

class PythonServer
{
public:
    // Starts the script and waits (up to 20 s) for its port; throws std::runtime_error when it
    // does not come.
    PythonServer(const std::string& script, const std::vector<std::string>& arguments);
    // Python's http.server over the folder.
    static std::unique_ptr<PythonServer> FolderServer(const std::string& folder);
    // A raw-socket server: the script gives `serve(connection, request)`, which each accepted
    // connection runs on a thread of its own with the bytes of its request head (up to the blank
    // line); connections stay open until serve closes them or the server ends. The script sees
    // the modules os, socket, sys, threading and time, and the test's arguments from sys.argv[2].
    static std::unique_ptr<PythonServer> RawSocketServer(const std::string& serve,
                                                         const std::vector<std::string>& arguments);
    // Kills the child.
    ~PythonServer();
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

    int Port() const { return m_Port; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string Url(const std::string& path = "/") const;

private:
    TempFolder m_Folder;
    std::unique_ptr<Child> m_Child;
    int m_Port = 0;
};

} // namespace TestSupport
