# Helpers that give every target of the project the same warnings and layout.

# Warnings are errors on the project's own code (not on third-party sources).
function(updatemodule_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /WX)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow
                                                 -Wno-cast-function-type)
    endif()
endfunction()

# updatemodule_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [E2E])
# One executable per subsystem; CTest runs it once under Wine with all its cases.
function(updatemodule_add_test)
    cmake_parse_arguments(T "E2E" "NAME" "SOURCES;LIBS;DEPENDS" ${ARGN})
    set(exe test_${T_NAME})
    add_executable(${exe} ${T_SOURCES})
    updatemodule_warnings(${exe})
    if(T_E2E)
        target_link_libraries(${exe} PRIVATE updatemodule_test_main ${T_LIBS})
    else()
        target_link_libraries(${exe} PRIVATE updatemodule_test_support ${T_LIBS})
    endif()
    if(T_DEPENDS)
        add_dependencies(${exe} ${T_DEPENDS})
    endif()
    add_test(NAME ${T_NAME} COMMAND ${exe} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    set_tests_properties(${T_NAME} PROPERTIES
        ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix"
        TIMEOUT 600)
    # Tests that register (and unregister) the agent stand-in's COM class share one
    # registry entry: they must not run at the same time.
    if("UpdateAgent" IN_LIST T_DEPENDS)
        set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK agent_com_registration)
    endif()
endfunction()
