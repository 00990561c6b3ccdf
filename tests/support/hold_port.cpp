// Holds a TCP port on every interface, listening but never accepting, until
// it is killed: for tests of a server whose port is taken.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;  // earlier connections' TIME_WAIT must not stop the bind
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    if (::listen(fd, 16) != 0) return 1;
    for (;;) ::pause();
}
