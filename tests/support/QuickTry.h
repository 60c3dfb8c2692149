#pragma once

#include <QTest>

// QTRY_COMPARE_WITH_TIMEOUT and QTRY_VERIFY_WITH_TIMEOUT look again every
// 50 ms, which a test of many short steps (hundreds of clients one after
// another) pays at every step. These look again every few milliseconds
// (QTest::qWaitFor), at most timeout in all, then check as QCOMPARE and
// QVERIFY do, with their messages: the same bounded wait for the same
// condition, without the 50 ms steps.
#define QUICK_TRY_COMPARE(actual, expected, timeout)                                                         \
    do {                                                                                                     \
        (void)QTest::qWaitFor([&] { return (actual) == (expected); }, timeout);                             \
        QCOMPARE(actual, expected);                                                                          \
    } while (false)

#define QUICK_TRY_VERIFY(condition, timeout)                                                                 \
    do {                                                                                                     \
        (void)QTest::qWaitFor([&] { return bool(condition); }, timeout);                                     \
        QVERIFY(condition);                                                                                  \
    } while (false)
