/*
 * Builds a set of emulated devices from a list or from JSON, checks the list as a whole, and
 * serves each device's DeviceModel on the transport it names. start runs check, then startUsb (one
 * shared EmulatedUsb for every usb and node device), then startTcp (which also makes the models of
 * serial and bus devices and the serial transports), then wireBuses, which attaches bus devices to
 * an I2CBus made on their router's model. Entries keep raw pointers into the owning vectors, so
 * stop takes everything down in an order where nothing outlives what it points to. A failing step
 * leaves the rack stopped.
 */
#include "tools/emulator/DeviceRack.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tools/emulator/JsonFields.h"

namespace emulator {

namespace {

using nlohmann::json;

// True for the devices EmulatedUsb serves: not on a router's bus, and on USB or on the kernel
// node.
bool sOnUsb(const RackDevice& d) { return d.behind == 0 && (d.transport == "usb" || d.transport == "node"); }

// The identity keys and the rack keys sit side by side in one object, so the identity part is read
// by handing the whole object, serialised again, to LoadIdentityJson.
bool sRackDevice(const json& entry, RackDevice& device, std::string& error) {
    if (!entry.is_object()) {
        error = "a device is not a JSON object";
        return false;
    }
    if (!LoadIdentityJson(entry.dump(), device.identity, error)) return false;
    // Recorded apart from the value so that check can refuse a bus device that names any
    // transport, even "tcp", the default.
    if (entry.contains("transport")) device.transportGiven = true;
    std::string multicast;
    if (!JsonText(entry, "transport", device.transport, error) ||
        !JsonField(entry, "port", device.port, error) || !JsonField(entry, "behind", device.behind, error) ||
        !JsonFlag(entry, "held", device.held, error) || !JsonText(entry, "multicast", multicast, error)) {
        return false;
    }
    // An empty address text leaves discovery off; any other text must be a dotted IPv4 address,
    // which inet_pton stores in network byte order.
    device.multicast = !multicast.empty();
    if (device.multicast && inet_pton(AF_INET, multicast.c_str(), &device.multicastInterface) != 1) {
        return JsonBad("multicast", error);
    }
    return true;
}

}  // namespace

bool LoadRackJson(const std::string& text, std::vector<RackDevice>& devices, std::string& error) {
    // Parsed without exceptions: malformed text yields a discarded value and is reported like a
    // non-object.
    json object = json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        error = "not a JSON object";
        return false;
    }
    // Without a "devices" key the object itself is the one device.
    if (!object.contains("devices")) {
        RackDevice device;
        if (!sRackDevice(object, device, error)) return false;
        devices.push_back(device);
        return true;
    }
    if (!object["devices"].is_array() || object["devices"].empty()) {
        error = "\"devices\" takes a list of devices";
        return false;
    }
    // Devices read before a failing entry stay appended to the caller's vector.
    for (const json& entry : object["devices"]) {
        RackDevice device;
        if (!sRackDevice(entry, device, error)) return false;
        devices.push_back(device);
    }
    return true;
}

bool LoadRackFile(const std::string& path, std::vector<RackDevice>& devices, std::string& error) {
    // The whole file is read into memory and parsed as one text.
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return LoadRackJson(text.str(), devices, error);
}

DeviceRack::~DeviceRack() { stop(); }

void DeviceRack::stop() {
    buses_.clear();  // handlers off the routers before anything stops
    // The upgrade entities of TCP models hold handlers from restarts_, so those handlers are
    // cleared before the restarters go.
    for (Entry& e : entries_) {
        if (e.tcp) e.model->upgrade().setRestartHandler(nullptr);
    }
    restarts_.clear();
    responders_.clear();
    // Transports hold references to their models, so they go before models_; the USB devices'
    // models belong to usb_, which goes after.
    tcp_.clear();
    serial_.clear();
    models_.clear();
    usb_.reset();
    // Entries hold raw pointers into everything above, so they are dropped last.
    entries_.clear();
}

bool DeviceRack::check(const std::vector<RackDevice>& devices, std::string& error) const {
    std::set<uint32_t> serials;
    for (const RackDevice& d : devices) {
        char serial[16];
        // The text is formatted before the duplicate test so every message can name the device,
        // e.g. serial 0x2000 as 00002000.
        snprintf(serial, sizeof(serial), "%08X", d.identity.serialNumber);
        if (!serials.insert(d.identity.serialNumber).second) {
            error = std::string("two devices with serial number ") + serial;
            return false;
        }
        if (d.transport != "tcp" && d.transport != "usb" && d.transport != "node" &&
            d.transport != "serial") {
            error = "unknown transport \"" + d.transport + "\" for " + serial;
            return false;
        }
        if (d.behind != 0 && d.transportGiven) {
            error =
                std::string("device ") + serial + " sits on a router's bus and has no transport of its own";
            return false;
        }
        if (d.held && (d.behind != 0 || d.transport != "usb")) {
            error = std::string("only a USB device can be held (") + serial + ")";
            return false;
        }
        if (d.multicast && (d.behind != 0 || d.transport != "tcp")) {
            error = std::string("only a TCP device answers discovery (") + serial + ")";
            return false;
        }
    }
    // A second pass, because a router may come later in the list than the devices behind it; a
    // device can't sit behind itself.
    for (const RackDevice& d : devices) {
        if (d.behind != 0 && (!serials.count(d.behind) || d.behind == d.identity.serialNumber)) {
            error = "no router for a device behind it";
            return false;
        }
    }
    return true;
}

bool DeviceRack::start(const std::vector<RackDevice>& devices, std::string& error, bool allowHostNetwork) {
    // Starting a running rack first takes the old devices down.
    stop();
    if (!check(devices, error)) return false;
    for (const RackDevice& d : devices) entries_.push_back(Entry{d});
    // The order matters: startTcp skips entries that startUsb already gave a model, and wireBuses
    // needs every router's model, whichever transport serves it.
    if (startUsb(error) && startTcp(error, allowHostNetwork) && wireBuses(error)) return true;
    // Tears down whatever the partial start made, so a false return leaves nothing serving.
    stop();
    return false;
}

bool DeviceRack::startUsb(std::string& error) {
    std::vector<EmulatedDevice> attached;
    for (Entry& e : entries_) {
        if (!sOnUsb(e.device)) continue;
        EmulatedDevice d;
        d.identity = e.device.identity;
        d.usb = e.device.usb;
        d.kernelNode = e.device.transport == "node";
        d.held = e.device.held;
        // The position in attached is the index EmulatedUsb gives the device, since its
        // constructor attaches in order and stops at the first failure, which also makes ok()
        // false.
        e.usbIndex = static_cast<int>(attached.size());
        attached.push_back(d);
    }
    // With no USB or node device no testbed is made, so usesTestbed stays false.
    if (attached.empty()) return true;
    usb_ = std::make_unique<EmulatedUsb>(attached);
    if (!usb_->ok()) {
        error = usb_->error();
        return false;
    }
    for (Entry& e : entries_) {
        if (e.usbIndex >= 0) e.model = &usb_->model(static_cast<size_t>(e.usbIndex));
    }
    return true;
}

bool DeviceRack::startTcp(std::string& error, bool allowHostNetwork) {
    for (Entry& e : entries_) {
        if (e.model) continue;
        // Every entry without a USB model gets its own DeviceModel here, bus and serial devices
        // included; only devices not behind a router get a transport.
        models_.push_back(std::make_unique<DeviceModel>(e.device.identity));
        e.model = models_.back().get();
        if (e.device.behind != 0) continue;
        if (e.device.transport == "serial") {
            if (!startSerial(e, error)) return false;
            continue;
        }
        const RackDevice& d = e.device;
        // A discovery device listens on its configured interface address, all others on loopback.
        uint32_t address = d.multicast ? d.multicastInterface : TcpTransport::loopbackAddress();
        tcp_.push_back(std::make_unique<TcpTransport>(*e.model));
        e.tcp = tcp_.back().get();
        if (!e.tcp->start(d.port, error, address)) return false;
        restarts_.push_back(TcpRestarts(*e.tcp));
        // stop clears this handler again before restarts_ is emptied.
        e.model->upgrade().setRestartHandler(restarts_.back()->handler());
        if (!d.multicast) continue;
        const DeviceIdentity& id = d.identity;
        // The answer carries the bound port from e.tcp->port(), not d.port, so a device asked for
        // port 0 advertises the free port it got.
        responders_.push_back(std::make_unique<MulticastResponder>(
            DiscoveryAnswer{id.moduleAddress, e.tcp->port(), id.serialNumber, id.model}));
        if (!responders_.back()->start(address, allowHostNetwork, error)) return false;
    }
    return true;
}

bool DeviceRack::startSerial(Entry& entry, std::string& error) {
    serial_.push_back(std::make_unique<SerialTransport>(*entry.model));
    entry.serial = serial_.back().get();
    return entry.serial->start(error);
}

bool DeviceRack::wireBuses(std::string& error) {
    for (Entry& e : entries_) {
        if (e.device.behind == 0) continue;
        I2CBus* router = bus(e.device.behind);
        if (!router) {
            // One I2CBus per router, made on the router's model the first time a device behind it
            // is met; model() finds that router because check required it in the list.
            buses_.emplace_back(e.device.behind, std::make_unique<I2CBus>(*model(e.device.behind)));
            router = buses_.back().second.get();
        }
        // attach refuses a module address already on that bus, e.g. two devices with address 4
        // behind 0x2000 give "address 04 is taken on the bus of 00002000".
        if (!router->attach(*e.model)) {
            char text[96];
            snprintf(text, sizeof(text), "address %02X is taken on the bus of %08X",
                     e.device.identity.moduleAddress, e.device.behind);
            error = text;
            return false;
        }
    }
    return true;
}

// A linear search; null for a serial number not in the rack.
DeviceModel* DeviceRack::model(uint32_t serialNumber) const {
    for (const Entry& e : entries_) {
        if (e.device.identity.serialNumber == serialNumber) return e.model;
    }
    return nullptr;
}

I2CBus* DeviceRack::bus(uint32_t serialNumber) const {
    for (const auto& [serial, bus] : buses_) {
        if (serial == serialNumber) return bus.get();
    }
    return nullptr;
}

std::vector<std::string> DeviceRack::describe() const {
    std::vector<std::string> lines;
    char line[256];
    for (const Entry& e : entries_) {
        uint32_t serial = e.device.identity.serialNumber;
        // The branch order follows how an entry is served: TCP, serial line, router's bus, kernel
        // node, and USB as the only case left.
        if (e.tcp) {
            in_addr address{e.device.multicast ? e.device.multicastInterface
                                               : TcpTransport::loopbackAddress()};
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &address, text, sizeof(text));
            snprintf(line, sizeof(line), "listening on %s:%u serial %08X", text, e.tcp->port(), serial);
        } else if (e.serial) {
            snprintf(line, sizeof(line), "serial on %s serial %08X", e.serial->path().c_str(), serial);
        } else if (e.device.behind != 0) {
            snprintf(line, sizeof(line), "i2c %02X serial %08X behind %08X", e.device.identity.moduleAddress,
                     serial, e.device.behind);
        } else if (e.device.transport == "node") {
            snprintf(line, sizeof(line), "node %s in UMOCKDEV_DIR=%s",
                     usb_->node(static_cast<size_t>(e.usbIndex)).path().c_str(),
                     usb_->testbed().root().c_str());
        } else {
            UsbTransport& t = usb_->usb(static_cast<size_t>(e.usbIndex));
            snprintf(line, sizeof(line), "usb %03u/%03u serial %s%s in UMOCKDEV_DIR=%s", t.busNumber(),
                     t.deviceNumber(), t.serialString().c_str(), e.device.held ? " (held)" : "",
                     usb_->testbed().root().c_str());
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::pair<uint32_t, DeviceCounters>> DeviceRack::tcpCounters() const {
    std::vector<std::pair<uint32_t, DeviceCounters>> counters;
    for (const Entry& e : entries_) {
        // Only TCP devices are reported; snapshot takes each model's lock, so this may run while
        // they serve.
        if (e.tcp) counters.emplace_back(e.device.identity.serialNumber, e.model->snapshot());
    }
    return counters;
}

}  // namespace emulator
