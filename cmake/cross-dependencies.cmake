# What a cross build takes from the build machine: header-only libraries and
# GoogleTest's sources, compiled with the cross compiler. The build machine's
# include folder itself must never reach the cross compiler (its C library
# headers would shadow MinGW's), so each header-only library is staged alone.

set(staged "${CMAKE_BINARY_DIR}/cross-deps/include")
file(MAKE_DIRECTORY "${staged}")

function(orvane_stage_headers folder)
    if(NOT EXISTS "/usr/include/${folder}")
        message(FATAL_ERROR "/usr/include/${folder} is missing; run scripts/deps.sh")
    endif()
    file(CREATE_LINK "/usr/include/${folder}" "${staged}/${folder}" SYMBOLIC)
endfunction()

orvane_stage_headers(nlohmann)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${staged}"
    INTERFACE_INCLUDE_DIRECTORIES "${staged}")

orvane_stage_headers(brotli)
add_library(orvane_brotli_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(orvane_brotli_headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${staged}")

if(ORVANE_BUILD_TESTS)
    set(googletest_source /usr/src/googletest)
    if(NOT EXISTS "${googletest_source}/CMakeLists.txt")
        message(FATAL_ERROR "${googletest_source} is missing; install Debian's googletest")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory("${googletest_source}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
