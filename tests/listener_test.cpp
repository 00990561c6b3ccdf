// The server object and its accept loop over real loopback connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/test_server.h"

namespace {

int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

// A listening socket of the test's own on 127.0.0.1, holding a port.
class PortHolder {
public:
    PortHolder() { fd_ = listenOnLoopback(&port_); }
    ~PortHolder() { release(); }
    std::uint16_t port() const { return port_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

bool answers404(std::uint16_t port) {
    LoopbackClient client(port);
    return client.send("GET /probe HTTP/1.1\r\n\r\n") && client.readToEnd().bytes == kNotFoundReply;
}

TEST(Listener, ConstructionRaisesTheOpenFileLimitToItsMaximum) {
    makeServer<PlainServer>();
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(files.rlim_cur, files.rlim_max);
}

TEST(Listener, SecondStartIsRefusedAndTheFirstKeepsServing) {
    auto& server = startOnLoopback<PlainServer>();
    const std::uint16_t port = server.boundPort();
    const SOCKET listener = server.listenSocket;

    EXPECT_FALSE(server.start(0, "127.0.0.1"));
    EXPECT_EQ(server.running, 1);
    EXPECT_EQ(server.listenSocket, listener);
    EXPECT_EQ(server.boundPort(), port);
    EXPECT_TRUE(answers404(port));
}

TEST(Listener, StartOnAHeldPortFailsCleanlyAndMaySucceedLater) {
    PortHolder holder;
    auto* server = &makeServer<PlainServer>();
    const int descriptorsBefore = openDescriptors();

    EXPECT_FALSE(server->start(holder.port(), "127.0.0.1"));
    EXPECT_EQ(server->running, 0);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    EXPECT_EQ(server->listenSocket, INVALID_SOCKET);

    holder.release();
    ASSERT_TRUE(server->start(holder.port(), "127.0.0.1"));
    EXPECT_EQ(server->running, 1);
    EXPECT_TRUE(answers404(holder.port()));
}

TEST(Listener, StartWithAnUnreadableAddressFails) {
    auto* server = &makeServer<PlainServer>();
    for (const char* address :
         {"not an address", "256.0.0.1", "", static_cast<const char*>(nullptr)}) {
        EXPECT_FALSE(server->start(0, address)) << (address ? address : "null");
        EXPECT_EQ(server->running, 0);
    }
}

TEST(Listener, LoopEndsWhenItsSocketIsShutDownAndServesWhatItHandedOver) {
    auto& server = startOnLoopback<RecordingServer>();
    const std::uint16_t port = server.boundPort();
    server.hold(true);
    LoopbackClient inFlight(port);
    ASSERT_TRUE(inFlight.send("GET /held HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(server.waitForRequests(1));

    ::shutdown(static_cast<int>(server.listenSocket), SHUT_RDWR);
    EXPECT_TRUE(eventually([&] { return server.running == 0; }));
    EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
    EXPECT_FALSE(LoopbackClient(port).connected());

    server.hold(false);
    EXPECT_EQ(inFlight.readToEnd().bytes, kNotFoundReply);
    inFlight.close();

    // The loop closed its socket, and the served connection's TIME_WAIT does
    // not keep the port either: the same object starts again on it.
    ASSERT_TRUE(server.start(port, "127.0.0.1"));
    EXPECT_TRUE(answers404(port));
}

TEST(Listener, SilentClientDoesNotHoldUpTheNext) {
    auto& server = startOnLoopback<PlainServer>();
    LoopbackClient silent(server.boundPort());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(answers404(server.boundPort()));
    EXPECT_TRUE(silent.staysSilent(10ms));
}

TEST(Listener, HundredsOfClientsAtOnceAreEachAnswered) {
    constexpr int kClients = 300;
    auto& server = startOnLoopback<PlainServer>();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(server.boundPort()));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    for (auto& client : clients) ASSERT_TRUE(client->send("GET /many HTTP/1.1\r\n\r\n"));
    int answered = 0;
    for (auto& client : clients) answered += client->readToEnd().bytes == kNotFoundReply;
    EXPECT_EQ(answered, kClients);
}

TEST(Listener, RunningOutOfDescriptorsPausesTheLoopInsteadOfEndingIt) {
    constexpr int kClients = 8;
    auto& server = startOnLoopback<PlainServer>();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<LoopbackClient>());

    // No descriptor is left for accept: every connection below waits in the
    // accept queue while the loop meets EMFILE again and again.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlimit saved = files;
    files.rlim_cur = static_cast<rlim_t>(openDescriptors() - 1);  // less the one opendir took
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    for (auto& client : clients) {
        ASSERT_TRUE(client->connectTo(server.boundPort()));
        ASSERT_TRUE(client->send("GET /later HTTP/1.1\r\n\r\n"));
    }
    std::this_thread::sleep_for(200ms);
    const int runningWhileStarved = server.running;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(runningWhileStarved, 1);

    for (auto& client : clients) EXPECT_EQ(client->readToEnd().bytes, kNotFoundReply);
    EXPECT_EQ(server.running, 1);
}

}  // namespace
