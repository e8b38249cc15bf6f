# End-to-end tests of the concurrent server over real pipes.
#
# The generated echo handler and the calls of every method (tools/codegen/service_test_calls.py)
# go into a small library shared by the suite and its client helper.
set(qv_stc_out ${QV_GENERATED_DIR}/tests)
add_custom_command(
    OUTPUT ${qv_stc_out}/service_test_calls.h ${qv_stc_out}/service_test_calls.cpp
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/codegen/service_test_calls.py
            --idl ${CMAKE_SOURCE_DIR}/interface/qvTavrelEP.thrift --out ${qv_stc_out}
    DEPENDS ${CMAKE_SOURCE_DIR}/interface/qvTavrelEP.thrift
            ${CMAKE_SOURCE_DIR}/tools/codegen/service_test_calls.py
            ${CMAKE_SOURCE_DIR}/tools/codegen/qvidl.py
    COMMENT "Generating the service test calls"
    VERBATIM)
add_library(qv_test_service_calls STATIC ${qv_stc_out}/service_test_calls.cpp)
qv_target_defaults(qv_test_service_calls)
target_include_directories(qv_test_service_calls PUBLIC ${qv_stc_out})
target_link_libraries(${QV_TEST_TARGET} PRIVATE qv_test_service_calls)

qv_test_helper(server_client SOURCES ${dir}/helpers/server_client.cpp)
target_link_libraries(server_client PRIVATE qv_test_service_calls)
