/*
 * The beacon interface setting: which texts it takes, that the lock is held
 * from a set until the unlock and only by the thread that took it, and that
 * a backup brings the previous setting back. No network traffic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/zBeaconInterface.h"

namespace {

/* Each test leaves CZMQ's setting as it found it: the default. */
class BeaconInterface : public testing::Test {
protected:
    void TearDown() override {
        ASSERT_TRUE(zBeaconInterface_setAndLock(""));
        ASSERT_TRUE(zBeaconInterface_unlock());
    }
};

/* Whether another thread can take the lock now (and gives it back). */
bool FreeForAnotherThread() {
    bool taken = false;
    std::thread other(
        [&] { taken = zBeaconInterface_getAndLock().has_value() && zBeaconInterface_unlock(); });
    other.join();
    return taken;
}

TEST_F(BeaconInterface, TakesAddressesTheDefaultOrEveryInterface) {
    for (const char* text : {"198.51.100.1", "0.0.0.0", "255.255.255.255", "", "*"}) {
        EXPECT_TRUE(zBeaconInterface_isValid(text)) << text;
        ASSERT_TRUE(zBeaconInterface_setAndLock(text)) << text;
        EXPECT_EQ(zBeaconInterface_get(), text);
        EXPECT_TRUE(zBeaconInterface_unlock());
    }
    for (const char* text :
         {"eth0", "256.1.1.1", "1.2.3", "1.2.3.4 ", " 1.2.3.4", "**", "::1", "1.2.3.4/24"}) {
        EXPECT_FALSE(zBeaconInterface_isValid(text)) << text;
    }
    EXPECT_FALSE(zBeaconInterface_isValid(nullptr));
}

TEST_F(BeaconInterface, ARejectedTextLeavesTheSettingAndTheLockAlone) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("198.51.100.2"));
    ASSERT_TRUE(zBeaconInterface_unlock());
    EXPECT_FALSE(zBeaconInterface_setAndLock("eth0"));
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock("eth0"));
    EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
    EXPECT_EQ(zBeaconInterface_get(), "198.51.100.2");
    EXPECT_TRUE(FreeForAnotherThread());
    EXPECT_FALSE(zBeaconInterface_unlock()) << "nothing to release";
}

TEST_F(BeaconInterface, TheLockIsHeldUntilItsThreadReleasesIt) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    EXPECT_FALSE(zBeaconInterface_setAndLock("")) << "held by this thread already";
    EXPECT_FALSE(zBeaconInterface_getAndLock().has_value());
    std::atomic<bool> released{false}, waiting{false};
    bool wrongUnlock = true, tookItAfterRelease = false;
    std::thread other([&] {
        wrongUnlock = zBeaconInterface_unlock();  // not this thread's lock
        waiting = true;
        std::optional<std::string> text = zBeaconInterface_getAndLock();
        tookItAfterRelease = text == "*" && released;
        zBeaconInterface_unlock();
    });
    while (!waiting) std::this_thread::yield();
    EXPECT_EQ(zBeaconInterface_get(), "*") << "reading needs no lock";
    released = true;
    EXPECT_TRUE(zBeaconInterface_unlock());
    other.join();
    EXPECT_FALSE(wrongUnlock);
    EXPECT_TRUE(tookItAfterRelease);
}

TEST_F(BeaconInterface, ABackupBringsThePreviousSettingBack) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    ASSERT_TRUE(zBeaconInterface_unlock());
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("198.51.100.1"));
    EXPECT_EQ(zBeaconInterface_get(), "198.51.100.1");
    EXPECT_EQ(zBeaconInterface_getBackup(), "*");
    EXPECT_FALSE(zBeaconInterface_setAndLock("")) << "held";
    EXPECT_TRUE(zBeaconInterface_restoreAndUnlock());
    EXPECT_EQ(zBeaconInterface_get(), "*");
    EXPECT_TRUE(FreeForAnotherThread());
    EXPECT_FALSE(zBeaconInterface_restoreAndUnlock()) << "nothing to release";

    std::optional<std::string> backup = zBeaconInterface_getBackupAndLock();
    EXPECT_EQ(backup, "*");
    EXPECT_TRUE(zBeaconInterface_unlock());
}

}  // namespace
