# The helper process of the fork tests: holds a lock, a named object or a pipe and forks a child,
# or forks children while other threads make and close descriptors.
qv_test_helper(qvtest_fork_helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers/fork_helper.cpp)
