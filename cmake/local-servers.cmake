# Initial cache for the demo and test builds: every server the installer talks
# to is on loopback, at fixed ports that tools/demo.sh and the road tests serve.
#   cmake -C cmake/local-servers.cmake -S . -B build
# A release build leaves this file out and sets the real hosts.
set(INSTALLER_UPDATE_SERVERS "http://127.0.0.1:47801/tune-forge-update-mac" CACHE STRING "")
set(INSTALLER_FEEDBACK_SERVER "http://127.0.0.1:47802" CACHE STRING "")
set(INSTALLER_PARSE_SERVER "http://127.0.0.1:47803/parse" CACHE STRING "")
set(INSTALLER_PARSE_SPARE_SERVER "http://127.0.0.1:47804/parse" CACHE STRING "")
# The update server's answers carry a date header, which is all the clock check reads.
set(INSTALLER_TIME_SERVER "http://127.0.0.1:47801/" CACHE STRING "")
