# A program in which the host's run-time is loaded before the library's static objects exist.
qv_test_helper(qvtest_load_language SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers/load_language.cpp)
