# Builds the page with Vite and turns its output into a compressed asset table
# compiled into the executable.

set(PAGE_DIR ${CMAKE_SOURCE_DIR}/page)
set(PAGE_DIST ${CMAKE_BINARY_DIR}/page-dist)
set(PAGE_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)
file(GLOB_RECURSE PAGE_SOURCES CONFIGURE_DEPENDS ${PAGE_DIR}/src/* ${PAGE_DIR}/vite-plugins/*)
set(PAGE_INPUTS ${PAGE_SOURCES} ${PAGE_DIR}/index.html ${PAGE_DIR}/package.json ${PAGE_DIR}/tsconfig.json
    ${PAGE_DIR}/package-lock.json ${PAGE_DIR}/vite.config.ts)

find_program(NPM npm REQUIRED)
find_program(NODE node REQUIRED)

# Builds the page into `dist` with the settings environment given after the
# two paths, and embeds it as the source file `assets_source`.
function(add_page_build dist assets_source)
  add_custom_command(
    OUTPUT ${dist}/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dist}
    COMMAND ${CMAKE_COMMAND} -E env ${ARGN} PAGE_OUT_DIR=${dist}
            ${NPM} run --silent build
    WORKING_DIRECTORY ${PAGE_DIR}
    DEPENDS ${PAGE_INPUTS}
    COMMENT "Building the page into ${dist}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${assets_source}
    COMMAND ${NODE} ${CMAKE_SOURCE_DIR}/tools/embed-assets.mjs ${dist} ${assets_source}
    DEPENDS ${dist}/index.html ${CMAKE_SOURCE_DIR}/tools/embed-assets.mjs
    COMMENT "Embedding the page of ${dist}"
    VERBATIM)
endfunction()

add_page_build(${PAGE_DIST} ${PAGE_ASSETS_SOURCE} ${INSTALLER_PAGE_SETTINGS_ENV})
