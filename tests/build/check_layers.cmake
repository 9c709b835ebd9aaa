# cmake -DSOURCE=<source folder> -P check_layers.cmake
# Fails when a source file crosses a layer boundary the compiler cannot see:
# - src/monitor reaches the window only as the dialog thread (common/dialog_thread.h), never
#   the form and list above it (src/app) or a front end;
# - only the backends in src/platform/sim and src/platform/win32 include their own headers;
# - operating-system conditionals live under src/platform (and ui/win32) only; the rest of
#   the tree builds one way on every system.
if(NOT IS_DIRECTORY "${SOURCE}/src")
  message(FATAL_ERROR "SOURCE=${SOURCE} is not the source folder")
endif()

set(bad "")

# forbid(<regex> <why> FOLDERS <folders...> [EXCEPT <folders...>])
function(forbid regex why)
  cmake_parse_arguments(F "" "" "FOLDERS;EXCEPT" ${ARGN})
  set(found "")
  foreach(folder IN LISTS F_FOLDERS)
    file(GLOB_RECURSE files "${SOURCE}/${folder}/*.h" "${SOURCE}/${folder}/*.cpp")
    foreach(file IN LISTS files)
      file(RELATIVE_PATH rel "${SOURCE}" "${file}")
      set(exempt FALSE)
      foreach(except IN LISTS F_EXCEPT)
        string(FIND "${rel}" "${except}/" at)
        if(at EQUAL 0)
          set(exempt TRUE)
        endif()
      endforeach()
      if(exempt)
        continue()
      endif()
      file(STRINGS "${file}" hits REGEX "${regex}")
      if(hits)
        list(APPEND found "${rel} (${why})")
      endif()
    endforeach()
  endforeach()
  set(bad ${bad} ${found} PARENT_SCOPE)
endfunction()

forbid("^[ \t]*#[ \t]*include[ \t]*\"(app|headless|ui)/" "the form is above the monitor"
       FOLDERS src/monitor)
forbid("^[ \t]*#[ \t]*include[ \t]*\"platform/(sim|win32)/" "a backend's own header"
       FOLDERS src
       EXCEPT src/platform/sim src/platform/win32)
forbid("^[ \t]*#[ \t]*(if|ifdef|ifndef|elif).*WIN(32|64)"
       "an operating-system conditional" FOLDERS src tools bench tests fuzz
       EXCEPT src/platform)

if(bad)
  string(REPLACE ";" "\n  " lines "${bad}")
  message(FATAL_ERROR "layer boundaries crossed:\n  ${lines}")
endif()
message(STATUS "layer boundaries kept")
