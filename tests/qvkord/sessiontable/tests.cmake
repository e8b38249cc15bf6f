# A process that records sessions in the machine-wide table through its own manager.
qv_test_helper(qvtest_sessiontable_helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers/sessiontable_helper.cpp)
