# vessly_embed_assets(<target> <folder> [BUILT_BY <stamp>]): a static library holding every
# file of <folder>, brotli-compressed, as the table of src/platform/embedded_assets.hpp. The
# files are read at build time; a folder that is missing or empty gives a placeholder page.
#
# A folder of sources is globbed: adding, changing or removing a file re-runs the embedding.
# A folder that the build itself writes (the interface's build output, whose file names
# carry content hashes) is named with BUILT_BY, the file that its build step touches once it
# has written the folder: the embedding re-runs after every such build and reads the folder
# as it is then.
include_guard(GLOBAL)

if(NOT TARGET vessly_embed_tool)
  add_executable(vessly_embed_tool "${PROJECT_SOURCE_DIR}/tools/embed/embed_assets.cpp")
  target_link_libraries(vessly_embed_tool PRIVATE PkgConfig::BROTLI)
  vessly_warnings(vessly_embed_tool)
endif()

function(vessly_embed_assets target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "BUILT_BY" "")
  if(arg_BUILT_BY)
    set(files "${arg_BUILT_BY}")
    set(stamp "built")
  else()
    # Globbed at every build, so that a folder which appears or changes later is seen.
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
    list(SORT files)
    # The list's digest is part of the command: a removed file changes it and re-runs the tool.
    string(MD5 stamp "${files}")
  endif()
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND vessly_embed_tool "${output}" "${folder}" "${stamp}"
    DEPENDS vessly_embed_tool ${files}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} STATIC "${output}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
endfunction()
