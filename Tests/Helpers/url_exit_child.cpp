// url_exit_child: starts a non-blocking request to a listener that never accepts and returns from
// main at once. The module shutdown at exit must end the request with "stopped", join the
// download thread and let the process exit; the completion is printed as "complete <code>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Packages/URL/HttpClient.h"

namespace {

class PrintingCallback : public Kestrave::URL::HttpCallback
{
public:
    PrintingCallback() : HttpCallback(60000) { m_Blocking = false; }
    void OnComplete(int32_t result) override
    {
        printf("complete %d\n", static_cast<int>(result));
        fflush(stdout);
        HttpCallback::OnComplete(result);
    }
};

// A listener on 127.0.0.1 that is never accepted from and stays open until the process ends:
// the connection completes in its backlog and no answer ever comes.
int ListenForever()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

} // namespace

int main()
{
    const int port = ListenForever();
    if (port < 0)
        return 1;
    auto request = std::make_shared<PrintingCallback>();
    request->m_Buffer = std::make_shared<Kestrave::URL::StringBuffer>();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    if (!Kestrave::URL::PlatformRequest(url.c_str(), request))
        return 1;
    printf("started\n");
    fflush(stdout);
    return 0;
}
