// Test main: one fake BlueZ on one private bus for this test process. CTest runs every test
// case as its own process, so parallel runs never share a bus.
#include "fake_bluez.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (test discovery at build time) needs no bus.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    QCoreApplication app(argc, argv);
    ble::test::FakeBluez fake;
    QString error;
    if (!fake.start(&error)) {
        std::fprintf(stderr, "fake BlueZ: %s\n", qPrintable(error));
        fake.stop();
        return 1;
    }
    ble::test::setFakeBluez(&fake);
    // A system bus opened on the main thread delivers nothing until the main thread has
    // handled its events once; the window's event loop does that in the program.
    QCoreApplication::processEvents();
    const int status = RUN_ALL_TESTS();
    ble::test::setFakeBluez(nullptr);
    fake.stop();
    return status;
}
