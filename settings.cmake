# Every setting a build may choose. Defaults are placeholders under the reserved
# .example domain; a test or demo build overrides them with -D NAME=VALUE.

set(INSTALLER_APP_IDENTIFIER "com.example.brindle.tuneforge.installer" CACHE STRING
    "Application identifier: keys single-instance detection and the per-user data folders")
set(INSTALLER_UPDATE_SERVERS "https://update1.brindle.example;https://update2.brindle.example" CACHE STRING
    "Update servers, first to last, separated by semicolons")
set(INSTALLER_FEEDBACK_SERVER "https://feedback.brindle.example" CACHE STRING
    "Feedback server (error reports, failure logs, crash reports)")
set(INSTALLER_PARSE_SERVER "https://parse.brindle.example/parse" CACHE STRING
    "Primary analytics (Parse Server) address")
set(INSTALLER_PARSE_SPARE_SERVER "https://parse-spare.brindle.example/parse" CACHE STRING
    "Spare analytics (Parse Server) address")
set(INSTALLER_PARSE_APP_ID "brindle-tune-forge" CACHE STRING "Analytics application id")
set(INSTALLER_TIME_SERVER "https://time.public.example/" CACHE STRING
    "A public web site outside the product's own servers, asked only for its clock")
set(INSTALLER_WEBSITE_INTERNATIONAL "https://www.brindle.example" CACHE STRING "International website base address")
set(INSTALLER_WEBSITE_GERMAN "https://de.brindle.example" CACHE STRING "German website base address")
set(INSTALLER_WEBSITE_FRENCH "https://fr.brindle.example" CACHE STRING "French website base address")
set(INSTALLER_WEBSITE_JAPANESE "https://jp.brindle.example" CACHE STRING "Japanese website base address")

# Ed25519 public keys (Base64 of the raw 32 bytes) whose signature a release
# manifest must carry. Several, separated by semicolons, let a key be rotated.
# Empty: the installer takes releases unsigned, as it always has.
set(INSTALLER_RELEASE_KEYS "" CACHE STRING
    "Release signing public keys (Base64 Ed25519), separated by semicolons; empty: unsigned releases")
foreach(key IN LISTS INSTALLER_RELEASE_KEYS)
  # A mistyped key would make every release fail at the user's; refuse it here.
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "INSTALLER_RELEASE_KEYS: \"${key}\" is not the Base64 of a 32-byte Ed25519 public key")
  endif()
endforeach()
# The oldest release a build with release keys installs: a release signed
# long ago, flaws and all, cannot be replayed in place of a newer one. Only a
# signed version can be trusted, so it needs the keys.
set(INSTALLER_MINIMUM_RELEASE "" CACHE STRING
    "The oldest release version a build with release keys accepts; empty: any")
if(INSTALLER_MINIMUM_RELEASE)
  if(NOT INSTALLER_RELEASE_KEYS)
    message(FATAL_ERROR "INSTALLER_MINIMUM_RELEASE needs INSTALLER_RELEASE_KEYS: only a signed version can be trusted")
  endif()
  if(NOT INSTALLER_MINIMUM_RELEASE MATCHES "^[0-9]+(\\.[0-9]+)*(-[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?$")
    message(FATAL_ERROR "INSTALLER_MINIMUM_RELEASE: \"${INSTALLER_MINIMUM_RELEASE}\" is not a version such as 2.1.0")
  endif()
endif()
# The page only needs to know whether releases are signed; the keys stay native.
if(INSTALLER_RELEASE_KEYS)
  set(INSTALLER_RELEASE_SIGNED 1)
else()
  set(INSTALLER_RELEASE_SIGNED 0)
endif()

# Only for start-up benchmark builds: an address the page fetches after its first frame.
set(INSTALLER_FIRST_FRAME_PING "" CACHE STRING
    "Benchmark builds only: address the page requests after its first frame")

# The page build reads the same values from its environment; the server list
# keeps its semicolons inside the one variable.
string(REPLACE ";" "$<SEMICOLON>" INSTALLER_UPDATE_SERVERS_ESCAPED "${INSTALLER_UPDATE_SERVERS}")
set(INSTALLER_PAGE_SETTINGS_ENV
    "INSTALLER_APP_IDENTIFIER=${INSTALLER_APP_IDENTIFIER}"
    "INSTALLER_UPDATE_SERVERS=${INSTALLER_UPDATE_SERVERS_ESCAPED}"
    "INSTALLER_FEEDBACK_SERVER=${INSTALLER_FEEDBACK_SERVER}"
    "INSTALLER_PARSE_SERVER=${INSTALLER_PARSE_SERVER}"
    "INSTALLER_PARSE_SPARE_SERVER=${INSTALLER_PARSE_SPARE_SERVER}"
    "INSTALLER_PARSE_APP_ID=${INSTALLER_PARSE_APP_ID}"
    "INSTALLER_TIME_SERVER=${INSTALLER_TIME_SERVER}"
    "INSTALLER_WEBSITE_INTERNATIONAL=${INSTALLER_WEBSITE_INTERNATIONAL}"
    "INSTALLER_WEBSITE_GERMAN=${INSTALLER_WEBSITE_GERMAN}"
    "INSTALLER_WEBSITE_FRENCH=${INSTALLER_WEBSITE_FRENCH}"
    "INSTALLER_WEBSITE_JAPANESE=${INSTALLER_WEBSITE_JAPANESE}"
    "INSTALLER_FIRST_FRAME_PING=${INSTALLER_FIRST_FRAME_PING}"
    "INSTALLER_RELEASE_SIGNED=${INSTALLER_RELEASE_SIGNED}")
