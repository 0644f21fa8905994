# Builds the page with Vite and turns its output into a compressed asset table
# compiled into the executable.

set(PAGE_DIR ${CMAKE_SOURCE_DIR}/page)
set(PAGE_DIST ${CMAKE_BINARY_DIR}/page-dist)
set(PAGE_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)
file(GLOB_RECURSE PAGE_SOURCES CONFIGURE_DEPENDS ${PAGE_DIR}/src/*)
set(PAGE_INPUTS ${PAGE_SOURCES} ${PAGE_DIR}/index.html ${PAGE_DIR}/package.json ${PAGE_DIR}/tsconfig.json
    ${PAGE_DIR}/package-lock.json ${PAGE_DIR}/vite.config.ts)

find_program(NPM npm REQUIRED)
add_custom_command(
  OUTPUT ${PAGE_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PAGE_DIST}
  COMMAND ${CMAKE_COMMAND} -E env ${INSTALLER_PAGE_SETTINGS_ENV} PAGE_OUT_DIR=${PAGE_DIST}
          ${NPM} run --silent build
  WORKING_DIRECTORY ${PAGE_DIR}
  DEPENDS ${PAGE_INPUTS}
  COMMENT "Building the page"
  VERBATIM)

find_program(NODE node REQUIRED)
add_custom_command(
  OUTPUT ${PAGE_ASSETS_SOURCE}
  COMMAND ${NODE} ${CMAKE_SOURCE_DIR}/tools/embed-assets.mjs ${PAGE_DIST} ${PAGE_ASSETS_SOURCE}
  DEPENDS ${PAGE_DIST}/index.html ${CMAKE_SOURCE_DIR}/tools/embed-assets.mjs
  COMMENT "Embedding the page"
  VERBATIM)
