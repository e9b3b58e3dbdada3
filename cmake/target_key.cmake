# This machine's target key, fixed for the build from the platform and processor it is built
# for: the key a build asks the registry for and reports to it. A platform or processor with no
# key of its own stops here rather than borrowing another's.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" kivo_processor)
if(kivo_processor MATCHES "^(x86_64|amd64)$")
  set(kivo_processor "x86_64")
elseif(kivo_processor MATCHES "^(aarch64|arm64)$")
  set(kivo_processor "aarch64")
else()
  message(FATAL_ERROR "Kivo has no target key for the processor ${CMAKE_SYSTEM_PROCESSOR}: "
                      "it builds for x86_64 and aarch64")
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(KIVO_TARGET_KEY "linux-${kivo_processor}")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Darwin" AND kivo_processor STREQUAL "aarch64")
  set(KIVO_TARGET_KEY "macos-aarch64")
else()
  message(FATAL_ERROR "Kivo has no target key for ${CMAKE_SYSTEM_NAME} on ${CMAKE_SYSTEM_PROCESSOR}: "
                      "it builds for Linux (x86_64, aarch64) and macOS (aarch64)")
endif()
message(STATUS "Kivo target key: ${KIVO_TARGET_KEY}")
