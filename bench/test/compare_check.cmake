# piano_bench --compare on the two small samples files beside this script:
# the table it prints must be compare_expected.txt to the letter, and a file
# that is not a samples file must end it with status 1 and one line saying
# so. Run by ctest with BENCH set to the benchmark, in this folder.
execute_process(COMMAND ${BENCH} --compare before.csv after.csv
  OUTPUT_VARIABLE printed ERROR_VARIABLE errors RESULT_VARIABLE status)
file(READ compare_expected.txt expected)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "--compare before.csv after.csv ended with ${status}, stderr:\n${errors}")
endif()
if(NOT printed STREQUAL expected)
  message(FATAL_ERROR "--compare printed:\n${printed}\ninstead of:\n${expected}")
endif()

execute_process(COMMAND ${BENCH} --compare before.csv compare_expected.txt
  OUTPUT_VARIABLE printed ERROR_VARIABLE errors RESULT_VARIABLE status)
set(expected_error "piano_bench: not a samples file of piano_bench: compare_expected.txt\n")
if(NOT status EQUAL 1 OR NOT errors STREQUAL expected_error)
  message(FATAL_ERROR "--compare with a file that is not a samples file ended with ${status}, stderr:\n${errors}")
endif()
