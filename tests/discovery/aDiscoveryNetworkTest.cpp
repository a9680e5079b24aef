/*
 * The TCP/IP query: what a reply means (any host may send one), the host's
 * IPv4 interfaces and their text, and whole searches inside a private
 * namespace against emulated devices that answer on veth1 while the query
 * leaves from veth0 or from every interface.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/aDiscovery.h"
#include "common/aLink.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Wait.h"
#include "tools/emulator/DeviceModel.h"
#include "tools/emulator/MulticastResponder.h"
#include "tools/emulator/TcpTransport.h"

namespace {

using namespace emulator;
using Bytes = std::vector<uint8_t>;

// The test that asks on every interface expects both this value and 0 to reach devices on every
// interface.
const uint32_t kAllInterfaces = htonl(INADDR_LOOPBACK);  // what the updater passes

// Returns the address in network byte order; text that does not parse leaves the zeroed value 0.
uint32_t Address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(DiscoveryReply, FieldsComeFromTheirBytes) {
    struct Case {
        Bytes reply;
        bool valid;
        uint32_t module, port, serial, model;
    } cases[] = {
        {{0x00, 0x02, 0xD2, 0x04, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0x0A, 0, 0, 0},
         true,
         2,
         1234,
         0x12345678,
         10},
        // Bytes 0, 8 to 11 and 13 to 15 carry nothing.
        {{0xEE, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 9, 9, 9, 9, 0x13, 9, 9, 9},
         true,
         4,
         65535,
         0xFFFFFFFF,
         0x13},
        {{0, 0x06, 0x10, 0x27, 1, 0, 0, 0, 0, 0, 0, 0, 0x05}, true, 6, 10000, 1, 5},  // 13 bytes: has a model
        {{0, 0x06, 0x10, 0x27, 1, 0, 0, 0, 0, 0, 0, 0}, true, 6, 10000, 1, 0xFF},     // 12 bytes: no model
        {{0, 0x06, 0x10, 0x27, 1, 0, 0, 0}, true, 6, 10000, 1, 0xFF},  // up to the serial number
        {{0, 0x06, 0x10, 0x27, 1, 0, 0}, false, 0, 0, 0, 0},           // serial number cut short
        {{}, false, 0, 0, 0, 0},
    };
    // The sender's address is what the parser stores as the device's IP address.
    const uint32_t sender = Address("192.168.1.20");
    for (const Case& c : cases) {
        linkSpec specifier;
        // Filling with 0xA5 makes any field the parser fails to set stand out.
        memset(&specifier, 0xA5, sizeof(specifier));
        // The first case pairs bytes D2 04 with port 1234 and 78 56 34 12 with serial 0x12345678,
        // so both are read low byte first.
        ASSERT_EQ(aDiscovery_ParseTCPIPReply(c.reply.data(), c.reply.size(), sender, &specifier), c.valid)
            << c.reply.size() << " bytes";
        // For rejected replies only the return value is checked.
        if (!c.valid) continue;
        EXPECT_EQ(specifier.type, LINKTYPE_TCPIP);
        EXPECT_EQ(specifier.moduleAddress, c.module);
        // The module address also fills the router address, and the serial also fills the router
        // serial.
        EXPECT_EQ(specifier.routerAddress, c.module);
        EXPECT_EQ(specifier.ipPort, c.port);
        EXPECT_EQ(specifier.serialNumber, c.serial);
        EXPECT_EQ(specifier.routerSerialNumber, c.serial);
        EXPECT_EQ(specifier.model, c.model);
        EXPECT_EQ(specifier.ipAddress, sender);
        EXPECT_EQ(specifier.portName[99], 0) << "the rest of the specifier is cleared";
    }
    linkSpec specifier;
    // A null reply or a null output specifier is rejected even with a full-length reply.
    EXPECT_FALSE(aDiscovery_ParseTCPIPReply(nullptr, 16, sender, &specifier));
    EXPECT_FALSE(aDiscovery_ParseTCPIPReply(cases[0].reply.data(), 16, sender, nullptr));
}

TEST(DiscoveryInterfaces, ConvertsAnAddressIntoAGivenBuffer) {
    char text[16];
    // Returns the length written, without the terminator.
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Address("192.168.1.20"), text, sizeof(text)), 12u);
    EXPECT_STREQ(text, "192.168.1.20");
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Address("255.255.255.255"), text, sizeof(text)), 15u);
    EXPECT_STREQ(text, "255.255.255.255");
    memset(text, 'x', sizeof(text));
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Address("1.2.3.4"), text, 15), 0u);
    // The refused buffer is zeroed over its given size and the byte just past it is untouched.
    EXPECT_EQ(std::count(text, text + 15, '\0'), 15) << "a short buffer is cleared";
    EXPECT_EQ(text[15], 'x');
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Address("1.2.3.4"), nullptr, 16), 0u);
}

TEST(DiscoveryInterfaces, ListsTheHostsIPv4Interfaces) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    uint32_t addresses[4] = {};
    // The namespace yields exactly its two addresses; they are sorted in host order because
    // interface order is not fixed.
    ASSERT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 4), 2u);
    std::sort(addresses, addresses + 2, [](uint32_t a, uint32_t b) { return ntohl(a) < ntohl(b); });
    EXPECT_EQ(addresses[0], qctest::NamespaceAddress(0));
    EXPECT_EQ(addresses[1], qctest::NamespaceAddress(1));
    // The count is capped at the given capacity.
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 1), 1u);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0u);
}

/* A TCP/IP device on the namespace's second address: its model, its TCP
 * transport and its answer to the query. */
class NetworkDevice {
public:
    // The transport starts on port 0, so the system picks one, and it must start before the
    // responder is built because the responder's answer carries that port.
    explicit NetworkDevice(uint32_t serial, uint8_t model = 19, uint8_t module = 2) {
        identity_.serialNumber = serial;
        identity_.model = model;
        identity_.moduleAddress = module;
        model_ = std::make_unique<DeviceModel>(identity_);
        transport_ = std::make_unique<TcpTransport>(*model_);
        ok_ = transport_->start(0, error_, qctest::NamespaceAddress(1));
        responder_ =
            std::make_unique<MulticastResponder>(DiscoveryAnswer{module, transport_->port(), serial, model});
        // The && skips starting the responder if the transport failed, keeping the first error.
        ok_ = ok_ && responder_->start(qctest::NamespaceAddress(1), false, error_);
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const DeviceIdentity& identity() const { return identity_; }
    uint16_t port() const { return transport_->port(); }
    uint64_t answered() const { return responder_->answered(); }

private:
    // Members are destroyed in reverse order, so the responder and transport go before the model
    // the transport was built on.
    DeviceIdentity identity_;
    std::unique_ptr<DeviceModel> model_;
    std::unique_ptr<TcpTransport> transport_;
    std::unique_ptr<MulticastResponder> responder_;
    bool ok_ = false;
    std::string error_;
};

struct Found {
    std::vector<linkSpec> listed;
    // The search stops once this many specifiers have been collected.
    size_t stopAfter = 0;  // 0: never stop
};

// Copies and accepts each specifier; returns false to stop the search, e.g. with stopAfter 1 the
// first call gives size 1, 1 < 1 is false, and the search ends.
bool Collect(const linkSpec* specifier, bool* accepted, void* context) {
    auto* found = static_cast<Found*>(context);
    found->listed.push_back(*specifier);
    *accepted = true;
    return found->stopAfter == 0 || found->listed.size() < found->stopAfter;
}

TEST(TcpipDiscovery, FindsADeviceOnTheGivenInterfaceAndConnectsToIt) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    NetworkDevice device(0x1234ABCD, 0x13, 4);
    ASSERT_TRUE(device.ok()) << device.error();
    Found found;
    // Sent on veth0 only: the device hears it once, on veth1.
    EXPECT_EQ(aDiscovery_EnumerateModules(LINKTYPE_TCPIP, Collect, &found, qctest::NamespaceAddress(0)), 1);
    ASSERT_EQ(found.listed.size(), 1u);
    const linkSpec& item = found.listed[0];
    EXPECT_EQ(item.type, LINKTYPE_TCPIP);
    EXPECT_EQ(item.serialNumber, 0x1234ABCDu);
    EXPECT_EQ(item.routerSerialNumber, 0x1234ABCDu);
    EXPECT_EQ(item.moduleAddress, 4u);
    EXPECT_EQ(item.routerAddress, 4u);
    EXPECT_EQ(item.model, 0x13u);
    EXPECT_EQ(item.ipAddress, qctest::NamespaceAddress(1));
    EXPECT_EQ(item.ipPort, device.port());

    // Connecting with the discovered address and port shows that the reply's fields are usable as
    // they are.
    uint32_t id = aLink_CreateTCPIP(item.serialNumber, item.ipAddress, static_cast<uint16_t>(item.ipPort));
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(qctest::WaitFor([&] { return aLink_GetStatus(id) == aLINK_RUNNING; }))
        << "status " << int(aLink_GetStatus(id));
    aLink_Destroy(id);
}

TEST(TcpipDiscovery, AsksOnEveryInterfaceAndHearsEveryDevice) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    NetworkDevice a(0x10000001, 5, 2), b(0x10000002, 6, 6);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    for (uint32_t all : {0u, kAllInterfaces}) {
        Found found;
        uint8_t count = aDiscovery_EnumerateModules(LINKTYPE_TCPIP, Collect, &found, all);
        // The count returned must match the number of specifiers the callback received.
        EXPECT_EQ(count, found.listed.size());
        // Replies are not merged: a device may be heard once per interface asked.
        std::map<uint32_t, std::vector<linkSpec>> bySerial;
        for (const linkSpec& s : found.listed) bySerial[s.serialNumber].push_back(s);
        ASSERT_EQ(bySerial.size(), 2u);
        for (const NetworkDevice* d : {&a, &b}) {
            const auto& replies = bySerial[d->identity().serialNumber];
            ASSERT_FALSE(replies.empty());
            for (const linkSpec& s : replies) {
                EXPECT_EQ(s.ipPort, d->port());
                EXPECT_EQ(s.model, d->identity().model);
                EXPECT_EQ(s.moduleAddress, d->identity().moduleAddress);
            }
        }
    }
}

TEST(TcpipDiscovery, FindsADeviceBySerialNumber) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    NetworkDevice a(0x10000001), b(0x10000002, 7);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    linkSpec* item = aDiscovery_FindModule(LINKTYPE_TCPIP, 0x10000002, kAllInterfaces);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->serialNumber, 0x10000002u);
    EXPECT_EQ(item->ipPort, b.port());
    EXPECT_EQ(item->model, 7u);
    aLinkSpec_Destroy(&item);
    // With two devices present, either may be found first.
    item = aDiscovery_FindFirstModule(LINKTYPE_TCPIP, kAllInterfaces);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->serialNumber == 0x10000001u || item->serialNumber == 0x10000002u);
    aLinkSpec_Destroy(&item);
    // An unknown serial finds nothing.
    EXPECT_EQ(aDiscovery_FindModule(LINKTYPE_TCPIP, 0x10000003, kAllInterfaces), nullptr);
}

TEST(TcpipDiscovery, StopsWhenTheCallbackSaysSo) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    NetworkDevice a(0x10000001), b(0x10000002);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    Found first;
    first.stopAfter = 1;
    EXPECT_EQ(aDiscovery_EnumerateModules(LINKTYPE_TCPIP, Collect, &first, qctest::NamespaceAddress(0)), 1);
    EXPECT_EQ(first.listed.size(), 1u);
    // Both devices answered: the search stopped, it did not run dry.
    EXPECT_TRUE(qctest::WaitFor([&] { return a.answered() + b.answered() == 2; }));
}

/* Replies from a host that is not a device of the family: cut short or not. */
TEST(TcpipDiscovery, SkipsRepliesTooShortToName) {
    // This socket stands in for a peer that joins the query group on the second address and
    // answers with four crafted datagrams.
    QC_RUN_IN_NETWORK_NAMESPACE();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int on = 1;
    // Bound on every address at the query port; SO_REUSEADDR is set before the bind.
    sockaddr_in local{AF_INET, htons(aDISCOVERY_QUERY_PORT), {INADDR_ANY}, {}};
    ip_mreq join{{Address(aDISCOVERY_QUERY_GROUP)}, {qctest::NamespaceAddress(1)}};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)), 0);
    std::thread peer([fd] {
        pollfd p{fd, POLLIN, 0};
        uint8_t query[32];
        sockaddr_in from{};
        socklen_t size = sizeof(from);
        // The peer waits up to five seconds for one 16-byte query and otherwise exits without
        // answering.
        if (poll(&p, 1, 5000) != 1 ||
            recvfrom(fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &size) != 16)
            return;
        // Replies go back to the query's sender at the reply port, not at the port the query came
        // from.
        from.sin_port = htons(aDISCOVERY_REPLY_PORT);
        // Of the four replies, the 4-byte and empty ones are skipped, the 12-byte one counts with
        // model 0xFF, and the 40-byte one counts.
        const Bytes replies[] = {
            {0, 2, 0xD2, 0x04}, {}, {0, 2, 0xD2, 0x04, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}, Bytes(40, 0x08)};
        for (const Bytes& r : replies) {
            sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        }
    });
    Found found;
    // Only the two replies long enough to hold a serial number are listed.
    EXPECT_EQ(aDiscovery_EnumerateModules(LINKTYPE_TCPIP, Collect, &found, qctest::NamespaceAddress(0)), 2);
    peer.join();
    close(fd);
    ASSERT_EQ(found.listed.size(), 2u);
    EXPECT_EQ(found.listed[0].serialNumber, 0x11223344u);
    EXPECT_EQ(found.listed[0].ipPort, 1234u);
    EXPECT_EQ(found.listed[0].model, 0xFFu);
    EXPECT_EQ(found.listed[1].serialNumber, 0x08080808u);  // a long datagram: its first 16 bytes
    EXPECT_EQ(found.listed[1].model, 0x08u);
}

}  // namespace
