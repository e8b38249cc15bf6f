# The helper process that holds cross-process mutexes, memories and semaphores for the tests.
qv_test_helper(qvtest_kord_helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers/kord_helper.cpp)
