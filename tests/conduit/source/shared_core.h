// The program's one manager core, registered at start-up: the sources of a test program that
// include this header share it. (A program whose core needs set-up of its own, a private
// network or a pause, registers its core itself instead.)
#pragma once

#include <gtest/gtest.h>

#include "tests/conduit/source/gateway_fixture.h"

namespace gateway_test {

inline const ::testing::Environment* const sharedManagerCore =
    ::testing::AddGlobalTestEnvironment(new ManagerCore);

}  // namespace gateway_test
