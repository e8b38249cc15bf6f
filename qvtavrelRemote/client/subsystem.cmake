# The client API's exports of driver functions and the public header are generated from
# qvtavrelRemote/common/driver_methods.txt (its client columns) and the header template
# qvtavrelRemote.h.in by tools/codegen/client_exports.py, when the build is configured and again
# whenever the table, the template, the service definition or a script changes.
set(qv_client_table ${CMAKE_SOURCE_DIR}/qvtavrelRemote/common/driver_methods.txt)
set(qv_client_script ${CMAKE_SOURCE_DIR}/tools/codegen/client_exports.py)
set(qv_client_template ${CMAKE_SOURCE_DIR}/qvtavrelRemote/client/qvtavrelRemote.h.in)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${qv_client_table} ${qv_client_script} ${qv_client_template}
    ${CMAKE_SOURCE_DIR}/tools/codegen/driver_methods.py ${CMAKE_SOURCE_DIR}/tools/codegen/qvidl.py
    ${CMAKE_SOURCE_DIR}/interface/qvTavrelEP.thrift)
execute_process(
    COMMAND ${Python3_EXECUTABLE} ${qv_client_script} --table ${qv_client_table}
            --idl ${CMAKE_SOURCE_DIR}/interface/qvTavrelEP.thrift --template ${qv_client_template}
            --out ${QV_GENERATED_DIR}
    RESULT_VARIABLE qv_client_result)
if(NOT qv_client_result EQUAL 0)
    message(FATAL_ERROR "tools/codegen/client_exports.py failed (${qv_client_result})")
endif()
target_sources(${QV_CURRENT_SUBSYSTEM} PRIVATE
    ${QV_GENERATED_DIR}/qvtavrelRemote/client/ClientExports_1.gen.cpp
    ${QV_GENERATED_DIR}/qvtavrelRemote/client/ClientExports_2.gen.cpp
    ${QV_GENERATED_DIR}/qvtavrelRemote/client/ClientExports_3.gen.cpp)
# Where programs that use the library find the public header.
set(QV_PUBLIC_INCLUDE_DIR ${QV_GENERATED_DIR}/include CACHE INTERNAL "The public header's folder")
