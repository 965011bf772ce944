# Runs the built kestrel command as a user would and checks its exit statuses and JSON.
# Called by CTest with -DKESTREL_COMMAND=<path of build/kestrel> -DWORK_DIR=<scratch folder>.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

execute_process(
  COMMAND "${KESTREL_COMMAND}" solve --n 16 --p 4 --seed 2 --method RSD
          --param Tolerance=1e-10 --param Max_Iteration=5000 --verify --json "${WORK_DIR}/run.json"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kestrel solve --verify exited with ${status}:\n${err}")
endif()
if(NOT out MATCHES "relative error of the final cost")
  message(FATAL_ERROR "kestrel solve --verify printed no relative error:\n${out}")
endif()
file(READ "${WORK_DIR}/run.json" json)
foreach(key method n p cost gradnorm gradnorm_ratio iterations nf ng nR nV nVp nH time
            history_length feasibility optimum relative_error)
  string(JSON value ERROR_VARIABLE missing GET "${json}" ${key})
  if(missing)
    message(FATAL_ERROR "the JSON has no key ${key}: ${json}")
  endif()
endforeach()
string(JSON method GET "${json}" method)
string(JSON n GET "${json}" n)
string(JSON p GET "${json}" p)
string(JSON relative_error GET "${json}" relative_error)
if(NOT method STREQUAL "RSD" OR NOT n EQUAL 16 OR NOT p EQUAL 4)
  message(FATAL_ERROR "the JSON describes another run: ${json}")
endif()
# CMake's numbers have no exponents: read the exponent of the JSON number instead.
if(relative_error MATCHES "e-([0-9]+)$")
  if(CMAKE_MATCH_1 LESS 9)
    message(FATAL_ERROR "relative error ${relative_error} is not below 1e-8")
  endif()
elseif(NOT relative_error EQUAL 0)
  message(FATAL_ERROR "relative error ${relative_error} is not below 1e-8")
endif()

foreach(case "2;solve;--hhr;7" "2;solve;--input;${WORK_DIR}/missing.mat" "0;methods")
  list(POP_FRONT case expected)
  execute_process(COMMAND "${KESTREL_COMMAND}" ${case} RESULT_VARIABLE status
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "kestrel ${case} exited with ${status}, expected ${expected}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
