# The linker. Every test program links the whole library with WebKitGTK and,
# in the test tree, the sanitizers; GNU ld spends most of a build's link
# time on that. "auto" takes mold, else lld, when the compiler can use it
# (scripts/install-deps.sh installs mold), else the compiler's default.
set(TALMIRA_LINKER "auto" CACHE STRING "Linker: auto, mold, lld or default")
set_property(CACHE TALMIRA_LINKER PROPERTY STRINGS auto mold lld default)

include(CheckLinkerFlag)
set(_talmira_linkers)
if(TALMIRA_LINKER STREQUAL "auto")
  set(_talmira_linkers mold lld)
elseif(NOT TALMIRA_LINKER STREQUAL "default")
  set(_talmira_linkers ${TALMIRA_LINKER})
endif()
foreach(_ld ${_talmira_linkers})
  check_linker_flag(CXX "-fuse-ld=${_ld}" TALMIRA_HAVE_LD_${_ld})
  if(TALMIRA_HAVE_LD_${_ld})
    add_link_options(-fuse-ld=${_ld})
    message(STATUS "Linker: ${_ld}")
    break()
  elseif(NOT TALMIRA_LINKER STREQUAL "auto")
    message(FATAL_ERROR "TALMIRA_LINKER=${_ld}, but ${CMAKE_CXX_COMPILER} cannot link with it")
  endif()
endforeach()
