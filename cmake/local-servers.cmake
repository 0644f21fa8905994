# Initial cache for the demo and test builds: every server the installer talks
# to is on loopback, at fixed ports that tools/demo.sh and the road tests serve.
# They lie below the range the system hands out to outgoing connections
# (32768 and up on Linux): a port in it can be held, as the local end of some
# connection, just when a server of the tests wants to listen on it.
#   cmake -C cmake/local-servers.cmake -S . -B build
# A release build leaves this file out and sets the real hosts.
set(INSTALLER_UPDATE_SERVERS "http://127.0.0.1:27801/tune-forge-update-mac" CACHE STRING "")
set(INSTALLER_FEEDBACK_SERVER "http://127.0.0.1:27802" CACHE STRING "")
set(INSTALLER_PARSE_SERVER "http://127.0.0.1:27803/parse" CACHE STRING "")
set(INSTALLER_PARSE_SPARE_SERVER "http://127.0.0.1:27804/parse" CACHE STRING "")
# The update server's answers carry a date header, which is all the clock check reads.
set(INSTALLER_TIME_SERVER "http://127.0.0.1:27801/" CACHE STRING "")
