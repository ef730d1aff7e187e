#include <gtest/gtest.h>

namespace tu {
void init_process();
}

int main(int argc, char **argv)
{
    tu::init_process();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
