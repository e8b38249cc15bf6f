# Generated sources of the foundation libraries (included by qv_subsystem for qv_foundation).

# The case-folding table of the text library, from Python's Unicode database.
set(qv_casefold_table ${QV_GENERATED_DIR}/qvtxu/CaseFoldTable.inc)
add_custom_command(
    OUTPUT ${qv_casefold_table}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_GENERATED_DIR}/qvtxu
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/codegen/casefold.py ${qv_casefold_table}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/codegen/casefold.py
    COMMENT "Generating the case-folding table"
    VERBATIM)
target_sources(${QV_CURRENT_SUBSYSTEM} PRIVATE ${qv_casefold_table})
