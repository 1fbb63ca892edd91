# Build settings shared by the library, the stand-ins and the tests.

option(UPDATEMODULE_BUILD_TESTS "Build the unit, integration and end-to-end tests" ON)
option(UPDATEMODULE_BUILD_BENCH "Build the benchmarks" ON)

set(RAPIDJSON_ROOT "/usr/include" CACHE PATH "Folder that holds the rapidjson/ header folder")

# Project-wide definitions: wide Windows APIs, MSVC printf rules for wide formats
# ("%s" in a wide format is a wide string), and a fixed minimum Windows version.
add_compile_definitions(
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
    _WIN32_WINNT=0x0601 WINVER=0x0601
    __USE_MINGW_ANSI_STDIO=0)

if(MSVC)
    add_compile_options(/utf-8 /permissive- /EHsc)
    set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
else()
    # Static runtime: every DLL and EXE runs without extra DLLs beside it.
    add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# RapidJSON is header-only. Only its own folder is exposed to the compiler: the rest of
# the host's /usr/include holds glibc headers that must never reach a Windows build.
set(UPDATEMODULE_RAPIDJSON_INCLUDE ${CMAKE_BINARY_DIR}/_include)
if(NOT EXISTS ${RAPIDJSON_ROOT}/rapidjson/document.h)
    message(FATAL_ERROR "RapidJSON not found under RAPIDJSON_ROOT=${RAPIDJSON_ROOT}")
endif()
file(MAKE_DIRECTORY ${UPDATEMODULE_RAPIDJSON_INCLUDE})
file(CREATE_LINK ${RAPIDJSON_ROOT}/rapidjson ${UPDATEMODULE_RAPIDJSON_INCLUDE}/rapidjson SYMBOLIC COPY_ON_ERROR)
add_library(rapidjson INTERFACE)
target_include_directories(rapidjson SYSTEM INTERFACE ${UPDATEMODULE_RAPIDJSON_INCLUDE})

# GoogleTest from the distribution's sources, built for the Windows target.
set(UPDATEMODULE_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest source folder")
