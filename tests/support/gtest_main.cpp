// main() of every GoogleTest program here. On top of GoogleTest's own it
// fails a run that selected no test: a filter naming a test that no longer
// exists, or a build that lost its tests, must not pass as "all passed".
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (GTEST_FLAG_GET(list_tests)) return rc;
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "no test ran\n");
        return 1;
    }
    return rc;
}
