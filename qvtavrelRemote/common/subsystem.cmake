# The instrument driver's per-function code is generated from
# qvtavrelRemote/common/driver_methods.txt by tools/codegen/driver_methods.py, after checking the
# table against interface/qvTavrelEP.thrift: the driver binding, the session server's generated
# handlers, and the simulated driver's exports (platform/standins/qvtavrel_64). Like the engine's, it runs when the build is
# configured and again whenever the table, the service definition or a script changes.
set(qv_driver_table ${CMAKE_SOURCE_DIR}/qvtavrelRemote/common/driver_methods.txt)
set(qv_driver_script ${CMAKE_SOURCE_DIR}/tools/codegen/driver_methods.py)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${qv_driver_table} ${qv_driver_script} ${CMAKE_SOURCE_DIR}/tools/codegen/qvidl.py
    ${CMAKE_SOURCE_DIR}/interface/qvTavrelEP.thrift)
execute_process(
    COMMAND ${Python3_EXECUTABLE} ${qv_driver_script} --table ${qv_driver_table}
            --idl ${CMAKE_SOURCE_DIR}/interface/qvTavrelEP.thrift --out ${QV_GENERATED_DIR}
    RESULT_VARIABLE qv_driver_result)
if(NOT qv_driver_result EQUAL 0)
    message(FATAL_ERROR "tools/codegen/driver_methods.py failed (${qv_driver_result})")
endif()
target_sources(${QV_CURRENT_SUBSYSTEM} PRIVATE
    ${QV_GENERATED_DIR}/qvtavrelRemote/common/DriverFunctions.gen.cpp
    ${QV_GENERATED_DIR}/qvtavrelRemote/server/APIServer_1.gen.cpp
    ${QV_GENERATED_DIR}/qvtavrelRemote/server/APIServer_2.gen.cpp
    ${QV_GENERATED_DIR}/qvtavrelRemote/server/APIServer_3.gen.cpp)
