# The decompression side's tests: real clients and direct C calls, each run on
# the drop-in and on the system library in the same run.
find_package(JPEG REQUIRED)
set(VRJ_LIBJPEG_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
set(VRJ_LIBJPEG_DIR $<TARGET_FILE_DIR:vrjpeg_libjpeg>)

add_test(NAME libjpeg_fixtures
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/make_fixtures.py ${VRJ_LIBJPEG_FIXTURES})
set_tests_properties(libjpeg_fixtures PROPERTIES FIXTURES_SETUP libjpeg_fixtures)

# A C client linked against the system library; the loader picks which
# libjpeg.so.62 it runs on.
add_executable(libjpeg_decompress_api_test decompress_api_test.c)
target_include_directories(libjpeg_decompress_api_test PRIVATE ${JPEG_INCLUDE_DIRS})
target_link_libraries(libjpeg_decompress_api_test PRIVATE JPEG::JPEG)
add_dependencies(libjpeg_decompress_api_test vrjpeg_libjpeg)
set(vrj_api_args ${VRJ_LIBJPEG_FIXTURES}/q90.420.jpg ${VRJ_LIBJPEG_FIXTURES}/q90.progressive.jpg
  ${VRJ_LIBJPEG_FIXTURES}/corrupt.420.jpg ${VRJ_LIBJPEG_FIXTURES}/q90.icc.jpg)
add_test(NAME libjpeg_decompress_api_system COMMAND libjpeg_decompress_api_test ${vrj_api_args})
add_test(NAME libjpeg_decompress_api_dropin COMMAND libjpeg_decompress_api_test ${vrj_api_args})
set_tests_properties(libjpeg_decompress_api_system libjpeg_decompress_api_dropin PROPERTIES
  FIXTURES_REQUIRED libjpeg_fixtures LABELS libjpeg)
set_tests_properties(libjpeg_decompress_api_dropin PROPERTIES
  ENVIRONMENT "LD_LIBRARY_PATH=${VRJ_LIBJPEG_DIR}")

# The Debian programs are not instrumented: a sanitizer build of the
# drop-in needs its runtime loaded first. A cross build's library cannot
# load into the host's programs at all.
if(NOT VRJ_TSAN AND NOT CMAKE_CROSSCOMPILING)
  set(vrj_dec_preload "")
  if(VRJ_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE vrj_dec_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
      OUTPUT_VARIABLE vrj_dec_cxx OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(vrj_dec_preload "${vrj_dec_asan} ${vrj_dec_cxx}")
  endif()
  add_test(NAME libjpeg_decompress_clients
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/decompress_clients_test.py
      ${VRJ_LIBJPEG_DIR} ${VRJ_LIBJPEG_FIXTURES} ${CMAKE_SOURCE_DIR}/tests/regression/files
      "${vrj_dec_preload}")
  set_tests_properties(libjpeg_decompress_clients PROPERTIES FIXTURES_REQUIRED libjpeg_fixtures
    LABELS libjpeg TIMEOUT 900)
endif()

