# The IVI engine's per-function code is generated from krivi/iviwrapper/ivi_functions.txt by
# tools/codegen/ivi_engine.py: the engine's prototypes, the binding's stubs, the wrapper's
# operations and the stand-in engine's exports. The generator runs when the build is configured
# (and again whenever the table or the script changes), so every header exists before anything
# that includes it compiles; it rewrites only files whose content changed.
set(qv_ivi_table ${CMAKE_SOURCE_DIR}/krivi/iviwrapper/ivi_functions.txt)
set(qv_ivi_script ${CMAKE_SOURCE_DIR}/tools/codegen/ivi_engine.py)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qv_ivi_table} ${qv_ivi_script}
    ${CMAKE_SOURCE_DIR}/tools/codegen/qvidl.py)
execute_process(
    COMMAND ${Python3_EXECUTABLE} ${qv_ivi_script} --table ${qv_ivi_table} --out ${QV_GENERATED_DIR}
    RESULT_VARIABLE qv_ivi_result)
if(NOT qv_ivi_result EQUAL 0)
    message(FATAL_ERROR "tools/codegen/ivi_engine.py failed (${qv_ivi_result})")
endif()
target_sources(${QV_CURRENT_SUBSYSTEM} PRIVATE
    ${QV_GENERATED_DIR}/krivi/iviwrapper/IviEngineStubs.gen.cpp
    ${QV_GENERATED_DIR}/krivi/iviwrapper/IviWrapper.gen.cpp)
