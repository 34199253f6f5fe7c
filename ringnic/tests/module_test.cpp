// The module's load-time face.
#include "test_util.h"

namespace ringnic::model {
namespace {

TEST(ModuleHooks, LoadingDoesNothing)
{
    hosted::reset();
    EXPECT_EQ(init_module(), 0);
    cleanup_module();
    EXPECT_EQ(hosted::port_accesses(), 0u);
    EXPECT_THAT(hosted::log(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ringnic::model
