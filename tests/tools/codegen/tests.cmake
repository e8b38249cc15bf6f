target_compile_definitions(${QV_TEST_TARGET} PRIVATE QV_PYTHON3="${Python3_EXECUTABLE}")
