# Host programs that carry the run-time themselves: they export the run-time's entries and one of
# the two names by which the library recognises such a program.
foreach(marker IN ITEMS gGVRTVersion GvAppHandleNew)
    set(helper qvtest_gvhost_${marker})
    qv_test_helper(${helper} SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers/gvhost.cpp)
    target_compile_definitions(${helper} PRIVATE GVHOST_MARKER_${marker})
    set_target_properties(${helper} PROPERTIES ENABLE_EXPORTS ON)
endforeach()
