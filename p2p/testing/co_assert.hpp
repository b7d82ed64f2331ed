// ASSERT_TRUE for coroutine bodies in tests, which must leave with co_return.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)          \
    if (!(cond)) {                    \
        ADD_FAILURE() << #cond;       \
        co_return;                    \
    }
