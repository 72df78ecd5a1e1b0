# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... [-DMAKE_PROGRAM=...]
#       [-DCONFIGURE_ARGS=a|b|...] -P CheckReconfigure.cmake
#
# Configures a fresh build tree of SOURCE_DIR in WORK_DIR twice and fails
# when the build commands differ between the two: a second configure of an
# unchanged tree must leave every command as it was, or the build after it
# redoes everything. Ninja's own list of commands is compared (the command
# lines whose change makes it rebuild), with other generators the
# compilation database. WORK_DIR is removed before and after.
cmake_minimum_required(VERSION 3.22)
foreach(var SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckReconfigure.cmake needs -D${var}=...")
  endif()
endforeach()
string(REPLACE "|" ";" configure_args "${CONFIGURE_ARGS}")

function(configure_and_list_commands out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR} ${configure_args}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configure of ${WORK_DIR} failed:\n${output}")
  endif()
  if(GENERATOR STREQUAL "Ninja")
    execute_process(COMMAND ${MAKE_PROGRAM} -C ${WORK_DIR} -t commands
                    RESULT_VARIABLE result OUTPUT_VARIABLE commands ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${MAKE_PROGRAM} -t commands failed: ${error}")
    endif()
  else()
    file(READ ${WORK_DIR}/compile_commands.json commands)
  endif()
  set(${out} "${commands}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
configure_and_list_commands(first)
configure_and_list_commands(second)
if(NOT first STREQUAL second)
  string(REPLACE "\n" ";" first_lines "${first}")
  string(REPLACE "\n" ";" second_lines "${second}")
  set(changed)
  foreach(line IN LISTS first_lines)
    if(NOT line IN_LIST second_lines)
      list(APPEND changed "first:  ${line}")
    endif()
  endforeach()
  foreach(line IN LISTS second_lines)
    if(NOT line IN_LIST first_lines)
      list(APPEND changed "second: ${line}")
    endif()
  endforeach()
  list(SUBLIST changed 0 6 shown)
  list(JOIN shown "\n" shown)
  message(FATAL_ERROR
    "a second configure changed the build commands, so it would rebuild everything; "
    "the first commands that differ:\n${shown}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
string(REGEX MATCHALL "\n" lines "${first}")
list(LENGTH lines count)
message(STATUS "two configures, the same ${count} build commands")
