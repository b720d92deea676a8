# Fails when uploader/translations/uploader_en.ts is behind the uploader's sources: a text in the
# code that the .ts lacks or still holds after it left the code, or an entry left unfinished.
# lupdate (with the options of uploader/CMakeLists.txt) writes into a copy, never the committed
# file, and lrelease reports on the copy.
#   cmake -DLUPDATE=... -DLRELEASE=... -DSOURCE_DIR=<project> -DWORK_DIR=<scratch> -P this
file(GLOB sources ${SOURCE_DIR}/uploader/*.cpp ${SOURCE_DIR}/uploader/app/*.cpp
     ${SOURCE_DIR}/uploader/app/*.h ${SOURCE_DIR}/uploader/ui/*.cpp ${SOURCE_DIR}/uploader/ui/*.h)
set(committed ${SOURCE_DIR}/uploader/translations/uploader_en.ts)
set(copy ${WORK_DIR}/uploader_en.ts)
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY_FILE ${committed} ${copy})
set(update "run: cmake --build <build dir> --target uploader_lib_lupdate, then translate what it \
marks unfinished")

execute_process(COMMAND ${LUPDATE} -no-obsolete -locations none ${sources} -ts ${copy}
                RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lupdate failed:\n${said}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${committed} ${copy}
                RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  execute_process(COMMAND diff -u ${committed} ${copy} OUTPUT_VARIABLE changes)
  message(FATAL_ERROR "uploader_en.ts does not match the sources (${update}):\n${said}\n"
                      "${changes}")
endif()

execute_process(COMMAND ${LRELEASE} ${copy} -qm ${WORK_DIR}/uploader_en.qm
                RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report)
if(NOT status EQUAL 0 OR NOT report MATCHES "finished and 0 unfinished" OR
   report MATCHES "untranslated")
  message(FATAL_ERROR "uploader_en.ts has unfinished or untranslated entries (${update}):\n"
                      "${report}")
endif()
message(STATUS "${report}")
