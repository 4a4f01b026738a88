talmira_plain_tests()

# The lock annotations are checked by clang only: each misuse in
# mutex_analysis/cases.cpp must fail to build, and the sound use must build.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  foreach(case SOUND UNGUARDED_READ WRONG_ORDER MISSING_REQUIRED_LOCK TAKEN_TWICE EXCLUDED_HELD)
    set(entry mutex_analysis_${case})
    add_test(NAME ${entry}${TALMIRA_TEST_SUFFIX}
             COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only ${TALMIRA_THREAD_SAFETY_FLAGS}
                     -DCASE_${case} -I${PROJECT_SOURCE_DIR}/src
                     ${CMAKE_CURRENT_LIST_DIR}/mutex_analysis/cases.cpp)
    if(NOT case STREQUAL "SOUND")
      talmira_entry_properties(${entry} PROPERTIES WILL_FAIL TRUE)
    endif()
  endforeach()
endif()
