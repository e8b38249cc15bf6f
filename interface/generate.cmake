# Generates the C++ code of the service qvTavrelEP from qvTavrelEP.thrift and compiles it.
#
# tools/codegen/thrift_service.py runs the Thrift compiler (cpp:no_skeleton), patches the
# concurrent client and splits the large generated sources into compile units of similar size.
# The code goes to ${QV_GENERATED_DIR}/interface; users include "interface/qvTavrelEP.h" (the
# service interface and the concurrent client) or "interface/qvTavrelEP_types.h" (the records).
#
# Two object libraries:
#   qv_interface        the records, the call records and the concurrent client; part of the
#                       system, linked into the exported library and every test.
#   qv_interface_stock  the compiler's plain client and dispatch processor, which the system
#                       does not use; built only for a target that links it.

find_program(QV_THRIFT_COMPILER thrift REQUIRED)

set(qv_idl ${CMAKE_CURRENT_SOURCE_DIR}/qvTavrelEP.thrift)
set(qv_idl_generator ${CMAKE_SOURCE_DIR}/tools/codegen/thrift_service.py)
set(qv_idl_out ${QV_GENERATED_DIR}/interface)
# Compile units of the two large sources (the generator balances them by size).
set(qv_idl_types_parts 2)
set(qv_idl_calls_parts 2)

set(qv_idl_system_sources ${qv_idl_out}/qvTavrelEP_concurrent_client.cpp)
foreach(i RANGE 1 ${qv_idl_types_parts})
    list(APPEND qv_idl_system_sources ${qv_idl_out}/qvTavrelEP_types_${i}.cpp)
endforeach()
foreach(i RANGE 1 ${qv_idl_calls_parts})
    list(APPEND qv_idl_system_sources ${qv_idl_out}/qvTavrelEP_calls_${i}.cpp)
endforeach()
set(qv_idl_stock_sources
    ${qv_idl_out}/qvTavrelEP_client.cpp
    ${qv_idl_out}/qvTavrelEP_processor.cpp)
set(qv_idl_headers
    ${qv_idl_out}/qvTavrelEP.h
    ${qv_idl_out}/qvTavrelEP_types.h)

add_custom_command(
    OUTPUT ${qv_idl_headers} ${qv_idl_system_sources} ${qv_idl_stock_sources}
    COMMAND Python3::Interpreter ${qv_idl_generator}
            --thrift ${QV_THRIFT_COMPILER}
            --idl ${qv_idl}
            --out ${qv_idl_out}
            --types-parts ${qv_idl_types_parts}
            --calls-parts ${qv_idl_calls_parts}
    DEPENDS ${qv_idl} ${qv_idl_generator}
    COMMENT "Generating the qvTavrelEP service code"
    VERBATIM)
add_custom_target(qv_interface_generate DEPENDS ${qv_idl_headers})
add_dependencies(qv_generated_code qv_interface_generate)

add_library(qv_interface OBJECT ${qv_idl_system_sources} ${qv_idl_headers})
qv_target_defaults(qv_interface)
target_compile_options(qv_interface PRIVATE -fvisibility=hidden)
qv_register_object_library(qv_interface)

add_library(qv_interface_stock OBJECT EXCLUDE_FROM_ALL ${qv_idl_stock_sources})
qv_target_defaults(qv_interface_stock)
