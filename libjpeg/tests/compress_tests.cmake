# The compression side's tests: real clients on the drop-in and on the
# system library in the same run (compress_clients.py).
find_program(VRJ_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VRJ_CJPEG cjpeg)
if(VRJ_SYSTEM_PYTHON AND VRJ_CJPEG)
  set(vrj_client_preload "")
  if(VRJ_SANITIZE)
    # The clients are not instrumented: the sanitizer runtime goes first.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE vrj_client_preload OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  foreach(group cjpeg jpegtran pillow convert tools errors)
    add_test(NAME libjpeg_clients_${group}
      COMMAND ${VRJ_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/compress_clients.py
        --lib $<TARGET_FILE_DIR:vrjpeg_libjpeg> --preload "${vrj_client_preload}" ${group})
    set_tests_properties(libjpeg_clients_${group} PROPERTIES LABELS libjpeg TIMEOUT 600)
  endforeach()
endif()
