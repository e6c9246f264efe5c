# The compression side's tests: real clients, and a C client of our own, on
# the drop-in and on the system library in the same run (compress_clients.py).
find_package(JPEG REQUIRED)
find_program(VRJ_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VRJ_CJPEG cjpeg)
add_executable(libjpeg_compress_api_test compress_api_test.c)
target_include_directories(libjpeg_compress_api_test PRIVATE ${JPEG_INCLUDE_DIRS})
target_link_libraries(libjpeg_compress_api_test PRIVATE JPEG::JPEG)
add_dependencies(libjpeg_compress_api_test vrjpeg_libjpeg)
# Under ThreadSanitizer the uninstrumented clients cannot load the library;
# a cross build's library is not for the host's clients.
if(VRJ_SYSTEM_PYTHON AND VRJ_CJPEG AND NOT VRJ_TSAN AND NOT CMAKE_CROSSCOMPILING)
  set(vrj_client_preload "")
  if(VRJ_SANITIZE)
    # The clients are not instrumented: the sanitizer runtime goes first.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE vrj_client_preload OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  foreach(group api cjpeg jpegtran pillow convert tools errors)
    add_test(NAME libjpeg_clients_${group}
      COMMAND ${VRJ_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/compress_clients.py
        --lib $<TARGET_FILE_DIR:vrjpeg_libjpeg> --preload "${vrj_client_preload}"
        --api $<TARGET_FILE:libjpeg_compress_api_test> ${group})
    set_tests_properties(libjpeg_clients_${group} PROPERTIES LABELS libjpeg TIMEOUT 600)
  endforeach()
endif()
