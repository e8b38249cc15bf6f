# The helper process that looks devices up and fills the device-identifier table.
qv_test_helper(qvtest_devicefinder_helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers/devicefinder_helper.cpp)
