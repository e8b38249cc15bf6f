# Build helpers shared by every folder.
#
# Subsystems are OBJECT libraries whose sources are every .cpp below their folders. The
# design relies on load-time initialisers in files nothing else references, so the objects
# are always linked whole (never through a static archive, which would drop them).

set(QV_OBJECT_LIBRARIES "" CACHE INTERNAL "Object libraries of the system, in link order")

function(qv_register_object_library name)
    set(libs ${QV_OBJECT_LIBRARIES})
    list(APPEND libs ${name})
    set(QV_OBJECT_LIBRARIES ${libs} CACHE INTERNAL "Object libraries of the system, in link order")
endfunction()

# Common settings of every target that is part of the system or links it.
function(qv_target_defaults target)
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${QV_GENERATED_DIR})
    target_link_libraries(${target} PUBLIC PkgConfig::THRIFT Boost::headers Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# qv_subsystem(<name> <folder>...): an OBJECT library of every .cpp below the folders.
# A folder may carry a `subsystem.cmake` that adds generated sources or dependencies to <name>.
function(qv_subsystem name)
    set(sources "")
    foreach(dir IN LISTS ARGN)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
        list(APPEND sources ${found})
    endforeach()
    set(extras "")
    foreach(dir IN LISTS ARGN)
        if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/subsystem.cmake)
            list(APPEND extras ${CMAKE_SOURCE_DIR}/${dir}/subsystem.cmake)
        endif()
    endforeach()
    if(NOT sources AND NOT extras)
        return()
    endif()
    add_library(${name} OBJECT ${sources})
    qv_target_defaults(${name})
    target_compile_options(${name} PRIVATE -fvisibility=hidden)
    set(QV_CURRENT_SUBSYSTEM ${name})
    foreach(extra IN LISTS extras)
        include(${extra})
    endforeach()
    qv_register_object_library(${name})
endfunction()

# Links every object library of the system (and the platform layer) into <target>.
function(qv_link_system target)
    foreach(lib IN LISTS QV_OBJECT_LIBRARIES)
        target_sources(${target} PRIVATE $<TARGET_OBJECTS:${lib}>)
        target_link_libraries(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_LINK_LIBRARIES>)
        target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
    qv_target_defaults(${target})
endfunction()

# qv_standin(<name> SOURCES ... [OUTPUT_NAME <file name without lib/.so>]): a stand-in shared
# library built into QV_STANDIN_OUTPUT_DIR. Stand-ins never link the platform layer: they are
# separate modules with state of their own, as the real libraries are.
function(qv_standin name)
    cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES" ${ARGN})
    add_library(${name} SHARED ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${QV_GENERATED_DIR})
    target_link_libraries(${name} PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
    target_compile_options(${name} PRIVATE -fvisibility=hidden)
    set(out ${name})
    if(ARG_OUTPUT_NAME)
        set(out ${ARG_OUTPUT_NAME})
    endif()
    set_target_properties(${name} PROPERTIES
        OUTPUT_NAME ${out}
        LIBRARY_OUTPUT_DIRECTORY ${QV_STANDIN_OUTPUT_DIR})
    set_property(GLOBAL APPEND PROPERTY QV_STANDIN_TARGETS ${name})
endfunction()
