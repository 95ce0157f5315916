// Compiled into the test programs that run the update job or its worker: the
// transport is theirs, as it is the launcher's (launcher_app.cpp), set up
// before the first test and ended after the last.
#include <gtest/gtest.h>

#include "transfer.h"

namespace {

struct transport_environment : testing::Environment {
    void SetUp() override { ASSERT_TRUE(transfer_init()) << "the transport (libcurl) could not be set up"; }
    void TearDown() override { transfer_shutdown(); }
};

testing::Environment* const transport = testing::AddGlobalTestEnvironment(new transport_environment);

}  // namespace
