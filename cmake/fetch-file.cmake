# Copies or downloads one file and checks its SHA-256.
#   cmake -DURL=<path or URL> -DFILE=<destination> -DSHA256=<hash> -P fetch-file.cmake
if(URL MATCHES "^/")
  set(URL file://${URL})
endif()
file(DOWNLOAD ${URL} ${FILE} EXPECTED_HASH SHA256=${SHA256} STATUS status)
list(GET status 0 code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "could not fetch ${URL}: ${status}")
endif()
