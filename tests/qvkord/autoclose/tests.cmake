# A process with its own auto-close manager, for the tests between processes.
qv_test_helper(qvtest_autoclose_helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers/autoclose_helper.cpp)
