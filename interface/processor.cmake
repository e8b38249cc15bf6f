# Generates the concurrent processor of the service qvTavrelEP (its processing functions, its
# name map and its factory) from qvTavrelEP.thrift and compiles it into qv_interface.
# Included by generate.cmake after the service code.

set(qv_processor_generator ${CMAKE_SOURCE_DIR}/tools/codegen/concurrent_processor.py)
set(qv_processor_parts 2)
set(qv_processor_header ${qv_idl_out}/qvTavrelEP_concurrent_processor.h)
set(qv_processor_sources "")
foreach(i RANGE 1 ${qv_processor_parts})
    list(APPEND qv_processor_sources ${qv_idl_out}/qvTavrelEP_concurrent_processor_${i}.cpp)
endforeach()

add_custom_command(
    OUTPUT ${qv_processor_header} ${qv_processor_sources}
    COMMAND Python3::Interpreter ${qv_processor_generator}
            --idl ${qv_idl}
            --out ${qv_idl_out}
            --parts ${qv_processor_parts}
    DEPENDS ${qv_idl} ${qv_processor_generator} ${CMAKE_SOURCE_DIR}/tools/codegen/qvidl.py
    COMMENT "Generating the qvTavrelEP concurrent processor"
    VERBATIM)
add_custom_target(qv_processor_generate DEPENDS ${qv_processor_header})
add_dependencies(qv_generated_code qv_processor_generate)
target_sources(qv_interface PRIVATE ${qv_processor_sources} ${qv_processor_header})
