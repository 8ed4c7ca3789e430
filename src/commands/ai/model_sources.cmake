# Turns model_sources.json into a C++ header of constants, so the host and the
# engine build against the very file the interface imports.
#   orvane_generate_model_sources(JSON <file> OUTPUT <header>)
function(orvane_generate_model_sources)
    cmake_parse_arguments(ARG "" "JSON;OUTPUT" "" ${ARGN})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_JSON})
    file(READ ${ARG_JSON} json)

    string(JSON hub GET "${json}" hub)
    string(REGEX REPLACE "/+$" "" hub "${hub}")
    string(JSON count LENGTH "${json}" models)
    math(EXPR last "${count} - 1")

    set(rows "")
    foreach(i RANGE ${last})
        set(row "")
        foreach(key id account repository filename)
            string(JSON value GET "${json}" models ${i} ${key})
            set(${key} "${value}")
        endforeach()
        set(path "/${account}/${repository}/resolve/main/${filename}")
        set(url "${hub}${path}")
        foreach(value id filename path url)
            set(text "${${value}}")
            string(REPLACE "\\" "\\\\" text "${text}")
            string(REPLACE "\"" "\\\"" text "${text}")
            string(APPEND row "\"${text}\", ")
        endforeach()
        string(REGEX REPLACE ", $" "" row "${row}")
        string(APPEND rows "    {${row}},\n")
    endforeach()
    string(REPLACE "\\" "\\\\" hub "${hub}")
    string(REPLACE "\"" "\\\"" hub "${hub}")

    file(CONFIGURE OUTPUT ${ARG_OUTPUT} @ONLY CONTENT [=[
#pragma once
// Generated from src/commands/ai/model_sources.json; edit that file instead.

#include <array>
#include <string_view>

namespace orvane::model_sources {

struct Source {
    std::string_view id;
    std::string_view filename;
    std::string_view download_path;  // below the hub
    std::string_view download_url;   // the hub's address and the path
};

inline constexpr std::string_view hub = "@hub@";

inline constexpr std::array<Source, @count@> models{{
@rows@}};

}  // namespace orvane::model_sources
]=])
endfunction()
