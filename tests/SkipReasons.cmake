# Run by ctest around the tests (CTestCustom.cmake): ctest marks a skipped
# test "Skipped" but keeps its output to itself, so after the run the reason
# each one gave (GTEST_SKIP() << reason) is printed from the test's own
# report in RESULTS_DIR, which is emptied before the run.
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE "${RESULTS_DIR}")
  return()
endif()
# A parameterised test's name holds slashes: its report lies in a subfolder.
file(GLOB_RECURSE reports "${RESULTS_DIR}/*.xml")
list(SORT reports)
foreach(report IN LISTS reports)
  file(READ "${report}" text)
  # A semicolon, as in every entity, would cut a CMake list item.
  string(REPLACE ";" "@SC@" text "${text}")
  # <testcase name="N" ... classname="S"> then <skipped message="FILE:LINE&#x0A;REASON">
  string(REGEX MATCHALL "<testcase name=\"[^\"]*\"[^>]* classname=\"[^\"]*\">[ \r\n]*<skipped message=\"[^\"]*\""
         skips "${text}")
  foreach(skip IN LISTS skips)
    string(REGEX MATCH "<testcase name=\"([^\"]*)\"" _ "${skip}")
    set(name "${CMAKE_MATCH_1}")
    string(REGEX MATCH "classname=\"([^\"]*)\"" _ "${skip}")
    set(suite "${CMAKE_MATCH_1}")
    string(REGEX MATCH "<skipped message=\"([^\"]*)\"" _ "${skip}")
    set(reason "${CMAKE_MATCH_1}")
    # The message opens with the place of the skip.
    string(REGEX REPLACE "^[^&]*&#x0A@SC@" "" reason "${reason}")
    string(REPLACE "&#x0A@SC@" " " reason "${reason}")
    string(REPLACE "&#x0D@SC@" "" reason "${reason}")
    string(REPLACE "&quot@SC@" "\"" reason "${reason}")
    string(REPLACE "&apos@SC@" "'" reason "${reason}")
    string(REPLACE "&lt@SC@" "<" reason "${reason}")
    string(REPLACE "&gt@SC@" ">" reason "${reason}")
    string(REPLACE "&amp@SC@" "&" reason "${reason}")
    string(REPLACE "@SC@" ";" reason "${reason}")
    string(STRIP "${reason}" reason)
    if(reason STREQUAL "")
      set(reason "no reason given")
    endif()
    message(STATUS "skipped: ${suite}.${name}: ${reason}")
  endforeach()
endforeach()
