# cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch folder> -P check_layers_catches.cmake
# The layer check on a small tree that crosses each boundary once, and on the same tree
# once it is put right: it must name every crossing in the first and pass the second.
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/src/monitor/scan.h" "#include \"app/dialog_window.h\"\n")
file(WRITE "${WORK}/src/app/form.cpp" "#include \"platform/sim/sim_line.h\"\n")
file(WRITE "${WORK}/src/line/odbc.cpp" "#if defined(_WIN32)\n#include <windows.h>\n#endif\n")
file(WRITE "${WORK}/tools/probe/main.cpp" "#  ifdef WIN64\n#endif\n")
# Allowed: the backends and src/platform themselves.
file(WRITE "${WORK}/src/platform/sim/sim.cpp" "#include \"platform/sim/sim_line.h\"\n")
file(WRITE "${WORK}/src/platform/files.cpp" "#if defined(_WIN32)\n#endif\n")
file(WRITE "${WORK}/src/monitor/device.h" "#include \"common/dialog_thread.h\"\n")

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${WORK} -P ${CHECK} RESULT_VARIABLE result
                ERROR_VARIABLE output OUTPUT_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the crossings went unnoticed:\n${output}")
endif()
foreach(expected src/monitor/scan.h src/app/form.cpp src/line/odbc.cpp tools/probe/main.cpp)
  string(FIND "${output}" "${expected} (" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${expected} not named:\n${output}")
  endif()
endforeach()
foreach(allowed src/platform/sim/sim.cpp src/platform/files.cpp src/monitor/device.h)
  string(FIND "${output}" "${allowed}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${allowed} named though allowed:\n${output}")
  endif()
endforeach()

file(REMOVE "${WORK}/src/monitor/scan.h" "${WORK}/src/app/form.cpp" "${WORK}/src/line/odbc.cpp"
     "${WORK}/tools/probe/main.cpp")
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${WORK} -P ${CHECK} RESULT_VARIABLE result
                ERROR_VARIABLE output OUTPUT_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a tree within its boundaries refused:\n${output}")
endif()
