// SPDX-License-Identifier: MIT
// A program that includes only <brellind.h> gets the API and nothing of the
// library's platform layer: namespaces of its own named net and threads,
// holding names the layer uses, compile beside it. (Had the header brought
// in net::startup or threads::launchDetached, these would clash.)
namespace net {
int startup = 0;
int receive = 0;
}  // namespace net
namespace threads {
int launchDetached = 0;
}  // namespace threads

#include <brellind.h>

namespace net {
int sendSome = 0;
}  // namespace net

#include <gtest/gtest.h>

#include <type_traits>

namespace {

class Site : public Brellind {
public:
    bool onRequest(SOCKET socket, const char*, StringMap* params) override {
        (*params)["seen"];
        return socket != INVALID_SOCKET && sendResponse(socket, "", 0, nullptr);
    }
};

TEST(PublicHeader, DeclaresTheApiAndNoPlatformLayer) {
    static_assert(std::has_virtual_destructor_v<Brellind>);
    static_assert(!std::is_copy_constructible_v<Brellind>);
    static_assert(std::is_same_v<decltype(brellind::TimeLimits{}.sendStallMs), int>);
    static_assert(std::is_same_v<decltype(&Brellind::stop), void (Brellind::*)()>);
    static_assert(
        std::is_same_v<decltype(&Brellind::boundPort), std::uint16_t (Brellind::*)() const>);
    static_assert(std::is_same_v<decltype(&Brellind::waitForConnections), bool (Brellind::*)(int)>);
    EXPECT_EQ(net::startup + net::receive + net::sendSome + threads::launchDetached, 0);
    Site site;
    ASSERT_TRUE(site.start(0, "127.0.0.1"));
    EXPECT_NE(site.boundPort(), 0);
    site.stop();
    EXPECT_TRUE(site.waitForConnections(5000));
}

}  // namespace
