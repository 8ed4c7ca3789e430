# Turns catalog.json into a C++ header of constants, so that the host, the
# engine and the interface are built from the very same file.
#   orvane_generate_catalog(JSON <file> OUTPUT <header>)
# A C++ string literal of a JSON text value.
function(orvane_catalog_literal out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(orvane_generate_catalog)
    cmake_parse_arguments(ARG "" "JSON;OUTPUT" "" ${ARGN})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_JSON})
    file(READ ${ARG_JSON} json)

    string(JSON hub GET "${json}" hub)
    string(REGEX REPLACE "/+$" "" hub "${hub}")
    string(JSON default_model GET "${json}" default_model)
    string(JSON custom_description GET "${json}" custom_description)
    string(JSON engine_port GET "${json}" engine_port)
    string(JSON embedding_port GET "${json}" embedding_port)
    string(JSON count LENGTH "${json}" models)
    math(EXPR last "${count} - 1")

    set(rows "")
    set(default_found FALSE)
    foreach(i RANGE ${last})
        foreach(key id name size parameters description account repository filename)
            string(JSON ${key} GET "${json}" models ${i} ${key})
        endforeach()
        if(id STREQUAL default_model)
            set(default_found TRUE)
        endif()
        set(download_path "/${account}/${repository}/resolve/main/${filename}")
        set(row "")
        foreach(key id name size parameters description filename download_path)
            orvane_catalog_literal(text "${${key}}")
            string(APPEND row "${text}, ")
        endforeach()
        string(REGEX REPLACE ", $" "" row "${row}")
        string(APPEND rows "    {${row}},\n")
    endforeach()
    # The embedding models: pulled like the others, never offered for chat.
    set(embedding_rows "")
    string(JSON embedding_count LENGTH "${json}" embedding_models)
    math(EXPR embedding_last "${embedding_count} - 1")
    foreach(i RANGE ${embedding_last})
        foreach(key id name filename account repository document_prefix query_prefix)
            string(JSON ${key} GET "${json}" embedding_models ${i} ${key})
        endforeach()
        set(download_path "/${account}/${repository}/resolve/main/${filename}")
        set(row "")
        foreach(key id name filename download_path document_prefix query_prefix)
            orvane_catalog_literal(text "${${key}}")
            string(APPEND row "${text}, ")
        endforeach()
        string(REGEX REPLACE ", $" "" row "${row}")
        string(APPEND embedding_rows "    {${row}},\n")
    endforeach()

    if(NOT default_found)
        message(FATAL_ERROR "${ARG_JSON}: the default model is not one of its models")
    endif()
    foreach(key hub default_model custom_description)
        orvane_catalog_literal(${key} "${${key}}")
    endforeach()

    file(CONFIGURE OUTPUT ${ARG_OUTPUT} @ONLY CONTENT [=[
#pragma once
// Generated from src/models/catalog.json; edit that file instead.

#include <array>
#include <cstdint>
#include <string_view>

namespace orvane::models::data {

struct Model {
    std::string_view id;
    std::string_view name;
    std::string_view size;  // nominal: the download as published
    std::string_view parameters;
    std::string_view description;
    std::string_view filename;
    std::string_view download_path;  // below the hub
};

inline constexpr std::string_view hub = @hub@;
inline constexpr std::string_view default_model = @default_model@;
inline constexpr std::uint16_t engine_port = @engine_port@;
inline constexpr std::string_view custom_description = @custom_description@;

inline constexpr std::array<Model, @count@> models{{
@rows@}};

struct EmbeddingModel {
    std::string_view id;
    std::string_view name;
    std::string_view filename;
    std::string_view download_path;
    std::string_view document_prefix;
    std::string_view query_prefix;
};

inline constexpr std::uint16_t embedding_port = @embedding_port@;

inline constexpr std::array<EmbeddingModel, @embedding_count@> embedding_models{{
@embedding_rows@}};

}  // namespace orvane::models::data
]=])
endfunction()
