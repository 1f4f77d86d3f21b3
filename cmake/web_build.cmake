# vessly_web_assets(<target>): the interface built from web/ by its own build script (Vite) into
# the build tree (<build>/web/dist), then embedded as the static library <target> (see
# embed_assets.cmake). Vite runs from the packages that scripts/setup installs with `npm ci`;
# nothing is fetched at build time. The build re-runs when a file under web/src or web/public,
# the page, the package files, the Vite configuration or the installed packages change.
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake")

set(VESSLY_WEB_DIR "${PROJECT_SOURCE_DIR}/web")
set(VESSLY_WEB_DIST "${CMAKE_BINARY_DIR}/web/dist")

function(vessly_web_assets target)
  find_program(VESSLY_NPM npm)
  if(NOT VESSLY_NPM)
    message(FATAL_ERROR "npm not found: run scripts/setup (the interface is built with it)")
  endif()
  if(NOT EXISTS "${VESSLY_WEB_DIR}/node_modules/vite/package.json")
    message(FATAL_ERROR "${VESSLY_WEB_DIR}/node_modules is missing: run scripts/setup")
  endif()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
    "${VESSLY_WEB_DIR}/src/*" "${VESSLY_WEB_DIR}/public/*")
  set(inputs ${sources})
  foreach(name index.html package.json package-lock.json vite.config.js .npmrc
               node_modules/.package-lock.json)
    if(EXISTS "${VESSLY_WEB_DIR}/${name}")
      list(APPEND inputs "${VESSLY_WEB_DIR}/${name}")
    endif()
  endforeach()

  # Vite empties its output folder first, so a file removed from the interface leaves the
  # embedded set too; the stamp is written only after a build that succeeded.
  set(stamp "${CMAKE_BINARY_DIR}/web/dist.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${VESSLY_NPM}" run --silent build -- --outDir "${VESSLY_WEB_DIST}" --emptyOutDir
            --logLevel warn
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    WORKING_DIRECTORY "${VESSLY_WEB_DIR}"
    DEPENDS ${inputs}
    COMMENT "Building the interface (web/)"
    VERBATIM)
  add_custom_target(${target}_build DEPENDS "${stamp}")

  vessly_embed_assets(${target} "${VESSLY_WEB_DIST}" BUILT_BY "${stamp}")
  add_dependencies(${target} ${target}_build)
endfunction()
