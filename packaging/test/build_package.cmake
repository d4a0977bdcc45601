# Test fixture: builds the Debian package afresh into OUT with cpack, from
# the build folder's CPackConfig.cmake, and checks that DEB is what came out.
# Its own output folder keeps it apart from a package made by hand.
#   cmake -DCPACK=... -DCONFIG=.../CPackConfig.cmake -DOUT=... -DDEB=... -P build_package.cmake
foreach(var CPACK CONFIG OUT DEB)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_package.cmake: ${var} not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(
  COMMAND "${CPACK}" -G DEB --config "${CONFIG}" -B "${OUT}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${status}")
endif()
if(NOT EXISTS "${DEB}")
  file(GLOB made "${OUT}/*.deb")
  message(FATAL_ERROR "cpack made no ${DEB} (made: ${made})")
endif()
