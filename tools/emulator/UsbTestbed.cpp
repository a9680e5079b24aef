/*
 * Builds the per-process umockdev testbed and the emulated device nodes inside it. Each node is a
 * raw pty whose slave is symlinked into the testbed's /dev. attachDevice then serves that path
 * through an ioctl handler and adds the device's records, and detachDevice undoes these steps in
 * reverse. Device and port numbers come from counters kept on the testbed.
 * ensureControllingTerminal runs before the testbed is made, so a session leader already owns a
 * dummy terminal before any node can be opened.
 */
#include "tools/emulator/UsbTestbed.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace emulator {

// Closes only the descriptors that are open and resets both to -1, so a half-opened pair or a
// second call is harmless; the path is cleared so the pair no longer looks linked.
void PtyPair::close() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
    master = slave = -1;
    slavePath.clear();
}

namespace {

// The slave is opened from the master with TIOCGPTPEER rather than by path, and ptsname_r still
// supplies the path that the testbed link will point at. On any failure the pair is closed and
// error holds the errno text, so callers get either a fully open pair or an empty one.
bool sOpenPty(PtyPair& pty, std::string& error) {
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
        error = std::string("cannot make a pty: ") + strerror(errno);
        pty.close();
        return false;
    }
    pty.slave = ioctl(pty.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (pty.slave < 0 || ptsname_r(pty.master, name, sizeof(name)) != 0) {
        error = std::string("cannot open the pty slave: ") + strerror(errno);
        pty.close();
        return false;
    }
    pty.slavePath = name;
    // Raw both ways: bytes pass unchanged, nothing is echoed.
    termios t{};
    tcgetattr(pty.slave, &t);
    cfmakeraw(&t);
    tcsetattr(pty.slave, TCSANOW, &t);
    return true;
}

// Creates each directory prefix in turn, starting after the leading slash and leaving out the last
// component: "/a/b/c" makes "/a" and then "/a/b". A directory that already exists is not an error.
bool sMakeParents(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

void UsbTestbed::ensureControllingTerminal() {
    // Only a session leader can have a node become its terminal, so any other process returns at
    // once.
    if (getsid(0) != getpid()) return;
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    // /dev/tty opened, so a controlling terminal already exists and nothing more is needed.
    if (tty >= 0) {
        close(tty);
        return;
    }
    // Kept open for the life of the process: closing them would hang up the session.
    static PtyPair dummy;
    std::string error;
    // The static pair is opened at most once; later calls that find it open return without a
    // second TIOCSCTTY.
    if (dummy.master >= 0 || !sOpenPty(dummy, error)) return;
    ioctl(dummy.slave, TIOCSCTTY, 0);
}

// The terminal is settled first, before umockdev's worker thread exists. On failure error_ is set
// and testbed_ stays null, which ok() reports.
UsbTestbed::UsbTestbed() {
    ensureControllingTerminal();
    // The preload sleeps briefly after every emulated call; with the default
    // 50 us timer slack that sleep costs more than the call. Threads made
    // from here on (umockdev's worker among them) inherit the setting.
    prctl(PR_SET_TIMERSLACK, 1);
    testbed_ = umockdev_testbed_new();
    if (!testbed_) {
        error_ = "cannot make a umockdev testbed";
        return;
    }
    // The GLib string is copied into root_ and then freed.
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
}

UsbTestbed::~UsbTestbed() {
    if (testbed_) g_object_unref(testbed_);
}

// Hands out 2 through 127 and then wraps back to 2, so 1 is skipped every time; after 127 the next
// number is 2.
uint8_t UsbTestbed::takeDeviceNumber() {
    uint8_t n = nextDevice_;
    nextDevice_ = nextDevice_ >= 127 ? 2 : nextDevice_ + 1;
    return n;
}

uint8_t UsbTestbed::takePort() { return nextPort_++; }

// Whatever is already at the link path is removed first, so linking a reused device path replaces
// the old link. On failure the new pty is closed.
bool UsbTestbed::linkNode(const std::string& devPath, PtyPair& pty, std::string& error) {
    if (!sOpenPty(pty, error)) return false;
    std::string link = root_ + devPath;
    unlink(link.c_str());
    if (!sMakeParents(link) || symlink(pty.slavePath.c_str(), link.c_str()) != 0) {
        error = "cannot link " + link + ": " + strerror(errno);
        pty.close();
        return false;
    }
    return true;
}

// The GError is discarded, so callers only ever see a null result.
UMockdevIoctlData* ResolveIoctlData(UMockdevIoctlData* data, size_t offset, size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error) g_error_free(error);
    return child;
}

// {0x12, 0x01} gives "1201".
std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string hex;
    for (uint8_t b : bytes) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}

void UsbTestbed::unlinkNode(const std::string& devPath) { unlink((root_ + devPath).c_str()); }

// If adding the records fails, the ioctl handler is detached first so the path is no longer
// served. Either failure then releases the handler, unlinks the node, closes the pty, and appends
// the GError message, or "?" when there is none.
bool UsbTestbed::attachDevice(const std::string& devPath, PtyPair& pty, UMockdevIoctlBase* handler,
                              const std::string& records, std::string& error) {
    GError* gerror = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, devPath.c_str(), handler, &gerror)) {
        error = "cannot attach the handler of " + devPath + ": ";
    } else if (!umockdev_testbed_add_from_string(testbed_, records.c_str(), &gerror)) {
        error = "cannot add the device of " + devPath + ": ";
        umockdev_testbed_detach_ioctl(testbed_, devPath.c_str(), nullptr);
    } else {
        return true;
    }
    error += gerror ? gerror->message : "?";
    if (gerror) g_error_free(gerror);
    g_object_unref(handler);
    unlinkNode(devPath);
    pty.close();
    return false;
}

// syspaths lists the top record first, so walking it in reverse sends each uevent and each removal
// child-first.
void UsbTestbed::detachDevice(const std::string& devPath, const std::vector<std::string>& syspaths,
                              PtyPair& pty, UMockdevIoctlBase* handler) {
    for (auto it = syspaths.rbegin(); it != syspaths.rend(); ++it)
        umockdev_testbed_uevent(testbed_, it->c_str(), "remove");
    // Children first: removing a device takes only its own bus and class
    // links, and a device plugged again at the same place needs them gone.
    for (auto it = syspaths.rbegin(); it != syspaths.rend(); ++it)
        umockdev_testbed_remove_device(testbed_, it->c_str());
    umockdev_testbed_detach_ioctl(testbed_, devPath.c_str(), nullptr);
    unlinkNode(devPath);
    pty.close();
    // The handler may be null, and it is only released when present.
    if (handler) g_object_unref(handler);
}

}  // namespace emulator
