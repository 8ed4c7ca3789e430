# The Windows host: the same start-up as on Linux, built with MinGW-w64, with
# the executable's resources. Included from src/lib, whose sources it builds.
#
# Two build-time generators run on the build machine, not under Wine: they
# come from a native build of this tree (`cmake --build --preset debug
# --target orvane-embed-assets orvane-icon-rgba`).
enable_language(C)
enable_language(RC)

set(ORVANE_HOST_TOOLS_DIR "${PROJECT_SOURCE_DIR}/build/debug" CACHE PATH
    "A native build of this tree that holds the build-time generators")
set(embed_tool "${ORVANE_HOST_TOOLS_DIR}/src/assets/orvane-embed-assets")
set(icon_tool "${ORVANE_HOST_TOOLS_DIR}/src/lib/orvane-icon-rgba")
foreach(tool "${embed_tool}" "${icon_tool}")
    if(NOT EXISTS "${tool}")
        message(FATAL_ERROR "${tool} is missing: build it natively first with\n"
            "  cmake --preset debug && cmake --build --preset debug --target orvane-embed-assets orvane-icon-rgba")
    endif()
endforeach()

set(win32_host "${PROJECT_SOURCE_DIR}/src/platform/win32/host")
set(ORVANE_UI_DIST "${PROJECT_SOURCE_DIR}/ui/dist" CACHE PATH "The interface build output embedded into the host")
if(NOT EXISTS "${ORVANE_UI_DIST}/index.html")
    message(FATAL_ERROR "${ORVANE_UI_DIST} holds no interface build: run `cd ui && npx vite build` first")
endif()

# The asset store, fed by the table the native generator writes.
set(table "${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp")
add_custom_command(
    OUTPUT "${table}"
    COMMAND "${embed_tool}" "${ORVANE_UI_DIST}" "${table}" "${table}.d"
    DEPENDS "${embed_tool}" "${ORVANE_UI_DIST}/index.html"
    DEPFILE "${table}.d"
    COMMENT "Embedding the interface build"
    VERBATIM)
add_library(orvane_assets STATIC
    "${PROJECT_SOURCE_DIR}/src/assets/asset_store.cpp"
    "${table}")
target_include_directories(orvane_assets PUBLIC "${PROJECT_SOURCE_DIR}/src/assets")
target_link_libraries(orvane_assets PUBLIC orvane_base orvane_brotli_decoder)

orvane_host_library("${icon_tool}" "${PROJECT_SOURCE_DIR}/ui/assets/public/icon-white-bg.svg")

# A windowed program: no console opens when it starts.
add_executable(orvane-desktop WIN32 main.cpp "${win32_host}/orvane.rc")
set_source_files_properties("${win32_host}/orvane.rc" PROPERTIES OBJECT_DEPENDS
    "${win32_host}/orvane.manifest;${PROJECT_SOURCE_DIR}/src/platform/win32/icon/orvane.ico")
target_link_libraries(orvane-desktop PRIVATE orvane_host)
set_target_properties(orvane-desktop PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
