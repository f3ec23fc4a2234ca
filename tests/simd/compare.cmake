# Runs the scalar build of the agreement program and every vector build (VECTOR, a list), each with
# the optional RUNNER in front (an emulator for another processor), and fails unless all print the
# same line.
execute_process(COMMAND ${RUNNER} ${SCALAR} RESULT_VARIABLE rc OUTPUT_VARIABLE want)
message("scalar: ${want}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the scalar agreement program failed (${rc})")
endif()
foreach(program IN LISTS VECTOR)
  execute_process(COMMAND ${RUNNER} ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE got)
  get_filename_component(name ${program} NAME)
  message("${name}: ${got}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} failed (${rc})")
  endif()
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${name}: its loops and the scalar loops disagree")
  endif()
endforeach()
